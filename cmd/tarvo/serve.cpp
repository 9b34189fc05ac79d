// tarvo serve: the server alone.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>

#include "cmd/tarvo/modes.h"
#include "internal/base/executor.h"
#include "internal/base/files.h"
#include "internal/base/signal.h"
#include "internal/base/text.h"
#include "internal/blob/assets.h"
#include "internal/blob/blob.h"
#include "internal/blob/local.h"
#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/server/start.h"
#include "internal/store/store.h"

namespace tarvo::cmd {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The port of a listen address; 0 when it has none that reads as a number.
int portOf(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return 0;
  auto n = base::parseInt(listen.substr(colon + 1));
  return n && *n >= 0 && *n <= 65535 ? static_cast<int>(*n) : 0;
}

}  // namespace

std::string computerName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "this computer";
  std::string name = base::toLower(std::string_view(buf).substr(0, std::string_view(buf).find('.')));
  return name.empty() ? "this computer" : name;
}

// The byte store of a mode: a folder when given, else the asset service from the
// environment, else the failure naming both.
base::Result<std::shared_ptr<blob::Store>> blobStore(std::string_view mode, std::string_view flag,
                                                     const std::string& dir) {
  if (!dir.empty()) {
    if (auto file = fileForFolder(dir, flag)) return base::fail(std::move(*file));
    return std::shared_ptr<blob::Store>(std::make_shared<blob::Dir>(dir));
  }
  std::string url = env("TARVO_ASSETS_URL"), key = env("TARVO_ASSETS_KEY");
  if (!url.empty() && !key.empty()) {
    auto a = std::make_shared<blob::Assets>();
    a->Base = url;
    a->Namespace = "tarvo";
    a->Key = key;
    return std::shared_ptr<blob::Store>(a);
  }
  return base::failf("{} needs -{}, or TARVO_ASSETS_URL and TARVO_ASSETS_KEY", mode, flag);
}

void removeUnnamedBlobs(const base::Context& ctx, store::Store& st, const blob::Store& bytes,
                        const base::Logger& log) {
  // The files' times are the file system's: the wall clock, whatever clock the store keeps.
  const auto before = std::chrono::system_clock::now();
  for (const auto& folder : bytes.folders()) {
    auto gone = blob::removeUnnamed(ctx, folder, before,
                                    [&](std::span<const std::string> names) { return st.MissingBlobs(ctx, names); });
    if (!gone) {
      log.warn("storage: could not look for files no record names", "folder", folder.string(), "error", gone.error());
    } else if (gone->Files > 0) {
      log.info("storage: removed files no record names", "folder", folder.string(), "files", gone->Files, "bytes",
               gone->Bytes);
    }
  }
}

// The print-watching clients the environment asks for; settings made in the apps
// take precedence over them.
void watching(server::Config& cfg, const base::Logger& log) {
  if (std::string key = env("TARVO_OPENROUTER_KEY"); !key.empty()) {
    cfg.Vision = server::VisionSettings{key, env("TARVO_VISION_MODEL"), env("TARVO_VISION_URL"), env("TARVO_VISION_CA")};
  }
  std::string reachUrl = env("TARVO_REACH_URL"), reachKey = env("TARVO_REACH_KEY");
  if (!reachUrl.empty() && !reachKey.empty()) {
    cfg.Reach = server::ReachSettings{reachUrl, reachKey, env("TARVO_REACH_CA")};
  }
  log.info("watching prints", "vision", cfg.Vision.has_value(), "asking", cfg.Reach.has_value());
}

void registryFrom(server::Config& cfg) { cfg.RegistryCA = env("TARVO_REGISTRY_CA"); }

namespace {

// The mode itself; stopping is set as soon as a stop can be asked for.
base::Status serveRun(const Args& args, base::Logger& log, std::optional<base::Context>& stopping) {
  base::FlagSet flags("serve");
  auto& data = flags.string("data", "", "the server's data directory");
  auto& listen = flags.string("listen", "127.0.0.1:7850", "the address to listen on: a private one");
  auto& blobs = flags.string("blobs", "", "keep bytes in this directory instead of the asset service");
  TARVO_TRY(parseFlags(flags, args));
  if (data.empty()) return base::fail("serve needs -data");
  TARVO_TRY(makeDataFolder(data, data));
  auto bytes = TARVO_TRY(blobStore("serve", "blobs", blobs));


  auto st = TARVO_TRY(server::KeptStore::open(data, log));

  base::Context stop = base::signalContext(base::Context::background());
  stopping = stop;
  removeUnnamedBlobs(stop, *st, *bytes, log);

  // The server's tasks run here; it goes after the server.
  base::ThreadExecutor tasks;
  server::Config cfg;
  server::basics(cfg, tasks, st, bytes, data, log);
  cfg.Name = computerName();
  cfg.Version = versionText();
  cfg.Port = portOf(listen);
  cfg.LoopbackOnly = loopbackAlone(listen);
  watching(cfg, log);
  registryFrom(cfg);
  auto srv = TARVO_TRY(server::Server::New(stop, cfg));

  auto [loopCtx, endLoop] = base::Context::withCancel(stop);
  std::jthread loop([&srv, c = loopCtx] { srv->Run(c); });
  struct EndLoop {
    base::CancelFunc f;
    ~EndLoop() { f(); }
  } endLoopOnReturn{endLoop};

  http::ServerOptions opts;
  server::httpOptions(opts, *srv);
  // An address without a port is no address to listen on.
  if (listen.rfind(':') == std::string::npos) {
    return base::failf("listen tcp: address {}: missing port in address", listen);
  }
  auto listened = http::Server::listen(listen, srv->Handler(), opts);
  if (!listened) return base::fail(listenFailed(listen, std::move(listened.error())));
  auto hs = std::move(*listened);

  // The address too: with port 0 it is the only way to find the server.
  log.info("serving", "listen", listen, "version", versionText(), "address", hs->address());
  stop.wait();
  hs->shutdown();
  return {};
}

}  // namespace

base::Status serveMode(const Args& args, base::Logger& log) {
  std::optional<base::Context> stopping;
  auto result = serveRun(args, log, stopping);
  return endOfMode(stopping, std::move(result), log);
}

}  // namespace tarvo::cmd
