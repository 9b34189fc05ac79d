// Build plates, the physical sheets prints are made on: the list, adding, editing and
// removing one, and which plate lies on a printer with which side up.
#include "internal/base/text.h"
#include "internal/buildplate/buildplate.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::PrinterServiceClient;

namespace {

// What the commands call a plate's id is its name field, which --id fills through set_name; id()
// is the key that requests use to address the plate.
std::string label(const v1::BuildPlate& b) { return b.name().empty() ? "(no id)" : b.name(); }

std::string side(const v1::BuildPlate& b, v1::BuildPlateSide s) { return buildplate::SideName(b, s); }

base::Result<v1::ListBuildPlatesResponse> buildPlates(Client& c, const base::Context& ctx) {
  return call(ctx, c.printersSvc, &PrinterServiceClient::ListBuildPlates, v1::ListBuildPlatesRequest{});
}

// Finds one plate by word: its name in any case first and, only when no name fits, the start of
// its id, matched with its case. A plate named "c" thus answers to "C" even while another's id
// begins with "C". More than one match is an error rather than a pick.
base::Result<v1::BuildPlate> findBuildPlate(Client& c, const base::Context& ctx, std::string_view word) {
  auto all = TARVO_TRY(buildPlates(c, ctx));
  // These point into all, so they hold only while it lives; the plate found is copied out on
  // return.
  std::vector<const v1::BuildPlate*> byName, byID;
  const std::string want = base::toLower(word);
  for (const auto& b : all.plates()) {
    // An id is tried only when the name does not match, so no plate lands in both lists. The check
    // for an empty word matters because every string starts with an empty one, which would take in
    // each id.
    if (base::toLower(b.name()) == want) byName.push_back(&b);
    else if (!word.empty() && b.id().starts_with(word)) byID.push_back(&b);
  }
  const auto& found = byName.empty() ? byID : byName;
  if (found.size() == 1) return *found[0];
  if (found.size() > 1) {
    return base::failf("{} build plates are called {}: name one by its own id (tarvo buildplates --json)", found.size(),
                       base::quote(word));
  }
  return base::failf("no build plate {}: tarvo buildplates lists them", base::quote(word));
}

// names maps printer ids to names. A printer missing from it, or one with no name, is shown by its
// id, so the line still says where the plate is.
std::string whereIs(const v1::BuildPlate& b, const std::map<std::string, std::string>& names) {
  if (b.printer_id().empty()) return "on no printer";
  auto it = names.find(b.printer_id());
  return fmt::format("on {}, {} up", it == names.end() || it->second.empty() ? b.printer_id() : it->second,
                     side(b, b.side_up()));
}

base::Status list(Client& c, const base::Context& ctx) {
  auto res = TARVO_TRY(buildPlates(c, ctx));
  return c.show(res, [&] {
    if (res.plates().empty()) {
      c.line("No build plates yet: tarvo buildplates add TYPE --id \"plate C\" (tarvo presets lists the types).");
      return;
    }
    // Fetched only when there is a plate to show, and once for the whole list rather than for each
    // row.
    auto names = printerNames(c, ctx);
    for (const auto& b : res.plates()) {
      c.p("{} {} sides {} and {}; {}", pad(label(b), 14), pad(b.type(), 20),
          base::quote(side(b, v1::BUILD_PLATE_SIDE_FIRST)), base::quote(side(b, v1::BUILD_PLATE_SIDE_SECOND)),
          whereIs(b, names));
    }
  });
}

base::Status add(Client& c, const base::Context& ctx, const Args& a) {
  auto type = TARVO_TRY(a.arg(0, "plate type (tarvo presets MODEL lists them)"));
  v1::CreateBuildPlateRequest req;
  req.set_type(type);
  req.set_name(a.last("id"));
  req.set_first_side(a.last("side-1"));
  req.set_second_side(a.last("side-2"));
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::CreateBuildPlate, std::move(req)));
  const auto& b = res.plate();
  return c.show(res, [&] {
    c.p("Added build plate {} ({}). Put it on a printer: tarvo buildplate PRINTER {}", label(b), b.type(),
        base::quote(b.name().empty() ? b.id() : b.name()));
  });
}

// Starts from the plate as the server lists it and sends it back whole, so a field with no flag
// keeps its value.
base::Status edit(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "build plate (its id, tarvo buildplates lists them)"));
  auto b = TARVO_TRY(findBuildPlate(c, ctx, word));
  // Presence decides here and below, not the text: a side given an empty value is set empty, while
  // one left out stays as it was.
  if (!a.has("type") && !a.has("id") && !a.has("side-1") && !a.has("side-2")) {
    return base::fail("say what changes: --type TYPE, --id ID, --side-1 ID, --side-2 ID");
  }
  if (a.has("type")) b.set_type(a.last("type"));
  if (a.has("id")) b.set_name(a.last("id"));
  if (a.has("side-1")) b.set_first_side(a.last("side-1"));
  if (a.has("side-2")) b.set_second_side(a.last("side-2"));
  v1::UpdateBuildPlateRequest req;
  *req.mutable_plate() = std::move(b);
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::UpdateBuildPlate, std::move(req)));
  const auto& got = res.plate();
  return c.show(res, [&] {
    c.p("Build plate {} ({}): sides {} and {}.", label(got), got.type(),
        base::quote(side(got, v1::BUILD_PLATE_SIDE_FIRST)), base::quote(side(got, v1::BUILD_PLATE_SIDE_SECOND)));
  });
}

