// Printer reports: the report task, the wire record built from a printer's
// status, and whether a printer takes LAN commands.
#include <google/protobuf/util/message_differencer.h>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"

namespace tarvo::agent {

namespace {

using google::protobuf::util::MessageDifferencer;

// Builds a wire record for each printer the agent holds and sends the server those that are due.
// The report loop wakes on a tick or when something is marked dirty, and each reportPass compares
// a fresh record from state with the last one the server accepted. That record, its time and the
// result of the last control check sit in the Link under its mutex. Clearing lastSent, as
// forceReport and setControl do, makes the next pass send the printer whatever its record says.
constexpr auto kTick = std::chrono::seconds(2);
// Once this long has passed since a printer's last accepted report, the next pass sends it again
// even if nothing changed.
constexpr auto kKeepAlive = std::chrono::seconds(30);
// The bit of the printer's fun value that, when set, means it does not take commands: with
// 0x20000000, state reports control as not allowed.
constexpr int kFunNoLAN = 29;

v1::TraySource traySource(bambu::TraySource s) {
  switch (s) {
    case bambu::TraySource::Tag:
      return v1::TRAY_SOURCE_TAG;
    case bambu::TraySource::Hand:
      return v1::TRAY_SOURCE_HAND;
    default:
      return v1::TRAY_SOURCE_UNSPECIFIED;
  }
}

v1::Tray withoutConfirmed(v1::Tray t) {
  t.set_confirmed_at(0);
  return t;
}

// Compares field by field and exactly, so a temperature that moves by a fraction already makes two
// records differ.
bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return MessageDifferencer::Equals(a, b);
}

}  // namespace

