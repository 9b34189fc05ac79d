// The agent link: the agents' Connect streams, the commands sent down them, the
// printers set up through them and the work that slicing workers hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/connect/connect.h"
#include "internal/hop/hop.h"
#include "internal/server/agents/ledger.h"
#include "internal/server/lock.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
class JobsArea;
class LibraryArea;
class PrintersArea;
class SettingsArea;
class SlicesArea;
}  // namespace tarvo::store

namespace tarvo::server {

struct BedSettings;
struct Beds;
struct Config;
class EventLog;
class Events;
struct Inbox;
struct Library;
class Live;
struct Room;
struct Slices;
class TaskBook;
class WorkGate;

// What a sender gets when the agent is not connected, or is draining and the
// command is not one a draining agent still gets.
inline const base::Error errClientAway(
    hop::kPrintersClient.says("is not connected, so the printer cannot be reached right now"));

// The commands waiting for one Connect stream. A stream that holds no thread is
// woken by the callback after each push and at the close.
class AgentOut {
 public:
  explicit AgentOut(size_t cap) : q_(cap) {}
  // Never blocks; false when full or closed.
  bool tryPush(v1::ConnectResponse m) {
    if (!q_.tryPush(std::move(m))) return false;
    wake();
    return true;
  }
  std::optional<v1::ConnectResponse> pop(const base::Context& ctx) { return q_.pop(ctx); }
  std::optional<v1::ConnectResponse> tryPop() { return q_.tryPop(); }
  void close() {
    q_.close();
    wake();
  }
  bool closed() const { return q_.closed(); }
  size_t size() const { return q_.size(); }
  // fn must be quick and must not block; empty to stop.
  void onWake(std::function<void()> fn) {
    base::MutexLock g(mu_);
    wake_ = std::move(fn);
  }

 private:
  void wake() {
    std::function<void()> fn;
    {
      base::MutexLock g(mu_);
      fn = wake_;
    }
    if (fn) fn();
  }
  base::Queue<v1::ConnectResponse> q_;
  base::Mutex mu_;
  std::function<void()> wake_ GUARDED_BY(mu_);
};

// One registered Connect stream of an agent.
struct AgentConn {
  static constexpr size_t kOut = 256;

  std::string name;
  bool worker = false;
  bool onshape = false;
  bool setup = false;
  // The printers it listed at connecting: the only ones whose reports it may make.
  std::set<std::string, std::less<>> printers;
  std::vector<v1::FoundPrinter> found;  // what it last heard (setup agents)
  std::string slicer;
  std::shared_ptr<AgentOut> out = std::make_shared<AgentOut>(kOut);
  int64_t since = 0;      // when its registration completed, ms of the server's clock
  uint64_t sinceSeq = 0;  // the book's count then: what was entered before it is older
  bool resumes = false;   // it listed its held work at connecting
  bool settling = false;  // its registration is still under way
};

// A command whose answer somebody may wait for.
struct PendingCommand {
  std::string agent;
  std::string printerID;  // empty for printer setup
  std::string jobID;
  v1::ConnectResponse cmd;
  int64_t sent = 0;  // 0 for printer setup: earlier than any time
  // Its place in the book's order. "Sent before" a registration or an end is told
  // by this, not by the clock, which may show one time for both.
  uint64_t seq = 0;
  // Receives exactly one answer: the agent's, or the lost one.
  base::Queue<v1::ReportCommandRequest> done{1};
  std::atomic<bool> lost{false};
};

struct Agents {
  // What the agent link works with: the server lock, the live printers, the hub,
  // the event log, the gate of work against host updates, the inbox's tasks, the
  // features below it (the slicer's catalogue, plate room, the library, slicing,
  // the beds), the list of long calls, the jobs, printers, slices, parts and values
  // kept, the server's configuration, the clock and the log.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Events& events;
    const EventLog& eventLog;
    WorkGate& work;
    Inbox& inbox;
    BedSettings& bedSettings;
    Room& room;
    Library& library;
    Slices& slices;
    Beds& beds;
    TaskBook& taskBook;
    store::JobsArea& jobs;
    store::PrintersArea& printers;
    store::SlicesArea& sliceRows;
    store::LibraryArea& entries;
    store::SettingsArea& values;
    const Config& config;
    const base::Clock& clock;
    const base::Logger& log;
  };
  explicit Agents(Uses uses);
  ~Agents();

 private:
  Uses u_;

 public:

  // Held for the whole registration of one Connect stream, always before the
  // server lock, so that two streams of one agent never register at once.
  base::Mutex registration;

 private:
  // Under the server lock.
  std::map<std::string, std::shared_ptr<AgentConn>, std::less<>> connected GUARDED_BY(serverLock);
  std::map<std::string, std::shared_ptr<PendingCommand>, std::less<>> pending GUARDED_BY(serverLock);
  std::set<std::string, std::less<>> draining GUARDED_BY(serverLock);
  uint64_t seq GUARDED_BY(serverLock) = 0;  // counts commands entered and registrations

