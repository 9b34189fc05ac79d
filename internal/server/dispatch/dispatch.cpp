/*
 * Matches queued jobs with printers, sends the print commands and follows each start until it is
 * confirmed, refused or out of time. A pass of dispatch() judges the queue and calls start(),
 * which stores the job as STARTING, sends the command and leaves a task waiting for the answer.
 * The tracker's callbacks drop confirmed starts and run the colour check at the first layer;
 * expireStarts() takes up what is still open. These paths share maps under the server lock, which
 * they let go before calling the store.
 */
#include "internal/server/dispatch/dispatch.h"

#include <fmt/format.h>

#include "internal/bambu/printer.h"
#include "internal/base/codes.h"
#include "internal/names/names.h"
#include "internal/server/agents/agents.h"
#include "internal/server/beds/beds.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/eventlog.h"
#include "internal/server/printers/printers.h"
#include "internal/server/tracking/tracking.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// How long a slicing bed ahead in the queue keeps the printers it may print on.
constexpr int64_t kHoldMs = 1'200'000;
// Time for awaitStart to read a job and put it back after a bad answer, counted apart from the
// wait for that answer.
constexpr auto kReadLimit = std::chrono::seconds(10);

// How long a wrong-colour question stays open.
constexpr int64_t kColorAskMs = 6 * 3600'000;

std::string reasonOf(const base::Error& err) { return message(err); }

// For the log: 0, -1 and 2 give "[0 -1 2]", and no entries give "[]".
std::string mappingWords(const std::vector<int32_t>& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.size(); i++) out += (i ? " " : "") + std::to_string(m[i]);
  return out + "]";
}

}  // namespace

// The callbacks set here keep a bare pointer to this object, so the tracker and the beds may call
// them only while it lives.
Dispatch::Dispatch(Uses uses) : u_(uses), tasks_(uses.executor) {
  // A bed's per-model slices as the slicing feature plans and finds them: the
  // store keeps none of them on the bed itself.
  variantsOf = [this](const base::Context& ctx, const v1::Bed& bed) -> base::Result<std::vector<queue::VariantSlice>> {
    auto planned = TARVO_TRY(u_.slices.variantsOf(ctx, bed));
    std::vector<queue::VariantSlice> out;
    for (auto& v : planned) {
      queue::VariantSlice vs;
      vs.model = v.plan.model;
      vs.leftOut = v.plan.leftOut;
      // A variant planned without settings goes on with no slice, so the queue still learns of its
      // model and whether it was left out.
      if (v.plan.settings) vs.slice = std::move(v.slice);
      out.push_back(std::move(vs));
    }
    return out;
  };
  // What the tracker sees of the jobs dispatch started: the first layer's colour
  // check, the starts confirmed, and the ends that drop a check still due.
  auto& heard = u_.tracking.listeners;
  heard.printing = [this](const v1::Printer& p, std::string_view jobID, std::string_view jobName) {
    checkFeed(p, jobID, jobName);
  };
  heard.started = [this](std::string_view jobID) { startSeen(jobID); };
  heard.handOffSeen = [this](std::string_view jobID) { handOffSeen(jobID); };
  // The ends have a list of listeners, so this one is added; the callbacks above are single slots
  // and are replaced.
  heard.ended.push_back([this](const base::Context&, const v1::Job& job, std::string_view, bool) { printEnded(job.id()); });
  // A bed's page shows what each printer would feed it from, as the queue judges.
  u_.beds.feedPlans = [this](const base::Context& ctx, const v1::Bed& bed) { return feedPlans(ctx, bed); };
}

// The waiting tasks use this object's members, so they have to end before those go.
Dispatch::~Dispatch() { stop(); }

void Dispatch::stop() { tasks_.stop(); }

size_t Dispatch::awaiting() const { return tasks_.running(); }

// start() writes no handedOff entry, so a missing one reads as a start sent to a printer.
std::optional<Dispatch::Awaited> Dispatch::awaited(std::string_view jobID) const {
  base::MutexLock g(u_.lock.mu());
  auto it = starting.find(jobID);
  if (it == starting.end()) return std::nullopt;
  auto h = handedOff.find(jobID);
  return Awaited{it->second, h != handedOff.end() && h->second};
}

