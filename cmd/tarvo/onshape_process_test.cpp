// tarvo agent -onshape as the desktop app starts it: with an app token, the app's
// connection to Onshape (the stand-in) and its standard input held open, against a
// running tarvo serve. The stream follows the app's sign-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "cmd/tarvo/serve_process.h"
#include "tools/onshapestub/stub.h"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// tarvo agent -onshape with its log in a file and its standard input a pipe held here.
class OnshapeAgentProcess {
 public:
  OnshapeAgentProcess(const fs::path& log, std::map<std::string, std::string> env) : log_(log) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      ::dup2(in[0], 0);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::string bin = testkit::tarvoBin();
      std::vector<char*> argv{bin.data(), const_cast<char*>("agent"), const_cast<char*>("-onshape"), nullptr};
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
  }
  ~OnshapeAgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeInput();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Its exit status once it ended by itself; -1 when it did not within the limit.
  int ended() {
    int st = 0;
    if (!testkit::eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 30s)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string log() const { return base::readFile(log_).value_or(""); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int input_ = -1;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(OnshapeAgentProcess, ConnectsWhileTheAppIsSignedInAndEndsWithItsInput) {
  testkit::TempDir dir;
  testkit::ServeProcess serve(dir.path());
  ASSERT_NE(serve.port(), 0);
  onshapestub::Stub app("app-secret");
  std::string token = serve.mint("desk", "app");
  std::string viewer = serve.mint("viewer", "app");

  std::mutex mu;
  int onshapeChanges = 0;
  testkit::Watcher watch(serve.url(), viewer, [&](const v1::WatchResponse& m) {
    if (m.has_change() && m.change().topic() == v1::TOPIC_ONSHAPE) {
      std::lock_guard g(mu);
      onshapeChanges++;
    }
  });
  auto changes = [&] {
    std::lock_guard g(mu);
    return onshapeChanges;
  };
  auto connected = [&] { return count(serve.log(), "msg=\"agent connected\" agent=desk"); };
  auto disconnected = [&] { return count(serve.log(), "msg=\"agent disconnected\" agent=desk"); };
  const std::map<std::string, std::string> env{{"TARVO_SERVER", serve.url()},
                                               {"TARVO_TOKEN", token},
                                               {"TARVO_ONSHAPE_URL", app.url()},
                                               {"TARVO_ONSHAPE_SECRET", "app-secret"}};

  auto agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log", env);
  // An app token connects only as an Onshape agent: this one lists the capability.
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 1 && changes() >= 1; }, 30s))
      << serve.log() << agent->log();
  EXPECT_NE(serve.log().find("onshape=true"), std::string::npos);

  // Signing out in the app drops it within one long poll of the app's status.
  app.login(false, "");
  ASSERT_TRUE(testkit::eventually([&] { return disconnected() == 1 && changes() >= 2; }, 30s))
      << serve.log() << agent->log();
  EXPECT_NE(agent->log().find("the Onshape login changed"), std::string::npos);
  // Signing in brings it back.
  app.login(true, "Kaisa Mäki");
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 2 && changes() >= 3; }, 30s))
      << serve.log() << agent->log();

  // Killed and started again, it connects again under its name.
  agent->kill();
  ASSERT_TRUE(testkit::eventually([&] { return disconnected() == 2; }, 30s)) << serve.log();
  agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log", env);
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 3; }, 30s)) << serve.log() << agent->log();

  // The app that started it goes: so does the agent.
  agent->closeInput();
  EXPECT_EQ(agent->ended(), 0) << agent->log();
  EXPECT_NE(agent->log().find("the app that started this agent is gone"), std::string::npos);
}

}  // namespace
