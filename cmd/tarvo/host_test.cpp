// tarvo host as a workshop runs it: the real program with a simulated printer, the
// stand-in Bambu Studio, a second computer in a network namespace of its own that
// finds and joins it (and is answered only so often), and a move of the stored
// files killed half-way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <re2/re2.h>
#include <thread>

#include "cmd/tarvo/serve_process.h"
#include "internal/agent/agent.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/discover/discover.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/http/http.h"
#include "internal/testkit/nginx.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

int modeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// tarvo host (or anything else) in the background, stdout and stderr to files.
class Proc {
 public:
  Proc(std::vector<std::string> args, const fs::path& out, const fs::path& err,
       std::map<std::string, std::string> env = {}, bool pipeIn = false) {
    int in[2] = {-1, -1};
    if (pipeIn) {
      EXPECT_EQ(::pipe(in), 0);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (pipeIn) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      }
      ::unsetenv("TARVO_ASSETS_URL");
      ::unsetenv("TARVO_ASSETS_KEY");
      ::unsetenv("TARVO_BAMBU_STUDIO");
      ::unsetenv("XDG_DATA_HOME");
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    child_ = testkit::Forked(pid);
    if (pipeIn) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Proc() {
    if (stdin_ >= 0) ::close(stdin_);
    kill(SIGKILL);
  }
  void closeStdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  // Signals and reaps; the exit status, or 128 + the signal.
  int kill(int sig) { return child_.stop(sig); }
  int wait() { return child_.wait(); }
  bool exited() { return child_.exited(); }

 private:
  testkit::Forked child_;
  int stdin_ = -1;
};

// One run of tarvo host on a data folder.
struct Host {
  fs::path dir, data;
  std::unique_ptr<Proc> proc;
  std::string url;

  Host(fs::path d, fs::path dataDir) : dir(std::move(d)), data(std::move(dataDir)) {}
  // The program started: the built one unless a test puts it elsewhere.
  std::string program = testkit::tarvoBin();

  void start(std::vector<std::string> extra = {"-listen", "127.0.0.1:0"}, std::map<std::string, std::string> env = {},
             std::vector<std::string> prefix = {}, bool withApp = false) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {program, "host", "-data", data.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    if (!env.contains("HOME")) env["HOME"] = (dir / "home").string();
    // What an earlier run printed must not pass for this one's ready line.
    fs::remove(dir / "host.out");
    fs::remove(dir / "host.log");
    proc = std::make_unique<Proc>(args, dir / "host.out", dir / "host.log", env, withApp);
    ASSERT_TRUE(eventually(
        [&] {
          std::string out = testkit::readFile(dir / "host.out");
          if (out.empty() || out.back() != '\n') return proc->exited();
          url = json::parse(out).value("server", "");
          return true;
        },
        60s))
        << log();
    ASSERT_FALSE(url.empty()) << testkit::readFile(dir / "host.out") << log();
  }
  std::string log() const { return testkit::readFile(dir / "host.log"); }
  std::string token(const std::string& which) const {
    return std::string(base::trim(testkit::readFile(data / (which + ".token"))));
  }
  http::Client client;
  std::pair<int, std::string> call(const std::string& path, const std::string& body = "{}",
                                   const std::string& tok = "app", const std::string& method = "POST") {
    http::ClientRequest req;
    req.method = method;
    req.url = url + path;
    if (!tok.empty()) req.header.set("Authorization", "Bearer " + token(tok));
    if (path.starts_with("/tarvo.v1.")) req.header.set("Content-Type", "application/json");
    req.body = body;
    auto res = client.send(base::Context::background(), std::move(req));
    if (!res) return {0, res.error().text()};
    return {(*res)->status, (*res)->readAll().value_or("")};
  }
};

fs::path standIn() { return fs::path(TARVO_BINARY_DIR) / "bambu-studio"; }

// The printer simulator with one printer, or a skip where its programs are missing.
class HostWithPrinter : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Simulator sim;
  testkit::SimulatedPrinter printer;

  void SetUp() override {
    TARVO_NEED_SIMULATOR();
    ASSERT_TRUE(sim.start(dir.path(), {"-printers", "1", "-models", "P1S", "-code", "12345678"}, 1)) << sim.log();
    printer = sim[0];
  }

  // A data folder whose printers file holds the simulated printer.
  fs::path dataWithPrinter() {
    fs::path data = dir / "data";
    fs::create_directories(data);
    agent::PrinterConfig pc{"Shop P1S", printer.address, printer.serial, printer.code, printer.model};
    testkit::writeFile(data / "printers.json", agent::encodePrinters({pc}));
    ::chmod((data / "printers.json").c_str(), 0600);
    return data;
  }
};

