// tarvo cloud as a process for the process tests: the identity stand-in, a real
// nginx serving the client release feed, and connect-node playing the desktop app.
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

#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "internal/cloud/testfeed.h"
#include "internal/testkit/browser.h"
#include "internal/testkit/testkit.h"
#include "tools/standins/standin.h"

namespace tarvo::cmd {

inline const std::string kSessionKey(64, 'a');

// tarvo cloud in the background on a port chosen up front (its public address
// must be known before it starts), with its log in dir.
class CloudProcess {
 public:
  CloudProcess(const std::filesystem::path& dir, std::map<std::string, std::string> env) : log_(dir / "cloud.log") {
    port_ = testkit::freePort();
    env["TARVO_CLOUD_BASE_URL"] = base();
    pid_ = ::fork();
    // The child must end in execl or _exit: going on from here would run the rest of the test a
    // second time.
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::unsetenv("TARVO_ASSETS_URL");
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::string bin = testkit::tarvoBin(), data = (dir / "data").string(),
                  listen = "127.0.0.1:" + std::to_string(port_);
      ::execl(bin.c_str(), bin.c_str(), "cloud", "-data", data.c_str(), "-listen", listen.c_str(), nullptr);
      ::_exit(127);
    }
    EXPECT_TRUE(testkit::eventually([&] { return log().find("account service listening") != std::string::npos; },
                                    std::chrono::seconds(30)))
        << log();
  }
  ~CloudProcess() { stop(); }
  int stop() {
    // A second call returns the kept status, so the destructor may follow a test's own stop. The
    // check also keeps -1 from kill, which would signal every process it may.
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    // Death by a signal gives 128 plus its number, so an unhandled SIGTERM (15) reads as 143, not
    // as a clean 0.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return testkit::readFile(log_); }

 private:
  std::filesystem::path log_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The connect-node desktop app, one command at a time.
class App {
 public:
  explicit App(const std::string& base)
      : child_({"/usr/bin/env", "TARVO_PEERS=" + testkit::peersDir(), "/usr/bin/node",
                std::string(TARVO_SOURCE_DIR) + "/cmd/tarvo/testdata/cloud_app.cjs", base, testkit::descriptorSet()},
               /*pipes=*/true) {}
  nlohmann::json operator()(nlohmann::json cmd) {
    std::string line = child_.ask(cmd.dump());
    // Bad JSON does not throw: the failure is recorded and an empty object returned, in which a
    // caller's lookup by key gives null.
    nlohmann::json out = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << "no answer to " << cmd.dump();
    return out.is_discarded() ? nlohmann::json::object() : out;
  }

 private:
  testkit::Child child_;
};

struct World {
  testkit::TempDir dir;
  standins::Standin id{"identity"};
  cloud::testing::Feed feed;
  std::unique_ptr<CloudProcess> cloud;

  explicit World(std::map<std::string, std::string> extra = {}) {
    id.control("POST", "accounts", nlohmann::json::array({{{"account", "acct-ada"}, {"handle", "ada"}}}));
    std::map<std::string, std::string> env{{"TARVO_CLOUD_SESSION_KEY", kSessionKey},
                                           {"TARVO_IDENTITY_URL", id.url()},
                                           {"TARVO_IDENTITY_CA", id.caFile()},
                                           {"TARVO_CLIENT_FEED", feed.url()},
                                           {"TARVO_RELEASE_CA", feed.caFile()}};
    // Extra values win over these defaults, but not over TARVO_CLOUD_BASE_URL, which CloudProcess
    // sets itself.
    for (auto& [k, v] : extra) env[k] = v;
    cloud = std::make_unique<CloudProcess>(dir.path(), env);
  }
  std::string token() {
    return id.control("POST", "mint", {{"account", "acct-ada"}, {"audience", cloud->base()}})["token"];
  }
};

}  // namespace tarvo::cmd
