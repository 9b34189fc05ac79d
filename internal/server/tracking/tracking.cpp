/*
 * Follows each print through the printers' reports and keeps job rows, samples, plate marks and
 * live records in step with it. Each report the agents pass on runs trackOnce, which finds the
 * printer's active job and starts it, updates it, adopts a handed-off one or records a print begun
 * elsewhere. When the status says the print is over, end combines the verdict with any stop a
 * person asked for, stores the result and then tells the listeners. Sample times and asked stops
 * live under the server lock; the count of ends has its own mutex, on which awaitEnd waits.
 */
#include "internal/server/tracking/tracking.h"

#include <mutex>

#include "internal/bambu/printer.h"
#include "internal/server/agents/agents.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/eventlog.h"
#include "internal/server/events.h"
#include "internal/server/live.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace tracking {
namespace {

constexpr int64_t kSampleEvery = 60000;

// These two codes say the print was canceled and do not count as a fault; canceled, faulted and
// stopText all rest on this test.
bool cancelCode(const v1::PrinterError& e) {
  auto key = bambu::codeKey(e.code());
  return key == "0300400C" || key == "0500400E";
}

std::string wordsOf(const v1::PrinterError& e) {
  if (e.message().empty()) return e.code();
  return e.message() + " (" + e.code() + ")";
}

// Whether a hand-off job may be the print this printer started: it still waits
// for a printer, was sliced for this printer's model (or for none named, or the
// printer names none), and its bed may print here when it names its printers.
bool handOffFits(const store::ActiveJob& a, const v1::Printer& p) {
  const v1::Job& j = a.Job;
  if (j.state() != v1::JOB_STATE_STARTING || !j.printer_id().empty()) return false;
  const std::string& model = j.slice().model();
  if (!model.empty() && !p.model().empty() && model != p.model()) return false;
  return j.target().printer_ids().empty() || printsOn(j.target(), p);
}

}  // namespace

// Any one match is enough. Empty stored fields are skipped, since an empty file name would be
// found in every path, and a task id of "0" identifies nothing. A stored "bracket.3mf" matches a
// reported "/cache/bracket.3mf".
bool samePrint(const store::ActiveJob& job, const v1::CurrentPrint* print) {
  if (!print) return false;
  if (!job.Subtask.empty() && job.Subtask == print->name()) return true;
  if (!job.TaskID.empty() && job.TaskID != "0" && job.TaskID == print->task_id()) return true;
  return !job.FileName.empty() && print->file().find(job.FileName) != std::string::npos;
}

// A job matching the print by name, task or file wins at once, wherever it stands in the list.
// Failing that, a sole fitting job is taken; with two or more there is no telling which it is, so
// none is.
std::optional<store::ActiveJob> handedOffFor(const std::vector<store::ActiveJob>& active, const v1::Printer& p,
                                             const v1::CurrentPrint& print) {
  std::vector<const store::ActiveJob*> candidates;
  for (const auto& a : active) {
    if (!handOffFits(a, p)) continue;
    if (samePrint(a, &print)) return a;
    candidates.push_back(&a);
  }
  if (candidates.size() == 1) return *candidates.front();
  return std::nullopt;
}

std::string errorText(const v1::Printer& p) {
  if (p.errors().empty()) return "the printer reported a failure";
  std::string out;
  for (const auto& e : p.errors()) {
    if (!out.empty()) out += "; ";
    out += wordsOf(e);
  }
  return out;
}

std::string stopText(const v1::Printer& p) {
  std::string out;
  for (const auto& e : p.errors()) {
    // The cancel itself is already said by "stopped", so just the other errors are added.
    if (cancelCode(e)) continue;
    if (!out.empty()) out += "; ";
    out += wordsOf(e);
  }
  return out.empty() ? "stopped" : "stopped while the printer reported: " + out;
}

bool canceled(const v1::Printer& p) {
  for (const auto& e : p.errors()) {
    if (cancelCode(e)) return true;
  }
  return false;
}

bool faulted(const v1::Printer& p) {
  for (const auto& e : p.errors()) {
    if (!cancelCode(e)) return true;
  }
  return false;
}

// IDLE counts as a stop, since it is asked about a job that was under way. FAILED is a cancel only
// when a cancel code stands alone: together with a real fault, or with no errors at all, it is a
// failure. Other statuses, offline among them, leave the job open.
std::optional<Verdict> verdictOf(const v1::Printer& next) {
  switch (next.status()) {
    case v1::PRINTER_STATUS_IDLE: return Verdict{v1::JOB_STATE_CANCELED, "stopped"};
    case v1::PRINTER_STATUS_FINISHED: return Verdict{v1::JOB_STATE_SUCCEEDED, ""};
    case v1::PRINTER_STATUS_FAILED:
      if (canceled(next) && !faulted(next)) return Verdict{v1::JOB_STATE_CANCELED, "stopped"};
      return Verdict{v1::JOB_STATE_FAILED, errorText(next)};
    default: return std::nullopt;
  }
}

