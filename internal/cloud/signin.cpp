// Device sign-in: a desktop app or headless client begins an attempt, the person
// confirms it in a browser (or a program holding their identity token approves it),
// and the device takes its credential with its next poll.
#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/cloud/internal.h"
#include "tarvo/v1/account.pb.h"
#include "tarvo/v1/clients.pb.h"
#include "tarvo/v1/tarvov1connect/account.cloud_account_service.connect.h"

namespace tarvo::cloud {

namespace {

// Keeps sign-in attempts in memory, under one lock, from their beginning until the credential is
// collected. BeginCloudSignIn stores an attempt; finishPage or approveClientSignIn approves it,
// both through approveAttempt, which mints the credential and leaves it in the attempt;
// PollCloudSignIn gives it out once and removes the entry. An attempt lasts ten minutes. Expired
// ones are erased when a new one begins, so the other paths check the expiry themselves.
constexpr int64_t kAttemptMs = 10 * 60 * 1000;

// Works in one pass over the input, so the ampersands it writes are not escaped again. Quotes are
// covered too, which makes the result fit for quoted attribute values.
std::string escapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The address part of "ip:port" (IPv6 in brackets).
std::string hostOf(std::string_view remote) {
  if (remote.starts_with("[")) {
    auto close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

std::string kindWord(int kind) {
  if (kind == v1::CLIENT_KIND_DESKTOP) return "desktop";
  if (kind == v1::CLIENT_KIND_HEADLESS) return "headless";
  return "";
}

// Whether secret's digest is the attempt's, over all 32 bytes in constant time.
bool secretMatches(const Server::Attempt& a, std::string_view secret) {
  return base::constantTimeEqual(a.secret, base::sha256(secret));
}

// Title and body are written as they stand, so the caller must escape what came from outside, as
// finishPage does for the device, handle and address.
void page(http::ResponseWriter& w, std::string_view title, std::string_view body) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  // A client that went away needs no answer.
  (void)w.write(fmt::format(
      "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>{0}</title></head>\n<body>\n<h1>{0}</h1>\n{1}</body>\n"
      "</html>\n",
      title, body));
}

}  // namespace

// Begin and Poll serve a device that has no credential yet, and mountSignIn lets those two past
// the gate. The Server is not owned and must outlive this object.
class CloudAccountService final : public tarvov1connect::CloudAccountServiceHandler {
 public:
  explicit CloudAccountService(Server* s) : s_(s) {}

  base::Result<connect::Response<v1::RevokeCloudCredentialResponse>> RevokeCloudCredential(
      const base::Context& ctx, const connect::Request<v1::RevokeCloudCredentialRequest>& req) override {
    const DeviceIdentity* d = deviceFrom(ctx);
    // A caller without a device identity has nothing to revoke, which counts as success.
    if (!d) return connect::Response<v1::RevokeCloudCredentialResponse>();
    std::string_view bearer = req.header.get("Authorization");
    // Drops the seven characters of "Bearer "; the min keeps a shorter or empty header from being
    // cut past its end.
    bearer.remove_prefix(std::min(bearer.size(), std::string_view("Bearer ").size()));
    {
      base::MutexLock l(s_->clientMu_);
      auto c = s_->store_->client(d->account, d->id);
      // A device that signed in but did not register has no record, so a missing row goes on to
      // the credential. Another error stops before anything has changed.
      if (!c && !base::is(c.error(), ErrNoRow)) return base::fail(base::Error(base::Code::Internal, "cannot read client"));
      if (c) {
        // Marked under clientMu_, so a heartbeat or registration either ends before this or finds
        // the mark.
        c->set_revoked(true);
        if (!s_->store_->saveClient(d->account, *c)) {
          return base::fail(base::Error(base::Code::Internal, "cannot revoke client"));
        }
      }
      if (!s_->store_->RevokeDevice(bearer)) {
        return base::fail(base::Error(base::Code::Internal, "could not revoke credential"));
      }
      s_->cancelDevice(d->id);
    }
    return connect::Response<v1::RevokeCloudCredentialResponse>();
  }

  base::Result<connect::Response<v1::GetCloudAccountResponse>> GetCloudAccount(
      const base::Context& ctx, const connect::Request<v1::GetCloudAccountRequest>&) override {
    connect::Response<v1::GetCloudAccountResponse> res;
    // With nobody signed in the answer is empty, not an error.
    if (const identity::Who* who = whoOf(ctx)) {
      res.msg.set_account_id(who->account);
      res.msg.set_handle(who->handle);
    }
    return res;
  }

