// Tag reads: an AMS slot that reports no material is read again, automatically
// at most once an hour per printer, or when a person asks; never while the
// printer prints, has filament at its toolhead, or could be given a print.
#include <fmt/format.h>

#include "internal/server/agents/agents.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/tracking/tracking.h"
#include "internal/server/dispatch/queue.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReadAgain = "read the spools' tags again";
constexpr int64_t kTagsEveryMs = 3'600'000;

bool printing(const v1::Printer& p) {
  auto st = p.status();
  return st == v1::PRINTER_STATUS_PREPARING || st == v1::PRINTER_STATUS_PRINTING || st == v1::PRINTER_STATUS_PAUSED;
}

}  // namespace

std::string Dispatch::tagReadsWhy(const base::Context& ctx, const v1::Printer& p) {
  if (auto a = queue::absentText(queue::looksOf(s, s.clock().nowMs()), p); !a.empty()) return a;
  if (p.control_checked_at() == 0 || !p.control_allowed()) {
    return p.name() + " is not known to take commands (tarvo check " + p.name() + " asks it)";
  }
  if (printing(p)) return p.name() + " is printing";
  for (const auto& t : p.trays()) {
    if (t.active()) {
      return p.name() + " has filament loaded at its toolhead: unload it first, as Bambu Studio asks before it reads a tag";
    }
  }
  if (p.plate_clear()) return p.name() + "'s plate is marked clear, so the queue could start a print on it while its AMS reads";
  auto busy = busyPrinters(ctx);
  if (!busy || busy->contains(p.id())) return p.name() + " has a print starting";
  return {};
}

base::Result<std::string> Dispatch::readTags(const base::Context& ctx, const v1::Printer& p, std::string_view by) {
  v1::ConnectResponse cmd;
  cmd.mutable_read_tags()->set_printer_id(p.id());
  auto pc = s.agents().command(p.id(), "", std::move(cmd));
  if (!pc) return base::fail(base::Error(base::Code::Unavailable, pc.error().text()));
  auto timed = base::Context::withClock(ctx, s.clock());
  auto [wait, cancel] = base::Context::withTimeout(timed, 90s);
  auto answer = (*pc)->done.pop(wait);
  cancel();
  if (!answer && ctx.done()) return base::fail(ctx.cause());
  if (!answer) return std::string("still reading: a slot takes some seconds, and what it finds shows in the printer's slots");
  if (answer->refused()) {
    events::logEvent(s, ctx, p.id(), "command", std::string(kReadAgain) + ": refused (LAN Only or Developer Mode is off)",
                     by, "");
    return base::fail(base::Error(base::Code::FailedPrecondition,
                                  p.name() + " refuses commands: turn on LAN Only and Developer Mode on its screen"));
  }
  if (answer->ok()) {
    if (!answer->note().empty()) {
      events::logEvent(s, ctx, p.id(), "command", std::string(kReadAgain) + ": " + answer->note(), by, "");
      s.log().info("tags read again", "printer", p.name(), "by", by, "result", answer->note());
    }
    return answer->note();
  }
  events::logEvent(s, ctx, p.id(), "command", std::string(kReadAgain) + ": not done, " + answer->error(), by, "");
  return base::fail(base::Error(base::Code::FailedPrecondition, answer->error()));
}

void Dispatch::readTagsDue(const base::Context& ctx) {
  const int64_t now = s.clock().nowMs();
  for (const auto& p : s.printerList()) {
    bool unread = false;
    for (const auto& t : p.trays()) unread = unread || (!t.external() && t.material().empty());
    if (!unread) continue;
    {
      base::MutexLock g(s.mu());
      auto it = tagsAsked.find(p.id());
      if (it != tagsAsked.end() && now - it->second < kTagsEveryMs) continue;
    }
    if (!tagReadsWhy(ctx, p).empty()) continue;
    {
      base::MutexLock g(s.mu());
      tagsAsked[p.id()] = now;  // before the read: a failed one is tried again an hour later
    }
    spawn([this, p] {
      if (auto note = readTags(tasks_.context(), p, "tarvo"); !note) {
        s.log().debug("read tags", "printer", p.name(), "error", note.error());
      }
    });
  }
}

base::Result<connect::Response<v1::ReadTagsResponse>> printerService::ReadTags(
    const base::Context& ctx, const connect::Request<v1::ReadTagsRequest>& req) {
  auto p = s->printer(req.msg.printer_id());
  if (!p) return base::fail(base::Error(base::Code::NotFound, "no such printer"));
  if (auto why = s->dispatch().tagReadsWhy(ctx, *p); !why.empty()) {
    return base::fail(base::Error(base::Code::FailedPrecondition, why));
  }
  const store::Token* tok = principal(ctx);
  auto note = TARVO_TRY(s->dispatch().readTags(ctx, *p, tok ? tok->Name : ""));
  v1::ReadTagsResponse out;
  if (auto live = s->printer(p->id())) *out.mutable_printer() = std::move(*live);
  out.set_note(std::move(note));
  s->nudge();
  return connect::Response<v1::ReadTagsResponse>(std::move(out));
}

}  // namespace tarvo::server