Verdict withStop(Verdict v, const std::optional<Stop>& stop, const v1::Printer& next) {
  // A print that finished stays a success even if a stop was asked for too late.
  if (!stop || v.State == v1::JOB_STATE_SUCCEEDED) return v;
  Verdict out;
  out.EndedBy = "person";
  if (stop->Failed) {
    out.State = v1::JOB_STATE_FAILED;
    // For example, a stop marked Failed with no note on an IDLE printer gives a FAILED job with
    // the text "stopped", ended by "person".
    out.Text = stop->Note.empty() ? v.Text : stop->Note;
  } else {
    out.State = v1::JOB_STATE_CANCELED;
    out.Text = stop->Note.empty() ? stopText(next) : stop->Note;
  }
  return out;
}

}  // namespace tracking

Tracking::Tracking(Uses uses) : u_(uses) {
  // The hook holds this object's address, so the object must stay in place as long as agents may
  // report.
  u_.agents.followReport = [this](const base::Context& ctx, const v1::Printer& prev, v1::Printer& next) {
    track(ctx, prev, next);
    // track changes the live record, for instance its job id, plate and stopped flag. Reading it
    // again lets logChanges see that, and the caller too, as next is its own record.
    if (auto tracked = u_.live.printer(next.id())) next = std::move(*tracked);
    logChanges(ctx, prev, next);
  };
}

void Tracking::endRecorded() {
  base::MutexLock g(endsMu_);
  // A count and not a flag, so that each waiter can compare it with the value it saw itself.
  ++ends_;
  endsCv_.notify_all();
}

base::Result<v1::Job> Tracking::awaitEnd(const base::Context& ctx, std::string_view jobID,
                                         std::chrono::milliseconds limit) {
  auto timed = base::Context::withClock(ctx, u_.clock);
  auto [wait, cancel] = base::Context::withTimeout(timed, limit);
  // Ends the timeout context on every way out of the loop.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  for (;;) {
    uint64_t seen;
    {
      base::MutexLock g(endsMu_);
      seen = ends_;  // before the read: an end recorded after it wakes the wait below
    }
    auto job = u_.jobs.Job(ctx, jobID);
    if (!job) return base::fail(connectErr(job.error()));
    auto st = job->state();
    if (st == v1::JOB_STATE_SUCCEEDED || st == v1::JOB_STATE_FAILED || st == v1::JOB_STATE_CANCELED) return job;
    // Looks at the caller's context, not the timed one: the caller's end is an error, while a
    // passed limit returns the job as read.
    if (ctx.done()) return base::fail(ctx.cause());
    base::UniqueLock l(endsMu_);
    // An end of any job wakes this. If seen was 4 and another job's end makes it 5, the loop reads
    // this job again, finds it still printing and waits on from 5.
    if (!wait.waitFor(l, endsCv_, [&]() REQUIRES(endsMu_) { return ends_ != seen; })) {
      if (ctx.done()) return base::fail(ctx.cause());
      return job;
    }
  }
}

void Tracking::track(const base::Context& ctx, const v1::Printer& prev, const v1::Printer& next) {
  trackOnce(ctx, prev, next, 0);
}