  // The work ledger has its own lock.
  WorkLedger work;

 public:
  // Kit reads awaited, by command id: the worker asked and where its answer goes.
  struct PresetCall {
    std::string worker;
    std::shared_ptr<base::Queue<v1::FinishPresetRequest>> done;
  };
  std::map<std::string, PresetCall, std::less<>> presetCalls GUARDED_BY(serverLock);

  // What follows an accepted report before the printer is published: the tracker
  // follows its prints (writing the current job and whether it was stopped into
  // the live record, which it then reads back into next) and logs its events.
  // Registered by tracking when the server is made; called without the server lock.
  std::function<void(const base::Context&, const v1::Printer& prev, v1::Printer& next)> followReport;

  // A worker that held work and left is given this long to come back before its
  // work goes to another.
  std::chrono::milliseconds workGrace{std::chrono::seconds(120)};

  // Periods and limits that tests shorten.
  std::chrono::milliseconds pingEvery{std::chrono::seconds(20)};
  std::chrono::milliseconds setupAnswer{std::chrono::seconds(60)};
  std::chrono::milliseconds setupReturn{std::chrono::seconds(20)};
  std::chrono::milliseconds setupLook{std::chrono::milliseconds(250)};

  // ---- the stream (agents.cpp)
  // Registers the stream, then sends its commands and pings until it ends.
  base::Status connect(const base::Context& ctx, const v1::ConnectRequest& req,
                       connect::ServerStream<v1::ConnectResponse>& stream);
  base::Status reportPrinters(const base::Context& ctx, const v1::ReportPrintersRequest& req);
  base::Status reportCommand(const base::Context& ctx, const v1::ReportCommandRequest& req);
  base::Status reportExternalSettings(const base::Context& ctx, const v1::ReportExternalSettingsRequest& req);
  void setClientDraining(std::string_view name, bool on);
  // A copy of a connected agent's record, or none.
  std::optional<AgentConn> agent(std::string_view name) const;
  bool slicerConnected() const;

  // ---- what other features ask of the agents (each takes the server lock)
  // Whether the agent of that name is connected and holds the printer.
  bool holds(std::string_view agent, std::string_view printerID) const;
  // Whether the agent is draining: it finishes what it has and takes nothing new.
  bool isDraining(std::string_view agent) const;
  // The worker that takes new work: the first connected by name that is not
  // draining; empty when there is none.
  std::string readyWorker() const;
  // The agent Onshape calls go to: among the connected ones that serve Onshape,
  // the one registered last; empty when none does.
  std::string onshapeAgent() const;
  // The slicer version of the first connected worker by name; none without one.
  std::optional<std::string> workerSlicer() const;
  // The workers that new work may go to: connected, registered and not draining,
  // by name.
  std::vector<std::string> workersTakingWork() const;

  // ---- the work ledger (each takes only the ledger's own lock)
  // Who holds the piece (a slice id or a revision id), if anybody.
  std::optional<WorkLedger::Holder> workHolder(std::string_view id) const { return work.holder(id); }
  // Records the piece as the worker's (replacing any holder), not lost.
  void handWork(const std::string& id, const std::string& worker, bool slice, int64_t at) {
    work.hand(id, worker, slice, at);
  }
  // Lets go of the piece; the worker that held it, if any.
  std::optional<std::string> dropWork(std::string_view id, int64_t now) { return work.drop(id, now); }
  // Whether a result of the piece may come from the worker.
  bool mayFinishWork(std::string_view id, std::string_view worker) const { return work.mayFinish(id, worker); }
  // Slices (or, with slices false, derives) held past the limit by a connected worker.
  std::vector<std::string> overdueWork(int64_t now, int64_t limitMs, bool slices) {
    return work.overdue(now, limitMs, slices);
  }
  // Pieces held per worker, lost ones included.
  std::map<std::string, int> workLoads() const { return work.loads(); }

  // ---- for tests only
  // Forgets every piece the worker holds, putting none back.
  void forgetWorkOf(std::string_view worker) { work.release(worker); }
  // Counts a stream as connected without registering it; the caller holds the
  // server lock.
  void plantLocked(const std::shared_ptr<AgentConn>& a) REQUIRES(serverLock) { connected[a->name] = a; }
  // The number of commands whose answer is awaited; the caller holds the server lock.
  size_t pendingCountLocked() const REQUIRES(serverLock) { return pending.size(); }

