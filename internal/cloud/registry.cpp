// The registry of an account's clients and the updates pushed to them.
#include <nlohmann/json.hpp>

#include <set>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/cloud/internal.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/clients.pb.h"
#include "tarvo/v1/tarvov1connect/clients.client_service.connect.h"

namespace tarvo::cloud {

namespace {

// Keeps the client records of an account and carries an update from a desktop's request to the
// client that installs it. A client registers, then sends heartbeats that renew its credential and
// report its progress. RequestClientUpdate reads the published release from the feed and writes an
// update into the chosen records, which reaches each client in the answer to its heartbeat.
// Handlers that change a record hold clientMu_ from the read to the save, so that none overwrites
// another's change.
constexpr size_t kFeedLimit = 131072;

// True while a client waits to install or is installing. A pending, downloading, finished or
// failed update does not count.
bool draining(const v1::AccountClient& c) {
  return c.has_update() && (c.update().state() == v1::CLIENT_UPDATE_STATE_WAITING ||
                            c.update().state() == v1::CLIENT_UPDATE_STATE_INSTALLING);
}

// One accepted reading of the feed. The version has passed versionForm and files is null or an
// object; the entries inside are checked when artifact looks one up.
struct ClientRelease {
  std::string version;
  std::string base;  // scheme://host/updates/
  nlohmann::json files;

  // The address and digest of the file meant for c.
  base::Result<std::pair<std::string, std::string>> artifact(const v1::AccountClient& c) const {
    // Keys in the feed use "windows" and "amd64", so a headless client recorded as win32 and x64
    // looks up "headless-windows-amd64".
    std::string platform = c.platform() == "win32" ? "windows" : c.platform();
    std::string arch = c.arch() == "x64" ? "amd64" : c.arch();
    std::string key = std::string(c.kind() == v1::CLIENT_KIND_HEADLESS ? "headless-" : "desktop-") + platform + "-" + arch;
    auto none = [] { return base::fail("release has no verified artifact for client"); };
    if (!files.is_object() || !files.contains(key) || !files[key].is_object()) return none();
    const auto& f = files[key];
    if (!f.contains("sha256") || !f["sha256"].is_string() || !f.contains("file") || !f["file"].is_string()) return none();
    std::string sha = f["sha256"], file = f["file"];
    // A SHA-256 digest is 32 bytes, written as 64 hex digits; a value of another length counts as
    // no artifact.
    auto raw = base::hexDecode(sha);
    if (!raw || raw->size() != 32) return none();
    // The name must be a single path segment. A slash or ".." could lead out of base, and '?' or
    // '#' would end the path early: "app.zip" passes, "../app.zip" does not.
    if (file.empty() || file == "." || file == ".." || file.find_first_of("/\\?#") != std::string::npos) return none();
    return std::pair{base + base::pathEscape(file), base::toLower(sha)};
  }
};

}  // namespace

// Works on the lock, store and registry of one Server, which it does not own: the Server must
// outlive the handler.
class ClientServiceImpl final : public tarvov1connect::ClientServiceHandler {
 public:
  explicit ClientServiceImpl(Server* s) : s_(s) {}

  // The headers go along because the approver's identity token is in Authorization, not in the
  // message.
  base::Result<connect::Response<v1::ApproveClientSignInResponse>> ApproveClientSignIn(
      const base::Context& ctx, const connect::Request<v1::ApproveClientSignInRequest>& req) override {
    auto res = TARVO_TRY(s_->approveClientSignIn(ctx, req.header, req.msg));
    return connect::Response<v1::ApproveClientSignInResponse>(std::move(res));
  }

