// tarvo serve: the server alone.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "cmd/tarvo/modes.h"
#include "internal/base/crypto.h"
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

namespace {

// The store's id, made with its first start, and the start that last marked its folders.
struct MarkOfStore {
  std::string Store;
  std::optional<std::string> LastStart;
};

base::Result<MarkOfStore> markOfStore(const base::Context& ctx, store::Store& st) {
  MarkOfStore m;
  if (auto id = TARVO_TRY(st.FindValue(ctx, "files.store")); id && !id->empty()) {
    m.Store = *id;
  } else {
    m.Store = base::hexEncode(base::randomBytes(12));
    TARVO_TRY(st.PutValue(ctx, "files.store", m.Store));
  }
  m.LastStart = TARVO_TRY(st.FindValue(ctx, "files.start"));
  return m;
}

// Why a folder is not this store's to sweep, for the warning; empty when it is.
std::string notOurs(const std::optional<blob::StoreMark>& mark, const MarkOfStore& ours) {
  if (!mark) return "the folder has no mark of the store its files belong to";
  if (mark->Store != ours.Store) return "the folder holds another database's files";
  if (!ours.LastStart || mark->Start != *ours.LastStart) {
    return "the folder was written after this database was (a database from a backup?)";
  }
  return "";
}

}  // namespace

void sweepStoredFiles(const base::Context& ctx, store::Store& st, std::span<const std::filesystem::path> folders,
                      const base::Logger& log) {
  // The files' times are the file system's: the wall clock, whatever clock the store keeps.
  const auto before = std::chrono::system_clock::now();
  auto ours = markOfStore(ctx, st);
  auto unfinished = st.UnfinishedBlobs(ctx);
  if (!ours || !unfinished) {
    log.warn("storage: could not look for files no record names", "error",
             !ours ? ours.error() : unfinished.error());
    return;
  }
  const std::set<std::string> recorded(unfinished->begin(), unfinished->end());
  for (const auto& folder : folders) {
    // A folder is swept only while its mark is this store's and this store's last
    // start's: then every file no row names is this store's, and of those only the
    // writes it recorded and never finished go.
    const std::string why = notOurs(blob::readStoreMark(folder), *ours);
    auto swept = blob::removeUnnamed(
        ctx, folder, before, [&](std::span<const std::string> names) { return st.MissingBlobs(ctx, names); },
        why.empty() ? recorded : std::set<std::string>{});
    if (!swept) {
      log.warn("storage: could not look for files no record names", "folder", folder.string(), "error",
               swept.error());
      continue;
    }
    if (swept->Removed.Files > 0) {
      log.info("storage: removed files no record names", "folder", folder.string(), "files", swept->Removed.Files,
               "bytes", swept->Removed.Bytes);
    }
    if (swept->Left.Files > 0) {
      log.warn("storage: kept stored files no record names: restore the database they belong to, or move them "
               "away if nobody needs them",
               "folder", folder.string(), "files", swept->Left.Files, "bytes", swept->Left.Bytes, "why",
               why.empty() ? "this store did not write them" : why);
    }
  }
  // The names recorded are dealt with: gone, or not this store's to remove.
  if (auto forgot = st.ForgetUnfinished(ctx, *unfinished); !forgot) {
    log.warn("storage: could not forget the writes cut short", "error", forgot.error());
  }
  // The store first, then its folders: a stop between the two leaves them differing,
  // and the next start sweeps nothing.
  const std::string start = base::hexEncode(base::randomBytes(12));
  if (auto saved = st.PutValue(ctx, "files.start", start); !saved) {
    log.warn("storage: could not mark the files folders", "error", saved.error());
    return;
  }
  for (const auto& folder : folders) {
    if (auto marked = blob::writeStoreMark(folder, {ours->Store, start}); !marked) {
      log.warn("storage: could not mark the files folder", "folder", folder.string(), "error", marked.error());
    }
  }
}

base::Result<std::vector<base::FolderLock>> holdStoredFiles(const base::Context& ctx, store::Store& st,
                                                            const blob::Store& bytes, std::string_view flag,
                                                            const base::Logger& log) {
  const auto folders = bytes.folders();
  std::vector<base::FolderLock> held;
  for (const auto& folder : folders) {
    held.push_back(TARVO_TRY(base::FolderLock::take(folder, blob::kFilesLock, flag)));
  }
  sweepStoredFiles(ctx, st, folders, log);
  return held;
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
  const auto held = TARVO_TRY(holdStoredFiles(stop, *st, *bytes, "blobs", log));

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
