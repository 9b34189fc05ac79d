// The build plate procedures of PrinterService: the workshop's removable plates,
// which lies on which printer with which side up, and the printer events of each
// change.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/codes.h"
#include "internal/buildplate/buildplate.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/eventlog.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/slicer/presets.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// A plate alone in words, for logs.
std::string plain(const v1::BuildPlate& b) { return b.name().empty() ? b.type() : b.name() + " (" + b.type() + ")"; }

// The plate types the slicer knows, in order of first appearance; Bambu Studio's own
// before it has given its presets, so that a plate is never taken as of no type.
std::vector<std::string> plateTypes(Server& s) {
  std::vector<std::string> out;
  // presetsLocked is called with the server's mutex held, and cat is a reference into that state,
  // so the guard lives until the list has been copied out.
  base::MutexLock g(s.mu());
  const auto& cat = s.bedSettings().presetsLocked();
  if (!cat || cat->models().empty()) return {std::begin(slicer::kPlateTypes), std::end(slicer::kPlateTypes)};
  for (const auto& m : cat->models()) {
    for (const auto& t : m.plate_types()) {
      // Types shared by several models are listed once and keep their order: models with A, B and
      // then B, C give A, B, C.
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
  }
  return out;
}

// An empty list gives an empty string; "A" and "B" give "A, B".
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? ", " : "") + v[i];
  return out;
}

// Quotes and backslashes in the text get a backslash in front, so that the end of the quoted text
// stays clear in an error message: a"b becomes "a\"b".
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The match is exact, letter case included, so callers trim the type first. Both refusals list the
// types known at that moment, which may change once the slicer has given its presets.
base::Status checkPlateType(Server& s, std::string_view type) {
  auto types = plateTypes(s);
  if (type.empty()) {
    return base::fail(base::invalid("say the build plate's type: " + joined(types)));
  }
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    return base::fail(base::invalid(fmt::format("the slicer has no plate type {}: {}", quoted(type), joined(types))));
  }
  return {};
}

// Publishing tells listeners about the plate, and the kick makes the loop look again. Creating a
// plate passes false, because a new plate lies on no printer yet.
void platesChanged(Server& s, std::string_view id, bool kick = true) {
  s.publishChange(v1::TOPIC_BUILD_PLATES, id);
  if (kick) s.nudge();
}

void logPut(Server& s, const base::Context& ctx, const v1::Printer& p, const std::optional<v1::BuildPlateOn>& before,
            const std::optional<v1::BuildPlateOn>& after, std::string_view by) {
  std::string text;
  // The cases exclude one another. Plate A turned from side 1 to 2 is turned over, A replaced by B
  // is changed, and a plate on one side of the change only is put on or taken off. The same plate
  // with the same side up, or no plate before and after, leaves the text empty and logs nothing.
  if (before && !after) text = "build plate taken off: " + changers::plateOnWords(*before);
  else if (before && after && before->id() == after->id() && before->side() != after->side())
    text = "build plate turned over: " + changers::plateOnWords(*after);
  else if (before && after && before->id() != after->id())
    text = fmt::format("build plate changed: {} taken off, {} put on", changers::plateOnWords(*before), changers::plateOnWords(*after));
  else if (!before && after) text = "build plate put on: " + changers::plateOnWords(*after);
  if (!text.empty()) events::logEvent(s, ctx, p.id(), "buildplate", text, by, "");
}

}  // namespace

base::Result<connect::Response<v1::ListBuildPlatesResponse>> printerService::ListBuildPlates(
    const base::Context& ctx, const connect::Request<v1::ListBuildPlatesRequest>&) {
  auto plates = s->st().BuildPlates(ctx);
  if (!plates) return base::fail(connectErr(plates.error()));
  v1::ListBuildPlatesResponse out;
  for (auto& p : *plates) *out.add_plates() = std::move(p);
  return connect::Response<v1::ListBuildPlatesResponse>(std::move(out));
}

base::Result<connect::Response<v1::CreateBuildPlateResponse>> printerService::CreateBuildPlate(
    const base::Context& ctx, const connect::Request<v1::CreateBuildPlateRequest>& req) {
  v1::BuildPlate plate;
  plate.set_type(trimmed(req.msg.type()));
  plate.set_name(trimmed(req.msg.name()));
  plate.set_first_side(trimmed(req.msg.first_side()));
  plate.set_second_side(trimmed(req.msg.second_side()));
  // Checked before the store is written, so a refused type leaves no plate behind.
  TARVO_TRY(checkPlateType(*s, plate.type()));
  if (auto st = s->st().AddBuildPlate(ctx, plate); !st) return base::fail(connectErr(st.error()));
  s->log().info("build plates: added", "plate", plain(plate), "by", callerName(ctx));
  // The id is not set in this procedure; it is there to publish once AddBuildPlate has run.
  platesChanged(*s, plate.id(), false);
  v1::CreateBuildPlateResponse out;
  *out.mutable_plate() = std::move(plate);
  return connect::Response<v1::CreateBuildPlateResponse>(std::move(out));
}

