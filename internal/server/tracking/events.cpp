/*
 * Turns the difference between two records of one printer into entries of its event log, and adds
 * a reading at most once an hour. logChanges compares the records field by field and passes each
 * change to one small helper, with the wording built by the functions in events. It runs after
 * track on the same report, with the live record read again in between, so the later record can
 * already carry the job id and the stopped flag that tracking set. Its one piece of kept state is
 * lastReading, held under the server lock.
 */
#include "internal/server/tracking/tracking.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/addedby/addedby.h"
#include "internal/base/text.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/eventlog.h"
#include "internal/server/events.h"
#include "internal/server/live.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace events {
namespace {

// An hour in milliseconds, the unit of the clock's nowMs().
constexpr int64_t kReadingEvery = 3600000;

std::string errorWords(const v1::PrinterError& e) {
  return e.message().empty() ? e.code() : e.code() + ": " + e.message();
}

}  // namespace

std::string statusWords(const v1::Printer& p) {
  switch (p.status()) {
    case v1::PRINTER_STATUS_IDLE: return "idle";
    case v1::PRINTER_STATUS_PREPARING: return "preparing a print";
    case v1::PRINTER_STATUS_PRINTING: return "printing";
    case v1::PRINTER_STATUS_PAUSED: return "paused";
    case v1::PRINTER_STATUS_FINISHED: return "finished";
    // Tracking::end sets the stopped flag on the live record when it stores a job as canceled.
    case v1::PRINTER_STATUS_FAILED: return p.stopped() ? "stopped" : "failed";
    case v1::PRINTER_STATUS_OFFLINE: return "offline";
    default: return "unknown";
  }
}

// A chamber or signal of 0 counts as not reported and is left out. For example nozzle 219.6, bed
// 60, chamber 0 and signal -52 while printing give "nozzle 220 °C, bed 60 °C, signal -52 dBm,
// printing".
std::string reading(const v1::Printer& p) {
  std::vector<std::string> parts;
  if (p.has_temperatures()) {
    parts.push_back(fmt::format("nozzle {:.0f} °C", p.temperatures().nozzle()));
    parts.push_back(fmt::format("bed {:.0f} °C", p.temperatures().bed()));
    if (p.temperatures().chamber() != 0) parts.push_back(fmt::format("chamber {:.0f} °C", p.temperatures().chamber()));
  }
  if (p.wifi_dbm() != 0) parts.push_back(fmt::format("signal {} dBm", p.wifi_dbm()));
  parts.push_back(statusWords(p));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string filamentChangeWords(const v1::FilamentChange* change) {
  if (!change) return "the filament change is over";
  std::string where;
  // 255 is the unload target and a negative one names no tray; the rest, 0 included, are tray
  // indexes.
  if (change->to() == 255) where = "unloading filament";
  else if (change->to() < 0) where = "changing filament";
  else where = "loading " + trayWords(change->to());
  return where + ": " + change->step();
}

}  // namespace events