base::Status Dispatch::awaitStartsAgain(const base::Context& ctx) {
  auto jobs = TARVO_TRY(u_.jobs.ActiveJobs(ctx));
  int64_t now = u_.clock.nowMs();
  base::MutexLock g(u_.lock.mu());
  for (const auto& a : jobs) {
    if (a.Job.state() != v1::JOB_STATE_STARTING) continue;
    // The confirmation is awaited afresh from this start, with its full time.
    starting[a.Job.id()] = now;
    // A STARTING job without a printer was handed off. The mark gives it kHandOffMs, 30 minutes,
    // in expireStarts instead of the 8 minutes of kConfirmMs.
    handedOff[a.Job.id()] = a.Job.printer_id().empty();
  }
  return {};
}

// One pass over the queue in its order: a job goes to the first printer whose verdict is ready and
// whose start succeeds, and otherwise gets a reason to wait. If the queue or the busy printers
// cannot be read, the pass ends and the earlier reasons stay.
void Dispatch::dispatch(const base::Context& ctx) {
  // No print starts on a host whose program is being replaced.
  auto hold = u_.work.holdForWork();
  if (!hold.owns_lock()) return;
  auto q = u_.jobs.Queue(ctx);
  if (!q) {
    u_.log.error("dispatch: read queue", "error", q.error());
    return;
  }
  auto busyRead = u_.control.busyPrinters(ctx);
  if (!busyRead) {
    u_.log.error("dispatch: read jobs", "error", busyRead.error());
    return;
  }
  // Busy printers and loaded trays are read once for the whole pass, so a start made below has to
  // be added to busy by hand.
  auto busy = std::move(*busyRead);
  const auto printers = u_.live.printerList();
  const std::vector<queue::Loaded> loaded(printers.begin(), printers.end());
  const int64_t now = u_.clock.nowMs();
  auto looks = looksOf(now);
  // Only dispatch asks for a printer's own slice (its plate changer, its build plate).
  looks.sliceFor = [this, &ctx](const v1::Bed& bed, const v1::Slice& slice, const v1::Printer& p) {
    return u_.slices.sliceFor(ctx, bed, slice, p);
  };
  queue::BedPrints prints(*this, ctx);
  std::map<std::string, std::string, std::less<>> holds;  // printer id to the title of the bed holding it
  std::map<std::string, queue::Wait, std::less<>> waits;

  for (const auto& job : *q) {
    // A job set for later gets no reason to wait and holds no printer.
    if (job.state() != v1::JOB_STATE_QUEUED || job.later()) continue;
    const queue::PrintFrom& pf = prints.of(job.bed_id());
    if (auto why = queue::bedReady(pf); !why.empty()) {
      waits[job.id()] = queue::Wait{why, {}};
      // A bed still being sliced keeps its printers from the jobs behind it, but not for good:
      // updated 19 minutes ago it holds them, at 20 minutes it no longer does.
      if (why == "slicing" && pf.bed && now - pf.bed->updated_at() < kHoldMs) {
        for (const auto& p : printers) {
          // The first such bed in the queue keeps the printer; a later one does not replace its
          // title.
          if (printsOn(job.target(), p) && !holds.contains(p.id())) {
            holds[p.id()] = names::Short(pf.bed->title());
          }
        }
      }
      continue;
    }
    std::vector<queue::Verdict> verdicts;
    bool started = false;
    const queue::Asks asks(pf);
    for (const auto& lp : loaded) {
      const v1::Printer& p = lp.p;
      auto h = holds.find(p.id());
      auto v = queue::verdictOn(looks, asks, job.target(), lp, busy, h == holds.end() ? "" : h->second);
      // A printer without a verdict is not counted among those the job waits for.
      if (!v) continue;
      if (v->ready()) {
        if (auto st = start(ctx, job, pf, *v); st) {
          // Without this, the next job in the same pass could be given the same printer.
          busy.insert(p.id());
          started = true;
          break;
        } else {
          // A failed start becomes this printer's reason, and the job tries the next printer.
          v->passing = reasonOf(st.error());
        }
      }
      verdicts.push_back(std::move(*v));
    }
    if (started) continue;
    waits[job.id()] = queue::waitFor(job.target(), static_cast<int>(verdicts.size()), verdicts);
  }

  bool changed;
  {
    // The map is replaced whole, so reasons of jobs that left the queue go with it. The change is
    // published after the lock is released, and only when a reason differs.
    base::MutexLock g(u_.lock.mu());
    changed = waits != waiting;
    waiting = std::move(waits);
  }
  if (changed) u_.events.publishChange(v1::TOPIC_QUEUE);
}

