/*
 * Exercises Auth without its browser routes: which configurations are accepted, which return
 * addresses survive, and how a bearer token becomes a Who. Most token cases run against a Service,
 * where tokens are minted and failures switched on, and they compare the kind of an error as well
 * as its text, because callers branch on the kind. The cache is measured from outside, by counting
 * whoami requests while a fake clock moves. One case swaps the service for an in-process sender,
 * so that thousands of tokens can be checked quickly.
 */
#include "internal/identity/identity.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/identity/testservice.h"

namespace tarvo::identity {
namespace {

TEST(Auth, ConfigIsCheckedInOrder) {
  // From the third row on, each row breaks one rule and is good for the checks before it, so the
  // text shows which check answered. The base "///" counts as missing, because nothing is left of
  // it without its trailing slashes.
  struct Case {
    std::string identity, base, key, callback, want;
  } cases[] = {
      {"", "https://farm.example", kKey, "", "identity client: IdentityURL and BaseURL are required"},
      {"https://id.example", "///", kKey, "", "identity client: IdentityURL and BaseURL are required"},
      {"https://id.example", "https://farm.example/app", kKey, "",
       "identity client: BaseURL must be an origin like https://print.example.com"},
      {"https://id.example", "https://farm.example?x=1", kKey, "",
       "identity client: BaseURL must be an origin like https://print.example.com"},
      {"https://id.example", "farm.example", kKey, "",
       "identity client: BaseURL must be an origin like https://print.example.com"},
      {"https://id.example", "http://farm.example", kKey, "", "identity client: BaseURL must be https, or http on localhost"},
      {"https://id.example", "http://localhost.evil.example", kKey, "",
       "identity client: BaseURL must be https, or http on localhost"},
      {"https://id.example", "https://farm.example", std::string(31, 'k'), "",
       "identity client: Key must be exactly 32 bytes"},
      {"https://id.example", "https://farm.example", std::string(33, 'k'), "",
       "identity client: Key must be exactly 32 bytes"},
      {"https://id.example", "https://farm.example", kKey, "auth/cb", "identity client: CallbackPath must start with /"},
  };
  for (const auto& c : cases) {
    auto a = Auth::make(config(c.identity, c.base, c.key, c.callback));
    ASSERT_FALSE(a) << c.base;
    EXPECT_EQ(a.error().text(), c.want);
  }
  // The cookie's name follows the scheme: https gives the __Host- prefix, which browsers accept
  // only on Secure cookies, and http on localhost goes without it.
  struct Good {
    std::string base, wantBase, cookie;
  } good[] = {
      {"https://farm.example//", "https://farm.example", "__Host-session"},
      {"http://localhost:8876/", "http://localhost:8876", "session"},
      {"http://127.0.0.1", "http://127.0.0.1", "session"},
  };
  for (const auto& g : good) {
    auto a = Auth::make(config("https://id.example/", g.base));
    ASSERT_TRUE(a) << g.base << ": " << a.error().text();
    // Both addresses lose their trailing slashes, so that appending a path such as /authorize does
    // not double one.
    EXPECT_EQ((*a)->config().baseUrl, g.wantBase);
    EXPECT_EQ((*a)->config().identityUrl, "https://id.example");
    EXPECT_EQ((*a)->config().cookie, g.cookie);
    EXPECT_EQ((*a)->config().callbackPath, "/auth/callback");
    EXPECT_EQ((*a)->config().sessionTtl, std::chrono::hours(24 * 30));
    EXPECT_EQ((*a)->config().recheck, 5min);
  }
}

TEST(Auth, LocalPathsAndSignInAddresses) {
  // An address that could lead off this origin becomes "/". Percent-escapes are judged by what
  // they decode to: "/%2F/evil.example" would be three slashes and a host, and "%0A" a line break.
  // Text beyond ASCII passes unchanged unless it is a control character.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/app/queue?printer=p1#now", "/app/queue?printer=p1#now"},
      {"//evil.example/x", "/"},
      {"/%2F/evil.example", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example/app", "/"},
      {"javascript:alert(1)", "/"},
      {"app", "/"},
      {"/a\tb", "/"},
      {"/a\xc2\x85z", "/"},  // U+0085, a control character
      {"/a%0Ab", "/"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(localPath(in), want) << in;

  auto a = Auth::make(config("https://id.example", "https://farm.example"));
  ASSERT_TRUE(a);
  // The address is escaped as one value, so its own ? and = cannot end dest or add a parameter to
  // the sign-in route.
  EXPECT_EQ((*a)->signInUrl("/native/finish?attempt=ab12"), "/auth/signin?dest=%2Fnative%2Ffinish%3Fattempt%3Dab12");
  EXPECT_EQ((*a)->silentSignInUrl("/native/finish?attempt=ab12"),
            "/auth/signin?dest=%2Fnative%2Ffinish%3Fattempt%3Dab12&prompt=none");
  EXPECT_EQ((*a)->signInUrl("https://evil.example/"), "/auth/signin?dest=%2F");
  // Entries are filed under the token's digest in hex, not under the token itself.
  EXPECT_EQ(cacheKey("t"), base::sha256Hex("t"));
}

TEST(Auth, WhoMethods) {
  Who w;
  w.groups = {"makers", "night"};
  w.identities = {{"github", "1", "ada-gh"}, {"discord", "2", "ada#1"}, {"github", "3", "second"}};
  EXPECT_TRUE(w.in("makers"));
  EXPECT_FALSE(w.in("Makers"));
  EXPECT_FALSE(w.in("make"));
  ASSERT_TRUE(w.identity("github"));
  // Two entries are called "github"; the first in the list wins, so the id is "1" and not "3".
  // Names compare exactly, case included.
  EXPECT_EQ(w.identity("github")->id, "1");
  EXPECT_FALSE(w.identity("GitHub"));
}

TEST(Auth, WhoTokenAnswersAndRefusals) {
  Service s;
  auto good = s.auth->whoToken(bg, mint(s, s.base(), 3600));
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->account, "acct-ada");
  EXPECT_EQ(good->handle, "ada");
  EXPECT_EQ(good->groups, std::vector<std::string>{"makers"});
  ASSERT_EQ(good->identities.size(), 1u);
  EXPECT_EQ(good->identities[0].handle, "ada-gh");
  ASSERT_TRUE(good->avatar);
  EXPECT_EQ(good->avatar->source, "github");
  EXPECT_FALSE(good->tokenId.empty());
  // An hour of life, less 100 s of slack for the time the test itself takes.
  EXPECT_GT(good->expiresAt, realNowMs() + 3500'000);

  auto noGroups = s.auth->whoToken(bg, mint(s, s.base(), std::nullopt, "acct-bob"));
  ASSERT_TRUE(noGroups);
  EXPECT_TRUE(noGroups->groups.empty());
  // Zero stands for a token without an expiry; the callback relies on it to leave the session's
  // life uncut.
  EXPECT_EQ(noGroups->expiresAt, 0);

  struct Case {
    const char* what;
    std::string token;
    std::string want;
    const base::Error* kind;
  } cases[] = {
      {"empty", "", "identity client: not signed in", &ErrNotSignedIn},
      {"unknown to the service", "idt_nobody", "identity client: not signed in", &ErrNotSignedIn},
      {"another service's", mint(s, "https://other.example"),
       R"(identity client: not signed in: token audience is "https://other.example", not this service)",
       &ErrNotSignedIn},
      {"expired", mint(s, s.base(), -60), "identity client: not signed in: token expired", &ErrNotSignedIn},
  };
  // The rows share one kind although some texts add a reason: to a caller, each of these tokens
  // means nobody is signed in.
  for (const auto& c : cases) {
    auto r = s.auth->whoToken(bg, c.token);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
    EXPECT_TRUE(base::is(r.error(), *c.kind)) << c.what;
  }

  std::string t = mint(s, s.base());
  // An empty want marks the mode for which only the start of the text is compared.
  struct Down {
    json mode;
    std::string want;
  } downs[] = {
      {{{"mode", "status"}, {"status", 500}}, "identity client: identity is unavailable: identity answered 500"},
      {{{"mode", "garbled"}}, "identity client: identity is unavailable: identity api: the answer is not JSON"},
      {{{"mode", "down"}}, ""},
  };
  {
    // A slow service is bounded by the caller's context.
    s.id.control("POST", "mode", {{"mode", "slow"}, {"seconds", 20}, {"path", "/v1/whoami"}});
    // 300 ms against 20 s: the deadline has to end the call, and running out of time counts as an
    // outage, not as a refusal of the token.
    auto [ctx, cancel] = base::Context::withTimeout(bg, 300ms);
    auto r = s.auth->whoToken(ctx, t);  // the service would answer well, after 20 s
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrIdentityUnavailable)) << r.error().text();
  }
  // No answer for t has been kept so far, so each round has to reach the service.
  for (const auto& d : downs) {
    s.id.control("POST", "mode", d.mode);
    auto r = s.auth->whoToken(bg, t);
    ASSERT_FALSE(r) << d.mode;
    EXPECT_TRUE(base::is(r.error(), ErrIdentityUnavailable)) << r.error().text();
    // The two kinds must stay apart: /auth/me answers 503 for an outage but tells the page it is
    // signed out for a refusal.
    EXPECT_FALSE(base::is(r.error(), ErrNotSignedIn));
    if (!d.want.empty()) {
      EXPECT_EQ(r.error().text(), d.want);
    } else {
      EXPECT_TRUE(r.error().text().starts_with("identity client: identity is unavailable: GET ")) << r.error().text();
    }
  }
}

TEST(Auth, TheWhoCacheSavesCalls) {
  Service s;
  std::string t = mint(s, s.base());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.auth->whoToken(bg, t));
  // The first call asks the service; the other two are answered from the cache.
  EXPECT_EQ(s.seen("GET /v1/whoami"), 1);
  s.clock_.advance(5min);  // exactly Recheck is still fresh
  ASSERT_TRUE(s.auth->whoToken(bg, t));
  EXPECT_EQ(s.seen("GET /v1/whoami"), 1);
  // One millisecond past the five minutes makes the entry stale, and the count goes from 1 to 2.
  s.clock_.advance(1ms);
  ASSERT_TRUE(s.auth->whoToken(bg, t));
  EXPECT_EQ(s.seen("GET /v1/whoami"), 2);

