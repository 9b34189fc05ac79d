// The slicing pass: beds whose content changed become slices, found again when an
// identical request was sliced before, made new (PENDING) otherwise. A bed that
// cannot be sliced gets a FAILED slice that says why.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "internal/base/codes.h"
#include "internal/hop/hop.h"
#include "internal/mesh/formats.h"
#include "internal/names/names.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/slicer/marks.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/registry.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

constexpr int kMaxCopies = 200;
constexpr int kUidTries = 100;

using base::precondition;
using base::invalid;

// An entry with an empty value counts as not set.
bool hasValue(const google::protobuf::Map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && !it->second.empty();
}

}  // namespace

// The timers are taken out under the lock but destroyed after it is released, so the wait for a
// running callback does not hold timersMu_.
Slices::~Slices() {
  std::vector<std::pair<base::Timer, std::shared_ptr<std::atomic<bool>>>> armed;
  {
    base::MutexLock g(timersMu_);
    armed.swap(timers_);
  }
  armed.clear();  // waits for a callback that runs now
}

// Makes the loop run again after settleMs. The callback only sets its flag and nudges; its entry
// stays in the list until a later call finds the flag set and erases it, or the destructor clears
// the list.
void Slices::armSettleKick() {
  Events* events = &u_.events;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  base::Timer t = u_.clock.after(std::chrono::milliseconds(settleMs), [events, fired] {
    fired->store(true);
    events->nudge();
  });
  base::MutexLock g(timersMu_);
  std::erase_if(timers_, [](const auto& x) { return x.second->load(); });
  timers_.emplace_back(std::move(t), std::move(fired));
}

// Takes each stale bed on its own: one that fails to read or store is logged or skipped and the
// pass goes on with the next. Every bed ends with a slice recorded, a failed slice recorded, or
// nothing recorded after a store failure, which leaves it for another pass.
void Slices::sliceBeds(const base::Context& ctx) {
  auto hold = u_.work.holdForWork();
  if (!hold.owns_lock()) return;  // the beds wait for the host update's end
  auto stale = u_.beds.StaleBeds(ctx, u_.clock.nowMs());
  if (!stale) {
    u_.log.error("beds: read stale", "error", stale.error());
    return;
  }
  bool taken = false, settling = false;
  const std::string judging = judgedBy();  // before any bed is judged: a change after it judges again
  for (const auto& sb : *stale) {
    // A bed still being edited is left alone until settleMs have gone by. With 2000, a bed changed
    // at 10000 is skipped at 11999 and taken at 12000.
    if (sb.UpdatedAt > u_.clock.nowMs() - settleMs) {
      settling = true;
      continue;
    }
    taken = true;
    auto bed = u_.beds.Bed(ctx, sb.ID);
    if (!bed) continue;  // tried again at the next pass
    if (bed->items_size() == 0) {
      if (auto saved = u_.beds.SetBedSlice(ctx, bed->id(), "", sb.UpdatedAt); !saved) {
        u_.log.error("beds: record an empty bed", "bed", bed->id(), "error", saved.error());
      }
      u_.events.publishChange(v1::TOPIC_BEDS, bed->id());
      continue;
    }
    auto sl = sliceBed(ctx, *bed);
    {
      // Three outcomes: a slice clears the bed's refusal, a refusal is noted with what judged it,
      // and a store failure changes nothing, since it says nothing about the bed.
      base::MutexLock g(u_.lock.mu());
      if (sl) {
        refusedUnder.erase(bed->id());
      } else if (!isStoreError(sl.error())) {
        refusedUnder[bed->id()] = judging;
      }
    }
    if (!sl) {
      // Nothing is recorded on the bed here, for a busy store must not turn into a failed slice
      // that stays until the next edit.
      if (isStoreError(sl.error())) {
        u_.log.error("beds: slice", "bed", bed->id(), "error", sl.error());
        continue;
      }
      // Given no objects, because refusal() knows a refused bed by a failed slice without any. It
      // is stored with an empty key, not with the key of the request.
      v1::Slice failed;
      failed.set_id(uid::ID());
      failed.set_name(bed->title());
      failed.set_state(v1::SLICE_STATE_FAILED);
      failed.set_error(message(sl.error()));
      *failed.mutable_settings() = u_.room.printsWith(bed->has_settings() ? &bed->settings() : nullptr);
      failed.set_bed_id(bed->id());
      failed.set_created_at(u_.clock.nowMs());
      failed.set_finished_at(failed.created_at());
      if (auto st = u_.slices.CreateSlice(ctx, failed, {}, store::SliceKey{}); !st) {
        u_.log.error("beds: store slice", "bed", bed->id(), "error", st.error());
        continue;
      }
      // Once per change of the bed: it waits for the next one.
      u_.log.info("beds: a bed cannot be sliced", "bed", bed->id(), "title", bed->title(), "why", failed.error());
      sl = failed;
    }
    // The edit time comes from the stale list, which was read before the bed itself, so it is
    // never later than the content that was sliced.
    if (auto saved = u_.beds.SetBedSlice(ctx, bed->id(), sl->id(), sb.UpdatedAt); !saved) {
      u_.log.error("beds: record slice", "bed", bed->id(), "error", saved.error());
    }
    // This copy of the bed was read before its slice was recorded, so both fields are brought up
    // to date by hand for fillVariants.
    if (u_.bedSettings.spread(bed->target())) {
      bed->set_slice_id(sl->id());
      bed->set_stale(false);
      fillVariants(ctx, *bed, true);
    }
    u_.events.publishChange(v1::TOPIC_BEDS, bed->id());
    u_.events.publishChange(v1::TOPIC_SLICES, sl->id());
  }
  // A skipped bed may see no further change to wake the loop, so a timer does.
  if (settling) armSettleKick();
  if (taken) u_.events.publishChange(v1::TOPIC_QUEUE);
  // Runs even when no bed was stale: printers, changers and the slicer can change what variants
  // are planned without an edit to a bed.
  refreshVariants(ctx);
}