  // Makes or refreshes the caller's own record. The id comes from the device credential, not from
  // the message, and the first registration fixes kind, platform and arch. A later call starts
  // from the stored record, so an update ordered meanwhile is kept.
  base::Result<connect::Response<v1::RegisterClientResponse>> RegisterClient(
      const base::Context& ctx, const connect::Request<v1::RegisterClientRequest>& req) override {
    const DeviceIdentity* d = deviceFrom(ctx);
    if (!d) return base::fail(base::precondition("native device sign-in is required"));
    std::string platform = req.msg.platform() == "win32" ? "windows" : req.msg.platform();
    std::string arch = req.msg.arch() == "x64" ? "amd64" : req.msg.arch();
    const auto& m = req.msg;
    // Sizes count bytes, not characters. An empty version passes; an empty name does not.
    bool ok = m.kind() == d->kind && !m.name().empty() && m.name().size() <= 100 && m.version().size() <= 100 &&
              (platform == "linux" || platform == "darwin" || platform == "windows") &&
              (arch == "amd64" || arch == "arm64");
    if (!ok) return base::fail(base::invalid("invalid client registration"));
    base::MutexLock l(s_->clientMu_);
    // Asked under clientMu_, which RevokeClient also holds until the credential is deleted.
    // Otherwise a revocation could fall between this check and the save, and the record would be
    // written back for a dead credential.
    auto live = s_->store_->deviceLive(d->id, d->account);
    if (!live || !*live) return base::fail(base::Error(base::Code::Unauthenticated, "client credential revoked"));
    v1::AccountClient c;
    auto got = s_->store_->client(d->account, d->id);
    if (got) {
      c = *got;
      // The stored values are compared with the converted ones, so a client stored as "windows"
      // may register again as "win32".
      if (c.kind() != m.kind() || c.platform() != platform || c.arch() != arch || c.revoked()) {
        return base::fail(base::precondition("client identity cannot change"));
      }
    } else if (!base::is(got.error(), ErrNoRow)) {
      // Just a missing row means a new client. If another read error passed for one, the save
      // below would replace a record that may exist.
      return base::fail(base::precondition("cannot read client"));
    } else {
      c.set_id(d->id);
      c.set_kind(m.kind());
      c.set_platform(platform);
      c.set_arch(arch);
    }
    c.set_name(m.name());
    c.set_version(m.version());
    c.set_can_update(m.can_update());
    c.set_last_seen_at(s_->nowMs());
    if (!s_->store_->saveClient(d->account, c)) {
      return base::fail(base::precondition("cannot register client"));
    }
    connect::Response<v1::RegisterClientResponse> res;
    *res.msg.mutable_client() = c;
    return res;
  }

  base::Result<connect::Response<v1::ListClientsResponse>> ListClients(
      const base::Context& ctx, const connect::Request<v1::ListClientsRequest>&) override {
    const DeviceIdentity* d = TARVO_TRY(desktop(ctx));
    auto all = s_->store_->clients(d->account);
    // This only reads, so clientMu_ is not taken. Revoked records are not filtered out here.
    if (!all) return base::fail(base::precondition("cannot list clients"));
    connect::Response<v1::ListClientsResponse> res;
    for (auto& c : *all) *res.msg.add_clients() = std::move(c);
    return res;
  }

