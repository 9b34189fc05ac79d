// Storage: the byte store as the server watches it (the relocatable local store's
// changes, moves, volumes) and the uploads folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace tarvo::blob {
class Local;
class Store;
}  // namespace tarvo::blob
namespace tarvo::store {
class SettingsArea;
struct Use;
}  // namespace tarvo::store
namespace tarvo::v1 {
class LocateFileResponse;
class Storage;
}  // namespace tarvo::v1

namespace tarvo::server {

class Events;

struct Storage {
  // What storage works with: the blob index, the byte store, the hub (STORAGE),
  // the uploads folder and this computer's name.
  struct Uses {
    store::SettingsArea& rows;
    std::shared_ptr<blob::Store> blobs;
    Events& events;
    const base::Logger& log;
    const base::Clock& clock;
    std::filesystem::path uploads;
    std::string computer;
  };
  // ownUploads: the uploads folder was given, so it is the server's own to clear.
  Storage(Uses uses, bool ownUploads);
  ~Storage();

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
  // Moves the local store to another folder (MoveStorage); the storage as then.
  base::Result<v1::Storage> move(const base::Context& ctx, const std::string& folder);
  // Where a stored file is on this computer (LocateFile).
  base::Result<v1::LocateFileResponse> locate(const base::Context& ctx, const std::string& sha256);
  // Names bytes by their SHA-256, stores them and records the blob of the kind
  // (a stored blob of no kind takes it).
  base::Result<std::string> storeBytes(const base::Context& ctx, std::string_view bytes, std::string_view fileName,
                                       std::string_view kind);
  // A stored file's bytes (at most kReadBlobLimit), from this store or the one
  // that keeps it.
  base::Result<std::string> readBytes(const base::Context& ctx, std::string_view sha);

  static constexpr int64_t kCountReuseMs = 10'000;

 private:
  Uses u_;
  bool ownUploads_;
  std::shared_ptr<blob::Local> local_;
  base::Mutex countMu_;  // held for a whole count, so callers at one moment share it
  std::optional<Count> count_ GUARDED_BY(countMu_);
};

}  // namespace tarvo::server