  // ---- commands (commands.cpp)
  // Queues cmd for the agent without waiting; fills an empty id.
  base::Status send(std::string_view agent, v1::ConnectResponse cmd);
  // Sends cmd to the printer's agent with a new id and enters it in the book.
  base::Result<std::shared_ptr<PendingCommand>> command(std::string_view printerID, std::string_view jobID,
                                                        v1::ConnectResponse cmd);
  // The same for a live record the caller has just read, which is not looked up again.
  base::Result<std::shared_ptr<PendingCommand>> command(const v1::Printer& live, std::string_view jobID,
                                                        v1::ConnectResponse cmd);
  static std::string lostSaid(const v1::ConnectResponse& cmd);
  // Whether the command table has a row for the kind (each kind of the wire needs one).
  static bool listed(v1::ConnectResponse::CommandCase kind);
  // With the server lock held: gives up the agent's commands entered before the
  // point of the book's order, but for the short-lived kinds sent less than 20 s ago.
  void loseCommandsLocked(std::string_view agent, uint64_t beforeSeq) REQUIRES(serverLock);
  // With the server lock held: enters a pending command.
  void enterLocked(const std::shared_ptr<PendingCommand>& pc) REQUIRES(serverLock);
  // With the server lock held: a newly registered agent's earlier commands.
  void resumeCommandsLocked(const AgentConn& a) REQUIRES(serverLock);

  // ---- printer setup (setup.cpp)
  base::Status reportFound(const base::Context& ctx, const v1::ReportFoundRequest& req);
  v1::FindPrintersResponse findPrinters() const;
  base::Result<v1::Printer> addPrinter(const base::Context& ctx, const v1::AddPrinterRequest& req);
  base::Status removePrinter(const base::Context& ctx, const v1::RemovePrinterRequest& req);
  base::Result<std::string> setupAgentFor(std::string_view serial) const;
  base::Status setupCommand(const base::Context& ctx, const std::string& agent, v1::ConnectResponse cmd);

  // ---- the hand-out of slicing work to the workers (work.cpp)
  // A pass step: hands pending slices and derives to the workers taking work.
  void assignWork(const base::Context& ctx);
  void dropObsoleteSlices(const base::Context& ctx);
  base::Result<v1::SliceWork> sliceWork(const base::Context& ctx, const v1::Slice& sl);
  static void slicesFirst(std::vector<v1::Slice>& slices, const std::vector<std::string>& queuedBeds);

  // ---- results of the work workers held (results.cpp)
  base::Status finishSlice(const base::Context& ctx, const v1::FinishSliceRequest& req);
  base::Status finishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& req);
  // A timelapse an agent copied off its printer, kept with the job.
  base::Status finishTimelapse(const base::Context& ctx, const v1::FinishTimelapseRequest& req);
  // Asks a worker to read a kit's file with Bambu Studio's presets, and awaits its
  // answer; a worker's answer to such a read (dropped unless that worker was asked).
  base::Result<std::vector<v1::KitPreset>> readKit(const base::Context& ctx, const v1::WorkFile& file);
  void finishPreset(const base::Context& ctx, const v1::FinishPresetRequest& req);
  // How long a worker is given to read a kit's file.
  std::chrono::milliseconds presetWait{std::chrono::seconds(60)};

  // Restore: the library's Onshape relay, sending down these streams.
  void makeOnshapeRelay();

  // ---- held work (work.cpp)
  void putBack(const base::Context& ctx, const WorkItem& item, std::string_view reason);
  // A pass step: puts back the lost work whose grace ran out.
  void putBackLostWork(const base::Context& ctx);
  void resumeWork(const base::Context& ctx, const AgentConn& a, const v1::ConnectRequest& req);
  bool takeUpSlice(const base::Context& ctx, const std::string& worker, const std::string& id);
  void takeUpDerive(const base::Context& ctx, const std::string& worker, const std::string& id);
  // When a worker's current stream ends.
  void workerLeft(const base::Context& ctx, const AgentConn& a);

 private:
  base::Status registerStream(const base::Context& ctx, const v1::ConnectRequest& req,
                              const std::shared_ptr<AgentConn>& a);
  void disconnect(const std::shared_ptr<AgentConn>& a);
  // A registered stream served on this thread until it ends (one that cannot be detached).
  base::Status serveInPlace(const base::Context& ctx, const std::shared_ptr<AgentConn>& a,
                            connect::ServerStream<v1::ConnectResponse>& stream);
  // A registered stream that holds no thread while it waits.
  class Pump;
  void applyReport(const base::Context& ctx, const std::string& agent, const v1::Printer& reported);

  // A child of ctx on the server's clock that ends after d.
  std::pair<base::Context, base::CancelFunc> within(const base::Context& ctx, std::chrono::milliseconds d) const;
  // Arms a one-shot timer that kicks the main loop right after a grace runs out.
  void armGraceKick();
  // The one-shot timers that kick the main loop when a grace runs out.
  struct Timers;
  std::unique_ptr<Timers> timers_;
};

}  // namespace tarvo::server
