// Material defaults: the brim each filament material gets unless a bed says.
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/base/codes.h"
#include "internal/server/room/materials.h"
#include "internal/base/text.h"

#include <charconv>

#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/events.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/bedsarea.h"
#include "internal/store/settingsarea.h"
#include "internal/store/slicesarea.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Load and save share this one key. Under another key a table saved earlier would not be found,
// and the built-in rule would apply until the next save.
constexpr std::string_view kKey = "print.material_defaults";

// Only off with a length of 0 counts as no brim, because defaultsOf gives that same answer for a
// material missing from a saved table. An entry that is off but carries a length is kept.
bool noBrim(const v1::MaterialDefaults& d) { return !d.brim() && d.brim_from_mm() == 0; }

// Brings a name to the form the table is keyed by: "  pla " has b = 2 and e = 4, so the three
// letters from 2 become "PLA". Text of nothing but white space gives an empty name, which
// saveMaterialDefaults refuses.
std::string materialName(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return base::toUpper(text.substr(b, e - b + 1));
}

// The saved table as the wire request; an empty table is still a saved one.
std::map<std::string, v1::MaterialDefaults, std::less<>> tableOf(const v1::SetMaterialDefaultsRequest& req) {
  std::map<std::string, v1::MaterialDefaults, std::less<>> out;
  // A repeated material would take its last entry. A table written by saveMaterialDefaults has no
  // repeats, as they are refused there.
  for (const auto& d : req.defaults()) out[d.material()] = d;
  return out;
}

}  // namespace

base::Status Room::loadMaterialDefaults(const base::Context& ctx) {
  auto value = TARVO_TRY(u_.values.FindValue(ctx, kKey));
  // The key's presence, not its length, says a table was saved: an empty table
  // encodes to no bytes at all.
  if (!value) return base::ok();
  v1::SetMaterialDefaultsRequest req;
  if (!req.ParseFromString(*value)) return base::fail(base::Error("material defaults: the saved table does not decode"));
  // Decoding is finished before the lock is taken, so a table that does not decode leaves the one
  // in memory untouched and the lock is held just for the swap.
  auto table = tableOf(req);
  base::MutexLock lock(u_.lock.mu());
  materialDefaults = std::move(table);
  return base::ok();
}

void Room::setMaterialDefaults(std::optional<std::map<std::string, v1::MaterialDefaults, std::less<>>> table) {
  base::MutexLock lock(u_.lock.mu());
  materialDefaults = std::move(table);
}

v1::MaterialDefaults Room::defaultsOf(std::string_view material) const {
  v1::MaterialDefaults d;
  if (material.empty()) return d;
  d.set_material(std::string(material));
  // No table at all is different from an empty one: here the built-in rule applies, while an empty
  // table falls through to the lookup and gives no brim.
  if (!materialDefaults) {
    d.set_brim(true);
    // PETG and its dashed kinds keep a length of 0, which brimRoom takes as a brim around parts of
    // any size. "PETG-CF" matches, "PETGX" does not and gets 150. The match is on upper case, as
    // the saved names are.
    if (!(material == "PETG" || material.starts_with("PETG-"))) d.set_brim_from_mm(150);
    return d;
  }
  auto it = materialDefaults->find(material);
  if (it != materialDefaults->end()) return it->second;
  return d;
}

v1::MaterialDefaults Room::bedDefaults(const v1::SliceSettings* settings) const {
  base::MutexLock lock(u_.lock.mu());
  // Decided before the filament is looked up, so neither the filament nor a saved table changes
  // the answer for these settings.
  if (settings && settings->any_filament()) {
    // Whatever a printer holds: a brim around the long parts.
    v1::MaterialDefaults d;
    d.set_brim(true);
    d.set_brim_from_mm(150);
    return d;
  }
  // The lock taken above covers both the colour lookup and defaultsOf, which requires it. Missing
  // settings ask for the empty material, which has no brim.
  return defaultsOf(settings ? u_.bedSettings.colorsLocked().MaterialOf(settings->filament()) : std::string());
}

v1::SliceSettings Room::printsWith(const v1::SliceSettings* settings) const {
  v1::SliceSettings out = settings ? *settings : v1::SliceSettings();
  auto d = bedDefaults(&out);
  // A brim field that is present is the bed's own choice, even when it says false, and keeps the
  // bed's own length with it. When the default is no brim the field stays absent instead of
  // becoming false, and defaultsKept tells these two apart.
  if (!out.has_brim() && d.brim()) {
    out.set_brim(true);
    out.set_brim_from_mm(d.brim_from_mm());
  }
  return out;
}

std::vector<v1::MaterialDefaults> Room::materialDefaultsList() const {
  base::MutexLock lock(u_.lock.mu());
  // The set merges the filament table's materials with the saved ones, drops repeats and puts the
  // answer in name order. A saved material that no filament has is still listed.
  std::set<std::string> materials;
  for (auto& m : u_.bedSettings.colorsLocked().Materials()) materials.insert(std::move(m));
  if (materialDefaults) {
    for (const auto& [m, d] : *materialDefaults) materials.insert(m);
  }
  std::vector<v1::MaterialDefaults> out;
  for (const auto& m : materials) out.push_back(defaultsOf(m));
  return out;
}