  // A token refused once is asked about again: nothing of it was kept.
  std::string other = mint(s, "https://other.example");
  EXPECT_FALSE(s.auth->whoToken(bg, other));
  EXPECT_FALSE(s.auth->whoToken(bg, other));
  // The 2 from before, plus one request for each refusal.
  EXPECT_EQ(s.seen("GET /v1/whoami"), 4);
}

// An identity service in this process that knows every token: thousands of checks
// without a network.
class EveryToken : public http::Sender {
 public:
  // The audience has to equal the BaseURL of the Auth under test, or whoToken refuses the answers.
  explicit EveryToken(std::string audience) : audience_(std::move(audience)) {}
  base::Result<std::unique_ptr<http::ClientResponse>> send(const base::Context&, http::ClientRequest req) override {
    ++calls;
    // The account repeats the whole Authorization header, so an answer filed under the wrong token
    // would show: "t7" gives "acct-Bearer t7".
    json me = {{"account", "acct-" + std::string(req.header.get("Authorization"))},
               {"handle", "h"},
               {"token", {{"id", "x"}, {"audience", audience_}, {"created_at", "2026-01-02T03:04:05Z"}}}};
    return std::unique_ptr<http::ClientResponse>(new Canned(me.dump()));
  }
  std::atomic<int> calls{0};

