// Plate changer kinds: the built-in kits and the kinds people made, kept in the
// store and in memory; the changer each printer carries, and the areas the
// changers in reach keep clear.
#include "internal/server/changers/changers.h"
#include "internal/base/codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/changer/changer.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/server.h"
#include "internal/server/live.h"
#include "internal/store/changersarea.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

constexpr std::string_view kExclude = "bed_exclude_area";
constexpr std::string_view kChangedHere = ", changed here";

using base::invalid;
using base::precondition;

std::vector<v1::PresetSetting> listOf(const google::protobuf::RepeatedPtrField<v1::PresetSetting>& r) {
  return {r.begin(), r.end()};
}

// Gives a list one text form for comparing: "0x0" and "18x0" with a comma become "0x0,18x0", and
// an empty list becomes an empty text.
std::string joinedWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

}  // namespace

// Writes the built-in kits, then reads every kind back, so that memory holds what the store holds,
// with people's edits in it. A store error returns early and leaves the kinds in memory as they
// were.
base::Status Changers::loadChangerKinds(const base::Context& ctx) {
  // A built-in kind is written only when missing: a person's edits of it stay.
  for (const auto& k : changer::Kits()) {
    v1::ChangerKind kind;
    kind.set_id(std::string(k.ID));
    kind.set_name(std::string(k.Name));
    for (auto m : k.Models) kind.add_models(std::string(m));
    kind.set_sort(k.Sort);
    kind.set_built_in(true);
    TARVO_TRY(u_.kinds.AddChangerKind(ctx, kind));
  }
  auto all = TARVO_TRY(u_.kinds.ChangerKinds(ctx));
  std::map<std::string, v1::ChangerKind, std::less<>> byID;
  for (auto& k : all) byID[k.id()] = std::move(k);
  // The map is built before the lock is taken and moved in whole, so a reader sees the old set or
  // the new one and never a half-filled map.
  base::MutexLock g(u_.lock.mu());
  kinds = std::move(byID);
  return {};
}

