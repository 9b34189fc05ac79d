// Trays set by hand: a person tells a printer what a slot without a readable tag
// holds. The request is checked, sent to the printer's agent, and answered once
// the printer confirms or the time runs out.
#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/hop/hop.h"
#include "internal/server/agents/agents.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/eventlog.h"
#include "internal/server/printers/printers.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace trays {

namespace {

using base::toUpper;

// The materials a tray can be set to without naming a slicer filament.
const std::map<std::string, FilamentTold, std::less<>>& genericFilaments() {
  // The table is built once, on the first call, and later calls share it. Its keys are upper case,
  // so a name must be upper-cased before the lookup. Each value is the filament id, the material
  // and the nozzle's lowest and highest temperature.
  static const std::map<std::string, FilamentTold, std::less<>> table = {
      {"PLA", {"GFL99", "PLA", 190, 240}},  {"PETG", {"GFG99", "PETG", 220, 260}},
      {"ABS", {"GFB99", "ABS", 240, 270}},  {"ASA", {"GFB98", "ASA", 240, 270}},
      {"TPU", {"GFU99", "TPU", 200, 250}},
  };
  return table;
}

using base::invalid;

// Takes digits of either case. Anything else gives -1, so callers test the sign before using the
// value.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Takes six or eight hex digits with or without a leading '#'; other lengths and non-hex digits
// give nullopt. For "#1a2b3c80" the '#' goes, the last two digits are cut, and 1a, 2b, 3c become
// 26, 43, 60.
std::optional<RGB> rgb(std::string_view text) {
  // A view, not a copy, trimmed only when an end may be a space: the queue
  // compares colours for every tray of every printer a job is judged on.
  auto hexEnd = [](char c) { return hex(c) >= 0 || c == '#'; };
  std::string_view v = text;
  // The empty test has to come first, because front() and back() of an empty view are undefined.
  if (v.empty() || !hexEnd(v.front()) || !hexEnd(v.back())) v = base::trim(v);
  if (!v.empty() && v.front() == '#') v.remove_prefix(1);
  if (v.size() == 8) v = v.substr(0, 6);
  if (v.size() != 6) return std::nullopt;
  int d[6];
  for (int i = 0; i < 6; i++) {
    d[i] = hex(v[i]);
    if (d[i] < 0) return std::nullopt;
  }
  return RGB{d[0] * 16 + d[1], d[2] * 16 + d[3], d[4] * 16 + d[5]};
}

// Finds a filament by id across all models of the catalogue. Entries without a material are passed
// over, so an id that has only such entries counts as unknown, as does any id while there is no
// catalogue.
std::optional<FilamentTold> presetOf(const v1::PresetCatalog* cat, std::string_view filamentID) {
  if (!cat) return std::nullopt;
  const v1::FilamentPreset* taken = nullptr;
  for (const auto& m : cat->models()) {
    for (const auto& f : m.filaments()) {
      if (f.filament_id() != filamentID || f.material().empty()) continue;
      // The first match stays unless it has no nozzle_max and a later one does. With maxima 0, 230
      // and 250 in that order the second is taken, and the third no longer replaces it.
      if (!taken || (taken->nozzle_max() == 0 && f.nozzle_max() > 0)) taken = &f;
    }
  }
  if (!taken) return std::nullopt;
  return FilamentTold{taken->filament_id(), toUpper(taken->material()), taken->nozzle_min(), taken->nozzle_max()};
}

// A filament id decides the filament, and the material is then only checked against it and may be
// empty. Without an id the material must be one of the generic names.
base::Result<FilamentTold> toldFilament(const v1::PresetCatalog* cat, const v1::SetTrayRequest& req) {
  std::string material = toUpper(trimmed(req.material()));
  if (!req.filament_id().empty()) {
    auto p = presetOf(cat, req.filament_id());
    if (!p) return base::fail(invalid("Bambu Studio has no filament " + req.filament_id()));
    // Both sides are upper case by now, so "pla" agrees with a preset of PLA.
    if (!material.empty() && material != p->material) {
      return base::fail(invalid(fmt::format("filament {} is {}, not {}", req.filament_id(), p->material, req.material())));
    }
    return *p;
  }
  const auto& table = genericFilaments();
  auto it = table.find(material);
  if (it == table.end()) return base::fail(invalid("a tray holds PLA, PETG, ABS, ASA or TPU, not " + req.material()));
  return it->second;
}

// The colour is checked before the tray number, so a request wrong in both is answered about the
// colour.
base::Result<v1::TraySetting> traySetting(const v1::Printer& p, const FilamentTold& f, const v1::SetTrayRequest& req) {
  auto c = rgb(req.color());
  if (!c) return base::fail(invalid("a color is #RRGGBB, not " + req.color()));
  v1::TraySetting t;
  t.set_printer_id(p.id());
  t.set_filament_id(f.id);
  t.set_material(f.material);
  t.set_nozzle_min(f.min);
  t.set_nozzle_max(f.max);
  // The opacity is fixed at FF whatever was sent: "1A2B3C80" becomes "1A2B3CFF".
  t.set_color(fmt::format("{:02X}{:02X}{:02X}FF", c->r, c->g, c->b));
  if (req.tray() == 254) {
    t.set_ams_id(255);
    t.set_tray_id(254);
  } else if (req.tray() >= 0 && req.tray() <= 15) {
    // Trays are numbered through units of four slots: tray 7 is unit 7 / 4 = 1, slot 7 % 4 = 3.
    t.set_ams_id(req.tray() / 4);
    t.set_tray_id(req.tray() % 4);
  } else {
    return base::fail(invalid("a tray is 0 to 15, or 254 for the external spool"));
  }
  return t;
}

// Tells whether a reported tray shows what was asked. Case and a leading '#' are ignored, and the
// setting's two opacity digits are left out, so "#00ff00" matches "00FF00FF".
bool trayHoldsSetting(const v1::Tray& t, const v1::TraySetting& s) {
  if (toUpper(t.material()) != toUpper(s.material()) || t.filament_id() != s.filament_id()) return false;
  // Without this, a setting with no colour would match a tray that reports none.
  if (s.color().size() < 6) return false;
  std::string have = t.color();
  if (!have.empty() && have[0] == '#') have.erase(0, 1);
  return toUpper(have) == toUpper(s.color().substr(0, 6));
}

}  // namespace trays

