// The queue service and where a bed may print. The queue itself lives in the
// store; the waits come from the last dispatch pass.
#include "internal/server/dispatch/queue.h"
#include "internal/base/codes.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "internal/server/beds/beds.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/queueservice.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/tracking/tracking.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace queue {

v1::Target cleanTarget(const v1::Target* t) {
  v1::Target out;
  if (t) out = *t;
  if (out.printer_ids_size() > 0) {
    std::vector<std::string> ids(out.printer_ids().begin(), out.printer_ids().end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.clear_printer_ids();
    for (auto& id : ids) out.add_printer_ids(std::move(id));
    out.clear_model();
    out.clear_any();
  } else if (out.any()) {
    out.clear_model();
  }
  return out;
}

}  // namespace queue

namespace {

using namespace std::chrono_literals;

template <class M>
connect::Response<M> answer(M m) {
  return connect::Response<M>(std::move(m));
}

// Each Ready job's place in the line of every printer that could take it, and the
// title of each bed read for it.
void queueLines(Server& s, const base::Context& ctx, std::vector<v1::Job>& jobs) {
  auto printers = s.printerList();
  auto looks = s.dispatch().looksOf(s.clock().nowMs());
  queue::BedPrints reader(s.dispatch(), ctx);
  std::vector<std::string> bedIDs;
  for (const auto& job : jobs) {
    if (job.state() == v1::JOB_STATE_QUEUED && !job.later()) bedIDs.push_back(job.bed_id());
  }
  reader.readAll(bedIDs);
  const std::vector<queue::Loaded> loaded(printers.begin(), printers.end());
  std::map<std::string, int, std::less<>> count;
  for (auto& job : jobs) {
    if (job.state() != v1::JOB_STATE_QUEUED || job.later()) continue;
    const auto& pf = reader.of(job.bed_id());
    if (pf.bed) job.set_bed_title(pf.bed->title());
    auto ready = queue::bedReady(pf);
    if (!ready.empty() && ready != "slicing") continue;
    const queue::Asks asks(pf);
    for (const auto& p : loaded) {
      // Only the lasting reasons decide a line: the passing ones need not be built.
      auto v = queue::standingOn(looks, asks, job.target(), p);
      if (!v || !v->fed.lasting.empty()) continue;
      auto* line = job.add_lines();
      line->set_printer_id(p.p.id());
      line->set_place(++count[p.p.id()]);
    }
  }
}

bool ended(const v1::Job& j) {
  return j.state() == v1::JOB_STATE_SUCCEEDED || j.state() == v1::JOB_STATE_FAILED ||
         j.state() == v1::JOB_STATE_CANCELED;
}

// Where a print that is not in the queue is instead, in a few words: "has ended (it
// succeeded)", "is printing now"; empty for a queued one.
std::string whereInstead(const v1::Job& j) {
  switch (j.state()) {
    case v1::JOB_STATE_QUEUED:
      return "";
    case v1::JOB_STATE_STARTING:
      return "is starting on a printer now";
    case v1::JOB_STATE_PRINTING:
      return "is printing now";
    case v1::JOB_STATE_PAUSED:
      return "is paused on its printer";
    case v1::JOB_STATE_SUCCEEDED:
      return "has ended (it succeeded)";
    case v1::JOB_STATE_FAILED:
      return "has ended (it failed)";
    case v1::JOB_STATE_CANCELED:
      return "has ended (it was cancelled)";
    default:
      return "is not in the queue";
  }
}

// The refusal of a cancel or a move (verb) the store turned down, said from what the
// print is now: the store's refusal names only its id. None for a print still queued,
// or one that cannot be read.
std::optional<base::Error> notQueued(Server& s, const base::Context& ctx, std::string_view id, std::string_view verb) {
  auto job = s.st().Job(ctx, id);
  if (!job && base::is(job.error(), store::ErrNotFound)) return base::notFound(fmt::format("there is no print {}", id));
  if (!job) return std::nullopt;
  const std::string instead = whereInstead(*job);
  if (instead.empty()) return std::nullopt;
  if (ended(*job)) return base::precondition(fmt::format("that print {}, so there is nothing to {}", instead, verb));
  return base::precondition(fmt::format("that print {}, so there is nothing to {} in the queue: stop it on its printer "
                                        "instead",
                                        instead, verb));
}

// The refusal of a move whose print is queued but whose place is not there: before
// names itself, or a print not waiting in the part of the queue asked for.
std::optional<base::Error> noPlace(Server& s, const base::Context& ctx, const v1::MoveJobRequest& m) {
  if (m.before_job_id().empty()) return std::nullopt;
  if (m.before_job_id() == m.job_id()) return base::precondition("a print cannot go before itself");
  auto before = s.st().Job(ctx, m.before_job_id());
  if (!before && base::is(before.error(), store::ErrNotFound)) {
    return base::notFound(fmt::format("there is no print {} to go before", m.before_job_id()));
  }
  if (!before) return std::nullopt;
  const std::string part = m.later() ? "Later" : "Ready";
  if (const std::string instead = whereInstead(*before); !instead.empty()) {
    return base::precondition(fmt::format("the print it should go before {}: name one that waits in {}", instead, part));
  }
  if (before->later() != m.later()) {
    return base::precondition(fmt::format("the print it should go before waits in {}, not in {}",
                                          before->later() ? "Later" : "Ready", part));
  }
  return std::nullopt;
}

// The refusal of a retry whose bed is gone (a going back to a version without it, or a
// delete), naming the newest version of its set that holds it; the detail is the
// request that goes back to it, for a client to offer.
base::Error bedRemoved(Server& s, const base::Context& ctx, const std::string& bedID) {
  const base::Error gone =
      base::precondition("marked failed, but not queued again: its bed was removed, and no version of its set holds it");
  auto group = s.st().GroupOf(ctx, bedID);
  if (!group) return gone;
  auto versions = s.st().BedVersions(ctx, *group);
  if (!versions) return gone;
  for (const auto& v : versions->first) {
    auto state = s.st().VersionState(ctx, *group, v.number());
    if (!state || std::none_of(state->beds().begin(), state->beds().end(),
                               [&](const v1::Bed& b) { return b.id() == bedID; })) {
      continue;
    }
    base::Error e = base::precondition(fmt::format("marked failed, but not queued again: its bed was removed; version "
                                                   "{} of its set holds it, and going back to it brings the bed back",
                                                   v.number()));
    v1::RestoreBedVersionRequest back;
    back.set_group_id(*group);
    back.set_number(v.number());
    if (auto d = wire::toDetail(back)) e.addDetail(std::move(*d));
    return e;
  }
  return gone;
}

}  // namespace