// Turns the bed into a request with askOf, then has findOrMake look for it. Failed slices are made
// anew here, so a bed sliced again does not simply get its old failure back.
base::Result<v1::Slice> Slices::sliceBed(const base::Context& ctx, const v1::Bed& bed) {
  auto ask = TARVO_TRY(askOf(ctx, bed));
  auto found = TARVO_TRY(findOrMake(ctx, bed, ask.name, ask.settings, ask.objects, true));
  if (found.made) {
    u_.log.info("beds: sliced a bed", "bed", bed.id(), "slice", found.slice.id());
  } else {
    u_.log.info("beds: a bed took a slice already made", "bed", bed.id(), "slice", found.slice.id(), "state",
                 wire::enumWord(found.slice.state()));
  }
  return std::move(found.slice);
}

// Collects what newSlice and sliceKey work from. The order of the steps matters: objects first,
// then tower, filament, plate type and kept-clear areas, then for a spread bed the settings of a
// variant, and the brim rule last, as it reads the settings finally chosen. Any refusal on the way
// refuses the whole bed.
base::Result<Slices::Ask> Slices::askOf(const base::Context& ctx, const v1::Bed& bed) {
  Ask ask;
  ask.name = bed.title();
  for (const auto& it : bed.items()) {
    if (!it.has_placement()) return base::fail(precondition(names::Short(it.name()) + " has no place on the plate yet"));
    v1::SliceObject o;
    o.set_revision_id(it.revision_id());
    if (it.has_rotation()) *o.mutable_rotation() = it.rotation();
    o.set_engrave(it.engrave());
    o.set_engrave_choice(it.engrave_choice());
    o.set_engrave_depth(it.engrave_depth());
    o.set_supports(it.supports());
    if (it.has_support_paint()) *o.mutable_support_paint() = it.support_paint();
    *o.mutable_placement() = it.placement();
    o.set_color(it.color());
    o.set_color_code(it.color_code());
    *o.mutable_volumes() = it.volumes();
    *o.mutable_overrides() = it.overrides();
    o.set_supports_only_marked(it.supports_only_marked());
    o.set_engrave_text(it.engrave_text());
    if (it.has_engrave_place()) *o.mutable_engrave_place() = it.engrave_place();
    *o.mutable_text_marks() = it.text_marks();
    o.set_item_id(it.id());
    // Each item becomes one object of one copy, in bed order. The brim step below depends on this
    // when it pairs ask.objects[i] with bed.items(i).
    o.set_copies(1);
    o.set_part_name(names::Short(it.name()));
    auto lines = slicer::LinesOf(&it);
    if (lines.Version) *o.mutable_version_line() = std::move(*lines.Version);
    if (lines.Code) *o.mutable_code_line() = std::move(*lines.Code);
    if (it.has_registration() && it.registration().state() == v1::REGISTRY_STATE_KNOWN) {
      o.set_part_version(it.registration().version_mark());
      o.set_part_codes(it.registration().code_mark());
    }
    // A uid that is not engraved stays off the object; newSlice then draws one for the instance.
    if (it.engrave()) o.set_uid(it.uid());
    ask.objects.push_back(std::move(o));
  }
  // A bed of several colours wipes on a tower in a corner its parts must keep off.
  auto tower = u_.room.towerOf(bed);
  TARVO_TRY(u_.room.towerClear(bed, tower));
  ask.settings = u_.room.printsWith(bed.has_settings() ? &bed.settings() : nullptr);
  if (tower) *ask.settings.mutable_prime_tower() = *tower;
  if (ask.settings.any_filament()) {
    std::optional<v1::PrinterModel> model;
    {
      // The model is copied out so that modelFilament runs without the server lock. If the
      // catalogue or the model is not there, the filament stays as the settings have it.
      base::MutexLock g(u_.lock.mu());
      if (u_.bedSettings.presetsLocked()) {
        for (const auto& m : u_.bedSettings.presetsLocked()->models()) {
          if (m.model() == ask.settings.model()) model = m;
        }
      }
    }
    if (model) {
      double nozzle = ask.settings.nozzle() == 0 ? 0.4 : ask.settings.nozzle();
      ask.settings.set_filament(modelFilament(*model, ask.settings, nozzle));
    }
  }
  if (ask.settings.plate_type().empty()) ask.settings.set_plate_type(ownPlateType(ask.settings.model()));
  // The areas the plate changers in reach keep clear.
  auto keep = u_.changers.keepOutSettings(bed);
  ask.settings.mutable_machine()->Assign(keep.begin(), keep.end());
  // The bed's main slice is the first variant that has settings, and those settings replace all
  // that were gathered above. When none has any, the refusal lists each model with its reason,
  // joined by semicolons.
  if (u_.bedSettings.spread(bed.target())) {
    auto plan = planVariants(ctx, bed);
    auto first = std::find_if(plan.begin(), plan.end(), [](const PlannedVariant& v) { return v.settings.has_value(); });
    if (first == plan.end()) {
      std::vector<std::string> reasons;
      for (const auto& v : plan) reasons.push_back(v.model + " " + v.leftOut);
      if (reasons.empty()) return base::fail(precondition("tarvo has no printer to print it on"));
      return base::fail(precondition("no printer can print it: " + fmt::format("{}", fmt::join(reasons, "; "))));
    }
    ask.settings = *first->settings;
  }
  // Small parts are the ones that get the brim. With brim_from_mm at 30, a part of 12 by 25 by 8
  // has a largest side of 25 and gets no_brim, while one of exactly 30 is left alone.
  if (ask.settings.has_brim() && ask.settings.brim() && ask.settings.brim_from_mm() > 0) {
    for (size_t i = 0; i < ask.objects.size(); i++) {
      const auto& it = bed.items(static_cast<int>(i));
      if (!it.has_mesh()) continue;
      double largest = std::max({it.mesh().x(), it.mesh().y(), it.mesh().z()});
      // An item's own brim_type wins over this rule.
      if (largest < ask.settings.brim_from_mm() && !hasValue(it.overrides(), "brim_type")) {
        (*ask.objects[i].mutable_overrides())["brim_type"] = "no_brim";
      }
    }
  }
  return ask;
}

