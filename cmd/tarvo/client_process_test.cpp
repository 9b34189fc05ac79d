// tarvo client as a process: enrolment each way against a real tarvo cloud with the
// identity stand-in (and headless Chromium for the browser's way), and tarvo client
// run driving a printersim printer through the backend until it is revoked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <re2/re2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/cloud_process.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/base/files.h"
#include "internal/testkit/browser.h"
#include "internal/testkit/testkit.h"

namespace tarvo::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;
using testkit::runProcess;

const char* const kEnrolled = "Headless client enrolled. Install its service or run tarvo client run -data ";

// A tarvo client in the background, its standard output and error in files of dir.
class ClientProcess {
 public:
  ClientProcess(const fs::path& dir, const std::string& name, std::vector<std::string> args,
                std::map<std::string, std::string> env = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    args.insert(args.begin(), {testkit::tarvoBin(), "client"});
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int none = ::open("/dev/null", O_RDONLY);
      ::dup2(none, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::unsetenv("TARVO_CLIENT_TOKEN");
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~ClientProcess() { (void)stop(); }  // its status is for those who ask stop()
  // SIGTERM, then its exit status.
  int stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait(30s);
  }
  // The exit status once it ended by itself within limit; -1 when it did not.
  int wait(std::chrono::seconds limit) {
    if (pid_ > 0) {
      eventually(
          [&] {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return true;
          },
          limit);
    }
    return status_;
  }
  std::string out() const { return testkit::readFile(out_); }
  std::string err() const { return testkit::readFile(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

json clientJson(const fs::path& data) { return json::parse(testkit::readFile(data / "client.json"), nullptr, false); }

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ClientProcess, Refusals) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "enrolled" / "client.json", "{\"kept\":true}");
  std::string enrolled = (dir / "enrolled").string();
  const std::string file = (dir / "empty.stl").string();
  testkit::writeFile(file, "");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "client needs enroll or run"},
      {{"bogus", "-data", dir.path().string()}, "client needs enroll or run"},
      {{"enroll"}, "client needs -data"},
      {{"enroll", "-server", "http://cloud.example", "-data", enrolled}, "client server must be an HTTPS origin"},
      {{"enroll", "-server", "https://cloud.example/api", "-data", enrolled}, "client server must be an HTTPS origin"},
      // run takes its server from client.json, yet the flag is still checked.
      {{"run", "-server", "http://cloud.example", "-data", enrolled}, "client server must be an HTTPS origin"},
      // Checked before any sign-in: nothing listens at that server.
      {{"enroll", "-server", "http://127.0.0.1:1", "-data", enrolled},
       "this directory already has an enrolled client: run it with tarvo client run -data " + enrolled +
           ", or remove " + enrolled + "/client.json to enroll it again"},
      {{"run", "-data", (dir / "none").string()},
       "no client is enrolled in " + (dir / "none").string() + ": enroll it first with tarvo client enroll -data " +
           (dir / "none").string()},
      // A -data that is a file is said before the backend is asked (with the default
      // backend, which this machine cannot reach).
      {{"enroll", "-data", file}, file + " is a file, not a folder: give -data a folder"},
      {{"run", "-data", file + "/client"}, file + " is a file, so there is no folder " + file + "/client: give -data a folder"},
      // A backend out of reach is said as the shell says a server out of reach: the
      // sentence, without its code's word.
      {{"enroll", "-server", "https://127.0.0.1:1", "-data", (dir / "new").string()},
       "The account server at 127.0.0.1:1 cannot be reached (connection refused)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testkit::tarvoBin(), "client"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::ProcessOptions o;
    o.env = {{"TARVO_CLIENT_TOKEN", "an-identity-token"}};
    auto r = runProcess(argv, o);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(r.err, "tarvo: " + c.want + "\n");
  }
  EXPECT_EQ(testkit::readFile(dir / "enrolled" / "client.json"), "{\"kept\":true}");
}