base::Result<connect::Response<v1::ListQueueResponse>> queueService::ListQueue(
    const base::Context& ctx, const connect::Request<v1::ListQueueRequest>&) {
  auto jobs = s->st().Queue(ctx);
  if (!jobs) return base::fail(connectErr(jobs.error()));
  queueLines(*s, ctx, *jobs);
  // The titles the lines did not read with their beds (Later, starting), alone and
  // at once: a bed read whole costs its items, tags, slice and print history, once
  // per queued bed. A title is never empty, so an empty one is unread.
  std::vector<std::string> bedIDs;
  for (const auto& j : *jobs) {
    if (!j.bed_id().empty() && j.bed_title().empty()) bedIDs.push_back(j.bed_id());
  }
  std::sort(bedIDs.begin(), bedIDs.end());
  bedIDs.erase(std::unique(bedIDs.begin(), bedIDs.end()), bedIDs.end());
  auto titles = s->st().BedTitles(ctx, bedIDs);
  if (!titles) return base::fail(connectErr(titles.error()));
  for (auto& j : *jobs) {
    if (auto it = titles->find(j.bed_id()); it != titles->end()) j.set_bed_title(it->second);
  }
  {
    base::MutexLock g(s->mu());
    const auto& waiting = s->dispatch().waiting;
    for (auto& j : *jobs) {
      if (j.state() != v1::JOB_STATE_QUEUED || j.later()) continue;
      auto it = waiting.find(j.id());
      if (it == waiting.end()) continue;
      j.set_waiting(it->second.why);
      for (const auto& c : it->second.codes) j.add_waiting_on_codes(c);
    }
  }
  v1::ListQueueResponse out;
  for (auto& j : *jobs) *out.add_jobs() = std::move(j);
  return answer(std::move(out));
}

