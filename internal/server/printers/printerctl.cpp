// PrinterService's printer list and print control: renames, plate marks, pause,
// resume, stop, the LAN check, jogs and homing, the broken mark and the event
// log. Commands go down the agent's stream; their answers become RPC errors.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "internal/addedby/addedby.h"
#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/hop/hop.h"
#include "internal/server/agents/agents.h"
#include "internal/server/eventlog.h"
#include "internal/server/printers/printers.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/tracking/tracking.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;

// A stop uses this limit twice: once for the agent's answer, then again while awaitEnd waits for
// the job to end.
constexpr auto kControlLimit = 20s;
// Jogs and homing share this longer limit; move hands the same value to sendAndWait and to judge,
// so the error names the time really allowed.
constexpr auto kMoveLimit = 60s;

// Who acted: the caller's name, or the words given with it.
std::string saidBy(const base::Context& ctx, std::string_view by) {
  // With caller "ann", the words "Bob" give "Bob, on ann", while no words, or "ann" itself, give
  // "ann". Without a caller name the words stand alone.
  std::string caller = callerName(ctx), said = trimmed(by);
  if (said.empty() || said == caller) return caller;
  return caller.empty() ? said : said + ", on " + caller;
}

// Shared by judge and move, so a refusal known from an earlier check reads the same as one the
// agent has just answered.
std::string refusedText(const v1::Printer& p) {
  return p.name() + " refuses commands: turn on LAN Only and Developer Mode on its screen";
}

// How an ended print ended, in the words after "had already ended".
std::string endWords(const v1::Job& j) {
  // A failure of "jam" turns a failed job into "failed: jam"; without one the bare word is left,
  // so no colon dangles.
  const std::string& why = j.failure();
  switch (j.state()) {
    case v1::JOB_STATE_SUCCEEDED: return "finished";
    case v1::JOB_STATE_FAILED: return why.empty() ? "failed" : "failed: " + why;
    // A canceled job whose failure is just "stopped" would otherwise read "stopped: stopped".
    case v1::JOB_STATE_CANCELED: return why.empty() || why == "stopped" ? "stopped" : "stopped: " + why;
    // States that have not ended have no words. alreadyEnded gets its job from lastEnded, which
    // lets only ended ones through, so its brackets are not left empty.
    default: return "";
  }
}

base::Error alreadyEnded(const v1::Printer& p, const v1::Job& j) {
  return base::precondition(
      fmt::format("{} prints nothing: its last print, {}, had already ended ({})", p.name(), j.name(), endWords(j)));
}

// These three states must match the cases of endWords: one added here alone would give a message
// with nothing in its brackets.
bool hasEnded(const v1::Job& j) {
  auto st = j.state();
  return st == v1::JOB_STATE_SUCCEEDED || st == v1::JOB_STATE_FAILED || st == v1::JOB_STATE_CANCELED;
}

}  // namespace

// What became of a command sent to a printer's agent: its answer, or the error.
struct PrintControl::Sent {
  std::optional<v1::ReportCommandRequest> answer;  // none: no answer within the limit
};

// Gives the caller its own copy of the live record, as it stood at this moment. The printer can
// change or go offline afterwards, so later steps still have to cope with a command that can't be
// sent or gets no answer.
base::Result<v1::Printer> PrintControl::reachable(std::string_view id) {
  auto p = u_.live.printer(id);
  if (!p) return base::fail(base::notFound("no such printer"));
  if (!p->online()) return base::fail(base::precondition(p->name() + " is offline"));
  return *p;
}

// Sends the command and waits for its answer on the server's clock.
base::Result<PrintControl::Sent> PrintControl::sendAndWait(const base::Context& ctx, const v1::Printer& p,
                                                           std::string_view jobID, v1::ConnectResponse cmd,
                                                           std::chrono::milliseconds limit) {
  // The limit counts from the sending: set before the agent can have the command.
  auto timed = base::Context::withClock(ctx, u_.clock);
  // The wait context is derived from the caller's, and the original ctx is kept beside it:
  // comparing the two later tells a caller that went away from a limit that ran out.
  auto [wait, cancel] = base::Context::withTimeout(timed, limit);
  auto pc = u_.agents.command(p, jobID, std::move(cmd));
  // Nothing reached the agent, so there is no answer to wait for. The caller gets Unavailable, and
  // judge, which writes the command events, is not reached.
  if (!pc) {
    cancel();
    return base::fail(base::Error(base::Code::Unavailable, pc.error().text()));
  }
  // Blocks until the agent's answer arrives or the wait context ends; an empty result means the
  // latter.
  auto answer = (*pc)->done.pop(wait);
  cancel();
  // An answer that did come is kept even if the caller has gone. With none, a finished ctx means
  // the caller left, so its own cause is returned and no "no answer" event is blamed on the
  // printer.
  if (!answer && ctx.done()) return base::fail(ctx.cause());
  return Sent{std::move(answer)};
}

