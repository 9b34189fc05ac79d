// The printers command: the list, printers heard on the network, adding a printer
// (or giving it its new access code) and removing one.
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::PrinterServiceClient;

// The two halves are chosen apart from each other: the filament's name wins over the bare
// material, and the colour's name wins over its code. A tray with only PETG and #000000 reads
// "PETG #000000"; once it has the names PETG HF and Black it reads "PETG HF Black".
std::string trayWords(const v1::Tray& t) {
  return fmt::format("{} {}", t.filament().empty() ? t.material() : t.filament(),
                     t.color_name().empty() ? t.color() : t.color_name());
}

// The index counts from 0 and the words from 1, so index 5 is "slot 6". External is asked first,
// so the index of a tray outside the slots is never shown as a slot number.
std::string slotWord(const v1::Tray& t) {
  return t.external() ? fmt::format("external {}", kReel) : fmt::format("slot {}", t.index() + 1);
}

// The words begin with their own comma and are empty for any other source, so they can be appended
// to a tray's words without a check.
std::string sourceWords(const v1::Tray& t) {
  if (t.source() == v1::TRAY_SOURCE_TAG) return fmt::format(", read from the {}'s tag", kReel);
  if (t.source() == v1::TRAY_SOURCE_HAND) return ", set by hand";
  return "";
}

namespace {

std::string statusWords(const v1::Printer& p) {
  // The stopped flag counts only together with FAILED; with any other status the status word
  // itself is shown.
  std::string s = p.status() == v1::PRINTER_STATUS_FAILED && p.stopped() ? "stopped"
                                                                            : word(p.status(), "PRINTER_STATUS_");
  // Both conditions are needed: a paused printer without a current print says just "paused", and a
  // current print left on a printer in another status is not shown.
  if (p.has_current() &&
      (p.status() == v1::PRINTER_STATUS_PRINTING || p.status() == v1::PRINTER_STATUS_PAUSED)) {
    s += fmt::format(" {} {}%, {} min left", p.current().name(), p.current().percent(), p.current().remaining_minutes());
  }
  return s;
}

void printPrinter(const Client& c, const v1::Printer& p) {
  std::string plate = p.plate_clear() ? "plate clear" : "plate not clear";
  // A mark left by a print adds nothing to "plate not clear", so only the other ways of marking
  // are put in brackets.
  if (p.has_plate_mark() && p.plate_mark().how() != "print") plate += " (" + markWord(c, p.plate_mark()) + ")";
  std::string control = p.control_allowed() ? "takes commands" : "read only (needs LAN Only and Developer Mode)";
  std::vector<std::string> trays;
  for (const auto& t : p.trays()) {
    // A tray without a material counts as empty and is left out, so the position of a tray in this
    // list does not tell its slot.
    if (!t.material().empty()) trays.push_back(trayWords(t));
  }
  c.p("{} {} {} {}; {}; {}", pad(p.name(), 8), pad(p.model(), 7), pad(statusWords(p), 40), plate, control,
      fmt::join(trays, ", "));
  // Nine spaces are the 8 wide name column and the space after it, so the extra lines start under
  // the model. Change them together with the first pad above.
  const std::string more(9, ' ');
  if (p.access_code_refused()) {
    c.p("{}refuses tarvo's access code: it has a new one under LAN Only on its screen (tarvo printers add {} --code "
        "CODE)",
        more, shellWord(p.id()));
  }
  if (p.has_broken()) {
    c.p("{}marked broken by {}, {}: {}", more, p.broken().by(), clockTime(p.broken().at()), p.broken().note());
  }
  if (p.has_build_plate()) c.p("{}build plate {}", more, buildPlateWords(p.build_plate()));
  if (p.has_plate_changer()) {
    const auto& pc = p.plate_changer();
    // A changer that is not ready does not get as far as changerState, whatever its sort or plate
    // counts.
    c.p("{}plate changer {}: {}", more, pc.name(),
        pc.ready() ? changerState(pc) : "nothing to slice with yet (tarvo changer import)");
  }
  if (p.has_filament_change()) c.p("{}{}", more, changeWord(p));
  for (const auto& e : p.errors()) {
    // Codes are compared as whole strings, so a code set aside with its HMS_ prefix does not cover
    // the same digits reported without it.
    bool aside = std::find(p.codes_aside().begin(), p.codes_aside().end(), e.code()) != p.codes_aside().end();
    c.p("{}reports {}: {}{}", more, e.code(), e.message().empty() ? "no words for this code" : e.message(),
        aside ? " (set aside: prints start anyway)" : "");
  }
}

base::Status list(Client& c, const base::Context& ctx) {
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{}));
  return c.show(res, [&] { printPrinters(c, res); });
}

base::Status find(Client& c, const base::Context& ctx) {
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::FindPrinters, v1::FindPrintersRequest{}));
  return c.show(res, [&] { printFound(c, res); });
}