// The order matters: check the trays, store the job as STARTING, send the command, and only then
// note the start and wait for its answer. A failure at any of the first three steps returns an
// error that dispatch() shows as the printer's reason.
base::Status Dispatch::start(const base::Context& ctx, const v1::Job& job, const queue::PrintFrom& pf,
                             const queue::Verdict& v) {
  const v1::Printer& p = v.printer;
  const v1::Slice& slice = *v.fed.slice;
  const v1::Bed& bed = *pf.bed;
  // The trays are checked again at the moment of starting. A refusal comes before anything is
  // stored or sent, so there is nothing to undo.
  std::string why = queue::unconfirmed(v.fed.trays, u_.clock.nowMs());
  if (why.empty()) why = queue::mismatch(v.fed.wants(), v.fed.trays);
  if (!why.empty()) {
    u_.log.warn("dispatch: not starting", "job", job.id(), "printer", p.name(), "why", why);
    return base::fail(base::precondition(why));
  }
  std::string fileName = "tarvo-" + job.id() + ".gcode.3mf";
  std::string printName = queue::printName(bed.title(), job.id());
  const v1::BuildPlateOn* plate = p.has_build_plate() ? &p.build_plate() : nullptr;
  // Stored before the command goes out, because awaitStart puts back only a job it finds STARTING.
  // If this write fails, nothing has been sent.
  TARVO_TRY(u_.jobs.StartingJob(ctx, job.id(), p.id(), slice.id(), bed.title(), fileName, printName,
                               p.has_plate_mark() ? p.plate_mark().id() : "", plate));

  v1::ConnectResponse cmd;
  auto* sp = cmd.mutable_start_print();
  sp->set_printer_id(p.id());
  sp->set_job_id(job.id());
  sp->set_url("/blobs/" + slice.output_sha256());
  sp->set_sha256(slice.output_sha256());
  sp->set_file_name(fileName);
  sp->set_subtask_name(printName);
  // A summary without a plate number, or with 0, prints plate 1.
  sp->set_plate(slice.summary().plate() > 0 ? slice.summary().plate() : 1);
  auto [useAms, mapping] = queue::amsMapping(v.fed.trays);
  sp->set_use_ams(useAms);
  for (int32_t m : mapping) sp->add_ams_mapping(m);
  sp->set_bed_type(queue::bedTypeOf(p));
  sp->set_bed_leveling(true);
  sp->set_timelapse(bambu::recordsOwnTimelapse(p.model()));

  auto pc = u_.agents.command(p.id(), job.id(), std::move(cmd));
  if (!pc) {
    // The command was not accepted, so the job goes back to the queue at once instead of waiting
    // for a confirmation.
    if (auto st = u_.jobs.Requeue(ctx, job.id(), reasonOf(pc.error())); !st) {
      // The job would stay STARTING with nothing awaiting it: keep it awaited and
      // put it back next pass.
      u_.log.error("dispatch: put back", "job", job.id(), "error", st.error());
      base::MutexLock g(u_.lock.mu());
      starting[job.id()] = u_.clock.nowMs();
      // With an empty printer id, the later failStart puts the job back without resting a printer.
      putBacks[job.id()] = {"", reasonOf(pc.error())};
    }
    return base::fail(pc.error());
  }
  {
    base::MutexLock g(u_.lock.mu());
    starting[job.id()] = u_.clock.nowMs();
  }
  u_.slices.renewUids(ctx, bed.id(), slice);
  u_.log.info("dispatch: starting", "job", job.id(), "printer", p.name(), "mapping", mappingWords(mapping),
               "build plate", queue::plateWords(p));
  expectFeed(job.id(), v.fed.wants(), v.fed.trays);
  logFeed(ctx, p.id(), job.id(), v.fed.wants(), v.fed.trays);
  if (p.has_build_plate()) {
    u_.eventLog.add(ctx, p.id(), "buildplate", "printing on " + queue::plateWords(p), "", job.id());
  }
  u_.events.publishChange(v1::TOPIC_QUEUE, job.id());
  u_.events.publishChange(v1::TOPIC_BEDS, bed.id());

  // The task outlives this call, so it takes copies of the ids and a share of the pending command,
  // not references to the job or the printer.
  spawn([this, id = job.id(), printer = p.id(), pc = *pc] { awaitStart(id, printer, pc); });
  return {};
}

void Dispatch::spawn(std::function<void()> fn) {
  // Refused once the server is going.
  (void)tasks_.spawn([fn = std::move(fn)](const base::Context&) { fn(); });
}

