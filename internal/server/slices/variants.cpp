// Per-model variants: a bed that may print on printers of several models gets one
// slice per model, made from the same objects, and each model left out says why.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include "internal/changer/changer.h"
#include "internal/names/names.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Plans, finds and makes the slices of a bed whose target spreads over several printer models, and
// tells whether that bed can print. A plan holds, per model, either slicer settings or the reason
// it is left out. Plans are then paired with stored slices, looked up by a key of the settings and
// the objects of the bed's own slice, so that slice has to exist first. The pairs feed the state
// shown on the bed and the choice of a slice to print. Missing slices are made in a separate pass,
// repeated over the beds when the printers or the slicer change. The preset catalog and the record
// of refused beds are read under the shared lock.
bool near(double a, double b) { return std::fabs(a - b) < 0.01; }
// Zero means the nozzle was not set. Both sides of a comparison go through here, so a preset with
// 0 matches a bed that asks for 0.4.
double nozzleOf(double n) { return n == 0 ? 0.4 : n; }

// The name without its printer tail (" @BBL..." to the end).
std::string withoutTail(std::string_view name) {
  auto at = name.find(" @BBL");
  return std::string(at == std::string_view::npos ? name : name.substr(0, at));
}

// The callers test this first and then for failure, and treat what remains as ready.
bool waiting(const v1::Slice& sl) {
  return sl.state() == v1::SLICE_STATE_PENDING || sl.state() == v1::SLICE_STATE_SLICING;
}

}  // namespace

std::string Slices::ownPlateType(std::string_view model) const {
  // Held through the whole loop, because the catalog is read in place and not copied.
  base::MutexLock g(u_.lock.mu());
  if (!u_.bedSettings.presetsLocked()) return {};
  for (const auto& m : u_.bedSettings.presetsLocked()->models()) {
    if (m.model() == model) return m.default_plate_type();
  }
  return {};
}

// An empty result means the model has no fitting filament, which planVariants turns into a reason
// for leaving it out. With any filament allowed, the default of the machine preset with the same
// nozzle is taken.
std::string Slices::modelFilament(const v1::PrinterModel& m, const v1::SliceSettings& settings, double nozzle) const {
  if (settings.any_filament()) {
    for (const auto& mp : m.machines()) {
      if (near(nozzleOf(mp.nozzle()), nozzle)) return mp.default_filament();
    }
    return {};
  }
  return filamentIn(m, settings.filament(), nozzle);
}

// Returns an empty string when the items fit, otherwise words that follow the model's name in a
// message.
std::string Slices::tooBig(const v1::Bed& bed, const v1::PrinterModel& m) const {
  // Width and depth count only as a pair: if either is missing, both become 256. A plate given as
  // 300 by 0 is therefore judged as 256 by 256.
  double w = m.bed_x() > 0 && m.bed_y() > 0 ? m.bed_x() : 256;
  double d = m.bed_x() > 0 && m.bed_y() > 0 ? m.bed_y() : 256;
  double h = m.bed_z();
  for (const auto& it : bed.items()) {
    if (!it.has_placement() || !it.has_mesh()) continue;
    // The footprint as the part lies, turned by its yaw, from the place's corner.
    double a = it.placement().yaw_degrees() * std::numbers::pi / 180;
    // A 100 by 20 mm part turned by 90 degrees gets fx = 20 and fy = 100. Placed at x = 230 it
    // ends at 250 and fits a 256 mm plate; unturned it would end at 330 and not fit.
    double fx = std::fabs(it.mesh().x() * std::cos(a)) + std::fabs(it.mesh().y() * std::sin(a));
    double fy = std::fabs(it.mesh().x() * std::sin(a)) + std::fabs(it.mesh().y() * std::cos(a));
    // The 0.01 mm of slack absorbs rounding, since the cosine of 90 degrees does not come out as
    // exactly zero. A model with no known height is not judged by height.
    bool out = it.placement().x() + fx > w + 0.01 || it.placement().y() + fy > d + 0.01 ||
               (h > 0 && it.mesh().z() > h + 0.01);
    if (out) {
      return fmt::format("is too small for {} where it sits ({:.0f} \u00d7 {:.0f} mm plate)", names::Short(it.name()),
                         w, d);
    }
  }
  return {};
}