// The answer as an RPC error (none for success), and the event it writes.
base::Status PrintControl::judge(const base::Context& ctx, const v1::Printer& p, Kind kind, const Sent& sent,
                                 std::chrono::milliseconds limit, std::string_view word, std::string_view jobID) {
  // A check is a question, not an act on the printer, so it leaves no event; that is why check can
  // pass an empty word.
  auto event = [&](std::string text) {
    if (kind != Kind::Check) u_.eventLog.add(ctx, p.id(), "command", text, callerName(ctx), jobID);
  };
  // Must come first: everything below reads the answer.
  if (!sent.answer) {
    event(std::string(word) + ": no answer");
    // Whole seconds keep the message short: a limit of 20000 ms reads "20s".
    const std::string waited = base::duration(std::chrono::floor<std::chrono::seconds>(limit));
    return base::fail(base::Error(
        base::Code::DeadlineExceeded,
        hop::kPrintersClient.says("did not answer for {} in {}: it may be disconnected or busy", p.name(), waited)));
  }
  const auto& a = *sent.answer;
  // Tested before ok, so a refused command gets the advice on the printer's settings and not the
  // agent's raw error text.
  if (a.refused()) {
    event(std::string(word) + ": refused (LAN Only or Developer Mode is off)");
    // For a check, learning that the printer refuses is a successful outcome. For other kinds the
    // same answer is an error.
    if (kind == Kind::Check) return {};
    return base::fail(base::precondition(refusedText(p)));
  }
  if (a.ok()) {
    event(std::string(word));
    return {};
  }
  // The agent's own words go into both the event and the error. Only the code differs: a move that
  // can't be done, such as on an axis not homed, is a failed precondition, other commands are
  // Aborted.
  event(std::string(word) + ": not done, " + a.error());
  return base::fail(base::Error(kind == Kind::Move ? base::Code::FailedPrecondition : base::Code::Aborted, a.error()));
}

// The job of the print the printer reports: the live record's, or one the tracker
// has recorded in the store but not yet named there.
std::string PrintControl::jobOn(const base::Context& ctx, const v1::Printer& p) {
  // A printer that reports no print has no job to name, whatever the store holds.
  if (!p.has_current()) return {};
  if (!p.current().job_id().empty()) return p.current().job_id();
  auto active = u_.jobs.ActiveJobs(ctx);
  if (!active) return {};  // the command goes out all the same
  for (const auto& a : *active) {
    // A printing or paused job on this printer is taken at once. A starting one counts only if it
    // matches the print being reported, since the printer may still be showing a different print
    // while ours is on its way.
    if (a.Job.printer_id() != p.id()) continue;
    auto st = a.Job.state();
    if (st == v1::JOB_STATE_PRINTING || st == v1::JOB_STATE_PAUSED ||
        (st == v1::JOB_STATE_STARTING && tracking::samePrint(a, &p.current()))) {
      return a.Job.id();
    }
  }
  // The print is not one of ours. Callers send the command anyway, with an empty job id.
  return {};
}

// Looks up the printer and its job once, then hands both to the overload below.
base::Status PrintControl::control(const base::Context& ctx, std::string_view printerID, v1::PrintAction action) {
  auto p = TARVO_TRY(reachable(printerID));
  return control(ctx, p, jobOn(ctx, p), action);
}

// Takes a printer and job already looked up, so that stop can give the tracker, the agent and the
// event log the same job even if the live record changes in between.
base::Status PrintControl::control(const base::Context& ctx, const v1::Printer& p, const std::string& job,
                                   v1::PrintAction action) {
  v1::ConnectResponse cmd;
  cmd.mutable_control()->set_printer_id(p.id());
  cmd.mutable_control()->set_action(action);
  auto sent = TARVO_TRY(sendAndWait(ctx, p, job, std::move(cmd), kControlLimit));
  // The action's lower-case word, such as "pause", starts the event text; judge adds what became
  // of it.
  return judge(ctx, p, Kind::Control, sent, kControlLimit, base::toLower(wire::enumWord(action)), job);
}