base::Result<connect::Response<v1::EnqueueResponse>> queueService::Enqueue(
    const base::Context& ctx, const connect::Request<v1::EnqueueRequest>& req) {
  const auto& m = req.msg;
  if (m.bed_ids_size() == 0) return base::fail(base::invalid("say which beds to queue"));
  std::vector<std::string> ids(m.bed_ids().begin(), m.bed_ids().end());
  // One transaction for all the beds (the slices feature checks each first).
  auto jobs = TARVO_TRY(s->beds().queueBeds(ctx, ids, std::max(1, m.count()), !m.later(), m.front()));
  v1::EnqueueResponse out;
  for (auto& j : jobs) *out.add_jobs() = std::move(j);
  return answer(std::move(out));
}

base::Result<connect::Response<v1::MoveJobResponse>> queueService::MoveJob(
    const base::Context& ctx, const connect::Request<v1::MoveJobRequest>& req) {
  const auto& m = req.msg;
  if (auto st = s->st().MoveJob(ctx, m.job_id(), m.before_job_id(), m.later()); !st) {
    // The print itself, else the place it should go; else a failure of the database.
    auto why = notQueued(*s, ctx, m.job_id(), "move");
    if (!why) why = noPlace(*s, ctx, m);
    return base::fail(why.value_or(connectErr(st.error())));
  }
  s->publishChange(v1::TOPIC_QUEUE);
  s->nudge();
  return answer(v1::MoveJobResponse());
}

base::Result<connect::Response<v1::CancelJobResponse>> queueService::CancelJob(
    const base::Context& ctx, const connect::Request<v1::CancelJobRequest>& req) {
  const auto& id = req.msg.job_id();
  if (auto st = s->st().CancelQueuedJob(ctx, id); !st) {
    return base::fail(notQueued(*s, ctx, id, "cancel").value_or(connectErr(st.error())));
  }
  auto job = s->st().Job(ctx, id);
  if (!job) return base::fail(connectErr(job.error()));
  s->publishChange(v1::TOPIC_QUEUE, id);
  if (!job->bed_id().empty()) s->bedsChanged(job->bed_id());
  v1::CancelJobResponse out;
  *out.mutable_job() = std::move(*job);
  return answer(std::move(out));
}