  base::Result<connect::Response<v1::BeginCloudSignInResponse>> BeginCloudSignIn(
      const base::Context&, const connect::Request<v1::BeginCloudSignInRequest>& req) override {
    std::string from = hostOf(req.peer.addr);
    int64_t now = s_->nowMs();
    connect::Response<v1::BeginCloudSignInResponse> res;
    base::MutexLock l(s_->attempts_->mu);
    auto& items = s_->attempts_->items;
    // Cleared before the counting below, so that expired attempts use up no place under either
    // limit.
    std::erase_if(items, [now](const auto& kv) { return kv.second.expires <= now; });
    // One address cannot take every place: the rest of the world can still sign in.
    size_t mine = 0;
    for (const auto& [id, a] : items) mine += a.from == from;
    if (items.size() >= kMaxAttempts || mine >= kMaxAttemptsPerAddress) {
      return base::fail(base::Error(base::Code::ResourceExhausted, "sign-in is busy; try again later"));
    }
    const auto& name = req.msg.device_name();
    if (name.empty() || name.size() > 100) {
      return base::fail(base::invalid("device name is required"));
    }
    // An unset kind counts as desktop. Other values are refused here because approveAttempt later
    // stores the kind as the device's role.
    int kind = req.msg.client_kind();
    if (kind == v1::CLIENT_KIND_UNSPECIFIED) kind = v1::CLIENT_KIND_DESKTOP;
    if (kind != v1::CLIENT_KIND_DESKTOP && kind != v1::CLIENT_KIND_HEADLESS) {
      return base::fail(base::invalid("invalid client kind"));
    }
    // The id goes into the browser's address, while the secret goes to the device alone, so seeing
    // the address is not enough to collect the credential. The attempt keeps just the secret's
    // digest.
    std::string id = randomID(), secret = randomID();
    Server::Attempt a;
    a.secret = base::sha256(secret);
    a.device = name;
    a.kind = kind;
    a.began = now;
    a.expires = now + kAttemptMs;
    a.from = from;
    items[id] = a;
    res.msg.set_attempt_id(id);
    res.msg.set_secret(secret);
    res.msg.set_signin_url(s_->origin_ + s_->auth_->signInUrl("/native/finish?attempt=" + http::queryEscape(id)));
    res.msg.set_expires_at(a.expires);
    return res;
  }

  // Gives an empty answer until the attempt is approved, then the credential once. The lock is
  // held from the lookup to the erase, so two polls at the same time cannot both receive it. If
  // that answer is lost, the device must begin again.
  base::Result<connect::Response<v1::PollCloudSignInResponse>> PollCloudSignIn(
      const base::Context&, const connect::Request<v1::PollCloudSignInRequest>& req) override {
    int64_t now = s_->nowMs();
    connect::Response<v1::PollCloudSignInResponse> res;
    base::MutexLock l(s_->attempts_->mu);
    auto& items = s_->attempts_->items;
    auto it = items.find(req.msg.attempt_id());
    // An unknown id, an expired attempt and a wrong secret get the same answer, so a caller cannot
    // tell which ids exist.
    if (it == items.end() || it->second.expires <= now || !secretMatches(it->second, req.msg.secret())) {
      return base::fail(base::Error(base::Code::Unauthenticated, "sign-in attempt expired or is not valid"));
    }
    if (it->second.token.empty()) return res;
    res.msg.set_ready(true);
    res.msg.set_token(it->second.token);
    res.msg.set_account_id(it->second.account);
    res.msg.set_handle(it->second.handle);
    items.erase(it);
    return res;
  }