// Succeeds when the printer refuses as well as when it accepts. An error here means that the
// printer is unknown or offline, or that the command was not sent, not answered or answered with a
// failure.
base::Status PrintControl::check(const base::Context& ctx, std::string_view printerID) {
  auto p = TARVO_TRY(reachable(printerID));
  v1::ConnectResponse cmd;
  cmd.mutable_check_control()->set_printer_id(p.id());
  auto sent = TARVO_TRY(sendAndWait(ctx, p, "", std::move(cmd), kControlLimit));
  return judge(ctx, p, Kind::Check, sent, kControlLimit, "", "");
}

base::Status PrintControl::move(const base::Context& ctx, const v1::Motion& m) {
  auto p = TARVO_TRY(reachable(m.printer_id()));
  // Only a check that was made and came out negative stops the move early. With control_checked_at
  // at 0 nothing is known yet, so the command goes out and the agent's answer decides.
  if (p.control_checked_at() != 0 && !p.control_allowed()) {
    return base::fail(base::precondition(refusedText(p)));
  }
  auto st = p.status();
  if (st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING || st == v1::PRINTER_STATUS_PAUSED) {
    return base::fail(base::precondition(p.name() + " is printing: moving it now would spoil the print"));
  }
  // A job of ours that is still starting may not show in the printer's reported status, so the
  // status test above would miss it; the store's active jobs are asked as well.
  if (auto active = u_.jobs.ActiveJobs(ctx)) {
    for (const auto& a : *active) {
      if (a.Job.state() == v1::JOB_STATE_STARTING && a.Job.printer_id() == p.id()) {
        return base::fail(base::precondition(p.name() + " is starting a print"));
      }
    }
  }
  // Cutting five characters takes "AXIS_" off the axis name, and the format forces a sign: AXIS_Z
  // with 10 gives "move Z +10.0 mm", AXIS_X with -100 gives "move X -100.0 mm".
  std::string word = m.home() ? "home"
                              : fmt::format("move {} {:+.1f} mm", v1::Axis_Name(m.axis()).substr(5), m.millimeters());
  v1::ConnectResponse cmd;
  *cmd.mutable_motion() = m;
  auto sent = TARVO_TRY(sendAndWait(ctx, p, "", std::move(cmd), kMoveLimit));
  // Writes the event for every outcome but returns early on an error, so the log line below is
  // written only for moves that were done.
  TARVO_TRY(judge(ctx, p, Kind::Move, sent, kMoveLimit, word, ""));
  u_.log.info("moved by hand", "printer", p.name(), "what", word, "by", callerName(ctx));
  return {};
}

// Tries to clear the error and reports only whether that worked. Failures become events, not
// errors, because ClearErrors has set the codes aside by then and its call should still succeed.
bool PrintControl::clearOnPrinter(const base::Context& ctx, const v1::Printer& p, std::string_view by) {
  // Stricter than move: the printer must have been checked and found to take commands. One never
  // checked is left alone.
  if (!p.online() || !p.control_allowed() || p.control_checked_at() == 0) return false;
  // Codes that start with HMS_ are not print errors. With "0300_8001" reported a command is sent;
  // with only "HMS_0700_2000_0002_0001" none is.
  bool printError = std::any_of(p.errors().begin(), p.errors().end(),
                                [](const v1::PrinterError& e) { return !e.code().starts_with("HMS_"); });
  if (!printError) return false;
  // Events carry the given name and not callerName, so they match the one written for the codes
  // set aside in the same call.
  auto event = [&](std::string text) { u_.eventLog.add(ctx, p.id(), "command", text, by, ""); };
  v1::ConnectResponse cmd;
  cmd.mutable_clear_print_error()->set_printer_id(p.id());
  auto sent = sendAndWait(ctx, p, "", std::move(cmd), kControlLimit);
  if (!sent) {
    // The caller has gone, which says nothing about the printer, so no event is written.
    if (ctx.done()) return false;
    event("clear its error: not sent, " + sent.error().text());
    return false;
  }
  if (!sent->answer) {
    event("clear its error: no answer");
    return false;
  }
  const auto& a = *sent->answer;
  if (a.refused()) {
    event("clear its error: refused (LAN Only or Developer Mode is off)");
    return false;
  }
  if (a.ok()) {
    event("cleared its error on the printer");
    return true;
  }
  event("clear its error: not done, " + a.error());
  return false;
}

