// The headless client: a computer without the desktop app that drives a workshop's
// printers, and may slice, for one account of the account backend. It keeps its
// configuration ("client.json") and the record of the last pushed update
// ("client-update.json") in a private folder, registers with the backend, runs an
// agent against it with its device credential, and reports by heartbeat every 15 s;
// the answers renew its credential and may carry an update to install.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/http/http.h"

namespace tarvo::client {

// "client.json", written compact with its keys in this order.
struct Config {
  std::string Server;        // origin of the account backend, no trailing "/"
  std::string Token;         // the device credential, in clear: the file is private
  std::string Name;          // registered under this name
  std::string PrintersFile;  // the agent's printers file
  std::string WorkDir;       // the slicing worker's work folder
  std::string BambuStudio;   // empty: the usual places
  bool Worker = false;       // whether this client slices
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kConfigFile = "client.json";
inline constexpr std::string_view kUpdateFile = "client-update.json";
inline constexpr std::chrono::seconds kHeartbeatEvery{15};

// The texts the client answers with.
inline constexpr char kInvalidConfig[] = "invalid client configuration";
inline constexpr char kIncompleteConfig[] = "client needs an HTTPS server, device credential and name";
inline constexpr char kNotHttps[] = "client server must be an HTTPS origin";
inline constexpr char kInvalidState[] = "invalid persisted client update state";
inline constexpr char kNotAuthorized[] = "client credential is no longer authorized; enroll again";
inline constexpr char kRevoked[] = "this headless client has been revoked";
inline constexpr char kNoService[] = "headless updates require an installed service";
inline constexpr char kHeartbeatFailed[] = "client heartbeat failed; will retry";
inline constexpr char kDrainNotAcknowledged[] = "client update drain could not be acknowledged; will retry";

// Whether text may be a client's server: an https origin, or an http one on
// localhost or 127.0.0.1; never with a path (not even "/"), query, fragment or user.
bool ValidServer(std::string_view text);

// The release version a build version stands for: "0.9.35-b3d72a7" is 0.9.35;
// any other text (a release, "1.2.3-rc1") is itself.
std::string releaseVersion(std::string_view version);

// Reads "client.json" in dataDir; its read error unchanged, else kInvalidConfig
// when it does not decode or lacks a valid server, a credential or a name.
base::Result<Config> LoadConfig(const std::filesystem::path& dataDir);
// Checks c (its server's trailing "/" dropped) and writes "client.json" (0600, in
// a 0700 folder); kIncompleteConfig, with nothing written, when it is not whole.
base::Status SaveConfig(const std::filesystem::path& dataDir, Config c);

// Registers the client with its backend as a HEADLESS client of this platform.
// Without hc, a client with a 30 s limit per call.
base::Status Register(const base::Context& ctx, const Config& c, std::string_view version, bool canUpdate,
                      std::shared_ptr<http::Sender> hc = nullptr);

struct Runtime {
  std::filesystem::path DataDir;
  std::string Version;                  // the build version
  const base::Logger* Logger = nullptr;  // absent: standard error at info
  std::shared_ptr<http::Sender> HTTP;   // absent: a 30 s limit per call
  std::function<void()> Restart;        // after an installed update
  std::string Executable;               // the file an update replaces
  bool CanUpdate = false;
  std::string FeedURL;                  // the update manager's feed; empty: its default
  const base::Clock* Clock = nullptr;   // the heartbeat's ticks; absent: the system's

  // Runs the enrolled client until ctx ends (no error), the backend refuses it, the
  // agent ends, or an update was installed (after Restart, no error).
  base::Status Run(const base::Context& ctx) const;
};

}  // namespace tarvo::client
