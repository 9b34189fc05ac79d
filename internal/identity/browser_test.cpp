// A real browser through the sign-in: headless Chromium, driven over the DevTools
// protocol (tools/peers/cdp.mjs), against the small service of testservice.h and the
// identity stand-in, over http on localhost and over https (a socat TLS front).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/text.h"
#include "internal/identity/testservice.h"
#include "internal/testkit/browser.h"
#include "internal/testkit/testkit.h"

namespace tarvo::identity {
namespace {

namespace fs = std::filesystem;

using testkit::Browser;
using testkit::Child;

std::string why() { return testkit::browserMissing(); }

#define NEED_BROWSER()                          \
  if (auto why_ = why(); !why_.empty()) {       \
    if (testkit::onCI()) FAIL() << why_;        \
    GTEST_SKIP() << why_;                       \
  }

int whoamis(Service& s) { return s.seen("GET /v1/whoami"); }

// The road of a person: a guarded page sends them to sign in, they sign in at the
// identity service, come back to the page, their page asks /auth/me, they sign out,
// and a later silent sign-in brings them back without a click.
void theRoad(Service& s, Browser& b, const std::string& cookie, bool secure) {
  s.id.control("POST", "tokens", {{"auto", nullptr}});
  auto signInPage = b.go(s.base() + "/app");
  EXPECT_TRUE(signInPage["url"].get<std::string>().starts_with(s.id.url() + "/authorize?")) << signInPage;
  EXPECT_NE(signInPage["text"].get<std::string>().find("Sign in to the identity service"), std::string::npos);
  json pending = b.cookie(cookie + "-signin");
  ASSERT_TRUE(pending.is_object());
  EXPECT_TRUE(pending["httpOnly"].get<bool>());
  EXPECT_EQ(pending["secure"].get<bool>(), secure);

  auto app = b.click("#as-ada");
  EXPECT_EQ(app["url"], s.base() + "/app");
  EXPECT_EQ(app["text"], "hello ada with token");
  json session = b.cookie(cookie);
  ASSERT_TRUE(session.is_object()) << "no " << cookie << " cookie";
  EXPECT_EQ(session["path"], "/");
  EXPECT_TRUE(session["httpOnly"].get<bool>());
  EXPECT_EQ(session["secure"].get<bool>(), secure);
  EXPECT_EQ(session["sameSite"], "Lax");
  EXPECT_FALSE(session["session"].get<bool>());
  double days = (session["expires"].get<double>() - static_cast<double>(realNowMs()) / 1000) / 86400;
  EXPECT_NEAR(days, 30, 0.01);
  EXPECT_TRUE(b.cookie(cookie + "-signin").is_null());

  // The who-cache: the page's own calls cost the identity service nothing more.
  for (int i = 0; i < 3; ++i) {
    auto me = b.fetch("/auth/me");
    EXPECT_EQ(me["status"], 200);
    json state = json::parse(me["text"].get<std::string>());
    EXPECT_EQ(state["signed_in"], true);
    EXPECT_EQ(state["handle"], "ada");
    EXPECT_EQ(state["groups"], json::array({"makers"}));
    EXPECT_EQ(state["signout"], "/auth/signout");
  }
  EXPECT_EQ(b.go(s.base() + "/makers")["text"], "the makers' page");
  EXPECT_EQ(whoamis(s), 1);

  auto front = b.go(s.base() + "/");
  EXPECT_NE(front["text"].get<std::string>().find("the farm's front page"), std::string::npos);
  auto out = b.click("#signout");
  EXPECT_EQ(out["url"], s.base() + "/");
  EXPECT_TRUE(b.cookie(cookie).is_null());
  json silent = b.cookie(cookie + "-silent");
  ASSERT_TRUE(silent.is_object());
  EXPECT_EQ(silent["value"], "1");
  EXPECT_TRUE(silent["session"].get<bool>());
  EXPECT_EQ(s.seen("POST /v1/signout"), 1);
  auto after = json::parse(b.fetch("/auth/me")["text"].get<std::string>());
  EXPECT_EQ(after, json({{"signed_in", false}, {"signin", "/auth/signin?dest=%2F"}}));

  // Still signed in at the identity service, a silent start comes back signed in.
  auto back = b.go(s.base() + "/auth/signin?prompt=none&dest=/app");
  EXPECT_EQ(back["url"], s.base() + "/app");
  EXPECT_EQ(back["text"], "hello ada with token");
  EXPECT_TRUE(b.cookie(cookie + "-silent").is_null());
  EXPECT_TRUE(b.cookie(cookie).is_object());
}

TEST(Browser, SignsInAndOutOverHttpOnLocalhost) {
  NEED_BROWSER();
  Service s(false, {}, [](uint16_t port) { return "http://localhost:" + std::to_string(port); });
  Browser b;
  theRoad(s, b, "session", false);

  // The refusals a browser meets.
  auto wrongState = b.go(s.base() + "/auth/callback?state=x&code=y");
  EXPECT_EQ(wrongState["status"], 400);
  EXPECT_EQ(wrongState["text"], "this sign-in did not start here; start again");

  // Signed out at the identity service (its own cookie gone), a silent sign-in is
  // refused there: the browser lands on the page it asked for, which asks it to sign in.
  b.run({{"op", "forget"}, {"name", "idsession"}, {"url", s.id.url() + "/"}});
  (void)b.go(s.base() + "/");  // the page it lands on is checked next
  (void)b.click("#signout");  // the page it lands on is checked next
  auto quiet = b.go(s.base() + "/auth/signin?prompt=none&dest=/app");
  EXPECT_TRUE(quiet["url"].get<std::string>().starts_with(s.id.url() + "/authorize?")) << quiet;
  EXPECT_TRUE(b.cookie("session").is_null());
  EXPECT_TRUE(b.cookie("session-silent").is_object());

  struct Refused {
    const char* what;
    json tokens;
  } refusals[] = {
      {"a token for another service", {{"audience", "https://elsewhere.example"}}},
      // A day ago: the service's clock stands at the test's start while the stand-in's runs on.
      {"an expired token", {{"expires_in", -86400}}},
  };
  for (const auto& r : refusals) {
    s.id.control("POST", "tokens", {{"audience", nullptr}, {"expires_in", nullptr}});
    s.id.control("POST", "tokens", r.tokens);
    b.run({{"op", "forget"}, {"name", "idsession"}, {"url", s.id.url() + "/"}});
    (void)b.go(s.base() + "/app");  // the page it lands on is checked next
    auto page = b.click("#as-ada");
    EXPECT_EQ(page["status"], 403) << r.what;
    EXPECT_EQ(page["text"], "that sign-in is not valid; start again") << r.what;
    EXPECT_TRUE(b.cookie("session").is_null()) << r.what;
    EXPECT_TRUE(s.id.control("GET", "tokens").back()["revoked"].get<bool>()) << r.what;
  }
  s.id.control("POST", "tokens", {{"audience", nullptr}, {"expires_in", nullptr}});

  // Signed in again (still signed in at the identity service: no click), then the
  // identity service goes away: 503, and the session stays.
  EXPECT_EQ(b.go(s.base() + "/app")["text"], "hello ada with token");
  s.clock_.advance(6min);
  s.id.mode("down");
  auto down = b.fetch("/auth/me");
  EXPECT_EQ(down["status"], 503);
  EXPECT_EQ(down["text"], "sign-in is unavailable; try again shortly\n");  // fetched: the body as sent
  auto page = b.go(s.base() + "/app");
  EXPECT_EQ(page["status"], 503);
  EXPECT_TRUE(b.cookie("session").is_object());
  s.id.mode("ok");
  EXPECT_EQ(b.go(s.base() + "/app")["text"], "hello ada with token");
}

TEST(Browser, SignsInAndOutOverHttpsWithHostCookies) {
  NEED_BROWSER();
  testkit::TempDir dir;
  auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto made = testkit::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::unique_ptr<Child> tls;
  Service s(true, {}, [&](uint16_t backend) {
    int port = testkit::freePort();
    tls = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/socat",
        "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" + cert + ",key=" + key +
            ",verify=0",
        "TCP:127.0.0.1:" + std::to_string(backend)});
    return "https://127.0.0.1:" + std::to_string(port);
  });
  ASSERT_TRUE(testkit::eventually([&] {
    return testkit::runProcess({"/usr/bin/curl", "-sk", "-o", "/dev/null", s.base() + "/auth/me"}).status == 0;
  })) << "the TLS front did not come up";
  Browser b;
  theRoad(s, b, "__Host-session", true);
}

}  // namespace
}  // namespace tarvo::identity