std::vector<PlannedVariant> Slices::planVariants(const base::Context&, const v1::Bed& bed) {
  std::optional<v1::PresetCatalog> cat;
  {
    base::MutexLock g(u_.lock.mu());
    // A copy, so the pointers into it below stay valid after the lock is released.
    cat = u_.bedSettings.presetsLocked();
  }
  const v1::SliceSettings* own = bed.has_settings() ? &bed.settings() : nullptr;
  double nozzle = nozzleOf(own ? own->nozzle() : 0);
  v1::SliceSettings with = u_.room.printsWith(own);
  auto tower = u_.room.towerOf(bed);
  std::vector<PlannedVariant> out;
  for (const auto& model : u_.bedSettings.targetModels(bed.target())) {
    PlannedVariant v{model, std::nullopt, {}};
    const v1::PrinterModel* m = nullptr;
    if (cat) {
      for (const auto& pm : cat->models()) {
        if (pm.model() == model) m = &pm;
      }
    }
    // The order of this chain matters: the later tests dereference m, and the process and filament
    // found in the conditions are still in scope in the last branch. The first reason that applies
    // is the one given.
    if (!m) {
      v.leftOut = "has no presets in the slicer yet";
    } else if (std::none_of(m->machines().begin(), m->machines().end(),
                            [&](const v1::MachinePreset& mp) { return near(nozzleOf(mp.nozzle()), nozzle); })) {
      v.leftOut = fmt::format("has no {:.1f} mm nozzle in the slicer", nozzle);
    } else if (auto process = processIn(*m, own ? own->process() : "", nozzle); process.empty()) {
      v.leftOut = "has no quality " + withoutTail(own ? own->process() : "");
    } else if (auto filament = modelFilament(*m, with, nozzle); filament.empty()) {
      v.leftOut = "has no filament " + withoutTail(own ? own->filament() : "");
    } else if (auto big = tooBig(bed, *m); !big.empty()) {
      v.leftOut = big;
    } else {
      // A fresh copy per model, so that one model's process, filament or plate does not leak into
      // the next.
      v1::SliceSettings st = with;
      st.set_model(model);
      st.set_process(process);
      st.set_filament(filament);
      st.set_for_any(true);
      // The chosen plate type is kept if this model lists it; otherwise the model's default
      // replaces it.
      if (std::find(m->plate_types().begin(), m->plate_types().end(), st.plate_type()) == m->plate_types().end()) {
        st.set_plate_type(m->default_plate_type());
      }
      // The areas the plate changers of this model keep clear.
      auto keep = u_.changers.keepOutFor(bed.target(), model);
      st.mutable_machine()->Assign(keep.begin(), keep.end());
      if (tower) *st.mutable_prime_tower() = *tower;
      // From here on a plan has settings or a leftOut reason, not both. The other methods test
      // settings to tell the two cases apart.
      v.settings = std::move(st);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Only looks slices up and makes none. A plan with settings but no slice means that the slice is
// still to be made.
base::Result<std::vector<VariantSlice>> Slices::variantsOf(const base::Context& ctx, const v1::Bed& bed) {
  auto plan = planVariants(ctx, bed);
  std::optional<v1::Slice> own;
  if (!bed.slice_id().empty()) {
    auto sl = u_.slices.Slice(ctx, bed.slice_id());
    if (sl) {
      // A slice id that is no longer in the store is not an error: own stays empty, no lookup is
      // done, and the variants read as still slicing.
      own = std::move(*sl);
    } else if (!base::is(sl.error(), store::ErrNotFound)) {
      return base::fail(sl.error());
    }
  }
  std::vector<VariantSlice> out;
  std::vector<v1::SliceObject> objects;
  // The key covers the objects as well as the settings, so the lookup needs the objects of the
  // bed's own slice.
  if (own) objects = objectsOf(*own);
  for (auto& v : plan) {
    VariantSlice vs{std::move(v), std::nullopt};
    if (vs.plan.settings && own) {
      auto found = TARVO_TRY(u_.slices.SliceByKey(ctx, keyOf(&*vs.plan.settings, objects)));
      vs.slice = std::move(found);
    }
    out.push_back(std::move(vs));
  }
  return out;
}

// Returns an empty string when the bed can print, otherwise the reason it cannot.
std::string anyReady(const v1::Bed* bed, const std::vector<VariantSlice>& variants) {
  if (!bed) return "its bed is gone";
  if (bed->items_size() == 0) return "its bed is empty";
  if (bed->stale() || bed->slice_id().empty()) return "slicing";
  std::vector<std::string> refused;
  std::string failure;
  bool planned = false, ready = false;
  for (const auto& v : variants) {
    if (!v.plan.settings) {
      refused.push_back(v.plan.model + " " + v.plan.leftOut);
      continue;
    }
    planned = true;
    // One waiting variant holds back the whole bed: with one model ready and another slicing, the
    // answer is still "slicing".
    if (!v.slice || waiting(*v.slice)) return "slicing";
    if (v.slice->state() == v1::SLICE_STATE_FAILED) {
      // A later failure replaces an earlier one, so the message names the last model that failed.
      failure = v.plan.model + ": " + v.slice->error();
    } else {
      ready = true;
    }
  }
  // Two cases end here: the target gave no models at all, or every model was left out and its
  // reasons are joined.
  if (!planned) {
    if (refused.empty()) return "tarvo has no printer to print it on";
    return fmt::format("no printer can print it: {}", fmt::join(refused, "; "));
  }
  // One ready slice is enough once nothing is waiting, so a failure for another model does not
  // block the bed.
  if (ready) return {};
  return "its slices failed: " + failure;
}

// Fills in the bed message for display; the state, slice id and variants set here go into that
// message and are not saved to the store by this method.
void Slices::present(const base::Context& ctx, v1::Bed& bed) {
  *bed.mutable_defaults() = u_.room.bedDefaults(bed.has_settings() ? &bed.settings() : nullptr);
  *bed.mutable_prints_with() = u_.room.printsWith(bed.has_settings() ? &bed.settings() : nullptr);
  // A bed for a single model, or an empty one, keeps the slice state it came with and gets no
  // variants.
  if (!u_.bedSettings.spread(bed.target()) || bed.items_size() == 0) {
    if (bed.has_summary()) *bed.mutable_summary() = itemsOf(ctx, bed, bed.slice_id(), bed.summary());
    return;
  }
  auto variants = variantsOf(ctx, bed);
  if (!variants) {
    u_.log.error("beds: read slices", "bed", bed.id(), "error", variants.error());
    return;
  }
  bool planned = false, waitingAny = false;
  // Both pointers point into variants, which must stay unchanged until the end of the method.
  const VariantSlice* firstReady = nullptr;
  const VariantSlice* firstFailed = nullptr;
  for (const auto& v : *variants) {
    auto* bv = bed.add_variants();
    bv->set_model(v.plan.model);
    bv->set_left_out(v.plan.leftOut);
    if (v.slice) {
      bv->set_slice_id(v.slice->id());
      bv->set_slice_state(v.slice->state());
      bv->set_slice_error(v.slice->error());
      if (v.slice->has_summary()) *bv->mutable_summary() = itemsOf(ctx, bed, v.slice->id(), v.slice->summary());
    }
    // A left out model is listed with its reason but has no say in the state of the bed.
    if (!v.plan.settings) continue;
    planned = true;
    if (!v.slice || waiting(*v.slice)) {
      waitingAny = true;
    } else if (v.slice->state() == v1::SLICE_STATE_FAILED) {
      if (!firstFailed) firstFailed = &v;
    } else if (!firstReady) {
      firstReady = &v;
    }
  }
  // The order sets which state wins: stale or unsliced, nothing planned, waiting, ready, failed.
  // With one variant ready, one slicing and one failed, the bed shows as slicing.
  if (bed.stale() || bed.slice_id().empty()) {
    bed.set_slice_state(v1::SLICE_STATE_SLICING);
  } else if (!planned) {
    bed.set_slice_state(v1::SLICE_STATE_FAILED);
    bed.set_slice_error(anyReady(&bed, *variants));
  } else if (waitingAny) {
    bed.set_slice_state(v1::SLICE_STATE_SLICING);
  } else if (firstReady) {
    bed.set_slice_state(v1::SLICE_STATE_READY);
    bed.clear_slice_error();
  } else if (firstFailed) {
    bed.set_slice_state(v1::SLICE_STATE_FAILED);
    bed.set_slice_error(firstFailed->plan.model + ": " + firstFailed->slice->error());
  }
  // When the bed's own slice was refused, that refusal replaces the state chosen above. Otherwise
  // variants that have no slice would keep the bed showing as slicing.
  if (!firstReady && !bed.stale() && !bed.slice_id().empty()) {
    if (auto own = u_.slices.Slice(ctx, bed.slice_id()); own && refusal(*own)) {
      bed.set_slice_state(v1::SLICE_STATE_FAILED);
      bed.set_slice_error(own->error());
    }
  }
  if (firstReady) {
    // Done last, because variantsOf needs the id of the bed's own slice and this overwrites it in
    // the message. It also happens while other variants are still slicing, so a bed shown as
    // slicing can already carry a ready slice.
    bed.set_slice_id(firstReady->slice->id());
    if (firstReady->slice->has_summary()) {
      *bed.mutable_summary() = itemsOf(ctx, bed, firstReady->slice->id(), firstReady->slice->summary());
    }
  }
}

// Makes the slices that are missing for a bed's other models. It needs a current slice of the bed
// to take the objects from, so stale, unsliced and empty beds are passed over.
void Slices::fillVariants(const base::Context& ctx, v1::Bed bed, bool remakeFailed) {
  if (!u_.bedSettings.spread(bed.target()) || bed.stale() || bed.slice_id().empty() ||
      bed.items_size() == 0) {
    return;
  }
  auto own = u_.slices.Slice(ctx, bed.slice_id());
  if (!own) return;
  // A failed slice is not used as the source of objects. The bed is marked for a new slicing
  // instead, if some planned model still lacks a slice.
  if (own->state() == v1::SLICE_STATE_FAILED) {
    auto variants = variantsOf(ctx, bed);
    if (!variants) {
      u_.log.error("beds: read slices", "bed", bed.id(), "error", variants.error());
      return;
    }
    bool missing = std::any_of(variants->begin(), variants->end(),
                               [](const VariantSlice& v) { return v.plan.settings && !v.slice; });
    // A refusal of the bed itself comes back the same: marking it stale again would
    // make a new failed slice at every pass, for ever.
    if (missing && !refusal(*own)) {
      if (auto saved = u_.beds.MarkBedStale(ctx, bed.id()); !saved) {
        u_.log.error("slices: mark the bed for slicing", "bed", bed.id(), "error", saved.error());
      }
      u_.events.bedsChanged(bed.id());
    }
    return;
  }
  if (own->objects_size() == 0) return;
  // Every model is sliced from these same objects, so the variants differ only in their settings.
  auto objects = objectsOf(*own);
  int made = 0;
  for (const auto& v : planVariants(ctx, bed)) {
    if (!v.settings) continue;
    auto f = findOrMake(ctx, bed, bed.title(), *v.settings, objects, remakeFailed);
    // A model that cannot be sliced is logged and skipped, and the remaining models still get
    // their slices.
    if (!f) {
      u_.log.warn("beds: cannot slice for a model", "bed", bed.id(), "model", v.model, "error", message(f.error()));
      continue;
    }
    // A slice that was found rather than made is neither announced nor counted, so a pass that
    // changes nothing sends no events.
    if (f->made) {
      u_.events.publishChange(v1::TOPIC_SLICES, f->slice.id());
      made++;
    }
  }
  if (made > 0) {
    u_.log.info("beds: sliced a bed for more models", "bed", bed.id(), "slices", made);
    u_.events.bedsChanged(bed.id());
  }
}

// Builds a text of what the verdicts on beds depend on, meant only to be compared for equality.
// Identity S, models A and B and one printer p of model A without a plate changer give
// "S;A,B;p:A=;".
std::string Slices::judgedBy() {
  std::string print = u_.bedSettings.slicerIdentity() + ";" + fmt::format("{}", fmt::join(u_.bedSettings.printerModels(), ",")) + ";";
  for (const auto& p : u_.live.printerList()) {
    // The areas its plate changer keeps clear.
    std::string keep;
    if (auto m = u_.changers.sliceChanger(p); m.has) {
      keep = changer::Text(changer::Setting(m.settings, "bed_exclude_area"));
    }
    print += p.id() + ":" + p.model() + "=" + keep + ";";
  }
  return print;
}

void Slices::refreshVariants(const base::Context& ctx) {
  std::string print = judgedBy();
  std::vector<std::string> again;
  {
    base::MutexLock g(u_.lock.mu());
    // Unchanged text ends the pass here, so the store is read only after a change. Recording the
    // new text under the same lock keeps two callers from handling one change twice.
    if (print == modelsSeen) return;
    modelsSeen = print;
    // A bed refused by what no longer holds (one judged before its worker had brought
    // the slicer's presets) is judged again, once per change.
    for (auto it = refusedUnder.begin(); it != refusedUnder.end();) {
      if (it->second == print) {
        ++it;
        continue;
      }
      again.push_back(it->first);
      // Erasing returns the next iterator, so the loop advances only in the other branch. The ids
      // are kept in again, and the store is written after the lock is released.
      it = refusedUnder.erase(it);
    }
  }
  for (const auto& id : again) {
    // A bed deleted since it was refused is no error here.
    if (auto saved = u_.beds.MarkBedStale(ctx, id); !saved && !base::is(saved.error(), store::ErrNotFound)) {
      u_.log.error("slices: mark a refused bed for judging again", "bed", id, "error", saved.error());
    }
    u_.events.bedsChanged(id);
  }
  // Read after the marking above, so the beds just marked come back stale and fillVariants leaves
  // them alone.
  auto beds = u_.beds.Beds(ctx, store::BedFilter{});
  if (!beds) {
    u_.log.error("beds: read beds", "error", beds.error());
    return;
  }
  for (auto& b : *beds) fillVariants(ctx, std::move(b), false);
}

// An empty string in the result means the slice can print. Callers must test that string and not
// the slice, since a bed for a single model can return a slice together with a reason against it.
std::pair<std::optional<v1::Slice>, std::string> Slices::printable(const base::Context& ctx, const v1::Bed* bed,
                                                                   std::string_view model) {
  if (!bed) return {std::nullopt, "its bed is gone"};
  if (u_.bedSettings.spread(bed->target())) {
    auto variants = variantsOf(ctx, *bed);
    if (!variants) return {std::nullopt, variants.error().text()};
    // This verdict covers all models, so a request for a model that is ready still gets "slicing"
    // while another one is being sliced.
    if (auto why = anyReady(bed, *variants); !why.empty()) return {std::nullopt, why};
    for (const auto& v : *variants) {
      // With no model named, the first ready slice in plan order is taken.
      if ((model.empty() || v.plan.model == model) && v.slice && v.slice->state() == v1::SLICE_STATE_READY) {
        return {*v.slice, {}};
      }
    }
    return {std::nullopt, "it is not sliced for a " + std::string(model)};
  }
  std::optional<v1::Slice> sl;
  if (!bed->slice_id().empty() && !bed->stale()) {
    // A failed read leaves sl empty, which is reported below as "slicing".
    if (auto r = u_.slices.Slice(ctx, bed->slice_id())) sl = std::move(*r);
  }
  // Tested before staleness, so an empty bed is called empty and not "slicing".
  if (bed->items_size() == 0) return {sl, "its bed is empty"};
  if (bed->stale() || !sl) return {sl, "slicing"};
  if (waiting(*sl)) return {sl, "slicing"};
  if (sl->state() == v1::SLICE_STATE_FAILED) return {sl, "its slice failed: " + sl->error()};
  return {sl, {}};
}

}  // namespace tarvo::server