base::Result<connect::Response<v1::MarkFailedResponse>> queueService::MarkFailed(
    const base::Context& ctx, const connect::Request<v1::MarkFailedRequest>& req) {
  const auto& m = req.msg;
  auto job = s->st().Job(ctx, m.job_id());
  if (!job) return base::fail(connectErr(job.error()));
  bool pending = s->tracking().stopAsked(m.job_id());
  if (!ended(*job) && pending) job = TARVO_TRY(s->tracking().awaitEnd(ctx, m.job_id(), 20s));
  if (m.retry() && job->bed_id().empty()) {
    return base::fail(
        base::precondition("tarvo did not start this print, so it has nothing to send again: queue its file instead"));
  }
  if (!ended(*job)) {
    const std::string instead = whereInstead(*job);
    return base::fail(base::precondition(fmt::format("that print {}: only a print that has ended can be marked failed",
                                                     instead.empty() ? "waits in the queue" : instead)));
  }
  auto marked = s->st().MarkFailed(ctx, m.job_id(), m.note());
  if (!marked) return base::fail(base::precondition(marked.error().text()));
  v1::MarkFailedResponse out;
  *out.mutable_job() = *marked;
  auto publish = [&] { s->publishChange(v1::TOPIC_JOBS, marked->id()); };
  if (m.retry()) {
    // The job is marked failed whatever becomes of its retry: the change is
    // published on every road, and a retry not queued is the caller's to hear.
    auto unreadable = [&](const base::Error& e) {
      publish();
      return base::fail(base::Error(connectErr(e).code(),
                                    "marked failed, but its bed cannot be read to queue it again: " + e.text()));
    };
    auto bed = s->st().Bed(ctx, marked->bed_id());
    if (!bed && base::is(bed.error(), store::ErrNotFound)) {
      publish();
      return base::fail(bedRemoved(*s, ctx, marked->bed_id()));
    }
    if (!bed) return unreadable(bed.error());
    // The reprinted copies carry the uids the failed print cut.
    if (!marked->slice_id().empty()) {
      if (auto sl = s->st().Slice(ctx, marked->slice_id())) {
        s->slices().restoreUids(ctx, *bed, *sl);
        bed = s->st().Bed(ctx, marked->bed_id());
        if (!bed) return unreadable(bed.error());
      }
    }
    auto sliceable = s->slices().sliceBeforeUids(ctx, *bed);
    if (sliceable) sliceable = s->beds().sliceReady(ctx, *bed);
    if (!sliceable) {
      publish();
      return base::fail(sliceable.error());
    }
    store::NewJob nj;
    nj.BedID = bed->id();
    nj.Name = marked->name();
    nj.Count = 1;
    nj.Front = true;
    nj.RetryOf = *marked;
    auto retry = s->st().Enqueue(ctx, nj);
    if (!retry || retry->empty()) {
      publish();
      std::string why = retry ? "nothing was queued" : retry.error().text();
      return base::fail(base::Error(base::Code::Internal, "marked failed, but its retry could not be queued: " + why));
    }
    *out.mutable_retry() = (*retry)[0];
    s->bedsChanged(bed->id());
  }
  publish();
  return answer(std::move(out));
}

base::Result<Dispatch::HandedOff> Dispatch::handOff(const base::Context& ctx, const std::string& id) {
  auto job = u_.jobs.Job(ctx, id);
  if (!job) return base::fail(connectErr(job.error()));
  if (job->state() != v1::JOB_STATE_QUEUED) {
    return base::fail(base::precondition("that print is not waiting in the queue"));
  }
  if (job->later()) {
    return base::fail(base::precondition("that print is in Later: move it up to Ready first"));
  }
  auto bed = u_.bedRows.Bed(ctx, job->bed_id());
  if (!bed) return base::fail(base::precondition("its bed is gone"));
  auto pf = printFromBed(ctx, *bed);
  std::optional<v1::Slice> slice;
  std::string why = queue::bedReady(pf);
  if (why.empty()) {
    if (pf.perModel) {
      for (const auto& v : pf.variants) {
        if (v.slice && v.slice->state() == v1::SLICE_STATE_READY) {
          slice = v.slice;
          break;
        }
      }
    } else {
      slice = pf.slice;
    }
  }
  if (!slice) {
    return base::fail(base::precondition("it cannot go yet: " + (why.empty() ? "slicing" : why)));
  }
  std::string name = queue::printName(bed->title(), id);
  if (auto st = u_.jobs.StartingJob(ctx, id, "", slice->id(), bed->title(), name + ".gcode.3mf", name, "", nullptr);
      !st) {
    return base::fail(connectErr(st.error()));
  }
  {
    base::MutexLock g(u_.lock.mu());
    starting[id] = u_.clock.nowMs();
    handedOff[id] = true;
  }
  u_.log.info("queue: handed to Bambu Connect", "job", id);
  u_.slices.renewUids(ctx, bed->id(), *slice);
  u_.events.bedsChanged(bed->id());
  auto again = u_.jobs.Job(ctx, id);
  if (!again) return base::fail(connectErr(again.error()));
  return HandedOff{std::move(*again), slice->output_sha256(), name};
}

base::Result<connect::Response<v1::HandOffResponse>> queueService::HandOff(
    const base::Context& ctx, const connect::Request<v1::HandOffRequest>& req) {
  auto handed = TARVO_TRY(s->dispatch().handOff(ctx, req.msg.job_id()));
  v1::HandOffResponse out;
  *out.mutable_job() = std::move(handed.job);
  out.set_sha256(std::move(handed.sha256));
  out.set_name(std::move(handed.name));
  return answer(std::move(out));
}

}  // namespace tarvo::server