  // Stores what a client reports, extends its credential and answers with the whole record. The
  // credential is renewed before the record is saved, and setDraining follows the save; a failure
  // at a later step leaves the earlier ones done.
  base::Result<connect::Response<v1::HeartbeatClientResponse>> HeartbeatClient(
      const base::Context& ctx, const connect::Request<v1::HeartbeatClientRequest>& req) override {
    // A caller without a device gets an empty id, and so the same answer as a client with no
    // record, without a look in the store.
    DeviceIdentity none;
    const DeviceIdentity* d = deviceFrom(ctx);
    if (!d) d = &none;
    const auto& m = req.msg;
    base::MutexLock l(s_->clientMu_);
    auto got = d->id.empty() ? base::Result<v1::AccountClient>(base::fail(ErrNoRow)) : s_->store_->client(d->account, d->id);
    if (!got || got->revoked()) {
      return base::fail(base::precondition("register this client first"));
    }
    if (m.version().size() > 100 || m.update_error().size() > 1000) {
      return base::fail(base::invalid("invalid heartbeat"));
    }
    v1::AccountClient c = *got;
    c.set_version(m.version());
    c.set_last_seen_at(s_->nowMs());
    // This expiry is in seconds on the store's clock, while the last-seen time above is in
    // milliseconds. Each heartbeat moves it to kCredentialSeconds from now.
    auto renewed = s_->store_->renewDevice(d->id, d->account, s_->store_->nowSeconds() + kCredentialSeconds);
    if (!renewed) return base::fail(base::precondition("cannot renew client credential"));
    // A count other than one means the credential is gone even though the client's record still
    // stood.
    if (*renewed != 1) return base::fail(base::Error(base::Code::Unauthenticated, "client credential revoked"));
    if (c.has_update()) {
      auto* u = c.mutable_update();
      auto st = m.update_state();
      // The running version outweighs the reported state: with 1.4.0 ordered, a client that runs
      // 1.5.0 has succeeded, even if it reports a failure or names another operation.
      if (versionAtLeast(m.version(), u->version())) {
        u->set_state(v1::CLIENT_UPDATE_STATE_SUCCEEDED);
        u->clear_error();
      } else if (m.update_operation_id() == u->operation_id() &&
                 (st == v1::CLIENT_UPDATE_STATE_DOWNLOADING || st == v1::CLIENT_UPDATE_STATE_WAITING ||
                  st == v1::CLIENT_UPDATE_STATE_INSTALLING || st == v1::CLIENT_UPDATE_STATE_FAILED)) {
        // A report counts just for the operation now on the record, so a late one about a replaced
        // update changes nothing. A client cannot report success as a state; that is judged by
        // version above.
        u->set_state(st);
        u->set_error(m.update_error());
      }
    }
    if (!s_->store_->saveClient(d->account, c)) {
      return base::fail(base::precondition("cannot save heartbeat"));
    }
    if (auto st = s_->setDraining(d->account, c); !st) {
      return base::fail(base::precondition("account engine unavailable"));
    }
    connect::Response<v1::HeartbeatClientResponse> res;
    *res.msg.mutable_client() = c;
    return res;
  }

