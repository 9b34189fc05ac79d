#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "internal/base/crypto.h"
#include "internal/base/seal.h"
#include "internal/base/url.h"
#include "internal/identity/testservice.h"

namespace tarvo::identity {
namespace {

// The keys of a query in their order.
std::vector<std::string> keysOf(std::string_view query) {
  std::vector<std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    // Without a further & the position is npos and the part is all that remains; a part without =
    // is likewise taken whole. "a=1&b" gives "a" and "b".
    auto part = query.substr(0, amp);
    out.emplace_back(part.substr(0, part.find('=')));
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return out;
}

// A sealed cookie opened as the service would, with the test's key.
json opened(std::string_view value, const std::string& base) {
  auto raw = base::base64UrlDecode(value);
  EXPECT_TRUE(raw);
  // The origin is passed in along with the sealed bytes, so a cookie sealed for another origin
  // fails to open. The fallbacks here and below let a failure show as an expectation and a null
  // value instead of reading an empty result.
  auto plain = base::Sealer::make(kKey)->open(raw.value_or(""), base);
  EXPECT_TRUE(plain) << "the cookie does not open for " << base;
  return json::parse(plain.value_or("null"));
}

// True if a single log line contains the text, so one text can pin level, message and error
// together.
bool logged(Service& s, std::string_view text) {
  for (const auto& l : s.logs()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Routes, StartingASignIn) {
  Service s;
  Jar jar;
  auto r = s.get("/auth/signin?dest=%2Fapp%3Fq%3D1", &jar);
  ASSERT_EQ(r.status, 303);
  auto to = base::parseUrl(r.location());
  ASSERT_TRUE(to);
  EXPECT_EQ(to->scheme + "://" + to->host + to->path, s.id.url() + "/authorize");
  // The order is part of the expectation, which is why the keys are compared as a list and not
  // looked up one by one.
  EXPECT_EQ(keysOf(to->rawQuery), (std::vector<std::string>{"code_challenge", "redirect_uri", "state"}));
  EXPECT_EQ(base::queryValue(to->rawQuery, "redirect_uri"), s.base() + "/auth/callback");
  std::string line = r.setCookie("session-signin");
  // 600 s is the life of a sign-in attempt; the server holds to the same limit by its own clock,
  // whatever the browser does.
  EXPECT_TRUE(line.ends_with("; Path=/; Max-Age=600; HttpOnly; SameSite=Lax")) << line;
  // An ordinary sign-in leaves the silent marker alone; only prompt=none sets it.
  EXPECT_EQ(r.setCookie("session-silent"), "");
  json pending = opened(jar.cookies["session-signin"], s.base());
  // The state in the cookie must be the one in the address, because the callback compares the two.
  // In the sealed value "s" is the state, "v" the verifier and "d" the destination, and "n"
  // appears just for a silent attempt.
  EXPECT_EQ(pending["s"], base::queryValue(to->rawQuery, "state"));
  EXPECT_EQ(pending["d"], "/app?q=1");
  EXPECT_FALSE(pending.contains("n"));
  std::string verifier = pending["v"];
  // Unpadded base64url carries 6 bits a character: 32 random bytes are 256 bits and need 43
  // characters, and the 16 bytes of the state are 128 bits and need 22.
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(pending["s"].get<std::string>().size(), 22u);
  // Only the verifier's hash travels in the address; the verifier itself stays in the sealed
  // cookie until the exchange.
  EXPECT_EQ(base::queryValue(to->rawQuery, "code_challenge"), base::base64UrlEncode(base::sha256(verifier)));

  Jar silent;
  auto q = s.get("/auth/signin?prompt=none&dest=https://evil.example/x", &silent);
  auto sto = base::parseUrl(q.location());
  ASSERT_TRUE(sto);
  EXPECT_EQ(keysOf(sto->rawQuery), (std::vector<std::string>{"code_challenge", "prompt", "redirect_uri", "state"}));
  EXPECT_EQ(base::queryValue(sto->rawQuery, "prompt"), "none");
  // No Max-Age here, so the marker lasts as long as the browser's session. It is set at the start,
  // before the outcome is known, so that a failed silent attempt is not repeated on every page.
  EXPECT_EQ(q.setCookie("session-silent"), "session-silent=1; Path=/; HttpOnly; SameSite=Lax");
  json sp = opened(silent.cookies["session-signin"], s.base());
  EXPECT_EQ(sp["n"], true);
  // The foreign destination was replaced before sealing, so the cookie never holds it.
  EXPECT_EQ(sp["d"], "/");
  EXPECT_NE(sp["s"], pending["s"]);
}

TEST(Routes, ASignInOverHttpOnLocalhost) {
  Service s;
  Jar jar;
  auto done = s.signIn(jar);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location(), "/app");
  std::string session = done.setCookie("session");
  // 30 days of 86,400 s are 2,592,000 s; the token has no expiry of its own that would shorten
  // this.
  EXPECT_TRUE(session.ends_with("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax")) << session;
  // The callback removes the attempt's cookie in the same response that sets the session.
  EXPECT_EQ(done.setCookie("session-signin"), "session-signin=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  ASSERT_TRUE(jar.cookies.contains("session"));
  EXPECT_FALSE(jar.cookies.contains("session-signin"));
  json sealed = opened(jar.cookies["session"], s.base());
  EXPECT_TRUE(sealed["t"].get<std::string>().starts_with("idt_"));
  // The sealed session also carries a time, beside the token in "t".
  EXPECT_TRUE(base::parseRfc3339(sealed["i"].get<std::string>()));

  auto exchange = s.id.log();
  bool sawExchange = false;
  // The exchange has to name the same redirect address as the authorize request, and it carries no
  // Authorization header: the code and the verifier speak for it.
  for (const auto& e : exchange) {
    if (e["path"] != "/v1/exchange") continue;
    sawExchange = true;
    json body = json::parse(e["body"].get<std::string>());
    EXPECT_EQ(body["redirect_uri"], s.base() + "/auth/callback");
    EXPECT_EQ(e["authorization"], "");
  }
  EXPECT_TRUE(sawExchange);

  // The first page of the session needs no identity call: the callback's answer is remembered.
  auto page = s.get("/app", &jar);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "hello ada with token");
  // The single request is the one the callback made itself before it set the session.
  EXPECT_EQ(s.seen("GET /v1/whoami"), 1);

  auto me = s.get("/auth/me", &jar);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(me.header.get("Content-Type"), "application/json; charset=utf-8");
  // Compared as raw text, since the order of the keys and the closing newline belong to the
  // answer.
  EXPECT_EQ(me.body,
            R"({"account":"acct-ada","avatar":{"ID":"av1","Width":64,"Height":64,"Source":"github"},)"
            R"("groups":["makers"],"handle":"ada","signed_in":true,"signout":"/auth/signout"})"
            "\n");
  EXPECT_EQ(s.get("/makers", &jar).status, 200);

  // The session opens only for the origin it was sealed for.
  FakeRequest here("session=" + jar.cookies["session"]);
  EXPECT_TRUE(s.auth->check(here));
  // Same identity service, other origin: the cookie does not open there, and that reads as not
  // signed in, not as a failure.
  auto elsewhere = Auth::make(config(s.id.url(), "http://localhost:1"));
  ASSERT_TRUE(elsewhere);
  auto refused = (*elsewhere)->check(here);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrNotSignedIn));
  // A cookie cut short is refused in the same quiet way.
  FakeRequest cut("session=" + jar.cookies["session"].substr(0, 15));
  EXPECT_FALSE(s.auth->check(cut));
}

