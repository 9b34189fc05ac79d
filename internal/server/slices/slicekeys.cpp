// Slice keys: a slice is found again by what it is made from, not by the bed
// that asked for it. Also the rules that say when a slice in the making is no
// longer wanted by any bed.
#include <fmt/format.h>

#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/server.h"
#include "internal/server/changers/changers.h"
#include "internal/server/slices/slices.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// Marks an error as a StoreFailure, keeping its text and the original as the cause. The text is
// copied out before the error is moved, and an error already marked is returned as it is, so
// passing through several layers does not wrap it twice.
base::Error storeError(base::Error err) {
  if (base::as<StoreFailure>(err)) return err;
  std::string text = err.text();
  return base::withCause(base::Error::typed(StoreFailure{}, std::move(text)), std::move(err));
}

bool isStoreError(const base::Error& err) { return base::as<StoreFailure>(err) != nullptr; }

std::vector<v1::SliceObject> objectsOf(const v1::Slice& sl) {
  return std::vector<v1::SliceObject>(sl.objects().begin(), sl.objects().end());
}

namespace {

// A line cut together with the uid mark makes the engraving fields count.
bool withMark(bool has, const v1::PartLine& l) {
  return has && !l.text().empty() && l.mode() == v1::PART_MARK_MODE_UNSPECIFIED;
}

}  // namespace

// Builds a normalised copy of the request and keys that, so requests that differ only in cleared
// or defaulted fields meet on one key. Null settings key the objects alone, which is how
// sliceWanted compares the parts of two slices.
std::string sliceKey(const v1::SliceSettings* settings, const std::vector<v1::SliceObject>& objects) {
  v1::Slice m;
  if (settings) {
    auto* s = m.mutable_settings();
    *s = *settings;
    s->set_part_gap(0);
    s->set_for_any(false);
    // An unset nozzle and an explicit 0.4 must give the same key, just as 0 copies and 1 copy do
    // below.
    if (s->nozzle() == 0) s->set_nozzle(0.4);
  }
  for (const auto& in : objects) {
    auto* o = m.add_objects();
    *o = in;
    o->clear_item_id();
    o->clear_part_name();
    o->clear_part_version();
    o->clear_part_codes();
    if (o->copies() <= 0) o->set_copies(1);
    // The uid counts only when it is engraved. The engraving's choice, depth, text and place count
    // also when a version or code line is cut with the mark, so they are cleared only when neither
    // line is.
    if (!o->engrave()) {
      o->clear_uid();
      if (!withMark(o->has_version_line(), o->version_line()) && !withMark(o->has_code_line(), o->code_line())) {
        o->set_engrave_choice(0);
        o->set_engrave_depth(0);
        o->clear_engrave_text();
        o->clear_engrave_place();
      }
    }
  }
  // A well-formed message always encodes.
  return wire::key(m).value_or(std::string());
}

store::SliceKey Slices::keyOf(const v1::SliceSettings* settings, const std::vector<v1::SliceObject>& objects) {
  return store::SliceKey{sliceKey(settings, objects), u_.bedSettings.slicerIdentity()};
}

// Stops at the first failure; slices already given a key before it are not undone.
base::Status Slices::keyOldSlices(const base::Context& ctx) {
  auto old = TARVO_TRY(u_.slices.UnkeyedSlices(ctx));
  int n = 0;
  for (const auto& sl : old) {
    auto objects = objectsOf(sl);
    TARVO_TRY(u_.slices.KeySlice(ctx, sl.id(), sliceKey(sl.has_settings() ? &sl.settings() : nullptr, objects)));
    n++;
  }
  if (n > 0) u_.log.info("slices: gave the slices made before keys theirs", "slices", n);
  return {};
}

// Leans towards yes: a bed or slice that cannot be read counts as wanting it, and only a bed or
// current slice known to be gone says no. Otherwise the bed wants its recorded slice, or one of
// the same parts made for a plate or for a planned variant.
bool Slices::sliceWanted(const base::Context& ctx, std::string_view bedID, std::string_view sliceID) {
  auto bed = u_.beds.Bed(ctx, bedID);
  if (!bed) return !base::is(bed.error(), store::ErrNotFound);
  if (bed->slice_id() == sliceID) return true;
  auto sl = u_.slices.Slice(ctx, sliceID);
  if (!sl) return true;
  if (bed->slice_id().empty()) return false;
  // A slice made for a printer's plate changer, or for a build plate a printer in
  // reach carries, is the queue's.
  bool plate = !sl->settings().plate_changer().empty() || u_.changers.onBuildPlate(*bed, *sl);
  if (!plate && !u_.bedSettings.spread(bed->target())) return false;
  auto own = u_.slices.Slice(ctx, bed->slice_id());
  if (!own) return !base::is(own.error(), store::ErrNotFound);
  auto ownObjects = objectsOf(*own);
  auto theirs = objectsOf(*sl);
  // Without settings the keys compare parts and placement only, so a slice of an earlier layout is
  // turned down before any variants are planned.
  if (sliceKey(nullptr, ownObjects) != sliceKey(nullptr, theirs)) return false;
  if (plate) return true;
  std::string want = sliceKey(sl->has_settings() ? &sl->settings() : nullptr, theirs);
  for (const auto& v : planVariants(ctx, *bed)) {
    if (v.settings && sliceKey(&*v.settings, ownObjects) == want) return true;
  }
  return false;
}

// True only when no asker wants the slice. If the askers cannot be read the answer is false, so
// the work goes on. The given bed is judged along with them unless it is gone.
bool Slices::obsolete(const base::Context& ctx, std::string_view sliceID, std::string_view bedID, bool bedGone) {
  auto askers = u_.slices.SliceAskers(ctx, sliceID);
  if (!askers) return false;
  if (!bedGone) askers->emplace_back(bedID);
  for (const auto& b : *askers) {
    if (sliceWanted(ctx, b, sliceID)) return false;
  }
  return true;
}

// Findings and supports name the items the slice was made from, but sliceKey ignores item ids, so
// another bed may share the slice. Ids are matched by position: slice items a1, a2 against bed
// items b1, a2 rename a1 to b1. A stale bed or a different count gives no such match, and the
// summary stays as it is.
v1::SliceSummary Slices::itemsOf(const base::Context& ctx, const v1::Bed& bed, std::string_view sliceID,
                                 const v1::SliceSummary& summary) {
  if (!summary.has_review() || sliceID.empty() || bed.stale()) return summary;
  auto ids = u_.slices.SliceItems(ctx, sliceID);
  if (!ids || static_cast<int>(ids->size()) != bed.items_size()) return summary;
  std::map<std::string, std::string, std::less<>> rename;
  for (size_t i = 0; i < ids->size(); i++) {
    if ((*ids)[i] != bed.items(static_cast<int>(i)).id()) rename[(*ids)[i]] = bed.items(static_cast<int>(i)).id();
  }
  if (rename.empty()) return summary;
  v1::SliceSummary out = summary;
  auto* review = out.mutable_review();
  for (auto& f : *review->mutable_findings()) {
    if (auto it = rename.find(f.object_id()); it != rename.end()) f.set_object_id(it->second);
  }
  for (auto& sp : *review->mutable_item_supports()) {
    if (auto it = rename.find(sp.object_id()); it != rename.end()) sp.set_object_id(it->second);
  }
  return out;
}

}  // namespace tarvo::server
