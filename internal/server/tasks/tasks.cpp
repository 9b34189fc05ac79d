/*
 * Builds one listing from four sources in turn: open slices, part derives, the task book's calls,
 * and recent failures from the store and the book. Entries are collected in a failed, a running
 * and a waiting group, which are sorted separately and written out in that order. The time is read
 * once at the start, so elapsed times and failure windows agree within a listing. A failed read of
 * a main source ends the listing with an error, while titles, askers and durations have fallbacks.
 */
#include "internal/server/tasks/tasks.h"

#include <algorithm>
#include <set>

#include "internal/names/names.h"
#include "internal/server/agents/agents.h"
#include "internal/server/server.h"
#include "internal/server/taskbook.h"
#include "internal/server/taskservice.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr auto kLongestSlice = std::chrono::minutes(15);
constexpr int kDerivesListed = 1000;
constexpr std::string_view kNoSlicer = "No slicer is connected";

}  // namespace

// Takes the median, so one odd slice does not skew the estimate: 60, 300 and 70 sort to 60, 70,
// 300 and index 3/2 = 1 gives 70. With an even count it is the upper of the two middle values. 0
// means no estimate: no bed id, a failed read or no durations.
int64_t Tasks::expectedSliceMs(const base::Context& ctx, const std::string& bedId) {
  if (bedId.empty()) return 0;
  auto d = u_.slices.SliceDurations(ctx, bedId, 5, kLongestSlice);
  if (!d || d->empty()) return 0;
  std::sort(d->begin(), d->end());
  return (*d)[d->size() / 2];
}

