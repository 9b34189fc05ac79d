// Call telemetry: failed and slow calls, noted without making the call wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/connect/connect.h"
#include "internal/server/loglimit.h"

namespace tarvo::v1 {
class TelemetryEvent;
}

namespace tarvo::server {

class Server;

// Notes failed and slow calls of every service (streams too).
std::shared_ptr<connect::Interceptor> telemetryInterceptor(Server& s);

struct Telemetry {
  explicit Telemetry(Server& srv);
  ~Telemetry();
  Server& s;

  // Restore: starts the writer.
  void start();
  // Notes a failed or slow call: a log line (limited in rate) and, for a caller
  // with a token, a row.
  void note(const base::Context& ctx, std::string_view procedure, std::chrono::milliseconds took,
            const std::optional<base::Error>& err);
  // Waits for the writes still under way (tests, shutdown).
  void settle();

 private:
  // A row that could not be kept, said at most once a minute for each reason.
  void warnKeep(std::string_view error);

  // Events wait here for their write, so that no call waits for the store.
  std::unique_ptr<base::Queue<v1::TelemetryEvent>> queue_;
  void done();  // one event written or dropped
  base::Mutex m_;  // pending_ is read and settled_ told under it
  std::condition_variable settled_;  // pending_ fell to 0
  std::atomic<int> pending_{0};
  LogLimit quiet_;
  std::jthread writer_;
};

}  // namespace tarvo::server
