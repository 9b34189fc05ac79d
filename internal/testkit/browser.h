// Tests only: a real browser, headless Chromium with an empty profile, driven over
// the DevTools protocol by tools/peers/cdp.mjs, and the program-in-a-process-group
// helper it runs on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/testkit/testkit.h"

namespace tarvo::testkit {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// A program in a process group of its own, ended with the whole group.
class Child {
 public:
  Child(std::vector<std::string> argv, bool pipes = false) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pipes && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (pipes) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
      }
      int devnull = ::open("/dev/null", O_WRONLY);
      if (!pipes) ::dup2(devnull, 1);
      if (std::getenv("TARVO_BROWSER_LOG") == nullptr) ::dup2(devnull, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    if (pipes) {
      ::close(in[0]);
      ::close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // A browser that does not go within its grace time is killed with what it started;
    // it is reaped only after, so the group's id cannot have become another's.
    for (int i = 0; i < 100 && !endedUnreaped(pid_); ++i) ::usleep(50'000);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line out and one line back, within limit.
  std::string ask(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string msg = line + "\n";
    if (::write(to_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return {};
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// Headless Chromium with an empty profile, and the DevTools driver attached to it.
class Browser {
 public:
  Browser()
      : chromium_({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--ignore-certificate-errors", "--user-data-dir=" + profile_.path().string(),
                   "--remote-debugging-port=0", "about:blank"}) {
    auto portFile = profile_ / "DevToolsActivePort";
    EXPECT_TRUE(testkit::eventually([&] { return testkit::readFile(portFile).find('\n') != std::string::npos; },
                                    std::chrono::seconds(60)))
        << "chromium did not open its DevTools port";
    std::string port = testkit::readFile(portFile);
    port = port.substr(0, port.find('\n'));
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/node", testkit::peersDir() + "/cdp.mjs", port}, /*pipes=*/true);
  }

  using json = nlohmann::json;

  json run(json cmd) {
    std::string line = driver_->ask(cmd.dump());
    // TARVO_BROWSER_LOG=1 shows the conversation, and what the browser and the driver say.
    if (std::getenv("TARVO_BROWSER_LOG")) fmt::print(stderr, "browser: {}\n  -> {}\n", cmd.dump(), line.substr(0, 600));
    json out = json::parse(line, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << "no answer to " << cmd.dump();
    EXPECT_FALSE(out.contains("error")) << cmd.dump() << ": " << out.dump();
    return out;
  }
  json go(const std::string& url) { return run({{"op", "goto"}, {"url", url}}); }
  json click(const std::string& selector) { return run({{"op", "click"}, {"selector", selector}}); }
  json eval(const std::string& expr) { return run({{"op", "eval"}, {"expr", expr}})["value"]; }
  // The cookie of that name, or null.
  json cookie(std::string_view name) {
    json all = run({{"op", "cookies"}});
    for (const auto& c : all["cookies"]) {
      if (c["name"] == name) return c;
    }
    return nullptr;
  }
  // A fetch from the page, as its script would make it: status and text.
  json fetch(const std::string& path) {
    return eval("fetch(" + json(path).dump() + ").then(async r => ({status: r.status, text: await r.text()}))");
  }

 private:
  testkit::TempDir profile_;
  Child chromium_;
  std::unique_ptr<Child> driver_;
};

inline std::string browserMissing() {
  if (!std::filesystem::exists(kChromium)) return "chromium is not installed: run scripts/setup";
  return testkit::peerMissing();
}


// Skips a test that needs the browser when it cannot run; on CI it fails instead.
#define TARVO_NEED_BROWSER()                                      \
  if (auto why_ = ::tarvo::testkit::browserMissing(); !why_.empty()) { \
    if (::tarvo::testkit::onCI()) FAIL() << why_;                  \
    GTEST_SKIP() << why_;                                          \
  }

}  // namespace tarvo::testkit
