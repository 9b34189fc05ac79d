// Storage: the byte store as the server watches it (the relocatable local store's
// changes, moves, volumes) and the uploads folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace tarvo::blob {
class Local;
}
namespace tarvo::store {
struct Use;
}
namespace tarvo::v1 {
class Storage;
}

namespace tarvo::server {

class Server;

struct Storage {
  // ownUploads: the uploads folder was given, so it is the server's own to clear.
  Storage(Server& srv, bool ownUploads);
  ~Storage();
  Server& s;

  // Restore: removes what a killed server left in the uploads folder (partial
  // uploads), before any upload can start. A symlink there is removed, never
  // followed. A failure is logged and the start goes on.
  void clearUploads();
  // Restore: the relocatable local store reports its changes (STORAGE on the hub).
  void watchLocalStorage();

  // The local byte store, when the server's byte store is one.
  const std::shared_ptr<blob::Local>& local() const { return local_; }
  // Files and bytes per kind, counted at most every 10 s; and when.
  struct Count {
    int64_t at = 0;
    std::vector<store::Use> uses;
  };
  base::Result<Count> count(const base::Context& ctx);
  // What GetStorage answers.
  base::Result<v1::Storage> report(const base::Context& ctx);

  static constexpr int64_t kCountReuseMs = 10'000;

 private:
  bool ownUploads_;
  std::shared_ptr<blob::Local> local_;
  base::Mutex countMu_;  // held for a whole count, so callers at one moment share it
  std::optional<Count> count_ GUARDED_BY(countMu_);
};

}  // namespace tarvo::server
