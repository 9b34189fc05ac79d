// Statistics: how each printer spent a window of time, how its prints ended and
// what they used, computed on request from the event log and the ended jobs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::v1 {
class GetStatsRequest;
class GetStatsResponse;
class Printer;
class PrinterStats;
}  // namespace tarvo::v1

namespace date {
class time_zone;
}

namespace tarvo::store {
class StatsArea;
struct StatEvent;
struct StatJob;
}  // namespace tarvo::store

namespace tarvo::server {
namespace stats {

// The zone a request names: empty is UTC (null); anything else must be a name
// the time-zone database lists. The name is checked as text before the
// database is asked, so a request never names a path to read.
base::Result<const date::time_zone*> zoneOf(std::string_view name);

// Midnight of each local calendar date from the date of `from` while before `end`.
std::vector<int64_t> dayStarts(int64_t from, int64_t end, const date::time_zone* zone);

// One printer's figures, without its id, name and model.
v1::PrinterStats printerStats(const std::vector<store::StatEvent>& before, const std::vector<store::StatEvent>& in,
                              const std::vector<store::StatJob>& jobs, int64_t from, int64_t end,
                              const std::vector<int64_t>& days, const date::time_zone* zone);

// The whole answer of GetStats at `now` for these printers (in this order).
base::Result<v1::GetStatsResponse> compute(store::StatsArea& st, const base::Context& ctx, const v1::GetStatsRequest& req,
                                           int64_t now, const std::vector<v1::Printer>& printers);

}  // namespace stats
}  // namespace tarvo::server