// Pause and resume by printer id go straight to control, without the test in asked that something
// is printing.
base::Status PrintControl::pause(const base::Context& ctx, std::string_view printerID) {
  return control(ctx, printerID, v1::PRINT_ACTION_PAUSE);
}

base::Status PrintControl::resume(const base::Context& ctx, std::string_view printerID) {
  return control(ctx, printerID, v1::PRINT_ACTION_RESUME);
}

base::Result<std::optional<v1::Job>> PrintControl::stop(const base::Context& ctx, std::string_view printerID,
                                                        const Stop& why) {
  // The printer and job are settled before anything is sent, because the stop itself may change
  // what the printer reports.
  auto p = TARVO_TRY(reachable(printerID));
  const std::string job = jobOn(ctx, p);
  // The tracker reads the stop when the job ends, which may come before the answer.
  if (!job.empty()) u_.tracking.askStop(job, why);
  // A stop that failed must be withdrawn from the tracker; left there, its reason could be read
  // when the job later ends in some other way.
  if (auto st = control(ctx, p, job, v1::PRINT_ACTION_STOP); !st) {
    if (!job.empty()) u_.tracking.dropStop(job);
    return base::fail(st.error());
  }
  // Without a job of ours there is no end to wait for, and the empty result tells asked to look at
  // the last print.
  if (job.empty()) return std::optional<v1::Job>();
  // The agent's answer covers the command, not the job's end, so this waits for the tracker. The
  // job returned may still be printing, which is why its state is tested below.
  auto end = TARVO_TRY(u_.tracking.awaitEnd(ctx, job, kControlLimit));
  // A job that had ended before the stop was asked never read it; one still
  // printing reads it when it ends.
  if (hasEnded(end)) u_.tracking.dropStop(job);
  return std::optional<v1::Job>(std::move(end));
}

base::Result<std::optional<v1::Job>> PrintControl::lastEnded(const base::Context& ctx, const v1::Printer& p) {
  // A printer that finished or failed still shows that print: it is the one asked about.
  if (p.status() != v1::PRINTER_STATUS_FINISHED && p.status() != v1::PRINTER_STATUS_FAILED) return std::nullopt;
  // Only one job is fetched and taken as the last one, so this relies on Jobs giving the newest
  // first.
  store::JobFilter last;
  last.PrinterID = p.id();
  last.Limit = 1;
  auto jobs = TARVO_TRY(u_.jobs.Jobs(ctx, last));
  // The printer can show an end that its last job here does not share, for instance while that job
  // is still active; then there is nothing to say about it.
  if (jobs.first.empty() || !hasEnded(jobs.first.front())) return std::nullopt;
  return std::optional<v1::Job>(std::move(jobs.first.front()));
}

base::Status PrintControl::somethingPrints(const base::Context& ctx, const v1::Printer& p, v1::PrintAction action) {
  // The live record is enough when it shows a print; the store is read only when it does not.
  if (printing(p)) return {};
  // A print of ours on its way (starting) or one the printer's report lags behind.
  auto active = TARVO_TRY(u_.jobs.ActiveJobs(ctx));
  for (const auto& a : active) {
    if (a.Job.printer_id() == p.id()) return {};
  }
  // Prefers the message that names the print and how it ended, such as "P1 prints nothing: its
  // last print, bracket, had already ended (finished)", over the general one below.
  if (auto last = TARVO_TRY(lastEnded(ctx, p))) return base::fail(alreadyEnded(p, *last));
  return base::fail(base::precondition(
      fmt::format("{} prints nothing: there is no print to {}", p.name(), base::toLower(wire::enumWord(action)))));
}

