// A stop signal that comes while a long-running mode is still starting, to a program
// its parent started with SIGINT ignored, as a shell starts `cmd &` from a script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stop signals in a line of /proc/PID/status ("SigBlk:", "SigIgn:"), as a mask of
// bits by signal number; nullopt once the process is gone.
std::optional<uint64_t> signalMask(pid_t pid, std::string_view field) {
  std::string text = testkit::readFile(fmt::format("/proc/{}/status", pid));
  size_t at = text.find("\n" + std::string(field));
  if (at == std::string::npos) return std::nullopt;
  at += field.size() + 1;
  auto v = base::parseUint(base::trim(std::string_view(text).substr(at, text.find('\n', at) - at)), 16);
  if (!v) return std::nullopt;
  return *v & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)));
}

// The tarvo program with args, its output to log and its home in dir, SIGINT ignored
// (as a shell starts `cmd &` from a script) or at its default action, nothing blocked;
// killed when a test leaves it running.
class Program {
 public:
  Program(std::vector<std::string> args, const fs::path& dir, const fs::path& log, bool ignoreInt,
          const std::map<std::string, std::string>& env = {})
      : log_(log) {
    args.insert(args.begin(), testkit::tarvoBin());
    int exec[2];
    if (::pipe2(exec, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 1);
      ::dup2(e, 2);
      ::setenv("HOME", (dir / "home").c_str(), 1);
      for (const char* n : {"TARVO_ASSETS_URL", "TARVO_ASSETS_KEY", "TARVO_BAMBU_STUDIO", "XDG_DATA_HOME"}) ::unsetenv(n);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::signal(SIGINT, ignoreInt ? SIG_IGN : SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    child_ = testkit::Forked(pid_);
    ::close(exec[1]);
    char c;
    while (::read(exec[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(exec[0]);  // the program runs: its exec closed the pipe
  }
  ~Program() {
    if (!child_.exited()) child_.stop(SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool exited() { return child_.exited(); }
  int status() const { return child_.status(); }
  std::string log() const { return testkit::readFile(log_); }
  // Sends SIGINT; whether it ended within limit (it is killed otherwise).
  bool interrupt(std::chrono::seconds limit) {
    ::kill(pid_, SIGINT);
    bool ended = testkit::eventually([&] { return child_.exited(); }, limit);
    if (!ended) child_.stop(SIGKILL);
    return ended;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  testkit::Forked child_;
};

// Each mode started with SIGINT ignored and sent SIGINT as soon as the program has
// taken the stop signals back (its state says so: both blocked, neither ignored),
// while it is still starting: it stops as for a signal that comes once it serves.
TEST(StopSignal, AnEarlySignalStopsEachModeThoughItsParentIgnoredIt) {
  testkit::TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"serve", "-data", (dir / "serve").string(), "-listen", "127.0.0.1:0", "-blobs", (dir / "blobs").string()},
           {"host", "-data", (dir / "host").string(), "-listen", "127.0.0.1:0"},
           {"demo", "-data", (dir / "demo").string(), "-bambu-studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
       }) {
    SCOPED_TRACE(args[0]);
    Program p(args, dir.path(), dir / (args[0] + ".log"), true);
    const uint64_t both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    bool taken = testkit::eventually(
        [&] {
          auto blocked = signalMask(p.pid(), "SigBlk:"), ignored = signalMask(p.pid(), "SigIgn:");
          return (blocked && ignored && *blocked == both && *ignored == 0) || p.exited();
        },
        30s);
    ASSERT_TRUE(taken) << "the program left SIGINT ignored, as its parent started it";
    ASSERT_FALSE(p.exited()) << p.log();
    ASSERT_TRUE(p.interrupt(60s)) << "it did not stop\n" << p.log();
    EXPECT_EQ(p.status(), 0) << p.log();
  }
}

// The shell client takes no stop signal of its own: Ctrl-C ends it at once by the
// default action, here while it waits for an answer that never comes.
TEST(StopSignal, CtrlCEndsTheShellClientAtOnce) {
  testkit::TempDir dir;
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  Program p({"printers"}, dir.path(), dir / "shell.log", false,
            {{"TARVO_SERVER", fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port))}, {"TARVO_TOKEN", "tarvo_0"}});
  // Its call has come: it waits for the answer.
  pollfd waiting{listener.get(), POLLIN, 0};
  ASSERT_TRUE(testkit::eventually([&] { return ::poll(&waiting, 1, 0) > 0 || p.exited(); }, 30s));
  ASSERT_FALSE(p.exited()) << p.log();
  base::Fd call(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(p.interrupt(30s)) << "Ctrl-C did not end it";
  EXPECT_EQ(p.status(), 128 + SIGINT) << p.log();
}

}  // namespace
}  // namespace tarvo
