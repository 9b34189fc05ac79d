// Jobs and the queue: what was printed, what waits, and the print history.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
enum JobState : int;
class BuildPlateOn;
class Job;
class Sample;
class Timelapse;
}  // namespace tarvo::v1

namespace tarvo::store {

struct ActiveJob;
struct JobFilter;
struct NewJob;

class JobsArea : protected virtual Core {
 public:
  // Jobs and the print history.
  base::Result<v1::Job> Job(const base::Context& ctx, std::string_view id);
  base::Result<store::ActiveJob> ActiveJob(const base::Context& ctx, std::string_view id);
  // The ids of every print, ended or not, that start with prefix, newest first.
  base::Result<std::vector<std::string>> JobIDsStarting(const base::Context& ctx, std::string_view prefix);
  base::Result<std::vector<store::ActiveJob>> ActiveJobs(const base::Context& ctx);
  base::Status JobPrinting(const base::Context& ctx, std::string_view id, int64_t startedAt, std::string_view taskID,
                           std::string_view subtask);
  base::Status JobProgress(const base::Context& ctx, std::string_view id, v1::JobState state, int32_t percent,
                           int32_t layer, int32_t totalLayers);
  base::Status EndJob(const base::Context& ctx, std::string_view id, v1::JobState state, std::string_view failure,
                      std::string_view endedBy);
  base::Result<v1::Job> ExternalJob(const base::Context& ctx, std::string_view printerID, std::string_view name,
                                    std::string_view subtask, std::string_view taskID, int64_t startedAt);
  base::Result<v1::Job> MarkFailed(const base::Context& ctx, std::string_view id, std::string_view note);
  base::Status SetJobNote(const base::Context& ctx, std::string_view id, std::string_view note);
  base::Status SetJobTimelapse(const base::Context& ctx, std::string_view id, const v1::Timelapse& t);
  base::Status SetExternalSettings(const base::Context& ctx, std::string_view id,
                                   const std::map<std::string, std::string>& settings);
  base::Result<std::optional<std::map<std::string, std::string>>> ExternalSettings(const base::Context& ctx,
                                                                                   std::string_view id);
  base::Status AddSample(const base::Context& ctx, std::string_view id, const v1::Sample& sample);
  base::Result<std::vector<v1::Sample>> Samples(const base::Context& ctx, std::string_view id);
  // The page of ended prints and the start time to page from (0 when no more).
  base::Result<std::pair<std::vector<v1::Job>, int64_t>> Jobs(const base::Context& ctx, const JobFilter& f);
  base::Result<std::vector<v1::Job>> Attempts(const base::Context& ctx, std::string_view chain);
  base::Result<std::vector<v1::Job>> JobsForUid(const base::Context& ctx, std::string_view uid);

  // The queue.
  base::Result<std::vector<v1::Job>> Enqueue(const base::Context& ctx, const NewJob& nj);
  // The jobs of several beds (no retries) in one transaction: all are queued or none.
  base::Result<std::vector<v1::Job>> EnqueueAll(const base::Context& ctx, const std::vector<NewJob>& all);
  base::Status MoveJob(const base::Context& ctx, std::string_view id, std::string_view before, bool later);
  base::Status CancelQueuedJob(const base::Context& ctx, std::string_view id);
  base::Status StartingJob(const base::Context& ctx, std::string_view id, std::string_view printerID,
                           std::string_view sliceID, std::string_view name, std::string_view fileName,
                           std::string_view subtask, std::string_view plateMarkID,
                           const v1::BuildPlateOn* plate);
  base::Status Requeue(const base::Context& ctx, std::string_view id, std::string_view failure);
  base::Status AdoptJob(const base::Context& ctx, std::string_view id, std::string_view printerID);
  base::Result<std::vector<v1::Job>> Queue(const base::Context& ctx);
  base::Result<v1::JobState> LastEnd(const base::Context& ctx, std::string_view printerID);
};

}  // namespace tarvo::store
