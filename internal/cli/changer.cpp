// Plate changers: one printer's changer (its kind, its own settings, the plates in its
// stack), the kinds the server knows, a kit's preset imported into a kind, and a kind
// edited.
#include <algorithm>
#include <iostream>
#include <iterator>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/changer/changer.h"
#include "internal/cli/namedfile.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::PrinterServiceClient;

namespace {

constexpr std::string_view kEndGcode = "machine_end_gcode";
constexpr std::string_view kAreas = "bed_exclude_area";
// An end routine is some kilobytes of G-code and a kit's preset file some hundreds; a
// file far larger is another file named.
constexpr size_t kRoutineMax = size_t{1} << 20;
constexpr size_t kKitMax = size_t{8} << 20;
// The most plates a changer's stack holds, as the server holds it.
constexpr int64_t kMostPlates = 200;

using Settings = google::protobuf::RepeatedPtrField<v1::PresetSetting>;

// The setting a flag gives: none for "kind" (the kind's value applies again), else
// the corners of --areas or the text of --routine's file ("-": standard input).
base::Result<std::optional<v1::PresetSetting>> flagSetting(std::string_view flag, std::string_view key,
                                                           const std::string& value) {
  if (value == "kind") return std::optional<v1::PresetSetting>();
  v1::PresetSetting s;
  s.set_key(std::string(key));
  if (key == kAreas) {
    auto corners = changer::ParseCorners(value);
    if (!corners) return base::failf("--{}: {}", flag, corners.error().text());
    for (auto& c : *corners) s.add_values(std::move(c));
    s.set_list(true);
    return std::optional(std::move(s));
  }
  std::string text;
  if (value == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    // Nothing came (a closed or empty input): kept, it would be a routine that does nothing.
    if (base::trim(text).empty()) {
      return base::failf("--{} - reads the end G-code from standard input, which held nothing: pipe the file in "
                         "(--{} - < end.gcode) or name it (--{} end.gcode)",
                         flag, flag, flag);
    }
  } else {
    auto read = namedFile(value, kRoutineMax);
    if (!read) return base::fail(base::wrapText(read.error(), fmt::format("--{}", flag)));
    // As from standard input: kept, it would be a routine that does nothing.
    if (base::trim(*read).empty()) return base::failf("--{} {} is empty: name the file of the end G-code", flag, value);
    text = std::move(*read);
  }
  s.add_values(std::move(text));
  return std::optional(std::move(s));
}

// Drops every setting of key when the flag is given, and adds the flag's own.
base::Status applyFlag(const Args& a, std::string_view flag, std::string_view key, Settings& settings,
                       bool noneRemoves) {
  if (!a.has(flag)) return {};
  std::string value = a.last(flag);
  auto made = noneRemoves && value == "none" ? std::optional<v1::PresetSetting>()
                                              : TARVO_TRY(flagSetting(flag, key, value));
  for (int i = settings.size() - 1; i >= 0; --i) {
    if (settings.Get(i).key() == key) settings.DeleteSubrange(i, 1);
  }
  if (made) *settings.Add() = std::move(*made);
  return {};
}

std::string settingWords(const v1::PresetSetting& s) {
  std::string text = fmt::format("{}", fmt::join(s.values(), ","));
  if (auto lines = std::count(text.begin(), text.end(), '\n'); lines > 0) {
    return fmt::format("{} lines of G-code", lines + 1);
  }
  if (base::runeCount(text) <= 70) return text;
  return std::string(base::truncateRunes(text, 67)) + "...";
}

base::Result<v1::ListChangerKindsResponse> kinds(Client& c, const base::Context& ctx) {
  return call(ctx, c.printersSvc, &PrinterServiceClient::ListChangerKinds, v1::ListChangerKindsRequest{});
}

// A kind by its id, as the person gave it.
base::Result<v1::ChangerKind> kindByID(Client& c, const base::Context& ctx, std::string_view id) {
  auto all = TARVO_TRY(kinds(c, ctx));
  for (const auto& k : all.kinds()) {
    if (k.id() == id) return k;
  }
  return base::failf("no kind {}: tarvo changer kinds", base::quote(id));
}

base::Status printerChanger(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer (or kinds, import, kind)"));
  // Read whole and held to the stack's bound before anything is changed, a kind put on too.
  const int64_t plates =
      TARVO_TRY(a.count("plates", 0, kMostPlates, fmt::format("a stack holds 0 to {} plates", kMostPlates)));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  if (a.has("kind") || a.has("routine") || a.has("areas")) {
    // Sent without a changer, they would be dropped with nothing said.
    const bool changer = a.has("kind") ? a.last("kind") != "none" : p.has_plate_changer();
    if (!changer && (a.has("routine") || a.has("areas"))) {
      return base::failf("{} has no plate changer to take --{}: put one on first (tarvo changer {} --kind ID)", p.name(),
                         a.has("routine") ? "routine" : "areas", printerWord(c, ctx, p));
    }
    v1::SetPlateChangerRequest req;
    req.set_printer_id(p.id());
    if (p.has_plate_changer()) {
      req.set_kind_id(p.plate_changer().kind_id());
      *req.mutable_settings() = p.plate_changer().settings();
    }
    if (a.has("kind")) {
      std::string kind = a.last("kind");
      if (kind == "none") kind.clear();
      if (kind != req.kind_id()) req.clear_settings();
      req.set_kind_id(kind);
    }
    TARVO_TRY(applyFlag(a, "routine", kEndGcode, *req.mutable_settings(), false));
    TARVO_TRY(applyFlag(a, "areas", kAreas, *req.mutable_settings(), false));
    auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::SetPlateChanger, std::move(req)));
    p = res.printer();
  }
  if (a.has("plates")) {
    v1::LoadPlatesRequest req;
    req.set_printer_id(p.id());
    req.set_plates(static_cast<int32_t>(plates));
    auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::LoadPlates, std::move(req)));
    p = res.printer();
  }
  if (c.json) return c.show(p, [] {});
  if (!p.has_plate_changer()) {
    c.p("{} has no plate changer: tarvo changer {} --kind ID (tarvo changer kinds lists them).", p.name(),
        printerWord(c, ctx, p));
    return {};
  }
  const auto& pc = p.plate_changer();
  auto all = TARVO_TRY(kinds(c, ctx));
  std::vector<v1::PresetSetting> kindSettings, own(pc.settings().begin(), pc.settings().end());
  for (const auto& k : all.kinds()) {
    if (k.id() == pc.kind_id()) kindSettings.assign(k.settings().begin(), k.settings().end());
  }
  c.p("{}: {} ({})", p.name(), pc.name(), pc.kind_id());
  c.p("  {}", changerState(pc));
  if (!pc.ready()) {
    c.p("  nothing to slice with yet: import the kit's preset (tarvo changer import FILE --kind {})",
        shellWord(pc.kind_id()));
  }
  for (const auto& s : changer::Merge(kindSettings, own)) {
    bool mine = changer::Setting(own, s.key()).has_value();
    c.p("  {} {} {}", pad(s.key(), 28), pad(mine ? "its own" : "kind's", 8), settingWords(s));
  }
  if (pc.ready()) {
    c.p("  Prints tarvo slices for {} carry these; a print started elsewhere does not, and its plate waits for you.",
        p.name());
  }
  return {};
}

