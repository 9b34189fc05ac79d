// What a stop or a kill leaves behind, with the real programs: a stop asked for
// while a long-running mode starts is a clean stop; files of the byte store that
// no row names and what an update cut short left beside the program go at the next
// start, and nothing else does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

// A run mode in the background, its output and log in files of dir.
class Mode {
 public:
  Mode(const fs::path& dir, std::vector<std::string> args) : out_(dir / "mode.out"), err_(dir / "mode.log") {
    args.insert(args.begin(), testkit::tarvoBin());
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("HOME", (dir / "home").c_str(), 1);
      for (const char* v : {"TARVO_ASSETS_URL", "TARVO_ASSETS_KEY", "TARVO_BAMBU_STUDIO", "XDG_DATA_HOME"}) ::unsetenv(v);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    child_ = testkit::Forked(pid);
  }
  ~Mode() { stop(SIGKILL); }

  // Its ready line: the server's address, or empty when it ended first.
  std::string ready() {
    std::string url;
    EXPECT_TRUE(eventually(
        [&] {
          std::string out = testkit::readFile(out_);
          if (out.empty() || out.back() != '\n') return exited();
          url = json::parse(out).value("server", "");
          return true;
        },
        60s))
        << log();
    return url;
  }
  int stop(int sig = SIGTERM) { return child_.stop(sig); }
  bool exited() { return child_.exited(); }
  std::string log() const { return testkit::readFile(err_); }

 private:
  fs::path out_, err_;
  testkit::Forked child_;
};

// Waits as closely as it can for path to appear, or for the mode to end: the stop
// must land inside the start, not after it.
bool appears(Mode& m, const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + 60s * testkit::busyFactor();
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return true;
    if (m.exited()) return false;
    std::this_thread::sleep_for(200us);  // polling the program's folder
  }
  return false;
}

// A stop asked for at any step of the start ends the mode with status 0 and no
// failure: the steps that were cut short by it were stopped, not failed.
TEST(Leftovers, AStopDuringTheStartIsACleanStop) {
  const std::string studio = (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string();
  struct Case {
    std::string mode;
    std::vector<std::string> args;  // after -data
    std::string database, token;    // in the data folder: what the start makes, in order
  } cases[] = {
      {"demo", {"-bambu-studio", studio}, "server/tarvo.db", "app.token"},
      {"host", {"-listen", "127.0.0.1:0"}, "server/tarvo.db", "agent.token"},
      {"serve", {"-listen", "127.0.0.1:0", "-blobs", "blobs"}, "tarvo.db", "uploads"},
  };
  for (const auto& c : cases) {
    for (const std::string& at : {c.database, c.token}) {
      for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(fmt::format("{}, stopped once {} is there, run {}", c.mode, at, run));
        testkit::TempDir dir;
        const fs::path data = dir / "data";
        std::vector<std::string> args{c.mode, "-data", data.string()};
        for (const auto& a : c.args) args.push_back(a == "blobs" ? (dir / "blobs").string() : a);
        Mode m(dir.path(), args);
        ASSERT_TRUE(appears(m, data / at)) << m.log();
        EXPECT_EQ(m.stop(), 0) << m.log();
        EXPECT_EQ(m.log().find("tarvo: "), std::string::npos) << m.log();
      }
    }
  }
}

http::ClientRequest request(const std::string& method, const std::string& url, const std::string& token,
                            std::string body = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.header.set("Authorization", "Bearer " + token);
  req.body = std::move(body);
  return req;
}

// The stored files of a fan-out folder, by name.
std::map<std::string, fs::path> storedIn(const fs::path& root) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() == 64 && it->is_regular_file()) out[n] = it->path();
  }
  return out;
}

