// Self-update: replaces the running program's own executable file with a newer
// release named by an HTTPS release feed, a JSON document that gives the published
// version and, per platform, the release file's name and SHA-256. The file is
// streamed to a temporary file beside the executable, checked (size, digest, and a
// run that must print the version), then renamed over it: a reader, or a process
// killed at any moment, sees the old program or the new one, never a part of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/http/http.h"
#include "tarvo/v1/tarvo.pb.h"

namespace re2 {
class RE2;
}

namespace tarvo::hostupdate {

// The release file of one platform, as the feed names it.
struct Artifact {
  std::string file;    // a name in the feed document's folder
  std::string sha256;  // 64 hex digits, either case
};

// The release feed document. Keys the reader does not know are ignored.
struct Manifest {
  std::string version;
  std::map<std::string, Artifact> files;  // artifact key -> file
};

// Decodes a feed document; the decoder's own error when it is not one.
base::Result<Manifest> decodeManifest(std::string_view json);

// Release versions: three numbers without leading zeros, optionally "-" and a
// suffix of letters, digits, "." and "-" ("1.4.0", "0.9.35-b3d72a7", "2.0.0-rc.1").
const re2::RE2& VersionPattern();
bool validVersion(std::string_view v);
// Whether candidate is a newer release than running: the three numbers decide, a
// suffix never does; a running version that is no release differs from any release.
bool newer(std::string_view candidate, std::string_view running);

// This build's processor as release files name it ("arm64", "amd64").
std::string_view arch();
// The artifact key of this build ("linux-arm64") and its file of version v
// ("tarvo-1.4.0-linux-arm64").
std::string hostKey();
std::string hostFile(std::string_view version);

// The makers' release host; the feed is "https://" + host + kFeedPath.
inline constexpr std::string_view kReleaseHost = "releases.tarvo.app";
inline constexpr std::string_view kFeedPath = "/updates/host-updates.json";

// The new program is written beside the executable under this name and a random part.
inline constexpr std::string_view kTempPrefix = ".tarvo-update-";
inline constexpr size_t kFeedLimit = 65536;
inline constexpr uint64_t kFileLimit = uint64_t{128} << 20;
inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::chrono::minutes kCheckGoodFor{10};
inline constexpr std::chrono::seconds kRestartAfter{1};
inline constexpr std::chrono::seconds kClientTimeout{120};
// Requests one download may make: the first and at most four redirects.
inline constexpr int kMaxRequests = 5;

// The texts the manager answers with; callers show them unchanged.
inline constexpr std::string_view kAlreadyRunning = "an update check or installation is already running";
inline constexpr std::string_view kTargetAlreadyRunning = "an update is already running";
inline constexpr std::string_view kCheckAgain = "check for updates again before installing";
inline constexpr std::string_view kNotNewer = "that version is not newer than the running host";
inline constexpr std::string_view kUntrustedFeed = "host updates require a trusted HTTPS feed";
inline constexpr std::string_view kTargetUntrustedFeed = "updates require a trusted HTTPS feed";
inline constexpr std::string_view kBadTarget =
    "update target is outside the trusted release feed or has an invalid checksum";
inline constexpr std::string_view kOutsideFeed = "host update download is outside the release feed";
inline constexpr std::string_view kOutsideRedirect = "host update redirect is outside the release feed";
inline constexpr std::string_view kFeedTooLarge = "host update feed exceeds its size limit";
inline constexpr std::string_view kBadVersion = "host update feed has an invalid version";
inline constexpr std::string_view kNoHostBinary = "the release has no host binary for this architecture";
inline constexpr std::string_view kBadFile = "host update feed has an invalid file or checksum";
inline constexpr std::string_view kBadSize = "host update binary exceeds its size limit or is empty";
inline constexpr std::string_view kBadChecksum =
    "host update checksum does not match; the running binary was not changed";
inline constexpr std::string_view kBadProbe =
    "host update binary failed its version check; the running binary was not changed";

struct Config {
  std::string Name;        // this computer or client; shown in the status
  std::string Version;     // the running program's
  std::string Executable;  // the file an installation replaces
  bool Enabled = false;    // whether installing is allowed at all
  std::string Reason;      // why it is not; the error of Install then
  // The release feed; empty: the makers' host feed.
  std::string FeedURL;
  // The HTTP client of the feed and the release files; empty: a 120 s limit per
  // request. Redirects are always the manager's to follow (within the feed's host).
  std::optional<http::ClientOptions> Client;
  // Called once, 1 s after a successful installation (on a timer: it must be quick).
  std::function<void()> Restart;
  // Asked before the download and again just before the executable is replaced;
  // an error stops the installation and is its result, unchanged.
  std::function<base::Status(const base::Context&)> Busy;
  // Times (checks, the 10 minutes, the probe's limit, the restart); empty: the system's.
  const base::Clock* Clock = nullptr;
};

// A status taken after an attempt, and the attempt's failure beside it.
struct Attempt {
  v1::HostUpdateStatus status;
  base::Status result;
};

// One per process. Any thread may call anything; the lock is held only to test and
// set flags and to copy, never across a download, file work, the probe or Busy.
class Manager {
 public:
  // Fills the defaults; fetches nothing. What an installation cut short by a kill
  // left beside the executable goes: one process updates its program at a time.
  explicit Manager(Config c);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the status.
  v1::HostUpdateStatus Status() const;
  // True from the moment an installation begins until it fails; after a success,
  // until the process ends.
  bool Installing() const;
  // Reads the feed now; a failure is also kept in the status's error.
  Attempt Check(const base::Context& ctx);
  // Installs version, which must be that of the last check or pushed target, at
  // most 10 minutes old, and newer than the running one. ctx bounds the download.
  Attempt Install(const base::Context& ctx, std::string_view version);
  // Installs a release the account backend named: its address must be the feed's
  // own file of that version, sha256 its digest in hex.
  Attempt InstallTarget(const base::Context& ctx, std::string_view version, std::string_view url,
                        std::string_view sha256);

  const Config& config() const { return config_; }

 private:
  base::Result<Manifest> fetchManifest(const base::Context& ctx);
  base::Result<std::unique_ptr<http::ClientResponse>> get(const base::Context& ctx, const std::string& url);
  base::Status install(const base::Context& ctx, const Manifest& m);
  void removeLeftovers();

  const Config config_;
  const base::Clock& clock_;
  std::unique_ptr<http::Client> client_;
  mutable base::Mutex mu_;
  v1::HostUpdateStatus status_ GUARDED_BY(mu_);
  Manifest manifest_ GUARDED_BY(mu_);
  base::Timer restart_ GUARDED_BY(mu_);
};

// The feed address with name put in place of its last path segment (the feed's
// query and fragment are dropped), as the address of a release file.
base::Result<std::string> fileUrl(std::string_view feed, std::string_view name);

// The version check of a new program: runs path with the one argument "version",
// the environment "PATH=/usr/bin:/bin" and "LANG=C", until limit (on ctx's clock);
// true when its output, trimmed, is version or begins with version and "-".
bool probe(const base::Context& ctx, const std::string& path, std::string_view version,
           std::chrono::milliseconds limit = kProbeLimit);

}  // namespace tarvo::hostupdate