// Reads the Watch stream (Connect's streaming JSON) until the printer shows online.
bool printerOnline(const std::string& url, const std::string& token, const std::string& serial) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 60s);
  http::Client client;
  http::ClientRequest req;
  req.method = "POST";
  req.url = url + "/tarvo.v1.WatchService/Watch";
  req.header.set("Authorization", "Bearer " + token);
  req.header.set("Content-Type", "application/connect+json");
  req.body = std::string("\0\0\0\0\x02{}", 7);
  auto res = client.send(ctx, std::move(req));
  if (!res || (*res)->status != 200) return false;
  std::string buf;
  char chunk[16384];
  for (;;) {
    while (buf.size() >= 5) {
      size_t len = (static_cast<unsigned char>(buf[1]) << 24) | (static_cast<unsigned char>(buf[2]) << 16) |
                   (static_cast<unsigned char>(buf[3]) << 8) | static_cast<unsigned char>(buf[4]);
      if (buf.size() < 5 + len) break;
      json m = json::parse(buf.substr(5, len), nullptr, false);
      buf.erase(0, 5 + len);
      if (m.is_object() && m.contains("printer") && m["printer"].value("id", "") == serial &&
          m["printer"].value("online", false)) {
        return true;
      }
    }
    auto n = (*res)->read(chunk, sizeof chunk);
    if (!n || *n == 0) return false;
    buf.append(chunk, *n);
  }
}

// tarvo host stopped while its agent sends a printer's camera frames ends with status 0
// every time: the agent's tasks end and are joined before the program returns.
TEST_F(HostWithPrinter, StopsCleanlyWhileFramesFlow) {
  fs::path data = dataWithPrinter();
  Host h(dir.path(), data);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    h.start();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(printerOnline(h.url, h.token("app"), printer.serial)) << h.log();
    ASSERT_TRUE(eventually(
        [&] {
          auto [status, body] = h.call("/camera/" + printer.serial, "", "app", "GET");
          return status == 200 && body.size() > 100;
        },
        60s))
        << h.log();
    EXPECT_EQ(h.proc->kill(SIGTERM), 0) << h.log();
  }
}

TEST_F(HostWithPrinter, StartsEverythingStopsCleanlyAndKeepsItsTokens) {
  fs::path data = dataWithPrinter();
  // The stand-in Bambu Studio where a Linux person's own unpacked copy goes.
  fs::create_directories(dir / "home" / ".local" / "share");
  fs::create_directory_symlink(standIn(), dir / "home" / ".local" / "share" / "bambu-studio");

  Host h(dir.path(), data);
  h.start();
  ASSERT_FALSE(HasFailure());
  // Its folders, token files and address file, each private.
  for (const char* d : {"server", "work", "server/uploads", "blobs"}) EXPECT_TRUE(fs::is_directory(data / d)) << d;
  EXPECT_EQ(modeOf(data / "server"), 0700);
  EXPECT_EQ(testkit::readFile(data / "server.address"), h.url + "\n");
  for (const char* f : {"app.token", "agent.token", "server.address"}) EXPECT_EQ(modeOf(data / f), 0600) << f;
  EXPECT_EQ(testkit::readFile(dir / "host.out"), json({{"server", h.url}}).dump() + "\n");
  auto health = h.call("/healthz", "", "", "GET");
  EXPECT_EQ(health, std::make_pair(200, std::string("ok\n")));
  EXPECT_TRUE(RE2::PartialMatch(h.log(), R"(msg=hosting .*found=false)")) << h.log();

  // Its agent brings the printer of printers.json online, with a worker.
  EXPECT_TRUE(printerOnline(h.url, h.token("app"), printer.serial)) << h.log();
  EXPECT_TRUE(RE2::PartialMatch(h.log(), R"(msg="host agent starting" .*worker=true)")) << h.log();
  EXPECT_EQ(h.log().find(printer.code), std::string::npos);

  std::string app = h.token("app"), agentTok = h.token("agent");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h.proc->kill(SIGTERM), 0) << h.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Started again it keeps both tokens and writes its new address.
  fs::remove(data / "server.address");
  h.start();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(h.token("app"), app);
  EXPECT_EQ(h.token("agent"), agentTok);
  EXPECT_EQ(testkit::readFile(data / "server.address"), h.url + "\n");
  EXPECT_EQ(h.call("/tarvo.v1.SettingsService/GetSettings").first, 200);
}

