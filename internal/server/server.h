// The Server: one server's state for the life of the process. New restores what
// must survive a restart; every feature is a further operation of this object and
// shares its lock. This header is the table of contents: each feature has its own
// files and its own group of state (docs/server.md has the map and the lock order).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/base/kick.h"
#include "internal/base/log.h"
#include "internal/base/rwlock.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/server/eventlog.h"
#include "internal/server/events.h"
#include "internal/server/hub.h"
#include "internal/server/live.h"
#include "internal/server/lock.h"
#include "internal/server/workgate.h"
#include "internal/wire/limits.h"

// Named here, defined in headers that only the files using them include: this
// header is included widely, and the messages' generated header is large.
namespace tarvo::v1 {
class Printer;
class WatchResponse;
enum Topic : int;
}  // namespace tarvo::v1
namespace tarvo::blob {
class Store;
}
namespace tarvo::store {
class Store;
struct Token;
}  // namespace tarvo::store
namespace tarvo::longcall {
class Calls;
}
namespace tarvo::hostupdate {
class Manager;
}

namespace tarvo::server {

// The settings the vision model client is made from (the client itself comes with
// print supervision). The key is a secret: never logged.
struct VisionSettings {
  std::string Key;
  std::string Model;
  std::string Endpoint;  // empty: the service's own
  std::string CAFile;    // a private service's certificates; empty: the system's
};
// The settings of the person's notification app client. The key is a secret.
struct ReachSettings {
  std::string Base;
  std::string Key;
  std::string CAFile;  // a private service's certificates; empty: the system's
};

struct Config {
  store::Store* Store = nullptr;      // required; its clock is the server's
  std::string AccountID;              // the account backend's only
  std::shared_ptr<blob::Store> Blobs;  // required
  // Uploads being received. The folder is the server's own: what is in it when the
  // server starts was left by a server that was killed, and goes. Empty: the
  // system's temporary folder, which is never cleared.
  std::filesystem::path Temp;
  // The server's data folder, for what is kept outside the database (the key that
  // seals the registry key). Empty: no such secret can be kept.
  std::filesystem::path Data;
  const base::Logger* Log = nullptr;  // nullptr: the process's default
  std::optional<VisionSettings> Vision;
  std::optional<ReachSettings> Reach;
  // A private part registry's certificates, trusted in place of the system's; empty: the system's.
  std::string RegistryCA;
  std::string Name;
  std::string Version;
  int Port = 0;
  // Listening on this computer's loopback alone: no other computer reaches it, so no
  // join code is made.
  bool LoopbackOnly = false;
  // Where the server's own tasks run (long waits, long calls); absent: threads of
  // the server's own. It outlives the server.
  base::Executor* Executor = nullptr;
  // The host's self-update; absent in run modes that do not update themselves.
  std::shared_ptr<hostupdate::Manager> HostUpdate;