base::Status changerKinds(Client& c, const base::Context& ctx) {
  auto res = TARVO_TRY(kinds(c, ctx));
  return c.show(res, [&] {
    const std::string indent(22, ' ');
    for (const auto& k : res.kinds()) {
      std::string models = k.models().empty() ? "any printer" : fmt::format("{}", fmt::join(k.models(), ", "));
      c.p("{} {} {}; {}", pad(k.id(), 22), pad(k.name(), 38), models,
          k.sort() == v1::CHANGER_SORT_CLEARER ? "clears its plate" : "a stack of plates");
      if (!k.settings().empty()) {
        std::vector<std::string> keys;
        for (const auto& s : k.settings()) keys.push_back(s.key());
        c.p("{} changes {}", indent, fmt::join(keys, ", "));
        if (!k.source().empty()) c.p("{} from {}", indent, k.source());
      } else {
        c.p("{} nothing to slice with yet: tarvo changer import FILE --kind {}", indent, shellWord(k.id()));
      }
    }
  });
}

base::Status importKit(Client& c, const base::Context& ctx, const Args& a) {
  auto file = TARVO_TRY(a.arg(0, "file (the kit's preset: .json, .bbscfg or .zip)"));
  auto bytes = TARVO_TRY(namedFile(file, kKitMax));
  // Sent empty, it would read as no file sent at all.
  if (bytes.empty()) {
    return base::failf("{} is empty: a kit's preset is the .json, .bbscfg or .zip file Bambu Studio exports", file);
  }
  v1::ImportChangerKindRequest req;
  req.set_file_name(std::filesystem::path(file).filename().string());
  req.set_data(std::move(bytes));
  req.set_kind_id(a.last("kind"));
  // The server would refuse a kind it does not have in its store's words.
  if (!req.kind_id().empty()) TARVO_TRY(kindByID(c, ctx, req.kind_id()));
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ImportChangerKind, std::move(req)));
  return c.show(res, [&] {
    for (const auto& k : res.kinds()) {
      std::vector<std::string> keys;
      for (const auto& s : k.settings()) keys.push_back(s.key());
      c.p("{} ({}): {} settings from {}", k.name(), k.id(), k.settings_size(), k.source());
      c.p("  {}", fmt::join(keys, ", "));
    }
  });
}

