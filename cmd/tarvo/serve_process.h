// tarvo serve as a process for the process tests (raw sockets to it: internal/testkit/rawnet.h).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <re2/re2.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/printersim/printersim.h"

namespace tarvo::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build tree holds the schema's descriptor set beside the program's folder.
inline std::string descriptorSet() {
  return (fs::path(tarvoBin()).parent_path().parent_path().parent_path() / "gen/tarvo/v1/descriptor.pb").string();
}

// tarvo serve in the background, with its log in dir; with fileLimit, held to that
// many descriptors (its soft and hard limits).
class ServeProcess {
 public:
  explicit ServeProcess(const fs::path& dir, rlim_t fileLimit = 0) : dir_(dir), log_(dir / "serve.log") {
    std::vector<std::string> args{tarvoBin(), "serve",   "-data", (dir / "data").string(),
                                  "-listen",                  "127.0.0.1:0", "-blobs", (dir / "blobs").string()};
    // Emptied before the fork: a server started again in the same folder must not
    // be found at the last one's port.
    if (int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); fd >= 0) ::close(fd);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      // It reaches no assets server of the machine's.
      ::unsetenv("TARVO_ASSETS_URL");
      ::unsetenv("TARVO_ASSETS_KEY");
      if (fileLimit != 0) {
        rlimit rl{fileLimit, fileLimit};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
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
  ~ServeProcess() { (void)stop(); }  // its status is for those who ask stop()

  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Whether it runs; once ended it is reaped here and forgotten, so that no later
  // stop signals a process that took its pid.
  bool alive() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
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

// A printer of the simulator, as its JSON line gives it.
struct SimulatedPrinter {
  std::string serial, model, address, code, storage, control;
};

// Why the printer simulator cannot run here ("" when it can).
inline std::string simulatorMissing() {
  if (::getuid() != 0) return "the printer simulator needs root";
  for (const char* p : {"mosquitto", "vsftpd", "openssl"}) {
    if (printersim::findProgram(p).empty()) return fmt::format("the printer simulator needs {}", p);
  }
  return "";
}

// Skips a test that needs the printer simulator where it cannot run; on CI it fails instead.
#define TARVO_NEED_SIMULATOR()                                                \
  if (auto why_ = ::tarvo::testkit::simulatorMissing(); !why_.empty()) {     \
    if (!::tarvo::printersim::mayskip()) FAIL() << why_;                      \
    GTEST_SKIP() << why_;                                                     \
  }

// The printer simulator (tools/printersim) of a process test, its files in dir/sim and
// its output in dir/sim.log. Its printers take loopback addresses of their own, so that
// parallel runs do not meet; stopped when destroyed.
class Simulator {
 public:
  Simulator() = default;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator() { stop(); }

  // Starts it with args (besides -first and -dir, given here) and waits for the
  // lines of its count printers: the simulator prints them once every server of
  // every printer is up. False when they did not come; log() tells why.
  bool start(const fs::path& dir, std::vector<std::string> args, size_t count) {
    // Its storage servers serve their folders as an account of their own: it must reach them.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    log_ = dir / "sim.log";
    std::mt19937 rng(std::random_device{}());
    // An address taken by another run's simulator ends this one at once: try another.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string first = fmt::format("127.{}.{}.{}", 1 + rng() % 250, rng() % 250, 2 + rng() % 200);
      std::vector<std::string> argv{std::string(TARVO_BINARY_DIR) + "/tools/printersim/printersim", "-first", first,
                                    "-dir", (dir / "sim").string()};
      argv.insert(argv.end(), args.begin(), args.end());
      proc_ = printersim::Process(argv, log_);
      bool ended = false;
      eventually(
          [&] {
            printers_.clear();
            for (const auto& j : lines()) {
              if (!j.contains("serial") || !j.contains("model")) continue;
              printers_.push_back({j["serial"], j["model"], j["address"], j["access_code"], j["storage"],
                                   j["control"]});
            }
            if (printers_.size() >= count) return true;
            ended = !proc_.running();
            return ended;
          },
          std::chrono::seconds(120));
      if (printers_.size() >= count) return true;
      proc_.stop();
      if (!ended) return false;
    }
    return false;
  }

  const std::vector<SimulatedPrinter>& printers() const { return printers_; }
  const SimulatedPrinter& operator[](size_t i) const { return printers_.at(i); }

  // Every JSON line the simulator has written.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    std::string text = tarvo::base::readFile(log_).value_or("");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      if (text[at] == '{') {
        auto j = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
      }
      at = end + 1;
    }
    return out;
  }
  std::string log() const { return tarvo::base::readFile(log_).value_or(""); }
  void signal(int sig) { proc_.signal(sig); }
  void stop() { proc_.stop(); }

 private:
  fs::path log_;
  printersim::Process proc_;
  std::vector<SimulatedPrinter> printers_;
};

// tarvo agent for simulated printers, each with the name given, on the server at url:
// its config in dir/agent.json (extra joins it: a worker, say), its token read from
// dir/token, the printers it learns kept in dir/keep and its log in dir/agent.log.
inline printersim::Process startAgent(const fs::path& dir, const std::string& url,
                                      const std::vector<std::pair<SimulatedPrinter, std::string>>& printers,
                                      nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [p, name] : printers) {
    list.push_back({{"host", p.address}, {"serial", p.serial}, {"access_code", p.code}, {"name", name}});
  }
  nlohmann::json cfg = {{"server", url},
                        {"token_file", (dir / "token").string()},
                        {"printers_file", (dir / "keep" / "printers.json").string()},
                        {"printers", list}};
  cfg.update(extra);
  writeFile(dir / "agent.json", cfg.dump());
  return printersim::Process({tarvoBin(), "agent", "-config", (dir / "agent.json").string()}, dir / "agent.log");
}

// A call as the app makes it, in Connect's JSON: the status (0 when no answer came)
// and the answer's JSON.
inline std::pair<int, nlohmann::json> jsonCall(const std::string& url, const std::string& token,
                                               const std::string& path,
                                               const nlohmann::json& body = nlohmann::json::object()) {
  http::Client c;
  http::ClientRequest req;
  req.method = "POST";
  req.url = url + path;
  req.header.set("Authorization", "Bearer " + token);
  req.header.set("Content-Type", "application/json");
  req.body = body.dump();
  req.timeout = std::chrono::seconds(90);
  auto res = c.send(base::Context::background(), std::move(req));
  if (!res) return {0, nlohmann::json()};
  return {(*res)->status, nlohmann::json::parse((*res)->readAll().value_or(""), nullptr, false)};
}

// Whether the server lists a printer online with its trays reported: one that can take
// a print's filament.
inline bool printerWithTrays(const std::string& url, const std::string& token) {
  auto [status, body] = jsonCall(url, token, "/tarvo.v1.PrinterService/ListPrinters");
  for (const auto& p : body.value("printers", nlohmann::json::array())) {
    if (p.value("online", false) && !p.value("trays", nlohmann::json::array()).empty()) return true;
  }
  return false;
}

}  // namespace tarvo::testkit