namespace {

using namespace std::chrono_literals;

// Matches the tray's own index, not its position in the list. The pointer leads into p, so it must
// not outlive p or a change to it.
const v1::Tray* trayOf(const v1::Printer& p, int32_t index) {
  for (const auto& t : p.trays()) {
    if (t.index() == index) return &t;
  }
  return nullptr;
}

}  // namespace

// Checks the printer first, then filament, colour and tray, so nothing is sent for a bad request.
// Success means the printer confirmed the command; the returned printer can still show the old
// tray if no matching report came in time.
base::Result<connect::Response<v1::SetTrayResponse>> printerService::SetTray(
    const base::Context& ctx, const connect::Request<v1::SetTrayRequest>& req) {
  const auto& m = req.msg;
  auto p = s->printer(m.printer_id());
  if (!p) return base::fail(base::notFound("no such printer"));
  if (!p->online()) return base::fail(base::precondition(p->name() + " is offline"));
  // The catalogue is copied under the lock, so the checks and the long waits below run without
  // holding it.
  std::optional<v1::PresetCatalog> cat;
  {
    base::MutexLock g(s->mu());
    cat = s->bedSettings().presetsLocked();
  }
  auto told = TARVO_TRY(trays::toldFilament(cat ? &*cat : nullptr, m));
  auto setting = TARVO_TRY(trays::traySetting(*p, told, m));
  v1::ConnectResponse cmd;
  *cmd.mutable_set_tray() = setting;
  auto pc = s->agents().command(*p, "", std::move(cmd));
  if (!pc) return base::fail(base::Error(base::Code::Unavailable, pc.error().text()));
  const std::string slot = trayWords(m.tray());
  auto event = [&](const std::string& text) { events::logEvent(*s, ctx, p->id(), "command", text, callerName(ctx), ""); };
  // Both time limits below are built on this context, so they follow the server's clock and still
  // end when the caller's context does.
  auto timed = base::Context::withClock(ctx, s->clock());
  auto [wait, cancel] = base::Context::withTimeout(timed, 30s);
  auto answer = (*pc)->done.pop(wait);
  cancel();
  // An empty answer means either that the caller's context ended or that the 30 s ran out. Asking
  // ctx rather than wait tells them apart; a caller who left gets no event.
  if (!answer && ctx.done()) return base::fail(ctx.cause());
  if (!answer) {
    event("set " + slot + ": no answer");
    return base::fail(base::Error(
        base::Code::DeadlineExceeded,
        hop::kPrintersClient.says("did not answer for {} in {}: it may be disconnected or busy", p->name(), "30s")));
  }
  // Asked before ok(), so that a refusal gets the advice about the printer's screen and not the
  // general error text.
  if (answer->refused()) {
    event("set " + slot + ": refused (LAN Only or Developer Mode is off)");
    return base::fail(base::precondition(p->name() + " refuses commands: turn on LAN Only and Developer Mode on its screen"));
  }
  if (!answer->ok()) {
    event("set " + slot + ": not done, " + answer->error());
    return base::fail(base::Error(base::Code::Aborted, answer->error()));
  }
  s->log().info("tray: set", "printer", p->name(), "tray", m.tray(), "filament", setting.filament_id(), "material",
                setting.material(), "color", m.color());
  // The printer's next report shows the tray; it is looked for 5 s at most.
  std::optional<v1::Printer> seen;
  // Derived from timed, not from wait, which has been cancelled by now.
  auto [look, endLook] = base::Context::withTimeout(timed, 5s);
  for (;;) {
    seen = s->printer(p->id());
    const v1::Tray* t = seen ? trayOf(*seen, m.tray()) : nullptr;
    // The tray is compared before the time is checked, so a report that arrives during the last
    // sleep still counts.
    if ((t && trays::trayHoldsSetting(*t, setting)) || look.done()) break;
    (void)look.sleep(50ms);  // an ended look is checked above
  }
  endLook();
  // Looked up again because the loop's pointer is out of scope. It leads into seen, so the event
  // below must be written before seen is moved into the response.
  const v1::Tray* t = seen ? trayOf(*seen, m.tray()) : nullptr;
  // The text tells what the tray shows now, which after 5 s without a match may differ from the
  // request. If the tray is not found, only the slot is named.
  event("set " + slot + (t ? " to hold " + holdsWords(*t) : ""));
  s->nudge();
  v1::SetTrayResponse out;
  if (seen) *out.mutable_printer() = std::move(*seen);
  return connect::Response<v1::SetTrayResponse>(std::move(out));
}

}  // namespace tarvo::server