TEST(Routes, SessionsLastNoLongerThanTheirTokenAndUseHostCookiesOverHttps) {
  Service s(/*https=*/true);
  // The token gets an hour, far less than the 30-day session, so the callback has to take the
  // shorter of the two for the cookie.
  s.id.control("POST", "tokens", {{"expires_in", 3600}, {"auto", "acct-bob"}});
  Jar jar;
  auto done = s.signIn(jar);
  ASSERT_EQ(done.status, 303) << done.body;
  std::string line = done.setCookie("__Host-session");
  ASSERT_FALSE(line.empty());
  EXPECT_TRUE(line.ends_with("; HttpOnly; Secure; SameSite=Lax")) << line;
  // The 8 skips "Max-Age=" itself, and the number ends at the next semicolon.
  auto maxAge = line.substr(line.find("Max-Age=") + 8);
  int64_t seconds = base::parseInt(maxAge.substr(0, maxAge.find(';'))).value_or(0);
  EXPECT_LE(seconds, 3600);
  // Time passes between minting and sealing, so the value may fall a little below 3600; 100 s is
  // the slack. A line without a number would give 0 and fail here.
  EXPECT_GT(seconds, 3500);
  EXPECT_EQ(done.setCookie("__Host-session-signin"),
            "__Host-session-signin=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(s.get("/app", &jar).body, "hello bob with token");
  // Bob is signed in but in no group, so this is a 403 and not a request to sign in.
  auto member = s.get("/makers", &jar);
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.body, "this needs membership of makers\n");
  EXPECT_EQ(member.header.get("Cache-Control"), "no-store");
}

