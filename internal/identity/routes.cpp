// The browser routes: start a sign-in, take the identity service's redirect back and
// exchange its code (with the PKCE verifier) for a token, sign out, and tell a page
// whether its browser is signed in. Their only state is in the sealed cookies.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/http/cookie.h"
#include "internal/identity/identity.h"

namespace tarvo::identity {

namespace {

using namespace std::chrono_literals;


// n random bytes as unpadded base64url.
std::string randomString(size_t n) { return base::base64UrlEncode(base::randomBytes(n)); }

void redirect(http::ResponseWriter& w, const std::string& location) {
  w.header().set("Location", location);
  w.writeHeader(303);
}

}  // namespace

void Auth::routes(http::Mux& mux) const {
  mux.handle("GET /auth/signin", [this](http::Request& r, http::ResponseWriter& w) { signin(r, w); });
  mux.handle("GET " + cfg_.callbackPath, [this](http::Request& r, http::ResponseWriter& w) { callback(r, w); });
  mux.handle("POST /auth/signout", [this](http::Request& r, http::ResponseWriter& w) { signout(r, w); });
  mux.handle("GET /auth/me", [this](http::Request& r, http::ResponseWriter& w) { me(r, w); });
}

void Auth::signin(http::Request& r, http::ResponseWriter& w) const {
  Pending p;
  p.state = randomString(16);
  p.verifier = randomString(32);
  p.silent = base::queryValue(r.query, "prompt") == "none";
  p.dest = localPath(base::queryValue(r.query, "dest"));
  p.at = clock_.nowMs();
  auto sealed = sealPending(p);
  if (!sealed) {
    fail(w, 500, "could not start sign-in");
    return;
  }
  setCookie(w, signinCookie(), *sealed, std::chrono::milliseconds(kSigninLifeMs));
  if (p.silent) setCookie(w, silentCookie(), "1", {});
  // The identity service takes an S256 challenge without naming the method, and no
  // client id; the keys go in alphabetical order.
  std::string location = cfg_.identityUrl + "/authorize?code_challenge=" +
                         http::queryEscape(base::base64UrlEncode(base::sha256(p.verifier)));
  if (p.silent) location += "&prompt=none";
  location += "&redirect_uri=" + http::queryEscape(callbackUrl()) + "&state=" + http::queryEscape(p.state);
  redirect(w, location);
}

void Auth::callback(http::Request& r, http::ResponseWriter& w) const {
  std::optional<Pending> p;
  if (auto cookie = http::cookieValue(r.header, signinCookie())) p = openPending(*cookie);
  if (!p || p->state.empty()) {
    fail(w, 400, "this sign-in did not start here; start again");
    return;
  }
  // From here on every outcome has used the attempt up in the browser.
  setCookie(w, signinCookie(), "", {});
  if (!base::constantTimeEqual(base::queryValue(r.query, "state"), p->state)) {
    fail(w, 400, "this sign-in did not start here; start again");
    return;
  }
  if (p->silent && base::queryValue(r.query, "error") == "login_required") {
    redirect(w, localPath(p->dest));
    return;
  }
  std::string code = base::queryValue(r.query, "code");
  if (code.empty()) {
    fail(w, 400, "no code; start again");
    return;
  }
  // A cookie that already gave a session is refused before the identity service is asked.
  if (used(*p)) {
    fail(w, 400, "this sign-in did not start here; start again");
    return;
  }
  api::ExchangeJSONRequestBody body;
  body.code = code;
  body.codeVerifier = p->verifier;
  body.redirectUri = callbackUrl();
  auto exchanged = api_.exchangeWithResponse(r.ctx(), body);
  if (!exchanged) {
    log_.error("identity client: exchange", "error", exchanged.error());
    fail(w, 502, "sign-in is unavailable; try again");
    return;
  }
  if (!exchanged->json201 || exchanged->json201->token.empty()) {
    fail(w, 403, "that sign-in is not valid; start again");
    return;
  }
  const std::string token = exchanged->json201->token;
  // Remembered only now: the state and the cookie are anyone's who starts a sign-in,
  // a token is the identity service's word that a person signed in. A token that
  // will not be used must not stay valid there.
  switch (useUp(*p)) {
    case Use::fresh: break;
    case Use::used:
      revoke(r.ctx(), token);
      return fail(w, 400, "this sign-in did not start here; start again");
    case Use::busy:
      revoke(r.ctx(), token);
      return fail(w, 503, "sign-in is busy; try again shortly");
  }
  auto who = whoami(r.ctx(), token);
  if (!who) {
    // A token that will not be used must not stay valid at the identity service.
    revoke(r.ctx(), token);
    if (base::is(who.error(), ErrIdentityUnavailable)) {
      log_.error("identity client: whoami after exchange", "error", who.error());
      fail(w, 502, "sign-in is unavailable; try again");
    } else {
      log_.warn("identity client: refused a sign-in", "error", who.error());
      fail(w, 403, "that sign-in is not valid; start again");
    }
    return;
  }
  auto life = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.sessionTtl);
  if (who->expiresAt != 0) life = std::min(life, std::chrono::milliseconds(who->expiresAt - clock_.nowMs()));
  auto session = sealSession(token);
  if (!session) {
    fail(w, 500, "could not start the session");
    return;
  }
  setCookie(w, cfg_.cookie, *session, life);
  if (http::cookieValue(r.header, silentCookie())) setCookie(w, silentCookie(), "", {});
  remember(token, *who);
  redirect(w, localPath(p->dest));
}

void Auth::signout(http::Request& r, http::ResponseWriter& w) const {
  if (!sameOrigin(r)) {
    fail(w, 403, "sign-out must come from this site");
    return;
  }
  if (std::string t = token(r); !t.empty()) {
    signOutAtIdentity(r.ctx(), t);
    forget(t);
  }
  setCookie(w, cfg_.cookie, "", {});
  // The next page must not sign the browser in again without asking.
  setCookie(w, silentCookie(), "1", {});
  redirect(w, "/");
}

void Auth::me(http::Request& r, http::ResponseWriter& w) const {
  auto who = check(r);
  if (!who && base::is(who.error(), ErrIdentityUnavailable)) {
    log_.warn("identity client: whoami", "error", who.error());
    fail(w, 503, "sign-in is unavailable; try again shortly");
    return;
  }
  // Keys in alphabetical order; the avatar's in the order of its fields.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (who) {
    out["account"] = who->account;
    if (who->avatar) {
      out["avatar"] = {{"ID", who->avatar->id},
                       {"Width", who->avatar->width},
                       {"Height", who->avatar->height},
                       {"Source", who->avatar->source}};
    } else {
      out["avatar"] = nullptr;
    }
    out["groups"] = who->groups;
    out["handle"] = who->handle;
    out["signed_in"] = true;
    out["signout"] = "/auth/signout";
  } else {
    std::string signin = signInUrl(referrer(r));
    out["signed_in"] = false;
    out["signin"] = signin;
    if (!http::cookieValue(r.header, silentCookie())) out["silent_signin"] = signin + "&prompt=none";
  }
  w.header().set("Cache-Control", "no-store");
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  // A client that went away needs no answer.
  (void)w.write(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace tarvo::identity
