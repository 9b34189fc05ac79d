// Tests only: a small service that mounts the browser routes, with a page behind
// require and one behind requireGroup, signing in at the identity stand-in; and a
// cookie jar and client to drive it over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/http/http.h"
#include "internal/identity/identity.h"
#include "tools/standins/standin.h"

namespace tarvo::identity {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kKey(32, 'k');
inline const base::Context bg = base::Context::background();

inline int64_t realNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline Config config(std::string identity, std::string base, std::string key = kKey, std::string callback = {}) {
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
  // https: the service calls itself https (its cookies say so) but is reached over
  // http. front, when given, is the origin the service is reached at, made from the
  // port it listens on (a TLS front, "localhost").
  explicit Service(bool https = false, Config more = {}, std::function<std::string(uint16_t)> front = {})
      : clock_(realNowMs()) {
    auto srv = http::Server::listen("127.0.0.1:0", [this](http::Request& r, http::ResponseWriter& w) { mux_.serve(r, w); });
    EXPECT_TRUE(srv) << srv.error().text();
    server_ = std::move(*srv);
    address_ = "http://127.0.0.1:" + std::to_string(server_->port());
    base_ = (https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_->port());
    if (front) base_ = front(server_->port());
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
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      // The client checks what arrived.
      (void)w.write("hello " + (who ? who->handle : "?") + (tokenFrom(r.ctx()).empty() ? " without" : " with") +
                    " token");
    }));
    mux_.handle("/makers", auth->requireGroup("makers", [](http::Request&, http::ResponseWriter& w) {
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      (void)w.write("the makers' page");  // the client checks what arrived
    }));
    // Any other page: one that can sign out.
    mux_.handle("/", [](http::Request&, http::ResponseWriter& w) {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      // The client checks what arrived.
      (void)w.write("<!doctype html><title>farm</title><p>the farm's front page</p>"
                    "<form method=post action=/auth/signout><button id=signout>Sign out</button></form>");
    });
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

inline std::string mint(Service& s, std::string audience, std::optional<int> expiresIn = std::nullopt,
                 std::string account = "acct-ada") {
  json arg = {{"account", account}, {"audience", audience}};
  if (expiresIn) arg["expires_in"] = *expiresIn;
  return s.id.control("POST", "mint", arg)["token"];
}

}  // namespace tarvo::identity
