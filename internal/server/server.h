// The Server: one server's state for the life of the process. New restores what
// must survive a restart; every feature (the RPC services, the main loop, the byte
// routes) is a further operation of this object and shares its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/kick.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/blob/blob.h"
#include "internal/http/http.h"
#include "internal/longcall/longcall.h"
#include "internal/server/hub.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// The settings the vision model client is made from (the client itself comes with
// print supervision). The key is a secret: never logged.
struct VisionSettings {
  std::string Key;
  std::string Model;
};
// The settings of the person's notification app client. The key is a secret.
struct ReachSettings {
  std::string Base;
  std::string Key;
};

struct Config {
  store::Store* Store = nullptr;      // required
  std::string AccountID;              // the account backend's only
  std::shared_ptr<blob::Store> Blobs;  // required
  std::filesystem::path Temp;         // uploads being received
  const base::Logger* Log = nullptr;  // nullptr: the process's default
  std::optional<VisionSettings> Vision;
  std::optional<ReachSettings> Reach;
  std::string Name;
  std::string Version;
  int Port = 0;
  const base::Clock* Clock = nullptr;  // nullptr: the system clock

  // Periods that tests shorten.
  std::chrono::milliseconds Heartbeat{std::chrono::seconds(20)};
  std::chrono::milliseconds LoopPeriod{std::chrono::seconds(15)};
};

// A published event; built fresh and never changed after publishing.
using Event = std::shared_ptr<const v1::WatchResponse>;

// The caller of a request, as authentication found it.
inline constexpr std::string_view kPrincipalKey = "tarvo.server.principal";
// The token of the call's caller, or nullptr for a call without one.
const store::Token* principal(const base::Context& ctx);

// The RPC error for an internal error: RPC errors pass unchanged, the store's
// not-found becomes NotFound, anything else Internal; the text is kept.
std::optional<base::Error> connectErr(std::optional<base::Error> err);
base::Error connectErr(base::Error err);

// The one place role rules live: whether role may make this request.
bool allowed(std::string_view role, std::string_view method, std::string_view path, std::string_view agentPrefix);

