// Slices and the printers' changers and build plates: beds arranged again when
// the areas their changers keep clear change, and the slice a printer prints a
// bed from once its changer and build plate are counted.
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// Keeps beds and slices in step with the printers' changers and build plates. rearrangeBeds passes
// over beds that are stale or have no slice, refills the variants of spread beds, and marks
// another bed stale when its slice was made for different keep-out areas. sliceFor picks the slice
// one printer prints from: the given one when neither changer nor plate matters, otherwise one
// found or made with adjusted settings, or a text telling why there is none to print.
void Slices::rearrangeBeds(const base::Context& ctx) {
  auto beds = u_.beds.Beds(ctx, store::BedFilter{});
  if (!beds) {
    u_.log.error("changers: read beds", "error", beds.error());
    return;
  }
  for (auto& bed : *beds) {
    if (bed.stale() || bed.slice_id().empty()) continue;
    if (u_.bedSettings.spread(bed.target())) {
      fillVariants(ctx, std::move(bed), false);
      continue;
    }
    auto sl = u_.slices.Slice(ctx, bed.slice_id());
    if (!sl) continue;
    const std::vector<v1::PresetSetting> machine(sl->settings().machine().begin(), sl->settings().machine().end());
    // Both sides are reduced to their keep-out text, so differences elsewhere in the machine
    // settings do not cause a new arrangement.
    if (changers::keepOutText(u_.changers.keepOutSettings(bed)) == changers::keepOutText(machine)) continue;
    // A bed that cannot be marked is passed over without a log line or event, and the loop goes
    // on.
    if (!u_.beds.MarkBedStale(ctx, bed.id())) continue;
    u_.log.info("changers: a bed is arranged again for the areas its changers keep clear", "bed", bed.id());
    u_.events.bedsChanged(bed.id());
  }
}

ForPrinter Slices::sliceFor(const base::Context& ctx, const v1::Bed& bed, const v1::Slice& slice,
                            const v1::Printer& p) {
  std::string plateType = changers::plateTypeFor(bed, slice, p);
  changers::Machine m = u_.changers.sliceChanger(p);
  bool forChanger = m.has && !m.name.empty();
  if (!forChanger && plateType.empty()) return {slice, "", false};

  v1::SliceSettings settings = slice.settings();
  if (forChanger) {
    // Assign replaces the whole list of machine settings; nothing from the original slice's list
    // is merged in.
    settings.mutable_machine()->Assign(m.settings.begin(), m.settings.end());
    settings.set_plate_changer(m.name);
  }
  if (!plateType.empty()) settings.set_plate_type(plateType);
  std::string words = p.name() + "'s ";
  if (forChanger && !plateType.empty()) words += "plate changer and build plate";
  else words += forChanger ? "plate changer" : "build plate";

  auto found = findOrMake(ctx, bed, bed.title(), settings, objectsOf(slice), false);
  if (!found) {
    if (isStoreError(found.error())) return {std::nullopt, found.error().text(), false};
    return {std::nullopt, "it cannot be sliced for " + words + ": " + message(found.error()), true};
  }
  // Only a newly made slice is announced and nudged. A later call finds the same slice and goes by
  // its state below.
  if (found->made) {
    u_.log.info("slices: slicing a bed for a printer", "bed", bed.id(), "printer", p.name(), "changer", m.name,
                 "plate type", plateType);
    u_.events.publishChange(v1::TOPIC_SLICES, found->slice.id());
    u_.events.nudge();
    return {std::nullopt, "slicing for " + words, false};
  }
  switch (found->slice.state()) {
    case v1::SLICE_STATE_READY:
      return {std::move(found->slice), "", false};
    // The last value is true when slicing was refused or has failed, and false for store errors
    // and slices still under way.
    case v1::SLICE_STATE_FAILED:
      return {std::nullopt, "its slice for " + words + " failed: " + found->slice.error(), true};
    default:
      return {std::nullopt, "slicing for " + words, false};
  }
}

}  // namespace tarvo::server
