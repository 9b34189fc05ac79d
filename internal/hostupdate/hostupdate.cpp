/*
 * Fetches a release feed, decides whether it offers a newer build for this platform, and swaps the
 * executable for the downloaded one. Check stores the decoded feed in manifest_ with a timestamp;
 * Install accepts a version that matches it, then downloads, hashes, probes and renames without
 * holding the lock. InstallTarget plants its own manifest instead of fetching one, then goes
 * through Install. Feed and file requests both pass through get, which keeps redirects on the
 * feed's host. The checking and installing flags in status_, guarded by mu_, keep checks and
 * installations from overlapping.
 */
#include "internal/hostupdate/hostupdate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/url.h"

namespace tarvo::hostupdate {

namespace fs = std::filesystem;

namespace {

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

// The three numbers of a release version before any "-"; a number too large for
// 64 bits counts as the largest.
std::array<uint64_t, 3> numbers(std::string_view v) {
  // Zeroed first, so a missing or non-numeric part counts as 0: "1.4.0-rc.1" gives {1, 4, 0} and
  // "2" gives {2, 0, 0}.
  std::array<uint64_t, 3> out{};
  v = v.substr(0, v.find('-'));
  for (auto& n : out) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // from_chars leaves n untouched on overflow, so without this a huge number would compare as 0.
    if (ec == std::errc::result_out_of_range) n = std::numeric_limits<uint64_t>::max();
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return out;
}

// RFC 3986 5.2.4: "." and ".." segments taken out of a path.
std::string removeDotSegments(std::string_view in) {
  // Input moves to out one segment at a time, and ".." takes the last one back. For "/a/b/../c",
  // out grows to "/a/b", "/../" cuts it to "/a" and leaves "/c" to read, giving "/a/c". A ".."
  // with nothing left to remove is dropped, so the path cannot climb above the root.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two characters, not three: the second slash stays as the start of the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so the slash travels with its segment and the loop
      // consumes at least one character per pass.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// The fragment is left out, since it is not part of what a request sends.
std::string text(const base::Url& u) {
  std::string out = u.scheme + "://";
  if (u.hasUser) out += u.user + "@";
  out += u.host + u.rawPath;
  if (!u.rawQuery.empty()) out += "?" + u.rawQuery;
  return out;
}

// ref resolved against base (RFC 3986 5.2), without a fragment.
base::Result<base::Url> resolve(const base::Url& base, std::string_view ref) {
  // The more the reference states, the less is taken from base: a scheme keeps everything of its
  // own, a host borrows the scheme, and a path borrows scheme, host and user. The result may lie
  // on another host, so callers that care must check it, as get does.
  base::Url r = TARVO_TRY(base::parseUrl(ref));
  r.fragment.clear();
  if (!r.scheme.empty()) {
    r.rawPath = removeDotSegments(r.rawPath);
    return r;
  }
  r.scheme = base.scheme;
  if (r.hasHost) {
    r.rawPath = removeDotSegments(r.rawPath);
    return r;
  }
  r.host = base.host;
  r.hasHost = base.hasHost;
  r.user = base.user;
  r.hasUser = base.hasUser;
  // An empty reference path means the base document itself; its query is inherited unless the
  // reference brings one.
  if (r.rawPath.empty()) {
    r.rawPath = base.rawPath;
    if (r.rawQuery.empty()) r.rawQuery = base.rawQuery;
    return r;
  }
  // A relative path replaces what follows the last slash of the base path:
  // "/updates/host-updates.json" with "./x" merges to "/updates/./x" and ends as "/updates/x".
  if (!r.rawPath.starts_with('/')) {
    std::string_view dir = base.rawPath;
    auto slash = dir.rfind('/');
    std::string merged = slash == std::string_view::npos ? "/" : std::string(dir.substr(0, slash + 1));
    r.rawPath = merged + r.rawPath;
  }
  r.rawPath = removeDotSegments(r.rawPath);
  return r;
}

// The feed address, when it is one a host may trust.
base::Result<base::Url> trustedFeed(std::string_view feed) {
  // An address with a user part is refused along with non-HTTPS ones; get then compares later
  // addresses with the scheme and host accepted here.
  auto u = base::parseUrl(feed);
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUser) return base::fail(err(kUntrustedFeed));
  return *u;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A SHA-256 digest is 32 bytes, so 64 hex digits.
bool digestOk(std::string_view hex) {
  auto raw = base::hexDecode(hex);
  return raw && raw->size() == 32;
}

}  // namespace

// ---- the feed document and versions

base::Result<Manifest> decodeManifest(std::string_view json) {
  // A wrong type inside the document, such as a number for "version", throws from get<> just as
  // bad syntax throws from parse, and both become an ordinary error below. Missing or null values
  // leave empty strings, which fetchManifest rejects later.
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return base::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a manifest");
    Manifest m;
    if (auto v = j.find("version"); v != j.end() && !v->is_null()) m.version = v->get<std::string>();
    if (auto f = j.find("files"); f != j.end() && !f->is_null()) {
      for (const auto& [key, a] : f->get<nlohmann::json::object_t>()) {
        Artifact art;
        // A null entry still counts as present, so fetchManifest reports a bad file for it rather
        // than a missing binary.
        if (a.is_null()) {
          m.files[key] = art;
          continue;
        }
        for (const auto& [k, v] : a.get<nlohmann::json::object_t>()) {
          if (k == "file" && !v.is_null()) art.file = v.get<std::string>();
          if (k == "sha256" && !v.is_null()) art.sha256 = v.get<std::string>();
        }
        m.files[key] = std::move(art);
      }
    }
    return m;
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string(e.what()));
  }
}

