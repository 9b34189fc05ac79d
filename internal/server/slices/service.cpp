// The procedures of SliceService: the slicer's presets and a slice with the
// parts it was made from.
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/sliceservice.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// Gives one source per object, in the slice's own object order, so a revision used by two objects
// appears twice. The entry is looked up through the revision just read, and the first lookup that
// fails ends the call with its error instead of a shorter list.
base::Result<std::vector<v1::SliceSource>> Slices::sources(const base::Context& ctx, const v1::Slice& sl) {
  std::vector<v1::SliceSource> out;
  for (const auto& o : sl.objects()) {
    v1::SliceSource src;
    *src.mutable_revision() = TARVO_TRY(u_.library.Revision(ctx, o.revision_id()));
    *src.mutable_entry() = TARVO_TRY(u_.library.Entry(ctx, src.revision().entry_id()));
    out.push_back(std::move(src));
  }
  return out;
}

base::Result<connect::Response<v1::ListPresetsResponse>> sliceService::ListPresets(
    const base::Context&, const connect::Request<v1::ListPresetsRequest>&) {
  v1::ListPresetsResponse out;
  {
    // The catalogue is copied while the server lock is held, as it may be replaced once the lock
    // is released. With no catalogue yet, the response goes out without one and is no error.
    base::MutexLock g(s->mu());
    if (const auto& cat = s->bedSettings().presetsLocked()) *out.mutable_catalog() = *cat;
  }
  return connect::Response<v1::ListPresetsResponse>(std::move(out));
}

base::Result<connect::Response<v1::GetSliceResponse>> sliceService::GetSlice(
    const base::Context& ctx, const connect::Request<v1::GetSliceRequest>& req) {
  auto sl = s->st().Slice(ctx, req.msg.id());
  if (!sl) return base::fail(connectErr(sl.error()));
  // Read before the slice is moved into the response, because this walks its objects.
  auto src = s->slices().sources(ctx, *sl);
  if (!src) return base::fail(connectErr(src.error()));
  v1::GetSliceResponse out;
  *out.mutable_slice() = std::move(*sl);
  for (auto& x : *src) *out.add_sources() = std::move(x);
  return connect::Response<v1::GetSliceResponse>(std::move(out));
}

}  // namespace tarvo::server
