// Tracking: the jobs followed through the printers' reports, from STARTING to
// their end, with their progress and samples.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/server/lock.h"

namespace tarvo::v1 {
class CurrentPrint;
class FilamentChange;
class Job;
class Printer;
enum JobState : int;
}  // namespace tarvo::v1
namespace tarvo::store {
struct ActiveJob;
class JobsArea;
class PrintersArea;
}  // namespace tarvo::store

namespace tarvo::server {

struct Agents;
struct Changers;
class EventLog;
class Events;
class Live;

// A stop a person asked for, consumed when the job ends.
struct Stop {
  bool Failed = false;  // the person said the print failed
  std::string Note;
};

struct Tracking {
  // What tracking works with: the server lock, the live printers, the hub, each
  // printer's event log, the agents whose reports it follows, the build plates'
  // records, the job and printer rows, the clock and the log.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Events& events;
    const EventLog& eventLog;
    Agents& agents;
    Changers& changers;
    store::JobsArea& jobs;
    store::PrintersArea& printers;
    const base::Clock& clock;
    const base::Logger& log;
  };
  // Registers itself to follow the agents' reports.
  explicit Tracking(Uses uses);

  // What tracking tells the features above it: each is set when the server is
  // made, and runs on the report's call without the server lock.
  struct Listeners {
    // Every report of a printer with an active job and a print.
    std::function<void(const v1::Printer& p, std::string_view jobID, std::string_view jobName)> printing;
    // A started job's print was seen on its printer.
    std::function<void(std::string_view jobID)> started;
    // A handed-off job's print was seen on a printer.
    std::function<void(std::string_view jobID)> handOffSeen;
    // A job ended and its end is stored: the job with its end state, the printer
    // it ended on, and whether the person is told (a fault the printer reported).
    // In the order registered.
    std::vector<std::function<void(const base::Context&, const v1::Job&, std::string_view printerID, bool notice)>>
        ended;
  };
  Listeners listeners;

  // The job once it ended, or as last read when limit passes first; the
  // context's error when it ends first. Woken by every end tracking records,
  // never by polling the store.
  base::Result<v1::Job> awaitEnd(const base::Context& ctx, std::string_view jobID, std::chrono::milliseconds limit);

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
  Uses u_;
  // Under the server lock, as they come.
  std::map<std::string, int64_t, std::less<>> lastSample GUARDED_BY(serverLock);  // job id to its last sample's time
  std::map<std::string, Stop, std::less<>> stopping GUARDED_BY(serverLock);  // job id to the stop asked for it
  // Printer id to its last reading's time
  std::map<std::string, int64_t, std::less<>> lastReading GUARDED_BY(serverLock);

  void trackOnce(const base::Context& ctx, const v1::Printer& prev, const v1::Printer& next, int depth);
  void end(const base::Context& ctx, const store::ActiveJob& job, const v1::Printer& prev, const v1::Printer& next);

  // Counts the ends recorded, so that a wait can tell one came after its read.
  void endRecorded();
  base::Mutex endsMu_;
  std::condition_variable endsCv_;  // notified under endsMu_ at every end
  uint64_t ends_ GUARDED_BY(endsMu_) = 0;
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

// ---- Each printer's event log: events from the difference of two reports and
// the hourly readings (eventlog.h appends them).

namespace events {

// The status in words ("stopped" for a failure after a stop).
std::string statusWords(const v1::Printer& p);
// The reading: temperatures, signal and status.
std::string reading(const v1::Printer& p);
// A filament change's words: where it goes and its step; none: it is over.
std::string filamentChangeWords(const v1::FilamentChange* change);

}  // namespace events

}  // namespace tarvo::server
