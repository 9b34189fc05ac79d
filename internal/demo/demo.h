// The demo: a whole workshop in one process. Five simulated printers behind the
// agent's printer interface, a clock that replays the last days at speed, the
// demo's own client of its server, the first start's seeding from a folder of
// parts and a simulated person who looks after the printers and the queue.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/bambu/report.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/http/http.h"
#include "internal/mesh/mesh.h"
#include "tarvo/v1/tarvov1connect/tags.tag_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.bed_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.history_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.library_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.notification_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.queue_service.connect.h"

namespace tarvo::v1 {
class Bed;
class ListBedsResponse;
}  // namespace tarvo::v1

namespace tarvo::layout {
class Client;
}  // namespace tarvo::layout

namespace tarvo::demo {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// ---- Clock ----------------------------------------------------------------------------

// The demo's clock: its wall time starts some hours back and runs speed times faster
// than real time until it has caught up; from then on it is the real time. Periods,
// deadlines and timers are those of the machine's monotonic clock, so a sped-up wall
// time never shortens a time-out. The wall time it gives never goes backwards, so the
// store never records a time before one it has already written.
class Clock : public base::Clock {
 public:
  // from: the demo time at start; realNow: the real time source (tests drive it).
  Clock(Time from, double speed, std::function<Time()> realNow = nullptr);

  Time Now() const;
  // How far the demo time is behind the real time.
  Duration Behind() const;
  double speed() const { return speed_; }

  int64_t nowMs() const override;
  base::SteadyTime steadyNow() const override;
  base::Timer at(base::SteadyTime when, std::function<void()> fn) const override;

  // Saves the demo time to file every 5 s and once more when ctx ends.
  void Keep(const base::Context& ctx, const std::filesystem::path& file) const;
  // Writes the demo time now (file + ".tmp", then renamed); failures are ignored.
  void save(const std::filesystem::path& file) const;

 private:
  Time real() const;
  Time from_;
  Time start_;
  double speed_;
  std::function<Time()> realNow_;
  std::chrono::steady_clock::time_point steadyStart_;
  mutable std::atomic<int64_t> last_{0};  // nanoseconds: the latest time given
};

// Opens the clock from its file: resumed from the saved time unless that lies more
// than history in the past. A missing file starts history before now.
base::Result<std::unique_ptr<Clock>> OpenClock(const std::filesystem::path& file, Duration history, double speed,
                                               std::function<Time()> realNow = nullptr);

// The clock file's text for a time (RFC 3339 with fractional seconds and the offset).
std::string clockText(Time t);
base::Result<Time> parseTime(std::string_view text);

// ---- The demo's client of its own server ----------------------------------------------

struct API {
  std::string base;
  std::string token;  // a secret: never logged
  std::shared_ptr<http::Client> http;
  std::shared_ptr<const tarvov1connect::PrinterServiceClient> Printers;
  std::shared_ptr<const tarvov1connect::QueueServiceClient> Queue;
  std::shared_ptr<const tarvov1connect::HistoryServiceClient> History;
  std::shared_ptr<const tarvov1connect::LibraryServiceClient> Library;
  std::shared_ptr<const tarvov1connect::BedServiceClient> Beds;
  std::shared_ptr<const tarvov1connect::NotificationServiceClient> Notifications;
  std::shared_ptr<const tarvov1connect::TagServiceClient> Tags;
  std::shared_ptr<layout::Client> Layout;