base::Status changerKind(Client& c, const base::Context& ctx, const Args& a) {
  auto id = TARVO_TRY(a.arg(0, "kind (tarvo changer kinds lists them)"));
  std::optional<v1::ChangerKind> kind = TARVO_TRY(kindByID(c, ctx, id));
  if (a.has("name")) kind->set_name(a.last("name"));
  if (a.has("models")) {
    if (base::trim(a.last("models")).empty()) return base::fail("--models takes the printer models it fits (A1, P1S, ...), or any");
    kind->clear_models();
    Args last;
    last.flags["models"] = {a.last("models")};
    for (const auto& m : listFlag(last, "models")) {
      if (m != "any") kind->add_models(m);
    }
  }
  if (a.has("sort")) {
    std::string sort = a.last("sort");
    if (sort == "stack") kind->set_sort(v1::CHANGER_SORT_STACK);
    else if (sort == "clearer") kind->set_sort(v1::CHANGER_SORT_CLEARER);
    else return base::fail("--sort is stack or clearer");
  }
  TARVO_TRY(applyFlag(a, "routine", kEndGcode, *kind->mutable_settings(), true));
  TARVO_TRY(applyFlag(a, "areas", kAreas, *kind->mutable_settings(), true));
  v1::UpdateChangerKindRequest req;
  *req.mutable_kind() = std::move(*kind);
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::UpdateChangerKind, std::move(req)));
  return c.show(res, [&] {
    c.p("{} ({}): {} settings", res.kind().name(), res.kind().id(), res.kind().settings_size());
  });
}

}  // namespace

base::Status changerCmd(Client& c, const base::Context& ctx, const Args& a) {
  const std::string sub = a.words.empty() ? "" : a.words[0];
  if (sub == "kinds") return changerKinds(c, ctx);
  if (sub == "import") return importKit(c, ctx, a.after(1));
  if (sub == "kind") return changerKind(c, ctx, a.after(1));
  return printerChanger(c, ctx, a);
}

}  // namespace tarvo::cli
