#include "internal/identity/identity.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/url.h"
#include "internal/http/cookie.h"
#include "tools/standins/standin.h"

namespace tarvo::identity {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kKey(32, 'k');
const base::Context bg = base::Context::background();

int64_t realNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Config config(std::string identity, std::string base, std::string key = kKey, std::string callback = {}) {
  Config c;
  c.identityUrl = std::move(identity);
  c.baseUrl = std::move(base);
  c.key = std::move(key);
  c.callbackPath = std::move(callback);
  return c;
}

// A request made by hand, for the checks that take one.
struct FakeRequest : http::Request {
  FakeRequest(std::string cookieHeader = {}) {
    method = "GET";
    path = target = "/";
    if (!cookieHeader.empty()) header.set("Cookie", cookieHeader);
  }
  base::Result<size_t> read(char*, size_t) override { return size_t{0}; }
};

TEST(Auth, ConfigIsCheckedInOrder) {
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
    EXPECT_EQ((*a)->config().baseUrl, g.wantBase);
    EXPECT_EQ((*a)->config().identityUrl, "https://id.example");
    EXPECT_EQ((*a)->config().cookie, g.cookie);
    EXPECT_EQ((*a)->config().callbackPath, "/auth/callback");
    EXPECT_EQ((*a)->config().sessionTtl, std::chrono::hours(24 * 30));
    EXPECT_EQ((*a)->config().recheck, 5min);
  }
}

TEST(Auth, LocalPathsAndSignInAddresses) {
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
  EXPECT_EQ((*a)->signInUrl("/native/finish?attempt=ab12"), "/auth/signin?dest=%2Fnative%2Ffinish%3Fattempt%3Dab12");
  EXPECT_EQ((*a)->silentSignInUrl("/native/finish?attempt=ab12"),
            "/auth/signin?dest=%2Fnative%2Ffinish%3Fattempt%3Dab12&prompt=none");
  EXPECT_EQ((*a)->signInUrl("https://evil.example/"), "/auth/signin?dest=%2F");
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
  EXPECT_EQ(w.identity("github")->id, "1");
  EXPECT_FALSE(w.identity("GitHub"));
}

