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

// Each mode started with SIGINT ignored and sent SIGINT as soon as its main has taken
// the stop signals back (the program's state says so: both blocked, neither ignored),
// while it is still starting: it stops as for a signal that comes once it serves.
TEST(StopSignal, AnEarlySignalStopsEachModeThoughItsParentIgnoredIt) {
  struct Case {
    std::string mode;
    std::vector<std::string> args;
  };
  testkit::TempDir dir;
  for (const Case& k : std::vector<Case>{
           {"serve", {"-data", (dir / "serve").string(), "-listen", "127.0.0.1:0", "-blobs", (dir / "blobs").string()}},
           {"host", {"-data", (dir / "host").string(), "-listen", "127.0.0.1:0"}},
           {"demo", {"-data", (dir / "demo").string(), "-bambu-studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()}},
       }) {
    SCOPED_TRACE(k.mode);
    std::vector<std::string> args{testkit::tarvoBin(), k.mode};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const fs::path log = dir / (k.mode + ".log");
    int exec[2];
    ASSERT_EQ(::pipe2(exec, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      int e = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 1);
      ::dup2(e, 2);
      ::setenv("HOME", (dir / "home").c_str(), 1);
      for (const char* n : {"TARVO_ASSETS_URL", "TARVO_ASSETS_KEY", "TARVO_BAMBU_STUDIO", "XDG_DATA_HOME"}) ::unsetenv(n);
      ::signal(SIGINT, SIG_IGN);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    testkit::Forked child(pid);
    ::close(exec[1]);
    char c;
    while (::read(exec[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(exec[0]);  // the program runs: its exec closed the pipe
    const uint64_t both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    bool taken = testkit::eventually(
        [&] {
          auto blocked = signalMask(pid, "SigBlk:"), ignored = signalMask(pid, "SigIgn:");
          return (blocked && ignored && *blocked == both && *ignored == 0) || child.exited();
        },
        30s);
    ASSERT_TRUE(taken) << "the program left SIGINT ignored, as its parent started it";
    ASSERT_FALSE(child.exited()) << testkit::readFile(log);
    ::kill(pid, SIGINT);
    bool ended = testkit::eventually([&] { return child.exited(); }, 60s);
    if (!ended) child.stop(SIGKILL);
    ASSERT_TRUE(ended) << "it did not stop\n" << testkit::readFile(log);
    EXPECT_EQ(child.status(), 0) << testkit::readFile(log);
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
  std::vector<std::string> args{testkit::tarvoBin(), "printers"};
  const std::string server = fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port));
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open((dir / "shell.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 1);
    ::dup2(e, 2);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("TARVO_SERVER", server.c_str(), 1);
    ::setenv("TARVO_TOKEN", "tarvo_0", 1);
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  testkit::Forked child(pid);
  // Its call has come: it waits for the answer.
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_TRUE(testkit::eventually([&] { return ::poll(&p, 1, 0) > 0 || child.exited(); }, 30s));
  ASSERT_FALSE(child.exited()) << testkit::readFile(dir / "shell.log");
  base::Fd call(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ::kill(pid, SIGINT);
  bool ended = testkit::eventually([&] { return child.exited(); }, 30s);
  if (!ended) child.stop(SIGKILL);
  ASSERT_TRUE(ended) << "Ctrl-C did not end it";
  EXPECT_EQ(child.status(), 128 + SIGINT) << testkit::readFile(dir / "shell.log");
}

}  // namespace
}  // namespace tarvo
