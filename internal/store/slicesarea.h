// Slices, their keys and the beds that asked for them, with a read cache of finished ones.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
enum SliceState : int;
class FinishSliceRequest;
class Instance;
class Slice;
class UidMatch;
}  // namespace tarvo::v1

namespace tarvo::store {

class SlicesArea : protected virtual Core {
 public:
  // Slices and their copies.
  base::Status CreateSlice(const base::Context& ctx, const v1::Slice& slice, std::span<const std::string> sources,
                           const SliceKey& key);
  // A finished slice comes from the cache, as a copy of its own.
  base::Result<v1::Slice> Slice(const base::Context& ctx, std::string_view id);
  void forgetSlice(std::string_view id);
  base::Result<std::vector<v1::Slice>> SlicesInState(const base::Context& ctx, std::span<const v1::SliceState> states);
  base::Result<std::vector<OffBedSlice>> OffBedSlices(const base::Context& ctx);
  base::Result<std::vector<int64_t>> SliceDurations(const base::Context& ctx, std::string_view bedId, int n,
                                                    std::chrono::nanoseconds longest);
  base::Result<std::vector<FailedSlice>> FailedSlices(const base::Context& ctx, int64_t since);
  base::Status SetSliceState(const base::Context& ctx, std::string_view id, v1::SliceState state);
  base::Result<bool> RequeueSlice(const base::Context& ctx, std::string_view id);
  base::Status FinishSlice(const base::Context& ctx, const v1::FinishSliceRequest& req);
  base::Result<v1::Instance> Instance(const base::Context& ctx, std::string_view uid);
  base::Result<bool> UidTaken(const base::Context& ctx, std::string_view uid);
  base::Result<std::vector<v1::UidMatch>> SearchUids(const base::Context& ctx, std::string_view text, int limit);

  // Slice keys and the beds that asked for a slice.
  base::Result<std::optional<v1::Slice>> SliceByKey(const base::Context& ctx, const SliceKey& key);
  base::Status RetireSlice(const base::Context& ctx, std::string_view id);
  base::Status DropSlice(const base::Context& ctx, std::string_view id);
  base::Status AddAsker(const base::Context& ctx, std::string_view sliceId, std::string_view bedId);
  base::Result<std::vector<std::string>> SliceAskers(const base::Context& ctx, std::string_view sliceId);
  base::Result<std::vector<std::string>> SliceItems(const base::Context& ctx, std::string_view sliceId);
  base::Result<std::vector<v1::Slice>> UnkeyedSlices(const base::Context& ctx);
  base::Status KeySlice(const base::Context& ctx, std::string_view id, std::string_view key);
  base::Status AdoptSlices(const base::Context& ctx, std::string_view slicer);

 protected:
  SlicesArea();
  ~SlicesArea();

 private:
  // The read behind Slice and SliceItems: each is called with the slice under
  // the cache's lock when it is cached, else with the one just read.
  base::Status withSlice(const base::Context& ctx, std::string_view id,
                         const std::function<void(const v1::Slice&)>& use);
  base::Status finishSlice(Tx& tx, const base::Context& ctx, const v1::FinishSliceRequest& req);

  // Finished slices by id, a read cache of the slice operations; absent until
  // first used. finishedMu_ guards it alone and is never held over a statement.
  base::Mutex finishedMu_;
  std::unique_ptr<std::map<std::string, v1::Slice>> finished_ GUARDED_BY(finishedMu_);
};

}  // namespace tarvo::store