TEST(Routes, CallbackRefusals) {
  Service s;
  {
    // A state that differs by one character uses the attempt up.
    Jar jar;
    std::string back = s.startToCallback(jar);
    // The 6 steps over "state=" to the first character of the value, which is then swapped for a
    // different one.
    auto at = back.find("state=") + 6;
    std::string bent = back;
    bent[at] = bent[at] == 'A' ? 'B' : 'A';
    auto r = s.get(bent, &jar);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "this sign-in did not start here; start again\n");
    EXPECT_EQ(r.header.get("Cache-Control"), "no-store");
    EXPECT_EQ(r.setCookie("session-signin"), "session-signin=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    // The untouched address fails too: the first callback removed the cookie from the jar, and
    // without it nothing ties the state to this browser.
    auto again = s.get(back, &jar);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "this sign-in did not start here; start again\n");
    EXPECT_EQ(again.setCookie("session-signin"), "");  // no usable cookie: nothing to remove
    EXPECT_FALSE(jar.cookies.contains("session"));
  }
  {
    // Not signed in at the identity service, a silent attempt comes back without a session.
    s.id.control("POST", "tokens", {{"auto", nullptr}});
    Jar jar;
    std::string back = s.startToCallback(jar, "prompt=none&dest=/app");
    EXPECT_NE(back.find("error=login_required"), std::string::npos);
    auto r = s.get(back, &jar);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.location(), "/app");
    EXPECT_FALSE(jar.cookies.contains("session"));
    // The marker outlives the failed attempt, since the callback clears it only after a sign-in
    // that succeeds. While it is there, /auth/me offers no silent sign-in.
    EXPECT_EQ(jar.cookies["session-silent"], "1");
    s.id.control("POST", "tokens", {{"auto", "acct-ada"}});
  }
  {
    // The same answer to an attempt that was not silent is no sign-in.
    Jar jar;
    auto start = s.get("/auth/signin?dest=/app", &jar);
    auto state = base::queryValue(base::parseUrl(start.location())->rawQuery, "state");
    // State and cookie are good here. The error is heeded only for a silent attempt, so the
    // callback goes on to look for a code and finds none.
    auto r = s.get("/auth/callback?state=" + state + "&error=login_required", &jar);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "no code; start again\n");
  }
  // An empty log and a false revoked mean that the row checks nothing there, not that nothing was
  // logged or revoked.
  struct Case {
    const char* what;
    json tokens, mode, answers;
    int status;
    std::string body, log;
    bool revoked;
  } cases[] = {
      {"a token for another service", {{"audience", "https://other.example"}}, {{"mode", "ok"}}, json::array(), 403,
       "that sign-in is not valid; start again\n", "level=WARN msg=\"identity client: refused a sign-in\"", true},
      // A day ago: the service's clock stands at the test's start while the stand-in's runs on.
      {"an expired token", {{"expires_in", -86400}}, {{"mode", "ok"}}, json::array(), 403,
       "that sign-in is not valid; start again\n", "token expired", true},
      {"an exchange the service refuses", json::object(), {{"mode", "ok"}},
       json::array({{{"path", "/v1/exchange"}, {"status", 400}, {"body", R"({"error":"no"})"}}}), 403,
       "that sign-in is not valid; start again\n", "", false},
      {"an exchange the service answers oddly", json::object(), {{"mode", "ok"}},
       json::array({{{"path", "/v1/exchange"}, {"status", 201}, {"body", R"({"token":""})"}}}), 403,
       "that sign-in is not valid; start again\n", "", false},
      {"no exchange", json::object(), {{"mode", "down"}, {"path", "/v1/exchange"}}, json::array(), 502,
       "sign-in is unavailable; try again\n", "level=ERROR msg=\"identity client: exchange\"", false},
      {"no check of the new token", json::object(), {{"mode", "status"}, {"status", 500}, {"path", "/v1/whoami"}},
       json::array(), 502, "sign-in is unavailable; try again\n",
       "level=ERROR msg=\"identity client: whoami after exchange\" error=\"identity client: identity is unavailable: "
       "identity answered 500\"",
       false},
  };
  for (const auto& c : cases) {
    // Audience and expiry set by one row would leak into the next, so they are cleared before the
    // row's own settings are applied.
    s.id.control("POST", "tokens", {{"audience", nullptr}, {"expires_in", nullptr}});
    s.id.control("POST", "tokens", c.tokens);
    s.id.control("POST", "answers", c.answers);
    Jar jar;
    std::string back = s.startToCallback(jar);
    // Switched only after the way to the callback is complete, so that the failure hits the
    // exchange or the whoami request and not the start of the sign-in.
    s.id.control("POST", "mode", c.mode);
    auto r = s.get(back, &jar);
    // Restored before the token list is read and before the next row starts.
    s.id.mode("ok");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_FALSE(jar.cookies.contains("session")) << c.what;
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(s, c.log)) << c.what;
    }
    auto issued = s.id.control("GET", "tokens");
    if (c.revoked) {
      // The refused token does not stay valid at the identity service.
      ASSERT_FALSE(issued.empty());
      // The newest token is last in the list, and it is the one this row's exchange produced.
      EXPECT_TRUE(issued.back()["revoked"].get<bool>()) << c.what;
      // Exactly one request, naming that token's id: the callback neither forgets the revocation
      // nor repeats it.
      EXPECT_EQ(s.seen("DELETE /v1/tokens/" + issued.back()["id"].get<std::string>()), 1) << c.what;
    }
  }
}