base::Status add(Client& c, const base::Context& ctx, const Args& a) {
  auto serial = TARVO_TRY(a.arg(0, "printer's serial number (tarvo printers find)"));
  bool known = false;
  // This has to run before AddPrinter: afterwards the serial would be in the list either way, and
  // a new access code could not be told from a new printer. If the listing fails, the adding goes
  // on and the words are those for a new printer.
  if (auto all = call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{})) {
    // Case and outer spaces are ignored for this comparison only; the request below carries the
    // serial as it was typed.
    const std::string want = base::toLower(base::trim(serial));
    for (const auto& p : all->printers()) known = known || base::toLower(p.id()) == want;
  }
  v1::AddPrinterRequest req;
  req.set_serial(serial);
  req.set_access_code(a.last("code"));
  req.set_name(a.last("name"));
  req.set_host(a.last("host"));
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::AddPrinter, std::move(req)));
  // A name may be taken already (agents name their printers themselves, and names
  // need not be unique): the commands then refuse it, so it is said now.
  v1::ListPrintersResponse now;
  // Listed again after the adding so that the new name is among the others. Only the text needs
  // it, so JSON output spares the call. A failed listing leaves the response empty, which drops
  // the warning but does not turn a finished adding into an error.
  if (!c.json) {
    if (auto listed = call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{})) {
      now = std::move(*listed);
    }
  }
  const auto alike = namedAlike(now, res.printer().name());
  return c.show(res, [&] {
    if (known) {
      c.p("{} has its new access code and answers again.", res.printer().name());
    } else {
      c.p("Added {} ({}).", res.printer().name(), res.printer().model());
    }
    // The count includes the printer just added, so one match is the printer itself and a clash
    // starts at two.
    if (alike.size() > 1) {
      c.p("{} printers are named {} now ({}): commands about one of them take its serial.", alike.size(),
          base::quote(res.printer().name()), serials(alike));
    }
  });
}

base::Status remove(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  // The word is resolved to a printer first because the request takes an id. The same lookup
  // supplies the name for the closing line, when the printer is already gone from the list.
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::RemovePrinterRequest req;
  req.set_id(p.id());
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::RemovePrinter, std::move(req)));
  return c.show(res, [&] { c.p("Removed {}. Its prints stay in history.", p.name()); });
}

}  // namespace

void printPrinters(const Client& c, const v1::ListPrintersResponse& res) {
  for (const auto& p : res.printers()) printPrinter(c, p);
}

// With no listener, an empty result would say nothing about the network, so that case is told
// first and ends the output. With a listener and no printers, the hint is printed and the loop
// below has nothing to do.
void printFound(const Client& c, const v1::FindPrintersResponse& res) {
  if (!res.listening()) {
    c.line("No agent that can add printers is connected, so nothing is listening for them.");
    return;
  }
  if (res.printers().empty()) {
    c.line("No printers heard on the network yet: printers announce themselves every few seconds while on.");
  }
  for (const auto& f : res.printers()) {
    c.p("{} {} {}  {}, {}; {}", pad(f.name(), 8), pad(f.model(), 7), f.serial(), f.host(),
        f.lan_only() ? "LAN Only" : "cloud mode (tarvo can watch it, not start prints)",
        f.added() ? "added" : "not added: tarvo printers add " + shellWord(f.serial()) + " --code CODE");
  }
}

std::string markWord(const Client& c, const v1::PlateMark& m) {
  std::string how;
  if (m.how() == "camera") {
    how = "from the camera";
  } else if (m.how() == "asked") {
    how = "asked";
  } else if (m.how() == "hand") {
    how = "by hand";
  } else if (m.how() == "print") {
    how = "a print";
  } else if (m.how() == "changer") {
    how = "its plate changer";
  }
  // The three parts are joined without looking at which are empty. With no name, a camera mark
  // starts as ", from the camera, " and the age, and the search below cuts the leading comma and
  // space.
  std::string s(base::trim(fmt::format("{}, {}, {}", m.by(), how, c.ago(m.at()))));
  size_t b = s.find_first_not_of(", ");
  size_t e = s.find_last_not_of(", ");
  // If nothing but commas and spaces is left, b is npos and the result is empty. Otherwise e is
  // the index of the last character kept, hence the + 1.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The special values of to() must be tested before the slot branch, which takes whatever is left:
// 255 would otherwise read "slot 256". A plain 5 becomes "loading slot 6", followed by the step.
std::string changeWord(const v1::Printer& p) {
  const auto& f = p.filament_change();
  std::string s;
  if (f.to() == 255) {
    s = "unloading filament";
  } else if (f.to() < 0) {
    s = "changing filament";
  } else if (f.to() == kExternalTray) {
    s = fmt::format("loading the external {}", kReel);
  } else {
    s = fmt::format("loading slot {}", f.to() + 1);
  }
  s += ": " + f.step();
  // The sensor has three cases: sees filament, sees none, and not reported. The last adds no
  // words, so an unset field is not passed off as "sees no filament".
  if (p.has_head_sees_filament()) {
    s += p.head_sees_filament() ? "; the head's sensor sees filament" : "; the head's sensor sees no filament";
  }
  return s;
}

// The order decides: a clearer has no stack, so its counts are not read, and a request to load
// hides the count of plates left. Otherwise 3 left of 5 loaded gives "3 of 5 plates left in its
// stack".
std::string changerState(const v1::PlateChanger& pc) {
  if (pc.sort() == v1::CHANGER_SORT_CLEARER) return "clears the plate it printed on after each print";
  if (pc.asked_to_load()) {
    return fmt::format("out of plates: load its stack and say how many (--plates N); {} were loaded last",
                       pc.plates_loaded());
  }
  return fmt::format("{} of {} plates left in its stack", pc.plates_left(), pc.plates_loaded());
}

// A missing or unknown subcommand falls through to the list. after(1) drops the subcommand, so
// that argument 0 in add and remove is the serial or the printer.
base::Status printersCmd(Client& c, const base::Context& ctx, const Args& a) {
  const std::string sub = a.words.empty() ? "" : a.words[0];
  if (sub == "find") return find(c, ctx);
  if (sub == "add") return add(c, ctx, a.after(1));
  if (sub == "remove") return remove(c, ctx, a.after(1));
  return list(c, ctx);
}

}  // namespace tarvo::cli
