// The live printer records: each printer as the server sees it now, kept under
// the server lock, reloaded from the store's rows and published on the hub.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/server/lock.h"

namespace tarvo::v1 {
class Printer;
}
namespace tarvo::store {
class JobsArea;
class PrintersArea;
}  // namespace tarvo::store

namespace tarvo::server {

class Events;

class Live {
 public:
  Live(const ServerMutex& lock, store::PrintersArea& rows, store::JobsArea& jobs, Events& events);
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // A copy of the live record, or none.
  std::optional<v1::Printer> printer(std::string_view id) const;
  // Copies of every live record, by name in byte order.
  std::vector<v1::Printer> printerList() const;
  // Replaces the live record of p's id whole and publishes a copy of it.
  void replacePrinter(const v1::Printer& p);
  // Reloads the fields the store owns into the live record (made offline when new)
  // and publishes a copy of it. Reloads run one at a time, so a row read before a
  // change is never put over the row read after it. Never called with the server
  // lock held.
  base::Status refreshPrinter(const base::Context& ctx, std::string_view id);
  // With the server lock held: the live record, or nullptr; and its removal.
  v1::Printer* printerLocked(std::string_view id) REQUIRES(serverLock);
  void erasePrinterLocked(std::string_view id) REQUIRES(serverLock);

  // Restore: every stored printer, offline, stopped when its last print was.
  base::Status restore(const base::Context& ctx);

 private:
  struct Records;
  const ServerMutex& lock_;
  store::PrintersArea& rows_;
  store::JobsArea& jobs_;
  Events& events_;
  // Held by refreshPrinter from its read of the store to its copy published;
  // taken before the server lock, never under it.
  base::Mutex refreshMu_;
  std::unique_ptr<Records> records_ PT_GUARDED_BY(serverLock);
};

}  // namespace tarvo::server
