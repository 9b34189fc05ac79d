// The agent: the process between one server and the printers of one network. It
// holds a stream to the server on which commands arrive, reports its printers by
// unary calls, runs each printer command on a task of its own, sends camera frames
// while they are wanted, finds printers on its network and copies timelapses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bambu/camera.h"
#include "internal/bambu/client.h"
#include "internal/bambu/printer.h"
#include "internal/bambu/report.h"
#include "internal/bambu/storage.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/http/http.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvov1connect/tarvo.agent_service.connect.h"

namespace google::protobuf {
class Message;
}
namespace tarvo::onshape {
class Client;
}
namespace tarvo::v1 {
class CameraWanted;
class ClearPrintError;
class ConnectRequest;
class ConnectResponse;
class FetchSettings;
class Motion;
class OnshapeCall;
class PresetWork;
class PrintControl;
class Printer;
class PrinterRemoval;
class PrinterSetup;
class ReadTags;
class StartPrint;
class Timelapse;
class TimelapseWanted;
class TraySetting;
class WarmOnshapeRequest;
class WarmOnshapeResponse;
}  // namespace tarvo::v1

namespace tarvo::agent {

// One printer the agent drives; also the record of the printers file.
struct PrinterConfig {
  std::string name;
  std::string host;
  std::string serial;
  std::string accessCode;  // a secret: kept in the agent's own files, never logged
  std::string model;
  bool operator==(const PrinterConfig&) const = default;
};

struct WorkerConfig {
  std::string bambuStudio;
  std::string workDir;
};

struct OnshapeConfig {
  std::string url;
  std::string secret;
  std::string keep;
  int64_t keepMax = 0;
};

// Ports a real printer listens on; tests move them.
struct LanPorts {
  int mqtt = 8883;
  int ftps = 990;
  int camera = 6000;
};

class Printer;

// What a Printer calls back.
struct Hooks {
  std::function<void()> changed;
  std::function<void()> reconnected;
};

// The agent may hold a printer it does not own (the demo's fleet keeps its own).
using Dial = std::function<std::shared_ptr<Printer>(const PrinterConfig&, const Hooks&, const base::Logger&)>;

struct Config {
  std::string server;
  std::string tokenFile;
  std::vector<PrinterConfig> printers;
  std::string printersFile;
  std::optional<WorkerConfig> worker;
  std::optional<OnshapeConfig> onshape;  // never in the file
  std::string token;                     // never in the file; when set the token file is not read
  Dial dial;                             // absent: dialLAN
  const base::Clock* clock = nullptr;    // the system clock when absent
  base::Executor* executor = nullptr;    // where tasks run; absent: threads of the agent's own
  std::shared_ptr<http::Sender> http;    // tests: the sender of every call; absent a plain client
  bambu::ListenOptions listen;           // where printers are heard
  LanPorts lanPorts;                     // where printers are reached (dialLAN and trials)
  // The trial connection before a printer is added; absent: an MQTT log-in at its host.
  std::function<base::Status(const base::Context&, const PrinterConfig&)> trial;
};

// Reads and checks the agent's configuration file.
base::Result<Config> loadConfig(const std::string& path);
// The Onshape agent's configuration, from the environment.
base::Result<Config> onshapeFromEnv();

// How the agent drives one printer.
class Printer {
 public:
  virtual ~Printer() = default;
  virtual bambu::Control checkControl(const base::Context& ctx) = 0;
  virtual base::Result<bambu::Response> clearError(const base::Context& ctx) = 0;
  virtual base::Result<bambu::Response> control(const base::Context& ctx, std::string_view word) = 0;
  virtual base::Status fetchTimelapse(const base::Context& ctx, std::string_view name, bambu::ByteSink sink) = 0;
  // Calls fn with each camera frame until fn answers false (no error), ctx ends or the link fails.
  virtual base::Status frames(const base::Context& ctx, const bambu::FrameFn& fn) = 0;
  virtual base::Result<bambu::Response> home(const base::Context& ctx) = 0;
  virtual base::Result<bambu::Response> jog(const base::Context& ctx, std::string_view axis, double mm) = 0;
  virtual bool online() const = 0;
  virtual base::Result<std::map<std::string, std::string>> projectSettings(std::string_view name) = 0;
  virtual base::Result<bambu::Response> readTag(const base::Context& ctx, int slot) = 0;
  virtual void refresh() = 0;
  virtual bool refused() const = 0;
  virtual base::Result<bambu::Response> setTray(const base::Context& ctx, const bambu::TraySetting& t) = 0;
  virtual void start() = 0;
  virtual base::Result<bambu::Response> startPrint(const base::Context& ctx, const bambu::PrintOptions& o) = 0;
  virtual bambu::Status status() const = 0;
  virtual void stop() = 0;
  virtual base::Result<std::vector<bambu::File>> timelapses() = 0;
  virtual base::Status upload(const base::Context& ctx, std::string_view name, bambu::ByteSource src) = 0;
};

// A real printer on the network. It does not connect until start().
std::unique_ptr<Printer> dialLAN(const PrinterConfig& cfg, const Hooks& hooks, const base::Logger& log,
                                 const LanPorts& ports = {}, const base::Clock* clock = nullptr);

// A refusal by the server of a fetch or an upload, with its HTTP status.
struct Refusal {
  int status = 0;
  bool upload = false;
};
// Whether a failed fetch is worth repeating.
bool transient(const base::Error& err);

// The largest camera frame the server takes; larger ones are dropped here.
inline constexpr size_t kMaxFrame = 4'194'304;

// The printers file: its records, sorted by serial, as written.
std::string encodePrinters(std::vector<PrinterConfig> printers);
base::Result<std::vector<PrinterConfig>> loadAdded(const std::string& path);
// Writes bytes to path through path + ".new" (mode 0600), refusing a link at either name.
base::Status writePrivate(const std::string& path, std::string_view bytes);

// Whether a change between two records must go out at once.
bool notable(const v1::Printer& last, const v1::Printer& now);
v1::Printer withoutTime(const v1::Printer& p);

// A printer's failed answer in words.
std::string describe(const base::Result<bambu::Response>& r);

class Agent {
 public:
  static base::Result<std::unique_ptr<Agent>> create(Config cfg, std::string version, base::Logger log);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until ctx ends; then ends the tasks of commands and cameras, waits for them,
  // and closes the printers' links.
  base::Status run(const base::Context& ctx);