double brimRoom(const v1::SliceSettings* st, const google::protobuf::RepeatedPtrField<v1::BedItem>& items) {
  if (!st || !st->has_brim() || !st->brim()) return 0;
  if (st->brim_from_mm() > 0) {
    // The brim is left out only if every part's longest side is under the limit; a side equal to
    // the limit needs it. A bed without items also counts as having no long part, so with a limit
    // set it takes no room.
    bool none = std::all_of(items.begin(), items.end(), [&](const v1::BedItem& it) {
      if (!it.has_mesh()) return false;  // without mesh facts it may be long enough
      const auto& m = it.mesh();
      return std::max({m.x(), m.y(), m.z()}) < st->brim_from_mm();
    });
    if (none) return 0;
  }
  auto w = st->overrides().find("brim_width");
  if (w != st->overrides().end()) {
    double v = 0;
    const auto& t = w->second;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be a number of at least 0. "8" gives 8, while "8mm" stops before the end
    // and "-1" is negative, so both fall back to 5.
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty() && v >= 0) return v;
  }
  return 5;
}

bool Room::defaultsKept(const base::Context& ctx, const v1::Bed& bed) {
  // These beds have nothing to compare: one is already marked, one was never sliced, one has no
  // parts. Answering true keeps callers from marking them.
  if (bed.stale() || bed.slice_id().empty() || bed.items_size() == 0) return true;
  auto slice = u_.slices.Slice(ctx, bed.slice_id());
  if (!slice) return true;
  auto want = printsWith(bed.has_settings() ? &bed.settings() : nullptr);
  const auto& had = slice->settings();
  // Presence is compared as well as value. A PLA slice made with 150 no longer matches once the
  // table says 100, but a bed with its own brim choice gets the same settings from printsWith
  // before and after.
  return had.has_brim() == want.has_brim() && had.brim() == want.brim() && had.brim_from_mm() == want.brim_from_mm();
}

base::Status Room::sliceForDefaults(const base::Context& ctx, v1::Bed& bed) {
  if (defaultsKept(ctx, bed)) return base::ok();
  // The store is marked before the bed in hand, so on a failure the caller's copy stays as it was.
  if (auto st = u_.beds.MarkBedStale(ctx, bed.id()); !st) return base::fail(connectErr(st.error()));
  bed.set_stale(true);
  return base::ok();
}

int Room::followDefaults(const base::Context& ctx) {
  store::BedFilter f;
  f.States = {v1::BED_STATE_HELD, v1::BED_STATE_QUEUED};
  auto beds = u_.beds.Beds(ctx, f);
  if (!beds) {
    u_.log.error("beds: read the beds to slice again for their defaults", "error", beds.error().text());
    return 0;
  }
  int count = 0;
  for (const auto& b : *beds) {
    if (defaultsKept(ctx, b)) continue;
    // A bed that cannot be marked is logged and left out of the count, and the remaining beds are
    // still handled.
    if (auto st = u_.beds.MarkBedStale(ctx, b.id()); !st) {
      u_.log.error("beds: slice again for its defaults", "bed", b.id(), "error", st.error().text());
      continue;
    }
    u_.log.info("beds: sliced again for its material's defaults", "bed", b.id(), "title", b.title());
    u_.events.bedsChanged(b.id());
    count++;
  }
  return count;
}

base::Result<v1::SetMaterialDefaultsResponse> Room::saveMaterialDefaults(const base::Context& ctx,
                                                                         const v1::SetMaterialDefaultsRequest& req) {
  std::map<std::string, v1::MaterialDefaults, std::less<>> table;
  // Holds every cleaned name, including those of entries dropped below. Checking the table instead
  // would miss a repeat whose first entry had no brim. Names are compared after cleaning, so "PLA"
  // and "pla" clash.
  std::set<std::string> given;
  for (const auto& d : req.defaults()) {
    std::string m = materialName(d.material());
    if (m.empty()) {
      return base::fail(base::invalid("each material's defaults name the material"));
    }
    if (!given.insert(m).second) return base::fail(base::invalid(m + " is given twice"));
    v1::MaterialDefaults kept = d;
    kept.set_material(m);
    if (!noBrim(kept)) table[m] = std::move(kept);
  }
  v1::SetMaterialDefaultsRequest saved;
  for (const auto& [m, d] : table) *saved.add_defaults() = d;
  std::string bytes;
  if (!saved.SerializeToString(&bytes)) return base::fail(base::Error(base::Code::Internal, "material defaults: encode"));
  // The store first: the table in memory never runs ahead of what a restart loads.
  if (auto st = u_.values.PutValue(ctx, kKey, bytes); !st) return base::fail(connectErr(st.error()));
  setMaterialDefaults(std::move(table));
  // Must come after the new table is in memory, because defaultsKept compares each slice with what
  // printsWith answers now. It also runs without the server lock held here, since bedDefaults
  // takes it for each bed.
  const int resliced = followDefaults(ctx);
  u_.events.publishChange(v1::TOPIC_BEDS);
  const store::Token* who = principal(ctx);
  u_.log.info("settings: material defaults changed", "set", saved.defaults_size(), "resliced", resliced, "by",
                who ? who->Name : std::string());
  v1::SetMaterialDefaultsResponse out;
  out.set_resliced(resliced);
  for (auto& d : materialDefaultsList()) *out.add_material_defaults() = std::move(d);
  return out;
}

}  // namespace tarvo::server
