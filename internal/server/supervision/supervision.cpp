#include "internal/server/supervision/supervision.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/server/server.h"
#include "internal/server/tracking/tracking.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

Supervision::Supervision(Uses uses)
    : u_(uses), tasks_(uses.executor, base::Context::withClock(base::Context::background(), uses.clock)) {
  // What follows a job's end, after dispatch's own: a plate changer may free the
  // plate (from the record as it is now), then the end notice, the camera
  // questions withdrawn and the timelapse asked for.
  auto& ended = u_.tracking.listeners.ended;
  ended.push_back([this](const base::Context& ctx, const v1::Job& job, std::string_view printerID, bool) {
    if (auto now = u_.live.printer(printerID)) plateFreed(ctx, *now, job, job.state());
  });
  ended.push_back([this](const base::Context& ctx, const v1::Job& job, std::string_view printerID, bool notice) {
    printEnded(ctx, job, u_.live.printer(printerID), notice);
  });
}
Supervision::~Supervision() { stop(); }

std::shared_ptr<const vision::Client> visionFrom(std::string key, std::string model, std::string endpoint,
                                                 std::string caFile) {
  if (key.empty()) return nullptr;
  auto c = std::make_shared<vision::Client>();
  c->Key = std::move(key);
  c->Model = std::move(model);
  c->Endpoint = std::move(endpoint);
  c->CAFile = std::move(caFile);
  return c;
}

}  // namespace tarvo::server