  // Orders the published release for clients of the desktop's account, once per operation id. The
  // answer is stored with a hash of the request, and a retry gets that answer back. Nothing is
  // written before commitUpdate, so a single chosen client without an artifact refuses the whole
  // order.
  base::Result<connect::Response<v1::RequestClientUpdateResponse>> RequestClientUpdate(
      const base::Context& ctx, const connect::Request<v1::RequestClientUpdateRequest>& req) override {
    const DeviceIdentity* d = TARVO_TRY(desktop(ctx));
    const auto& m = req.msg;
    if (m.operation_id().empty() || m.operation_id().size() > 128 || m.client_ids_size() > 100) {
      return base::fail(base::invalid("an update operation ID is required"));
    }
    auto bytes = wire::encode(m);
    if (!bytes) return base::fail(base::invalid("an update operation ID is required"));
    // The hash covers the whole message, so the same operation id with another version or client
    // list gives another hash, and saved refuses it.
    std::string hash = base::sha256(*bytes);
    // Looked up before the feed is read, so that a retry succeeds even when the feed is down or
    // has moved on to a newer release.
    if (auto kept = TARVO_TRY(saved(d->account, m.operation_id(), hash))) return std::move(*kept);
    // Done before clientMu_ is taken: a slow feed would otherwise hold up heartbeats and
    // registrations.
    auto rel = release(ctx, m.version());
    if (!rel) return base::fail(base::precondition(rel.error().text()));

    base::MutexLock l(s_->clientMu_);
    // Two calls with one operation id can both pass the first look. The one that gets the lock
    // second must find the other's answer here.
    if (auto kept = TARVO_TRY(saved(d->account, m.operation_id(), hash))) return std::move(*kept);
    auto all = s_->store_->clients(d->account);
    if (!all) return base::fail(base::precondition(all.error().text()));
    std::set<std::string, std::less<>> listed(m.client_ids().begin(), m.client_ids().end());
    std::set<std::string, std::less<>> matched;
    connect::Response<v1::RequestClientUpdateResponse> res;
    int64_t now = s_->nowMs();
    for (const auto& c : *all) {
      // With no ids given, the order covers the calling desktop and the account's headless
      // clients; another desktop must be named.
      bool selected = listed.empty() ? (c.id() == d->id || c.kind() == v1::CLIENT_KIND_HEADLESS) : listed.contains(c.id());
      if (!selected) continue;
      // Noted before the skip below, so a named client that is revoked or cannot update is left
      // out of the answer instead of failing the call as not found.
      matched.insert(c.id());
      if (c.revoked() || !c.can_update()) continue;
      auto file = rel->artifact(c);
      if (!file) return base::fail(base::precondition("release has no verified artifact for client"));
      v1::AccountClient u = c;
      auto* up = u.mutable_update();
      // Drops the earlier order with its state and error; a record holds one update at a time.
      up->Clear();
      up->set_operation_id(m.operation_id());
      up->set_version(rel->version);
      up->set_artifact_url(file->first);
      up->set_sha256(file->second);
      // With release 2.0.0, a client at 2.1.0 is marked as succeeded at once and one at 1.9.0 as
      // pending.
      up->set_state(versionAtLeast(c.version(), rel->version) ? v1::CLIENT_UPDATE_STATE_SUCCEEDED
                                                              : v1::CLIENT_UPDATE_STATE_PENDING);
      up->set_requested_at(now);
      *res.msg.add_clients() = std::move(u);
    }
    // Both are sets, so an id given twice counts once: a, a, b makes two, and the call fails
    // unless both a and b were found.
    if (matched.size() != listed.size() && !listed.empty()) {
      return base::fail(base::notFound("client not found"));
    }
    // These bytes are what saved parses back for a retry.
    std::string data;
    if (!res.msg.SerializeToString(&data)) return base::fail(base::precondition("cannot encode answer"));
    std::vector<v1::AccountClient> records(res.msg.clients().begin(), res.msg.clients().end());
    if (auto st = s_->store_->commitUpdate(d->account, m.operation_id(), hash, data, records); !st) {
      return base::fail(base::precondition(st.error().text()));
    }
    // A client that was waiting to install an earlier release waits no longer.
    s_->drainingChanged(d->account, records);
    return res;
  }

  // Marks the record before deleting the credential. If the delete fails, the mark already turns
  // away heartbeats and registrations, and the call can be repeated. The record itself stays.
  base::Result<connect::Response<v1::RevokeClientResponse>> RevokeClient(
      const base::Context& ctx, const connect::Request<v1::RevokeClientRequest>& req) override {
    const DeviceIdentity* d = TARVO_TRY(desktop(ctx));
    base::MutexLock l(s_->clientMu_);
    auto c = s_->store_->client(d->account, req.msg.client_id());
    if (!c) return base::fail(base::notFound("client not found"));
    c->set_revoked(true);
    if (!s_->store_->saveClient(d->account, *c)) {
      return base::fail(base::precondition("cannot revoke client"));
    }
    if (!s_->store_->deleteDevice(d->account, c->id())) {
      return base::fail(base::precondition("cannot revoke credential"));
    }
    s_->cancelDevice(c->id());
    return connect::Response<v1::RevokeClientResponse>();
  }

 private:
  // Guards the calls that list or change other clients: a headless device and a caller without a
  // device are both refused.
  base::Result<const DeviceIdentity*> desktop(const base::Context& ctx) const {
    const DeviceIdentity* d = deviceFrom(ctx);
    if (!d || d->kind != v1::CLIENT_KIND_DESKTOP) {
      return base::fail(base::Error(base::Code::PermissionDenied, "desktop client required"));
    }
    return d;
  }

