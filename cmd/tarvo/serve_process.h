// tarvo serve as a process for the process tests (raw sockets to it: internal/testkit/rawnet.h).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <re2/re2.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build tree holds the schema's descriptor set beside the program's folder.
inline std::string descriptorSet() {
  return (fs::path(tarvoBin()).parent_path().parent_path().parent_path() / "gen/tarvo/v1/descriptor.pb").string();
}

// tarvo serve in the background, with its log in dir.
class ServeProcess {
 public:
  explicit ServeProcess(const fs::path& dir) : dir_(dir), log_(dir / "serve.log") {
    std::vector<std::string> args{tarvoBin(), "serve",   "-data", (dir / "data").string(),
                                  "-listen",                  "127.0.0.1:0", "-blobs", (dir / "blobs").string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      // It reaches no assets server of the machine's.
      ::unsetenv("TARVO_ASSETS_URL");
      ::unsetenv("TARVO_ASSETS_KEY");
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    eventually(
        [&] {
          auto text = tarvo::base::readFile(log_);
          if (text && RE2::PartialMatch(*text, R"(msg=serving .*address=\S+:(\d+))", &port_)) return true;
          return false;
        },
        30s);
    EXPECT_NE(port_, 0) << log();
  }
  ~ServeProcess() { (void)stop(); }

  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  uint16_t port() const { return port_; }
  std::string log() const { return tarvo::base::readFile(log_).value_or(""); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  pid_t pid() const { return pid_; }

  // A token of the given role, minted in the server's store.
  std::string mint(const std::string& name, const std::string& role) const {
    auto r = runProcess({tarvoBin(), "token", "mint", name, role, "-data", (dir_ / "data").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(tarvo::base::trim(r.out));
  }

 private:
  fs::path dir_;
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
  uint16_t port_ = 0;
};

// A viewer's Watch stream on the server at url, opened again whenever it ends; each
// message goes to seen on the watcher's own thread. Stopped when destroyed.
class Watcher {
 public:
  using Seen = std::function<void(const v1::WatchResponse&)>;
  Watcher(std::string url, std::string token, Seen seen) {
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, url = std::move(url), token = std::move(token), seen = std::move(seen)] {
      auto hc = std::make_shared<http::Client>();
      connect::Client<v1::WatchRequest, v1::WatchResponse> client(hc, url + "/tarvo.v1.WatchService/Watch", {},
                                                                  connect::StreamType::ServerStream);
      while (!ctx.done()) {
        connect::Request<v1::WatchRequest> req;
        req.header.set("Authorization", "Bearer " + token);
        if (auto stream = client.callServerStream(ctx, req)) {
          while ((*stream)->receive()) seen((*stream)->msg());
        }
        // The server process may be restarting: give it a moment before the next try.
        (void)ctx.sleep(std::chrono::milliseconds(200));
      }
    });
  }
  ~Watcher() {
    cancel_();
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace tarvo::testkit
