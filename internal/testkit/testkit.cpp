/*
 * Starts child processes, follows how they end, and gives tests temporary state and waits that
 * adapt to machine load. runProcess spawns on three pipes, pumps them from one poll loop until
 * both outputs close, then reaps the child. Forked reaps too and remembers the status, whereas
 * endedUnreaped and ProcessHandle only look. busyFactor stretches the limits of both runProcess
 * and eventually, and peerMissing is built on runProcess.
 */
#include "internal/testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/executor.h"

extern char** environ;

namespace tarvo::testkit {

namespace {

// Later steps win: inherited variables, then unset, then opts.env, so a name in both unset and env
// ends up set.
std::vector<std::string> buildEnv(const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : opts.unset) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

namespace {
// exit(7) gives 7; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
int endStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }
}  // namespace

int Forked::stop(int sig) {
  // Once reaped, pid_ is -1, and kill with -1 would signal every process this one may signal, so
  // this guard must come first.
  if (pid_ <= 0) return status_;
  ::kill(pid_, sig);
  return wait();
}

int Forked::wait() {
  if (pid_ <= 0) return status_;
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // The reap frees the number for another process, so it is forgotten here and later calls answer
  // from status_.
  pid_ = -1;
  status_ = endStatus(st);
  return status_;
}

bool Forked::exited() {
  if (pid_ <= 0) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  pid_ = -1;
  status_ = endStatus(st);
  return true;
}

bool endedUnreaped(int pid) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when the child still runs; info then keeps si_pid 0, so
  // the comparison tells the two apart. WNOWAIT leaves the child to be reaped.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Through syscall: glibc 2.36's <sys/pidfd.h> declares its wrappers without C linkage.
ProcessHandle::ProcessHandle(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

bool ProcessHandle::ended() const {
  if (!fd_.valid()) return true;
  pollfd p{fd_.get(), POLLIN, 0};  // readable once the process has ended
  return ::poll(&p, 1, 0) > 0;
}

bool ProcessHandle::signal(int sig) const {
  // An ended but unreaped process still accepts signals, so ended() is asked first. If it ends in
  // between, the pidfd still cannot lead to another process.
  return !ended() && ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC closes the original descriptors at the child's exec, while the dup2 copies on 0, 1
  // and 2 stay open. A child holding its own inPipe[1] would never see its input end.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envText = buildEnv(opts);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A caller that blocked its stop signals must not hand that mask to the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held outPipe[1] or errPipe[1], its reads would never reach end of file and
  // the loop below would not finish.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }

  // A child that exits without reading its input would otherwise kill this process at the write;
  // ignored, the signal becomes an EPIPE error that closes inFd below. The setting stays for the
  // whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int inFd = inPipe[1];
  if (opts.input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could stall while the child is itself stuck on a full
    // output pipe that nobody reads.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  ProcessResult res;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(opts.timeoutSeconds) * busyFactor());
  int outFd = outPipe[0], errFd = errPipe[0];
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The child is reaped only after the loop, so the pid is still its own. The new deadline
      // gives poll five seconds to drain the pipes and see them close.
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      continue;
    }
    int pr = poll(fds, n, static_cast<int>(left.count()));
    if (pr < 0) continue;
    for (int i = 0; i < n; i++) {
      // Any event counts, not just POLLIN: a closed pipe with nothing left may report POLLHUP
      // alone, and the read of 0 bytes then ends that stream.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == opts.input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        close(fds[i].fd);
        if (fds[i].fd == outFd) outFd = -1;
        else errFd = -1;
        continue;
      }
      (fds[i].fd == outFd ? res.out : res.err).append(buf, static_cast<size_t>(r));
    }
  }
  if (inFd >= 0) close(inFd);
  int ws = 0;
  waitpid(pid, &ws, 0);
  res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return res;
}

std::string tarvoBin() {
  const char* bin = std::getenv("TARVO_BIN");
  if (!bin || !*bin) throw std::runtime_error("TARVO_BIN is not set: run the test through ctest");
  return bin;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the change. An empty was_ means the variable was unset, which differs from set
  // to an empty value.
  if (const char* v = std::getenv(name_.c_str())) was_ = v;
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (was_) ::setenv(name_.c_str(), was_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

namespace {

// Binds 127.0.0.1:port (0: any) and gives the port bound, or 0.
int bindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) got = ntohs(a.sin_port);
  }
  close(fd);
  return got;
}

}  // namespace

// Chosen outside the range the system hands out for port 0 and for outgoing
// connections: a port from that range, free a moment ago, may be any process's
// next connection or listener before the server under test binds it (a busy machine
// saw another program answer on a test's port). Out here only a test choosing the
// same number could take it, and the choice is random.
int freePort() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  constexpr int kFirst = 10000;
  int below = std::max(0, low - kFirst), above = std::max(0, 65535 - high);
  if (below + above > 0) {
    thread_local std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 100; attempt++) {
      int k = std::uniform_int_distribution<int>(0, below + above - 1)(rng);
      // With 32768 to 60999 reserved, below is 22768 and above 4536: k = 22767 gives 32767, k =
      // 22768 skips to 61000, and the last k, 27303, gives 65535.
      int port = k < below ? kFirst + k : high + 1 + (k - below);
      if (bindLoopback(port) == port) return port;
    }
  }
  // Reached when the reserved range leaves no room, or when 100 draws all failed to bind.
  int port = bindLoopback(0);
  if (port == 0) throw std::runtime_error("bind failed");
  return port;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string expectedText(const std::filesystem::path& file, std::string_view got) {
  if (const char* w = std::getenv("TARVO_WRITE_TESTDATA"); w && std::string_view(w) == "1") writeFile(file, got);
  return readFile(file);
}

double busyFactor() {
  double load = 0;
  if (getloadavg(&load, 1) != 1) return 1;
  // A load of 12 on 4 cores gives 3; an idle machine gives 1, so limits never shrink.
  return std::clamp(load / base::usableCores(), 1.0, 8.0);
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  // The machine may get busier during the wait: the limit follows the busiest it was.
  const auto start = std::chrono::steady_clock::now();
  double factor = busyFactor();
  for (int polls = 1;; ++polls) {
    if (f()) return true;
    if (polls % 100 == 0) factor = std::max(factor, busyFactor());
    // Asking once more after the limit covers a state that came while this thread slept.
    if (std::chrono::steady_clock::now() - start >= limit * factor) return f();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool onCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::string peersDir() { return std::string(TARVO_SOURCE_DIR) + "/tools/peers"; }

std::string peerMissing() {
  // env does the PATH search that posix_spawn does not, and exits nonzero when node is not found.
  if (runProcess({"/usr/bin/env", "node", "--version"}).status != 0) return "node is not installed";
  if (!std::filesystem::exists(peersDir() + "/node_modules/@connectrpc/connect-node")) {
    return "tools/peers/node_modules is missing: run scripts/setup";
  }
  return "";
}

}  // namespace tarvo::testkit