// Hands out a copy, because another load may replace the map as soon as the lock is let go.
std::optional<v1::ChangerKind> Changers::kind(std::string_view id) const {
  base::MutexLock g(u_.lock.mu());
  auto it = kinds.find(id);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

changers::Machine Changers::sliceChanger(const v1::Printer& p) {
  changers::Machine m;
  if (!p.has_plate_changer()) return m;
  auto k = kind(p.plate_changer().kind_id());
  if (!k) return m;
  // The printer's own settings go second, since the later list wins on a shared key. A kind with
  // keep-out areas and a printer with its own z_hop give two settings.
  m.settings = changer::Merge(listOf(k->settings()), listOf(p.plate_changer().settings()));
  m.name = k->name();
  m.has = !m.settings.empty();
  return m;
}

std::vector<v1::Printer> Changers::inReach(const v1::Target& t, std::string_view model) {
  std::vector<v1::Printer> out;
  for (auto& p : u_.live.printerList()) {
    if (!printsOn(t, p)) continue;
    if (!model.empty() && p.model() != model) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// Takes the corners of the first changer that counts and compares the others with them as text. No
// value means that no changer counts or that two disagree; an empty list means that those that
// count agree on no areas.
std::optional<std::vector<std::string>> Changers::keepOut(const v1::Target& t, std::string_view model) {
  std::optional<std::vector<std::string>> first;
  for (const auto& p : inReach(t, model)) {
    auto m = sliceChanger(p);
    if (!m.has) continue;
    std::vector<std::string> values;
    // A changer with other settings but no areas still counts, with an empty list, so it disagrees
    // with a changer that has corners.
    if (auto set = changer::Setting(m.settings, kExclude)) values.assign(set->values().begin(), set->values().end());
    if (!first) {
      first = std::move(values);
    } else if (joinedWith(*first, ",") != joinedWith(values, ",")) {
      return std::nullopt;
    }
  }
  return first;
}

std::vector<v1::PresetSetting> Changers::keepOutFor(const v1::Target& t, std::string_view model) {
  auto corners = keepOut(t, model);
  // Disagreement, no changer and no areas all end the same way here: the slice gets no keep-out
  // setting.
  if (!corners || corners->empty()) return {};
  v1::PresetSetting set;
  set.set_key(std::string(kExclude));
  for (auto& c : *corners) set.add_values(std::move(c));
  set.set_list(true);
  return {std::move(set)};
}

std::vector<v1::PresetSetting> Changers::keepOutSettings(const v1::Bed& bed) {
  if (u_.bedSettings.spread(bed.target())) return {};
  return keepOutFor(bed.target(), bed.settings().model());
}

namespace changers {

std::string keepOutText(const std::vector<v1::PresetSetting>& settings) {
  return changer::Text(changer::Setting(settings, kExclude));
}

base::Result<std::vector<v1::PresetSetting>> checkSettings(const std::vector<v1::PresetSetting>& in) {
  std::vector<v1::PresetSetting> out;
  for (auto set : in) {
    set.set_key(trimmed(set.key()));
    if (set.key().empty()) return base::fail(invalid("a setting needs its Bambu Studio key"));
    if (set.key() == kExclude) {
      // The flag is part of what sameSettings compares, so it is set whatever the caller sent;
      // otherwise equal corners could pass for a change.
      set.set_list(true);
      std::vector<std::string> corners(set.values().begin(), set.values().end());
      if (auto areas = changer::Areas(corners); !areas) {
        return base::fail(invalid("the keep-out areas: " + areas.error().text()));
      }
    }
    out.push_back(std::move(set));
  }
  // Merging over an empty list leaves one setting per key. With z_hop given as 1 and later as 2,
  // one z_hop of 2 remains.
  return changer::Merge({}, out);
}

// Compares position by position, so the order counts: give it lists sorted alike, as checkSettings
// returns them.
bool sameSettings(const std::vector<v1::PresetSetting>& a, const std::vector<v1::PresetSetting>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].SerializeAsString() != b[i].SerializeAsString()) return false;
  }
  return true;
}

// Looks first for the built-in kind of a recognised kit, then for the kind this preset made
// earlier, found by the source text. A recognised kit whose kind is not in the list falls through
// to the second search.
v1::ChangerKind kindFor(const std::vector<v1::ChangerKind>& kinds, const v1::KitPreset& preset) {
  if (auto kit = changer::Recognize(preset.name(), preset.printer_model())) {
    for (const auto& k : kinds) {
      if (k.id() == kit->ID) return k;
    }
  }
  for (const auto& k : kinds) {
    // A built-in kind can also carry a source ending in this preset's name, after an import onto
    // it, and must not be taken for a kind the preset made.
    if (k.built_in()) continue;
    std::string_view src = k.source();
    // The mark of an edit is cut off first: "bundle.zip: X1C sweeper, changed here" then ends with
    // ": X1C sweeper" and matches that preset.
    if (src.ends_with(kChangedHere)) src.remove_suffix(kChangedHere.size());
    if (src.ends_with(": " + preset.name())) return k;
  }
  v1::ChangerKind k;
  k.set_name(preset.name());
  k.set_sort(changer::SortOf(preset.name()));
  if (!preset.model().empty()) k.add_models(preset.model());
  return k;
}

std::string kitFileName(std::string_view given) {
  std::string name = trimmed(given);
  // Backslashes become slashes before anything is cut, so both path styles go the same way:
  // "kits\swap.json" turns into "kits/swap.json" and then "swap.json".
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto at = name.rfind('/'); at != std::string::npos) name = name.substr(at + 1);
  // A name that is a path step of its own says nothing of the file.
  if (name.empty() || name == "." || name == "..") return "preset";
  return name;
}

}  // namespace changers

}  // namespace tarvo::server
