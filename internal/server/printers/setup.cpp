// The printers' own procedures that other features keep: setting printers up
// through their agents, pictures, and reading trays' tags again (never while the
// printer prints, has filament at its toolhead, or could be given a print).
#include <fmt/format.h>

#include <algorithm>

#include "internal/bambu/printer.h"
#include "internal/base/codes.h"
#include "internal/server/agents/agents.h"
#include "internal/server/camera/camera.h"
#include "internal/server/eventlog.h"
#include "internal/server/printers/printers.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;

// Opens each event-log entry that readTags writes; the outcome follows after it.
constexpr std::string_view kReadAgain = "read the spools' tags again";

}  // namespace

// Goes by what the printer reports, not by the job rows. A job that has been handed out but isn't
// reported yet is caught by busyPrinters, so tagReadsWhy asks both.
bool printing(const v1::Printer& p) {
  auto st = p.status();
  return st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING || st == v1::PRINTER_STATUS_PAUSED;
}

// Matches by code alone and keeps the order in which the printer reported the errors. An empty
// result means nothing holds prints back.
std::vector<v1::PrinterError> blocking(const v1::Printer& p) {
  std::vector<v1::PrinterError> out;
  for (const auto& e : p.errors()) {
    if (bambu::canceled(e.code())) continue;
    if (std::find(p.codes_aside().begin(), p.codes_aside().end(), e.code()) != p.codes_aside().end()) continue;
    out.push_back(e);
  }
  return out;
}

// The first reason that applies wins: draining, then broken, then offline. A broken printer that
// is also offline is thus called broken, with its note if it has one.
std::string absentText(const v1::Printer& p, bool draining) {
  if (draining) return p.name() + " is waiting for its client to update";
  if (p.has_broken()) {
    if (p.broken().note().empty()) return p.name() + " is marked broken";
    return p.name() + " is marked broken: " + p.broken().note();
  }
  if (!p.online()) return p.name() + " is offline";
  return {};
}

// Built from the active job rows. Jobs not yet given a printer are skipped, and a failed read
// comes back as an error rather than as an empty set.
base::Result<std::set<std::string, std::less<>>> PrintControl::busyPrinters(const base::Context& ctx) {
  auto active = TARVO_TRY(u_.jobs.ActiveJobs(ctx));
  std::set<std::string, std::less<>> out;
  for (const auto& a : active) {
    if (!a.Job.printer_id().empty()) out.insert(a.Job.printer_id());
  }
  return out;
}

// Gives only the first reason found, and leaves the read of the job rows to the end. readTags
// makes none of these checks itself, so a caller has to ask here first.
std::string PrintControl::tagReadsWhy(const base::Context& ctx, const v1::Printer& p) {
  if (auto a = absentText(p, !p.agent().empty() && u_.agents.isDraining(p.agent())); !a.empty()) return a;
  // control_allowed counts only once a check has been made; a check time of 0 gives the same
  // answer as a refusal.
  if (p.control_checked_at() == 0 || !p.control_allowed()) {
    // By its serial: names need not be unique, nor plain words for a shell.
    return p.name() + " is not known to take commands (tarvo check " + p.id() + " asks it)";
  }
  if (printing(p)) return p.name() + " is printing";
  for (const auto& t : p.trays()) {
    if (t.active()) {
      return p.name() + " has filament loaded at its toolhead: unload it first, as Bambu Studio asks before it reads a tag";
    }
  }
  if (p.plate_clear()) return p.name() + "'s plate is marked clear, so the queue could start a print on it while its AMS reads";
  auto busy = busyPrinters(ctx);
  // When the jobs can't be read, the printer counts as busy. Testing !busy first also keeps the
  // failed result from being dereferenced.
  if (!busy || busy->contains(p.id())) return p.name() + " has a print starting";
  return {};
}

