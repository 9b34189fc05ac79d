/*
 * Cleans an event's text and its author, then appends the event as a row for its printer. The free
 * function reaches the same path through the server's log. A failed write ends in a warning, so
 * callers go on regardless.
 */
#include "internal/server/eventlog.h"

#include "internal/addedby/addedby.h"
#include "internal/base/text.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace events {
namespace {

constexpr size_t kMaxText = 300;

}  // namespace

std::string cleanText(std::string_view s) {
  std::string out;
  bool blank = false;
  // Unsigned matters: as negative chars, the bytes of UTF-8 letters would pass for control
  // characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      // A blank is only noted here and written before the next visible byte, so " a\n\tb " becomes
      // "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  out.resize(base::truncateBytes(out, kMaxText).size());
  return out;
}

void logEvent(Server& s, const base::Context& ctx, std::string_view printerID, std::string_view kind,
              std::string_view text, std::string_view by, std::string_view jobID) {
  s.eventLog().add(ctx, printerID, kind, text, by, jobID);
}

}  // namespace events

void EventLog::add(const base::Context& ctx, std::string_view printerID, std::string_view kind, std::string_view text,
                   std::string_view by, std::string_view jobID) const {
  v1::PrinterEvent ev;
  ev.set_kind(std::string(kind));
  ev.set_text(events::cleanText(text));
  ev.set_by(addedby::Clean(by));
  ev.set_job_id(std::string(jobID));
  // A write cut by a stop is no fault to warn of.
  if (auto st = rows_.AddPrinterEvent(ctx, ev, printerID); !st && !ctx.done()) {
    log_.warn("printer log", "printer", printerID, "error", st.error());
  }
}

}  // namespace tarvo::server