  // Stores bytes on the server as a part's bytes; gives their SHA-256 in lower-case hex.
  base::Result<std::string> Put(const base::Context& ctx, std::string_view name, std::string_view bytes) const;
};

std::shared_ptr<API> NewAPI(std::string base, std::string token);

// ---- Simulated printers ---------------------------------------------------------------

struct Spec {
  std::string Name, Serial, Model, Host, Firmware, NozzleType;
  int Wifi = 0;
  std::vector<bambu::Tray> Trays;
};

// The five printers of the workshop, in order.
const std::vector<Spec>& fleetSpecs();

// What a print has come to, kept in the printer's "state.json".
struct PrintState {
  std::string Gcode = "IDLE";
  std::string Subtask, File;
  int Tray = 255;
  Time Began{}, PausedAt{};
  Duration Paused{0};
  double FailAt = 0;
  uint32_t Fault = 0;
  Time Ended{};
  double Done = 0;
  bool OnPlate = false;
  std::vector<bambu::Tray> Trays;
  std::vector<int> Hand, Silent;
};
std::string encodeState(const PrintState& st);
base::Result<PrintState> decodeState(std::string_view text);

// A sliced plate as the printer prints it.
struct Plate {
  std::vector<mesh::Mesh> parts;
  std::vector<double> layerZ;
  double top = 0;
  Duration estimate{std::chrono::hours(1)};
  double grams = 0;
  std::string model;
  mesh::Color color;
  bool frees = false;
  int layers() const;
};
base::Result<Plate> readPlate(std::string_view bytes, std::string_view trayColor);

struct Heat {
  Time at{};
  double nozzle = 25.5, bed = 25.5, chamber = 25.5;
  double nozzleTarget = 0, bedTarget = 0;
};

// A small PCG generator (32-bit output, 64-bit state).
class Pcg {
 public:
  Pcg(uint64_t seed, uint64_t seq);
  uint32_t next();
  double uniform();  // [0, 1)
  int below(int n);  // [0, n)

 private:
  uint64_t state_ = 0, inc_ = 0;
};

// What one camera picture shows.
struct Scene {
  std::string model;
  bool enclosed = false;
  std::vector<mesh::Mesh> parts;
  mesh::Color color;
  double cut = 0;
  std::optional<mesh::Vec3> head;
  std::string key() const;
};
base::Result<std::string> render(const Scene& s);

// One simulated printer: behind the agent's Printer interface where a LAN link would be.
class Printer final : public agent::Printer {
 public:
  // The agent's hook runs on a task posted to ex (threads of the printer's own when null).
  static base::Result<std::unique_ptr<Printer>> open(const Spec& spec, double failRate, const Clock& clock,
                                                     const std::filesystem::path& dir, const base::Logger& log,
                                                     base::Executor* ex = nullptr);
  ~Printer() override;
  // Stops and waits for the printer's clock task, which may be calling the agent's hook.
  void halt();

  const Spec& spec() const { return spec_; }

  // The agent's interface.
  bambu::Control checkControl(const base::Context& ctx) override;
  base::Result<bambu::Response> clearError(const base::Context& ctx) override;
  base::Result<bambu::Response> control(const base::Context& ctx, std::string_view word) override;
  base::Status fetchTimelapse(const base::Context& ctx, std::string_view name, bambu::ByteSink sink) override;
  base::Status frames(const base::Context& ctx, const bambu::FrameFn& fn) override;
  base::Result<bambu::Response> home(const base::Context& ctx) override;
  base::Result<bambu::Response> jog(const base::Context& ctx, std::string_view axis, double mm) override;
  bool online() const override;
  base::Result<std::map<std::string, std::string>> projectSettings(std::string_view name) override;
  base::Result<bambu::Response> readTag(const base::Context& ctx, int slot) override;
  void refresh() override;
  bool refused() const override { return false; }
  base::Result<bambu::Response> setTray(const base::Context& ctx, const bambu::TraySetting& t) override;
  void start() override;
  base::Result<bambu::Response> startPrint(const base::Context& ctx, const bambu::PrintOptions& o) override;
  bambu::Status status() const override;
  void stop() override;
  base::Result<std::vector<bambu::File>> timelapses() override { return std::vector<bambu::File>{}; }
  base::Status upload(const base::Context& ctx, std::string_view name, bambu::ByteSource src) override;

  void setHooks(const agent::Hooks& h);

  // At the printer, for the simulated person.
  std::pair<Time, bool> PartsOnPlate();
  void TakeParts();
  int FreshFilament();

  // The camera picture of the plate now (JPEG).
  base::Result<std::string> Picture();
  Scene scene(Time t) const;

  // For tests: the state as it is now, after the print has advanced.
  PrintState state();
  std::filesystem::path storagePath(std::string_view name) const;

