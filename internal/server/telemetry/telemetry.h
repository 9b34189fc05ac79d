// Call telemetry: failed and slow calls, noted without making the call wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/connect/connect.h"
#include "internal/server/loglimit.h"

namespace tarvo::v1 {
class ListTelemetryRequest;
class ListTelemetryResponse;
class ReportTelemetryRequest;
class TelemetryEvent;
}  // namespace tarvo::v1

namespace tarvo::store {
class StatsArea;
}

namespace tarvo::server {

struct Telemetry {
  Telemetry(store::StatsArea& rows, const base::Logger& log, const base::Clock& clock);
  ~Telemetry();

  // Notes failed and slow calls of every service (streams too).
  std::shared_ptr<connect::Interceptor> interceptor();

  // Restore: starts the writer.
  void start();
  // Notes a failed or slow call: a log line (limited in rate) and, for a caller
  // with a token, a row.
  void note(const base::Context& ctx, std::string_view procedure, std::chrono::milliseconds took,
            const std::optional<base::Error>& err);
  // Waits for the writes still under way (tests, shutdown).
  void settle();
  // Keeps the failed and slow calls an app reports (ReportTelemetry); the calls
  // kept since a time (ListTelemetry, the last day when none is given).
  base::Status report(const base::Context& ctx, const v1::ReportTelemetryRequest& req);
  base::Result<v1::ListTelemetryResponse> list(const base::Context& ctx, const v1::ListTelemetryRequest& req);

 private:
  // A row that could not be kept, said at most once a minute for each reason.
  void warnKeep(std::string_view error);

  store::StatsArea& rows_;
  const base::Logger& log_;
  const base::Clock& clock_;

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
