/*
 * Opens a data folder's store and hands it, with the other shared parts, to a server's config and
 * HTTP options. KeptStore::open takes the folder lock, opens the store and makes the uploads
 * folder, giving up at the first step that fails. basics and httpOptions then fill in structs that
 * keep bare pointers and references, so the KeptStore, executor, logger and Server must outlive
 * whatever uses them.
 */
#include "internal/server/start.h"

#include <chrono>

#include "internal/base/files.h"
#include "internal/http/http.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tarvo::server {

KeptStore::KeptStore(base::FolderLock held, std::unique_ptr<store::Store> st, const base::Logger& log,
                     std::filesystem::path uploads)
    : held_(std::move(held)), st_(std::move(st)), log_(&log), uploads_(std::move(uploads)) {}

KeptStore::KeptStore(KeptStore&& o) noexcept
    : held_(std::move(o.held_)), st_(std::move(o.st_)), log_(o.log_), uploads_(std::move(o.uploads_)) {}

KeptStore::~KeptStore() {
  // A moved-from KeptStore has a null st_, so the store is closed once, by the last holder.
  if (!st_) return;
  if (auto closed = st_->Close(); !closed) log_->error("store: close", "error", closed.error());
}

base::Result<KeptStore> KeptStore::open(const std::filesystem::path& data, const base::Logger& log) {
  // Held before the store is opened: two servers on one store would sweep each
  // other's uploads and send one queue to the printers twice.
  auto held = TARVO_TRY(base::FolderLock::take(data, ".tarvo-lock", "data"));
  KeptStore st(std::move(held), TARVO_TRY(store::Store::Open(data.string())), log, data / "uploads");
  // A failure here returns through st's destructor, which closes the store before the lock is let
  // go.
  TARVO_TRY(base::mkdirAll(st.uploads_, 0700));
  return st;
}

void basics(Config& cfg, base::Executor& tasks, const KeptStore& st, std::shared_ptr<blob::Store> bytes,
            const std::filesystem::path& data, const base::Logger& log) {
  cfg.Executor = &tasks;
  cfg.Store = st.get();
  cfg.Blobs = std::move(bytes);
  cfg.Temp = st.uploads();
  cfg.Data = data;
  cfg.Log = &log;
}

void httpOptions(http::ServerOptions& opts, Server& s) {
  opts.headerTimeout = std::chrono::seconds(10);
  opts.shutdownTimeout = std::chrono::seconds(5);
  opts.routeBodyLimit = [&s](std::string_view m, std::string_view p) { return s.bodyLimit(m, p); };
  opts.routeInline = [&s](std::string_view p) { return s.runsInline(p); };
}

}  // namespace tarvo::server
