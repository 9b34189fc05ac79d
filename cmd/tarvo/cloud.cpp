// tarvo cloud: the account backend.
#include <cstdlib>
#include <memory>
#include <thread>

#include "cmd/tarvo/modes.h"
#include "internal/base/crypto.h"
#include "internal/base/signal.h"
#include "internal/base/text.h"
#include "internal/blob/assets.h"
#include "internal/cloud/cloud.h"
#include "internal/http/http.h"
#include "internal/identity/identity.h"

namespace tarvo::cmd {

namespace {

// Unset and empty are the same to the callers below: each optional setting is skipped or takes its
// default in both cases.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Where client releases are published unless TARVO_CLIENT_FEED names another feed.
constexpr const char* kClientFeed = "https://releases.tarvo.app/updates/client-updates.json";

}  // namespace

// Builds the service from the identity part up to the listener, then waits for a signal. Locals
// are destroyed in reverse order of declaration, and the shutdown relies on that, so moving a
// declaration changes what is closed first.
base::Status cloudMode(const Args& args, base::Logger& log) {
  base::FlagSet flags("cloud");
  auto& data = flags.string("data", "", "the account service data directory");
  auto& listen = flags.string("listen", "127.0.0.1:8876", "the address to listen on");
  TARVO_TRY(parseFlags(flags, args));
  if (data.empty()) return base::fail("cloud requires -data");
  if (auto file = fileForFolder(data)) return base::fail(std::move(*file));

  // The key arrives only at run time; it is never logged or stored.
  std::string keyText = env("TARVO_CLOUD_SESSION_KEY");
  // Both lengths are checked: 64 digits must give 32 bytes. An unset variable gives empty text and
  // is refused here, before the store is opened.
  auto key = base::hexDecode(keyText);
  if (keyText.size() != 64 || !key || key->size() != 32) {
    return base::fail("TARVO_CLOUD_SESSION_KEY must encode 32 random bytes as hexadecimal");
  }

  identity::Config ic;
  ic.identityUrl = env("TARVO_IDENTITY_URL");
  ic.baseUrl = env("TARVO_CLOUD_BASE_URL");
  ic.key = *key;
  ic.logger = log;
  // A private identity service's certificates, in place of the system's.
  if (std::string ca = env("TARVO_IDENTITY_CA"); !ca.empty()) {
    http::ClientOptions o;
    o.caFile = ca;
    o.timeout = std::chrono::seconds(10);
    ic.httpClient = std::make_shared<http::Client>(o);
  }
  // A smaller record of finished sign-ins, so that a test fills it with a few.
  if (std::string kept = env("TARVO_CLOUD_USED_SIGNINS"); !kept.empty()) {
    // Text that is no number, 0 and anything above the maximum stop the start instead of being
    // adjusted. Left unset, the identity part keeps its own default.
    auto n = base::parseUint(kept);
    if (!n || *n == 0 || *n > identity::kMaxUsedSignins) {
      return base::failf("TARVO_CLOUD_USED_SIGNINS must be a count of sign-ins from 1 to {}",
                         identity::kMaxUsedSignins);
    }
    ic.maxUsedSignins = static_cast<size_t>(*n);
  }
  auto auth = TARVO_TRY(identity::Auth::make(std::move(ic)));

  auto st = TARVO_TRY(cloud::Store::Open(data));
  // Declared before the server, so it runs after the server's own closing. A destructor cannot
  // return a status, so a failed close is logged.
  struct CloseStore {
    cloud::Store& s;
    base::Logger& log;
    ~CloseStore() {
      if (auto closed = s.Close(); !closed) log.error("cloud store: close", "error", closed.error());
    }
  } closeStore{*st, log};

  // The server gets plain pointers to the store and the sign-in part; both are declared earlier
  // and so outlive it.
  auto srv = TARVO_TRY(cloud::Server::New(st.get(), auth.get(), env("TARVO_CLOUD_BASE_URL"), *key));
  srv->setLogger(&log);
  {
    std::string feed = env("TARVO_CLIENT_FEED");
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(15);
    o.caFile = env("TARVO_RELEASE_CA");
    srv->setFeed(feed.empty() ? kClientFeed : feed, std::make_shared<http::Client>(o));
  }

  cloud::EngineConfig ec;
  ec.Root = std::filesystem::path(data) / "accounts";
  ec.Version = versionText();
  ec.AdoptionAccount = env("TARVO_ADOPT_ACCOUNT");
  ec.AdoptionDir = env("TARVO_ADOPT_DIR");
  // Without an address Blobs stays unset, and TARVO_ASSETS_KEY is not read.
  if (std::string assets = env("TARVO_ASSETS_URL"); !assets.empty()) {
    auto a = std::make_shared<blob::Assets>();
    a->Base = assets;
    a->Namespace = "tarvo";
    a->Key = env("TARVO_ASSETS_KEY");
    ec.Blobs = a;
  }
  ec.Logger = &log;
  TARVO_TRY(srv->ConfigureEngines(std::move(ec)));
  // Closes the server while the store it points to is still open.
  struct CloseServer {
    cloud::Server& s;
    ~CloseServer() { s.Close(); }
  } closeServer{*srv};

  http::ServerOptions opts;
  opts.headerTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(60);
  opts.shutdownTimeout = std::chrono::seconds(10);
  // Bodies and answers may take as long as they need (uploads, Watch streams); the
  // server still closes a client that stops sending or reading.
  auto handler = srv->Handler();
  cloud::Server* s = srv.get();
  // The limit is asked of the server for each route, through a plain pointer: srv must live as
  // long as the listener, which is declared later and so goes first.
  opts.routeBodyLimit = [s](std::string_view m, std::string_view p) { return s->bodyLimit(m, p); };

  base::Context stop = base::signalContext(base::Context::background());

  auto stopAdoption = TARVO_TRY(cloud::serveAdoption(stop, *srv, env("TARVO_ADOPT_LISTEN"), env("TARVO_ADOPT_ACCOUNT"), log));
  // Declared after closeServer, so adoption is stopped before the server it was given is closed.
  struct StopAdoption {
    std::function<void()> f;
    ~StopAdoption() { f(); }
  } stopAdoptionOnReturn{stopAdoption};

  // Held until this function returns, and null when TARVO_PPROF is unset.
  std::unique_ptr<cloud::Profiles> profiles;
  if (std::string at = env("TARVO_PPROF"); !at.empty()) profiles = cloud::Profiles::serve(at, log);

  // Refuses an address such as "8876"; ":8876" has its colon and goes on to listen.
  if (listen.rfind(':') == std::string::npos) {
    return base::failf("listen tcp: address {}: missing port in address", listen);
  }
  auto hs = TARVO_TRY(http::Server::listen(listen, handler, opts));
  log.info("account service listening", "listen", listen, "address", hs->address());
  // Blocks until a signal cancels the context. The listener is shut down next, before the return
  // closes adoption, the server and the store in that order.
  stop.wait();
  hs->shutdown();
  return {};
}

}  // namespace tarvo::cmd