// depth is 0 for a report and 1 for the second pass after an adoption. Adopting needs depth 0, so
// the recursion stops there.
void Tracking::trackOnce(const base::Context& ctx, const v1::Printer& prev, const v1::Printer& next, int depth) {
  auto active = u_.jobs.ActiveJobs(ctx);
  if (!active) {
    u_.log.error("tracker: read active jobs", "error", active.error());
    return;
  }
  std::optional<store::ActiveJob> job;
  // A hand-off job still waiting for a printer has no printer id and is not found here;
  // handedOffFor looks for it further down.
  for (const auto& a : *active) {
    if (a.Job.printer_id() == next.id()) {
      job = a;
      break;
    }
  }
  const v1::CurrentPrint* print = next.has_current() ? &next.current() : nullptr;
  int64_t now = u_.clock.nowMs();
  // The first layer's colour check.
  if (job && print && listeners.printing) listeners.printing(next, job->Job.id(), job->Job.name());

  auto st = next.status();
  if ((st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING || st == v1::PRINTER_STATUS_PAUSED) &&
      print) {
    if (job && job->Job.state() == v1::JOB_STATE_STARTING) {
      // Another name is just a warning: the job was already given to this printer, so its print is
      // taken as the job's.
      if (!tracking::samePrint(*job, print)) {
        u_.log.warn("tracker: started print reports another name", "job", job->Job.id(), "printer", next.id(),
                     "name", print->name());
      }
      if (auto saved = u_.jobs.JobPrinting(ctx, job->Job.id(), now, print->task_id(), print->name()); !saved) {
        u_.log.error("tracker: record the print started", "job", job->Job.id(), "error", saved.error());
      }
      if (listeners.started) listeners.started(job->Job.id());
      plateUsed(ctx, next.id());
      setCurrentJob(next.id(), job->Job.id());
      u_.events.publishChange(v1::TOPIC_QUEUE, job->Job.id());
      u_.events.publishChange(v1::TOPIC_JOBS, job->Job.id());
      u_.events.publishChange(v1::TOPIC_BEDS, job->Job.bed_id());
      return;
    }
    // Only a job past STARTING gets here. Clearing job below lets the new print go on to the
    // hand-off and outside cases.
    if (job && !tracking::samePrint(*job, print)) {
      // Another print took its place before this one was seen to end.
      (void)u_.jobs.EndJob(ctx, job->Job.id(), v1::JOB_STATE_CANCELED,
                          "another print started before this one was seen to end", "printer");
      endRecorded();
      u_.events.publishChange(v1::TOPIC_JOBS, job->Job.id());
      job.reset();
    }
    if (job) {
      setCurrentJob(next.id(), job->Job.id());
      auto state = st == v1::PRINTER_STATUS_PAUSED ? v1::JOB_STATE_PAUSED : v1::JOB_STATE_PRINTING;
      const auto& j = job->Job;
      // Progress is written when a figure moved, but the jobs topic is published just for a change
      // of state, such as printing to paused.
      if (state != j.state() || print->percent() != j.percent() || print->layer() != j.layer() ||
          print->total_layers() != j.total_layers()) {
        // The next report writes it again.
        (void)u_.jobs.JobProgress(ctx, j.id(), state, print->percent(), print->layer(), print->total_layers());
        if (state != j.state()) u_.events.publishChange(v1::TOPIC_JOBS, j.id());
      }
      sample(ctx, j.id(), next, false);
      return;
    }
    // Tried before the print is recorded as an outside one, or a handed-off job would get a second
    // row. If the adoption fails, the print does fall through to that.
    if (auto handed = tracking::handedOffFor(*active, next, *print); handed && depth == 0) {
      if (u_.jobs.AdoptJob(ctx, handed->Job.id(), next.id())) {
        u_.log.info("tracker: a print from Bambu Connect started", "printer", next.name(), "job", handed->Job.id());
        if (listeners.handOffSeen) listeners.handOffSeen(handed->Job.id());
        u_.changers.recordBuildPlate(ctx, handed->Job.id(), next);
        // The second pass reads the active jobs afresh and finds the adopted one under this
        // printer, so it is started by the same path as any other job.
        trackOnce(ctx, prev, next, depth + 1);
        return;
      }
    }
    auto ext = u_.jobs.ExternalJob(ctx, next.id(), print->name(), print->name(), print->task_id(), now);
    if (!ext) {
      u_.log.error("tracker: record external print", "error", ext.error());
      return;
    }
    u_.log.info("tracker: print started outside tarvo", "printer", next.name(), "name", print->name(), "job",
                 ext->id());
    plateUsed(ctx, next.id());
    u_.changers.recordBuildPlate(ctx, ext->id(), next);
    setCurrentJob(next.id(), ext->id());
    // The settings are asked of the printer's agent, so without one there is nobody to ask.
    if (!next.agent().empty()) {
      v1::ConnectResponse cmd;
      auto* f = cmd.mutable_fetch_settings();
      f->set_printer_id(next.id());
      f->set_job_id(ext->id());
      f->set_subtask_name(print->name());
      (void)u_.agents.send(next.agent(), std::move(cmd));  // the settings are only extra detail
    }
    u_.events.publishChange(v1::TOPIC_JOBS, ext->id());
    return;
  }
  // A STARTING job is left alone: its printer may still show IDLE or FINISHED from before, which
  // would end a print that has not begun.
  if (job && job->Job.state() != v1::JOB_STATE_STARTING) end(ctx, *job, prev, next);
}

