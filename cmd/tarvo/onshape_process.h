// What the process tests of the Onshape road share: tarvo agent -onshape as the
// desktop app starts it, and a fixture of tarvo serve with that agent in front of the
// Onshape stand-in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/files.h"
#include "internal/testkit/testkit.h"
#include "tools/onshapestub/stub.h"

namespace tarvo::testkit {

// tarvo agent -onshape with its log in a file and its standard input a pipe held here.
class OnshapeAgentProcess {
 public:
  OnshapeAgentProcess(const std::filesystem::path& log, std::map<std::string, std::string> env) : log_(log) {
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      ::dup2(in[0], 0);
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::string bin = tarvoBin();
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
  OnshapeAgentProcess(const OnshapeAgentProcess&) = delete;
  OnshapeAgentProcess& operator=(const OnshapeAgentProcess&) = delete;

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
    using namespace std::chrono_literals;
    int st = 0;
    if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, 30s)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string log() const { return base::readFile(log_).value_or(""); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int input_ = -1;
};

// tarvo serve, the app's Onshape agent in front of the stand-in (signed in), and two
// app tokens: desk (the agent's) and viewer (the test's calls).
class OnshapeServed : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  TempDir dir;
  onshapestub::Stub app{"app-secret"};
  std::unique_ptr<ServeProcess> serve;
  std::unique_ptr<OnshapeAgentProcess> agent;
  std::string desk, viewer;
  const onshapestub::Document& machine = app.world().doc("Machine");

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServe());
    desk = serve->mint("desk", "app");
    viewer = serve->mint("viewer", "app");
    ASSERT_NO_FATAL_FAILURE(startAgent());
  }
  void TearDown() override {
    agent.reset();
    if (serve) serve->stop();
  }

  void startServe() {
    serve = std::make_unique<ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
  }
  // The app's agent, connected and signed in as the status tells.
  void startAgent() {
    using namespace std::chrono_literals;
    agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log",
                                                  std::map<std::string, std::string>{
                                                      {"TARVO_SERVER", serve->url()},
                                                      {"TARVO_TOKEN", desk},
                                                      {"TARVO_ONSHAPE_URL", app.url()},
                                                      {"TARVO_ONSHAPE_SECRET", "app-secret"}});
    ASSERT_TRUE(eventually(
        [&] {
          auto [code, st] = onshapeCall("OnshapeStatus");
          return code == 200 && st.value("connected", false) && st.value("signedIn", false);
        },
        30s))
        << logs();
  }
  std::string logs() const {
    return "--- serve\n" + (serve ? serve->log() : "") + "\n--- agent\n" + (agent ? agent->log() : "");
  }
  // A procedure of the Onshape service, as the viewer.
  std::pair<int, json> onshapeCall(const std::string& method, const json& body = json::object()) const {
    return jsonCall(serve->url(), viewer, "/tarvo.v1.OnshapeService/" + method, body);
  }
  json branch() const {
    return {{"kind", "BRANCH_KIND_WORKSPACE"}, {"id", machine.workspaceId}, {"name", machine.workspaceName}};
  }
};

}  // namespace tarvo::testkit
