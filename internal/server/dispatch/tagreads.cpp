// Automatic tag reads: an AMS slot that reports no material is read again at
// most once an hour per printer, when the printers feature says it may be.
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/printers/printers.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

constexpr int64_t kTagsEveryMs = 3'600'000;

}  // namespace

void Dispatch::readTagsDue(const base::Context& ctx) {
  const int64_t now = u_.clock.nowMs();
  for (const auto& p : u_.live.printerList()) {
    bool unread = false;
    for (const auto& t : p.trays()) unread = unread || (!t.external() && t.material().empty());
    if (!unread) continue;
    {
      base::MutexLock g(u_.lock.mu());
      auto it = tagsAsked.find(p.id());
      if (it != tagsAsked.end() && now - it->second < kTagsEveryMs) continue;
    }
    if (!u_.control.tagReadsWhy(ctx, p).empty()) continue;
    {
      base::MutexLock g(u_.lock.mu());
      tagsAsked[p.id()] = now;  // before the read: a failed one is tried again an hour later
    }
    spawn([this, p] {
      if (auto note = u_.control.readTags(tasks_.context(), p, "tarvo"); !note) {
        u_.log.debug("read tags", "printer", p.name(), "error", note.error());
      }
    });
  }
}

}  // namespace tarvo::server