TEST(ClientProcess, EnrolsWithAnIdentityTokenOrADeviceCredential) {
  World w;
  fs::path first = w.dir / "first";
  testkit::ProcessOptions o;
  o.env = {{"TARVO_CLIENT_TOKEN", "  " + w.token() + "\n"}};
  auto r = runProcess({testkit::tarvoBin(), "client", "enroll", "-data", first.string(), "-server",
                       w.cloud->base() + "//", "-name", "shed", "-no-worker"},
                      o);
  ASSERT_EQ(r.status, 0) << r.err << w.cloud->log();
  EXPECT_EQ(r.out, kEnrolled + first.string() + "\n");
  json cfg = clientJson(first);
  EXPECT_EQ(cfg["server"], w.cloud->base());
  EXPECT_EQ(cfg["name"], "shed");
  EXPECT_EQ(cfg["printers_file"], (first / "printers.json").string());
  EXPECT_EQ(cfg["work_dir"], (first / "work").string());
  EXPECT_EQ(cfg["worker"], false);
  EXPECT_FALSE(cfg.contains("bambu_studio"));
  std::string credential = cfg.value("token", "");
  EXPECT_TRUE(RE2::FullMatch(credential, "tarvocloud_[0-9a-f]{64}_[0-9a-f]{64}")) << credential;
  EXPECT_EQ(modeOf(first / "client.json"), 0600u);

  // The credential on standard input; the environment's token is not even looked at.
  fs::path second = w.dir / "second";
  o.env = {{"TARVO_CLIENT_TOKEN", "not-a-token-the-identity-service-knows"}};
  o.input = credential + "\n";
  r = runProcess({testkit::tarvoBin(), "client", "enroll", "-token-stdin", "-data", second.string(), "-server",
                  w.cloud->base(), "-name", "barn", "-printers", "/srv/printers.json", "-work", "/srv/work",
                  "-bambu-studio", "/opt/bambu"},
                 o);
  ASSERT_EQ(r.status, 0) << r.err;
  cfg = clientJson(second);
  EXPECT_EQ(cfg["token"], credential);
  EXPECT_EQ(cfg["name"], "barn");
  EXPECT_EQ(cfg["printers_file"], "/srv/printers.json");
  EXPECT_EQ(cfg["work_dir"], "/srv/work");
  EXPECT_EQ(cfg["bambu_studio"], "/opt/bambu");
  EXPECT_EQ(cfg["worker"], true);

  // Tokens the identity service refuses, one of them short of a credential's
  // beginning: nothing is written.
  fs::path third = w.dir / "third";
  o.input.clear();
  for (std::string token : {"not-a-token-the-identity-service-knows", "tarvocloud"}) {
    o.env = {{"TARVO_CLIENT_TOKEN", token}};
    r = runProcess({testkit::tarvoBin(), "client", "enroll", "-data", third.string(), "-server", w.cloud->base()}, o);
    EXPECT_EQ(r.status, 1) << token;
    // The backend's gate turns the call away before it is heard, said as the shell says
    // a server's refusal of its token, without its code's word.
    EXPECT_EQ(r.err, "tarvo: The account server refused this computer's token (401): Unauthorized\n")
        << token;
    EXPECT_FALSE(fs::exists(third / "client.json")) << token;
  }
}

TEST(ClientProcess, EnrolsThroughTheBrowser) {
  TARVO_NEED_BROWSER();
  World w;
  fs::path data = w.dir / "data-client";
  ClientProcess enrol(w.dir.path(), "enroll",
                      {"enroll", "-data", data.string(), "-server", w.cloud->base(), "-name", "shed"});
  std::string url;
  ASSERT_TRUE(eventually(
      [&] {
        return RE2::PartialMatch(enrol.out(),
                                 R"(^Open this address in your browser to enroll this headless client: (\S+)\n)", &url);
      },
      30s))
      << enrol.out() << enrol.err();
  testkit::Browser browser;
  auto signIn = browser.go(url);
  ASSERT_TRUE(signIn["url"].get<std::string>().starts_with(w.id.url() + "/authorize?")) << signIn;
  auto confirm = browser.click("#as-ada");
  EXPECT_NE(confirm["text"].get<std::string>().find("Connect shed to ada as a headless client"), std::string::npos)
      << confirm;
  auto done = browser.click("button");
  EXPECT_EQ(done["status"], 200);
  ASSERT_EQ(enrol.wait(30s), 0) << enrol.err();
  EXPECT_TRUE(enrol.out().ends_with(kEnrolled + data.string() + "\n")) << enrol.out();
  EXPECT_TRUE(RE2::FullMatch(clientJson(data).value("token", ""), "tarvocloud_[0-9a-f]{64}_[0-9a-f]{64}"));
}

