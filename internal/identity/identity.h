// Signing people in at the identity service through their browser. One Auth keeps the
// signed-in state in a sealed session cookie, tells which account stands behind a
// session cookie or a bare identity token (remembering each answer for Recheck), guards
// handlers, and puts the four browser routes (routes.cpp) on a service's router. Every
// call to the identity service goes through the API client (api.h).
//
// Cookies, all with Path=/, HttpOnly, SameSite=Lax, and Secure when BaseURL is https:
//   cookie            the sealed session (identity token, time of sign-in); lives
//                     min(SessionTTL, until the token expires), and no session is
//                     taken more than SessionTTL after its sign-in
//   cookie-signin     the sealed sign-in in progress (state, PKCE verifier, destination,
//                     silent, start); 600 s, for one callback
//   cookie-silent     "1" once a silent sign-in was tried or the person signed out;
//                     until the browser ends its session
// A sealed value is unpadded base64url of nonce, AES-256-GCM ciphertext and tag, with
// BaseURL as associated data: it opens only for the origin it was sealed for.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/seal.h"
#include "internal/http/http.h"
#include "internal/identity/api.h"

namespace tarvo::identity {

// Finished sign-ins remembered as used within their life, at most: past it a
// sign-in that the identity service has just accepted is refused as busy. Only
// such sign-ins take a place (anonymous callbacks never do), so filling it needs
// this many sign-ins of real accounts within 10 minutes.
inline constexpr size_t kMaxUsedSignins = size_t{1} << 20;

// Callers answer the first with 401 and the second with 503; both are found with
// base::is through the texts that wrap them ("identity client: not signed in: token expired").
inline const base::Error ErrNotSignedIn = base::Error::sentinel("identity client: not signed in");
inline const base::Error ErrIdentityUnavailable = base::Error::sentinel("identity client: identity is unavailable");

struct Config {
  std::string identityUrl;   // the identity service's base address; trailing "/" removed
  std::string baseUrl;       // this service's origin (scheme, host, port); trailing "/" removed
  std::string key;           // the sealing key: exactly 32 bytes, given at run time
  std::string callbackPath;  // where the identity service sends the browser back; "/auth/callback"
  std::string cookie;        // the session cookie; "__Host-session" on https, else "session"
  std::chrono::milliseconds sessionTtl{0};  // longest life of a session; 30 days
  std::chrono::milliseconds recheck{0};     // how long a token's answer is trusted; 5 minutes
  size_t maxUsedSignins = 0;                // finished sign-ins remembered at most; kMaxUsedSignins
  std::shared_ptr<http::Sender> httpClient;  // for every identity call; a client with a 10 s limit
  std::optional<base::Logger> logger;        // warnings and errors; standard error
  const base::Clock* clock = nullptr;        // the system clock
};

// A sign-in identity linked to an account.
struct Identity {
  std::string provider;
  std::string id;
  std::string handle;
};

struct Avatar {
  std::string id;
  int64_t width = 0;
  int64_t height = 0;
  std::string source;
};

// The signed-in account behind a session cookie or an identity token.
struct Who {
  std::string account;
  std::string handle;
  std::vector<std::string> groups;  // empty when in none
  std::vector<Identity> identities;
  std::optional<Avatar> avatar;
  std::string tokenId;    // the token's id at the identity service
  int64_t expiresAt = 0;  // Unix ms when the token expires; 0 when it does not

  // Whether groups holds exactly group.
  bool in(std::string_view group) const;
  // The first linked identity of exactly that provider.
  std::optional<Identity> identity(std::string_view provider) const;
};

class Auth {
 public:
  // Checks cfg (the first refusal wins: both addresses, BaseURL an origin, https or
  // http on localhost, a 32-byte key, a CallbackPath starting "/"), fills the defaults
  // and makes the API client.
  static base::Result<std::unique_ptr<Auth>> make(Config cfg);

  // "GET /auth/signin", "GET " + CallbackPath, "POST /auth/signout", "GET /auth/me".
  // The Auth must outlive the router.
  void routes(http::Mux& mux) const;

  // "/auth/signin?dest=" and the destination made local and query-escaped; relative
  // to this service. The silent form adds "&prompt=none".
  std::string signInUrl(std::string_view dest) const;
  std::string silentSignInUrl(std::string_view dest) const;

  // The account behind the request's session cookie; ErrNotSignedIn without a cookie
  // that opens to a token.
  base::Result<Who> check(const http::Request& r) const;
  // check as a value and a flag.
  std::optional<Who> who(const http::Request& r) const;
  // The account behind an identity token, from the who-cache while it is fresh, else
  // asked of the identity service under ctx. ErrNotSignedIn (the token is not valid,
  // is for another service or has expired: forgotten) or ErrIdentityUnavailable (no
  // usable answer: the cache is left as it is).
  base::Result<Who> whoToken(const base::Context& ctx, std::string_view token) const;