// Sends the command and waits for its answer. Silence until the limit is no error: the caller gets
// a note that the read goes on. A refusal and a failed read both come back as FailedPrecondition,
// and both are written to the event log.
base::Result<std::string> PrintControl::readTags(const base::Context& ctx, const v1::Printer& p, std::string_view by) {
  v1::ConnectResponse cmd;
  cmd.mutable_read_tags()->set_printer_id(p.id());
  auto pc = u_.agents.command(p.id(), "", std::move(cmd));
  if (!pc) return base::fail(base::Error(base::Code::Unavailable, pc.error().text()));
  auto timed = base::Context::withClock(ctx, u_.clock);
  // The limit hangs on a context made from ctx, so the wait ends after 90 seconds or as soon as
  // the caller gives up, whichever comes first.
  auto [wait, cancel] = base::Context::withTimeout(timed, 90s);
  auto answer = (*pc)->done.pop(wait);
  cancel();
  // Both a caller that gave up and a limit that ran out leave answer empty. This test has to come
  // first, or a cancelled call would be answered as "still reading".
  if (!answer && ctx.done()) return base::fail(ctx.cause());
  if (!answer) return std::string("still reading: a slot takes some seconds, and what it finds shows in the printer's slots");
  if (answer->refused()) {
    u_.eventLog.add(ctx, p.id(), "command", std::string(kReadAgain) + ": refused (LAN Only or Developer Mode is off)", by,
                    "");
    return base::fail(base::precondition(p.name() + " refuses commands: turn on LAN Only and Developer Mode on its screen"));
  }
  if (answer->ok()) {
    // An empty note is still a success, but leaves nothing in the log.
    if (!answer->note().empty()) {
      u_.eventLog.add(ctx, p.id(), "command", std::string(kReadAgain) + ": " + answer->note(), by, "");
      u_.log.info("tags read again", "printer", p.name(), "by", by, "result", answer->note());
    }
    return answer->note();
  }
  u_.eventLog.add(ctx, p.id(), "command", std::string(kReadAgain) + ": not done, " + answer->error(), by, "");
  return base::fail(base::precondition(answer->error()));
}

base::Result<connect::Response<v1::FindPrintersResponse>> printerService::FindPrinters(
    const base::Context&, const connect::Request<v1::FindPrintersRequest>&) {
  return connect::Response<v1::FindPrintersResponse>(s->agents().findPrinters());
}

base::Result<connect::Response<v1::AddPrinterResponse>> printerService::AddPrinter(
    const base::Context& ctx, const connect::Request<v1::AddPrinterRequest>& req) {
  auto p = TARVO_TRY(s->agents().addPrinter(ctx, req.msg));
  v1::AddPrinterResponse out;
  *out.mutable_printer() = std::move(p);
  return connect::Response<v1::AddPrinterResponse>(std::move(out));
}

base::Result<connect::Response<v1::RemovePrinterResponse>> printerService::RemovePrinter(
    const base::Context& ctx, const connect::Request<v1::RemovePrinterRequest>& req) {
  TARVO_TRY(s->agents().removePrinter(ctx, req.msg));
  return connect::Response<v1::RemovePrinterResponse>();
}

base::Result<connect::Response<v1::GetCameraResponse>> printerService::GetCamera(
    const base::Context& ctx, const connect::Request<v1::GetCameraRequest>& req) {
  auto p = s->printer(req.msg.printer_id());
  if (!p) return base::fail(base::notFound("no such printer"));
  v1::GetCameraResponse out;
  *out.mutable_frame() = TARVO_TRY(s->camera().takePicture(ctx, *p));
  return connect::Response<v1::GetCameraResponse>(std::move(out));
}

base::Result<connect::Response<v1::ReadTagsResponse>> printerService::ReadTags(
    const base::Context& ctx, const connect::Request<v1::ReadTagsRequest>& req) {
  auto p = s->printer(req.msg.printer_id());
  if (!p) return base::fail(base::notFound("no such printer"));
  if (auto why = s->control().tagReadsWhy(ctx, *p); !why.empty()) {
    return base::fail(base::precondition(why));
  }
  // Without a token the read is logged under an empty name.
  const store::Token* tok = principal(ctx);
  auto note = TARVO_TRY(s->control().readTags(ctx, *p, tok ? tok->Name : ""));
  v1::ReadTagsResponse out;
  // Looked up again because the read can take up to the full limit: the reply shows the printer as
  // it is afterwards. If it has gone meanwhile, the reply carries the note alone.
  if (auto live = s->printer(p->id())) *out.mutable_printer() = std::move(*live);
  out.set_note(std::move(note));
  s->nudge();
  return connect::Response<v1::ReadTagsResponse>(std::move(out));
}

}  // namespace tarvo::server