 private:
  Printer(Spec spec, double failRate, const Clock& clock, std::filesystem::path dir, const base::Logger& log,
          base::Executor* ex);
  double progress(Time t) const;
  bool advance(Time t);
  void end(Time t, std::string_view word, uint32_t fault, double done);
  void save() const;
  void changed();
  void changedLater();
  void laterLocked() const;
  bambu::Response answer(std::string_view command) const;
  std::pair<double, double> targets(Time t) const;
  std::vector<bambu::Tray> reportedTrays() const;

  Spec spec_;
  const Clock& clock_;
  std::filesystem::path dir_;
  base::Logger log_;
  double failRate_;

  mutable std::mutex mu_;
  bool on_ = false;
  agent::Hooks hooks_;
  PrintState st_;
  std::optional<Plate> plate_;
  mutable Heat heat_;
  mutable Pcg rng_;
  std::string frameKey_;
  std::string frameJpeg_;
  std::shared_ptr<std::atomic<bool>> ticking_;
  std::thread tick_;
  std::unique_ptr<base::ThreadExecutor> ownExecutor_;
  base::Executor* executor_;
};

bool enclosed(std::string_view model);
// The printer model id a file sliced for the model carries ("" for none).
std::string modelCodeOf(std::string_view model);

class Printers {
 public:
  static base::Result<std::unique_ptr<Printers>> open(const std::filesystem::path& folder, const Clock& clock,
                                                      const base::Logger& log, double failRate = 0.07);
  const std::vector<std::unique_ptr<Printer>>& all() const { return printers_; }
  Printer* bySerial(std::string_view serial) const;
  // Every model once, the one most printers have first.
  std::vector<std::string> Models() const;
  // The agent's dial function over this fleet.
  agent::Dial dial();
  // Stops every printer and waits for their tasks and the agent's hooks they started:
  // the agent may go after it.
  void stop();

 private:
  base::ThreadExecutor executor_;  // the printers' hooks; goes after them
  std::vector<std::unique_ptr<Printer>> printers_;
};

// ---- Seeding and the person -------------------------------------------------------------

base::Status Seed(const base::Context& ctx, API& api, const std::filesystem::path& folder, Printers& fleet,
                  const base::Logger& log);
// Waits until the server lists every simulated printer online.
base::Status printersOnline(const base::Context& ctx, API& api, const Printers& fleet,
                            Duration limit = std::chrono::seconds(60));
std::string seedColor(const Printers& fleet, std::string_view model, const std::vector<std::string>& used);

class Person {
 public:
  Person(API& api, Printers& fleet, const Clock& clock, const base::Logger& log);
  void Run(const base::Context& ctx);
  base::Status round(const base::Context& ctx);

 private:
  base::Status clear(const base::Context& ctx, Printer& p);
  // Sees the printer's notifications and marks its plate clear with a picture.
  base::Status markClear(const base::Context& ctx, Printer& p);
  base::Status loadPlates(const base::Context& ctx, Time now);
  base::Status keepQueued(const base::Context& ctx);
  // A bed to queue for the model: one never printed first, then one printed before,
  // then one another model can spare (counted down in spare), moved by the caller.
  std::optional<v1::Bed> pick(const v1::ListBedsResponse& beds, const std::string& model,
                              const std::set<std::string>& queued, std::map<std::string, int>& spare);
  Duration visitDelay();
  std::string colorOn(std::string_view model, std::string_view current);

  API& api_;
  Printers& fleet_;
  const Clock& clock_;
  base::Logger log_;
  Pcg rng_;
  std::map<std::string, Time> due_;
  // Printers whose parts are off but whose plate is not marked clear yet, by serial.
  std::set<std::string> unmarked_;
  // Whether the workshop was open at the last pass (none before the first).
  std::optional<bool> open_;
};

// A camera picture of a printer through the server: its SHA-256, or "" when there is
// none or the server takes no pictures (yet).
base::Result<std::string> frameOf(const base::Context& ctx, API& api, const std::string& printerID);
// Whether an error says the server does not offer that call (yet).
bool unimplemented(const base::Error& e);

// The code in a failure text's final parentheses, or "".
std::string faultOf(std::string_view text);
// Whether the person is awake at that demo time (08:00 to 23:00 local).
bool awake(Time t);

}  // namespace tarvo::demo