const re2::RE2& VersionPattern() {
  // Compiled once, on first use; initialization of a function-local static is thread-safe. The
  // pattern has no anchors, so it must be used with FullMatch, as validVersion does.
  static const re2::RE2 p(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[A-Za-z0-9.\-]+)?)");
  return p;
}

bool validVersion(std::string_view v) { return re2::RE2::FullMatch(v, VersionPattern()); }

// Numbers compare as numbers, left to right: "1.10.0" is newer than "1.9.3", while "1.4.0-b2" is
// not newer than "1.4.0". When running is not a release version, a valid candidate counts as
// newer.
bool newer(std::string_view candidate, std::string_view running) {
  if (!validVersion(candidate)) return false;
  if (!validVersion(running)) return candidate != running;
  return numbers(candidate) > numbers(running);
}

// These names become part of the manifest key and the file name, so they must match the published
// ones exactly. An unlisted processor stops the build instead of yielding a key that no release
// has.
std::string_view arch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
#error "no release architecture name for this processor"
#endif
}

std::string hostKey() { return "linux-" + std::string(arch()); }
std::string hostFile(std::string_view version) { return fmt::format("tarvo-{}-linux-{}", version, arch()); }

// With a feed at "/updates/host-updates.json", the name "tarvo-1.5.0-linux-amd64" yields
// "/updates/tarvo-1.5.0-linux-amd64" on the same host. InstallTarget compares its address with
// this text, so a change in formatting here changes which targets it accepts.
base::Result<std::string> fileUrl(std::string_view feed, std::string_view name) {
  auto base = TARVO_TRY(base::parseUrl(feed));
  base.rawQuery.clear();
  base.fragment.clear();
  // The name is a plain segment: "./" keeps one with a ":" from reading as a scheme.
  auto u = TARVO_TRY(resolve(base, "./" + base::pathEscape(name)));
  return text(u);
}

// ---- the version probe

bool probe(const base::Context& parent, const std::string& path, std::string_view version,
           std::chrono::milliseconds limit) {
  // One deadline covers all attempts together, including the pauses between them.
  auto [ctx, cancel] = base::Context::withTimeout(parent, limit);
  // These vectors own the strings that argv and envp point into, so they must outlive the loop
  // unchanged. They are built before fork because the child must not allocate memory.
  std::vector<std::string> args{path, "version"}, env{"PATH=/usr/bin:/bin", "LANG=C"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A file just written and closed may still be open for writing in a child that
  // another thread forked and has not yet exec'd: "text file busy" for a moment.
  for (int attempt = 0;; attempt++) {
    // The first pipe carries the program's output, the second the errno of a failed exec.
    // Close-on-exec makes a successful exec close the child's writing end of report, which the
    // parent sees as end of file.
    int out[2], report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
      return false;
    }
    if (pid == 0) {
      // The child: only async-signal-safe calls until exec.
      ::setpgid(0, 0);
      // The signal mask is inherited through fork and exec; cleared here, the new program does not
      // start with signals blocked that this thread happened to block.
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Standard error goes to /dev/null too, so diagnostics cannot mix with the version read from
      // standard output.
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 2);
      }
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);  // the parent reads why; nothing else to do here
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that a kill before the child's own call reaches it
    ::close(out[1]);
    ::close(report[1]);
    // The negative pid addresses the whole process group, so helpers the program started are
    // killed with it.
    auto killGroup = [pid] { ::kill(-pid, SIGKILL); };
    base::DoneHook hook = ctx.onDone(killGroup);
    // Tested after the hook is set, so a context that ended just before is not missed.
    if (ctx.done()) killGroup();
    int execErr = 0;
    // Blocks until exec succeeds (0 bytes) or the child reports its errno. The parent's own
    // writing end had to be closed first, or end of file would not come.
    bool busy = ::read(report[0], &execErr, sizeof execErr) == sizeof execErr && execErr == ETXTBSY;
    ::close(report[0]);
    // At most this much output is kept: more cannot be a version.
    constexpr size_t kKeep = 4096;
    std::string got;
    char buf[4096];
    // Reading goes on past the kept 4096 bytes, because a program facing a full pipe would block
    // and not exit. The loop ends when the writing ends are closed; the group kill at the deadline
    // closes those of a program that hangs.
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        if (got.size() < kKeep) got.append(buf, std::min(size_t(n), kKeep - got.size()));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::close(out[0]);
    int status = 0;
    // Reaps the child, which would otherwise stay a zombie; a signal that interrupts the wait just
    // repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    hook.reset();
    killGroup();  // what it left running goes with it
    // Attempts 0 to 9 may be repeated, so at most 11 runs with about 500 ms of pauses. Other exec
    // failures are not retried: the child's exit code 127 fails the test below.
    if (busy && attempt < 10 && !ctx.done()) {
      if (!ctx.sleep(std::chrono::milliseconds(50))) return false;
      continue;
    }
    if (ctx.done() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::string_view printed = base::trim(got);
    // For version "1.4.0", the outputs "1.4.0" and "1.4.0-b3d72a7" pass, while "1.4.01" does not.
    return printed == version || (printed.starts_with(version) && printed.substr(version.size()).starts_with('-'));
  }
}