base::Result<v1::ListTasksResponse> Tasks::list(const base::Context& ctx) {
  const int64_t now = u_.clock.nowMs();
  const bool slicer = u_.agents.slicerConnected();
  const v1::SliceState open[] = {v1::SLICE_STATE_PENDING, v1::SLICE_STATE_SLICING};
  auto slices = u_.slices.SlicesInState(ctx, open);
  if (!slices) return base::fail(connectErr(slices.error()));
  auto offBed = u_.slices.OffBedSlices(ctx);
  if (!offBed) return base::fail(connectErr(offBed.error()));
  std::set<std::string> obsolete;
  // An off-bed slice that nobody asks for any more is left out of the open slices below.
  for (const auto& o : *offBed) {
    // A slice whose askers cannot be read counts as wanted.
    auto askers = u_.slices.SliceAskers(ctx, o.ID);
    if (askers && askers->empty()) obsolete.insert(o.ID);
  }
  std::map<std::string, std::optional<std::string>> titles;  // read once per bed per listing
  auto title = [&](const std::string& bed) -> std::optional<std::string> {
    if (bed.empty()) return std::nullopt;
    // The empty entry is made before the read, so a bed that cannot be read is remembered as
    // having no title and is not tried again.
    auto [it, made] = titles.try_emplace(bed);
    if (made) {
      if (auto b = u_.beds.Bed(ctx, bed)) it->second = b->title();
    }
    return it->second;
  };
  std::map<std::string, int64_t> expected;
  std::vector<v1::Task> failed, running, waiting;
  for (const auto& sl : *slices) {
    if (obsolete.contains(sl.id())) continue;
    v1::Task t;
    t.set_id(sl.id());
    t.set_kind(v1::TASK_KIND_SLICE);
    t.set_bed_id(sl.bed_id());
    t.set_name(title(sl.bed_id()).value_or(sl.name()));
    t.set_model(sl.settings().model());
    t.set_asked_at(sl.created_at());
    // Held at 0 in case the clock was set back after the slice was created.
    t.set_elapsed_ms(std::max<int64_t>(0, now - sl.created_at()));
    // Slices of the same bed share one estimate, so the durations are read once for a bed.
    auto [ex, made] = expected.try_emplace(sl.bed_id(), 0);
    if (made) ex->second = expectedSliceMs(ctx, sl.bed_id());
    t.set_expected_ms(ex->second);
    if (sl.state() == v1::SLICE_STATE_SLICING) {
      t.set_state(v1::TASK_STATE_RUNNING);
      running.push_back(std::move(t));
    } else {
      t.set_state(v1::TASK_STATE_WAITING);
      if (!slicer) t.set_detail(std::string(kNoSlicer));
      waiting.push_back(std::move(t));
    }
  }
  auto derives = u_.library.PendingDerives(ctx, kDerivesListed);
  if (!derives) return base::fail(connectErr(derives.error()));
  for (const auto& d : *derives) {
    v1::Task t;
    t.set_id(d.RevisionID);
    t.set_kind(v1::TASK_KIND_READ_PART);
    t.set_name(names::Short(d.Name));
    t.set_asked_at(d.At);
    t.set_entry_id(d.EntryID);
    // A derive is running when an agent holds its revision; slices above go by their stored state
    // instead.
    if (u_.agents.workHolder(d.RevisionID)) {
      t.set_state(v1::TASK_STATE_RUNNING);
      running.push_back(std::move(t));
    } else {
      t.set_state(v1::TASK_STATE_WAITING);
      if (!slicer) t.set_detail(std::string(kNoSlicer));
      waiting.push_back(std::move(t));
    }
  }
  // The failed calls are kept aside here and listed after the store's failures.
  auto [act, bookFailed] = u_.book.calls(now);
  for (const auto& c : act) {
    v1::Task t;
    t.set_id(c.id);
    t.set_kind(c.kind);
    t.set_state(v1::TASK_STATE_RUNNING);
    t.set_name(c.name);
    t.set_asked_at(c.asked);
    // A negative progress means unknown: the field stays unset, which a reader can tell apart from
    // 0.
    if (c.progress >= 0) t.set_progress(c.progress);
    running.push_back(std::move(t));
  }
  auto fs = u_.slices.FailedSlices(ctx, now - kDayMs);
  if (!fs) return base::fail(connectErr(fs.error()));
  for (const auto& f : *fs) {
    v1::Task t;
    t.set_id(f.ID);
    t.set_kind(v1::TASK_KIND_SLICE);
    t.set_state(v1::TASK_STATE_FAILED);
    t.set_name(title(f.BedID).value_or(""));
    t.set_detail(f.Error);
    t.set_failed_at(f.At);
    t.set_bed_id(f.BedID);
    failed.push_back(std::move(t));
  }
  auto fd = u_.library.FailedDerives(ctx, now - kDayMs);
  if (!fd) return base::fail(connectErr(fd.error()));
  for (const auto& f : *fd) {
    v1::Task t;
    t.set_id(f.RevisionID);
    t.set_kind(v1::TASK_KIND_READ_PART);
    t.set_state(v1::TASK_STATE_FAILED);
    t.set_name(names::Short(f.Name));
    t.set_detail(f.Error);
    t.set_failed_at(f.At);
    t.set_entry_id(f.EntryID);
    failed.push_back(std::move(t));
  }
  for (const auto& c : bookFailed) {
    v1::Task t;
    t.set_id(c.id);
    t.set_kind(c.kind);
    t.set_state(v1::TASK_STATE_FAILED);
    t.set_name(c.name);
    t.set_detail(c.detail);
    t.set_asked_at(c.asked);
    t.set_failed_at(c.failedAt);
    failed.push_back(std::move(t));
  }
  auto byFailed = [](const v1::Task& a, const v1::Task& b) { return a.failed_at() < b.failed_at(); };
  auto byAsked = [](const v1::Task& a, const v1::Task& b) { return a.asked_at() < b.asked_at(); };
  // Oldest first in each group; stable, so equal times keep the order slices, derives, book calls.
  std::stable_sort(failed.begin(), failed.end(), byFailed);
  std::stable_sort(running.begin(), running.end(), byAsked);
  std::stable_sort(waiting.begin(), waiting.end(), byAsked);
  v1::ListTasksResponse out;
  std::optional<int64_t> oldest;
  // Failed tasks do not count as open. With a running task asked at 100 and a waiting one at 40,
  // the book is asked what finished since 40.
  for (const auto* group : {&running, &waiting}) {
    for (const auto& t : *group) oldest = oldest ? std::min(*oldest, t.asked_at()) : t.asked_at();
  }
  out.set_finished(oldest ? u_.book.finishedSince(*oldest) : 0);
  // This moves the tasks out of their groups, so it has to come after the loop that reads their
  // asked times.
  for (auto* group : {&failed, &running, &waiting}) {
    for (auto& t : *group) *out.add_tasks() = std::move(t);
  }
  return out;
}

base::Result<connect::Response<v1::ListTasksResponse>> taskService::ListTasks(
    const base::Context& ctx, const connect::Request<v1::ListTasksRequest>&) {
  auto r = TARVO_TRY(s->tasks().list(ctx));
  return connect::Response<v1::ListTasksResponse>(std::move(r));
}

}  // namespace tarvo::server
