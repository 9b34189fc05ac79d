// Tests and benchmarks only: the account backend on a real listener, signing people
// in at the identity stand-in, with helpers that make device credentials and clients.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/cloud/cloud.h"
#include "internal/connect/connect.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/account.pb.h"
#include "tarvo/v1/clients.pb.h"
#include "tools/standins/standin.h"

namespace tarvo::cloud::testing {

using namespace std::chrono_literals;

// A status of 0 means that no HTTP answer came at all.
struct Reply {
  int status = 0;
  std::string body;
  http::Headers header;
};

// Runs the whole backend in the test's process and talks to it over loopback HTTP, so tests go
// through the same listener and handler as a real caller. store, server and clock reach behind the
// wire.
class Backend {
 public:
  explicit Backend(std::string adoptAccount = {}, std::filesystem::path adoptDir = {}) {
    id_.control("POST", "accounts",
                nlohmann::json::array({{{"account", "acct-ada"}, {"handle", "ada"}}, {{"account", "acct-bob"}, {"handle", "bob"}}}));
    // The port is picked before anything listens because base_ goes into the identity settings and
    // the server; the listener binds it last, when its handler is ready.
    port_ = testkit::freePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    identity::Config ic;
    ic.identityUrl = id_.url();
    ic.baseUrl = base_;
    ic.key = std::string(32, 'k');
    http::ClientOptions o;
    o.caFile = id_.caFile();
    o.timeout = 10s;
    ic.httpClient = std::make_shared<http::Client>(o);
    auth_ = std::move(*identity::Auth::make(std::move(ic)));
    store_ = std::move(*Store::Open(dir_.path()));
    // The server gets plain pointers to the store and the auth object, which Backend owns and has
    // to keep alive longer.
    server_ = std::move(*Server::New(store_.get(), auth_.get(), base_ + "/", std::string(32, 'k')));
    server_->setClock(&clock_);
    EngineConfig ec;
    ec.Root = dir_ / "accounts";
    ec.Version = "1.0.0-test";
    ec.AdoptionAccount = std::move(adoptAccount);
    ec.AdoptionDir = std::move(adoptDir);
    ec.Logger = &log_;
    // A constructor cannot use gtest's ASSERT macros, so a failure is recorded and the setup goes
    // on.
    EXPECT_TRUE(server_->ConfigureEngines(ec));
    http::ServerOptions so;
    auto* s = server_.get();
    auto h = server_->Handler();
    // Captures the server's pointer, which stays valid because server_ is declared before http_
    // and so destroyed after it.
    so.routeBodyLimit = [s](std::string_view m, std::string_view p) { return s->bodyLimit(m, p); };
    http_ = std::move(*http::Server::listen("127.0.0.1:" + std::to_string(port_), h, so));
  }
  ~Backend() {
    // The listener stops first, so that requests do not arrive at a server already closed.
    http_->shutdown();
    server_->Close();
  }

  const std::string& base() const { return base_; }
  Server& server() { return *server_; }
  Store& store() { return *store_; }
  standins::Standin& identity() { return id_; }
  base::FakeClock& clock() { return clock_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // An identity service token of account for this service.
  std::string token(const std::string& account) {
    return id_.control("POST", "mint", {{"account", account}, {"audience", base_}})["token"];
  }

  template <class Res, class Req>
  base::Result<Res> call(std::string_view procedure, const Req& m, const std::string& bearer = {},
                         const http::Headers& extra = {}) {
    // base_ has no slash at its end, so procedure must begin with one.
    connect::Client<Req, Res> c(hc_, base_ + std::string(procedure));
    connect::Request<Req> r(m);
    if (!bearer.empty()) r.header.set("Authorization", "Bearer " + bearer);
    // Set after the bearer, so an Authorization header in extra replaces it.
    for (const auto& [k, v] : extra) r.header.set(k, v);
    auto res = c.callUnary(base::Context::background(), r);
    if (!res) return base::fail(res.error());
    return res->msg;
  }

  // For requests outside the Connect client, with the method, headers and body exactly as the test
  // gives them.
  Reply raw(std::string method, std::string path, http::Headers h = {}, std::string body = {}) {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.header = std::move(h);
    req.body = std::move(body);
    auto res = hc_->send(base::Context::background(), std::move(req));
    if (!res) return {};
    // If reading the body fails, the status and headers are still returned, with an empty body.
    Reply out{(*res)->status, (*res)->readAll(1 << 20).value_or(""), (*res)->header};
    return out;
  }

  // A device credential of kind for account, through BeginCloudSignIn,
  // ApproveClientSignIn and PollCloudSignIn.
  std::string device(const std::string& account, v1::ClientKind kind, const std::string& name = "laptop") {
    v1::BeginCloudSignInRequest b;
    b.set_device_name(name);
    b.set_client_kind(kind);
    auto begun = call<v1::BeginCloudSignInResponse>("/tarvo.v1.CloudAccountService/BeginCloudSignIn", b);
    EXPECT_TRUE(begun) << begun.error().text();
    // EXPECT_TRUE does not stop the function, and the steps below need the attempt id and secret
    // from this answer.
    if (!begun) return "";
    v1::ApproveClientSignInRequest a;
    a.set_attempt_id(begun->attempt_id());
    a.set_secret(begun->secret());
    // Only the approval carries the person's identity token; beginning and polling are sent
    // without a bearer and are tied to the attempt by its id and secret.
    auto ok = call<v1::ApproveClientSignInResponse>("/tarvo.v1.ClientService/ApproveClientSignIn", a, token(account));
    EXPECT_TRUE(ok && ok->approved()) << (ok ? "" : ok.error().text());
    v1::PollCloudSignInRequest p;
    p.set_attempt_id(begun->attempt_id());
    p.set_secret(begun->secret());
    // One poll is enough because the approval has already been answered.
    auto polled = call<v1::PollCloudSignInResponse>("/tarvo.v1.CloudAccountService/PollCloudSignIn", p);
    EXPECT_TRUE(polled && polled->ready());
    return polled ? polled->token() : "";
  }

  // A registered client: the device's credential.
  std::string client(const std::string& account, v1::ClientKind kind, const std::string& version = "1.0.0",
                     bool canUpdate = true) {
    // Signs the device in first; the credential it gets is the bearer that RegisterClient is
    // called with.
    std::string cred = device(account, kind);
    v1::RegisterClientRequest r;
    r.set_kind(kind);
    // A headless client is named "shed", one of any other kind "desk".
    r.set_name(kind == v1::CLIENT_KIND_HEADLESS ? "shed" : "desk");
    r.set_platform("linux");
    r.set_arch("amd64");
    r.set_version(version);
    r.set_can_update(canUpdate);
    auto got = call<v1::RegisterClientResponse>("/tarvo.v1.ClientService/RegisterClient", r, cred);
    EXPECT_TRUE(got) << got.error().text();
    return cred;
  }

 private:
  // Members are destroyed in reverse order, so the directory, logger and clock declared up here
  // outlive the server that uses them.
  standins::Standin id_{"identity"};
  testkit::TempDir dir_;
  base::Logger log_{[](std::string_view) {}};
  base::FakeClock clock_{1'900'000'000'000};
  int port_ = 0;
  std::string base_;
  std::shared_ptr<http::Client> hc_ = std::make_shared<http::Client>();
  std::unique_ptr<identity::Auth> auth_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<http::Server> http_;
};


}  // namespace tarvo::cloud::testing