// ---- the manager

Manager::Manager(Config c)
    : config_([&] {
        // Defaults go into the parameter before it is moved, since config_ is const. config_ is
        // declared before clock_ and so is ready when clock_ reads it.
        if (c.FeedURL.empty()) c.FeedURL = "https://" + std::string(kReleaseHost) + std::string(kFeedPath);
        if (!c.Client) {
          http::ClientOptions o;
          o.timeout = kClientTimeout;
          c.Client = o;
        }
        return std::move(c);
      }()),
      clock_(config_.Clock ? *config_.Clock : base::systemClock()) {
  // Redirects are followed here, one at a time, each checked against the feed.
  http::ClientOptions o = *config_.Client;
  // Overrides whatever the caller's options say; a client that followed redirects itself would
  // bypass the host check in get.
  o.followRedirects = false;
  client_ = std::make_unique<http::Client>(std::move(o));
  removeLeftovers();
  base::MutexLock g(mu_);
  status_.set_name(config_.Name);
  status_.set_version(config_.Version);
  status_.set_can_update(config_.Enabled);
  status_.set_reason(config_.Reason);
}

void Manager::removeLeftovers() {
  if (config_.Executable.empty()) return;
  const fs::path exe(config_.Executable);
  const fs::path dir = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
  std::error_code ec;
  // Names are gathered first and unlinked after the walk, so the folder does not change under the
  // iterator. symlink_status does not follow links, so a symbolic link with a matching name stays.
  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only files the way an installation names them; anything else there is not ours.
    const std::string name = it->path().filename().string();
    std::error_code tec;
    if (name.size() > kTempPrefix.size() && name.starts_with(kTempPrefix) &&
        it->symlink_status(tec).type() == fs::file_type::regular) {
      left.push_back(it->path());
    }
  }
  // Failures change nothing: the next start tries again.
  for (const auto& p : left) ::unlink(p.c_str());
}

Manager::~Manager() {
  // The timer is moved out under the lock but stopped outside it: a Restart callback that asks for
  // Status would otherwise wait for mu_ while this thread waits for the callback.
  base::Timer t;
  {
    base::MutexLock g(mu_);
    t = std::move(restart_);
  }
  t.reset();  // outside the lock: a restart running now is waited for
}

v1::HostUpdateStatus Manager::Status() const {
  base::MutexLock g(mu_);
  return status_;
}

bool Manager::Installing() const {
  base::MutexLock g(mu_);
  return status_.installing();
}