 private:
  Server* s_;
};

// Call with the attempts lock held and the attempt checked as live and not yet approved. A filled
// token is what marks approval, and it is set after the store steps, so a failure leaves the
// attempt open for another try.
base::Status Server::approveAttempt(Attempt& a, std::string_view token, const identity::Who& who) {
  if (token.empty() || who.account.empty()) return base::fail("identity proof required");
  auto proof = TARVO_TRY(sealProof(token));
  auto credential = TARVO_TRY(store_->MintDevice(who.account, proof));
  // The 64 characters after the prefix are the key under which the role is stored.
  std::string device(std::string_view(credential).substr(kCredentialPrefix.size(), 64));
  // A credential must not stay behind without its role, so a failure here takes the new one back.
  if (auto st = store_->putRole(device, a.kind); !st) {
    (void)store_->RevokeDevice(credential);  // the role's error is the one to tell
    return st;
  }
  a.token = credential;
  a.account = who.account;
  a.handle = who.handle;
  return {};
}

// Approval by a program instead of a browser page. It needs the attempt's secret as well as the
// id, and its answer carries no credential: the device still collects that by polling.
base::Result<v1::ApproveClientSignInResponse> Server::approveClientSignIn(const base::Context& ctx,
                                                                         const http::Headers& header,
                                                                         const v1::ApproveClientSignInRequest& req) {
  std::string_view auth = header.get("Authorization");
  // Device credentials also travel as bearer tokens. Refusing their prefix keeps a signed-in
  // device from approving further devices with its own credential.
  if (!auth.starts_with("Bearer ") || auth.substr(7).starts_with(kCredentialPrefix)) {
    return base::fail(base::Error(base::Code::PermissionDenied, "handed-off identity credential required"));
  }
  std::string token(auth.substr(7));
  // Checked before the lock is taken, so a slow identity check holds up no other sign-in. The time
  // is read afterwards, so an attempt that expired meanwhile is refused.
  auto who = auth_->whoToken(ctx, token);
  if (!who) return base::fail(base::Error(base::Code::Unauthenticated, "identity approval required"));
  int64_t now = nowMs();
  base::MutexLock l(attempts_->mu);
  auto it = attempts_->items.find(req.attempt_id());
  if (it == attempts_->items.end() || it->second.expires <= now || !secretMatches(it->second, req.secret())) {
    return base::fail(base::Error(base::Code::Unauthenticated, "sign-in attempt expired or invalid"));
  }
  // A second approval would mint another credential and overwrite one that the device has yet to
  // collect.
  if (!it->second.token.empty()) return base::fail(base::Error(base::Code::AlreadyExists, "sign-in already approved"));
  if (!approveAttempt(it->second, token, *who)) {
    return base::fail(base::Error(base::Code::Internal, "cannot approve client"));
  }
  v1::ApproveClientSignInResponse res;
  res.set_approved(true);
  return res;
}

// GET and HEAD show the question and change nothing; POST approves. The id alone picks the
// attempt, since the browser is not given the secret and the person's own sign-in is the proof.
void Server::finishPage(http::Request& r, http::ResponseWriter& w) {
  auto who = identity::whoFrom(r.ctx());
  if (!who) return refuse(w, 401, "sign in first");
  std::string token = identity::tokenFrom(r.ctx());
  std::string id = base::queryValue(r.query, "attempt");
  int64_t now = nowMs();
  base::MutexLock l(attempts_->mu);
  auto it = attempts_->items.find(id);
  // An approved attempt is answered like an expired one, so sending the form twice cannot mint
  // twice.
  if (it == attempts_->items.end() || it->second.expires <= now || !it->second.token.empty()) {
    return refuse(w, 400, "sign-in attempt expired");
  }
  // Set before the method is looked at, so they cover the question, the result and the refusals
  // below. The referrer rule keeps the attempt id in the address from other sites, and the policy
  // forbids framing, which could trick a person into pressing the button.
  w.header().set("Cache-Control", "no-store");
  w.header().set("Referrer-Policy", "same-origin");
  w.header().set("Content-Security-Policy",
                 "default-src 'none'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  Attempt& a = it->second;
  if (r.method == "GET" || r.method == "HEAD") {
    // When and from where the attempt began, so that nobody approves a stranger's.
    std::string began = base::formatRfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(a.began)));
    std::string body = fmt::format(
        "<p>Connect {} to {} as a {} client with access to your printers, queue and library?</p>\n"
        "<p>This sign-in began at {} from {}. Connect only an installation you started yourself.</p>\n"
        "<form method=\"post\"><button type=\"submit\">Connect this installation</button></form>\n",
        escapeHtml(a.device), escapeHtml(who->handle), kindWord(a.kind), escapeHtml(began), escapeHtml(a.from));
    return page(w, "Connect Tarvo", body);
  }
  // Without an Origin of our own, another site could make a signed-in browser post this form
  // unseen. Methods other than POST end here as well.
  if (r.method != "POST" || !r.header.has("Origin") || foreignOrigin(r.header)) {
    return refuse(w, 403, "origin refused");
  }
  if (!approveAttempt(a, token, *who)) return refuse(w, 500, "could not connect client");
  page(w, "Tarvo connected", "<p>You can close this window and return to Tarvo.</p>\n");
}

void Server::mountSignIn(http::Mux& mux) {
  std::vector<connect::Option> opts = {connect::withReadMaxBytes(4096)};
  auto [prefix, h] = tarvov1connect::NewCloudAccountServiceHandler(std::make_shared<CloudAccountService>(this), opts);
  auto gated = gate(h);
  // h = h: clang 14 (scripts/threadcheck) cannot capture a structured binding.
  mux.handle(
      prefix,
      [this, h = h, gated](http::Request& r, http::ResponseWriter& w) {
        // These two calls come before the device has a credential, so they go straight to the
        // handler, with the origin check made here. The other calls go through the gate.
        if (r.path == "/tarvo.v1.CloudAccountService/BeginCloudSignIn" ||
            r.path == "/tarvo.v1.CloudAccountService/PollCloudSignIn") {
          if (foreignOrigin(r.header)) return refuse(w, 403, "origin refused");
          return h(r, w);
        }
        gated(r, w);
      },
      4096 + 64);
  // finishPage takes the person and their token from the request's context, so the route runs
  // behind auth_->require.
  mux.handle("/native/finish", auth_->require([this](http::Request& r, http::ResponseWriter& w) { finishPage(r, w); }));
}

}  // namespace tarvo::cloud
