// Dispatch: Ready jobs onto printers, the confirmation of the starts sent, and
// the automatic reads of tray tags.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/server/dispatch/queue.h"
#include "internal/server/lock.h"

namespace tarvo::store {
class BedsArea;
class JobsArea;
class SlicesArea;
}  // namespace tarvo::store

namespace tarvo::server {

struct Agents;
struct BedSettings;
struct Beds;
class EventLog;
class Events;
struct Inbox;
class Live;
struct PendingCommand;
class PrintControl;
struct Slices;
struct Tracking;
class WorkGate;

struct Dispatch {
  // What starting prints works with: the server lock, the live printers, the hub,
  // the event log, the gate of work against host updates, print control, the
  // inbox, the agents, tracking (whose reports it follows), the beds, slicing and
  // the slicer's catalogue, the jobs, beds and slices kept, the executor, the
  // clock and the log.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Events& events;
    const EventLog& eventLog;
    WorkGate& work;
    PrintControl& control;
    Inbox& inbox;
    Agents& agents;
    Tracking& tracking;
    Beds& beds;
    Slices& slices;
    BedSettings& bedSettings;
    store::JobsArea& jobs;
    store::BedsArea& bedRows;
    store::SlicesArea& sliceRows;
    base::Executor& executor;
    const base::Clock& clock;
    const base::Logger& log;
  };
  explicit Dispatch(Uses uses);
  ~Dispatch();

 private:
  Uses u_;

 public:

  // How long a start is awaited, and how long a printer rests after a failed one.
  static constexpr int64_t kConfirmMs = 480'000;
  static constexpr int64_t kHandOffMs = 1'800'000;
  static constexpr int64_t kCooldownMs = 180'000;

  // One expected colour of a print, checked at its first layer.
  struct Feed {
    std::string color, code;
    int32_t tray = 0;
  };

  // Under the server lock.
  std::map<std::string, int64_t, std::less<>> starting GUARDED_BY(serverLock);  // job id to when its start was sent
  // Job id to whether it left without a printer
  std::map<std::string, bool, std::less<>> handedOff GUARDED_BY(serverLock);
  std::map<std::string, int64_t, std::less<>> cooldown GUARDED_BY(serverLock);  // printer id to the end of its rest
  // Ready job id to why it waits, per pass
  std::map<std::string, queue::Wait, std::less<>> waiting GUARDED_BY(serverLock);
  // Job id to the colours it should print in
  std::map<std::string, std::vector<Feed>, std::less<>> feeds GUARDED_BY(serverLock);
  // Printer id to its last automatic tag read
  std::map<std::string, int64_t, std::less<>> tagsAsked GUARDED_BY(serverLock);
  // Starts whose put-back failed: job id to (printer id, reason), tried again
  // every pass until the job is back in Ready.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> putBacks GUARDED_BY(serverLock);

  // The per-model slices of a bed printed on several models: by default, as the
  // slicing feature plans them; a test may set its own.
  std::function<base::Result<std::vector<queue::VariantSlice>>(const base::Context&, const v1::Bed&)> variantsOf;

  // A start whose confirmation is awaited: since when, and whether it went out
  // with no printer (handed off to be started elsewhere).
  struct Awaited {
    int64_t Since = 0;
    bool HandedOff = false;
  };
  std::optional<Awaited> awaited(std::string_view jobID) const;

  // ---- the queue's judgement (verdicts.cpp, wants.cpp, forecast.cpp)
  // What a pass looks at beside the printers: agents draining, printers resting,
  // the colour names; now is when.
  queue::Looks looksOf(int64_t now);
  // What the bed prints from: its slice, or for a bed spread over models its variants.
  queue::PrintFrom printFromBed(const base::Context& ctx, std::optional<v1::Bed> bed);
  // The same for the bed kept under that id (none when the id is empty or unread).
  queue::PrintFrom printFromBedID(const base::Context& ctx, const std::string& bedID);
  // The live beds among ids as the queue judges them, read in one listing: without
  // their items whole, tags or summary. A bed spread over models is left out: its
  // variants are planned from its items, so it is read whole.
  base::Result<std::vector<v1::Bed>> bedsToJudge(const base::Context& ctx, const std::vector<std::string>& ids);
  // What each printer the bed may print on would feed it from, and the first thing
  // in the way there; printers in name order. None for a bed without items or slice.
  std::vector<v1::FeedPlan> feedPlans(const base::Context& ctx, const v1::Bed& bed);
  // When each Ready job would print, and where, if nothing changed from now.
  base::Result<v1::ForecastResponse> forecast(const base::Context& ctx, int64_t now);

  // Restore: the starts that were awaited when the server stopped are awaited
  // afresh, with their full time.
  base::Status awaitStartsAgain(const base::Context& ctx);

  // Pass steps.
  void expireStarts(const base::Context& ctx);
  void dispatch(const base::Context& ctx);
  // Starts the automatic tag reads that are due (tagreads.cpp).
  void readTagsDue(const base::Context& ctx);

  // Sends the job to the printer; on success the job is STARTING and its
  // confirmation is awaited on a task of its own.
  base::Status start(const base::Context& ctx, const v1::Job& job, const queue::PrintFrom& pf, const queue::Verdict& v);
  // Puts a STARTING job back at the front of Ready and rests the printer. A
  // put-back that fails keeps the start awaited and is tried again next pass.
  base::Status failStart(const base::Context& ctx, std::string_view jobID, std::string_view printerID,
                         std::string_view reason);
  // Ends the tasks that await starts; called before the rest of the server goes.
  void stop();

  // Hands a Ready job off to be started outside tarvo (Bambu Connect): the job is
  // STARTING without a printer until a printer reports its print. FailedPrecondition
  // when it is not in Ready or its slice is not ready.
  struct HandedOff {
    v1::Job job;
    std::string sha256;  // the sliced file's
    std::string name;    // what the print is called on the printer
  };
  base::Result<HandedOff> handOff(const base::Context& ctx, const std::string& jobID);

  // What the tracker tells of a job's print (each takes the server lock): it was
  // seen on its printer, so its start is confirmed; a handed-off job's print was
  // seen on a printer; it ended, so a colour check still due is dropped.
  void startSeen(std::string_view jobID);
  void handOffSeen(std::string_view jobID);
  void printEnded(std::string_view jobID);

  // The first layer's colour check of a job's print, once per print: called by
  // the tracker for every report of a printer with an active job and a print.
  void checkFeed(const v1::Printer& p, std::string_view jobID, std::string_view jobName);

  // How many confirmation tasks run (for tests).
  size_t awaiting() const;

 private:
  void awaitStart(std::string jobID, std::string printerID, std::shared_ptr<PendingCommand> pc);
  // Pauses a print in the wrong colour and asks the person whether to resume or stop.
  void wrongColor(const base::Context& ctx, const v1::Printer& p, const std::string& jobID, const std::string& jobName,
                  const std::vector<Feed>& feeds, const v1::Tray& active);
  void spawn(std::function<void()> fn);
  void expectFeed(std::string_view jobID, const std::vector<queue::Want>& wants, const queue::TrayChoice& trays);
  void logFeed(const base::Context& ctx, std::string_view printerID, std::string_view jobID,
               const std::vector<queue::Want>& wants, const queue::TrayChoice& trays);

  // The awaiting tasks and tag reads; stop() ends them and waits.
  base::TaskGroup tasks_;
};

}  // namespace tarvo::server
