// Tracking: the jobs followed through the printers' reports, from STARTING to
// their end, with their progress and samples.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/server/lock.h"

namespace tarvo::v1 {
class CurrentPrint;
class Printer;
enum JobState : int;
}  // namespace tarvo::v1
namespace tarvo::store {
struct ActiveJob;
}

namespace tarvo::server {

class Server;

// A stop a person asked for, consumed when the job ends.
struct Stop {
  bool Failed = false;  // the person said the print failed
  std::string Note;
};

struct Tracking {
  explicit Tracking(Server& srv) : s(srv) {}
  Server& s;

  // Follows the print of one accepted report; called after the live record is
  // stored and before the event log and the publish. Failures are logged.
  void track(const base::Context& ctx, const v1::Printer& prev, const v1::Printer& next);

  // The printer's event log from the difference of two of its records; called
  // right after track (events.cpp).
  void logChanges(const base::Context& ctx, const v1::Printer& prev, const v1::Printer& next);

  // A sample of the job from the printer's record: when forced, or a minute
  // after the job's last.
  void sample(const base::Context& ctx, std::string_view jobID, const v1::Printer& p, bool force);
  // The plate is not clear: a print started or ended on it.
  void plateUsed(const base::Context& ctx, std::string_view printerID);
  void setCurrentJob(std::string_view printerID, std::string_view jobID);
  // Takes (and forgets) the stop asked for the job.
  std::optional<Stop> stopOf(std::string_view jobID);
  // A stop asked for the job before its command is sent (the job may end before
  // the answer comes); dropped again when the command fails.
  void askStop(std::string_view jobID, Stop why);
  void dropStop(std::string_view jobID);
  // Whether a stop was asked for the job and its end is not seen yet.
  bool stopAsked(std::string_view jobID) const;

 private:
  // Under the server lock, as they come.
  std::map<std::string, int64_t, std::less<>> lastSample GUARDED_BY(serverLock);  // job id to its last sample's time
  std::map<std::string, Stop, std::less<>> stopping GUARDED_BY(serverLock);  // job id to the stop asked for it
  // Printer id to its last reading's time
  std::map<std::string, int64_t, std::less<>> lastReading GUARDED_BY(serverLock);

  void trackOnce(const base::Context& ctx, const v1::Printer& prev, const v1::Printer& next, int depth);
  void end(const base::Context& ctx, const store::ActiveJob& job, const v1::Printer& prev, const v1::Printer& next);
};

namespace tracking {

// Whether the reported print is the job's print.
bool samePrint(const store::ActiveJob& job, const v1::CurrentPrint* print);
// The hand-off job the printer's new print belongs to, or none.
std::optional<store::ActiveJob> handedOffFor(const std::vector<store::ActiveJob>& active, const v1::Printer& p,
                                             const v1::CurrentPrint& print);
// The failure words of the printer's errors.
std::string errorText(const v1::Printer& p);
std::string stopText(const v1::Printer& p);
// Whether an error says the print was canceled, and whether any other did.
bool canceled(const v1::Printer& p);
bool faulted(const v1::Printer& p);

// What the printer's status says of the job at its end: the outcome and its text,
// or none while the print goes on.
struct Verdict {
  v1::JobState State{};  // unspecified
  std::string Text;
  std::string EndedBy = "printer";
};
std::optional<Verdict> verdictOf(const v1::Printer& next);
// The verdict after a person's stop, if one was asked.
Verdict withStop(Verdict v, const std::optional<Stop>& stop, const v1::Printer& next);

}  // namespace tracking

// ---- Each printer's event log: events from the difference of two reports, from
// people's actions, and the hourly readings.

namespace events {

// The text of an event: no control characters, single blanks, at most 300
// bytes (cut on a character boundary). Who did it is cleaned as who-added names.
std::string cleanText(std::string_view s);

// Appends one event; a failure is logged, never returned.
void logEvent(Server& s, const base::Context& ctx, std::string_view printerID, std::string_view kind,
              std::string_view text, std::string_view by, std::string_view jobID);

// The status in words ("stopped" for a failure after a stop).
std::string statusWords(const v1::Printer& p);
// The reading: temperatures, signal and status.
std::string reading(const v1::Printer& p);

}  // namespace events

}  // namespace tarvo::server
