// Which server and token a command uses, from the environment and the app's files,
// and the headers every call carries (seen by a real HTTP server).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "internal/cli/shell.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {
namespace {

namespace fs = std::filesystem;

// Checks how a command finds its server and token, and what its calls then send and say. The first
// tests run connection() on files written to a fresh folder and compare the result or the exact
// refusal. The later ones pass a Connection straight to clientOf and make real calls, either to
// Recorder, which keeps the headers it gets, or to a port where no server was started. The folder
// test changes the process's own HOME and XDG_CONFIG_HOME.
TEST(Connection, TheWaysToAServerAndTheirRefusals) {
  const std::string sign = "sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN";
  const std::string both = "set both TARVO_SERVER and TARVO_TOKEN";
  const std::string invalid = "invalid Tarvo app configuration";
  const std::string connectApp = "connect the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN";
  const std::string openApp = "open the signed-in Tarvo app to use its account from the command line";
  const std::string reopen = "invalid Tarvo app connection; reopen the app";
  // Has a server and token of its own so the cases can show they go unused: with account true,
  // connection() takes both from client-api.json, and the bridge case expects bt, not t.
  const std::string acct = R"({"account": true, "server": "http://host:1", "token": "t"})";
  // A non-empty err means a refusal, and the fields for the server, token and way are then not
  // looked at.
  struct Case {
    std::string name;
    std::string envServer, envToken;
    std::optional<std::string> config, bridge;  // nullopt: no such file
    std::string server, token, err;
    bool viaBridge = false, standalone = false;
  };
  const Case cases[] = {
      // A server of its own, unless the token is an account's device credential.
      {"environment", "http://s:9///", "tok", std::nullopt, std::nullopt, "http://s:9", "tok", "", false, true},
      {"environment, an account", "https://acct", "tarvocloud_d1_x", std::nullopt, std::nullopt, "https://acct",
       "tarvocloud_d1_x", ""},
      {"environment over a broken file", "http://s:9", "tok", "{", std::nullopt, "http://s:9", "tok", "", false, true},
      {"server alone", "http://acct:9", "", R"({"server":"http://s:1","token":"t"})", std::nullopt, "", "", both},
      {"token alone", "", "tok", R"({"server":"http://s:1","token":"t"})", std::nullopt, "", "", both},
      {"no file", "", "", std::nullopt, std::nullopt, "", "", sign},
      {"not JSON", "", "", "{not json", std::nullopt, "", "", invalid},
      {"not an object", "", "", "[1]", std::nullopt, "", "", invalid},
      {"a key of the wrong type", "", "", R"({"server":"http://s:1","token":"t","account":"yes"})", std::nullopt, "",
       "", invalid},
      {"the app's server", "", "", R"({"server":"http://s:1//","token":"t","device":"d","hosting":true,"x":[1]})",
       std::nullopt, "http://s:1", "t", "", false, true},
      {"no token", "", "", R"({"server":"http://s:1"})", std::nullopt, "", "", connectApp},
      {"no server", "", "", R"({"token":"t"})", std::nullopt, "", "", connectApp},
      {"an encrypted token", "", "", R"({"server":"http://s:1","token":"encrypted:abc"})", std::nullopt, "", "",
       connectApp},
      {"only the mark", "", "", R"({"server":"http://s:1","token":"encrypted:"})", std::nullopt, "", "", connectApp},
      {"nine characters are a token", "", "", R"({"server":"http://s:1","token":"encrypted"})", std::nullopt,
       "http://s:1", "encrypted", "", false, true},
      {"signed in, no bridge file", "", "", acct, std::nullopt, "", "", openApp},
      {"the bridge", "", "", acct, R"({"server":"http://127.0.0.1:4321","token":"bt"})", "http://127.0.0.1:4321", "bt",
       "", true},
      {"bridge with a slash", "", "", acct, R"({"server":"http://127.0.0.1:4321/","token":"bt"})", "", "", reopen},
      {"bridge by name", "", "", acct, R"({"server":"http://localhost:4321","token":"bt"})", "", "", reopen},
      {"bridge over https", "", "", acct, R"({"server":"https://127.0.0.1:4321","token":"bt"})", "", "", reopen},
      {"bridge without port", "", "", acct, R"({"server":"http://127.0.0.1","token":"bt"})", "", "", reopen},
      {"bridge with a user", "", "", acct, R"({"server":"http://u@127.0.0.1:4321","token":"bt"})", "", "", reopen},
      {"bridge with a query", "", "", acct, R"({"server":"http://127.0.0.1:4321?a","token":"bt"})", "", "", reopen},
      {"bridge elsewhere", "", "", acct, R"({"server":"http://10.0.0.1:4321","token":"bt"})", "", "", reopen},
      {"bridge without token", "", "", acct, R"({"server":"http://127.0.0.1:4321","token":""})", "", "", reopen},
      {"bridge file broken", "", "", acct, "{", "", "", reopen},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    if (c.config) testkit::writeFile(dir / "config.json", *c.config);
    if (c.bridge) testkit::writeFile(dir / "client-api.json", *c.bridge);
    // The token's file must give group and others no rights, so the mode is set here and not left
    // to the umask. For a file the case did not write, chmod fails and the result is ignored.
    for (const char* f : {"config.json", "client-api.json"}) ::chmod((dir / f).c_str(), 0600);
    auto got = connection(dir / "config.json", c.envServer, c.envToken);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The whole text is compared, so rewording a refusal in connection() means changing it here
      // too.
      EXPECT_EQ(got.error().text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->server, c.server) << c.name;
    EXPECT_EQ(got->token, c.token) << c.name;
    EXPECT_EQ(got->via.Bridge, c.viaBridge) << c.name;
    EXPECT_EQ(got->via.Standalone, c.standalone) << c.name;
    EXPECT_EQ(got->via.Server, c.server) << c.name;
  }
}

// The files that hold a token are read as ssh reads its keys: a regular file of this
// user's that no one else may read or change, in a folder no one else may change.
// What is no file is refused as what it is, and never read.
TEST(Connection, TheAppsFilesMustBeThisUsersAlone) {
  // The token is a plain one and the server is acceptable, so a refusal of this text can only come
  // from the file's kind, size, owner, mode or folder.
  const std::string kept = R"({"server":"http://s:1","token":"tarvo_a_b"})";
  const std::string bridged = R"({"server":"http://127.0.0.1:4321","token":"bt"})";
  struct Case {
    std::string name;
    // Runs in the case's own new folder before connection() reads it, and may put there something
    // that is no regular file.
    std::function<void(const fs::path& dir)> make;
    std::string err;  // "{}" stands for the folder; "" when taken
    bool root = false;  // only root may give a file away
  };
  // Gives back a function to be run later, so the text and mode are captured by value; a reference
  // would dangle once this call returns. The mode is set after writing, as 0400 would otherwise
  // stand in the way of an ordinary user's write.
  auto file = [](const char* name, std::string text, mode_t mode) {
    return [=](const fs::path& dir) {
      testkit::writeFile(dir / name, text);
      ::chmod((dir / name).c_str(), mode);
    };
  };
  // Runs a before b, and the order counts: the chown case needs the file to exist first.
  auto both = [](auto a, auto b) {
    return [=](const fs::path& dir) {
      a(dir);
      b(dir);
    };
  };
  // The mode is held against 077: 0400 leaves nothing and passes, 0644 leaves 044 and is refused.
  // The check comes only once a token is about to be used. So a config.json of mode 0644 passes
  // when it has no token or when account sends the command to the bridge, and it is
  // client-api.json that must then be private. The large file is the JSON and 1048576 spaces, over
  // the limit by the length of the JSON, and is refused by its size before it is opened.
  const Case cases[] = {
      {"0600", file("config.json", kept, 0600), ""},
      {"0400", file("config.json", kept, 0400), ""},
      {"0644", file("config.json", kept, 0644),
       "{}/config.json can be read or changed by other users (mode 0644), and it holds the token tarvo sends: chmod "
       "600 {}/config.json"},
      {"0666", file("config.json", kept, 0666),
       "{}/config.json can be read or changed by other users (mode 0666), and it holds the token tarvo sends: chmod "
       "600 {}/config.json"},
      {"the folder 0777",
       both(file("config.json", kept, 0600), [](const fs::path& dir) { ::chmod(dir.c_str(), 0777); }),
       "{} can be changed by other users (mode 0777), who could put another server and token in it: chmod 700 {}"},
      {"another user's",
       both(file("config.json", kept, 0600),
            [](const fs::path& dir) { ASSERT_EQ(::chown((dir / "config.json").c_str(), 4321, 4321), 0); }),
       "{}/config.json belongs to another user (uid 4321), and tarvo would send its token: make it yours (chown), or "
       "move it away and sign in to the Tarvo app again",
       true},
      // A file without a token is no secret: it may be read by anyone.
      {"no token, 0644", file("config.json", R"({"server":"http://s:1"})", 0644),
       "connect the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN"},
      {"a link",
       both(file("elsewhere.json", kept, 0600),
            [](const fs::path& dir) { fs::create_symlink(dir / "elsewhere.json", dir / "config.json"); }),
       "{}/config.json is a symbolic link, and tarvo reads the token only from a file itself: put the file in the "
       "link's place"},
      {"a folder", [](const fs::path& dir) { fs::create_directory(dir / "config.json"); },
       "{}/config.json is a folder, not the Tarvo app's configuration: move it away, then sign in to the Tarvo app"},
      {"a named pipe", [](const fs::path& dir) { ::mkfifo((dir / "config.json").c_str(), 0600); },
       "{}/config.json is a named pipe (FIFO), not the Tarvo app's configuration: move it away, then sign in to the "
       "Tarvo app"},
      {"over 1 MiB", file("config.json", kept + std::string(1 << 20, ' '), 0600),
       "{}/config.json is larger than 1 MiB, too large for the Tarvo app's configuration: move it away, then sign in "
       "to the Tarvo app"},
      // The bridge's file holds its token: the same rules.
      {"the bridge's, 0644",
       both(file("config.json", R"({"account":true})", 0644), file("client-api.json", bridged, 0644)),
       "{}/client-api.json can be read or changed by other users (mode 0644), and it holds the token tarvo sends: "
       "chmod 600 {}/client-api.json"},
      {"the bridge's, a pipe",
       both(file("config.json", R"({"account":true})", 0600),
            [](const fs::path& dir) { ::mkfifo((dir / "client-api.json").c_str(), 0600); }),
       "{}/client-api.json is a named pipe (FIFO), not the Tarvo app's connection: move it away, then reopen the "
       "Tarvo app"},
      {"the bridge's, 0600",
       both(file("config.json", R"({"account":true})", 0644), file("client-api.json", bridged, 0600)), ""},
  };
  for (const auto& c : cases) {
    // Without root the chown would fail and the case would prove nothing, so it is passed over
    // without a failure.
    if (c.root && ::geteuid() != 0) continue;
    testkit::TempDir dir;
    c.make(dir.path());
    auto got = connection(dir / "config.json", "", "");
    std::string want = c.err;
    // A refusal may name the path twice, once in the sentence and once in the chmod command, so
    // each mark is replaced until none is left. Every search starts again at the front, which ends
    // only because the folder's path has no such mark itself.
    for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, dir.path().string());
    // A connection that was made counts as the empty text, so one comparison serves both the
    // accepted and the refused cases.
    EXPECT_EQ(got ? "" : got.error().text(), want) << c.name;
    ::chmod(dir.path().c_str(), 0700);
  }
}

TEST(Connection, TheAppsFolderFollowsXdg) {
  const char* home = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer getenv gave. An unset HOME
  // is put back as an empty one, which home() treats the same way.
  const std::string oldHome = home ? home : "";
  ::setenv("HOME", "/home/ann", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(appConfigPath(), "/home/ann/.config/tarvo/config.json");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // An absolute value replaces the whole of ~/.config, and only tarvo/config.json is added to it.
  EXPECT_EQ(appConfigPath(), "/cfg/tarvo/config.json");
  // A relative XDG_CONFIG_HOME is to be ignored.
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  // The value does not begin with a slash, so the path falls back to HOME as if the variable were
  // unset.
  EXPECT_EQ(appConfigPath(), "/home/ann/.config/tarvo/config.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", oldHome.c_str(), 1);
}

// A server that answers every call with one Connect error and keeps what it was sent.
class Recorder {
 public:
  // Port 0 lets the system pick a free port, and url() reads the real one from the server
  // afterwards.
  Recorder() {
    auto s = http::Server::listen("127.0.0.1:0", [this](http::Request& r, http::ResponseWriter& w) {
      {
        // The handler and the test's own thread both use seen_, so each takes the lock; here it is
        // let go before the answer is written.
        std::lock_guard g(mu_);
        seen_.push_back(r.header);
      }
      w.header().set("Content-Type", "application/json");
      w.writeHeader(404);
      (void)w.write(R"({"code":"not_found","message":"no bed \"x\""})");  // the client checks what arrived
    });
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  // The server is stopped here, while mu_ and seen_ still exist. Members go in reverse order, so
  // server_ would otherwise be the last destroyed, with a handler that uses the two already gone.
  ~Recorder() { server_->shutdown(); }
  std::string url() const { return "http://" + server_->address(); }
  // Gives a copy made under the lock, so a later call cannot change what the test is looking at.
  // Before the first call it is an empty set of headers.
  http::Headers last() {
    std::lock_guard g(mu_);
    return seen_.empty() ? http::Headers() : seen_.back();
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<http::Headers> seen_;
};

TEST(Headers, TokenAndWhoAddedOnEveryCallAndRpcErrorsSaidWithoutTheirCode) {
  Recorder rec;
  const auto ctx = base::Context::background();
  auto c = clientOf(Connection{rec.url(), "tok-123", hop::Via{false, true, rec.url()}}, "bench", "GitHub Actions");

  // A request that already has the headers leaves with the client's alone.
  connect::Request<v1::GetBedRequest> req;
  req.header.set("Authorization", "Bearer someone-else");
  req.header.set("Tarvo-By", "someone");
  auto got = c->bedSvc->GetBed(ctx, req);
  ASSERT_FALSE(got);
  // The message alone is expected, without not_found in front; the code is still there for
  // callers, as the next check shows.
  EXPECT_EQ(got.error().text(), "no bed \"x\"");
  EXPECT_EQ(got.error().code(), base::Code::NotFound);
  auto h = rec.last();
  // The full list of values is compared, so a header that was added beside the old one, and not
  // set in its place, would fail here.
  EXPECT_EQ(h.values("Authorization"), std::vector<std::string_view>{"Bearer tok-123"});
  EXPECT_EQ(h.values("Tarvo-By"), std::vector<std::string_view>{"GitHub Actions"});

  // The settings calls carry the token alone.
  auto set = call(ctx, settingsSvc(*c), &tarvov1connect::SettingsServiceClient::GetSettings, v1::GetSettingsRequest{});
  // Recorder answers every procedure with the same error, so a failure is expected; what matters
  // is the headers it kept. settingsSvc makes its stub with the bearer interceptor alone, hence no
  // Tarvo-By though this client has a name for it.
  ASSERT_FALSE(set);
  EXPECT_EQ(rec.last().get("Authorization"), "Bearer tok-123");
  EXPECT_FALSE(rec.last().has("Tarvo-By"));

  // Nobody named: no Tarvo-By at all.
  auto anon = clientOf(Connection{rec.url(), "tok-123", hop::Via{}}, "bench", "");
  // The request it sent is what is checked.
  (void)call(ctx, anon->printersSvc, &tarvov1connect::PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{});
  EXPECT_EQ(rec.last().get("Authorization"), "Bearer tok-123");
  // byHeader leaves the header out for an empty name; it does not send an empty value.
  EXPECT_FALSE(rec.last().has("Tarvo-By"));
}

TEST(Headers, AFailedLinkIsNamedAfterTheWayTheServerIsReached) {
  // No server is started on this port, so the call fails at the link and not with an answer.
  const int port = testkit::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto ctx = base::Context::background();
  // Only the start of the message is held: it names the way to the server, and the rest is left
  // open.
  struct Case {
    hop::Via via;
    std::string start;
  };
  // The address is the same each time and only the two flags differ: the first set means the app's
  // bridge, the second a server of one's own, and neither the account server.
  const Case cases[] = {
      {{true, false, url}, "The app's bridge for the command line is not answering"},
      {{false, true, url}, "The tarvo server at 127.0.0.1:" + std::to_string(port) + " cannot be reached"},
      {{false, false, url}, "The account server at 127.0.0.1:" + std::to_string(port) + " cannot be reached"},
  };
  for (const auto& k : cases) {
    auto c = clientOf(Connection{url, "secret-token", k.via}, "bench", "");
    auto got = call(ctx, c->printersSvc, &tarvov1connect::PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(k.start)) << got.error().text();
    // The transport's wording must not cost the error its code: callers still see Unavailable.
    EXPECT_EQ(got.error().code(), base::Code::Unavailable);
    // The token goes out in the Authorization header of the failed request, and must not turn up
    // in the text shown to a person.
    EXPECT_EQ(got.error().text().find("secret-token"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvo::cli