TEST(ClientProcess, InterruptedWhileWaitingForTheBrowserWritesNothing) {
  World w;
  fs::path data = w.dir / "data-client";
  ClientProcess enrol(w.dir.path(), "enroll", {"enroll", "-data", data.string(), "-server", w.cloud->base()});
  ASSERT_TRUE(eventually([&] { return enrol.out().find("Open this address") != std::string::npos; }, 30s))
      << enrol.err();
  EXPECT_EQ(enrol.stop(), 1);
  EXPECT_EQ(enrol.err(), "tarvo: context canceled\n");
  EXPECT_FALSE(fs::exists(data / "client.json"));
}

// The device's credential expiry in cloud.db, in Unix seconds.
int64_t expiry(const fs::path& db, const std::string& device) {
  sqlite3* h = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT expires FROM devices WHERE id = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, device.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

void setExpiry(const fs::path& db, const std::string& device, int64_t at) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "UPDATE devices SET expires = ? WHERE id = ?", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_int64(st, 1, at);
  sqlite3_bind_text(st, 2, device.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST(ClientProcess, RunDrivesAPrinterThroughTheBackendUntilRevoked) {
  TARVO_NEED_PEER();
  TARVO_NEED_SIMULATOR();
  World w;
  testkit::Simulator sim;
  ASSERT_TRUE(sim.start(w.dir.path(), {"-printers", "1", "-models", "P1S", "-code", "12345678"}, 1)) << sim.log();

  App app(w.cloud->base());
  ASSERT_TRUE(app({{"op", "begin"}, {"name", "studio"}}).contains("attempt"));
  ASSERT_EQ(app({{"op", "approve"}, {"token", w.token()}})["outcome"], "ok");
  ASSERT_TRUE(app({{"op", "poll"}}).contains("token"));
  ASSERT_EQ(app({{"op", "register"}})["outcome"], "ok");

  fs::path data = w.dir / "shed";
  testkit::writeFile(w.dir / "printers.json",
                     json{{"printers",
                           {{{"host", sim[0].address}, {"serial", sim[0].serial}, {"access_code", sim[0].code},
                             {"name", "First"}}}}}
                         .dump());
  testkit::ProcessOptions o;
  o.env = {{"TARVO_CLIENT_TOKEN", w.token()}};
  auto r = runProcess({testkit::tarvoBin(), "client", "enroll", "-data", data.string(), "-server", w.cloud->base(),
                       "-name", "shed", "-no-worker", "-printers", (w.dir / "printers.json").string()},
                      o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string credential = clientJson(data)["token"];
  std::string id = credential.substr(11, 64);

  // A day of the credential left; each heartbeat renews it for 30 days.
  fs::path db = w.dir / "data" / "cloud.db";
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  setExpiry(db, id, now + 24 * 3600);

  ClientProcess run(w.dir.path(), "run", {"run", "-data", data.string()});
  ASSERT_TRUE(eventually([&] { return run.err().find("msg=\"headless client running\"") != std::string::npos; }, 60s))
      << run.err() << w.cloud->log();
  EXPECT_GE(expiry(db, id), now + 29 * 24 * 3600);
  // The printer reaches the account's engine through the relay.
  ASSERT_TRUE(eventually([&] { return app({{"op", "printers"}})["count"] == 1; }, 90s)) << run.err();

  // Revoked by the desktop app: the next heartbeat is refused and the client stops.
  ASSERT_EQ(app({{"op", "revoke"}, {"id", id}})["outcome"], "ok");
  EXPECT_EQ(run.wait(60s), 1) << run.err();
  EXPECT_TRUE(run.err().ends_with("tarvo: client credential is no longer authorized; enroll again\n")) << run.err();
  // Started again, it is turned away at its registration with the same words.
  auto again = runProcess({testkit::tarvoBin(), "client", "run", "-data", data.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with("tarvo: client credential is no longer authorized; enroll again\n")) << again.err;
}

}  // namespace
}  // namespace tarvo::cmd
