// Joining by code and the core settings: the server's own id, the join codes,
// and the vision, check interval and notification settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/discover.h"
#include "internal/base/mutex.h"
#include "internal/server/lock.h"
#include "internal/server/loglimit.h"
#include "internal/server/server.h"

namespace tarvo::v1 {
class VisionSettings;
class ReachSettings;
class SlicerState;
class HostUpdateStatus;
class OnshapeSettings;
enum OnshapeEagerness : int;
}  // namespace tarvo::v1

namespace tarvo::store {
class JobsArea;
class NoticesArea;
class SettingsArea;
class SlicesArea;
}  // namespace tarvo::store

namespace tarvo::server {

class WorkGate;

// What the vision service last said of a key.
struct KeyState {
  double remaining = 0;
  bool limited = false;
  std::string problem;  // empty: the key is fine
};

struct Settings {
  // What the settings work with: the server lock, the agents (their slicer and
  // work), the inbox, the library's Onshape settings and supervision's watch, the
  // values, tokens, spending, jobs and slices kept, the host's updates, the
  // server's own configuration, the clock and the log.
  struct Uses {
    const ServerMutex& lock;
    Agents& agents;
    Inbox& inbox;
    Library& library;
    Supervision& supervision;
    store::SettingsArea& values;
    store::NoticesArea& notices;
    store::JobsArea& jobs;
    store::SlicesArea& slices;
    WorkGate& work;
    const Config& config;
    const base::Clock& clock;
    const base::Logger& log;
  };
  explicit Settings(Uses uses) : u_(uses), refusals(uses.clock, std::chrono::minutes(1)) {}

 private:
  Uses u_;

 public:

  // ---- joining by code (pair.cpp); the join codes have their own lock
  static constexpr int kMaxCodes = 5;
  static constexpr int kMaxWrong = 10;
  static constexpr int64_t kCodeLifeMs = 10 * 60 * 1000;
  static constexpr int64_t kWrongWindowMs = 10 * 60 * 1000;

  struct Code {
    std::string code;  // six digits
    int64_t expiresAt = 0;
  };
  // A new code at now (ms of the server's clock).
  base::Result<Code> makeCode(int64_t now);
  // Accepts and uses up a live code; refuses a wrong one (PermissionDenied) and all
  // while 10 wrong tries lie in the window (ResourceExhausted).
  base::Status take(std::string_view typed, int64_t now);
  // The token name of a joining computer.
  std::string joinName(std::string_view name) const;
  // Mints the app token of a joining computer. Only a token an earlier join made
  // under that name is replaced; a token made otherwise keeps its name and the new
  // one gets a free one beside it. Gives the token's text.
  base::Result<std::string> joinToken(const base::Context& ctx, const std::string& name);
  // The server's id: made once, kept in the store.
  base::Result<std::string> id(const base::Context& ctx);
  // What discovery answering announces.
  discover::About discovery();
  // Refused codes come from anyone on the network: one line a minute.
  LogLimit refusals;

  // ---- core settings (settings.cpp); the fields are under the server lock
  // Restore: the vision settings with the configured client, the check interval,
  // the notification settings with the configured client.
  void loadWatchSettings(const base::Context& ctx);
  void loadVision(const base::Context& ctx);
  void loadCheckEvery(const base::Context& ctx);
  void loadReach(const base::Context& ctx);
  // Makes the vision and notification app clients of the settings in force
  // (supervision.cpp); run after each load.
  void applyWatchClients();
  // The vision settings in force, or none; the same for the notification app.
  std::optional<VisionSettings> visionClient() const;
  // The vision settings the process was started with, or none.
  std::optional<VisionSettings> envVision() const;
  std::optional<ReachSettings> vesk() const;
  bool watchingOff() const;
  std::chrono::seconds checkInterval() const;

  base::Result<v1::VisionSettings> visionSettings(const base::Context& ctx);
  v1::ReachSettings reachSettings() const;
  v1::SlicerState slicerState() const;
  base::Result<int> viewControls(const base::Context& ctx);
  // How much the server asks Onshape of its own accord (QUIET when unset or
  // unreadable), and whether changed parts come in by themselves; never fails.
  v1::OnshapeEagerness onshapeEagerness(const base::Context& ctx);
  v1::OnshapeSettings onshapeSettings(const base::Context& ctx);
  // The host-update manager's status, or without one the status of a server that
  // does not update itself.
  v1::HostUpdateStatus hostUpdateStatus() const;
  // Why a host update must wait (a print starting, work held by a worker, a slice
  // being made), or empty when it may go ahead; also the manager's busy check.
  base::Result<std::string> hostUpdateBusy(const base::Context& ctx);

  // How the vision service is asked about a key (its credit, or why it is refused);
  // the service itself unless a test puts another in.
  static KeyState askService(const base::Context& ctx, const VisionSettings& v);
  std::function<KeyState(const base::Context&, const VisionSettings&)> checkKey = askService;

  static constexpr std::chrono::seconds kDefaultCheckEvery{30 * 60};
  static constexpr std::chrono::seconds kMinCheckEvery{60};
  static constexpr std::chrono::seconds kMaxCheckEvery{4 * 60 * 60};
  static constexpr std::string_view kDefaultModel = "openai/gpt-6-luna";
  static constexpr std::string_view kNoUpdater = "This host is updated with its desktop app or service installer";
  // Why a host update waits.
  static constexpr std::string_view kWaitForStart = "wait until the print finishes starting before updating the host";
  static constexpr std::string_view kWaitForWork =
      "wait until slicing and part analysis finish before updating the host";
  static constexpr std::string_view kWaitForSlicing = "wait until slicing finishes before updating the host";

 private:
  void prune(int64_t now) REQUIRES(pairMu_);

  base::Mutex pairMu_;
  std::map<std::string, int64_t> codes_ GUARDED_BY(pairMu_);
  std::deque<int64_t> wrong_ GUARDED_BY(pairMu_);

  base::Mutex joinMu_;  // its own, held across the store calls of one join; never with another

  base::Mutex idMu_;
  std::string tarvoID_ GUARDED_BY(idMu_);

  // Under the server lock.
  std::optional<VisionSettings> vision_ GUARDED_BY(serverLock), envVision_ GUARDED_BY(serverLock);
  std::string visionFrom_ GUARDED_BY(serverLock);
  bool visionOff_ GUARDED_BY(serverLock) = false;
  std::optional<KeyState> keyState_ GUARDED_BY(serverLock);
  int64_t keyCheckedAt_ GUARDED_BY(serverLock) = 0;
  std::chrono::seconds checkEvery_ GUARDED_BY(serverLock) = kDefaultCheckEvery;
  std::optional<ReachSettings> reach_ GUARDED_BY(serverLock), envReach_ GUARDED_BY(serverLock);
  std::string reachFrom_ GUARDED_BY(serverLock);
};

// The two refusals of a join code.
inline constexpr std::string_view kTooManyCodes =
    "too many wrong codes: make a new one on the tarvo and try again in a few minutes";
inline constexpr std::string_view kWrongCode = "that code is not right, or it has run out: make a new one on the tarvo";

}  // namespace tarvo::server