// Returns without touching the expected colours until a layer is printing and a tray is active, so
// a later report can still make the check.
void Dispatch::checkFeed(const v1::Printer& p, std::string_view jobID, std::string_view jobName) {
  if (p.status() != v1::PRINTER_STATUS_PRINTING || p.current().layer() <= 0) return;
  const v1::Tray* active = nullptr;
  for (const auto& t : p.trays()) {
    if (t.active()) active = &t;
  }
  std::vector<Feed> expected;
  {
    base::MutexLock g(u_.lock.mu());
    auto it = feeds.find(jobID);
    if (it == feeds.end() || !active) return;  // without an active tray the next report tries again
    // Taken out under the lock, so that of several reports one alone makes the check and at most
    // one question is asked.
    expected = std::move(it->second);
    feeds.erase(it);
  }
  // One match is enough, since a print in several colours may begin with any of them. Expecting
  // red and blue, an active blue tray passes.
  for (const auto& f : expected) {
    if (queue::trayHolds(*active, f.color, f.code)) return;
  }
  // The question waits up to hours for the person, so it runs with the inbox's
  // tasks, which end first when the server stops.
  u_.inbox.tasks().spawn([this, p, id = std::string(jobID), name = std::string(jobName), expected,
                        tray = *active](const base::Context& ctx) { wrongColor(ctx, p, id, name, expected, tray); });
}

// Pauses the print first, then logs, tells the person and waits for the answer. The outcome of the
// pause decides whether the message is a question or a call for help.
void Dispatch::wrongColor(const base::Context& ctx, const v1::Printer& p, const std::string& jobID,
                          const std::string& jobName, const std::vector<Feed>& expected, const v1::Tray& active) {
  std::string asked, slots;
  for (const auto& f : expected) {
    const v1::Tray* t = nullptr;
    for (const auto& x : p.trays()) {
      if (x.index() == f.tray) t = &x;
    }
    // The tray's own words are used while it still holds the expected colour; otherwise the colour
    // is given as the slice states it. Two expected colours are joined as "A or B".
    std::string words = t && queue::trayHolds(*t, f.color, f.code) ? queue::trayColorWords(*t) : f.color;
    asked += (asked.empty() ? "" : " or ") + words;
    slots += (slots.empty() ? "" : ", ") + queue::trayWords(f.tray);
  }
  std::string fed = queue::trayColorWords(active);
  u_.log.warn("feed: wrong color", "printer", p.name(), "job", jobID, "asked", asked, "trays", slots, "feeding",
               active.color(), "from", active.index());
  bool paused = static_cast<bool>(u_.control.pause(ctx, p.id()));
  std::string outcome = paused ? "paused it" : "could not pause it: pause it on its screen";
  u_.eventLog.add(ctx, p.id(), "color", fmt::format("printing in {}, asked for {}: {}", fed, asked, outcome),
                   "tarvo", jobID);

  reach::Message m;
  m.ID = "tarvo-color-" + uid::ID();
  m.Kind = paused ? "question" : "help";
  m.Title = fmt::format("{} is printing in {}, not {}", p.name(), fed, asked);
  m.Body = fmt::format("{} started {} in {}, but it asks for {} ({}). tarvo {} at the start.", p.name(), jobName, fed,
                       asked, slots, outcome);
  m.Urgent = true;
  m.ExpiresAt = u_.clock.nowMs() + kColorAskMs;
  m.From = reach::From{};
  m.From->App = "tarvo";
  m.From->Task = jobName;
  m.From->Reason = "a print started in the wrong color";
  // Choices are offered only for a print that was paused. Without them the function returns after
  // sending, as there is no answer to act on.
  if (paused) m.Choices = {{"resume", "I've seen to it: resume"}, {"stop", "Stop the print"}};
  auto sent = u_.inbox.Send(ctx, p.id(), m);
  if (!sent) {
    u_.log.info("feed: could not tell the person", "printer", p.name(), "error", sent.error().text());
    return;
  }
  if (m.Choices.empty()) return;
  // Awaited a little past its expiry, so that the inbox's expiry ends the wait.
  auto [wait, cancel] =
      base::Context::withTimeout(ctx, std::chrono::milliseconds(kColorAskMs) + std::chrono::minutes(10));
  auto got = u_.inbox.Await(wait, m.ID);
  cancel();
  // No answer, or one with words only (the inbox gives it as an empty choice):
  // the print stays paused.
  if (!got || !got->Given || got->Given->Choices.empty() || got->Given->Choices.front().empty()) return;
  base::Status st;
  // Two choices were offered, so anything but "stop" resumes the print.
  if (got->Given->Choices.front() == "stop") {
    if (auto stopped = u_.control.stop(ctx, p.id()); !stopped) st = base::fail(stopped.error());
  } else {
    st = u_.control.resume(ctx, p.id());
  }
  if (!st) {
    u_.log.info("feed: answer", "printer", p.name(), "error", st.error().text());
  }
}

