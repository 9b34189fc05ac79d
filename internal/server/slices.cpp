#include "internal/server/slices.h"

#include "internal/base/crypto.h"
#include "internal/server/queue.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::server {

void Slices::restoreSlicerState(const base::Context& ctx) {
  auto bytes = s.st().GetValue(ctx, "presets");
  if (!bytes || bytes->empty()) return;
  v1::PresetCatalog cat;
  if (!wire::decode(*bytes, cat)) return;  // an unreadable catalogue is skipped without a word
  auto version = s.st().GetValue(ctx, "slicer");
  takeSlicer(std::move(cat), version ? *version : std::string());
  mendColors(ctx);
  followDefaults(ctx);
}

void Slices::makeFilamentTable() {
  std::lock_guard<std::mutex> g(s.mu());
  colors = filament::Table();
}

void Slices::takeSlicer(v1::PresetCatalog cat, std::string version) {
  // Trays read differently by the new catalogue's names are shown at once.
  for (const auto& p : queue::takePresets(s, std::move(cat), std::move(version))) s.publishPrinter(p);
}

std::string Slices::slicerIdentity() {
  std::string text;
  {
    std::lock_guard<std::mutex> g(s.mu());
    text = slicerVersion;
    text.push_back('\0');
    if (presets) text += presets->source_fingerprint();
  }
  return base::hexEncode(base::sha256(text).substr(0, 16));
}

base::Status Slices::reserveMissingUids(const base::Context& ctx) {
  auto n = TARVO_TRY(s.st().ReserveMissingUids(ctx));
  if (n > 0)
    s.log().info("uids: reserved a uid for each copy of the beds made before, which are sliced again with them", "beds",
                 n);
  return {};
}

base::Status Slices::requeueSlicingSlices(const base::Context& ctx) {
  const v1::SliceState slicing[] = {v1::SLICE_STATE_SLICING};
  auto slices = TARVO_TRY(s.st().SlicesInState(ctx, slicing));
  // No worker holds them any more; one that cannot be set back stays as it is.
  for (const auto& sl : slices) (void)s.st().RequeueSlice(ctx, sl.id());
  return {};
}

}  // namespace tarvo::server
