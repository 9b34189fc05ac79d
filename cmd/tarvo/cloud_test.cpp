// tarvo cloud as a process: the identity stand-in, headless Chromium, a real nginx
// serving the client release feed, and connect-node playing the desktop app.
#include <gtest/gtest.h>

#include <filesystem>
#include <re2/re2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/cloud_process.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/cloud/testfeed.h"
#include "internal/store/store.h"
#include "internal/testkit/browser.h"
#include "internal/testkit/testkit.h"
#include "tools/standins/standin.h"

namespace tarvo::cmd {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::runProcess;

int post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Client hc;
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.set("Content-Type", "application/json");
  for (auto& [k, v] : headers) req.header.set(k, v);
  req.body = "{}";
  auto res = hc.send(base::Context::background(), std::move(req));
  return res ? (*res)->status : 0;
}

TEST(CloudProcess, StartRefusals) {
  testkit::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{}, {{"TARVO_CLOUD_SESSION_KEY", "x"}}, "tarvo: cloud requires -data\n"},
      {{"-data", dir.path().string()}, {{"TARVO_CLOUD_SESSION_KEY", std::string(62, 'a')}},
       "tarvo: TARVO_CLOUD_SESSION_KEY must encode 32 random bytes as hexadecimal\n"},
      {{"-data", dir.path().string()}, {{"TARVO_CLOUD_SESSION_KEY", std::string(66, 'a')}},
       "tarvo: TARVO_CLOUD_SESSION_KEY must encode 32 random bytes as hexadecimal\n"},
      {{"-data", dir.path().string()}, {{"TARVO_CLOUD_SESSION_KEY", std::string(63, 'a') + "g"}},
       "tarvo: TARVO_CLOUD_SESSION_KEY must encode 32 random bytes as hexadecimal\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testkit::tarvoBin(), "cloud"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::ProcessOptions o;
    o.env = c.env;
    auto r = runProcess(argv, o);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_TRUE(r.err.ends_with(c.want)) << r.err;
  }
  // The adoption listener only on a private IP literal.
  for (std::string addr : {"0.0.0.0:7001", "localhost:7001"}) {
    testkit::ProcessOptions o;
    o.env = {{"TARVO_CLOUD_SESSION_KEY", kSessionKey},
             {"TARVO_IDENTITY_URL", "https://id.example"},
             {"TARVO_CLOUD_BASE_URL", "http://127.0.0.1:1"},
             {"TARVO_ADOPT_LISTEN", addr},
             {"TARVO_ADOPT_ACCOUNT", "acct-ada"},
             {"TARVO_ADOPT_DIR", dir.path().string()}};
    auto r = runProcess({testkit::tarvoBin(), "cloud", "-data", (dir / "d").string(), "-listen", "127.0.0.1:0"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with("tarvo: adoption listener requires a fixed account and private IP address\n")) << r.err;
  }
}

TEST(CloudProcess, BrowserConfirmsDeviceSignIn) {
  TARVO_NEED_PEER();
  TARVO_NEED_BROWSER();
  World w;
  App app(w.cloud->base());
  json begun = app({{"op", "begin"}, {"name", "studio <mac>"}});
  ASSERT_TRUE(begun.contains("url")) << begun;
  testkit::Browser browser;
  auto signIn = browser.go(begun["url"]);
  ASSERT_TRUE(signIn["url"].get<std::string>().starts_with(w.id.url() + "/authorize?")) << signIn;
  auto confirm = browser.click("#as-ada");
  EXPECT_EQ(confirm["url"], w.cloud->base() + "/native/finish?attempt=" + begun["attempt"].get<std::string>());
  std::string text = confirm["text"];
  EXPECT_NE(text.find("Connect studio <mac> to ada as a desktop client with access to your printers, queue and library?"),
            std::string::npos)
      << text;
  // When and from where it began, so that nobody confirms a stranger's attempt.
  EXPECT_TRUE(RE2::PartialMatch(text, R"(This sign-in began at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z from 127\.0\.0\.1\.)"))
      << text;
  auto done = browser.click("button");
  EXPECT_EQ(done["status"], 200);
  EXPECT_NE(done["text"].get<std::string>().find("You can close this window and return to Tarvo."), std::string::npos)
      << done;
  json cred = app({{"op", "poll"}});
  EXPECT_TRUE(RE2::FullMatch(cred["token"].get<std::string>(), "tarvocloud_[0-9a-f]{64}_[0-9a-f]{64}")) << cred;
  EXPECT_EQ(cred["handle"], "ada");
  EXPECT_EQ(app({{"op", "me"}})["account"], "acct-ada");
  // The page of an attempt already used says so.
  EXPECT_EQ(browser.go(confirm["url"])["status"], 400);
}

