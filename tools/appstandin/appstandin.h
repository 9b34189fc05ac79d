// Tests only: the desktop app's stand-in (appstandin.py) as a process: its files in a
// configuration folder and, signed in to an account, its loopback bridge.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/testkit/testkit.h"

namespace tarvo::appstandin {

struct Options {
  std::string server;  // the server the app uses, or the account's server behind the bridge
  std::string token;   // that server's token
  std::string device;
  bool account = false;     // signed in: the bridge runs
  std::string bridgeToken;  // the token the bridge takes
  std::filesystem::path record;  // when set, every call the bridge passes on is written here
};

class App {
 public:
  App(std::filesystem::path folder, Options o) : folder_(std::move(folder)) {
    std::vector<std::string> args{"/usr/bin/python3", std::string(TARVO_SOURCE_DIR) + "/tools/appstandin/appstandin.py",
                                  folder_.string(), "--server", o.server, "--token", o.token};
    if (!o.device.empty()) args.insert(args.end(), {"--device", o.device});
    if (o.account) args.insert(args.end(), {"--account", "--bridge-token", o.bridgeToken});
    if (!o.record.empty()) {
      std::filesystem::create_directories(o.record);
      args.insert(args.end(), {"--record", o.record.string()});
    }
    if (!o.account) {
      auto r = testkit::runProcess(args);
      EXPECT_EQ(r.status, 0) << r.err;
      return;
    }
    const auto out = folder_.string() + ".bridge.out";
    std::filesystem::create_directories(folder_.parent_path());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    EXPECT_TRUE(testkit::eventually([&] {
      auto text = testkit::readFile(out);
      if (text.empty() || text.find('\n') == std::string::npos) return false;
      bridge = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false).value("bridge", "");
      return true;
    })) << testkit::readFile(out);
  }
  ~App() { stop(); }
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The bridge goes away as when the app is quit or crashes: its files stay.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string bridge;  // "http://127.0.0.1:PORT" while it runs

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

}  // namespace tarvo::appstandin