// tarvo serve killed during uploads: what it acknowledged is all there after the
// next start, and every file left in the byte store has its row. A file no row
// names, a temporary file of a write cut short, and only those, go at the start.
TEST(Leftovers, FilesNoRowNamesGoAtTheNextStartOfServe) {
  testkit::TempDir dir;
  auto serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0) << serve->log();
  const std::string token = serve->mint("ann", "app");
  const std::string url = serve->url();

  std::mutex mu;
  std::map<std::string, std::string> acknowledged;  // sha -> bytes
  std::atomic<bool> killed{false};
  std::vector<std::jthread> uploaders;
  for (int t = 0; t < 4; ++t) {
    uploaders.emplace_back([&, t] {
      std::mt19937 rng(t);
      http::Client c;
      while (!killed) {
        std::string bytes(256 * 1024 + rng() % 4096, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        const std::string sha = base::sha256Hex(bytes);
        auto res = c.send(base::Context::background(), request("PUT", url + "/blobs/" + sha + "?kind=part", token, bytes));
        if (res && (*res)->status == 201) {
          std::lock_guard g(mu);
          acknowledged[sha] = std::move(bytes);
        }
      }
    });
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard g(mu);
        return acknowledged.size() >= 20;
      },
      60s));
  ::kill(serve->pid(), SIGKILL);
  killed = true;
  uploaders.clear();
  serve->stop();

  // What a kill between a file and its row leaves, planted too so it is surely there.
  const fs::path blobs = dir / "blobs";
  const std::string orphan = std::string(2, 'a') + std::string(62, '0');
  testkit::writeFile(blobs / "aa" / orphan, std::string(7 << 20, 'o'));
  testkit::writeFile(blobs / "aa" / ".put-Xy12Zw", "half a file");
  // Not the store's: files named otherwise stay.
  testkit::writeFile(blobs / "aa" / "notes.txt", "mine");
  testkit::writeFile(blobs / "README", "mine too");
  const size_t before = storedIn(blobs).size();

  serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0) << serve->log();
  EXPECT_NE(serve->log().find("msg=\"storage: removed files no record names\""), std::string::npos) << serve->log();
  EXPECT_FALSE(fs::exists(blobs / "aa" / orphan));
  EXPECT_FALSE(fs::exists(blobs / "aa" / ".put-Xy12Zw"));
  EXPECT_EQ(testkit::readFile(blobs / "aa" / "notes.txt"), "mine");
  EXPECT_EQ(testkit::readFile(blobs / "README"), "mine too");

  http::Client c;
  auto left = storedIn(blobs);
  EXPECT_LT(left.size(), before);
  for (const auto& [sha, path] : left) {
    auto res = c.send(base::Context::background(), request("GET", serve->url() + "/blobs/" + sha, token));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->status, 200) << sha << " is on disk without a row";
  }
  for (const auto& [sha, bytes] : acknowledged) {
    auto res = c.send(base::Context::background(), request("GET", serve->url() + "/blobs/" + sha, token));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ((*res)->status, 200) << "acknowledged and lost: " << sha;
    EXPECT_EQ((*res)->readAll().value_or(""), bytes);
  }
  EXPECT_EQ(serve->stop(), 0) << serve->log();
}

// An update killed during its download leaves its file beside the program; the
// next start of the host removes it, and nothing else there.
TEST(Leftovers, WhatAnUpdateCutShortLeftGoesAtTheHostsNextStart) {
  testkit::TempDir dir;
  const fs::path bin = dir / "data" / "bin";
  fs::create_directories(bin / ".tarvo-update-folder");
  testkit::writeFile(bin / ".tarvo-update-Q7rT2x", std::string(8 << 20, 'x'));
  testkit::writeFile(bin / "notes", "mine");
  fs::create_symlink(bin / "notes", bin / ".tarvo-update-link");
  Mode host(dir.path(), {"host", "-data", (dir / "data").string(), "-listen", "127.0.0.1:0"});
  ASSERT_FALSE(host.ready().empty()) << host.log();
  EXPECT_FALSE(fs::exists(bin / ".tarvo-update-Q7rT2x"));
  EXPECT_TRUE(fs::is_directory(bin / ".tarvo-update-folder"));
  EXPECT_TRUE(fs::is_symlink(bin / ".tarvo-update-link"));
  EXPECT_EQ(testkit::readFile(bin / "notes"), "mine");
  EXPECT_EQ(host.stop(), 0) << host.log();
}

}  // namespace
}  // namespace tarvo