TEST(CloudProcess, DesktopAppRelayUpdatesAndRevocation) {
  TARVO_NEED_PEER();
  World w;
  w.feed.publish(json{{"version", "1.1.0"},
                      {"files",
                       {{"desktop-darwin-arm64", {{"file", "Tarvo-1.1.0.dmg"}, {"sha256", std::string(64, 'B')}}}}}}
                     .dump());
  App app(w.cloud->base());
  ASSERT_TRUE(app({{"op", "begin"}, {"name", "studio"}}).contains("attempt"));
  EXPECT_EQ(app({{"op", "approve"}, {"token", w.token()}})["outcome"], "ok");
  json cred = app({{"op", "poll"}});
  std::string credential = cred["token"];
  std::string id = credential.substr(11, 64);
  EXPECT_EQ(app({{"op", "register"}})["client"], id);
  EXPECT_EQ(app({{"op", "list"}})["ids"], json::array({id}));

  json printers = app({{"op", "printers"}});
  EXPECT_EQ(printers["outcome"], "ok") << printers;
  fs::path folder = w.dir / "data" / "accounts" / base::sha256Hex("acct-ada");
  EXPECT_TRUE(fs::exists(folder / "tarvo.db"));
  {
    auto st = store::Store::Open(folder.string());
    ASSERT_TRUE(st);
    EXPECT_EQ(*(*st)->GetValue(base::Context::background(), "cloud.account_id"), "acct-ada");
    (void)(*st)->Close();  // a test store: nothing to keep
  }

  json pushed = app({{"op", "update"}, {"operation", "push-1"}});
  ASSERT_EQ(pushed["outcome"], "ok") << pushed;
  ASSERT_EQ(pushed["clients"].size(), 1u);
  EXPECT_EQ(pushed["clients"][0]["url"], w.feed.origin() + "/updates/Tarvo-1.1.0.dmg");
  EXPECT_EQ(pushed["clients"][0]["sha256"], std::string(64, 'b'));
  EXPECT_EQ(app({{"op", "update"}, {"operation", "push-1"}}), pushed);
  EXPECT_EQ(w.feed.reads(), 1);
  json reused = app({{"op", "update"}, {"operation", "push-1"}, {"ids", json::array({id})}});
  EXPECT_EQ(reused["outcome"], "FailedPrecondition");
  EXPECT_EQ(reused["message"], "operation ID already used");

  // The gate: another origin, then the identity service out of reach.
  std::string procedure = w.cloud->base() + "/tarvo.v1.CloudAccountService/GetCloudAccount";
  EXPECT_EQ(post(procedure, {{"Authorization", "Bearer " + credential}, {"Origin", "https://elsewhere.example"}}), 403);
  EXPECT_EQ(post(procedure, {{"Authorization", "Bearer " + w.token()}}), 200);
  std::string unseen = w.token();
  w.id.mode("down");
  EXPECT_EQ(post(procedure, {{"Authorization", "Bearer " + unseen}}), 503);
  w.id.mode("ok");

  ASSERT_EQ(app({{"op", "watch"}}), json::object());
  json revoked = app({{"op", "revoke"}, {"id", id}});
  EXPECT_EQ(revoked["outcome"], "ok") << revoked;
  EXPECT_NE(revoked["watch"], "none") << revoked;
  // Its row is gone: the gate turns it away.
  EXPECT_EQ(post(procedure, {{"Authorization", "Bearer " + credential}}), 401);
  EXPECT_EQ(app({{"op", "me"}})["outcome"], "Unauthenticated");
  EXPECT_EQ(w.cloud->stop(), 0) << w.cloud->log();
}

}  // namespace
}  // namespace tarvo::cmd