  // Lets only requests with a valid session through; the handler finds the Who with
  // whoFrom and the token with tokenFrom on the request's context. Otherwise 503 while
  // the identity service gives no answer, a redirect to sign in for a page, or 401.
  http::Handler require(http::Handler h) const;
  // require, and membership of group (else 403).
  http::Handler requireGroup(std::string group, http::Handler h) const;

  const Config& config() const { return cfg_; }

 private:
  struct Cached {
    Who who;
    base::SteadyTime checked;
  };
  struct Pending {
    std::string state, verifier, dest;
    bool silent = false;
    int64_t at = 0;  // Unix ms when the sign-in started
  };
  // A sign-in's life, from its start to its callback.
  static constexpr int64_t kSigninLifeMs = 600'000;

  Auth(Config cfg, api::ClientWithResponses api, base::Sealer sealer, bool secure);

  // Sealed values of the cookies.
  base::Result<std::string> seal(std::string_view json) const;
  base::Result<std::string> open(std::string_view text) const;
  base::Result<std::string> sealPending(const Pending& p) const;
  // None when it does not open or its life is over.
  std::optional<Pending> openPending(std::string_view text) const;
  // Whether a sign-in was used already.
  bool used(const Pending& p) const;
  // Marks a sign-in used, unless it was used already; busy when too many sign-ins
  // are remembered to take another. Only a sign-in the identity service has just
  // given a token for comes here, so that nobody without an account can fill the
  // record.
  enum class Use { fresh, used, busy };
  Use useUp(const Pending& p) const;
  base::Result<std::string> sealSession(std::string_view token) const;
  // The identity token of the request's session cookie; empty when there is none.
  std::string token(const http::Request& r) const;

  // A cookie of this service: a value with a lifetime gets it in whole seconds, without
  // one it ends with the browser's session; an empty value removes the cookie.
  void setCookie(http::ResponseWriter& w, const std::string& name, const std::string& value,
                 std::chrono::milliseconds lifetime) const;

  // The token check without the cache.
  base::Result<Who> whoami(const base::Context& ctx, std::string_view token) const;
  std::optional<Who> recall(std::string_view token) const;
  void remember(std::string_view token, const Who& who) const;
  void forget(std::string_view token) const;
  // Ends a token at the identity service; failures are the service's to live with.
  void revoke(const base::Context& ctx, std::string_view token) const;
  void signOutAtIdentity(const base::Context& ctx, std::string_view token) const;

  bool sameOrigin(const http::Request& r) const;
  std::string referrer(const http::Request& r) const;
  std::string callbackUrl() const { return cfg_.baseUrl + cfg_.callbackPath; }
  std::string signinCookie() const { return cfg_.cookie + "-signin"; }
  std::string silentCookie() const { return cfg_.cookie + "-silent"; }

  // The browser routes.
  void signin(http::Request& r, http::ResponseWriter& w) const;
  void callback(http::Request& r, http::ResponseWriter& w) const;
  void signout(http::Request& r, http::ResponseWriter& w) const;
  void me(http::Request& r, http::ResponseWriter& w) const;

  Config cfg_;
  api::ClientWithResponses api_;
  base::Sealer sealer_;
  bool secure_;
  const base::Clock& clock_;
  base::Logger log_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Cached> cache_;  // by cacheKey; guarded by mu_
  // The sign-ins used up, remembered until their life would end: a "-signin" cookie
  // gives one session, whatever the browser does with it.
  mutable std::mutex usedMu_;
  mutable std::unordered_set<uint64_t> used_;                  // guarded by usedMu_
  mutable std::deque<std::pair<int64_t, uint64_t>> usedOrder_;  // (forget at, key); guarded by usedMu_
};

// What require put on a request's context: the Who, and the identity token (which a
// handler may hand on: it is the one the identity service issued at the exchange).
std::optional<Who> whoFrom(const base::Context& ctx);
std::string tokenFrom(const base::Context& ctx);

// A safe destination on this service: text itself when it is a path of this service
// ("/x", query and fragment kept), else "/" (another host or scheme, "//", a backslash
// or a control character, in the text or in its decoded path).
std::string localPath(std::string_view text);

// The who-cache's key of a token: its SHA-256 in hex, so the cache holds no token.
std::string cacheKey(std::string_view token);

// Writes a refusal: the status and message with a line end, as plain text that is
// not cached.
void fail(http::ResponseWriter& w, int status, std::string_view message);

}  // namespace tarvo::identity