 private:
  struct Canned : http::ClientResponse {
    explicit Canned(std::string body) : body_(std::move(body)) {
      status = 200;
      header.set("Content-Type", "application/json");
    }
    base::Result<size_t> read(char* buf, size_t n) override {
      // at_ never passes the end of the body, so the subtraction cannot wrap. Once everything is
      // read k is 0, which tells the reader that the body is over.
      size_t k = std::min(n, body_.size() - at_);
      std::copy_n(body_.data() + at_, k, buf);
      at_ += k;
      return k;
    }
    std::string body_;
    size_t at_ = 0;
  };
  std::string audience_;
};

TEST(Auth, TheWhoCacheKeepsEveryFreshEntry) {
  // Declared before the Auth that is given its address, and therefore destroyed after it.
  base::FakeClock clock(realNowMs());
  auto service = std::make_shared<EveryToken>("http://localhost");
  auto cfg = config("https://id.example", "http://localhost");
  cfg.httpClient = service;
  cfg.clock = &clock;
  auto a = Auth::make(std::move(cfg));
  ASSERT_TRUE(a);
  auto& auth = **a;
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(auth.whoToken(bg, "t" + std::to_string(i)));
  // One minute is well inside the five-minute recheck, so the entries made above are still fresh
  // when the sweep runs.
  clock.advance(1min);
  ASSERT_TRUE(auth.whoToken(bg, "one more"));  // more than 4096: a sweep, of nothing stale
  for (int i = 0; i < 4097; ++i) {
    auto w = auth.whoToken(bg, "t" + std::to_string(i));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->account, "acct-Bearer t" + std::to_string(i));
  }
  // 4097 tokens and "one more" make 4098 requests. The second pass adds none; an entry lost in the
  // sweep would have raised the count.
  EXPECT_EQ(service->calls, 4098);

}

}  // namespace
}  // namespace tarvo::identity