base::Result<std::unique_ptr<http::ClientResponse>> Manager::get(const base::Context& ctx, const std::string& url) {
  base::Url feed = TARVO_TRY(trustedFeed(config_.FeedURL));
  // Applied to the first address and again to each redirect target, so a redirect to plain HTTP or
  // another host ends the download.
  auto within = [&](const base::Url& u) { return u.scheme == feed.scheme && u.host == feed.host && !u.hasUser; };
  auto first = base::parseUrl(url);
  if (!first || !within(*first)) return base::fail(err(kOutsideFeed));
  base::Url at = *first;
  std::string target = url;
  for (int requests = 1;; requests++) {
    http::ClientRequest req;
    req.url = target;
    auto res = TARVO_TRY(client_->send(ctx, std::move(req)));
    // A redirect status without Location falls through to the HTTP error below.
    if (isRedirect(res->status) && res->header.has("Location")) {
      // A relative Location is resolved against the address just requested, not the first one.
      // With kMaxRequests at 5, a redirect in the fifth response is refused.
      auto next = resolve(at, res->header.get("Location"));
      if (!next || !within(*next) || requests >= kMaxRequests) return base::fail(err(kOutsideRedirect));
      at = *next;
      target = text(at);
      continue;
    }
    if (res->status != 200) return base::failf("host update download returned HTTP {}", res->status);
    // The body is still unread; callers stream it and enforce their own size limits.
    return res;
  }
}

base::Result<Manifest> Manager::fetchManifest(const base::Context& ctx) {
  auto res = TARVO_TRY(get(ctx, config_.FeedURL));
  // One byte more than the limit tells a document that is too large.
  std::string body;
  char buf[16384];
  while (body.size() <= kFeedLimit) {
    // With exactly 65536 bytes read, the loop asks for 1 more: end of file means the document
    // fits, another byte makes 65537 and it is refused.
    size_t n = TARVO_TRY(res->read(buf, std::min(sizeof buf, kFeedLimit + 1 - body.size())));
    if (n == 0) break;
    body.append(buf, n);
  }
  if (body.size() > kFeedLimit) return base::fail(err(kFeedTooLarge));
  Manifest m = TARVO_TRY(decodeManifest(body));
  if (!validVersion(m.version)) return base::fail(err(kBadVersion));
  auto a = m.files.find(hostKey());
  if (a == m.files.end()) return base::fail(err(kNoHostBinary));
  // The file name must be the one built from the feed's own version, so a feed cannot announce one
  // release and point to the file of another.
  if (a->second.file != hostFile(m.version) || !digestOk(a->second.sha256)) return base::fail(err(kBadFile));
  return m;
}

Attempt Manager::Check(const base::Context& ctx) {
  {
    base::MutexLock g(mu_);
    // Test and set happen under one lock, so of two simultaneous callers one gets the flag and the
    // other this answer. The lock is then released for the fetch.
    if (status_.checking() || status_.installing()) return {status_, base::fail(err(kAlreadyRunning))};
    status_.set_checking(true);
    status_.clear_error();
  }
  auto m = fetchManifest(ctx);
  base::MutexLock g(mu_);
  status_.set_checking(false);
  status_.set_checked_at(clock_.nowMs());
  if (!m) {
    status_.set_error(m.error().text());
    status_.clear_newest();
    // Forgetting the old manifest means a failed check also withdraws an earlier offer: Install
    // then asks for a new check.
    manifest_ = {};
    return {status_, base::fail(m.error())};
  }
  // Kept even when it is not newer, so that Install can answer "not newer" rather than "check
  // again".
  manifest_ = std::move(*m);
  status_.set_newest(newer(manifest_.version, config_.Version) ? manifest_.version : "");
  return {status_, {}};
}

Attempt Manager::Install(const base::Context& ctx, std::string_view version) {
  Manifest m;
  {
    base::MutexLock g(mu_);
    if (!config_.Enabled) return {status_, base::fail(err(config_.Reason))};
    if (status_.checking() || status_.installing()) return {status_, base::fail(err(kAlreadyRunning))};
    const int64_t age = clock_.nowMs() - status_.checked_at();
    // An empty version must be refused explicitly, because it would equal that of an empty
    // manifest_. A checked_at of 0 means no check yet. The limit is 600000 ms: an age of exactly
    // that passes, 600001 does not.
    if (version.empty() || version != manifest_.version || status_.checked_at() == 0 ||
        age > std::chrono::duration_cast<std::chrono::milliseconds>(kCheckGoodFor).count()) {
      return {status_, base::fail(err(kCheckAgain))};
    }
    if (!newer(version, config_.Version)) return {status_, base::fail(err(kNotNewer))};
    status_.set_installing(true);
    status_.clear_error();
    // A copy, so that install can work without the lock.
    m = manifest_;
  }
  auto done = install(ctx, m);
  base::MutexLock g(mu_);
  if (!done) {
    status_.set_installing(false);
    status_.set_error(done.error().text());
    return {status_, std::move(done)};
  }
  // The installing flag stays set after success, which turns away further checks and installations
  // until the process is replaced. The timer is kept in a member because the destructor has to
  // stop it.
  if (config_.Restart) restart_ = clock_.after(kRestartAfter, config_.Restart);
  return {status_, {}};
}