inline constexpr std::string_view kAgentPrefix = "/tarvo.v1.AgentService/";
inline constexpr uint64_t kReadMaxBytes = 16ull << 20;
inline constexpr int64_t kUploadLimit = int64_t{2} << 30;
inline constexpr int64_t kReadBlobLimit = int64_t{256} << 20;

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(const base::Context& ctx, Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- live printers
  std::optional<v1::Printer> printer(std::string_view id) const;
  // Copies of every live record, by name in byte order.
  std::vector<v1::Printer> printerList() const;
  // Replaces the live record of p's id whole and publishes a copy of it.
  void replacePrinter(const v1::Printer& p);

  // ---- events and kicks
  void publish(Event e);
  void publishPrinter(const v1::Printer& p);
  void publishChange(v1::Topic topic, std::string_view id = {});
  Hub<Event>& hub() { return hub_; }
  // Wakes the main loop without waiting; many kicks make one pass.
  void nudge() { kick_.kick(); }

  // ---- main loop
  void Run(const base::Context& ctx);
  // The names of a pass's steps, in the order a pass calls them.
  static std::vector<std::string_view> passSteps();

  // ---- HTTP surface
  // Every service and route, behind token authentication.
  http::Handler Handler();
  // The body limit of a request's route (uploads are bounded by their own rule).
  uint64_t bodyLimit(std::string_view method, std::string_view path) const;
  // The handler of one client of the account backend.
  http::Handler AccountHandler(std::string name, std::string role, std::string by);
  // The context a call runs with: the caller's token and who-added text.
  static base::Context callerContext(const base::Context& ctx, const http::Request& r, const store::Token& tok,
                                     std::string_view fallback);

  // ---- stored bytes
  base::Result<std::string> readBlob(const base::Context& ctx, std::string_view sha);

  // ---- telemetry
  void noteCall(const base::Context& ctx, std::string_view procedure, std::chrono::milliseconds took,
                const std::optional<base::Error>& err);
  // Waits for telemetry writes still under way (tests, shutdown).
  void settleTelemetry();

  // What a test of the pass wants to know.
  int passes() const { return passes_.load(); }

  // A start whose confirmation is awaited: since when, and whether it went out
  // with no printer (handed off to be started elsewhere).
  struct Awaited {
    int64_t Since = 0;
    bool HandedOff = false;
  };
  std::optional<Awaited> awaited(std::string_view jobID) const;

  store::Store& st() { return *st_; }
  const base::Logger& log() const { return *log_; }
  const base::Clock& clock() const { return *clock_; }
  longcall::Calls& longCalls() { return *longCalls_; }
  const Config& config() const { return cfg_; }

  // Services' implementing values reach the server through these.
  struct Services;

 private:
  explicit Server(Config cfg);
  base::Status restore(const base::Context& ctx);
  void pass(const base::Context& ctx);
  const http::Mux& routes();
  void buildRoutes();

  // Byte routes.
  void putBlob(http::Request& r, http::ResponseWriter& w, std::string_view sha);
  void getBlob(http::Request& r, http::ResponseWriter& w, std::string_view sha);
  void serveBlobs(http::Request& r, http::ResponseWriter& w);
  void proxyAccountBlob(http::Request& r, http::ResponseWriter& w, const std::string& address);

  // Restore and pass steps whose owners come later; each is named for its work.
  void makeLayoutEngine() {}
  void makeOnshapeRelay() {}
  void makeFilamentTable() {}
  void watchLocalStorage() {}
  base::Status loadChangerKinds(const base::Context&) { return {}; }
  base::Status loadMaterialDefaults(const base::Context&) { return {}; }
  base::Status versionOldSets(const base::Context&) { return {}; }
  base::Status restorePrinters(const base::Context& ctx);
  void restoreSlicerState(const base::Context& ctx);
  void mendColors(const base::Context&) {}
  void followDefaults(const base::Context&) {}
  // Waits for the slice key the slicing pass computes from settings and objects.
  base::Status keyOldSlices(const base::Context&) { return {}; }
  base::Status reserveMissingUids(const base::Context& ctx);
  base::Status awaitStartsAgain(const base::Context& ctx);
  base::Status requeueSlicingSlices(const base::Context& ctx);
  void makeInbox() {}
  void loadWatchSettings(const base::Context&) {}
  void resumeAsks(const base::Context&) {}

  void expireStarts(const base::Context&) {}
  void sliceBeds(const base::Context&) {}
  void dispatch(const base::Context&) {}
  void watchPauses(const base::Context&) {}
  void readTagsDue(const base::Context&) {}
  void assignWork(const base::Context&) {}
  void guard(const base::Context&) {}
  void relayAndExpireNotifications(const base::Context&) {}
  void watchPartUpdates(const base::Context&) {}
  void watchRegistry(const base::Context&) {}

  Config cfg_;
  store::Store* st_;
  std::shared_ptr<blob::Store> blobs_;
  std::unique_ptr<base::Logger> ownLog_;
  const base::Logger* log_;
  const base::Clock* clock_;

  mutable std::mutex mu_;
  std::map<std::string, v1::Printer, std::less<>> printers_;
  std::optional<v1::PresetCatalog> presets_;
  std::string slicerVersion_;
  std::map<std::string, int64_t, std::less<>> starting_;  // job id to when its start was sent
  std::map<std::string, bool, std::less<>> handedOff_;    // job id to whether it left without a printer

  Hub<Event> hub_;
  base::Kick kick_;
  std::unique_ptr<longcall::Calls> longCalls_;
  std::chrono::milliseconds workGrace_{std::chrono::seconds(120)};
  std::atomic<int> passes_{0};

  std::once_flag routesOnce_;
  std::unique_ptr<http::Mux> mux_;

  // Telemetry events wait here for their write, so that no call waits for the store.
  base::Queue<v1::TelemetryEvent> telQueue_{1024};
  std::atomic<int> telPending_{0};
  std::jthread telWriter_;
};

}  // namespace tarvo::server