// The server keeps the lifetimes itself: a session ends 30 days after its sign-in
// and a sign-in's cookie works for one callback within 600 s, whatever the browser
// keeps.
TEST(Routes, SessionsAndSignInsLastTheirLifeOnTheServer) {
  Service s;
  Jar jar;
  ASSERT_EQ(s.signIn(jar).status, 303);
  const std::string session = jar.cookies["session"];
  // The limit itself still counts as inside. The remembered answer is long stale by now, so this
  // page also asks the identity service again.
  s.clock_.advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(s.get("/app", &jar).status, 200) << "30 days to the millisecond";
  s.clock_.advance(std::chrono::milliseconds(1));
  auto old = s.get("/app", &jar);
  EXPECT_EQ(old.status, 401);
  // The page route clears the expired cookie along with its 401.
  EXPECT_EQ(old.setCookie("session"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The cookie kept elsewhere, its token still valid at the identity service.
  FakeRequest kept("session=" + session);
  auto refused = s.auth->check(kept);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::is(refused.error(), ErrNotSignedIn));

  // The same "-signin" cookie again, with a fresh code from the same address.
  Jar first;
  auto start = s.get("/auth/signin?dest=/app", &first);
  const std::string signin = first.cookies["session-signin"];
  // Each call follows the same authorize address again and so gets a new code for the same state
  // and challenge. Cutting off the origin leaves a path that s.get can take.
  auto back = [&] { return s.get(start.location()).location().substr(s.base().size()); };
  ASSERT_EQ(s.get(back(), &first).status, 303);
  Jar replay;
  // This jar holds just the saved cookie, as if copied before the first callback removed it.
  // State, challenge and code are all good, so only the server's record of used sign-ins can
  // refuse it.
  replay.cookies["session-signin"] = signin;
  auto again = s.get(back(), &replay);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "this sign-in did not start here; start again\n");
  EXPECT_FALSE(replay.cookies.contains("session"));

  // A sign-in finished after its 600 s.
  Jar late;
  std::string lateBack = s.startToCallback(late);
  // 600,001 ms is one millisecond past the 600 s of the attempt.
  s.clock_.advance(std::chrono::milliseconds(600'001));
  auto r = s.get(lateBack, &late);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "this sign-in did not start here; start again\n");
  EXPECT_FALSE(late.cookies.contains("session"));
}

// The record of finished sign-ins takes only sign-ins the identity service gave a
// token for: callbacks that anyone can send, however many, leave its one place free.
TEST(Routes, OnlyASignInTheIdentityServiceAcceptedTakesAPlace) {
  Config one;
  // With a single place, one wrongly recorded callback would be enough to turn the real sign-in
  // below into a 503.
  one.maxUsedSignins = 1;
  Service s(false, std::move(one));
  const std::pair<std::function<std::string(const std::string&)>, std::string> refused[] = {
      {[](const std::string& state) {
         // A string of the same length whose first character is sure to differ: "Abc" becomes
         // "BBB" and "xyz" becomes "AAA".
         return "state=" + std::string(state.size(), state[0] == 'A' ? 'B' : 'A') + "&code=x";
       },
       "this sign-in did not start here; start again\n"},
      {[](const std::string& state) { return "state=" + state + "&code=never-given"; },
       "that sign-in is not valid; start again\n"},
      {[](const std::string& state) { return "state=" + state; }, "no code; start again\n"},
  };
  // Three rounds of three queries are nine callbacks, each with a cookie and state of its own.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [query, body] : refused) {
      Jar jar;
      auto start = s.get("/auth/signin?dest=/app", &jar);
      auto r = s.get("/auth/callback?" + query(base::queryValue(base::parseUrl(start.location())->rawQuery, "state")),
                     &jar);
      EXPECT_EQ(r.body, body);
    }
  }
  Jar ada;
  // Takes the one place, which the nine refusals must have left free.
  EXPECT_EQ(s.signIn(ada).status, 303);
  EXPECT_TRUE(ada.cookies.contains("session"));

  // The next finds the record full: refused, and its token ended at the identity service.
  Jar next;
  auto busy = s.signIn(next);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "sign-in is busy; try again shortly\n");
  EXPECT_FALSE(next.cookies.contains("session"));
  auto issued = s.id.control("GET", "tokens");
  // Two tokens in all, one for each real sign-in; the refused callbacks never got as far as being
  // given one.
  ASSERT_EQ(issued.size(), 2u) << issued;
  EXPECT_FALSE(issued[0]["revoked"].get<bool>());
  // The full record is noticed only after the exchange, when a token already exists, so the
  // callback has to revoke it before answering 503.
  EXPECT_TRUE(issued[1]["revoked"].get<bool>());
}