TEST(HostProcess, WithoutBambuStudioPrintersOnlyAndTheAppsEndStopsIt) {
  testkit::TempDir dir;
  Host h(dir.path(), dir / "data");
  h.start({"-listen", "127.0.0.1:0", "-with-app"}, {}, {}, true);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(eventually([&] { return h.log().find("Bambu Studio is not installed: printers only until it is") !=
                                      std::string::npos; },
                         30s))
      << h.log();
  // Installed later: within about 30 s the agent starts again, with a worker.
  fs::create_directories(dir / "home" / ".local" / "share");
  fs::create_directory_symlink(standIn(), dir / "home" / ".local" / "share" / "bambu-studio");
  EXPECT_TRUE(eventually([&] { return RE2::PartialMatch(h.log(), R"(msg="host agent starting" .*worker=true)"); },
                         45s))
      << h.log();
  EXPECT_NE(h.log().find("Bambu Studio is installed now: slicing here"), std::string::npos) << h.log();
  h.proc->closeStdin();
  ASSERT_TRUE(eventually([&] { return h.proc->exited(); }, 10s)) << h.log();
  EXPECT_EQ(h.proc->wait(), 0);
  EXPECT_NE(h.log().find("the app that started tarvo is gone"), std::string::npos);
}

// Only a host that a service manager runs from the service's program file may
// replace it; anything else says why not, and an installation answers with that.
TEST(HostProcess, OnlyAServiceRunFromItsProgramFileMayUpdateItself) {
  const std::string reinstall = "Reinstall the service once to enable host updates from the app";
  struct Case {
    std::string name;
    bool fromBin, service, withApp;
    std::string reason;  // empty: it may update
  } cases[] = {
      {"the built program", false, true, false, reinstall},
      {"the program file, by hand", true, false, false, reinstall},
      {"the program file, as a service", true, true, false, ""},
      {"started by the app", true, true, true, "Update this host through its desktop app"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    Host h(dir.path(), dir / "data");
    if (c.fromBin) {
      fs::create_directories(h.data / "bin");
      h.program = (h.data / "bin" / "tarvo").string();
      std::error_code linked;
      fs::create_hard_link(testkit::tarvoBin(), h.program, linked);
      if (linked) fs::copy_file(testkit::tarvoBin(), h.program);
    }
    std::map<std::string, std::string> env;
    if (c.service) env["INVOCATION_ID"] = "0123456789abcdef";
    std::vector<std::string> args{"-listen", "127.0.0.1:0"};
    if (c.withApp) args.push_back("-with-app");
    h.start(args, env, {}, c.withApp);
    ASSERT_FALSE(HasFailure()) << c.name;
    auto [code, body] = h.call("/tarvo.v1.SettingsService/GetHostUpdate");
    ASSERT_EQ(code, 200) << c.name << body;
    json st = json::parse(body)["status"];
    EXPECT_EQ(st.value("canUpdate", false), c.reason.empty()) << c.name;
    EXPECT_EQ(st.value("reason", ""), c.reason) << c.name;
    if (!c.reason.empty()) {
      auto [refused, why] = h.call("/tarvo.v1.SettingsService/InstallHostUpdate", R"({"version":"99.0.0"})");
      EXPECT_EQ(refused, 400) << c.name;
      EXPECT_EQ(json::parse(why).value("message", ""), c.reason) << c.name;
    }
  }
}

// A private release host: the host's update check trusts the certificates that
// TARVO_RELEASE_CA names, as tarvo cloud does, and without them it trusts the system's.
TEST(HostProcess, APrivateReleaseHostIsTrustedThroughItsCA) {
  testkit::Nginx releases;
  const std::string arch(hostupdate::arch());
  fs::create_directories(releases.root() / "updates");
  const json artifact = {{"file", "tarvo-99.0.0-linux-" + arch}, {"sha256", std::string(64, 'a')}};
  testkit::writeFile(releases.root() / "updates" / "host-updates.json",
                     json{{"version", "99.0.0"}, {"files", {{"linux-" + arch, artifact}}}}.dump());
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "with its CA" : "without");
    testkit::TempDir dir;
    Host h(dir.path(), dir / "data");
    std::map<std::string, std::string> env{{"TARVO_RELEASE_HOST", releases.origin().substr(8)}};
    if (trusted) env["TARVO_RELEASE_CA"] = releases.caFile();
    h.start({"-listen", "127.0.0.1:0"}, env);
    ASSERT_FALSE(HasFailure());
    auto [code, body] = h.call("/tarvo.v1.SettingsService/CheckHostUpdate");
    ASSERT_EQ(code, 200) << body;
    json st = json::parse(body)["status"];
    if (trusted) {
      EXPECT_EQ(st.value("newest", ""), "99.0.0") << body;
      EXPECT_EQ(st.value("error", ""), "") << body;
    } else {
      EXPECT_EQ(st.value("newest", ""), "") << body;
      EXPECT_NE(st.value("error", "").find("certificate"), std::string::npos) << body;
    }
    EXPECT_EQ(releases.logged("GET /updates/host-updates.json"), 1) << body;
  }
}