base::Result<std::optional<v1::Job>> PrintControl::asked(const base::Context& ctx, std::string_view printerID,
                                                         v1::PrintAction action, const Stop& why) {
  // Turns away an unset or unknown action before the printer is even looked up.
  if (action != v1::PRINT_ACTION_PAUSE && action != v1::PRINT_ACTION_RESUME && action != v1::PRINT_ACTION_STOP) {
    return base::fail(base::invalid("say pause, resume or stop"));
  }
  // A person's stop always goes out: the live record lags the printer (a print
  // started on its own screen or from its card, a report not come yet), so "prints
  // nothing" is only what tarvo knew. The answer tells it: no job, or a job that had
  // ended by itself.
  auto p = TARVO_TRY(reachable(printerID));
  if (action == v1::PRINT_ACTION_STOP) {
    // A job in hand is returned as the answer. An empty one falls through to lastEnded, which
    // works on the copy of the record taken before the stop.
    if (auto job = TARVO_TRY(stop(ctx, printerID, why))) return job;
    // Its record as the stop was asked: the stop may change what the printer reports.
    return lastEnded(ctx, p);
  }
  // Pause and resume, unlike stop, make sense only for a print that is there, so this returns an
  // error before any command goes out.
  TARVO_TRY(somethingPrints(ctx, p, action));
  TARVO_TRY(control(ctx, p, jobOn(ctx, p), action));
  return std::optional<v1::Job>();
}

// Works in three steps: gather the codes under the lock, write them to the store without it, then
// take the lock again to update the live record.
base::Status PrintControl::setCodesAside(const base::Context& ctx, std::string_view printerID, std::string_view by) {
  std::vector<std::string> codes, added;
  {
    base::MutexLock g(u_.lock.mu());
    // This pointer into the live records may be used only while the lock is held, so the codes are
    // copied out and the printer is looked up afresh in the last step.
    auto* live = u_.live.printerLocked(printerID);
    if (!live) return base::fail(base::notFound("no such printer"));
    codes.assign(live->codes_aside().begin(), live->codes_aside().end());
    // Print-canceled codes never hold a print back, so they are never set aside.
    for (const auto& e : blocking(*live)) {
      // Searching the growing list catches codes already set aside and repeats within one report
      // alike: A, B, A with none aside yet adds A and B once each.
      if (std::find(codes.begin(), codes.end(), e.code()) == codes.end()) {
        codes.push_back(e.code());
        added.push_back(e.code());
      }
    }
    // Nothing new means no store write and no event, so repeating the call leaves no trace.
    if (added.empty()) return {};
  }
  // The store comes first: if it fails, the live record still agrees with it.
  if (auto st = u_.printers.SetCodesAside(ctx, printerID, codes); !st) return base::fail(connectErr(st.error()));
  {
    base::MutexLock g(u_.lock.mu());
    if (auto* live = u_.live.printerLocked(printerID)) {
      live->mutable_codes_aside()->Clear();
      for (const auto& c : codes) live->add_codes_aside(c);
    }
  }
  // Names only the codes this call added, not the whole list.
  u_.eventLog.add(ctx, printerID, "codes", fmt::format("set aside {}: prints start on it anyway", fmt::join(added, ", ")),
                  by, "");
  return {};
}

base::Result<connect::Response<v1::ListPrintersResponse>> printerService::ListPrinters(
    const base::Context&, const connect::Request<v1::ListPrintersRequest>&) {
  v1::ListPrintersResponse out;
  for (auto& p : s->printerList()) *out.add_printers() = std::move(p);
  return connect::Response<v1::ListPrintersResponse>(std::move(out));
}

base::Result<connect::Response<v1::RenamePrinterResponse>> printerService::RenamePrinter(
    const base::Context& ctx, const connect::Request<v1::RenamePrinterRequest>& req) {
  std::string name = trimmed(req.msg.name());
  if (name.empty()) return base::fail(base::invalid("a printer needs a name"));
  // The store is written first and the live record refreshed from it, so the printer in the answer
  // carries the new name.
  if (auto st = s->st().RenamePrinter(ctx, req.msg.printer_id(), name); !st) return base::fail(connectErr(st.error()));
  if (auto st = s->refreshPrinter(ctx, req.msg.printer_id()); !st) return base::fail(connectErr(st.error()));
  v1::RenamePrinterResponse out;
  if (auto p = s->printer(req.msg.printer_id())) *out.mutable_printer() = std::move(*p);
  return connect::Response<v1::RenamePrinterResponse>(std::move(out));
}