// One "-signin" cookie sent back twice at once, with two codes the identity service
// gave for its challenge: one session, and no other token left valid.
TEST(Routes, ACookieSentBackTwiceAtOnceGivesOneSession) {
  Service s;
  Jar jar;
  auto start = s.get("/auth/signin?dest=/app", &jar);
  std::string backs[2];
  // One start followed twice gives two codes that both match the one cookie.
  for (auto& back : backs) back = s.get(start.location()).location().substr(s.base().size());
  ASSERT_NE(backs[0], backs[1]);
  // Both exchanges under way before either ends, where the machine allows.
  s.id.control("POST", "mode", {{"mode", "slow"}, {"seconds", 1}, {"path", "/v1/exchange"}});
  // Each thread gets its own copy of the jar: both requests send the same cookie, and neither
  // writes into the other's jar.
  Jar first = jar, second = jar;
  auto a = std::async(std::launch::async, [&] { return s.get(backs[0], &first); });
  auto b = std::async(std::launch::async, [&] { return s.get(backs[1], &second); });
  // The gets wait for both requests, so the jars and the mode are not touched while a thread still
  // runs.
  const int statuses[] = {a.get().status, b.get().status};
  s.id.mode("ok");
  EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 303), 1);
  // This holds even if the two do not overlap: the later callback is then refused before its
  // exchange, with the same 400.
  EXPECT_EQ(std::count(std::begin(statuses), std::end(statuses), 400), 1);
  // Exactly one of the two jars may hold a session, whichever thread won.
  EXPECT_NE(first.cookies.contains("session"), second.cookies.contains("session"));
  int valid = 0;
  for (const auto& t : s.id.control("GET", "tokens")) valid += !t["revoked"].get<bool>();
  // The loser of the race had already been given a token, and the callback must have revoked it.
  EXPECT_EQ(valid, 1);
}