base::Result<connect::Response<v1::UpdateBuildPlateResponse>> printerService::UpdateBuildPlate(
    const base::Context& ctx, const connect::Request<v1::UpdateBuildPlateRequest>& req) {
  auto stored = s->st().BuildPlate(ctx, req.msg.plate().id());
  if (!stored) return base::fail(connectErr(stored.error()));
  // Worded from the stored plate before the edit, to be compared with the wording afterwards.
  std::string before = changers::plateOnWords(buildplate::On(*stored, stored->side_up()));
  // Starting from the stored record keeps the printer and the side up as they are, whatever the
  // request says about them. Moving or turning a plate goes through SetBuildPlate.
  v1::BuildPlate plate = *stored;
  plate.set_type(trimmed(req.msg.plate().type()));
  // Taken over even when empty, so leaving out the name or a side's text clears it. The type alone
  // must be given.
  plate.set_name(trimmed(req.msg.plate().name()));
  plate.set_first_side(trimmed(req.msg.plate().first_side()));
  plate.set_second_side(trimmed(req.msg.plate().second_side()));
  TARVO_TRY(checkPlateType(*s, plate.type()));
  if (auto st = s->st().SaveBuildPlate(ctx, plate); !st) return base::fail(connectErr(st.error()));
  // A plate that lies on no printer has no event log to write to and no printer record to refresh.
  if (!plate.printer_id().empty()) {
    std::string after = changers::plateOnWords(buildplate::On(plate, plate.side_up()));
    // The words decide: an edit that leaves the plate's description the same is saved without an
    // event.
    if (after != before) {
      events::logEvent(*s, ctx, plate.printer_id(), "buildplate",
                       fmt::format("build plate edited: {} is now {}", before, after), callerName(ctx), "");
    }
    (void)s->refreshPrinter(ctx, plate.printer_id());  // a failure leaves the old record shown
  }
  // Published for a plate in storage too, since lists of plates show it as well.
  platesChanged(*s, plate.id());
  v1::UpdateBuildPlateResponse out;
  *out.mutable_plate() = std::move(plate);
  return connect::Response<v1::UpdateBuildPlateResponse>(std::move(out));
}

base::Result<connect::Response<v1::RemoveBuildPlateResponse>> printerService::RemoveBuildPlate(
    const base::Context& ctx, const connect::Request<v1::RemoveBuildPlateRequest>& req) {
  // The store hands back the plate it removed, and this is the last place to learn its printer,
  // side and name for the event and the log.
  auto gone = s->st().RemoveBuildPlate(ctx, req.msg.id());
  if (!gone) return base::fail(connectErr(gone.error()));
  // Taking away a plate that was on a printer also changes that printer, so it gets an event and a
  // refresh.
  if (!gone->printer_id().empty()) {
    events::logEvent(*s, ctx, gone->printer_id(), "buildplate",
                     "build plate taken off: " + changers::plateOnWords(buildplate::On(*gone, gone->side_up())) + " (removed from tarvo)",
                     callerName(ctx), "");
    (void)s->refreshPrinter(ctx, gone->printer_id());  // a failure leaves the old record shown
  }
  s->log().info("build plates: removed", "plate", plain(*gone), "by", callerName(ctx));
  platesChanged(*s, gone->id());
  return connect::Response<v1::RemoveBuildPlateResponse>();
}

base::Result<connect::Response<v1::SetBuildPlateResponse>> printerService::SetBuildPlate(
    const base::Context& ctx, const connect::Request<v1::SetBuildPlateRequest>& req) {
  const auto& m = req.msg;
  auto p = s->printer(m.printer_id());
  if (!p) return base::fail(base::notFound("no such printer"));
  // 1 and 2 name the sides. 0 is let through as well and passed on to the store as it is.
  if (m.side() < 0 || m.side() > 2) {
    return base::fail(base::invalid("a build plate has a first side and a second"));
  }
  // Besides storing the change, this reports what lay on the printer before and which printer the
  // plate came from, neither of which can be read from the store afterwards.
  auto put = s->st().PutBuildPlate(ctx, p->id(), m.build_plate_id(), m.side());
  if (!put) return base::fail(connectErr(put.error()));
  // Read from the store because p still describes the printer before the change. An empty value
  // inside a good result means no plate lies there now.
  auto after = s->st().PrinterBuildPlate(ctx, p->id());
  if (!after) return base::fail(connectErr(after.error()));
  logPut(*s, ctx, *p, put->Before, *after, callerName(ctx));
  // A plate put back on the same printer, turned over for example, has left no other printer, and
  // logPut has already described it.
  if (!put->From.empty() && put->From != p->id()) {
    if (auto other = s->printer(put->From)) {
      // The other printer's record has not been refreshed yet and so can still describe the plate
      // that left. The general words stand in when it shows none.
      std::string was = other->has_build_plate() ? changers::plateOnWords(other->build_plate()) : "a build plate";
      events::logEvent(*s, ctx, other->id(), "buildplate",
                       fmt::format("build plate taken off: {} (put on {})", was, p->name()), callerName(ctx), "");
    }
    (void)s->refreshPrinter(ctx, put->From);  // a failure leaves the old record shown
  }
  // This printer is the one the reply shows, so a failed refresh is returned here, unlike that of
  // the printer the plate came from. The plate's new place is stored all the same.
  if (auto st = s->refreshPrinter(ctx, p->id()); !st) return base::fail(connectErr(st.error()));
  platesChanged(*s, m.build_plate_id());
  v1::SetBuildPlateResponse out;
  // A printer that has gone since the refresh leaves the field unset in the reply, without an
  // error.
  if (auto live = s->printer(p->id())) *out.mutable_printer() = std::move(*live);
  return connect::Response<v1::SetBuildPlateResponse>(std::move(out));
}

}  // namespace tarvo::server
