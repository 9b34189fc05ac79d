// Call telemetry: failed and slow calls, noted without making the call wait.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

class Server;

struct Telemetry {
  explicit Telemetry(Server& srv) : s(srv) {}
  ~Telemetry();
  Server& s;

  // Restore: starts the writer.
  void start();
  // Notes a failed or slow call of a caller with a token.
  void note(const base::Context& ctx, std::string_view procedure, std::chrono::milliseconds took,
            const std::optional<base::Error>& err);
  // Waits for the writes still under way (tests, shutdown).
  void settle();

 private:
  // Events wait here for their write, so that no call waits for the store.
  base::Queue<v1::TelemetryEvent> queue_{1024};
  std::atomic<int> pending_{0};
  std::jthread writer_;
};

}  // namespace tarvo::server
