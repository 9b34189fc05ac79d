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
#include "internal/base/seal.h"
#include "internal/base/text.h"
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

// Tests the cloud server from outside, over HTTP, through a browser and through the desktop app's
// client. The refusal test runs the program to its end and reads its exit status and error text;
// the others each build a World of their own, so no server state passes between tests. Two helpers
// send requests: this one sends an empty JSON object and gives back just the status, or 0 when no
// reply came, while call keeps the headers and body that the cookie and redirect checks need.
// Within a test the order of the steps matters, as later ones use cookies, credentials and clients
// made earlier.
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
  // The first case has a bad key too, yet must be told about -data, so that check comes first. The
  // keys then miss by one byte either way (62 digits are 31 bytes, 66 are 33) or have the right
  // length with a digit that is not hexadecimal. The counts 0 and 1048577 lie just outside the two
  // ends of the range.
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
      {{"-data", dir.path().string()},
       {{"TARVO_CLOUD_SESSION_KEY", kSessionKey}, {"TARVO_CLOUD_USED_SIGNINS", "0"}},
       "tarvo: TARVO_CLOUD_USED_SIGNINS must be a count of sign-ins from 1 to 1048576\n"},
      {{"-data", dir.path().string()},
       {{"TARVO_CLOUD_SESSION_KEY", kSessionKey}, {"TARVO_CLOUD_USED_SIGNINS", "1048577"}},
       "tarvo: TARVO_CLOUD_USED_SIGNINS must be a count of sign-ins from 1 to 1048576\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testkit::tarvoBin(), "cloud"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::ProcessOptions o;
    o.env = c.env;
    auto r = runProcess(argv, o);
    EXPECT_EQ(r.status, 1) << c.want;
    // Only the end of the error output is compared, so lines logged before the refusal do no harm.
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

// A status of 0 means the request got no reply, as call returns a default Reply then.
struct Reply {
  int status = 0;
  http::Headers header;
  std::string body;
  // The value a Set-Cookie gives name; empty when none does.
  std::string cookie(std::string_view name) const {
    for (auto v : header.values("Set-Cookie")) {
      // The "=" in the prefix keeps "session" from matching "session-signin=". For "session=abc;
      // Path=/" the value starts at 8 and the ";" is at 11, so 11 - 7 - 1 = 3 characters are
      // taken. Without a ";" the count is huge and substr stops at the end of the text.
      if (v.starts_with(std::string(name) + "=")) return std::string(v.substr(name.size() + 1, v.find(';') - name.size() - 1));
    }
    return "";
  }
};

// Redirects come back as they are, which the sign-in test needs to read Location and Set-Cookie
// from a 303. A failed send is recorded as a test failure and the test goes on with an empty
// Reply.
Reply call(http::Client& hc, std::string method, std::string url, const http::Headers& header,
           std::string body = "") {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.header = header;
  req.body = std::move(body);
  auto res = hc.send(base::Context::background(), std::move(req));
  EXPECT_TRUE(res) << res.error().text();
  if (!res) return {};
  return {(*res)->status, (*res)->header, (*res)->readAll().value_or("")};
}

// What a browser's cookies cannot settle is settled by the backend: a session lasts
// 30 days from its sign-in, a sign-in's cookie is used up by its first callback,
// and a request with two Origins is from no origin it trusts.
TEST(CloudProcess, SessionsSignInsAndOriginsHoldOnTheServer) {
  World w;
  // No browser takes part in this test: a plain GET of the authorize address has to lead back to
  // the server as ada's account.
  w.id.control("POST", "tokens", {{"auto", "acct-ada"}});
  http::ClientOptions o;
  o.caFile = w.id.caFile();
  http::Client hc(o);
  const std::string base = w.cloud->base();
  const std::string account = base + "/tarvo.v1.CloudAccountService/GetCloudAccount";
  auto with = [](std::vector<std::pair<std::string, std::string>> fields) {
    http::Headers h;
    // add, not set, so that a name given twice goes out as two fields; the two Origins below
    // depend on it.
    for (auto& [k, v] : fields) h.add(k, v);
    return h;
  };

  // A session cookie as the backend seals it, of a sign-in days ago, with a token
  // the identity service still takes.
  auto session = [&](int days) {
    // The server runs with this same key, so it can open what is sealed here.
    auto sealer = base::Sealer::make(*base::hexDecode(kSessionKey));
    json j = {{"t", w.token()},
              {"i", base::formatRfc3339(std::chrono::system_clock::now() - std::chrono::hours(24 * days))}};
    return "session=" + base::base64UrlEncode(*sealer->seal(j.dump(), base));
  };
  // The days lie on either side of the 30-day limit. Both cookies carry a newly minted token, so
  // the refusal at 40 days can only come from the sign-in time in the cookie, 960 hours back.
  for (auto [days, signedIn] : {std::pair{29, true}, std::pair{40, false}}) {
    SCOPED_TRACE(days);
    const std::string cookie = session(days);
    auto got = call(hc, "POST", account, with({{"Cookie", cookie}, {"Content-Type", "application/json"}}), "{}");
    EXPECT_EQ(got.status, signedIn ? 200 : 401) << got.body;
    // This address answers with JSON for an expired session too, saying signed_in is false.
    auto me = json::parse(call(hc, "GET", base + "/auth/me", with({{"Cookie", cookie}})).body);
    EXPECT_EQ(me["signed_in"], signedIn) << me;
  }

  // The same "-signin" cookie with a fresh code from the same authorize address.
  auto start = call(hc, "GET", base + "/auth/signin", {});
  ASSERT_EQ(start.status, 303);
  const std::string signin = "session-signin=" + start.cookie("session-signin");
  const std::string authorize(start.header.get("Location"));
  // Every call asks the authorize address again and so brings a new code. The refusal of the
  // second callback can then not be put down to a used code, only to the used cookie.
  auto back = [&] { return std::string(call(hc, "GET", authorize, {}).header.get("Location")); };
  auto first = call(hc, "GET", back(), with({{"Cookie", signin}}));
  ASSERT_EQ(first.status, 303) << first.body;
  const std::string signedIn = "session=" + first.cookie("session");
  auto replayed = call(hc, "GET", back(), with({{"Cookie", signin}}));
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(replayed.body, "this sign-in did not start here; start again\n");
  // The refused callback must not hand out a session either.
  EXPECT_EQ(replayed.cookie("session"), "");

  // Two Origins, ours first: refused by the sign-in start, the gate and the sign-out.
  const auto two = with({{"Origin", base}, {"Origin", "https://evil.example"}, {"Cookie", signedIn},
                         {"Content-Type", "application/json"}});
  // Our origin comes first in these requests, so a check that read just the first field would let
  // them through.
  auto begin = call(hc, "POST", base + "/tarvo.v1.CloudAccountService/BeginCloudSignIn", two,
                    R"({"deviceName":"studio"})");
  EXPECT_EQ(begin.status, 403);
  EXPECT_EQ(begin.body, "origin refused\n");
  // The session cookie is a good one, as the 200 with a single Origin shows below, so this 403 is
  // about the origins.
  EXPECT_EQ(call(hc, "POST", account, two, "{}").status, 403);
  auto out = call(hc, "POST", base + "/auth/signout", two);
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(out.body, "sign-out must come from this site\n");
  // A refused sign-out that still set a cookie could end the session in the browser.
  EXPECT_TRUE(out.header.values("Set-Cookie").empty());
  // Ours alone still works.
  const auto ours = with({{"Origin", base}, {"Cookie", signedIn}, {"Content-Type", "application/json"}});
  // Comes before the sign-out, and shows that the refused one left the session working.
  EXPECT_EQ(call(hc, "POST", account, ours, "{}").status, 200);
  EXPECT_EQ(call(hc, "POST", base + "/auth/signout", ours).status, 303);
  EXPECT_EQ(w.cloud->stop(), 0) << w.cloud->log();
}

TEST(CloudProcess, BrowserConfirmsDeviceSignIn) {
  TARVO_NEED_PEER();
  TARVO_NEED_BROWSER();
  World w;
  App app(w.cloud->base());
  // The angle brackets must reach the page as text: taken as markup, "<mac>" would be missing from
  // the question checked below.
  json begun = app({{"op", "begin"}, {"name", "studio <mac>"}});
  ASSERT_TRUE(begun.contains("url")) << begun;
  testkit::Browser browser;
  auto signIn = browser.go(begun["url"]);
  ASSERT_TRUE(signIn["url"].get<std::string>().starts_with(w.id.url() + "/authorize?")) << signIn;
  auto confirm = browser.click("#as-ada");
  // The attempt in the address ties this page to the one the app began.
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
  // The credential is a prefix and two groups of 64 hexadecimal digits; the first group is the
  // client's ID, which the next test cuts out.
  EXPECT_TRUE(RE2::FullMatch(cred["token"].get<std::string>(), "tarvocloud_[0-9a-f]{64}_[0-9a-f]{64}")) << cred;
  EXPECT_EQ(cred["handle"], "ada");
  EXPECT_EQ(app({{"op", "me"}})["account"], "acct-ada");
  // The page of an attempt already used says so.
  EXPECT_EQ(browser.go(confirm["url"])["status"], 400);
}

// One client goes through its whole life here: approved, registered, given an update and revoked.
// The steps build on each other and cannot be reordered freely.
TEST(CloudProcess, DesktopAppRelayUpdatesAndRevocation) {
  TARVO_NEED_PEER();
  World w;
  // The digest is published in capitals and expected in small letters further down, so the server
  // has to normalize it.
  w.feed.publish(json{{"version", "1.1.0"},
                      {"files",
                       {{"desktop-darwin-arm64", {{"file", "Tarvo-1.1.0.dmg"}, {"sha256", std::string(64, 'B')}}}}}}
                     .dump());
  App app(w.cloud->base());
  ASSERT_TRUE(app({{"op", "begin"}, {"name", "studio"}}).contains("attempt"));
  // Approves with an identity token directly, so this test needs no browser.
  EXPECT_EQ(app({{"op", "approve"}, {"token", w.token()}})["outcome"], "ok");
  json cred = app({{"op", "poll"}});
  std::string credential = cred["token"];
  // "tarvocloud_" is 11 characters long, so this takes the 64 digits up to the next "_".
  std::string id = credential.substr(11, 64);
  EXPECT_EQ(app({{"op", "register"}})["client"], id);
  EXPECT_EQ(app({{"op", "list"}})["ids"], json::array({id}));

  json printers = app({{"op", "printers"}});
  EXPECT_EQ(printers["outcome"], "ok") << printers;
  // An account's folder is named by the SHA-256 of its ID in hexadecimal, not by the ID itself.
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
  // Repeating an operation ID with the same request must give the same answer, and the single feed
  // read checked next shows that the repeat did not fetch the release again.
  EXPECT_EQ(app({{"op", "update"}, {"operation", "push-1"}}), pushed);
  EXPECT_EQ(w.feed.reads(), 1);
  // Naming the one client there is still makes it a different request, and an operation ID cannot
  // be used for two.
  json reused = app({{"op", "update"}, {"operation", "push-1"}, {"ids", json::array({id})}});
  EXPECT_EQ(reused["outcome"], "FailedPrecondition");
  EXPECT_EQ(reused["message"], "operation ID already used");

  // The gate: another origin, then the identity service out of reach.
  std::string procedure = w.cloud->base() + "/tarvo.v1.CloudAccountService/GetCloudAccount";
  // The credential is still valid here, so the foreign Origin alone is what turns the call away.
  EXPECT_EQ(post(procedure, {{"Authorization", "Bearer " + credential}, {"Origin", "https://elsewhere.example"}}), 403);
  EXPECT_EQ(post(procedure, {{"Authorization", "Bearer " + w.token()}}), 200);
  std::string unseen = w.token();
  w.id.mode("down");
  EXPECT_EQ(post(procedure, {{"Authorization", "Bearer " + unseen}}), 503);
  w.id.mode("ok");

  // The watch is opened before the revocation, whose answer must then report something other than
  // "none" for it.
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