// The expected colours stay in feeds, because the first-layer check comes after the start is
// confirmed.
void Dispatch::startSeen(std::string_view jobID) {
  base::MutexLock g(u_.lock.mu());
  if (auto it = starting.find(jobID); it != starting.end()) starting.erase(it);
}

// Drops the mark alone; the awaited start itself is removed by startSeen.
void Dispatch::handOffSeen(std::string_view jobID) {
  base::MutexLock g(u_.lock.mu());
  if (auto it = handedOff.find(jobID); it != handedOff.end()) handedOff.erase(it);
}

// A print may end before a layer with an active tray was reported, and its expected colours would
// then stay behind.
void Dispatch::printEnded(std::string_view jobID) {
  base::MutexLock g(u_.lock.mu());
  if (auto it = feeds.find(jobID); it != feeds.end()) feeds.erase(it);
}

// Runs on a task of its own and acts only on a refusal or an error. Silence and success are left
// to the tracker and expireStarts, which share the same starting entry.
void Dispatch::awaitStart(std::string jobID, std::string printerID, std::shared_ptr<PendingCommand> pc) {
  auto timed = base::Context::withClock(tasks_.context(), u_.clock);
  auto [wait, cancel] = base::Context::withTimeout(timed, std::chrono::milliseconds(kConfirmMs));
  auto answer = pc->done.pop(wait);
  cancel();
  if (!answer || answer->ok()) return;  // the expiry, or the tracker, takes it from here
  // The printer may have received the start before the connection was lost. Putting the job back
  // now could print it twice, so it stays STARTING until it is seen or runs out of time.
  if (pc->lost) {
    u_.log.warn("dispatch: a start was in hand when its client lost its connection", "job", jobID, "printer",
                 printerID);
    return;
  }
  auto [rctx, rcancel] = base::Context::withTimeout(timed, kReadLimit);
  auto job = u_.jobs.Job(rctx, jobID);
  // The job may have moved on while the answer was under way; only one still STARTING is put back.
  if (job && job->state() == v1::JOB_STATE_STARTING) {
    std::string reason = answer->refused()
                             ? "the printer refuses commands: turn on LAN Only and Developer Mode on its screen"
                             : "the printer did not start it: " + answer->error();
    (void)failStart(rctx, jobID, printerID, reason);  // logs its own failure and retries
  }
  rcancel();
}

// The store comes first and the maps after it, so a job is no longer awaited only once it is
// really back in the queue. Calling it again after a failure is the normal way to retry.
base::Status Dispatch::failStart(const base::Context& ctx, std::string_view jobID, std::string_view printerID,
                                 std::string_view reason) {
  u_.log.warn("dispatch: start failed", "job", jobID, "printer", printerID, "reason", reason);
  if (auto st = u_.jobs.Requeue(ctx, jobID, reason); !st) {
    // Dropping the awaited start now would leave the job STARTING for good and
    // its printer busy: keep it and try again next pass.
    u_.log.error("dispatch: put back", "job", jobID, "error", st.error());
    base::MutexLock g(u_.lock.mu());
    putBacks[std::string(jobID)] = {std::string(printerID), std::string(reason)};
    return st;
  }
  {
    base::MutexLock g(u_.lock.mu());
    starting.erase(std::string(jobID));
    feeds.erase(std::string(jobID));
    putBacks.erase(std::string(jobID));
    bool handed = false;
    if (auto it = handedOff.find(jobID); it != handedOff.end()) {
      handed = it->second;
      handedOff.erase(it);
    }
    // A printer rests 3 minutes after a failed start, so the next pass does not pick it at once. A
    // handed-off job had no printer chosen here, so none is rested.
    if (!handed && !printerID.empty()) cooldown[std::string(printerID)] = u_.clock.nowMs() + kCooldownMs;
  }
  u_.events.publishChange(v1::TOPIC_QUEUE, jobID);
  u_.events.nudge();
  return {};
}

