// Telemetry and the statistics of printers and jobs.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
class TelemetryEvent;
}  // namespace tarvo::v1

namespace tarvo::store {

struct StatJob;

class StatsArea : protected virtual Core {
 public:
  // Telemetry.
  base::Status AddTelemetry(const base::Context& ctx, std::span<const v1::TelemetryEvent> events);
  base::Result<std::vector<v1::TelemetryEvent>> Telemetry(const base::Context& ctx, int64_t since, int64_t limit);

  // Statistics.
  base::Result<int64_t> FirstEvent(const base::Context& ctx);
  base::Result<std::vector<StatEvent>> StatEventsBefore(const base::Context& ctx, int64_t t);
  base::Result<std::vector<StatEvent>> StatEventsBetween(const base::Context& ctx, int64_t from, int64_t to);
  // The window's events one at a time, as they are read, printer by printer (the
  // printers in descending order) and in time within each: a window of millions of
  // events is never held whole. StatEventsBetween holds them in the same order.
  base::Status EachStatEventBetween(const base::Context& ctx, int64_t from, int64_t to,
                                    const std::function<base::Status(const StatEventView&)>& each);
  base::Result<std::vector<StatJob>> StatJobs(const base::Context& ctx, int64_t from, int64_t to);
};

}  // namespace tarvo::store
