/*
 * Works out which filament slots a slice's parts print from, and puts stored uids and slices in
 * order at startup. Colours flow from the settings and objects through filamentSlots into
 * colorSlots, which merges equal ones, and come back as filaments with a number per object. The
 * two functions keep no state, while the startup steps work only through the store and pass its
 * errors up.
 */
#include "internal/server/slices/slices.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// With default #00ff00 and parts "", #ff0000 and #FF0000, the slots are #00FF00 and #FF0000 and
// the parts get 0, 1, 1. If every part were red, the default would open no slot.
ColorSlots colorSlots(const ColorPick& fallback, const std::vector<ColorPick>& parts) {
  auto same = [](std::string_view a, std::string_view b) { return base::toUpper(a) == base::toUpper(b); };
  ColorSlots out;
  std::vector<ColorPick> picks;
  picks.reserve(parts.size());
  for (const auto& p : parts) picks.push_back(p.color.empty() ? fallback : p);
  if (!fallback.color.empty() &&
      std::any_of(picks.begin(), picks.end(), [&](const ColorPick& p) { return same(p.color, fallback.color); })) {
    out.slots.push_back({base::toUpper(fallback.color), fallback.code});
  }
  for (const auto& p : picks) {
    // Still empty only when the default has no colour either.
    if (p.color.empty()) {
      out.of.push_back(0);
      continue;
    }
    auto it = std::find_if(out.slots.begin(), out.slots.end(), [&](const ColorPick& s) { return same(s.color, p.color); });
    if (it == out.slots.end()) it = out.slots.insert(out.slots.end(), {base::toUpper(p.color), p.code});
    out.of.push_back(static_cast<int>(it - out.slots.begin()));
  }
  // Parts without a colour point at slot 0, so it must exist.
  if (out.slots.empty()) out.slots.emplace_back();
  return out;
}

FilamentSlots filamentSlots(const v1::SliceSettings* settings,
                            const google::protobuf::RepeatedPtrField<v1::SliceObject>& objects) {
  ColorPick fallback;
  if (settings) fallback = {settings->color(), settings->color_code()};
  std::vector<ColorPick> parts;
  parts.reserve(static_cast<size_t>(objects.size()));
  for (const auto& o : objects) parts.push_back({o.color(), o.color_code()});
  auto slots = colorSlots(fallback, parts);
  FilamentSlots out;
  for (auto& s : slots.slots) {
    v1::SliceFilament f;
    f.set_color(std::move(s.color));
    f.set_color_code(std::move(s.code));
    out.filaments.push_back(std::move(f));
  }
  // Slots count from 0, filament numbers from 1.
  for (int i : slots.of) out.numbers.push_back(i + 1);
  return out;
}

base::Status Slices::reserveMissingUids(const base::Context& ctx) {
  auto n = TARVO_TRY(u_.beds.ReserveMissingUids(ctx));
  if (n > 0)
    u_.log.info("uids: reserved a uid for each copy of the beds made before, which are sliced again with them", "beds",
                 n);
  return {};
}

base::Status Slices::requeueSlicingSlices(const base::Context& ctx) {
  const v1::SliceState slicing[] = {v1::SLICE_STATE_SLICING};
  auto slices = TARVO_TRY(u_.slices.SlicesInState(ctx, slicing));
  // No worker holds them any more; one that cannot be set back stays as it is.
  for (const auto& sl : slices) (void)u_.slices.RequeueSlice(ctx, sl.id());
  return {};
}

}  // namespace tarvo::server
