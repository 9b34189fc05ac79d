// The sliced file's filaments against the slots the bed asked for.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

// Filament IDs count from 1: with two slots, ID 2 reads slots[1] and ID 3 is refused. The range
// check must come before the index. An empty list passes.
base::Status checkPrinted(const std::vector<slicer::UsedFilament>& used, const std::vector<slicer::Preset>& slots) {
  for (const auto& u : used) {
    if (u.ID < 1 || u.ID > int64_t(slots.size())) {
      return base::failf("the sliced file prints with filament {}, and only {} were asked for", u.ID, slots.size());
    }
    const slicer::Preset& p = slots[size_t(u.ID - 1)];
    std::string asked = p.Get("filament_type");
    // Types are compared without regard to case, and only when both sides name one.
    if (!u.Type.empty() && !asked.empty() && base::toLower(u.Type) != base::toLower(asked)) {
      return base::failf("the sliced file prints filament {} as {}, but the bed asked for {} ({})", u.ID, u.Type, asked,
                         p.Get("filament_settings_id"));
    }
  }
  return {};
}

v1::SliceFilament summaryFilament(const v1::SliceFilament& asked, const slicer::Preset& slot,
                                  const std::vector<slicer::UsedFilament>& used, int32_t number) {
  v1::SliceFilament f;
  f.set_color(asked.color());
  f.set_color_code(asked.color_code());
  f.set_material(slot.Get("filament_type"));
  // With no usage at all, nothing can be said about this slot, so it is not called unused. Once
  // others are listed, a missing number means just that.
  if (used.empty()) return f;
  for (const auto& u : used) {
    if (u.ID != number) continue;
    f.set_grams(u.Grams);
    f.set_nozzle_celsius(static_cast<int32_t>(u.Nozzle));
    // What the sliced file says was printed wins over the preset's material.
    if (!u.Type.empty()) f.set_material(u.Type);
    return f;
  }
  f.set_unused(true);
  return f;
}

}  // namespace tarvo::worker