void Tracking::logChanges(const base::Context& ctx, const v1::Printer& prev, const v1::Printer& next) {
  std::string job = next.has_current() ? next.current().job_id() : std::string();
  // The job id is left out for events about the printer itself, such as online, control and
  // firmware.
  auto log = [&](std::string_view kind, std::string_view text, std::string_view jobID = {}) {
    u_.eventLog.add(ctx, next.id(), kind, text, "", jobID);
  };
  if (prev.online() != next.online()) {
    if (next.online()) log("online", "answering again");
    else log("offline", "stopped answering its agent");
  }
  // Logged when the refusal begins, not again with each report while it lasts.
  if (next.access_code_refused() && !prev.access_code_refused()) {
    log("error", "refuses tarvo's access code: it has a new one, shown under LAN Only on its screen");
  }
  // Going offline is already logged above. A printer that comes back in another status gets both
  // entries, "answering again" and the new state.
  if (next.online() && prev.status() != next.status() && next.status() != v1::PRINTER_STATUS_OFFLINE) {
    std::string words = events::statusWords(next);
    auto st = next.status();
    bool busy = st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING ||
                st == v1::PRINTER_STATUS_PAUSED;
    if (busy && next.has_current() && !next.current().name().empty()) words += ": " + next.current().name();
    log("state", words, job);
  }
  // Keyed by code, so a code listed twice counts once and a new message under the same code logs
  // nothing. With codes A and B before and B and C now, C is logged as an error and A as cleared.
  // The pointers lead into prev and next, which outlive the maps.
  std::map<std::string, const v1::PrinterError*> was, now;
  for (const auto& e : prev.errors()) was.emplace(e.code(), &e);
  for (const auto& e : next.errors()) now.emplace(e.code(), &e);
  for (const auto& [code, e] : now) {
    if (!was.contains(code)) log("error", events::errorWords(*e), job);
  }
  for (const auto& [code, e] : was) {
    if (!now.contains(code)) log("cleared", events::errorWords(*e), job);
  }
  if (next.online()) {
    // A missing change is an empty step going nowhere (0).
    const v1::FilamentChange* from = prev.has_filament_change() ? &prev.filament_change() : nullptr;
    const v1::FilamentChange* to = next.has_filament_change() ? &next.filament_change() : nullptr;
    const std::string none;
    // A change that disappears is logged as over, while a report repeating the same step and
    // target logs nothing.
    if ((from ? from->step() : none) != (to ? to->step() : none) || (from ? from->to() : 0) != (to ? to->to() : 0)) {
      log("filament", events::filamentChangeWords(to), job);
    }
  }
  // Both records must carry the sensor, or its first appearance would look like a change.
  if (prev.has_head_sees_filament() && next.has_head_sees_filament() &&
      prev.head_sees_filament() != next.head_sees_filament()) {
    log("filament", next.head_sees_filament() ? "the head's filament sensor sees filament"
                                              : "the head's filament sensor sees no filament",
        job);
  }
  if (next.online()) {
    for (const auto& t : next.trays()) {
      auto before = std::find_if(prev.trays().begin(), prev.trays().end(),
                                 [&](const v1::Tray& p) { return p.index() == t.index(); });
      if (before == prev.trays().end()) continue;  // a tray new in the report says nothing yet
      // Colours differing just in letter case are the same colour. The source is not compared, so
      // a new source alone logs nothing.
      if (before->material() == t.material() && before->filament_id() == t.filament_id() &&
          base::toLower(before->color()) == base::toLower(t.color())) {
        continue;
      }
      std::string source = t.source() == v1::TRAY_SOURCE_HAND  ? ", set by hand"
                           : t.source() == v1::TRAY_SOURCE_TAG ? ", read from the spool's tag"
                                                                : "";
      log("filament", trayWords(t.index()) + " now holds " + holdsWords(t) + source, job);
    }
  }
  // A time of 0 means not checked yet; without this test the default answer of an unchecked record
  // would log a change.
  if (prev.control_checked_at() != 0 && next.control_checked_at() != 0 &&
      prev.control_allowed() != next.control_allowed()) {
    log("control", next.control_allowed() ? "takes commands" : "refuses commands (LAN Only or Developer Mode is off)");
  }
  // An empty version is unknown, so learning it for the first time is no update.
  if (!prev.firmware().empty() && !next.firmware().empty() && prev.firmware() != next.firmware()) {
    log("firmware", "firmware " + prev.firmware() + " to " + next.firmware());
  }
  if (next.online()) {
    int64_t at = u_.clock.nowMs();
    bool due = false;
    {
      // The test and the new time share one hold of the lock, so two reports at once cannot both
      // find the reading due. A printer without an entry is due at once. The log is written after
      // the lock is released.
      base::MutexLock g(u_.lock.mu());
      auto it = lastReading.find(next.id());
      due = it == lastReading.end() || at - it->second >= events::kReadingEvery;
      if (due) lastReading.insert_or_assign(next.id(), at);
    }
    if (due) log("reading", events::reading(next), job);
  }
}

}  // namespace tarvo::server
