/*
 * Tells which starts still await confirmation and rebuilds that record from the stored jobs at a
 * restart. Both methods hold the server lock while they use the shared maps, and the store is read
 * before it is taken.
 */
#include "internal/server/dispatch.h"

#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tarvo::server {

std::optional<Dispatch::Awaited> Dispatch::awaited(std::string_view jobID) const {
  std::lock_guard<std::mutex> g(s.mu());
  auto it = starting.find(jobID);
  if (it == starting.end()) return std::nullopt;
  auto h = handedOff.find(jobID);
  return Awaited{it->second, h != handedOff.end() && h->second};
}

base::Status Dispatch::awaitStartsAgain(const base::Context& ctx) {
  auto jobs = TARVO_TRY(s.st().ActiveJobs(ctx));
  int64_t now = s.clock().nowMs();
  std::lock_guard<std::mutex> g(s.mu());
  for (const auto& a : jobs) {
    if (a.Job.state() != v1::JOB_STATE_STARTING) continue;
    // The confirmation is awaited afresh from this start, with its full time.
    starting[a.Job.id()] = now;
    // A STARTING job without a printer counts as handed off.
    handedOff[a.Job.id()] = a.Job.printer_id().empty();
  }
  return {};
}

}  // namespace tarvo::server