  // "lost", "resuming" or "connected".
  std::string_view stream() const;

  // The update lifecycle.
  base::Status beginUpdate() EXCLUDES(lifecycle_, mu_);
  void resume() EXCLUDES(lifecycle_);

  // One message of the server stream (the receive loop calls it in order).
  void handle(const base::Context& ctx, const v1::ConnectResponse& msg) EXCLUDES(lifecycle_);
  // Whether the agent's table of commands has a row for the kind (each kind of the wire needs one).
  // kind: a v1::ConnectResponse::CommandCase.
  static bool handles(int kind);

  // Number of command tasks running.
  int active() const EXCLUDES(lifecycle_);

  struct Link;
  struct Found;
  struct WorkerLink;
  struct OnshapeSide;

  // The slicing worker, when the configuration has one.
  worker::Worker* slicingWorker() const { return worker_.get(); }

 private:
  friend struct AgentTest;
  Agent(Config cfg, std::string version, base::Logger log);

  // Clock and times.
  bambu::Time now() const;
  base::SteadyTime steadyNow() const;
  base::Context withClock(const base::Context& ctx) const;

  std::shared_ptr<Link> newLink(const PrinterConfig& cfg, bool added);
  std::shared_ptr<Link> printer(const std::string& serial) const EXCLUDES(mu_);
  std::vector<std::shared_ptr<Link>> links() const EXCLUDES(mu_);
  bool holdsPrinters() const EXCLUDES(mu_);
  void markDirty() EXCLUDES(dirtyMu_);
  void runCommand(std::function<void(const base::Context&)> op) REQUIRES(lifecycle_);
  // The row of the agent's table of commands for a kind, or null.
  struct Handling;
  static const Handling* handling(int kind);
  void reportCommand(const base::Context& ctx, const std::string& id, const std::optional<std::string>& error,
                     bool refused, const std::string& note = "");