base::Status remove(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "build plate"));
  // The lookup gives the id to send and also the name for the closing line, which is not taken
  // from the reply.
  auto b = TARVO_TRY(findBuildPlate(c, ctx, word));
  v1::RemoveBuildPlateRequest req;
  req.set_id(b.id());
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::RemoveBuildPlate, std::move(req)));
  return c.show(res, [&] { c.p("Removed build plate {}. The prints made on it keep their records.", label(b)); });
}

// --side: unset, a side's name (any case), or 1 or 2.
base::Result<v1::BuildPlateSide> sideOf(const v1::BuildPlate& b, std::string_view value) {
  // No value is no error: the request then carries the unspecified side, not a guess at the first.
  if (value.empty()) return v1::BUILD_PLATE_SIDE_UNSPECIFIED;
  const std::string first = side(b, v1::BUILD_PLATE_SIDE_FIRST), second = side(b, v1::BUILD_PLATE_SIDE_SECOND);
  const std::string want = base::toLower(value);
  // Side names are tried before the digits, so on a plate whose first side is named "2", --side 2
  // picks the first side.
  if (want == base::toLower(first)) return v1::BUILD_PLATE_SIDE_FIRST;
  if (want == base::toLower(second)) return v1::BUILD_PLATE_SIDE_SECOND;
  if (value == "1") return v1::BUILD_PLATE_SIDE_FIRST;
  if (value == "2") return v1::BUILD_PLATE_SIDE_SECOND;
  return base::failf("{} has two sides, {} and {}: --side is 1, 2 or the id written on one", label(b),
                     base::quote(first), base::quote(second));
}

}  // namespace

// A plate named "C" with side "A" up gives "C (TYPE), A up". Without a name the type stands alone,
// and without a side name the end is left off.
std::string buildPlateWords(const v1::BuildPlateOn& b) {
  std::string s = b.name().empty() ? b.type() : fmt::format("{} ({})", b.name(), b.type());
  if (!b.side_name().empty()) s += ", " + b.side_name() + " up";
  return s;
}

// after(1) drops the subcommand, so each handler reads its own first word as arg(0). No word, or
// one that is none of these three, lists the plates.
base::Status buildPlatesCmd(Client& c, const base::Context& ctx, const Args& a) {
  const std::string sub = a.words.empty() ? "" : a.words[0];
  if (sub == "add") return add(c, ctx, a.after(1));
  if (sub == "edit") return edit(c, ctx, a.after(1));
  if (sub == "remove") return remove(c, ctx, a.after(1));
  return list(c, ctx);
}

base::Status buildPlateCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  // A side is the side up of a plate put on: without one, it would be dropped unsaid.
  if (a.has("side") && (a.has("none") || a.words.size() < 2)) {
    return base::failf("--side says which side is up of the plate put on: tarvo buildplate {} PLATE --side 1|2|ID",
                       shellWord(word));
  }
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  // Shows, sets or takes off, by what follows the printer: a second word or --none sends
  // SetBuildPlate first, and nothing goes straight on. All of them end in the same lines below,
  // written from p.
  if (a.has("none") || a.words.size() > 1) {
    v1::SetBuildPlateRequest req;
    req.set_printer_id(p.id());
    // With --none the request carries the printer's id alone; leaving out the plate's id is what
    // asks for the plate to be taken off.
    if (!a.has("none")) {
      auto b = TARVO_TRY(findBuildPlate(c, ctx, a.words[1]));
      req.set_build_plate_id(b.id());
      req.set_side(TARVO_TRY(sideOf(b, a.last("side"))));
    }
    auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::SetBuildPlate, std::move(req)));
    // The reply's printer replaces the one found above, which still shows the plate from before
    // the change.
    p = res.printer();
  }
  const std::string named = printerWord(c, ctx, p);
  return c.show(p, [&] {
    if (p.has_build_plate()) {
      c.p("{} has {}; put on {}.", p.name(), buildPlateWords(p.build_plate()), c.ago(p.build_plate().since()));
    } else {
      c.p("{} has no build plate: tarvo buildplate {} PLATE puts one on (tarvo buildplates lists them).", p.name(),
          named);
    }
  });
}

}  // namespace tarvo::cli
