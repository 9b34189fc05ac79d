// Printer commands: starting a print, pause, resume and stop, tray settings,
// clearing a print error, homing and jogging, camera frames and the settings of a
// print started elsewhere.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/wire/wire.h"

namespace tarvo::agent {

namespace {

// Carries out orders for printers that this agent holds. A printer command looks up its link by
// id, bounds the device call with a timeout, sorts the answer into accepted, refused or failed,
// and sends one outcome through reportCommand under the command's id. Starting, controlling and
// moving also record in the link whether the printer accepts commands, while tray changes and
// error clearing count as done only once the printer's status shows them. Camera and settings
// requests send no such outcome: the first keeps one streaming task per link, guarded by the
// link's mutex, and the second passes what it reads to the server.
constexpr std::string_view kNotHeld = "this agent does not hold that printer";
constexpr size_t kMaxPrintFile = size_t(1) << 30;


}  // namespace

// A failed answer in words.
std::string describe(const base::Result<bambu::Response>& r) {
  // Without a response there is only the error to quote. With one, the result "fail", reason
  // "busy" and code "7" give "fail, busy, code 7", while a code of "0" adds nothing.
  if (!r) return r.error().text();
  std::vector<std::string> parts{r->result};
  if (!r->reason.empty()) parts.push_back(r->reason);
  if (!r->errCode.empty() && r->errCode != "0") parts.push_back("code " + r->errCode);
  return fmt::format("{}", fmt::join(parts, ", "));
}

namespace {

// False both for a missing answer and for a negative one, so a caller has to tell the two apart
// before it reads r.error() or the response.
bool okAnswer(const base::Result<bambu::Response>& r) { return r && r->ok(); }

// Compares material, filament id and color, not the nozzle temperatures. Case is ignored for
// material and color but counts for the filament id.
bool holds(const bambu::Tray& t, const v1::TraySetting& m) {
  if (base::toLower(t.material) != base::toLower(m.material()) || t.filamentID != m.filament_id()) return false;
  // A requested color too short to compare can't be confirmed, so the tray counts as not holding
  // it.
  if (m.color().size() < 6) return false;
  std::string have = t.color;
  if (!have.empty() && have[0] == '#') have.erase(0, 1);
  // The request is cut to six digits: a tray at "#ff8800" matches a request for "FF8800FF", as
  // both come down to "ff8800".
  return base::toLower(have) == base::toLower(m.color().substr(0, 6));
}

}  // namespace

// Downloads the file, checks it, uploads it and starts it. The lambda's early returns leave the
// outcome in err and refused, and the code after it reports once. The steps share 360 seconds, but
// the report goes out on parent, so it can still be sent when that time has run out.
void Agent::startPrint(const base::Context& parent, const std::string& id, const v1::StartPrint& m) {
  auto l = printer(m.printer_id());
  if (!l) return reportCommand(parent, id, std::string(kNotHeld), false);
  auto [timed, cancel] = base::Context::withTimeout(parent, std::chrono::seconds(360));
  // Not a structured binding: clang 14 (scripts/threadcheck) cannot capture one.
  const base::Context& ctx = timed;
  std::optional<std::string> err;
  bool refused = false;
  [&] {
    auto body = fetch(ctx, m.url(), kMaxPrintFile);
    if (!body) {
      err = body.error().text();
      return;
    }
    // Comes before the upload, so a truncated or altered download is not handed to the printer.
    if (base::sha256Hex(*body) != m.sha256()) {
      err = "the file did not arrive whole";
      return;
    }
    if (auto st = l->printer->upload(ctx, m.file_name(), bambu::sourceOf(*body)); !st) {
      err = st.error().text();
      return;
    }
    if (m.timelapse()) noteTimelapses(*l, m.job_id());
    bambu::PrintOptions o;
    o.fileName = m.file_name();
    o.subtaskName = m.subtask_name();
    o.plate = m.plate();
    o.useAMS = m.use_ams();
    o.amsMapping.assign(m.ams_mapping().begin(), m.ams_mapping().end());
    o.bedType = m.bed_type();
    o.bedLeveling = m.bed_leveling();
    o.timelapse = m.timelapse();
    // Nested in ctx, so the wait is 45 seconds at most and shorter when little is left: after 340
    // seconds of transfers, 20 remain.
    auto [rctx, rcancel] = base::Context::withTimeout(ctx, std::chrono::seconds(45));
    auto r = l->printer->startPrint(rctx, o);
    rcancel();
    if (okAnswer(r)) return;
    // An answer can be lost or negative although the print runs. A status that says printing
    // therefore counts as success, with err left empty.
    if (l->printer->status().printing()) return;
    if (bambu::refused(r)) {
      err = fmt::format("the printer refused the command ({})", describe(r));
      refused = true;
      return;
    }
    err = r ? fmt::format("the printer said {}", describe(r)) : r.error().text();
  }();
  cancel();
  // Other failures leave the control state alone: a broken download or upload says nothing about
  // whether the printer accepts commands.
  if (refused) {
    setControl(*l, bambu::ControlRefused);
  } else if (!err) {
    setControl(*l, bambu::ControlAllowed);
  }
  if (err || refused) {
    log_.warn("start print failed", "printer", l->cfg.name, "job", m.job_id(), "error", err.value_or(""), "refused",
              refused);
  } else {
    log_.info("print started", "printer", l->cfg.name, "job", m.job_id());
  }
  markDirty();
  reportCommand(parent, id, err, refused);
}

void Agent::control(const base::Context& ctx, const std::string& id, const v1::PrintControl& m) {
  auto l = printer(m.printer_id());
  if (!l) return reportCommand(ctx, id, std::string(kNotHeld), false);
  // The printer's words are the schema's: "pause", "resume", "stop".
  const std::string word =
      m.action() == v1::PRINT_ACTION_UNSPECIFIED ? std::string() : base::toLower(wire::enumWord(m.action()));
  auto [c, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(15));
  auto r = l->printer->control(c, word);
  cancel();
  if (okAnswer(r)) {
    setControl(*l, bambu::ControlAllowed);
    markDirty();
    return reportCommand(ctx, id, std::nullopt, false);
  }
  // Only an accepted or a refused command changes the control state. Any other answer, or none, is
  // reported as a plain failure below.
  if (bambu::refused(r)) {
    setControl(*l, bambu::ControlRefused);
    return reportCommand(ctx, id, fmt::format("the printer refused {} ({})", word, describe(r)), true);
  }
  reportCommand(ctx, id, r ? fmt::format("the printer said {}", describe(r)) : r.error().text(), false);
}

// Judges success by the tray the printer reports, not by its answer. A negative answer ends the
// command at once; a positive one, or none, leads to up to eight looks at the status.
void Agent::setTray(const base::Context& ctx, const std::string& id, const v1::TraySetting& m) {
  auto l = printer(m.printer_id());
  if (!l) return reportCommand(ctx, id, std::string(kNotHeld), false);
  // Taken before the command goes out, so the loop can tell reports older than the request from
  // newer ones.
  const auto asked = now();
  bambu::TraySetting t;
  t.ams = m.ams_id();
  t.tray = m.tray_id();
  t.filamentID = m.filament_id();
  t.type = m.material();
  t.color = m.color();
  t.nozzleMin = m.nozzle_min();
  t.nozzleMax = m.nozzle_max();
  auto [c, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(10));
  auto r = l->printer->setTray(c, t);
  cancel();
  // A missing answer passes this test on purpose of the loop below: the change may have been made
  // even though the answer was lost.
  if (r && !r->ok()) {
    return reportCommand(ctx, id, fmt::format("the printer said {}", describe(r)), bambu::refused(r));
  }
  // Trays are numbered across units, four to each: unit 1, tray 2 gives 6. Unit 255 stands outside
  // that count and maps to 254 whatever its tray.
  const int want = m.ams_id() == 255 ? 254 : m.ams_id() * 4 + m.tray_id();
  for (int look = 0; look < 8; ++look) {
    l->printer->refresh();
    if (!ctx.sleep(std::chrono::seconds(1))) break;
    bambu::Status s = l->printer->status();
    // A report from before the request may still show the old tray, so it proves nothing. A status
    // without a report time can't be dated and is compared anyway.
    if (s.reportedAt != bambu::Time{} && s.reportedAt < asked) continue;
    for (const auto& tr : s.trays) {
      if (tr.index == want && holds(tr, m)) {
        markDirty();
        return reportCommand(ctx, id, std::nullopt, false);
      }
    }
  }
  reportCommand(ctx, id,
                fmt::format("the tray did not change: {}",
                            r ? std::string("it answered, but the tray does not say it") : r.error().text()),
                false);
}

void Agent::clearError(const base::Context& ctx, const std::string& id, const v1::ClearPrintError& m) {
  auto l = printer(m.printer_id());
  if (!l) return reportCommand(ctx, id, std::string(kNotHeld), false);
  // With no error showing, the command is reported as failed and nothing is sent to the printer.
  if (l->printer->status().printError == 0) {
    return reportCommand(ctx, id, fmt::format("{} shows no print error", l->cfg.name), false);
  }
  auto [c, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(10));
  auto r = l->printer->clearError(c);
  cancel();
  // Silence alone goes on to the status checks, since the error may be cleared without an answer
  // arriving. Other errors end the command here.
  if (!r && !base::is(r.error(), bambu::ErrNoAnswer)) return reportCommand(ctx, id, r.error().text(), false);
  if (r) {
    if (bambu::refused(r)) {
      setControl(*l, bambu::ControlRefused);
      return reportCommand(ctx, id, fmt::format("the printer refused to clear its error ({})", describe(r)), true);
    }
    if (!r->ok()) return reportCommand(ctx, id, fmt::format("the printer said {}", describe(r)), false);
  }
  // refresh only asks for a report, so each look waits a second before reading the status. A
  // positive answer without a zero printError still ends in failure.
  for (int look = 0; look < 5; ++look) {
    l->printer->refresh();
    if (!ctx.sleep(std::chrono::seconds(1))) break;
    if (l->printer->status().printError == 0) {
      markDirty();
      return reportCommand(ctx, id, std::nullopt, false);
    }
  }
  reportCommand(ctx, id, std::string("it still shows the error"), false);
}

void Agent::motion(const base::Context& ctx, const std::string& id, const v1::Motion& m) {
  auto l = printer(m.printer_id());
  if (!l) return reportCommand(ctx, id, std::string(kNotHeld), false);
  // A name such as AXIS_X is cut to X. Protobuf gives an empty name for a number outside the enum,
  // which then reads as UNSPECIFIED.
  std::string axis = v1::Axis_Name(m.axis());
  if (axis.starts_with("AXIS_")) axis.erase(0, 5);
  if (axis.empty()) axis = "UNSPECIFIED";
  // Asked before anything is sent, with the status of this moment; a non-empty text is the reason
  // not to move. An axis name longer than one letter goes in as '?', so its first letter can't
  // pass for an axis.
  std::string why = bambu::motionRefusal(m.home(), axis.size() == 1 ? axis[0] : '?', m.millimeters(),
                                         l->printer->status());
  if (!why.empty()) return reportCommand(ctx, id, why, false);
  auto [c, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(15));
  std::string what;
  base::Result<bambu::Response> r;
  if (m.home()) {
    what = "home";
    r = l->printer->home(c);
  } else {
    // The sign is written for positive distances too: axis X and 5 give "move X +5.0 mm", which
    // serves the log and the messages alike.
    what = fmt::format("move {} {:+.1f} mm", axis, m.millimeters());
    r = l->printer->jog(c, axis, m.millimeters());
  }
  cancel();
  if (okAnswer(r)) {
    setControl(*l, bambu::ControlAllowed);
    l->printer->refresh();
    markDirty();
    log_.info("moved by hand", "printer", l->cfg.name, "what", what);
    return reportCommand(ctx, id, std::nullopt, false);
  }
  if (!r && base::is(r.error(), bambu::ErrNoAnswer)) {
    return reportCommand(ctx, id, fmt::format("the printer did not answer the {}", what), false);
  }
  if (bambu::refused(r)) {
    setControl(*l, bambu::ControlRefused);
    return reportCommand(ctx, id, fmt::format("the printer refused to {} ({})", what, describe(r)), true);
  }
  reportCommand(ctx, id, r ? fmt::format("the printer said {}", describe(r)) : r.error().text(), false);
}

// Moves the link's deadline and starts a task only when none is running. The deadline never moves
// back here, so a request with an earlier time can't cut short a stream that someone else asked
// for.
void Agent::camera(const v1::CameraWanted& m) {
  auto l = printer(m.printer_id());
  if (!l) return;
  {
    base::MutexLock g(l->mu);
    if (m.until() > l->cameraTill) l->cameraTill = m.until();
    bool running = l->cameraOn;
    // Set under the same lock as the test, so two requests arriving together can't both start a
    // task.
    l->cameraOn = true;
    if (running) return;
  }
  // Called with the mutex released, because the task locks it too. If no task starts, the flag has
  // to be cleared or later requests would wait on a task that does not exist.
  if (!spawn([this, l](const base::Context& ctx) { cameraTask(ctx, l); })) {
    base::MutexLock g(l->mu);
    l->cameraOn = false;  // stopping
  }
}

// Streams until the deadline passes. The deadline is read again before each connection, so an
// extension made during a stream takes effect once that stream ends.
void Agent::cameraTask(const base::Context& ctx, std::shared_ptr<Link> l) {
  std::optional<base::SteadyTime> last;
  int64_t till = 0;
  for (;;) {
    while (!ctx.done()) {
      {
        base::MutexLock g(l->mu);
        till = l->cameraTill;
      }
      int64_t nowMs = clock_->nowMs();
      if (nowMs > till) break;
      auto [timed, cancel] = base::Context::withTimeout(ctx, std::chrono::milliseconds(till - nowMs));
      const base::Context& fctx = timed;  // clang 14 cannot capture a structured binding
      auto st = l->printer->frames(fctx, [&](std::string jpeg) {
        auto t = steadyNow();
        // Passes on at most one frame a second and drops those between. last lives outside both
        // loops, so a reconnection does not reset the limit.
        if (last && t - *last < std::chrono::seconds(1)) return true;
        last = t;
        return pushFrame(fctx, l->cfg.serial, std::move(jpeg));
      });
      // Read before cancel(), which would otherwise make a stream that broke early look like one
      // whose time was up.
      bool ended = fctx.done();
      cancel();
      if (st || ended) break;
      log_.debug("camera", "printer", l->cfg.name, "error", st.error().text());
      if (!ctx.sleep(std::chrono::seconds(3))) break;
    }
    base::MutexLock g(l->mu);
    // A wish that came while this stream was ending found the task still on: it is
    // this task's to serve, or the frames would wait for the viewer's next wish.
    if (!ctx.done() && l->cameraTill > till && l->cameraTill >= clock_->nowMs()) continue;
    // Cleared under the same lock as the check above: a new request has either moved the deadline
    // in time to be seen there, or finds the flag off and starts its own task.
    l->cameraOn = false;
    return;
  }
}

// Failure is only logged here. A missing printer, an empty subtask name or a context that ends
// during the wait stops it without a word.
void Agent::fetchSettings(const base::Context& ctx, const v1::FetchSettings& m) {
  auto l = printer(m.printer_id());
  if (!l || m.subtask_name().empty()) return;
  if (!ctx.sleep(std::chrono::seconds(20))) return;
  auto settings = l->printer->projectSettings(m.subtask_name());
  if (!settings) {
    log_.info("no settings for an outside print", "printer", l->cfg.name, "print", m.subtask_name(), "error",
              settings.error().text());
    return;
  }
  v1::ReportExternalSettingsRequest req;
  req.set_job_id(m.job_id());
  for (const auto& [k, v] : *settings) (*req.mutable_settings())[k] = v;
  auto res = rpc_->ReportExternalSettings(ctx, connect::Request<v1::ReportExternalSettingsRequest>(req));
  if (!res && !ctx.done()) log_.warn("report settings", "error", res.error().text());
}

}  // namespace tarvo::agent