  // Bytes to and from the server.
  std::string base() const;
  base::Result<std::string> fetch(const base::Context& ctx, const std::string& url, size_t limit);
  base::Status upload(const base::Context& ctx, const std::string& sha256, const std::string& name,
                      const std::string& kind, const std::string& body);
  bool pushFrame(const base::Context& ctx, const std::string& serial, std::string jpeg);

  // The stream.
  void keepConnected(const base::Context& ctx);
  // signedIn: the app's Onshape sign-in when the stream opens.
  base::Status session(const base::Context& ctx, bool signedIn);
  void setStream(int state);
  v1::ConnectRequest connectRequest();
  // The request with the worker's catalogue, held work and slicer version.
  base::Result<v1::ConnectRequest> connectRequest(const base::Context& ctx);

  // Reports.
  void report(const base::Context& ctx);
  void reportPass(const base::Context& ctx);
  v1::Printer state(Link& l);
  void forceReport();
  void setControl(Link& l, bambu::Control c);
  void checkControl(const base::Context& ctx, const std::string& id, const std::string& printerID);
  void recheck(const std::weak_ptr<Link>& l);

  // Commands.
  void startPrint(const base::Context& ctx, const std::string& id, const v1::StartPrint& m);
  void control(const base::Context& ctx, const std::string& id, const v1::PrintControl& m);
  void setTray(const base::Context& ctx, const std::string& id, const v1::TraySetting& m);
  void clearError(const base::Context& ctx, const std::string& id, const v1::ClearPrintError& m);
  void motion(const base::Context& ctx, const std::string& id, const v1::Motion& m);
  void camera(const v1::CameraWanted& m);
  void cameraTask(const base::Context& ctx, std::shared_ptr<Link> l);
  void fetchSettings(const base::Context& ctx, const v1::FetchSettings& m);

  // Printer setup and found printers.
  void listen(const base::Context& ctx);
  void reportFound(const base::Context& ctx);
  void addPrinter(const base::Context& ctx, const std::string& id, const v1::PrinterSetup& m) EXCLUDES(setupMu_);
  void newCode(const base::Context& ctx, const std::string& id, std::shared_ptr<Link> old, const std::string& code)
      EXCLUDES(setupMu_);
  void removePrinter(const base::Context& ctx, const std::string& id, const v1::PrinterRemoval& m)
      EXCLUDES(setupMu_);
  void followMove(const bambu::Announcement& a) EXCLUDES(mu_);
  void reconnect() EXCLUDES(mu_);
  base::Status saveAdded();
  std::optional<bambu::Announcement> heard(const std::string& serial) const;

  // Tag reads.
  void readTags(const base::Context& ctx, const std::string& id, const v1::ReadTags& m);

  // Timelapses.
  std::string notesFile() const;
  void noteTimelapses(Link& l, const std::string& jobID) EXCLUDES(notesMu_);
  // A print's wait for its video: the looks at the printer's videos, 20 s apart,
  // each a task of its own, with a timer of the clock between them, so that a
  // print waiting holds no thread. The wait counts as a command running (an
  // update waits for it) until its report is sent, or run() ends and drops it.
  struct VideoWait;
  // Called by handle(), with lifecycle_ held.
  void watchVideo(const v1::TimelapseWanted& m) EXCLUDES(waitsMu_);
  void lookForVideo(const base::Context& ctx, const std::shared_ptr<VideoWait>& w);
  // The name of the print's new video once it stopped growing between two looks;
  // empty while it should be looked at again.
  base::Result<std::string> lookOnce(VideoWait& w) EXCLUDES(notesMu_);
  base::Result<v1::Timelapse> copyVideo(const base::Context& ctx, const v1::TimelapseWanted& m,
                                        const std::string& name);
  // Arms the next look; false once run() is ending.
  bool lookLater(const std::shared_ptr<VideoWait>& w) EXCLUDES(waitsMu_);
  void endVideoWait(const std::shared_ptr<VideoWait>& w) EXCLUDES(waitsMu_, lifecycle_);
  void dropVideoWaits() EXCLUDES(waitsMu_, lifecycle_);

