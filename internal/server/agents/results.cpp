// The end of work a worker held: the results of slices and derives, taken once
// and only from the worker that holds the piece, and kit reads and timelapses.
#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/server/agents/agents.h"
#include "internal/server/eventlog.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/taskbook.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Settles work that workers and agents report as ended. A slice or derive result passes the same
// gates: the ledger must know the sender, the named blobs must be stored, the store records the
// first result, and then the piece leaves the ledger and a change goes out. A refusal at the first
// two gates leaves the ledger as it was. A kit read runs the other way: the asking call waits on a
// queue that the worker's answer fills, found by command id under the shared lock. A caller
// without a token gets an empty name.
std::string caller(const base::Context& ctx) {
  const store::Token* t = principal(ctx);
  return t ? t->Name : std::string();
}

// Every blob a result names must be stored, or the result would point at nothing.
base::Status stored(store::SettingsArea& kept, const base::Context& ctx, const std::vector<std::string>& hashes) {
  for (const auto& h : hashes) {
    // An empty hash is a field the result left unset, such as a slice without a thumbnail.
    if (h.empty()) continue;
    auto b = kept.GetBlob(ctx, h);
    if (b) continue;
    // Only a lookup that says not found blames the result; another store error is passed on as
    // such, so the worker is not told its bytes are missing.
    if (base::is(b.error(), store::ErrNotFound)) {
      return base::fail(base::precondition(fmt::format("the result names bytes the server does not have: {}", h)));
    }
    return base::fail(connectErr(b.error()));
  }
  return {};
}

base::Error notYours(std::string_view what) {
  return base::Error(base::Code::PermissionDenied,
                     fmt::format("this {} was not handed to this worker, so its result is not taken", what));
}

}  // namespace

// The store decides which result counts, so the ledger changes only after the store has answered.
base::Status Agents::finishSlice(const base::Context& ctx, const v1::FinishSliceRequest& req) {
  Agents& ag = *this;
  std::string by = caller(ctx);
  // True for a former holder as well, so a worker whose slice was handed on during its absence can
  // still deliver it first.
  if (!ag.mayFinishWork(req.slice_id(), by)) {
    // Not this worker's: a late repeat of a finished slice is answered as taken,
    // anything else is refused and changes nothing.
    auto sl = u_.sliceRows.Slice(ctx, req.slice_id());
    if (!sl) return base::fail(connectErr(sl.error()));
    if (sl->state() == v1::SLICE_STATE_READY || sl->state() == v1::SLICE_STATE_FAILED) {
      u_.log.warn("work: a slice was finished again; the first result stands", "slice", req.slice_id(), "by", by,
                   "ok", req.ok());
      return {};
    }
    u_.log.warn("work: a result from a worker that does not hold the slice", "slice", req.slice_id(), "by", by);
    return base::fail(notYours("slice"));
  }
  // Checked before the store records anything: a refusal here leaves the slice held by its worker,
  // which can store the bytes and send the result again.
  std::vector<std::string> named{req.output_sha256(), req.thumbnail_sha256()};
  for (const auto& c : req.copies()) named.push_back(c.engraved_sha256());
  TARVO_TRY(stored(u_.values, ctx, named));
  if (auto st = u_.sliceRows.FinishSlice(ctx, req); !st) {
    if (base::is(st.error(), store::ErrFinishedAlready)) {
      u_.log.warn("work: a slice was finished again; the first result stands", "slice", req.slice_id(), "by", by,
                   "ok", req.ok());
      // Only the sender's own entry goes. When the slice has passed to another worker, that
      // worker's entry stays.
      if (auto h = ag.workHolder(req.slice_id()); h && h->worker == by) ag.dropWork(req.slice_id(), workNow(u_.clock));
      return {};
    }
    // A slice that is gone is finished all the same: its holder lets go of it.
    if (!base::is(st.error(), store::ErrNotFound)) return base::fail(connectErr(st.error()));
  }
  // The drop gives the present holder, which need not be the sender. Example: A drops out, the
  // slice goes to B, then A returns with the result; B's entry is removed and B is told to stop.
  if (auto held = ag.dropWork(req.slice_id(), workNow(u_.clock)); held && *held != by) {
    v1::ConnectResponse cancel;
    cancel.mutable_cancel_slices()->add_slice_ids(req.slice_id());
    if (auto st = ag.send(*held, std::move(cancel)); !st) {
      u_.log.debug("work: cancel a slice finished elsewhere", "worker", *held, "error", st.error());
    }
  }
  u_.log.info("slice finished", "slice", req.slice_id(), "ok", req.ok(), "error", req.error());
  // Only a good result counts for the task book; the steps after it run for a failed slice too.
  if (req.ok()) u_.taskBook.finished();
  u_.slices.sliceFinished(ctx, req.slice_id());
  u_.events.publishChange(v1::TOPIC_SLICES, req.slice_id());
  u_.events.publishChange(v1::TOPIC_QUEUE);
  u_.events.nudge();
  return {};
}

