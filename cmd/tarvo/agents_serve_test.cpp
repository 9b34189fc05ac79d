// The agent link through a running tarvo serve: our generated client stubs act as
// agents, and connect-node holds a Watch stream that shows what the app would see.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <re2/re2.h>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/server/agentstub.h"
#include "internal/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo::server::testing::AgentStub;
namespace v1 = tarvo::v1;

// A program run in the background with its output to a file; killed when it goes.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& out, std::map<std::string, std::string> env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::unsetenv("TARVO_ASSETS_URL");
      ::unsetenv("TARVO_ASSETS_KEY");
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;  // never started: -1 would reach every process
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class AgentsThroughServe : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_NEED_PEER();
    serve_ = std::make_unique<Child>(std::vector<std::string>{tarvo::testkit::tarvoBin(), "serve", "-data",
                                                              (dir / "data").string(), "-listen", "127.0.0.1:0",
                                                              "-blobs", (dir / "blobs").string()},
                                     dir / "serve.log");
    ASSERT_TRUE(tarvo::testkit::eventually(
        [&] {
          std::string addr;
          if (RE2::PartialMatch(serveLog(), R"(msg=serving .*address=(\S+))", &addr)) url = "http://" + addr;
          return !url.empty();
        },
        30s))
        << serveLog();
  }

  std::string serveLog() const { return tarvo::base::readFile(dir / "serve.log").value_or(""); }
  std::string mint(const std::string& name, const std::string& role) {
    auto r = tarvo::testkit::runProcess(
        {tarvo::testkit::tarvoBin(), "token", "mint", name, role, "-data", (dir / "data").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(tarvo::base::trim(r.out));
  }
  // Waits until the Watch stream has shown every printer in the state asked for.
  bool watchShows(std::map<std::string, std::pair<std::string, bool>> want) {
    return tarvo::testkit::eventually(
        [&] {
          std::map<std::string, std::pair<std::string, bool>> last;
          auto text = tarvo::base::readFile(dir / "watch.out").value_or("");
          std::istringstream in(text);
          for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            auto j = nlohmann::json::parse(line);
            if (j.contains("id")) last[j["id"]] = {j["agent"], j.value("online", false)};
          }
          for (auto& [id, st] : want) {
            if (last[id] != st) return false;
          }
          return true;
        },
        60s);
  }
  void reportOnline(AgentStub& a, std::initializer_list<std::string> ids) {
    v1::ReportPrintersRequest req;
    for (const auto& id : ids) {
      auto* p = req.add_printers();
      p->set_id(id);
      p->set_online(true);
      p->set_status(v1::PRINTER_STATUS_IDLE);
    }
    auto res = a.client().ReportPrinters(tarvo::base::Context::background(), a.req(req));
    ASSERT_TRUE(res) << res.error().text();
  }
  size_t count(const std::string& what) {
    std::string log = serveLog();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
  }

  tarvo::testkit::TempDir dir;
  std::unique_ptr<Child> serve_;
  std::string url;
};

TEST_F(AgentsThroughServe, RegisterRefuseEndAndReplace) {
  const std::string box = mint("box", "agent"), other = mint("other", "agent"), app = mint("ann", "app");
  const std::string desc =
      (fs::path(tarvo::testkit::tarvoBin()).parent_path().parent_path().parent_path() / "gen/tarvo/v1/descriptor.pb")
          .string();
  Child watch({"/usr/bin/env", "node", std::string(TARVO_SOURCE_DIR) + "/internal/server/testdata/watch_printers.cjs",
               url, desc, app, (dir / "watch.out").string()},
              dir / "watch.log", {{"TARVO_PEERS", tarvo::testkit::peersDir()}});
  ASSERT_TRUE(tarvo::testkit::eventually(
      [&] { return tarvo::base::readFile(dir / "watch.out").value_or("").find("ready") != std::string::npos; }, 30s))
      << tarvo::base::readFile(dir / "watch.log").value_or("");

  // Two printers come online through the first agent.
  AgentStub a(url, box);
  a.open({"P1", "P2"});
  ASSERT_TRUE(a.next(true));  // the first ping: registered
  reportOnline(a, {"P1", "P2"});
  ASSERT_TRUE(watchShows({{"P1", {"box", true}}, {"P2", {"box", true}}}));

  // Another agent listing one of them is refused.
  AgentStub b(url, other);
  b.open({"P2"});
  EXPECT_EQ(b.ended(), "printer is already connected through another client");
  EXPECT_EQ(b.code(), tarvo::base::Code::AlreadyExists);

  // The first agent goes away; the server learns it at its next writes to the
  // stream (a viewer's look at each camera sends the agent a wish for frames).
  a.close();
  ASSERT_TRUE(tarvo::testkit::eventually(
      [&] {
        for (auto id : {"P1", "P2"}) {
          tarvo::http::Client c;
          tarvo::http::ClientRequest req;
          req.method = "GET";
          req.url = url + "/camera/" + id;
          req.header.set("Authorization", "Bearer " + app);
          (void)c.send(tarvo::base::Context::background(), std::move(req));  // the server's side is what is checked
        }
        return count("agent disconnected") == 1;
      },
      60s))
      << serveLog();
  ASSERT_TRUE(watchShows({{"P1", {"box", false}}, {"P2", {"box", false}}}));

  // A new stream of the same name takes over; a newer one replaces it without
  // an end of the agent.
  AgentStub a2(url, box);
  a2.open({"P1", "P2"});
  ASSERT_TRUE(a2.next(true));
  reportOnline(a2, {"P1", "P2"});
  ASSERT_TRUE(watchShows({{"P1", {"box", true}}, {"P2", {"box", true}}}));
  AgentStub a3(url, box);
  a3.open({"P1", "P2"});
  ASSERT_TRUE(a3.next(true));
  EXPECT_EQ(a2.ended(), "");
  reportOnline(a3, {"P1"});
  EXPECT_EQ(count("agent disconnected"), 1u);
  EXPECT_EQ(count("agent connected"), 3u);
  EXPECT_EQ(serveLog().find(box), std::string::npos) << "a token in the log";
}

}  // namespace