// A browser's cookies, kept by hand.
struct Jar {
  std::map<std::string, std::string> cookies;
  std::string header() const {
    std::string out;
    for (const auto& [k, v] : cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
    return out;
  }
  void take(const http::Headers& h) {
    for (auto line : h.values("Set-Cookie")) {
      std::string_view l = line;
      auto eq = l.find('='), semi = l.find(';');
      std::string name(l.substr(0, eq)), value(l.substr(eq + 1, semi - eq - 1));
      if (l.find("Max-Age=0") != std::string_view::npos) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }
};

struct Reply {
  int status = 0;
  http::Headers header;
  std::string body;
  // The Set-Cookie line of a cookie, or empty.
  std::string setCookie(std::string_view name) const {
    for (auto line : header.values("Set-Cookie")) {
      if (line.starts_with(std::string(name) + "=")) return std::string(line);
    }
    return {};
  }
  std::string location() const { return std::string(header.get("Location")); }
};

// A small service with the routes, a page behind require and one behind requireGroup,
// signing in at the identity stand-in.
class Service {
 public:
  explicit Service(bool https = false, Config more = {}) : clock_(realNowMs()) {
    auto srv = http::Server::listen("127.0.0.1:0", [this](http::Request& r, http::ResponseWriter& w) { mux_.serve(r, w); });
    EXPECT_TRUE(srv) << srv.error().text();
    server_ = std::move(*srv);
    address_ = "http://127.0.0.1:" + std::to_string(server_->port());
    base_ = (https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_->port());
    http::ClientOptions o;
    o.caFile = id.caFile();
    o.timeout = 10s;
    client_ = std::make_shared<http::Client>(o);
    Config cfg = std::move(more);
    cfg.identityUrl = id.url();
    cfg.baseUrl = base_;
    cfg.key = kKey;
    cfg.httpClient = client_;
    cfg.clock = &clock_;
    cfg.logger.emplace([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
    auto a = Auth::make(std::move(cfg));
    EXPECT_TRUE(a) << a.error().text();
    auth = std::move(*a);
    auth->routes(mux_);
    mux_.handle("/app", auth->require([](http::Request& r, http::ResponseWriter& w) {
      auto who = whoFrom(r.ctx());
      (void)w.write("hello " + (who ? who->handle : "?") + (tokenFrom(r.ctx()).empty() ? " without" : " with") +
                    " token");
    }));
    mux_.handle("/makers", auth->requireGroup("makers", [](http::Request&, http::ResponseWriter& w) {
      (void)w.write("the makers' page");
    }));
    id.control("POST", "tokens", {{"auto", "acct-ada"}});
  }
  ~Service() { server_->shutdown(); }

  Reply call(std::string method, std::string url, Jar* jar = nullptr, http::Headers extra = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = url.starts_with("/") ? address_ + url : url;
    req.header = std::move(extra);
    if (jar && !jar->cookies.empty()) req.header.set("Cookie", jar->header());
    auto res = client_->send(bg, std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    if (!res) return {};
    Reply out{(*res)->status, (*res)->header, (*res)->readAll().value_or("")};
    if (jar) jar->take(out.header);
    return out;
  }
  Reply get(std::string url, Jar* jar = nullptr, http::Headers extra = {}) {
    return call("GET", std::move(url), jar, std::move(extra));
  }

  // Starts a sign-in and follows it to the callback's address at this service.
  std::string startToCallback(Jar& jar, std::string_view startQuery = "dest=/app") {
    auto start = get("/auth/signin?" + std::string(startQuery), &jar);
    EXPECT_EQ(start.status, 303);
    auto page = get(start.location());  // the stand-in, as the browser would
    EXPECT_EQ(page.status, 303) << page.body;
    std::string back = page.location();
    EXPECT_TRUE(back.starts_with(base_ + "/auth/callback?")) << back;
    return back.substr(base_.size());
  }
  // A whole sign-in; the session cookie lands in jar.
  Reply signIn(Jar& jar, std::string_view startQuery = "dest=/app") {
    return get(startToCallback(jar, startQuery), &jar);
  }

  std::string sessionCookie() const { return auth->config().cookie; }
  const std::string& base() const { return base_; }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // The stand-in's requests to one path ("GET /v1/whoami").
  int seen(std::string_view methodPath) {
    int n = 0;
    for (const auto& e : id.log()) n += e["method"].get<std::string>() + " " + e["path"].get<std::string>() == methodPath;
    return n;
  }

  standins::Standin id{"identity"};
  base::FakeClock clock_;
  std::unique_ptr<Auth> auth;

 private:
  http::Mux mux_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_;
  std::string address_, base_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

std::string mint(Service& s, std::string audience, std::optional<int> expiresIn = std::nullopt,
                 std::string account = "acct-ada") {
  json arg = {{"account", account}, {"audience", audience}};
  if (expiresIn) arg["expires_in"] = *expiresIn;
  return s.id.control("POST", "mint", arg)["token"];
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
  EXPECT_GT(good->expiresAt, realNowMs() + 3500'000);

  auto noGroups = s.auth->whoToken(bg, mint(s, s.base(), std::nullopt, "acct-bob"));
  ASSERT_TRUE(noGroups);
  EXPECT_TRUE(noGroups->groups.empty());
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
  for (const auto& c : cases) {
    auto r = s.auth->whoToken(bg, c.token);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
    EXPECT_TRUE(base::is(r.error(), *c.kind)) << c.what;
  }

  std::string t = mint(s, s.base());
  struct Down {
    json mode;
    std::string want;
  } downs[] = {
      {{{"mode", "status"}, {"status", 500}}, "identity client: identity is unavailable: identity answered 500"},
      {{{"mode", "garbled"}}, "identity client: identity is unavailable: identity api: the answer is not JSON"},
      {{{"mode", "down"}}, ""},
  };
  for (const auto& d : downs) {
    s.id.control("POST", "mode", d.mode);
    auto r = s.auth->whoToken(bg, t);
    ASSERT_FALSE(r) << d.mode;
    EXPECT_TRUE(base::is(r.error(), ErrIdentityUnavailable)) << r.error().text();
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
  EXPECT_EQ(s.seen("GET /v1/whoami"), 1);
  s.clock_.advance(5min);  // exactly Recheck is still fresh
  ASSERT_TRUE(s.auth->whoToken(bg, t));
  EXPECT_EQ(s.seen("GET /v1/whoami"), 1);
  s.clock_.advance(1ms);
  ASSERT_TRUE(s.auth->whoToken(bg, t));
  EXPECT_EQ(s.seen("GET /v1/whoami"), 2);

  // A token refused once is asked about again: nothing of it was kept.
  std::string other = mint(s, "https://other.example");
  EXPECT_FALSE(s.auth->whoToken(bg, other));
  EXPECT_FALSE(s.auth->whoToken(bg, other));
  EXPECT_EQ(s.seen("GET /v1/whoami"), 4);
}

// An identity service in this process that knows every token: thousands of checks
// without a network.
class EveryToken : public http::Sender {
 public:
  explicit EveryToken(std::string audience) : audience_(std::move(audience)) {}
  base::Result<std::unique_ptr<http::ClientResponse>> send(const base::Context&, http::ClientRequest req) override {
    ++calls;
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
  base::FakeClock clock(realNowMs());
  auto service = std::make_shared<EveryToken>("http://localhost");
  auto cfg = config("https://id.example", "http://localhost");
  cfg.httpClient = service;
  cfg.clock = &clock;
  auto a = Auth::make(std::move(cfg));
  ASSERT_TRUE(a);
  auto& auth = **a;
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(auth.whoToken(bg, "t" + std::to_string(i)));
  clock.advance(1min);
  ASSERT_TRUE(auth.whoToken(bg, "one more"));  // more than 4096: a sweep, of nothing stale
  for (int i = 0; i < 4097; ++i) {
    auto w = auth.whoToken(bg, "t" + std::to_string(i));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->account, "acct-Bearer t" + std::to_string(i));
  }
  EXPECT_EQ(service->calls, 4098);

}

}  // namespace
}  // namespace tarvo::identity
