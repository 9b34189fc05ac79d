// What was slow or failed, kept for 30 days.
#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"

namespace tarvo::store {
namespace {

constexpr int64_t kTelemetryKeepMs = int64_t{30} * 24 * 60 * 60 * 1000;

}  // namespace

base::Status StatsArea::AddTelemetry(const base::Context& ctx, std::span<const v1::TelemetryEvent> events) {
  if (events.empty()) return base::ok();
  // Rows carry the server's times, which come from the store's clock: retention
  // goes by the same clock (the demo's runs from its history, never back).
  const int64_t now = Now();
  return tx(ctx, [&](Tx& t) -> base::Status {
    for (const auto& e : events) {
      TARVO_TRY(t.exec(ctx,
                       "INSERT INTO telemetry (at, source, kind, what, ms, code, message) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {e.at(), e.source(), e.kind(), e.what(), e.ms(), e.code(), e.message()}));
    }
    TARVO_TRY(t.exec(ctx, "DELETE FROM telemetry WHERE at < ?", {now - kTelemetryKeepMs}));
    return base::ok();
  });
}

base::Result<std::vector<v1::TelemetryEvent>> StatsArea::Telemetry(const base::Context& ctx, int64_t since,
                                                               int64_t limit) {
  std::vector<v1::TelemetryEvent> out;
  TARVO_TRY(db_.query(ctx, hot::kTelemetry, {since, limit}, [&](const Row& row) {
    v1::TelemetryEvent e;
    e.set_at(row.integer("at"));
    e.set_source(row.text("source"));
    e.set_kind(row.text("kind"));
    e.set_what(row.text("what"));
    e.set_ms(row.integer("ms"));
    e.set_code(row.text("code"));
    e.set_message(row.text("message"));
    out.push_back(std::move(e));
    return base::ok();
  }));
  return out;
}

}  // namespace tarvo::store