  // Periods that tests shorten.
  std::chrono::milliseconds Heartbeat{std::chrono::seconds(20)};
  std::chrono::milliseconds LoopPeriod{std::chrono::seconds(15)};
};

// The caller of a request, as authentication found it.
inline constexpr std::string_view kPrincipalKey = "tarvo.server.principal";
// The token of the call's caller, or nullptr for a call without one.
const store::Token* principal(const base::Context& ctx);
// The caller's token name, or "" for a call without one.
std::string callerName(const base::Context& ctx);
// A name or text as a person meant it, without the spaces around it.
inline std::string trimmed(std::string_view s) { return std::string(base::trim(s)); }
// The plain sentence of an error: an RPC error's text without its code.
std::string message(const base::Error& err);
// A new id of 12 hex digits for a command or a task.
std::string newId();
// The one id of ids (those that start what a person typed) that the start names:
// none is NotFound "no bed starts ..."; several are InvalidArgument, naming the first
// five by their short ids, so that the person can say more of the one meant.
base::Result<std::string> onlyStarting(std::string_view noun, std::string_view typed, const std::vector<std::string>& ids);

// The RPC error for an internal error: RPC errors pass unchanged, the store's
// not-found becomes NotFound, a full disk ResourceExhausted as kDiskFull, anything
// else Internal with its text kept.
std::optional<base::Error> connectErr(std::optional<base::Error> err);
base::Error connectErr(base::Error err);
// What a full disk is said as to a client: the server's failure, without its paths.
inline constexpr std::string_view kDiskFull = "the server's disk is full";

// The one place role rules live: whether role may make this request.
bool allowed(std::string_view role, std::string_view method, std::string_view path, std::string_view agentPrefix);

inline constexpr std::string_view kAgentPrefix = "/tarvo.v1.AgentService/";
inline constexpr uint64_t kReadMaxBytes = 16ull << 20;
inline constexpr int64_t kUploadLimit = wire::kUploadLimit;
inline constexpr int64_t kReadBlobLimit = int64_t{256} << 20;

class TaskBook;

// The features, each with its own header and group of state.
struct Agents;
struct Beds;
class PrintControl;
struct BedSettings;
struct Camera;
struct Room;
struct Tasks;
struct Dispatch;
struct Changers;
struct Tracking;
struct Slices;
struct Library;
struct Onshape;
struct Inbox;
struct Supervision;
struct Storage;
struct Settings;
struct Telemetry;

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(const base::Context& ctx, Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- the core: the server lock, live printers (live.h), events (events.h),
  // the gate of work against host updates (workgate.h). The features are given
  // these services, never the Server; the Server's own operations below forward
  // to them, for the wiring, the routes and tests.
  const ServerMutex& lock() const { return lock_; }
  Live& live() { return *live_; }
  Events& events() { return events_; }
  WorkGate& work() { return work_; }
  const EventLog& eventLog() const { return *eventLog_; }

  std::optional<v1::Printer> printer(std::string_view id) const;
  std::vector<v1::Printer> printerList() const;
  void replacePrinter(const v1::Printer& p) { live_->replacePrinter(p); }
  base::Status refreshPrinter(const base::Context& ctx, std::string_view id) { return live_->refreshPrinter(ctx, id); }
  v1::Printer* printerLocked(std::string_view id) REQUIRES(serverLock) { return live_->printerLocked(id); }
  void publish(Event e) { events_.publish(std::move(e)); }
  void publishChange(v1::Topic topic, std::string_view id = {}) { events_.publishChange(topic, id); }
  void bedsChanged(std::string_view bedID) { events_.bedsChanged(bedID); }
  Hub<Event>& hub() { return events_.hub(); }
  void nudge() { events_.nudge(); }

  // The server lock: guards the live printers and every feature's state marked so.
  // Held only around reads and writes of that state: never across a store call, a
  // publish, a send or a wait. A feature's own lock is taken before it, never after.
  // Held with base::MutexLock g(lock.mu()); state under it is GUARDED_BY(serverLock).
  base::Mutex& mu() const RETURN_CAPABILITY(serverLock) { return lock_.mu(); }

  // ---- start and main loop (server.cpp, loop.h)
  // The names of New's restore steps and of a pass's steps, in the order they run.
  static std::vector<std::string_view> restoreSteps();
  static std::vector<std::string_view> passSteps();
  void Run(const base::Context& ctx);
  // What a test of the pass wants to know.
  int passes() const { return passes_.load(); }

  // ---- host updates (workgate.h)
  hostupdate::Manager* hostUpdate() const { return work_.hostUpdate(); }
  std::unique_lock<base::RWLock> holdForUpdate() { return work_.holdForUpdate(); }

  // ---- HTTP surface (routes.cpp; byte routes blobs.cpp; Watch watch.cpp)
  // Every service and route, behind token authentication.
  http::Handler Handler();
  // The body limit of a request's route (uploads are bounded by their own rule).
  uint64_t bodyLimit(std::string_view method, std::string_view path) const;
  // Whether a request's handler may run on the I/O thread that read it.
  bool runsInline(std::string_view path) const;
  // The handler of one client of the account backend.
  http::Handler AccountHandler(std::string name, std::string role, std::string by);
  // The context a call runs with: the caller's token and who-added text.
  static base::Context callerContext(const base::Context& ctx, const http::Request& r, const store::Token& tok,
                                     std::string_view fallback);
  // A stored file's bytes (storage.h: Storage::readBytes).
  base::Result<std::string> readBlob(const base::Context& ctx, std::string_view sha);

  // ---- features
  Agents& agents() { return *agents_; }                 // agents.h: the agent link, commands, held work
  Camera& camera() { return *camera_; }                 // camera.h: the camera routes' frames
  Tasks& tasks() { return *tasks_; }                    // tasks.h: the task book and the task list
  Dispatch& dispatch() { return *dispatch_; }           // dispatch.h: the queue's starts and tag reads
  Changers& changers() { return *changers_; }           // changers.h: plate changer kinds
  Tracking& tracking() { return *tracking_; }           // tracking.h: prints followed from reports
  PrintControl& control() { return *control_; }         // printers.h: pause, resume, stop, tag reads
  BedSettings& bedSettings() { return *bedSettings_; }  // bedsettings.h: the slicer's catalogue, targets
  Room& room() { return *room_; }                       // room.h: plate room, layout engine, material defaults
  Slices& slices() { return *slices_; }                 // slices.h: beds made into slices
  Beds& beds() { return *beds_; }                       // beds.h: beds, sets, queueing, import
  Library& library() { return *library_; }              // library.h: parts, Onshape, the part registry
  Onshape& onshape() { return *onshape_; }              // onshape.h: studio and assembly views
  Inbox& inbox() { return *inbox_; }                    // inbox.h: notifications and questions
  Supervision& supervision() { return *supervision_; }  // supervision.h: paused printers, the camera guard
  Storage& storage() { return *storage_; }              // storage.h: byte stores and the uploads folder
  Settings& settings() { return *settings_; }           // settings.h: joining by code, core settings
  Telemetry& telemetry() { return *telemetry_; }        // telemetry.h: failed and slow calls

  // ---- what every feature reads
  store::Store& st() { return *st_; }
  const std::shared_ptr<blob::Store>& blobs() const { return blobs_; }
  const base::Logger& log() const { return *log_; }
  const base::Clock& clock() const { return *clock_; }
  longcall::Calls& longCalls() { return *longCalls_; }
  TaskBook& taskBook() { return *taskBook_; }  // taskbook.h: long calls and work under way
  base::Executor& executor() { return *executor_; }
  const Config& config() const { return cfg_; }

 private:
  explicit Server(Config cfg);
  struct Restore;  // the restore steps, in order
  base::Status restore(const base::Context& ctx);
  void pass(const base::Context& ctx);
  const http::Mux& routes();
  void buildRoutes();

  // Restore steps of the core.
  void makeLongCalls();

  // Byte routes.
  void putBlob(http::Request& r, http::ResponseWriter& w, std::string_view sha);
  void getBlob(http::Request& r, http::ResponseWriter& w, std::string_view sha);
  void serveBlobs(http::Request& r, http::ResponseWriter& w);
  void proxyAccountBlob(http::Request& r, http::ResponseWriter& w, const std::string& address);

  Config cfg_;
  store::Store* st_;
  std::shared_ptr<blob::Store> blobs_;
  std::unique_ptr<base::Logger> ownLog_;
  const base::Logger* log_;
  const base::Clock* clock_;
  // Goes after every feature and long call whose tasks run on it.
  std::unique_ptr<base::ThreadExecutor> ownExecutor_;
  base::Executor* executor_;

  ServerMutex lock_;
  Events events_;
  std::unique_ptr<Live> live_;
  std::unique_ptr<EventLog> eventLog_;
  WorkGate work_;
  std::unique_ptr<longcall::Calls> longCalls_;
  std::unique_ptr<TaskBook> taskBook_;
  std::atomic<int> passes_{0};

  std::once_flag routesOnce_;
  std::unique_ptr<http::Mux> mux_;

  // Made with the object, ended before the rest of it.
  std::unique_ptr<Agents> agents_;
  std::unique_ptr<Camera> camera_;
  std::unique_ptr<Tasks> tasks_;
  std::unique_ptr<Dispatch> dispatch_;
  std::unique_ptr<Changers> changers_;
  std::unique_ptr<Tracking> tracking_;
  std::unique_ptr<PrintControl> control_;
  std::unique_ptr<BedSettings> bedSettings_;
  std::unique_ptr<Slices> slices_;
  std::unique_ptr<Beds> beds_;
  std::unique_ptr<Library> library_;
  // After the library: the layout engine, which reads through it, goes first.
  std::unique_ptr<Room> room_;
  std::unique_ptr<Onshape> onshape_;
  std::unique_ptr<Inbox> inbox_;
  std::unique_ptr<Supervision> supervision_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<Telemetry> telemetry_;
};

}  // namespace tarvo::server