namespace {

// The stored picture a plate mark was judged from: its whole SHA-256, or the start of
// one of the camera's pictures, as ids may be shortened elsewhere.
base::Result<std::string> cameraPicture(Server& s, const base::Context& ctx, std::string_view frame) {
  // A whole id is accepted for any stored file. Only when that fails is the text tried as a
  // beginning, and then among pictures alone.
  if (s.st().GetBlob(ctx, frame)) return std::string(frame);
  // Two results are enough to tell a unique match from an ambiguous one.
  auto found = s.st().BlobsStarting(ctx, frame, "picture", 2);
  if (!found) return base::fail(connectErr(found.error()));
  if (found->size() > 1) {
    return base::fail(
        base::invalid(fmt::format("several camera pictures start {}: say more of it", base::quote(frame))));
  }
  if (found->empty()) return base::fail(base::invalid("no such camera picture: take one with GetCamera"));
  return found->front();
}

}  // namespace

base::Result<connect::Response<v1::SetPlateClearResponse>> printerService::SetPlateClear(
    const base::Context& ctx, const connect::Request<v1::SetPlateClearRequest>& req) {
  const auto& m = req.msg;
  v1::PlateMark mark;
  mark.set_clear(m.clear());
  // The name is cleaned before it is stored; the same cleaned name is used for the codes set aside
  // below.
  mark.set_by(addedby::Clean(saidBy(ctx, m.by())));
  mark.set_how("hand");
  mark.set_note(events::cleanText(trimmed(m.note())));
  if (!m.frame_sha256().empty()) {
    mark.set_how("camera");
    // Resolved before anything is written, so an unknown or ambiguous picture leaves the plate's
    // mark as it was. The full id is stored even when a short one was given.
    mark.set_frame_sha256(TARVO_TRY(cameraPicture(*s, ctx, m.frame_sha256())));
  }
  if (auto st = s->st().MarkPlate(ctx, m.printer_id(), mark); !st) return base::fail(connectErr(st.error()));
  // Clearing the plate also accepts the errors now shown, so they don't hold back the next print.
  // Marking it not clear leaves them alone.
  if (m.clear()) TARVO_TRY(s->control().setCodesAside(ctx, m.printer_id(), mark.by()));
  if (auto st = s->refreshPrinter(ctx, m.printer_id()); !st) return base::fail(connectErr(st.error()));
  s->nudge();
  v1::SetPlateClearResponse out;
  if (auto p = s->printer(m.printer_id())) *out.mutable_printer() = std::move(*p);
  return connect::Response<v1::SetPlateClearResponse>(std::move(out));
}

base::Result<connect::Response<v1::ControlPrintResponse>> printerService::ControlPrint(
    const base::Context& ctx, const connect::Request<v1::ControlPrintRequest>& req) {
  const auto& m = req.msg;
  v1::ControlPrintResponse out;
  // Only a stop can bring back a job; for pause and resume the response stays empty.
  if (auto job = TARVO_TRY(s->control().asked(ctx, m.printer_id(), m.action(), Stop{m.failed(), trimmed(m.note())}))) {
    *out.mutable_job() = std::move(*job);
  }
  return connect::Response<v1::ControlPrintResponse>(std::move(out));
}

base::Result<connect::Response<v1::CheckControlResponse>> printerService::CheckControl(
    const base::Context& ctx, const connect::Request<v1::CheckControlRequest>& req) {
  const std::string& id = req.msg.printer_id();
  // A refusal is no error here, so the caller reads the outcome from the printer in the response.
  TARVO_TRY(s->control().check(ctx, id));
  if (auto st = s->refreshPrinter(ctx, id); !st) return base::fail(connectErr(st.error()));
  v1::CheckControlResponse out;
  if (auto live = s->printer(id)) *out.mutable_printer() = std::move(*live);
  return connect::Response<v1::CheckControlResponse>(std::move(out));
}

base::Result<connect::Response<v1::JogResponse>> printerService::Jog(const base::Context& ctx,
                                                                     const connect::Request<v1::JogRequest>& req) {
  const auto& m = req.msg;
  if (m.axis() == v1::AXIS_UNSPECIFIED) {
    return base::fail(base::invalid("say which axis: X, Y, Z or E"));
  }
  // NaN must be caught here, because it compares false with everything and would pass the size
  // test below.
  if (!std::isfinite(m.millimeters()) || m.millimeters() == 0) {
    return base::fail(base::invalid("say how far to move it"));
  }
  // The size counts in both directions: -100 is accepted, 100.5 is not.
  if (std::fabs(m.millimeters()) > 100) {
    return base::fail(base::invalid("move it at most 100 mm at a time"));
  }
  v1::Motion motion;
  motion.set_printer_id(m.printer_id());
  motion.set_axis(m.axis());
  motion.set_millimeters(m.millimeters());
  TARVO_TRY(s->control().move(ctx, motion));
  return connect::Response<v1::JogResponse>();
}