TEST(Routes, SigningOut) {
  Service s;
  Jar jar;
  ASSERT_EQ(s.signIn(jar).status, 303);
  std::string token = opened(jar.cookies["session"], s.base())["t"];

  // Three requests that do not show they come from this site: a foreign Origin, neither header at
  // all, and a cross-site Sec-Fetch-Site. The empty one matters, since silence must not pass for
  // consent.
  for (const auto& h : std::vector<http::Headers>{[] {
                                                    http::Headers h;
                                                    h.set("Origin", "https://evil.example");
                                                    return h;
                                                  }(),
                                                  {},
                                                  [] {
                                                    http::Headers h;
                                                    h.set("Sec-Fetch-Site", "cross-site");
                                                    return h;
                                                  }()}) {
    auto r = s.call("POST", "/auth/signout", &jar, h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "sign-out must come from this site\n");
    // A refused sign-out must not touch the cookies, or another site could still end the session;
    // the page below shows that it goes on.
    EXPECT_TRUE(r.header.values("Set-Cookie").empty());
  }
  EXPECT_EQ(s.get("/app", &jar).status, 200);

  http::Headers same;
  same.set("Sec-Fetch-Site", "same-origin");
  auto out = s.call("POST", "/auth/signout", &jar, same);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.location(), "/");
  EXPECT_EQ(out.setCookie("session"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Without this marker the next page would be offered a silent sign-in and could undo the
  // sign-out at once.
  EXPECT_EQ(out.setCookie("session-silent"), "session-silent=1; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(s.seen("POST /v1/signout"), 1);
  bool bearer = false;
  // The sign-out has to carry the very token from the cookie, as that is the one to be ended.
  for (const auto& e : s.id.log()) bearer |= e["path"] == "/v1/signout" && e["authorization"] == "Bearer " + token;
  EXPECT_TRUE(bearer);
  // Forgotten here and ended there: the old cookie is asked about again, and refused.
  auto again = s.auth->whoToken(bg, token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), ErrNotSignedIn));
  // One request from the callback and one from the check just made. Had the token stayed in the
  // cache, the count would still be 1 and the old cookie would go on working.
  EXPECT_EQ(s.seen("GET /v1/whoami"), 2);

  // Without a session it still clears the cookie and keeps the next page from signing in silently.
  Jar fresh;
  http::Headers origin;
  origin.set("Origin", s.base());
  auto bare = s.call("POST", "/auth/signout", &fresh, origin);
  EXPECT_EQ(bare.status, 303);
  EXPECT_EQ(bare.setCookie("session"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(fresh.cookies["session-silent"], "1");

  // A sign-out the service answers oddly is logged, and the token revoked all the same.
  Jar second;
  ASSERT_EQ(s.signIn(second).status, 303);
  // Answers just the sign-out with a 500, so the token can only be ended by some other request.
  s.id.control("POST", "answers", json::array({{{"path", "/v1/signout"}, {"status", 500}, {"body", "{}"}}}));
  EXPECT_EQ(s.call("POST", "/auth/signout", &second, same).status, 303);
  EXPECT_TRUE(logged(s, "level=WARN msg=\"identity client: sign out at identity\" status=500"));
  auto issued = s.id.control("GET", "tokens");
  EXPECT_TRUE(issued.back()["revoked"].get<bool>());
}

TEST(Routes, TheBrowsersState) {
  Service s;
  http::Headers fromQueue;
  // The %20 in the page's own address is escaped once more and comes out as %2520, so decoding
  // dest once gives the address back as it was.
  fromQueue.set("Referer", s.base() + "/queue?printer=p%201");
  auto anon = s.get("/auth/me", nullptr, fromQueue);
  EXPECT_EQ(anon.status, 200);
  EXPECT_EQ(anon.body,
            R"({"signed_in":false,"signin":"/auth/signin?dest=%2Fqueue%3Fprinter%3Dp%25201",)"
            R"("silent_signin":"/auth/signin?dest=%2Fqueue%3Fprinter%3Dp%25201&prompt=none"})"
            "\n");
  http::Headers foreign;
  // A page on another site is not a place to return to, so the destination falls back to "/".
  foreign.set("Referer", "https://evil.example/queue");
  EXPECT_EQ(s.get("/auth/me", nullptr, foreign).body,
            R"({"signed_in":false,"signin":"/auth/signin?dest=%2F","silent_signin":"/auth/signin?dest=%2F&prompt=none"})"
            "\n");
  Jar tried;
  // The marker alone decides whether silent_signin is offered; this answer must lack it.
  tried.cookies["session-silent"] = "1";
  tried.cookies["session"] = "not-a-sealed-value";
  auto quiet = s.get("/auth/me", &tried);
  EXPECT_EQ(quiet.body, R"({"signed_in":false,"signin":"/auth/signin?dest=%2F"})" "\n");
  EXPECT_TRUE(quiet.header.values("Set-Cookie").empty());  // a broken session is left in place here
  // Neither a missing session nor one that does not open costs a request to the identity service.
  EXPECT_EQ(s.seen("GET /v1/whoami"), 0);

  Jar jar;
  ASSERT_EQ(s.signIn(jar).status, 303);
  // Six minutes are past the five-minute recheck, so the remembered answer no longer serves and
  // the outage comes to light.
  s.clock_.advance(6min);
  s.id.mode("down");
  auto down = s.get("/auth/me", &jar);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "sign-in is unavailable; try again shortly\n");
  EXPECT_EQ(down.header.get("Cache-Control"), "no-store");
  EXPECT_TRUE(logged(s, "level=WARN msg=\"identity client: whoami\" error=\"identity client: identity is unavailable: GET"));
}

TEST(Routes, RequiringASession) {
  Service s;
  Jar broken;
  // A value that was not sealed with the test key: to the server it is the same as no session,
  // except that there is a cookie to remove.
  broken.cookies["session"] = "bm90IHNlYWxlZA";
  http::Headers page;
  page.set("Accept", "text/html,application/xhtml+xml");
  auto r = s.get("/app?x=1", &broken, page);
  // A GET that accepts HTML is taken for a person opening a page and is sent to sign in, with the
  // full address, query included, as the destination.
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.location(), "/auth/signin?dest=%2Fapp%3Fx%3D1");
  EXPECT_EQ(r.setCookie("session"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");

  http::Headers script = page;
  // The header turns the same request into a 401, although it still accepts HTML: a script would
  // follow a redirect and get the sign-in page in place of its answer.
  script.set("HX-Request", "true");
  auto fromScript = s.get("/app", nullptr, script);
  EXPECT_EQ(fromScript.status, 401);
  EXPECT_EQ(fromScript.body, "sign in required\n");
  EXPECT_TRUE(fromScript.header.values("Set-Cookie").empty());
  // A POST gets a 401 even when it accepts HTML, because a redirect would lose what it was
  // sending.
  EXPECT_EQ(s.call("POST", "/app", nullptr, page).status, 401);

  // The identity service out of reach signs nobody out: 503, and the cookie stays.
  Jar jar;
  ASSERT_EQ(s.signIn(jar).status, 303);
  s.clock_.advance(6min);
  s.id.mode("down");
  auto down = s.get("/app", &jar, page);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "sign-in is unavailable; try again shortly\n");
  // Clearing the cookie here would turn a short outage into a sign-out for everyone who loads a
  // page during it.
  EXPECT_TRUE(down.header.values("Set-Cookie").empty());
  s.id.mode("ok");
  // The same cookie works again as soon as the service answers, with no new sign-in.
  EXPECT_EQ(s.get("/app", &jar).body, "hello ada with token");
}

}  // namespace
}  // namespace tarvo::identity
