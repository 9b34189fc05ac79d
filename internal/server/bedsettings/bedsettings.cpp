/*
 * Turns a bed's target and slice settings into a pair that fits the preset catalogue, or into an
 * error that says what does not fit. settingsFor checks the ranges, cleans the target and then
 * takes one of two paths: for a single model it settles on that model's exact preset names, and
 * for a target spread over models settingsForModels keeps names without their printer part, which
 * fit several models. Both end in the same checks of color, supports and plate type. The
 * catalogue, the slicer's version and the filament table are replaced together under the server
 * lock, and readers copy what they need or finish while holding it.
 */
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/base/codes.h"
#include "internal/base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <google/protobuf/util/message_differencer.h>

#include "internal/base/crypto.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Millimetres. A gap of 0 is not held to this range; settingsFor lets it through as not chosen.
constexpr double kMinGap = 1, kMaxGap = 40;
// More walls than any print needs; the bound keeps a count from outside from
// reaching the slicer.
constexpr int32_t kMaxWalls = 100;
// Stands in where the settings name no nozzle and where a machine preset's nozzle is 0.
constexpr double kDefaultNozzle = 0.4;

using base::invalid;

// Nozzle sizes come from text and from the catalogue, so they are compared with a tolerance
// instead of bit by bit; 0.4 and 0.6 stay far apart.
bool near(double a, double b) { return std::fabs(a - b) < 0.01; }