TEST(HostProcess, TheBambuStudioTheEnvironmentNames) {
  testkit::TempDir dir;
  struct Case {
    std::string path;
    bool worker;
    bool blocked = false;  // the worker's folder holds a file where its jobs go
  } cases[] = {{standIn().string(), true}, {(dir / "nothing").string(), false}, {standIn().string(), false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(dir / "data");
    if (c.blocked) {
      fs::create_directories(dir / "data" / "work");
      testkit::writeFile(dir / "data" / "work" / "jobs", "");
    }
    Host h(dir.path(), dir / "data");
    h.start({"-listen", "127.0.0.1:0"}, {{"TARVO_BAMBU_STUDIO", c.path}});
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(eventually([&] { return h.log().find("host agent starting") != std::string::npos; }, 30s));
    EXPECT_TRUE(RE2::PartialMatch(h.log(), c.worker ? R"(worker=true)" : R"(worker=false)")) << h.log();
    if (c.worker) {
      // The server has the host's worker, with the stand-in's version, and its catalogue.
      EXPECT_TRUE(eventually(
          [&] {
            auto got = h.call("/tarvo.v1.SettingsService/GetSettings");
            if (got.first != 200) return false;
            auto slicer = json::parse(got.second, nullptr, false).value("slicer", json::object());
            return slicer.value("connected", false) && slicer.value("version", "") == "01.10.02.76";
          },
          30s))
          << h.log();
      auto presets = h.call("/tarvo.v1.SliceService/ListPresets");
      EXPECT_EQ(presets.first, 200) << presets.second;
      EXPECT_NE(presets.second.find("X1C"), std::string::npos) << presets.second;
    }
    if (c.blocked) {
      EXPECT_NE(h.log().find("the slicing worker cannot start: printers only"), std::string::npos) << h.log();
    }
    EXPECT_EQ(h.proc->kill(SIGTERM), 0);
  }
}

TEST(HostProcess, TokenFilesAreReplacedWhenWrongAndNeverWrittenThroughALink) {
  testkit::TempDir dir;
  fs::path data = dir / "data";
  {
    Host h(dir.path(), data);
    h.start();
    ASSERT_FALSE(HasFailure());
    h.proc->kill(SIGTERM);
  }
  // An agent.token holding the app's token is replaced; the old agent token goes.
  std::string app = std::string(base::trim(testkit::readFile(data / "app.token")));
  std::string oldAgent = std::string(base::trim(testkit::readFile(data / "agent.token")));
  testkit::writeFile(data / "agent.token", app + "\n");
  Host h(dir.path(), data);
  h.start();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(h.token("app"), app);
  EXPECT_NE(h.token("agent"), app);
  EXPECT_NE(h.token("agent"), oldAgent);
  EXPECT_EQ(modeOf(data / "agent.token"), 0600);
  h.proc->kill(SIGTERM);

  // A link at a token file's name: the host refuses to start, and the file the link
  // points at is left alone.
  testkit::writeFile(dir / "precious", "keep me\n");
  fs::remove(data / "app.token");
  fs::create_symlink(dir / "precious", data / "app.token");
  auto r = testkit::runProcess({testkit::tarvoBin(), "host", "-data", data.string(), "-listen", "127.0.0.1:0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("app.token is a symbolic link: tarvo does not write through it"), std::string::npos) << r.err;
  EXPECT_EQ(testkit::readFile(dir / "precious"), "keep me\n");
}

TEST(HostProcess, TokensAreNamedAfterThisComputer) {
  if (testkit::runProcess({"/usr/bin/unshare", "-u", "true"}).status != 0) {
    GTEST_SKIP() << "cannot name a computer here";
  }
  testkit::TempDir dir;
  Host h(dir.path(), dir / "data");
  // A computer of its own name, as a Mac on a network names itself.
  h.start({"-listen", "127.0.0.1:0"}, {},
          {"/usr/bin/unshare", "-u", "/bin/sh", "-c", "hostname Shop-Mac.local && exec \"$0\" \"$@\""});
  ASSERT_FALSE(HasFailure());
  h.proc->kill(SIGTERM);
  auto list = testkit::runProcess({testkit::tarvoBin(), "token", "list", "-data", (dir / "data" / "server").string()});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(RE2::PartialMatch(list.out, R"(^shop-mac +app )")) << list.out;
  EXPECT_TRUE(RE2::PartialMatch(list.out, R"(\nshop-mac printers +agent )")) << list.out;
}

TEST(HostProcess, AnAssetServiceNeedsItsKeyBeforeAnythingListens) {
  testkit::TempDir dir;
  testkit::ProcessOptions po;
  po.env["TARVO_ASSETS_URL"] = "http://127.0.0.1:1";
  po.unset = {"TARVO_ASSETS_KEY"};
  auto r = testkit::runProcess({testkit::tarvoBin(), "host", "-data", (dir / "data").string()}, po);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(r.err.rfind("tarvo:")), "tarvo: TARVO_ASSETS_URL needs TARVO_ASSETS_KEY\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir / "data" / "server.address"));
}

TEST(HostProcess, AHostWhosePortIsTakenListensOnThisComputerAlone) {
  testkit::TempDir dir;
  // Whoever holds 7850 (this test, or another program), the host cannot have it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7850);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // a port held, not served
  (void)::listen(fd, 1);  // a port held, not served
  bool ours = true;
  {
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ours = ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0 && ntohs(got.sin_port) == 7850;
  }
  if (!ours) GTEST_SKIP() << "port 7850 is held by a program that lets others share it";
  Host h(dir.path(), dir / "data");
  h.start({});
  ASSERT_FALSE(HasFailure());
  // It says so, and why, rather than only hiding from the other computers.
  EXPECT_TRUE(RE2::PartialMatch(h.log(), R"(level=WARN msg="port 7850 is taken: this tarvo listens on this computer alone)"))
      << h.log();
  EXPECT_TRUE(RE2::PartialMatch(h.log(), R"(msg=hosting .*found=false)")) << h.log();
  EXPECT_TRUE(h.url.starts_with("http://127.0.0.1:")) << h.url;
  EXPECT_NE(h.url, "http://127.0.0.1:7850");
  EXPECT_EQ(testkit::readFile(dir / "data" / "server.address"), h.url + "\n");
  const std::string first = h.url;
  EXPECT_EQ(h.proc->kill(SIGTERM), 0) << h.log();

  // Started again on the same folder, it takes the port it had: what was pointed at it
  // keeps working.
  h.start({});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(h.url, first) << h.log();
  EXPECT_EQ(h.proc->kill(SIGTERM), 0) << h.log();

  // When another program has that port meanwhile, any free one does.
  const int was = std::stoi(first.substr(first.rfind(':') + 1));
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  b.sin_port = htons(static_cast<uint16_t>(was));
  const int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past the last run's closed connections
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  h.start({});
  ::close(other);
  ::close(fd);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(h.url, first) << h.log();
  EXPECT_TRUE(h.url.starts_with("http://127.0.0.1:")) << h.url;
}

// A host on this computer alone can be joined by no other computer: tarvo code says so
// instead of giving a code and addresses that could not work.
TEST(HostProcess, NoCodeIsMadeOnThisComputerAlone) {
  testkit::TempDir dir;
  Host h(dir.path(), dir / "data");
  h.start({"-listen", "127.0.0.1:0"});
  ASSERT_FALSE(HasFailure());
  testkit::ProcessOptions o;
  o.unset = {"TARVO_SERVER", "TARVO_TOKEN", "XDG_CONFIG_HOME"};
  o.env = {{"HOME", (dir / "home").string()}};
  auto r = testkit::runProcess({testkit::tarvoBin(), "code", "--data", (dir / "data").string()}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tarvo: this tarvo listens on this computer alone, where no other computer can reach "
            "it: start it on every network to join others to it (tarvo host without -listen, with port 7850 free)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(h.proc->kill(SIGTERM), 0) << h.log();
}

// Tokens and the colour report given the folder tarvo host keeps use its database in
// "server", never a second one beside it; a folder holding both is refused, naming the
// folder to give.
TEST(HostProcess, TokenAndCheckColorsTakeTheHostsFolder) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  Host h(dir.path(), data);
  h.start();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(h.proc->kill(SIGTERM), 0) << h.log();

  auto minted = testkit::runProcess({testkit::tarvoBin(), "token", "mint", "laptop", "app", "-data", data.string()});
  ASSERT_EQ(minted.status, 0) << minted.err;
  EXPECT_FALSE(fs::exists(data / "tarvo.db"));
  auto listed = testkit::runProcess({testkit::tarvoBin(), "token", "list", "-data", data.string()});
  EXPECT_TRUE(RE2::PartialMatch(listed.out, R"(\nlaptop +app )")) << listed.out;
  auto colours = testkit::runProcess({testkit::tarvoBin(), "check-colors", "-data", data.string()});
  auto direct = testkit::runProcess({testkit::tarvoBin(), "check-colors", "-data", (data / "server").string()});
  EXPECT_EQ(colours.out + colours.err, direct.out + direct.err);
  EXPECT_EQ(colours.err.find("tarvo.db"), std::string::npos) << colours.err;
  EXPECT_FALSE(fs::exists(data / "tarvo.db"));

  // The host, started again, takes the minted token.
  h.start();
  ASSERT_FALSE(HasFailure());
  http::ClientRequest req;
  req.method = "POST";
  req.url = h.url + "/tarvo.v1.SettingsService/GetSettings";
  req.header.set("Authorization", "Bearer " + std::string(base::trim(minted.out)));
  req.header.set("Content-Type", "application/json");
  req.body = "{}";
  auto res = h.client.send(base::Context::background(), std::move(req));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ((*res)->status, 200) << (*res)->readAll().value_or("");
  EXPECT_EQ(h.proc->kill(SIGTERM), 0) << h.log();

  // A database beside the host's: neither is guessed at.
  testkit::writeFile(data / "tarvo.db", "");
  for (std::vector<std::string> cmd : {std::vector<std::string>{"token", "list"}, {"check-colors"}}) {
    cmd.insert(cmd.begin(), testkit::tarvoBin());
    cmd.insert(cmd.end(), {"-data", data.string()});
    auto r = testkit::runProcess(cmd);
    EXPECT_EQ(r.status, 1) << cmd[1];
    EXPECT_NE(r.err.find("give -data " + (data / "server").string()), std::string::npos) << r.err;
  }
}

// ---- A second computer: a network namespace pair made by the test ----

// The joining computer's side, run by the test below as its own process inside the
// other namespace; it does nothing when run by itself.
TEST(HostJoinerSide, FindJoinAndCall) {
  const char* mode = std::getenv("TARVO_JOINER_MODE");
  if (!mode) GTEST_SKIP() << "run by HostNetwork";
  fs::path own = std::getenv("TARVO_JOINER_DATA");
  json out;
  http::Client client;
  auto call = [&](const std::string& url, const std::string& path, const json& body, const std::string& tok) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url + path;
    req.header.set("Content-Type", "application/json");
    if (!tok.empty()) req.header.set("Authorization", "Bearer " + tok);
    req.body = body.dump();
    auto res = client.send(base::Context::background(), std::move(req));
    if (!res) return json{{"status", 0}, {"body", res.error().text()}};
    return json{{"status", (*res)->status}, {"body", (*res)->readAll().value_or("")}};
  };
  std::string m = mode;
  if (m.starts_with("questions:")) {
    // Questions from one socket at the host, as fast as they go; the answers that come.
    int n = static_cast<int>(base::parseInt(m.substr(10)).value_or(1));
    base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7850);
    ::inet_pton(AF_INET, std::getenv("TARVO_JOINER_TARGET"), &to.sin_addr);
    for (int i = 0; i < n; ++i) {
      // A lost question is asked again.
      (void)::sendto(fd.get(), discover::kQuestion.data(), discover::kQuestion.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int answered = 0;
    for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[1024];
      answered += ::recv(fd.get(), buf, sizeof buf, 0) > 0;
    }
    out["answered"] = answered;
  } else if (m == "code") {
    // On the host's own namespace: a code made with the app's token.
    std::string app(base::trim(testkit::readFile(own / "app.token")));
    out = call("http://127.0.0.1:7850", "/tarvo.v1.PairService/MakeCode", json::object(), app);
  } else {
    auto found = discover::Find(base::Context::background(), 7850, 1500ms);
    ASSERT_TRUE(found) << found.error().text();
    out["found"] = json::array();
    for (const auto& t : *found) out["found"].push_back({{"name", t.Name}, {"id", t.ID}, {"address", t.Address}});
    ASSERT_EQ(found->size(), 1u);
    std::string url = (*found)[0].Address;
    if (m == "join") {
      auto j = call(url, "/tarvo.v1.PairService/Join", {{"code", std::getenv("TARVO_JOIN_CODE")}, {"name", "Bench PC"}},
                    "");
      out["join"] = j;
      if (j["status"] == 200) {
        std::string tok = json::parse(j["body"].get<std::string>())["token"];
        fs::create_directories(own);
        ASSERT_TRUE(base::writeFileAtomic(own / "app.token", tok + "\n", 0600));
        out["settings"] = call(url, "/tarvo.v1.SettingsService/GetSettings", json::object(), tok);
      }
    } else {
      for (int i = 0; i < 11; ++i) {
        json wrong = {{"code", "99999" + std::to_string(i % 10)}, {"name", "x"}};
        out["wrong"].push_back(call(url, "/tarvo.v1.PairService/Join", wrong, "")["status"]);
      }
    }
  }
  testkit::writeFile(std::getenv("TARVO_JOINER_OUT"), out.dump());
}

// Runs a shell command; its exit status.
int sh(const std::string& cmd) { return testkit::runProcess({"/bin/sh", "-c", cmd}).status; }

class HostNetwork : public ::testing::Test {
 protected:
  std::string a, b;
  int net = 0;  // the pair's network: 10.78.net.0/24, the host at .1
  void SetUp() override {
    std::mt19937 rng(std::random_device{}());
    std::string tag = std::to_string(rng() % 1000000);
    a = "tvh" + tag + "a";
    b = "tvh" + tag + "b";
    net = 1 + static_cast<int>(rng() % 250);
    std::string cmds = fmt::format(
        "ip netns add {a} && ip netns add {b} && ip link add {a}0 type veth peer name {b}0 && "
        "ip link set {a}0 netns {a} && ip link set {b}0 netns {b} && "
        "ip -n {a} addr add 10.78.{n}.1/24 dev {a}0 && ip -n {b} addr add 10.78.{n}.2/24 dev {b}0 && "
        "ip -n {a} link set {a}0 up && ip -n {b} link set {b}0 up && "
        "ip -n {a} link set lo up && ip -n {b} link set lo up",
        fmt::arg("a", a), fmt::arg("b", b), fmt::arg("n", net));
    if (sh(cmds) != 0) {
      TearDown();
      GTEST_SKIP() << "network namespaces cannot be made here";
    }
  }
  void TearDown() override { sh(fmt::format("ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null", a, b)); }

  json side(const std::string& ns, const std::string& mode, const fs::path& own, const fs::path& outFile,
            const std::string& code = "", const std::string& target = "") {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = testkit::runProcess({"/usr/bin/env", "TARVO_JOINER_MODE=" + mode, "TARVO_JOINER_DATA=" + own.string(),
                                  "TARVO_JOINER_OUT=" + outFile.string(), "TARVO_JOIN_CODE=" + code,
                                  "TARVO_JOINER_TARGET=" + target, "ip", "netns", "exec", ns, self,
                                  "--gtest_filter=HostJoinerSide.FindJoinAndCall"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return json::parse(testkit::readFile(outFile).empty() ? "{}" : testkit::readFile(outFile));
  }
};

TEST_F(HostNetwork, ASecondComputerFindsTheHostAndJoinsWithTheCode) {
  testkit::TempDir dir;
  Host h(dir.path(), dir / "data");
  h.start({}, {}, {"ip", "netns", "exec", a});
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(RE2::PartialMatch(h.log(), R"(msg=hosting .*found=true)")) << h.log();

  json made = side(a, "code", dir / "data", dir / "code.json");
  ASSERT_EQ(made["status"], 200) << made;
  std::string code = json::parse(made["body"].get<std::string>())["code"];

  json joined = side(b, "join", dir / "other", dir / "join.json", code);
  ASSERT_EQ(joined["found"].size(), 1u) << joined;
  EXPECT_TRUE(joined["found"][0]["address"].get<std::string>().ends_with(".1:7850")) << joined;
  EXPECT_EQ(joined["found"][0]["id"].get<std::string>().size(), 12u);
  ASSERT_EQ(joined["join"]["status"], 200) << joined;
  EXPECT_EQ(joined["settings"]["status"], 200) << joined;
  EXPECT_EQ(modeOf(dir / "other" / "app.token"), 0600);
  EXPECT_NE(h.log().find("msg=\"a computer joined\" name=bench-pc"), std::string::npos) << h.log();

  // Ten wrong codes lock joining: the eleventh try is refused as too many.
  json wrong = side(b, "wrong", dir / "other", dir / "wrong.json");
  std::vector<int> statuses = wrong["wrong"];
  EXPECT_EQ(statuses, (std::vector<int>{403, 403, 403, 403, 403, 403, 403, 403, 403, 429, 429}));
  json late = side(a, "code", dir / "data", dir / "code2.json");
  std::string fresh = json::parse(late["body"].get<std::string>())["code"];
  json refused = side(b, "join", dir / "other2", dir / "join2.json", fresh);
  EXPECT_EQ(refused["join"]["status"], 429) << refused;
  h.proc->kill(SIGTERM);
}

TEST_F(HostNetwork, DiscoveryAnswersEachAskerWithinItsLimit) {
  testkit::TempDir dir;
  Host h(dir.path(), dir / "data");
  h.start({}, {}, {"ip", "netns", "exec", a});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(RE2::PartialMatch(h.log(), R"(msg=hosting .*found=true)")) << h.log();
  // A flood of questions from the other computer gets its burst and little more.
  json flood = side(b, "questions:200", dir / "other", dir / "flood.json", "", fmt::format("10.78.{}.1", net));
  int answered = flood.value("answered", -1);
  EXPECT_GE(answered, 1) << flood;
  EXPECT_LE(answered, discover::AnswerLimit::kBurst + 4) << flood;
  // Someone else asking meanwhile is still answered.
  json other = side(a, "questions:1", dir / "data", dir / "other.json", "", "127.0.0.1");
  EXPECT_EQ(other.value("answered", -1), 1) << other;
  h.proc->kill(SIGTERM);
}

// ---- The byte folder moved, and the move killed half-way ----

TEST(HostStorage, AMoveKilledHalfWayIsFinishedByTheNextStart) {
  testkit::TempDir dir;
  fs::path data = dir / "data";
  Host h(dir.path(), data);
  h.start();
  ASSERT_FALSE(HasFailure());
  std::map<std::string, size_t> files;
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(64 * 1024 + i, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string sha = base::sha256Hex(bytes);
    files[sha] = bytes.size();
    auto put = h.call("/blobs/" + sha + "?kind=part&name=p" + std::to_string(i) + ".stl", bytes, "app", "PUT");
    ASSERT_EQ(put.first, 201) << put.second;
  }
  fs::create_directories(dir / "disk");
  fs::path target = dir / "disk" / "tarvo files";
  auto countIn = [](const fs::path& root) {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      n += name.size() == 64 && it->is_regular_file();
    }
    return n;
  };
  auto moved = h.call("/tarvo.v1.SettingsService/MoveStorage", json({{"folder", (dir / "disk").string()}}).dump());
  ASSERT_EQ(moved.first, 200) << moved.second;
  auto storage = json::parse(moved.second)["storage"];
  EXPECT_EQ(storage["folder"]["path"], target.string());
  EXPECT_EQ(storage["totalFiles"], "300");
  EXPECT_EQ(storage["move"]["from"], json::array({"this computer"})) << storage;
  // Killed while some files are copied and others are not.
  bool midway = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !midway && std::chrono::steady_clock::now() < until;) {
    midway = countIn(target) > 0;
    if (!midway) std::this_thread::sleep_for(1ms);  // waiting on the host process
  }
  h.proc->kill(SIGKILL);
  size_t atKill = countIn(target);
  EXPECT_TRUE(midway);
  EXPECT_LT(atKill, files.size()) << "the move ended before the kill: nothing was stopped half-way";

  h.start();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] { return h.log().find("msg=\"storage: moved\"") != std::string::npos; }, 60s)) << h.log();
  for (const auto& [sha, size] : files) {
    auto bytes = base::readFile(target / sha.substr(0, 2) / sha);
    ASSERT_TRUE(bytes) << sha;
    EXPECT_EQ(base::sha256Hex(*bytes), sha);
    EXPECT_FALSE(fs::exists(data / "blobs" / sha.substr(0, 2) / sha));
  }
  auto report = json::parse(h.call("/tarvo.v1.SettingsService/GetStorage").second)["storage"];
  EXPECT_FALSE(report.contains("move")) << report;
  EXPECT_EQ(report["folder"]["connected"], true);
  // One file located, and read back whole through the byte route.
  const std::string& one = files.begin()->first;
  auto where = json::parse(h.call("/tarvo.v1.SettingsService/LocateFile", json({{"sha256", one}}).dump()).second);
  EXPECT_EQ(where["path"], (target / one.substr(0, 2) / one).string());
  auto got = h.call("/blobs/" + one, "", "app", "GET");
  EXPECT_EQ(got.first, 200);
  EXPECT_EQ(base::sha256Hex(got.second), one);
  h.proc->kill(SIGTERM);
}

}  // namespace
}  // namespace tarvo
