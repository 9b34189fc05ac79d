// The text of queue forecast: each printer's prints in the order they will run, when
// the queue is done and what no printer takes. It reads the answer alone: every time is
// measured against the server's now.
#include <cmath>

#include "internal/cli/shell.h"
#include "tarvo/v1/forecast.pb.h"

namespace tarvo::cli {

namespace {

// "9:05 am", with the weekday first when it falls on another day than now; "?" for 0.
std::string at(int64_t ms, int64_t now) {
  if (ms == 0) return "?";
  return sameDay(ms, now) ? clock12(ms) : weekday(ms) + " " + clock12(ms);
}

}  // namespace

void printForecast(const Client& c, const v1::ForecastResponse& res) {
  const int64_t now = res.now();
  if (res.ends_at() == 0) {
    c.line(res.ends_unknown() ? "The queue is done later: a print is still being sliced, so its length is not known."
                              : "Nothing is queued or printing.");
  } else {
    c.p("The queue is done at {}, in {}{}.", at(res.ends_at(), now), hoursMinutes(res.ends_at() - now),
        res.ends_unknown() ? " or more: a print is still being sliced, so what follows it is not counted" : "");
  }
  if (res.assumes_plates_cleared()) c.line("It counts each plate cleared by hand the moment its print ends.");
  std::map<std::string, std::string> names;
  for (const auto& l : res.lanes()) names[l.printer_id()] = l.printer_name();
  for (const auto& l : res.lanes()) {
    c.line("");
    c.line(l.printer_name());
    if (!l.takes_nothing().empty()) c.p("  takes nothing new: {}", l.takes_nothing());
    if (l.has_running()) {
      const auto& r = l.running();
      c.p("  {} {}, {}%, ends {}", r.sending() ? "being sent" : r.paused() ? "paused" : "printing", r.name(), r.percent(),
          at(r.ends_at(), now));
    }
    for (const auto& p : l.prints()) {
      std::string line = fmt::format("  {} to {}  {}", at(p.starts_at(), now), at(p.ends_at(), now), p.name());
      if (p.slicing()) line += "  (slicing)";
      if (p.plate_by_hand()) line += "  (its plate is cleared by hand first)";
      if (!p.or_printer_ids().empty()) {
        std::vector<std::string> others;
        for (const auto& id : p.or_printer_ids()) others.push_back(names.contains(id) ? names[id] : "");
        line += fmt::format("  (or {})", fmt::join(others, ", "));
      }
      c.line(line);
    }
    if (!l.has_running() && l.prints().empty() && l.takes_nothing().empty()) c.line("  free");
  }
  if (!res.waiting().empty()) {
    c.line("");
    c.line("Waiting, on no printer:");
    for (const auto& w : res.waiting()) c.p("  {}: {}", w.name(), w.why());
  }
}

}  // namespace tarvo::cli