// A plate type none of the models has would be sliced on another plate than the bed
// says; refused with the plates they have.
base::Status knownPlateType(const v1::SliceSettings& st, const std::vector<v1::PrinterModel>& models) {
  // An empty plate type means none was chosen, and there is nothing to check.
  if (st.plate_type().empty()) return {};
  std::vector<std::string> types;
  for (const auto& m : models) {
    for (const auto& t : m.plate_types()) {
      if (t == st.plate_type()) return {};
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
  }
  return base::fail(base::invalid(
      fmt::format("the slicer has no plate type {}: {}", base::quote(st.plate_type()), fmt::join(types, ", "))));
}

// Reads a whole text as a double, as a strict number parser does.
std::optional<double> readDouble(std::string_view t) {
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars skips no leading blanks and stops at the first character it cannot use, so the end
  // pointer has to be compared too: "0.4mm" reads 0.4 but is refused here.
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// The nozzle a trailing " 0.6 nozzle" names, or none.
std::optional<double> nozzleTag(std::string_view name) {
  constexpr std::string_view tail = " nozzle";
  if (!name.ends_with(tail)) return std::nullopt;
  name.remove_suffix(tail.size());
  // The number has to follow a space: "Fine 0.6 nozzle" leaves "Fine 0.6" and yields "0.6", while
  // a bare "0.6 nozzle" has no space left and yields none.
  auto sp = name.rfind(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view num = name.substr(sp + 1);
  auto dot = num.find('.');
  // Digits are needed on both sides of the point, so "6", ".6" and "0." are no tags. The loop
  // below exempts only this first point, which refuses "0.6.1".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == num.size()) return std::nullopt;
  for (size_t i = 0; i < num.size(); ++i) {
    if (i != dot && !std::isdigit(static_cast<unsigned char>(num[i]))) return std::nullopt;
  }
  return readDouble(num);
}

bool offered(const google::protobuf::RepeatedField<double>& nozzles, double nozzle) {
  // A preset that lists no nozzles is taken to fit every nozzle.
  if (nozzles.empty()) return true;
  return std::any_of(nozzles.begin(), nozzles.end(), [&](double n) { return near(n, nozzle); });
}

// Compares whole names; the looser match that ignores the printer part is processIn's.
bool hasProcess(const v1::PrinterModel& m, std::string_view name) {
  return std::any_of(m.processes().begin(), m.processes().end(), [&](const auto& p) { return p.name() == name; });
}
bool hasFilament(const v1::PrinterModel& m, std::string_view name) {
  return std::any_of(m.filaments().begin(), m.filaments().end(), [&](const auto& p) { return p.name() == name; });
}

std::string nozzleText(double n) { return fmt::format("{:.1f}", n); }

}  // namespace

void BedSettings::makeFilamentTable() {
  base::MutexLock g(u_.lock.mu());
  colors = filament::Table();
}

void BedSettings::setSlicerLocked(std::string version, std::optional<v1::PresetCatalog> cat, filament::Table table) {
  slicerVersion = std::move(version);
  presets = std::move(cat);
  colors = std::move(table);
}

std::string BedSettings::slicerIdentity() {
  std::string text;
  {
    base::MutexLock g(u_.lock.mu());
    text = slicerVersion;
    // The zero byte keeps version and fingerprint apart: without it "1.2" with "3" and "1." with
    // "23" would hash the same text.
    text.push_back('\0');
    if (presets) text += presets->source_fingerprint();
  }
  // Hashing is done after the lock is released. The first 16 bytes of the digest give the 32 hex
  // digits.
  return base::hexEncode(base::sha256(text).substr(0, 16));
}

void BedSettings::takeSlicer(v1::PresetCatalog cat, std::string version) {
  // The table is built outside the lock; the catalogue, the version and the
  // table are replaced together under it, and the trays named by the new table.
  auto table = filament::Table::New(&cat);
  std::vector<std::string> ids;
  // The ids are gathered before the lock is taken, so a printer may be gone by the time its id is
  // looked up; the null check below skips it.
  for (const auto& p : u_.live.printerList()) ids.push_back(p.id());
  std::vector<v1::Printer> changed;
  {
    base::MutexLock g(u_.lock.mu());
    setSlicerLocked(std::move(version), std::move(cat), std::move(table));
    for (const auto& id : ids) {
      v1::Printer* live = u_.live.printerLocked(id);
      if (!live) continue;
      // The copy is what shows whether naming changed anything. Changed records are copied out
      // under the lock and published after it is released.
      v1::Printer before = *live;
      nameTrays(colors, *live);
      if (!google::protobuf::util::MessageDifferencer::Equals(before, *live)) changed.push_back(*live);
    }
  }
  // Trays read differently by the new catalogue's names are shown at once.
  for (const auto& p : changed) u_.events.publishPrinter(p);
}

void nameTrays(const filament::Table& colors, v1::Printer& p) {
  for (auto& t : *p.mutable_trays()) {
    auto named = colors.Name(t.filament_id(), t.filament(), t.color());
    // Color name and code are overwritten even with empty text, so a name from an earlier table
    // does not linger. The filament is replaced only when the table has a name for it, which keeps
    // the tray's own text otherwise.
    t.set_color_name(named.Color);
    t.set_color_code(named.Code);
    if (!named.Filament.empty()) t.set_filament(named.Filament);
  }
}

std::string trayWords(int32_t index) {
  if (index == 254 || index == 255) return "the external spool";
  // Slots are counted from 1 within groups of four, so index 5 reads "AMS slot 2"; the group
  // itself is not told.
  return fmt::format("AMS slot {}", index % 4 + 1);
}

std::string trayColorWords(const v1::Tray& t) { return t.color_name().empty() ? t.color() : t.color_name(); }

std::string holdsWords(const v1::Tray& t) {
  std::string words = trimmed(t.filament() + " " + trayColorWords(t));
  if (words.empty()) return t.material().empty() ? "nothing" : t.material();
  // The material is added only when the words do not already contain it, ignoring case: "PLA Basic
  // Red" stays as it is, while "Basic Red" of material PLA becomes "Basic Red (PLA)".
  if (!t.material().empty() && base::toLower(words).find(base::toLower(t.material())) == std::string::npos) {
    return words + " (" + t.material() + ")";
  }
  return words;
}

bool printsOn(const v1::Target& t, const v1::Printer& p) {
  if (t.any()) return true;
  if (t.printer_ids_size() > 0) {
    return std::find(t.printer_ids().begin(), t.printer_ids().end(), p.id()) != t.printer_ids().end();
  }
  if (!t.model().empty()) return t.model() == p.model();
  return false;
}

v1::Target cleanTarget(const v1::Target* t) {
  v1::Target out;
  if (t) out = *t;
  std::vector<std::string> ids(out.printer_ids().begin(), out.printer_ids().end());
  // unique drops only neighbours that are equal, so the sort has to come first: p2, p1, p2 becomes
  // p1, p2.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  out.clear_printer_ids();
  for (auto& id : ids) out.add_printer_ids(std::move(id));
  // Leaves one way of naming printers in force: ids win over any, and any wins over a model. Two
  // targets that mean the same then look the same.
  if (out.printer_ids_size() > 0) {
    out.clear_model();
    out.clear_any();
  } else if (out.any()) {
    out.clear_model();
  }
  return out;
}

std::vector<std::string> BedSettings::printerModels() {
  std::set<std::string> models;
  for (const auto& p : u_.live.printerList()) {
    if (!p.has_broken() && !p.model().empty()) models.insert(p.model());
  }
  return {models.begin(), models.end()};
}

std::vector<std::string> BedSettings::targetModels(const v1::Target& t) {
  if (t.any()) return printerModels();
  if (t.printer_ids_size() > 0) {
    std::set<std::string> models;
    // Ids that are unknown and printers without a model are passed over silently. Unlike
    // printerModels, this keeps a printer marked broken, because it was asked for by id.
    for (const auto& id : t.printer_ids()) {
      auto p = u_.live.printer(id);
      if (p && !p->model().empty()) models.insert(p->model());
    }
    return {models.begin(), models.end()};
  }
  if (!t.model().empty()) return {t.model()};
  return {};
}

std::vector<v1::Printer> BedSettings::knownPrinters(const v1::Target& t) {
  std::vector<v1::Printer> out;
  for (const auto& id : t.printer_ids()) {
    if (auto p = u_.live.printer(id)) out.push_back(std::move(*p));
  }
  return out;
}

bool BedSettings::spread(const v1::Target& t) {
  // A target of any printer counts as spread even when a single model is known. Listed printers
  // are spread only if their models differ, so two printers of one model are not.
  if (t.any()) return true;
  if (t.printer_ids_size() <= 1) return false;
  return targetModels(t).size() > 1;
}

std::string tailless(std::string_view name) {
  // "0.12mm Fine @BBL A" becomes "0.12mm Fine"; a name without the tail comes back whole.
  auto at = name.find(" @BBL");
  return std::string(at == std::string_view::npos ? name : name.substr(0, at));
}

// Looks for the exact name first and only then for names equal without their printer part. A name
// tagged with another nozzle is skipped, one tagged with this nozzle rates 2 and an untagged one
// 1. For "Fine" and nozzle 0.6, "Fine @BBL A 0.6 nozzle" beats "Fine @BBL A" in whatever order
// they are listed.
std::string presetNamed(const std::vector<std::string>& names, std::string_view wanted, double nozzle) {
  auto pick = [&](auto matches) {
    std::string best;
    int rate = 0;
    for (const auto& n : names) {
      if (!matches(n)) continue;
      int r = 1;
      if (auto tag = nozzleTag(n)) {
        if (!near(*tag, nozzle)) continue;
        r = 2;
      }
      // The strict comparison keeps the first of equally rated names, so the result follows the
      // catalogue's order.
      if (r > rate) {
        rate = r;
        best = n;
      }
    }
    return best;
  };
  auto exact = pick([&](const std::string& n) { return n == wanted; });
  if (!exact.empty()) return exact;
  const std::string want = tailless(wanted);
  return pick([&](const std::string& n) { return tailless(n) == want; });
}

std::string processIn(const v1::PrinterModel& m, std::string_view wanted, double nozzle) {
  std::vector<std::string> names;
  for (const auto& p : m.processes()) {
    // Presets not offered for the nozzle are dropped before names are compared, so even an exact
    // name is not found for a nozzle it does not list.
    if (offered(p.nozzles(), nozzle)) names.push_back(p.name());
  }
  return presetNamed(names, wanted, nozzle);
}

std::string filamentIn(const v1::PrinterModel& m, std::string_view wanted, double nozzle) {
  std::vector<std::string> names;
  for (const auto& p : m.filaments()) {
    if (offered(p.nozzles(), nozzle)) names.push_back(p.name());
  }
  return presetNamed(names, wanted, nozzle);
}

// The result points into m, so the model must outlive it. That is why callers hold their copy of
// the model for as long as they read the preset.
const v1::MachinePreset* machineFor(const v1::PrinterModel& m, double nozzle) {
  for (const auto& mp : m.machines()) {
    if (near(mp.nozzle() == 0 ? kDefaultNozzle : mp.nozzle(), nozzle)) return &mp;
  }
  return nullptr;
}

std::string modelFilament(const v1::PrinterModel& m, const v1::SliceSettings* settings, double nozzle) {
  // A bed for any filament names none of its own, so the machine's default preset is used; without
  // a machine for the nozzle the answer is empty.
  if (settings && settings->any_filament()) {
    const auto* mp = machineFor(m, nozzle);
    return mp ? mp->default_filament() : std::string();
  }
  return filamentIn(m, settings ? settings->filament() : std::string(), nozzle);
}

double nozzleOf(std::string_view text) {
  std::string t(text);
  // The added word makes sure there is one to find: an empty text yields "0" and so 0. Only the
  // first word is read, so "0.4 mm" gives 0.4.
  t += " 0";
  auto b = t.find_first_not_of(" \t\r\n\v\f");
  auto e = t.find_first_of(" \t\r\n\v\f", b);
  return readDouble(std::string_view(t).substr(b, e - b)).value_or(0);
}

base::Status checkSupportAngle(const google::protobuf::Map<std::string, std::string>& overrides) {
  auto it = overrides.find("support_threshold_angle");
  if (it == overrides.end()) return base::ok();
  auto v = readDouble(it->second);
  // Written as a negated range so that a NaN is refused as well: "nan" reads as a number, but each
  // comparison with it is false.
  if (!v || !(*v >= 1 && *v <= 90)) {
    return base::fail(invalid("the angle supports are held from is 1 to 90 degrees from flat, not " + it->second));
  }
  return base::ok();
}

std::optional<std::string> rgb(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(ws) - b + 1);
  if (text.starts_with('#')) text.remove_prefix(1);
  // Eight digits are a color with its alpha, which is cut off: " #ff8800cc " becomes "#FF8800".
  if (text.size() == 8) text = text.substr(0, 6);
  if (text.size() != 6) return std::nullopt;
  std::string out = "#";
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

base::Result<std::pair<std::string, std::string>> cleanColor(const filament::Table& table, std::string_view filament,
                                                             std::string_view color, std::string_view code) {
  // Without a color the code is dropped too, so a code is not kept on its own.
  if (color.empty()) return std::pair<std::string, std::string>{};
  auto hex = rgb(color);
  if (!hex) return base::fail(invalid("a color is #RRGGBB, not " + std::string(color)));
  std::string kept(code);
  if (!kept.empty()) {
    auto entry = table.ByCode(kept);
    if (entry && entry->colors_size() > 0) {
      // A code whose first color differs from the chosen one is cleared and the color kept as
      // plain hex. A code the table does not know, or one listed without colors, gives nothing to
      // compare and stays.
      if (base::toUpper(entry->colors(0)) != *hex) kept.clear();
    }
  }
  // Judged with the code as kept above, so a code that was just cleared no longer counts against
  // the filament.
  auto [entry, strays] = table.Strays(filament, kept);
  if (!strays) return std::pair{*hex, kept};
  const std::string base = tailless(filament);
  return base::fail(invalid(fmt::format(
      "{} {} is {}, and {} is {}: no tray of it holds that color, so it could never print. Choose a color of {}, or "
      "the filament {} is made in",
      entry->filament(), entry->name(), table.Material(entry->filament_id()), base,
      table.Material(table.IDOfPreset(filament)), base, entry->name())));
}

base::Result<std::pair<std::string, std::string>> BedSettings::cleanColor(std::string_view filament,
                                                             std::string_view color, std::string_view code) {
  // The table is replaced whole, never changed in place; its look-ups are quick.
  base::MutexLock lock(u_.lock.mu());
  // The qualifier is needed: the plain name would find this member instead of the free function.
  return server::cleanColor(colors, filament, color, code);
}

std::optional<v1::PrinterModel> BedSettings::catalogModel(std::string_view model) {
  if (model.empty()) return std::nullopt;
  base::MutexLock lock(u_.lock.mu());
  const auto& cat = presets;
  if (!cat) return std::nullopt;
  for (const auto& m : cat->models()) {
    // Returned as a copy, so the caller can go on using the model after the lock is released, even
    // if takeSlicer replaces the catalogue meanwhile.
    if (m.model() == model) return m;
  }
  return std::nullopt;
}

base::Status BedSettings::settleCommon(v1::SliceSettings& st) {
  if (st.supports() == v1::SUPPORTS_UNSPECIFIED) st.set_supports(v1::SUPPORTS_OFF);
  // With any filament an empty preset name is passed, so the color is not judged against a
  // filament name left in the settings. Otherwise the filament should be settled before this call,
  // since color and code are checked against it.
  auto c = TARVO_TRY(cleanColor(st.any_filament() ? std::string() : st.filament(), st.color(), st.color_code()));
  st.set_color(c.first);
  st.set_color_code(c.second);
  return checkSupportAngle(st.overrides());
}

base::Result<Resolved> BedSettings::settingsForModels(v1::Target target, v1::SliceSettings st) {
  // A bed spread over models belongs to no single one, so a model in the settings is dropped.
  st.clear_model();
  if (st.nozzle() == 0) st.set_nozzle(kDefaultNozzle);
  const double nozzle = st.nozzle();
  std::vector<v1::PrinterModel> selected;
  for (const auto& name : targetModels(target)) {
    auto m = catalogModel(name);
    // Models without catalogue presets or without a machine for this nozzle are left out; the bed
    // is refused only when none remains.
    if (m && machineFor(*m, nozzle)) selected.push_back(std::move(*m));
  }
  if (selected.empty()) {
    return base::fail(
        base::precondition("no printer it may print on can be sliced for yet with a " + nozzleText(nozzle) + " mm nozzle"));
  }
  // Defaults come from the first model that can be used. targetModels returns sorted names, so the
  // choice does not depend on the order of the printers.
  const auto* mp = machineFor(selected[0], nozzle);
  if (st.process().empty()) st.set_process(mp->default_process());
  if (st.any_filament()) {
    st.clear_filament();
    st.clear_color();
    st.clear_color_code();
  } else if (st.filament().empty()) {
    st.set_filament(mp->default_filament());
  }
  // A full name would tie the bed to one model. This also strips the defaults taken from the first
  // model just above, so it has to come after them.
  st.set_process(tailless(st.process()));
  st.set_filament(tailless(st.filament()));
  // One model that has the preset is enough; the others need not have it.
  bool process = std::any_of(selected.begin(), selected.end(),
                             [&](const auto& m) { return !processIn(m, st.process(), nozzle).empty(); });
  if (!process) return base::fail(invalid("no printer it may print on has a process preset " + st.process()));
  if (!st.any_filament()) {
    bool fil = std::any_of(selected.begin(), selected.end(),
                           [&](const auto& m) { return !filamentIn(m, st.filament(), nozzle).empty(); });
    if (!fil) return base::fail(invalid("no printer it may print on has a filament preset " + st.filament()));
  }
  TARVO_TRY(knownPlateType(st, selected));
  TARVO_TRY(settleCommon(st));
  return Resolved{std::move(target), std::move(st)};
}

base::Result<Resolved> BedSettings::settingsFor(const v1::Target* targetIn, const v1::SliceSettings* settingsIn) {
  v1::SliceSettings st;
  if (settingsIn) st = *settingsIn;
  // These four fields are dropped whatever was passed in, and nothing later in the resolution sets
  // them again.
  st.clear_machine();
  st.clear_plate_changer();
  st.clear_for_any();
  st.clear_prime_tower();
  if (st.part_gap() != 0 && (st.part_gap() < kMinGap || st.part_gap() > kMaxGap)) {
    return base::fail(invalid(fmt::format("the room between parts is {:.0f} to {:.0f} mm", kMinGap, kMaxGap)));
  }
  if (st.infill_percent() < 0 || st.infill_percent() > 100) return base::fail(invalid("infill is 0 to 100 percent"));
  if (st.walls() < 0 || st.walls() > kMaxWalls) {
    return base::fail(invalid(fmt::format("a part has 1 to {} walls", kMaxWalls)));
  }
  v1::Target target = cleanTarget(targetIn);
  std::optional<v1::Printer> first;
  for (const auto& id : target.printer_ids()) {
    auto p = u_.live.printer(id);
    // An unknown id is refused here, before targetModels would pass over it without a word.
    if (!p) return base::fail(invalid("no such printer"));
    if (!first) first = std::move(p);
  }
  // With no printer, no target model and no model in the settings there is nothing to narrow the
  // choice, so the bed is resolved for any printer.
  if (target.any() || (target.printer_ids_size() == 0 && target.model().empty() && st.model().empty())) {
    v1::Target any;
    any.set_any(true);
    return settingsForModels(std::move(any), std::move(st));
  }
  if (spread(target)) return settingsForModels(std::move(target), std::move(st));

  if (first) {
    // The ids are sorted, so this is the printer with the lowest id; its record supplies the model
    // and nozzle that were not given.
    if (st.model().empty()) st.set_model(first->model());
    if (st.model() != first->model()) {
      return base::fail(invalid(fmt::format("{} is a {}, not a {}", first->name(), first->model(), st.model())));
    }
    // A nozzle text that does not read gives 0, which the default further down then replaces.
    if (st.nozzle() == 0) st.set_nozzle(nozzleOf(first->nozzle()));
  } else {
    // Both may name a model and differ: the bed is sliced for the settings'
    // model and waits to be queued until they agree.
    if (target.model().empty()) target.set_model(st.model());
    if (st.model().empty()) st.set_model(target.model());
  }
  if (st.nozzle() == 0) st.set_nozzle(kDefaultNozzle);
  const std::string model = st.model();
  const double nozzle = st.nozzle();
  auto m = catalogModel(model);
  if (!m) return base::fail(base::precondition("the slicer has no presets for a " + model + " yet"));
  const auto* mp = machineFor(*m, nozzle);
  if (!mp) return base::fail(base::precondition(fmt::format("the slicer has no {} with a {} mm nozzle", model, nozzleText(nozzle))));
  if (st.process().empty()) st.set_process(mp->default_process());
  if (st.any_filament()) {
    st.clear_filament();
    st.clear_color();
    st.clear_color_code();
  } else if (st.filament().empty()) {
    st.set_filament(mp->default_filament());
  }
  // An exact name of this model is kept as it is. Otherwise the matching one takes its place, such
  // as "0.12mm Fine" turning into "0.12mm Fine @BBL A". If nothing matches, the name stays as
  // given so that the error below can quote it.
  if (!hasProcess(*m, st.process())) {
    if (auto p = processIn(*m, st.process(), nozzle); !p.empty()) st.set_process(p);
  }
  if (!st.any_filament() && !hasFilament(*m, st.filament())) {
    if (auto f = filamentIn(*m, st.filament(), nozzle); !f.empty()) st.set_filament(f);
  }
  // Has to follow the choice of filament, because the color is judged against the preset just
  // settled.
  TARVO_TRY(settleCommon(st));
  if (!hasProcess(*m, st.process())) return base::fail(invalid("no " + model + " process preset " + st.process()));
  if (!st.any_filament() && !hasFilament(*m, st.filament())) {
    return base::fail(invalid("no " + model + " filament preset " + st.filament()));
  }
  TARVO_TRY(knownPlateType(st, {*m}));
  return Resolved{std::move(target), std::move(st)};
}

v1::SliceSettings BedSettings::movedSettings(const v1::SliceSettings& stored, const v1::Target& target) {
  v1::SliceSettings out = stored;
  std::string model;
  // For a spread target the model stays empty, the same mark settingsForModels leaves on settings
  // that fit several models.
  if (!spread(target)) {
    auto models = targetModels(target);
    if (!models.empty()) model = models[0];
  }
  if (model == stored.model()) return out;
  // Names are cut when the bed goes to several models or leaves a named one, so settingsFor can
  // find the new model's presets: "0.12mm Fine @BBL A" is looked up again as "0.12mm Fine".
  // Settings stored without a model keep their names when they move to a single one.
  if (model.empty() || !stored.model().empty()) {
    out.set_process(tailless(out.process()));
    out.set_filament(tailless(out.filament()));
  }
  // Nozzle and plate type were chosen for the old model. The 0 makes settingsFor pick a nozzle
  // afresh, from the printer or the default. Settings that had no model keep both.
  if (!stored.model().empty()) {
    out.set_nozzle(0);
    out.clear_plate_type();
  }
  out.set_model(model);
  return out;
}

}  // namespace tarvo::server