  // The kept answer of an operation made with the same request; none when new.
  base::Result<std::optional<connect::Response<v1::RequestClientUpdateResponse>>> saved(
      const std::string& account, const std::string& op, const std::string& hash) const {
    auto kept = s_->store_->update(account, op);
    if (!kept) return base::fail(base::precondition("cannot read update operation"));
    if (!*kept) return std::optional<connect::Response<v1::RequestClientUpdateResponse>>();
    // The same id with a different request is refused, so that a caller does not take an old
    // answer for a new order.
    if (!base::constantTimeEqual((*kept)->hash, hash)) {
      return base::fail(base::precondition("operation ID already used"));
    }
    connect::Response<v1::RequestClientUpdateResponse> res;
    if (!res.msg.ParseFromString((*kept)->data)) {
      return base::fail(base::precondition("cannot read update operation"));
    }
    return std::optional(std::move(res));
  }

  // Accepts the feed when it publishes the wanted version; an empty version takes whatever is
  // published. Asking for 1.2.0 while the feed has 1.3.0 fails, so an older release cannot be
  // ordered.
  base::Result<ClientRelease> release(const base::Context& ctx, const std::string& version) const {
    if (!version.empty() && !versionForm(version)) return base::fail("invalid release version");
    std::string feed;
    std::shared_ptr<http::Sender> client;
    {
      // Copied under the lock and used after it, so setFeed can replace both during a read and
      // does not wait for the network.
      base::MutexLock l(s_->registry_->mu);
      feed = s_->registry_->feedUrl;
      client = s_->registry_->client;
    }
    auto u = base::parseUrl(feed);
    // The digests come from this address and the artifact addresses are built on its host, so
    // plain http is refused.
    if (!u || u->scheme != "https" || u->host.empty() || u->hasUser) return base::fail("invalid configured release feed");
    if (!client) {
      http::ClientOptions o;
      o.timeout = std::chrono::seconds(15);
      client = std::make_shared<http::Client>(o);
    }
    // Counted before sending, so failed reads are in the sum too.
    s_->registry_->reads++;
    http::ClientRequest hr;
    hr.url = feed;
    auto res = client->send(ctx, std::move(hr));
    if (!res) return base::fail("cannot read trusted release feed");
    if ((*res)->status != 200) return base::fail("release feed unavailable");
    // A document beyond the limit is cut, loses its closing brace and then fails to parse.
    std::string body = (*res)->readPrefix(kFeedLimit);
    // With exceptions off, bad input gives a discarded value, which the is_object test below turns
    // away.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    auto notPublished = [] { return base::fail("requested release is not the published release"); };
    if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return notPublished();
    std::string v = doc["version"];
    if (!versionForm(v) || (!version.empty() && version != v)) return notPublished();
    ClientRelease rel;
    rel.version = v;
    // Scheme and host come from the configured feed; the document can name files but not another
    // host.
    rel.base = u->scheme + "://" + u->host + "/updates/";
    if (doc.contains("files")) rel.files = doc["files"];
    // A release without files is accepted here; artifact then fails for the client that needs one.
    if (!rel.files.is_null() && !rel.files.is_object()) return notPublished();
    return rel;
  }

  Server* s_;
};

// A null client is allowed: release then makes its own for each read, with a timeout of fifteen
// seconds.
void Server::setFeed(std::string url, std::shared_ptr<http::Sender> client) {
  base::MutexLock l(registry_->mu);
  registry_->feedUrl = std::move(url);
  registry_->client = std::move(client);
}

int Server::feedReads() const { return registry_->reads.load(); }

void Server::mountRegistry(http::Mux& mux) {
  std::vector<connect::Option> opts = {connect::withReadMaxBytes(65536)};
  auto [prefix, h] = tarvov1connect::NewClientServiceHandler(std::make_shared<ClientServiceImpl>(this), opts);
  mux.handle(prefix, gate(h), 65536 + 64);
}

// Gives code outside this file the same test, as draining itself is local to it.
bool clientDraining(const v1::AccountClient& c) { return draining(c); }

}  // namespace tarvo::cloud
