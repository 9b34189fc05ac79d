// What a stop or a kill leaves behind, with the real programs: a stop asked for
// while a long-running mode starts is a clean stop; files of the byte store that
// no row names and what an update cut short left beside the program go at the next
// start, and nothing else does.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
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
    pid_ = pid;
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
  // Whether its log came to hold what (serve's "msg=serving"), before it ended.
  bool logged(std::string_view what) {
    return eventually([&] { return log().find(what) != std::string::npos || exited(); }, 60s) &&
           log().find(what) != std::string::npos;
  }
  int stop(int sig = SIGTERM) { return child_.stop(sig); }
  int pid() const { return pid_; }
  bool exited() { return child_.exited(); }
  std::string log() const { return testkit::readFile(err_); }

 private:
  fs::path out_, err_;
  testkit::Forked child_;
  int pid_ = -1;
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

// Records name as being written in the database file, as a kill between a file and
// its row leaves it; no server has it open.
void recordWriting(const fs::path& file, const std::string& name) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql = "INSERT INTO blob_writes (sha256, started_at) VALUES ('" + name + "', 1)";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Uploads n files of a few kB to a running server; their names.
std::vector<std::string> upload(const std::string& url, const std::string& token, int n, int seed) {
  std::vector<std::string> out;
  std::mt19937 rng(seed);
  http::Client c;
  for (int i = 0; i < n; ++i) {
    std::string bytes(4096 + rng() % 4096, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string sha = base::sha256Hex(bytes);
    auto res = c.send(base::Context::background(), request("PUT", url + "/blobs/" + sha + "?kind=part", token, bytes));
    EXPECT_TRUE(res && (*res)->status == 201) << (res ? std::to_string((*res)->status) : res.error().text());
    out.push_back(sha);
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

  // What a kill between a file and its row leaves, planted too so it is surely there:
  // the file, with its name recorded as being written.
  const fs::path blobs = dir / "blobs";
  const std::string orphan = std::string(2, 'a') + std::string(62, '0');
  testkit::writeFile(blobs / "aa" / orphan, std::string(7 << 20, 'o'));
  recordWriting(dir / "data" / "tarvo.db", orphan);
  testkit::writeFile(blobs / "aa" / ".put-Xy12Zw", "half a file");
  // Not the store's: files named otherwise stay, and so does a stored file it never
  // recorded writing.
  const std::string stranger = std::string(2, 'a') + std::string(62, '1');
  testkit::writeFile(blobs / "aa" / stranger, "whose?");
  testkit::writeFile(blobs / "aa" / "notes.txt", "mine");
  testkit::writeFile(blobs / "README", "mine too");
  const size_t before = storedIn(blobs).size();

  serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0) << serve->log();
  EXPECT_NE(serve->log().find("msg=\"storage: removed files no record names\""), std::string::npos) << serve->log();
  EXPECT_NE(serve->log().find("msg=\"storage: kept stored files no record names"), std::string::npos) << serve->log();
  EXPECT_FALSE(fs::exists(blobs / "aa" / orphan));
  EXPECT_FALSE(fs::exists(blobs / "aa" / ".put-Xy12Zw"));
  EXPECT_EQ(testkit::readFile(blobs / "aa" / stranger), "whose?");
  EXPECT_EQ(testkit::readFile(blobs / "aa" / "notes.txt"), "mine");
  EXPECT_EQ(testkit::readFile(blobs / "README"), "mine too");

  http::Client c;
  auto left = storedIn(blobs);
  EXPECT_LT(left.size(), before);
  left.erase(stranger);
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

// A database lost, emptied, pointed at another folder, or brought back from a backup
// older than the files: the next start of serve removes no stored file, and says
// what it kept.
TEST(Leftovers, ADatabaseThatCannotNameTheFilesRemovesNone) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> change;  // with the server stopped
  } cases[] = {
      {"the database emptied",
       [](const fs::path& dir) {
         fs::resize_file(dir / "data" / "tarvo.db", 0);
       }},
      {"the database removed", [](const fs::path& dir) { fs::remove(dir / "data" / "tarvo.db"); }},
      {"a new -data beside the old -blobs", [](const fs::path& dir) { fs::rename(dir / "data", dir / "old data"); }},
      {"an older backup, whose write cut short a later start finished",
       [](const fs::path& dir) {
         fs::rename(dir / "backup.db", dir / "data" / "tarvo.db");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
    const std::string token = serve->mint("ann", "app");
    auto first = upload(serve->url(), token, 5, 1);
    ASSERT_EQ(serve->stop(), 0) << serve->log();
    // The backup, taken as the next file was being written (its name recorded below).
    fs::copy_file(dir / "data" / "tarvo.db", dir / "backup.db");
    auto later = upload((serve = std::make_unique<testkit::ServeProcess>(dir.path()))->url(), token, 3, 2);
    ASSERT_EQ(serve->stop(), 0) << serve->log();
    recordWriting(dir / "backup.db", later[0]);
    const auto stored = storedIn(dir / "blobs");
    ASSERT_EQ(stored.size(), first.size() + later.size());

    c.change(dir.path());
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
    EXPECT_EQ(serve->log().find("storage: removed files"), std::string::npos) << serve->log();
    EXPECT_NE(serve->log().find("msg=\"storage: kept stored files no record names"), std::string::npos)
        << serve->log();
    auto after = storedIn(dir / "blobs");
    EXPECT_EQ(after.size(), stored.size());
    for (const auto& [sha, path] : stored) EXPECT_TRUE(after.contains(sha)) << sha << " was removed";
    EXPECT_EQ(serve->stop(), 0) << serve->log();
  }
}

// One program to a data folder: a second serve on the same -data, or a serve on the
// store a host keeps, refuses to start, naming the holder, and touches nothing.
TEST(Leftovers, ASecondProgramOnAFolderRefusesToStart) {
  struct Case {
    std::string name;
    std::vector<std::string> first;  // after the mode; "D" is the test's folder
    std::vector<std::string> second;
    std::string flag;  // the way out the refusal gives
  } cases[] = {
      {"serve beside serve",
       {"serve", "-data", "D/data", "-listen", "127.0.0.1:0", "-blobs", "D/blobs"},
       {"serve", "-data", "D/data", "-listen", "127.0.0.1:0", "-blobs", "D/other"},
       "-data"},
      {"serve on another serve's files",
       {"serve", "-data", "D/data", "-listen", "127.0.0.1:0", "-blobs", "D/blobs"},
       {"serve", "-data", "D/other", "-listen", "127.0.0.1:0", "-blobs", "D/blobs"},
       "-blobs"},
      {"serve beside host",
       {"host", "-data", "D/host", "-listen", "127.0.0.1:0"},
       {"serve", "-data", "D/host/server", "-listen", "127.0.0.1:0", "-blobs", "D/blobs"},
       "-data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto at = [&](std::vector<std::string> args) {
      for (auto& a : args) {
        if (a.starts_with("D/")) a = (dir / a.substr(2)).string();
      }
      return args;
    };
    Mode first(dir.path(), at(c.first));
    if (c.first[0] == "serve") {
      ASSERT_TRUE(first.logged("msg=serving")) << first.log();
    } else {
      ASSERT_FALSE(first.ready().empty()) << first.log();
    }
    std::vector<std::string> second = at(c.second);
    second.insert(second.begin(), testkit::tarvoBin());
    auto r = testkit::runProcess(second, {.unset = {"TARVO_ASSETS_URL", "TARVO_ASSETS_KEY"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(fmt::format("is in use by another tarvo (pid {}): stop that one, or give {} another folder",
                                     first.pid(), c.flag)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(first.stop(), 0) << first.log();
  }
}

// A damaged store, or one a newer tarvo wrote, is refused with its file named and
// what to do, and is left byte for byte as it was.
TEST(Leftovers, ADamagedOrNewerStoreIsRefusedAndLeftAsItWas) {
  auto exec = [](const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // The page of a table's root, counted from 1.
  auto rootPage = [](const fs::path& file, const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    int page = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return page;
  };
  auto zeroPage = [](const fs::path& file, int page) {
    ASSERT_GT(page, 1);
    std::string bytes = testkit::readFile(file);
    const size_t size = 4096;
    ASSERT_GE(bytes.size(), page * size);
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>((page - 1) * size), size, '\0');
    testkit::writeFile(file, bytes);
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path& db)> change;
    std::string said;
  } cases[] = {
      {"a zeroed page in the middle",
       [&](const fs::path& db) { zeroPage(db, static_cast<int>(fs::file_size(db) / 4096 / 2)); },
       "is damaged"},
      {"the beds' root page zeroed", [&](const fs::path& db) { zeroPage(db, rootPage(db, "beds")); }, "is damaged"},
      {"a newer schema",
       [&](const fs::path& db) {
         exec(db, "INSERT INTO schema_version (version) VALUES (9999); CREATE TABLE later_things (id TEXT)");
       },
       "was written by a newer tarvo (its schema version 9999 is past this one's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
    ASSERT_EQ(serve->stop(), 0) << serve->log();
    serve.reset();
    const fs::path db = dir / "data" / "tarvo.db";
    c.change(db);
    const std::string before = testkit::readFile(db);
    auto r = testkit::runProcess({testkit::tarvoBin(), "serve", "-data", (dir / "data").string(), "-listen",
                                  "127.0.0.1:0", "-blobs", (dir / "blobs").string()},
                                 {.unset = {"TARVO_ASSETS_URL", "TARVO_ASSETS_KEY"}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the database " + db.string() + " " + c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said.starts_with("is damaged") ? ": restore it from a backup" : ": run the newer tarvo"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(testkit::readFile(db) == before) << "the refused store was written to";
  }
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