Attempt Manager::InstallTarget(const base::Context& ctx, std::string_view version, std::string_view url,
                               std::string_view sha256) {
  // The target's address must equal, character for character, the one fileUrl builds from the
  // configured feed; the caller's url is compared and then not used for the download.
  if (!trustedFeed(config_.FeedURL)) return {Status(), base::fail(err(kTargetUntrustedFeed))};
  auto expected = fileUrl(config_.FeedURL, hostFile(version));
  if (!validVersion(version) || !expected || url != *expected || !digestOk(sha256)) {
    return {Status(), base::fail(err(kBadTarget))};
  }
  {
    base::MutexLock g(mu_);
    if (status_.checking() || status_.installing()) return {status_, base::fail(err(kTargetAlreadyRunning))};
    Manifest m;
    m.version = std::string(version);
    m.files[hostKey()] = Artifact{hostFile(version), base::toLower(sha256)};
    // Stands in for a fresh check, so Install finds a matching version with an age near 0. Install
    // still applies its own tests, including Enabled and whether the version is newer.
    manifest_ = std::move(m);
    status_.set_checked_at(clock_.nowMs());
  }
  return Install(ctx, version);
}

base::Status Manager::install(const base::Context& ctx, const Manifest& m) {
  // Up to the rename, an error return leaves the existing executable untouched.
  if (config_.Busy) TARVO_TRY(config_.Busy(ctx));
  // The key is present: fetchManifest requires it and InstallTarget writes it, and Install refuses
  // an empty manifest.
  const Artifact& art = m.files.at(hostKey());
  std::string url = TARVO_TRY(fileUrl(config_.FeedURL, art.file));
  auto res = TARVO_TRY(get(ctx, url));

  const fs::path exe(config_.Executable);
  // The temporary file must share the executable's folder, because rename does not work across
  // file systems.
  const fs::path dir = exe.has_parent_path() ? exe.parent_path() : fs::path(".");
  // Removed on every way out unless renamed into place.
  auto tmp = TARVO_TRY(base::TempFile::create(dir, kTempPrefix));
  base::Sha256 hash;
  uint64_t size = 0;
  std::vector<char> buf(1 << 16);
  while (size <= kFileLimit) {
    // Asks for at most one byte beyond the 128 MiB limit, enough to detect an oversized file
    // without writing the rest of it.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), kFileLimit + 1 - size));
    size_t n = TARVO_TRY(res->read(buf.data(), want));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    if (!base::writeAll(tmp.fd(), chunk)) return base::fail(base::pathError("write", tmp.path(), errno));
    hash.update(chunk);
    size += n;
  }
  res.reset();
  if (size == 0 || size > kFileLimit) return base::fail(err(kBadSize));
  if (hash.finishHex() != base::toLower(art.sha256)) return base::fail(err(kBadChecksum));
  // The probe has to execute the file, so the mode is set before it runs.
  if (::fchmod(tmp.fd(), 0755) != 0) return base::fail(base::pathError("chmod", tmp.path(), errno));
  // The contents reach the disk before the rename; otherwise a power loss could leave the
  // executable's name on incomplete data.
  if (::fsync(tmp.fd()) != 0) return base::fail(base::pathError("sync", tmp.path(), errno));
  // Closed before the probe, since Linux refuses to execute a file that is open for writing.
  TARVO_TRY(tmp.close());

  // Puts the probe's time limit on the configured clock, like the manager's other times.
  auto probeCtx = config_.Clock ? base::Context::withClock(ctx, *config_.Clock) : ctx;
  if (!probe(probeCtx, tmp.path(), m.version)) return base::fail(err(kBadProbe));
  // Asked again because work may have begun during the download and the probe.
  if (config_.Busy) TARVO_TRY(config_.Busy(ctx));

  // One folder: the rename is atomic, a reader sees the old file or the new one.
  if (::rename(tmp.path().c_str(), exe.c_str()) != 0) {
    // Saved at once, before building the message can change errno.
    int e = errno;
    return base::failf("rename {} {}: {}", tmp.path(), exe.string(), base::errnoText(e));
  }
  // The temporary name no longer exists, so its automatic removal is called off.
  tmp.keep();
  // The rename itself must reach the disk to survive a power loss.
  base::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return base::fail(base::pathError("open", dir, errno));
  if (::fsync(d.get()) != 0) return base::fail(base::pathError("sync", dir, errno));
  return {};
}

}  // namespace tarvo::hostupdate