base::Result<connect::Response<v1::HomeResponse>> printerService::Home(const base::Context& ctx,
                                                                       const connect::Request<v1::HomeRequest>& req) {
  v1::Motion motion;
  motion.set_printer_id(req.msg.printer_id());
  // Axis and distance stay unset: move looks at the home flag first when it words the event.
  motion.set_home(true);
  TARVO_TRY(s->control().move(ctx, motion));
  return connect::Response<v1::HomeResponse>();
}

base::Result<connect::Response<v1::ListPrinterEventsResponse>> printerService::ListPrinterEvents(
    const base::Context& ctx, const connect::Request<v1::ListPrinterEventsRequest>& req) {
  const auto& m = req.msg;
  // A missing or negative limit becomes 100 and a large one is cut down, so 5000 gives 1000 and
  // not an error.
  int limit = m.limit() <= 0 ? 100 : std::min(m.limit(), 1000);
  if (m.kinds_size() > 64) return base::fail(base::invalid("at most 64 kinds"));
  std::vector<std::string> kinds(m.kinds().begin(), m.kinds().end());
  // A negative position counts as 0, the value for a first page.
  auto got = s->st().PrinterEvents(ctx, m.printer_id(), m.before() > 0 ? m.before() : 0, limit, kinds);
  if (!got) return base::fail(connectErr(got.error()));
  v1::ListPrinterEventsResponse out;
  for (auto& e : got->first) *out.add_events() = std::move(e);
  out.set_more(got->second);
  return connect::Response<v1::ListPrinterEventsResponse>(std::move(out));
}

base::Result<connect::Response<v1::ClearErrorsResponse>> printerService::ClearErrors(
    const base::Context& ctx, const connect::Request<v1::ClearErrorsRequest>& req) {
  auto p = s->printer(req.msg.printer_id());
  if (!p) return base::fail(base::notFound("no such printer"));
  std::string by = addedby::Clean(saidBy(ctx, req.msg.by()));
  // The codes go aside before the printer is asked, so prints can start on them even if it can't
  // or won't clear its error.
  TARVO_TRY(s->control().setCodesAside(ctx, p->id(), by));
  // False does not fail the call; it is passed on in the response's cleared_on_printer.
  bool cleared = s->control().clearOnPrinter(ctx, *p, by);
  if (auto st = s->refreshPrinter(ctx, p->id()); !st) return base::fail(connectErr(st.error()));
  s->nudge();
  v1::ClearErrorsResponse out;
  if (auto live = s->printer(p->id())) *out.mutable_printer() = std::move(*live);
  out.set_cleared_on_printer(cleared);
  return connect::Response<v1::ClearErrorsResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetBrokenResponse>> printerService::SetBroken(
    const base::Context& ctx, const connect::Request<v1::SetBrokenRequest>& req) {
  const auto& m = req.msg;
  auto p = s->printer(m.printer_id());
  if (!p) return base::fail(base::notFound("no such printer"));
  std::string note = events::cleanText(trimmed(m.note()));
  // Only a broken mark needs a reason; mending may come without a note.
  if (m.broken() && note.empty()) return base::fail(base::invalid("say what is wrong with it"));
  std::string by = callerName(ctx);
  if (auto st = s->st().SetBroken(ctx, p->id(), m.broken(), note, by); !st) return base::fail(connectErr(st.error()));
  // Brings the new mark into the live record before the nudge and before the response is read from
  // it.
  if (auto st = s->refreshPrinter(ctx, p->id()); !st) return base::fail(connectErr(st.error()));
  s->log().info("printer marked", "printer", p->name(), "broken", m.broken() ? "true" : "false", "note", note, "by",
                by);
  s->nudge();
  v1::SetBrokenResponse out;
  if (auto live = s->printer(p->id())) *out.mutable_printer() = std::move(*live);
  return connect::Response<v1::SetBrokenResponse>(std::move(out));
}

}  // namespace tarvo::server