// A time that was never set goes out as 0, which the record uses for no time at all.
int64_t millis(bambu::Time t) {
  if (t == bambu::Time{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Being offline wins over whatever state word was last seen. Words are matched exactly, and an
// empty or unknown one gives UNSPECIFIED.
v1::PrinterStatus statusOf(bool online, std::string_view g) {
  if (!online) return v1::PRINTER_STATUS_OFFLINE;
  if (g == "IDLE") return v1::PRINTER_STATUS_IDLE;
  if (g == "INIT" || g == "PREPARE" || g == "SLICING") return v1::PRINTER_STATUS_PREPARING;
  if (g == "RUNNING") return v1::PRINTER_STATUS_PRINTING;
  if (g == "PAUSE") return v1::PRINTER_STATUS_PAUSED;
  if (g == "FINISH") return v1::PRINTER_STATUS_FINISHED;
  if (g == "FAILED") return v1::PRINTER_STATUS_FAILED;
  return v1::PRINTER_STATUS_UNSPECIFIED;
}

// updated_at is stamped at every build and would by itself make two records differ.
v1::Printer withoutTime(const v1::Printer& p) {
  v1::Printer c = p;
  c.set_updated_at(0);
  for (auto& t : *c.mutable_trays()) t.set_confirmed_at(0);
  return c;
}

// Tells which changes go out at the next pass without waiting for kTick. Temperatures, percent and
// layer are not looked at, so they wait. Errors are compared by number only, so one code replacing
// another waits too.
bool notable(const v1::Printer& a, const v1::Printer& b) {
  if (a.status() != b.status() || a.online() != b.online()) return true;
  if (a.errors_size() != b.errors_size() || a.trays_size() != b.trays_size()) return true;
  // An unset message reads as its default, so comparing contents alone would not tell an unset
  // change from an empty one.
  if (!same(a.filament_change(), b.filament_change()) || a.has_filament_change() != b.has_filament_change()) {
    return true;
  }
  if (a.has_head_sees_filament() != b.has_head_sees_filament()) return true;
  if (a.has_head_sees_filament() && a.head_sees_filament() != b.head_sees_filament()) return true;
  if (a.has_current() != b.has_current()) return true;
  if (a.current().name() != b.current().name() || a.current().stage() != b.current().stage()) return true;
  // The tray counts were found equal above, so the index is in range for both records.
  for (int i = 0; i < a.trays_size(); ++i) {
    if (!same(withoutConfirmed(a.trays(i)), withoutConfirmed(b.trays(i)))) return true;
  }
  return false;
}

// Takes l.mu itself for the control result, so callers must not hold it.
v1::Printer Agent::state(Link& l) {
  const bool online = l.printer->online();
  const bambu::Status s = l.printer->status();
  const auto built = now();
  v1::Printer p;
  p.set_id(l.cfg.serial);
  p.set_name(l.cfg.name);
  p.set_model(l.cfg.model);
  p.set_online(online);
  p.set_access_code_refused(!online && l.printer->refused());
  p.set_status(statusOf(online, s.gcodeState));
  p.set_firmware(s.firmware);
  p.set_updated_at(millis(built));
  p.set_wifi_dbm(s.wifiDBM);
  p.set_light_on(s.lightOn);
  p.set_speed_level(s.speedLevel);
  p.set_host(l.cfg.host);
  p.set_removable(l.added);
  p.set_homed(s.homed('X') && s.homed('Y') && s.homed('Z'));
  p.set_bed_moves_y(bambu::bedMovesY(l.cfg.model));
  auto* t = p.mutable_temperatures();
  t->set_nozzle(s.nozzle);
  t->set_nozzle_target(s.nozzleTarget);
  t->set_bed(s.bed);
  t->set_bed_target(s.bedTarget);
  t->set_chamber(s.chamber);
  // What the printer says of itself wins over the last check. With neither known, both control
  // fields stay unset.
  if (s.funKnown) {
    p.set_control_allowed(((s.fun >> kFunNoLAN) & 1) == 0);
    p.set_control_checked_at(millis(built));
  } else {
    base::MutexLock g(l.mu);
    if (l.control != bambu::ControlUnknown) {
      p.set_control_allowed(l.control == bambu::ControlAllowed);
      p.set_control_checked_at(millis(l.checkedAt));
    }
  }
  if (!s.nozzleDiameter.empty()) {
    std::string type = s.nozzleType;
    // "0.4" with "hardened_steel" becomes "0.4 mm hardened steel"; without a type, the trim leaves
    // "0.4 mm".
    std::replace(type.begin(), type.end(), '_', ' ');
    p.set_nozzle(std::string(base::trim(s.nozzleDiameter + " mm " + type)));
  }
  if (std::string step = bambu::filamentStep(s.amsStatus, s.targetTray); !step.empty()) {
    auto* f = p.mutable_filament_change();
    f->set_step(step);
    f->set_to(s.targetTray);
    f->set_from(s.previousTray);
    f->set_ams_status(s.amsStatus);
  }
  // Left unset while the sensor is unknown, which notable tells apart from a sensor that sees
  // nothing.
  if (s.headSensorKnown) p.set_head_sees_filament(s.headSeesFilament);
  auto st = p.status();
  // Despite its name, this is true for running jobs as well as ended ones. It keeps a job name
  // left over on an idle or offline printer from showing as the current job.
  bool ended = st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING ||
               st == v1::PRINTER_STATUS_PAUSED || st == v1::PRINTER_STATUS_FINISHED ||
               st == v1::PRINTER_STATUS_FAILED;
  if ((!s.subtask.empty() || s.printing()) && ended) {
    auto* c = p.mutable_current();
    c->set_name(s.subtask);
    c->set_percent(s.percent);
    c->set_layer(s.layer);
    c->set_total_layers(s.totalLayers);
    c->set_remaining_minutes(s.remainingMinutes);
    c->set_stage(bambu::stageName(s.stage));
    c->set_task_id(s.taskID);
    c->set_file(s.file);
  }
  for (const auto& tr : s.trays) {
    auto* w = p.add_trays();
    w->set_index(tr.index);
    w->set_material(tr.material);
    w->set_color(tr.color);
    w->set_filament(tr.name);
    w->set_filament_id(tr.filamentID);
    w->set_remaining_percent(tr.remaining);
    w->set_active(s.activeKnown && tr.index == s.activeTray);
    w->set_external(tr.external);
    w->set_nozzle_min(tr.nozzleMin);
    w->set_nozzle_max(tr.nozzleMax);
    w->set_source(traySource(tr.source));
    w->set_confirmed_at(millis(tr.confirmedAt));
  }
  for (const auto& code : s.hms) {
    // Characters 10 to 13 are the third group of a code, "0001" in "0500_0500_0001_0007". Codes
    // with "0004" there are not reported, and the length check keeps substr within the string.
    if (code.size() >= 14 && code.substr(10, 4) == "0004") continue;
    if (code == "0500_0500_0001_0007" || bambu::switched(code)) continue;
    p.add_errors()->set_code("HMS_" + code);
  }
  if (s.printError != 0) {
    auto v = static_cast<uint64_t>(s.printError);
    // The two 16-bit halves are written as hex groups: 0x05008003 becomes "0500_8003".
    p.add_errors()->set_code(fmt::format("{:04X}_{:04X}", (v >> 16) & 0xFFFF, v & 0xFFFF));
  }
  return p;
}

void Agent::forceReport() {
  for (const auto& l : links()) {
    base::MutexLock g(l->mu);
    l->lastSent.reset();
  }
  // Marked after the records are cleared; a pass woken earlier could still find the old ones and
  // send nothing.
  markDirty();
}

void Agent::setControl(Link& l, bambu::Control c) {
  base::MutexLock g(l.mu);
  // notable does not look at control, so a changed result clears the last record to be sent at the
  // next pass. The time of the check is renewed either way.
  if (l.control != c) l.lastSent.reset();
  l.control = c;
  l.checkedAt = now();
}

void Agent::reportPass(const base::Context& ctx) {
  // Reports wait for the stream: the server takes them only from a registered agent.
  if (stream_.load() != 2) return;
  const auto pass = steadyNow();
  std::vector<v1::Printer> due;
  for (const auto& l : links()) {
    v1::Printer rec = state(*l);
    base::MutexLock g(l->mu);
    // The missing record is tested first because the later conditions dereference it.
    bool send = !l->lastSent || notable(*l->lastSent, rec) || pass - l->lastSentAt >= kKeepAlive ||
                (pass - l->lastSentAt >= kTick && !same(withoutTime(*l->lastSent), withoutTime(rec)));
    if (send) due.push_back(std::move(rec));
  }
  if (due.empty()) return;
  v1::ReportPrintersRequest req;
  // Copied, not moved, because the same records become lastSent once the server has accepted them.
  for (const auto& p : due) *req.add_printers() = p;
  auto res = rpc_->ReportPrinters(ctx, connect::Request<v1::ReportPrintersRequest>(req));
  if (!res) {
    log_.debug("report printers", "error", res.error().text());
    // lastSent stays as it was, so the next pass still compares with what the server really has.
    return;
  }
  for (auto& p : due) {
    // Looked up again by id, since the printer may have been removed while the request was under
    // way.
    auto l = printer(p.id());
    if (!l) continue;
    base::MutexLock g(l->mu);
    l->lastSent = std::move(p);
    l->lastSentAt = pass;
  }
}

void Agent::report(const base::Context& ctx) {
  auto next = steadyNow() + kTick;
  while (!ctx.done()) {
    {
      base::UniqueLock l(dirtyMu_);
      ctx.waitUntil(l, dirtyCv_, next, [&]() REQUIRES(dirtyMu_) { return dirty_; });
      if (ctx.done()) return;
      // Cleared before the pass, so that a mark set during it wakes the loop once more.
      dirty_ = false;
    }
    // Ticks missed during a slow pass are skipped, not made up: with next at 2 s and the time at 7
    // s, next moves to 8 s.
    auto t = steadyNow();
    while (next <= t) next += kTick;
    reportPass(ctx);
  }
}

void Agent::checkControl(const base::Context& ctx, const std::string& id, const std::string& printerID) {
  auto l = printer(printerID);
  if (!l) return reportCommand(ctx, id, "this agent does not hold that printer", false);
  auto [c, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(15));
  bambu::Control got = l->printer->checkControl(c);
  cancel();
  switch (got) {
    case bambu::ControlUnknown:
      // No answer leaves the stored control result as it was.
      return reportCommand(ctx, id, fmt::format("{} did not answer", l->cfg.name), false);
    case bambu::ControlRefused:
      setControl(*l, bambu::ControlRefused);
      markDirty();
      return reportCommand(ctx, id, fmt::format("{} refuses commands", l->cfg.name), true);
    case bambu::ControlAllowed:
      setControl(*l, bambu::ControlAllowed);
      markDirty();
      return reportCommand(ctx, id, std::nullopt, false);
  }
}

void Agent::recheck(const std::weak_ptr<Link>& weak) {
  auto l = weak.lock();
  if (!l) return;
  // The printer states its control itself, and state would not use the result of a check.
  if (l->printer->status().funKnown) return;
  {
    base::MutexLock g(l->mu);
    auto t = steadyNow();
    if (l->control == bambu::ControlAllowed) return;
    if (l->recheckedAt && t - *l->recheckedAt <= std::chrono::hours(1)) return;
    // Set before the check is made and under the lock, so that a second reconnect within the hour
    // turns back. The lock is released before the sleep and the check below.
    l->recheckedAt = t;
  }
  base::Context ctx = withClock(base::Context::background());
  if (!ctx.sleep(std::chrono::seconds(5))) return;
  auto [c, cancel] = base::Context::withTimeout(ctx, std::chrono::seconds(15));
  bambu::Control got = l->printer->checkControl(c);
  cancel();
  // Silence is no result, so the earlier one is kept.
  if (got == bambu::ControlUnknown) return;
  setControl(*l, got);
  markDirty();
  log_.info("printer checked again after reconnecting", "printer", l->cfg.name, "takes commands",
            got == bambu::ControlAllowed);
}

}  // namespace tarvo::agent