// Returns the stored slice with the request's key, or creates one. With remakeFailed false a
// failed slice is handed back as it is; with true a new one is made under the same key.
base::Result<Slices::Found> Slices::findOrMake(const base::Context& ctx, const v1::Bed& bed, const std::string& name,
                                               const v1::SliceSettings& settings,
                                               const std::vector<v1::SliceObject>& objects, bool remakeFailed) {
  // Held from the lookup to the store, or two callers could both find nothing and both create the
  // slice.
  base::MutexLock g(asking);
  auto key = keyOf(&settings, objects);
  auto found = u_.slices.SliceByKey(ctx, key);
  if (!found) return base::fail(storeError(found.error()));
  if (!*found || (remakeFailed && (*found)->state() == v1::SLICE_STATE_FAILED)) {
    auto made = TARVO_TRY(newSlice(ctx, name, &settings, objects));
    made.first.set_bed_id(bed.id());
    if (auto st = u_.slices.CreateSlice(ctx, made.first, made.second, key); !st) {
      return base::fail(storeError(st.error()));
    }
    return Found{std::move(made.first), true};
  }
  v1::Slice sl = std::move(**found);
  // Only unfinished slices need an asker: sliceFinished tells the askers, and obsolete asks them
  // whether the work is still wanted. The bed the slice was made for is already named in bed_id.
  if (sl.bed_id() != bed.id() &&
      (sl.state() == v1::SLICE_STATE_PENDING || sl.state() == v1::SLICE_STATE_SLICING)) {
    if (auto st = u_.slices.AddAsker(ctx, sl.id(), bed.id()); !st) return base::fail(storeError(st.error()));
  }
  return Found{std::move(sl), false};
}

