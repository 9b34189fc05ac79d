// Starting a server over its data folder, as serve, host and demo each do: the
// store kept open for the server's life and closed after it, the basics every
// server is given, and the HTTP options that follow the server's routes.
#pragma once

#include <filesystem>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/log.h"

namespace tarvo::base {
class Executor;
}
namespace tarvo::blob {
class Store;
}
namespace tarvo::http {
struct ServerOptions;
}
namespace tarvo::store {
class Store;
}

namespace tarvo::server {

class Server;
struct Config;

// The server's store in its data folder, with the uploads folder beside it; the
// folder is held for this one program while it lives (a second refused), and the
// store closed when it goes, a failure logged.
class KeptStore {
 public:
  static base::Result<KeptStore> open(const std::filesystem::path& data, const base::Logger& log);
  KeptStore(KeptStore&&) noexcept;
  KeptStore& operator=(KeptStore&&) = delete;
  ~KeptStore();
  store::Store& operator*() const { return *st_; }
  store::Store* operator->() const { return st_.get(); }
  store::Store* get() const { return st_.get(); }
  const std::filesystem::path& uploads() const { return uploads_; }

 private:
  KeptStore(base::FolderLock held, std::unique_ptr<store::Store> st, const base::Logger& log,
            std::filesystem::path uploads);
  base::FolderLock held_;  // let go after the store is closed
  std::unique_ptr<store::Store> st_;
  const base::Logger* log_;
  std::filesystem::path uploads_;
};

// What every server is given: where its tasks run, the store, the bytes, the data
// folder and the log.
void basics(Config& cfg, base::Executor& tasks, const KeptStore& st, std::shared_ptr<blob::Store> bytes,
            const std::filesystem::path& data, const base::Logger& log);

// The HTTP server's options for the server: its timeouts, body limits and quick routes.
void httpOptions(http::ServerOptions& opts, Server& s);

}  // namespace tarvo::server