// Collects the work under the lock and does it without, since failStart takes the lock itself.
// Failed put-backs are retried first, then the starts whose time is up.
void Dispatch::expireStarts(const base::Context& ctx) {
  const int64_t now = u_.clock.nowMs();
  std::vector<std::string> due;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> again;
  {
    base::MutexLock g(u_.lock.mu());
    for (const auto& [id, since] : starting) {
      auto h = handedOff.find(id);
      bool handed = h != handedOff.end() && h->second;
      // The limit itself is not yet late: a start sent 480,000 ms ago stays, one of 480,001 ms is
      // due. A handed-off job has until 1,800,000 ms.
      if (now - since > (handed ? kHandOffMs : kConfirmMs)) due.push_back(id);
    }
    for (const auto& pb : putBacks) again.push_back(pb);
    // Cool-downs that ended are of no further use.
    std::erase_if(cooldown, [now](const auto& kv) { return kv.second <= now; });
  }
  for (const auto& [id, what] : again) {
    auto job = u_.jobs.Job(ctx, id);
    // A job found in another state needs no put-back, so the retry and the awaited start are
    // dropped.
    if (job && job->state() != v1::JOB_STATE_STARTING) {
      base::MutexLock g(u_.lock.mu());
      putBacks.erase(id);
      starting.erase(id);
      continue;
    }
    (void)failStart(ctx, id, what.first, what.second);  // logs its own failure and retries
  }
  for (const auto& id : due) {
    auto job = u_.jobs.Job(ctx, id);
    if (!job || job->state() != v1::JOB_STATE_STARTING) {
      base::MutexLock g(u_.lock.mu());
      starting.erase(id);
      feeds.erase(id);
      continue;
    }
    // Looked up again, because the put-backs above or the tracker may have removed the entry since
    // the list was made.
    bool handed;
    {
      base::MutexLock g(u_.lock.mu());
      if (!starting.contains(id)) continue;  // put back above
      auto h = handedOff.find(id);
      handed = h != handedOff.end() && h->second;
    }
    // Logs its own failure and retries.
    (void)failStart(ctx, id, job->printer_id(),
                    handed ? "no printer started it from Bambu Connect" : "the printer never started it");
  }
}

// Records the colours of the filaments in use, or nothing at all. With red known and a second
// colour missing, a list of red alone would make a correct start in the second look wrong.
void Dispatch::expectFeed(std::string_view jobID, const std::vector<queue::Want>& wants,
                          const queue::TrayChoice& trays) {
  std::vector<Feed> out;
  for (size_t i = 0; i < wants.size(); i++) {
    if (wants[i].unused) continue;
    if (wants[i].color.empty() || i >= trays.size() || !trays[i]) return;
    out.push_back(Feed{wants[i].color, wants[i].code, trays[i]->index()});
  }
  if (out.empty()) return;
  base::MutexLock g(u_.lock.mu());
  feeds[std::string(jobID)] = std::move(out);
}

// Writes one event for all the filaments fed, joined by semicolons. Unlike expectFeed, it skips a
// filament without a tray and still reports the rest.
void Dispatch::logFeed(const base::Context& ctx, std::string_view printerID, std::string_view jobID,
                       const std::vector<queue::Want>& wants, const queue::TrayChoice& trays) {
  std::string parts;
  const int64_t now = u_.clock.nowMs();
  for (size_t i = 0; i < wants.size(); i++) {
    if (wants[i].unused || i >= trays.size() || !trays[i]) continue;
    const auto& w = wants[i];
    const auto& t = *trays[i];
    std::string what = w.preset.empty() ? w.material : w.preset + " (" + w.material + ")";
    std::string source;
    if (t.source() == v1::TRAY_SOURCE_TAG) source = ", read from the spool's tag";
    else if (t.source() == v1::TRAY_SOURCE_HAND) source = ", set by hand";
    // A time of 0 means the tray was not confirmed, so no age is given.
    std::string said = t.confirmed_at() ? ", said " + queue::ageWords(now - t.confirmed_at()) + " ago" : "";
    if (!parts.empty()) parts += "; ";
    parts += fmt::format("{} from {} ({}{}{})", what, queue::trayWords(t.index()), queue::holdsWords(t), source, said);
  }
  if (parts.empty()) return;
  u_.eventLog.add(ctx, printerID, "filament", "feeding " + parts, "", jobID);
}

}  // namespace tarvo::server