base::Status Agents::finishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& req) {
  Agents& ag = *this;
  std::string by = caller(ctx);
  // Former holders pass here too. Otherwise a derive that is no longer pending is answered as a
  // repeat, and a pending one is refused.
  if (!ag.mayFinishWork(req.revision_id(), by)) {
    auto rev = u_.entries.Revision(ctx, req.revision_id());
    if (!rev) return base::fail(connectErr(rev.error()));
    if (rev->derive_state() != v1::DERIVE_STATE_PENDING) {
      u_.log.warn("work: a derive was finished again; the first result stands", "revision", req.revision_id(), "by",
                   by, "ok", req.ok());
      return {};
    }
    u_.log.warn("work: a result from a worker that does not hold the derive", "revision", req.revision_id(), "by", by);
    return base::fail(notYours("part"));
  }
  TARVO_TRY(stored(u_.values, ctx, {req.thumbnail_sha256(), req.preview_sha256()}));
  if (auto st = u_.entries.FinishDerive(ctx, req); !st) {
    if (base::is(st.error(), store::ErrFinishedAlready)) {
      u_.log.warn("work: a derive was finished again; the first result stands", "revision", req.revision_id(), "by",
                   by, "ok", req.ok());
      if (auto h = ag.workHolder(req.revision_id()); h && h->worker == by) {
        ag.dropWork(req.revision_id(), workNow(u_.clock));
      }
      return {};
    }
    // A revision the store no longer knows is never finished: it leaves the ledger.
    if (base::is(st.error(), store::ErrNotFound)) ag.dropWork(req.revision_id(), workNow(u_.clock));
    // Other store errors leave the ledger entry in place, so the worker still holds the derive and
    // can send its result again.
    return base::fail(connectErr(st.error()));
  }
  // Removes the entry whoever holds it now. Passing the time starts the limit of that worker's
  // next piece at once.
  ag.dropWork(req.revision_id(), workNow(u_.clock));
  if (req.ok()) u_.taskBook.finished();
  // The result is already recorded, so a failed lookup does not fail the call; the change then
  // goes out without an entry id.
  auto entry = u_.entries.EntryIDOfRevision(ctx, req.revision_id());
  u_.events.publishChange(v1::TOPIC_LIBRARY, entry ? *entry : std::string());
  u_.events.publishChange(v1::TOPIC_BEDS);
  u_.events.nudge();
  return {};
}