  // Onshape (onshape.cpp).
  // An Onshape configuration, and neither printers nor a slicing worker.
  bool onshapeOnly() const;
  // Whether the app is signed in to Onshape now; any failure counts as no.
  bool signedIn(const base::Context& ctx) const;
  // Returns once the app's sign-in state differs from state, or ctx ends.
  void awaitLogin(const base::Context& ctx, bool state) const;
  // False when the call id runs here already; else it is taken.
  bool takeOnshapeCall(const std::string& id) EXCLUDES(mu_);
  // Runs one relayed call within 5 minutes and answers it with FinishOnshape.
  void onshapeCall(const base::Context& ctx, const std::string& id, const v1::OnshapeCall& call) EXCLUDES(mu_);
  // The response of one call, by the method's name.
  base::Result<std::unique_ptr<google::protobuf::Message>> doOnshape(const base::Context& ctx,
                                                                     const v1::OnshapeCall& call);
  // Starts the loads ahead the request names and says what they are.
  base::Status warm(const base::Context& ctx, const onshape::Client& client, const v1::WarmOnshapeRequest& req,
                    v1::WarmOnshapeResponse& out) EXCLUDES(mu_);
  // A call to the server, repeated while it fails on the way, within limit.
  base::Status tell(const base::Context& ctx, std::string_view what, std::chrono::milliseconds limit,
                    const std::function<base::Status(const base::Context&)>& call);

  // The worker's commands.
  base::Status makeWorker();
  void readPreset(const base::Context& ctx, const std::string& id, const v1::PresetWork& m);

  // A task of a command or a camera, ended and joined when run() ends or the agent
  // goes; false when it did not start (the agent is stopping).
  bool spawn(std::function<void(const base::Context&)> fn) EXCLUDES(tasksMu_);
  // Ends the tasks and waits for them; later tasks start in a fresh group.
  void stopTasks() EXCLUDES(tasksMu_);

  mutable base::Mutex lifecycle_;
  int active_ GUARDED_BY(lifecycle_) = 0;
  bool draining_ GUARDED_BY(lifecycle_) = false;
  Config cfg_;
  std::string version_;
  base::Logger log_;
  const base::Clock* clock_;
  std::string token_;
  std::shared_ptr<http::Sender> http_;
  std::shared_ptr<tarvov1connect::AgentServiceClient> rpc_;

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Link>> printers_ GUARDED_BY(mu_);
  base::CancelFunc cancelSession_ GUARDED_BY(mu_);
  bool sessionSet_ GUARDED_BY(mu_) = false;

  // The report task's one-slot wake-up.
  base::Mutex dirtyMu_;
  std::condition_variable dirtyCv_;
  bool dirty_ GUARDED_BY(dirtyMu_) = false;

  // Printers heard on the network (only with a printers file).
  std::unique_ptr<Found> found_;

  std::atomic<int> stream_{0};
  base::Mutex notesMu_;  // the notes file
  base::Mutex waitsMu_;
  std::set<std::shared_ptr<VideoWait>> videoWaits_ GUARDED_BY(waitsMu_);
  bool waitsClosed_ GUARDED_BY(waitsMu_) = false;

  // Serialises add, code change and removal of one printer.
  base::Mutex setupMu_;

  std::unique_ptr<base::ThreadExecutor> ownExecutor_;  // when the config gives none
  base::Executor* executor_ = nullptr;
  base::Mutex tasksMu_;
  std::shared_ptr<base::TaskGroup> tasks_ GUARDED_BY(tasksMu_);

  // Onshape: what every client the agent makes shares, the calls running and the
  // loads ahead running (by document, branch and element).
  std::unique_ptr<OnshapeSide> onshape_;
  std::set<std::string> onshapeCalls_ GUARDED_BY(mu_);
  std::set<std::string> warming_ GUARDED_BY(mu_);

  // Declared last: it goes first, while what it calls back is still here.
  std::unique_ptr<WorkerLink> workerLink_;
  std::unique_ptr<worker::Worker> worker_;
};

}  // namespace tarvo::agent