// Checks the request against the catalogue and the library and builds a PENDING slice, with an
// instance and uid for each copy. It stores nothing: the caller does that, with the returned
// revision ids, one per object in order.
base::Result<std::pair<v1::Slice, std::vector<std::string>>> Slices::newSlice(
    const base::Context& ctx, const std::string& name, const v1::SliceSettings* settings,
    const std::vector<v1::SliceObject>& objects) {
  if (!settings) return base::fail(invalid("a slice needs settings"));
  if (objects.empty()) return base::fail(invalid("a slice needs something to print"));
  std::optional<v1::PrinterModel> model;
  bool haveCatalogue = false;
  {
    // The model found is a copy, so the preset checks below need no lock.
    base::MutexLock g(u_.lock.mu());
    if (u_.bedSettings.presetsLocked()) {
      haveCatalogue = true;
      for (const auto& m : u_.bedSettings.presetsLocked()->models()) {
        if (m.model() == settings->model()) model = m;
      }
    }
  }
  if (!haveCatalogue) {
    return base::fail(
        precondition(hop::kSlicerWorker.says("has not connected yet: no headless client with a slicer is running")));
  }
  if (!model) return base::fail(invalid("the slicer has no presets for a " + settings->model()));
  auto named = [](const auto& list, const std::string& want) {
    return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.name() == want; });
  };
  if (!named(model->processes(), settings->process())) {
    return base::fail(invalid("no " + settings->model() + " process preset " + settings->process()));
  }
  if (!named(model->filaments(), settings->filament())) {
    return base::fail(invalid("no " + settings->model() + " filament preset " + settings->filament()));
  }
  v1::Slice sl;
  sl.set_id(uid::ID());
  sl.set_state(v1::SLICE_STATE_PENDING);
  *sl.mutable_settings() = *settings;
  sl.set_created_at(u_.clock.nowMs());
  // Uids given out within this slice. The store cannot know them before the slice is saved, so
  // newUID checks both.
  std::set<std::string, std::less<>> drawn;
  std::vector<std::string> sources, partNames;
  int total = 0;
  for (const auto& obj : objects) {
    // A store that fails here (busy, I/O) is tried again next pass; only a part
    // that is gone refuses the bed.
    auto rev = u_.library.Revision(ctx, obj.revision_id());
    if (!rev) {
      if (base::is(rev.error(), store::ErrNotFound)) return base::fail(connectErr(rev.error()));
      return base::fail(storeError(rev.error()));
    }
    auto entry = u_.library.EntryRow(ctx, rev->entry_id());
    if (!entry) {
      if (base::is(entry.error(), store::ErrNotFound)) return base::fail(connectErr(entry.error()));
      return base::fail(storeError(entry.error()));
    }
    if (!mesh::IsPart(static_cast<mesh::FileKind>(entry->kind()))) {
      return base::fail(
          invalid(entry->name() + " is a sliced file: tarvo slices parts itself, so put the part on a bed"));
    }
    int copies = obj.copies() <= 0 ? 1 : obj.copies();
    total += copies;
    // The limit is on the sum over all objects: 120 and 80 copies pass, 120 and 81 do not.
    if (total > kMaxCopies) return base::fail(invalid(fmt::format("at most {} copies on one plate", kMaxCopies)));
    auto* o = sl.add_objects();
    *o = obj;
    o->set_copies(copies);
    sources.push_back(rev->id());
    partNames.push_back(names::Short(entry->name()));
    if (!obj.uid().empty() && copies > 1) {
      return base::fail(invalid("a uid names one copy: a part with a uid is one copy to a slice"));
    }
    // Three copies without a uid get instances 0, 1 and 2, each with its own, and the object's uid
    // stays empty. A single engraved copy also has the drawn uid written on the object, so the
    // mark cut matches the instance.
    for (int c = 0; c < copies; c++) {
      std::string u = obj.uid();
      if (u.empty()) {
        auto drawnUid = newUID(ctx, drawn);
        if (!drawnUid) return base::fail(drawnUid.error());
        u = *drawnUid;
        if (copies == 1 && obj.engrave()) o->set_uid(u);
      }
      auto* in = sl.add_instances();
      in->set_uid(u);
      in->set_slice_id(sl.id());
      in->set_revision_id(rev->id());
      in->set_copy(c);
    }
  }
  if (!name.empty()) {
    sl.set_name(name);
  } else {
    std::vector<std::string> distinct;
    // Repeated names are dropped but keep their first order. Two objects named Clip with 2 and 1
    // copies become "Clip ×3"; a Clip and a Hook become "Clip, Hook"; a single Clip is just
    // "Clip".
    for (const auto& n : partNames) {
      if (std::find(distinct.begin(), distinct.end(), n) == distinct.end()) distinct.push_back(n);
    }
    if (total > 1 && distinct.size() == 1) {
      sl.set_name(fmt::format("{} \u00d7{}", distinct[0], total));
    } else {
      sl.set_name(fmt::format("{}", fmt::join(distinct, ", ")));
    }
  }
  return std::make_pair(std::move(sl), std::move(sources));
}