void Tracking::end(const base::Context& ctx, const store::ActiveJob& job, const v1::Printer& prev,
                   const v1::Printer& next) {
  auto verdict = tracking::verdictOf(next);
  // Comes before stopOf, which forgets the stop it returns; a report without a verdict must leave
  // the stop for the real end.
  if (!verdict) return;
  auto v = tracking::withStop(*verdict, stopOf(job.Job.id()), next);
  // Taken from the earlier record, as the final one may no longer carry the print. It is forced
  // past the minute's gap and must precede the erase below, since sample writes lastSample again.
  sample(ctx, job.Job.id(), prev, true);
  if (auto st = u_.jobs.EndJob(ctx, job.Job.id(), v.State, v.Text, v.EndedBy); !st) {
    u_.log.error("tracker: end job", "error", st.error());
    return;
  }
  {
    base::MutexLock g(u_.lock.mu());
    lastSample.erase(job.Job.id());
    // The pointer leads into the live records and is used under the lock only. The flag makes
    // statusWords say "stopped" instead of "failed".
    if (auto* live = u_.live.printerLocked(next.id())) live->set_stopped(v.State == v1::JOB_STATE_CANCELED);
  }
  // Must follow the stored end: a woken awaitEnd reads the job row at once.
  endRecorded();
  u_.log.info("tracker: print ended", "printer", next.name(), "job", job.Job.id(), "state",
               v1::JobState_Name(v.State));
  plateUsed(ctx, next.id());
  // What follows the end above: a colour check still due dropped, the plate freed
  // by a changer, the end notice, the camera questions withdrawn, the timelapse.
  v1::Job ended = job.Job;
  // The listeners get the row as read before the end, with just its state brought up to date.
  ended.set_state(v.State);
  // No notice for a person's stop, nor for a failure without an error other than a cancel code.
  const bool notice = v.EndedBy == "printer" && v.State == v1::JOB_STATE_FAILED && tracking::faulted(next);
  for (const auto& fn : listeners.ended) fn(ctx, ended, next.id(), notice);
  u_.events.publishChange(v1::TOPIC_JOBS, job.Job.id());
  u_.events.publishChange(v1::TOPIC_BEDS, job.Job.bed_id());
  u_.events.nudge();
}

void Tracking::sample(const base::Context& ctx, std::string_view jobID, const v1::Printer& p, bool force) {
  if (!p.has_current()) return;
  int64_t now = u_.clock.nowMs();
  {
    base::MutexLock g(u_.lock.mu());
    auto it = lastSample.find(jobID);
    int64_t last = it == lastSample.end() ? 0 : it->second;
    // A job without an entry has last 0, so its first sample passes. With the last at 100000, a
    // report at 159999 is skipped and one at 160000 is kept.
    if (!force && now - last < tracking::kSampleEvery) return;
    // Set before the sample is stored, so after a failed write the next try is a minute away, not
    // at the next report.
    lastSample.insert_or_assign(std::string(jobID), now);
  }
  v1::Sample smp;
  smp.set_at(now);
  smp.set_percent(p.current().percent());
  smp.set_layer(p.current().layer());
  smp.set_remaining_minutes(p.current().remaining_minutes());
  if (p.has_temperatures()) {
    smp.set_nozzle(p.temperatures().nozzle());
    smp.set_bed(p.temperatures().bed());
  }
  if (auto st = u_.jobs.AddSample(ctx, jobID, smp); !st) u_.log.error("tracker: sample", "error", st.error());
}

void Tracking::plateUsed(const base::Context& ctx, std::string_view printerID) {
  // A plate already marked as used keeps its mark, so the end of a print does not write over the
  // mark from its start. A printer with no live record is still marked.
  if (auto live = u_.live.printer(printerID); live && !live->plate_clear()) return;
  v1::PlateMark mark;
  mark.set_clear(false);
  mark.set_by("tarvo");
  mark.set_how("print");
  mark.set_note("a print started or ended on it");
  if (auto saved = u_.printers.MarkPlate(ctx, printerID, mark); !saved) {
    u_.log.error("tracker: mark the plate used", "printer", printerID, "error", saved.error());
  }
  (void)u_.live.refreshPrinter(ctx, printerID);  // a failure leaves the old record shown
}

void Tracking::setCurrentJob(std::string_view printerID, std::string_view jobID) {
  base::MutexLock g(u_.lock.mu());
  // Does nothing when the printer is unknown or its live record has no print to carry the id.
  if (auto* live = u_.live.printerLocked(printerID); live && live->has_current()) {
    live->mutable_current()->set_job_id(std::string(jobID));
  }
}

std::optional<Stop> Tracking::stopOf(std::string_view jobID) {
  base::MutexLock g(u_.lock.mu());
  auto it = stopping.find(jobID);
  if (it == stopping.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry.
  Stop out = std::move(it->second);
  stopping.erase(it);
  return out;
}

void Tracking::askStop(std::string_view jobID, Stop why) {
  base::MutexLock g(u_.lock.mu());
  // A second request for the same job replaces the first, note included.
  stopping.insert_or_assign(std::string(jobID), std::move(why));
}

void Tracking::dropStop(std::string_view jobID) {
  base::MutexLock g(u_.lock.mu());
  // The entry may be gone already if the job ended first and end took it; then there is nothing to
  // drop.
  if (auto it = stopping.find(jobID); it != stopping.end()) stopping.erase(it);
}

bool Tracking::stopAsked(std::string_view jobID) const {
  base::MutexLock g(u_.lock.mu());
  return stopping.contains(jobID);
}

}  // namespace tarvo::server