// Asks a worker to read the kit's file with Bambu Studio's presets, and awaits its
// answer.
base::Result<std::vector<v1::KitPreset>> Agents::readKit(const base::Context& ctx, const v1::WorkFile& file) {
  std::string worker = readyWorker();
  if (worker.empty()) {
    return base::fail(base::Error(base::Code::Unavailable,
                                  "tarvo reads a kit's preset with Bambu Studio's own presets, on the computer that "
                                  "slices, and none is connected"));
  }
  std::string id = uid::ID();
  // Room for one is enough: finishPreset removes the call before it pushes, so at most one answer
  // arrives.
  auto done = std::make_shared<base::Queue<v1::FinishPresetRequest>>(1);
  {
    // Entered before the command is sent, because an answer that finds no entry is dropped.
    base::MutexLock g(u_.lock.mu());
    presetCalls[id] = PresetCall{worker, done};
  }
  // Removes the call on every way out from here: failed send, timeout, cancelled caller or answer.
  // After an answer the entry is already gone and the erase does nothing.
  struct Forget {
    Agents& a;
    std::string id;
    ~Forget() {
      base::MutexLock g(a.u_.lock.mu());
      a.presetCalls.erase(id);
    }
  } forget{*this, id};
  v1::ConnectResponse cmd;
  cmd.set_id(id);
  *cmd.mutable_read_preset()->mutable_file() = file;
  if (auto st = send(worker, std::move(cmd)); !st) {
    return base::fail(base::Error(base::Code::Unavailable, st.error().text()));
  }
  // The time limit is measured on the server's clock, not on whatever clock the caller's context
  // carries.
  auto timed = base::Context::withClock(ctx, u_.clock);
  auto [wait, cancel] = base::Context::withTimeout(timed, presetWait);
  auto answer = done->pop(wait);
  cancel();
  if (!answer) {
    // This asks the caller's own context, not the timed one: if it is done the caller gave up,
    // otherwise the wait ran out.
    if (ctx.done()) return base::fail(ctx.cause());
    return base::fail(base::Error(base::Code::DeadlineExceeded, "the slicer did not read the file in time"));
  }
  if (!answer->ok()) return base::fail(base::precondition(answer->error()));
  return std::vector<v1::KitPreset>(answer->presets().begin(), answer->presets().end());
}

// A worker's answer to a kit read; dropped unless that worker was asked.
void Agents::finishPreset(const base::Context& ctx, const v1::FinishPresetRequest& req) {
  std::shared_ptr<base::Queue<v1::FinishPresetRequest>> done;
  {
    base::MutexLock g(u_.lock.mu());
    auto it = presetCalls.find(req.command_id());
    if (it == presetCalls.end() || it->second.worker != callerName(ctx)) return;
    // Sharing the queue keeps it alive if readKit returns between the unlock and the push; the
    // answer is then simply never read.
    done = it->second.done;
    presetCalls.erase(it);
  }
  done->tryPush(req);
}

base::Status Agents::finishTimelapse(const base::Context& ctx, const v1::FinishTimelapseRequest& m) {
  auto job = u_.jobs.ActiveJob(ctx, m.job_id());
  if (!job) return base::fail(connectErr(job.error()));
  // Only the agent that holds the job's printer speaks for its video.
  const store::Token* tok = principal(ctx);
  auto p = u_.live.printer(job->Job.printer_id());
  // A missing token, a printer that is not live and another agent's printer all get the same
  // refusal.
  if (!tok || !p || p->agent() != tok->Name) {
    return base::fail(base::Error(base::Code::PermissionDenied, "not your printer"));
  }
  // A report without a video is a normal end: the reason is logged and the job stays unchanged.
  if (!m.has_timelapse()) {
    u_.log.info("timelapse: none", "job", m.job_id(), "why", m.error());
    return {};
  }
  const auto& t = m.timelapse();
  // Looked up before the job is changed, so that the job does not come to name bytes the server
  // lacks.
  if (!u_.values.GetBlob(ctx, t.sha256())) {
    return base::fail(base::precondition("store the video's bytes first"));
  }
  if (auto st = u_.jobs.SetJobTimelapse(ctx, m.job_id(), t); !st) return base::fail(connectErr(st.error()));
  u_.log.info("timelapse: kept", "job", m.job_id(), "name", t.name(), "bytes", t.size());
  u_.eventLog.add(ctx, job->Job.printer_id(), "timelapse", "kept its timelapse, " + t.name(), "", m.job_id());
  u_.events.publishChange(v1::TOPIC_JOBS, m.job_id());
  u_.events.publishChange(v1::TOPIC_STORAGE);
  return {};
}

}  // namespace tarvo::server