// Draws until a uid is neither in the set nor taken in the store, then adds it to the set for the
// next call. A failed lookup comes back as a store failure, so the bed is tried again, not
// refused.
base::Result<std::string> Slices::newUID(const base::Context& ctx, std::set<std::string, std::less<>>& drawn) {
  for (int i = 0; i < kUidTries; i++) {
    std::string u = uid::New();
    if (drawn.contains(u)) continue;
    auto taken = u_.slices.UidTaken(ctx, u);
    if (!taken) return base::fail(storeError(taken.error()));
    if (*taken) continue;
    drawn.insert(u);
    return u;
  }
  return base::fail("could not find an unused uid");
}

// Beds show the state of their slices, so each one is announced as changed. A slice that cannot be
// read or has no bed announces nothing; if only the askers cannot be read, its own bed has still
// been told.
void Slices::sliceFinished(const base::Context& ctx, std::string_view sliceID) {
  auto sl = u_.slices.Slice(ctx, sliceID);
  if (!sl || sl->bed_id().empty()) return;
  u_.events.publishChange(v1::TOPIC_BEDS, sl->bed_id());
  auto askers = u_.slices.SliceAskers(ctx, sliceID);
  if (!askers) return;
  for (const auto& b : *askers) u_.events.publishChange(v1::TOPIC_BEDS, b);
}

}  // namespace tarvo::server
