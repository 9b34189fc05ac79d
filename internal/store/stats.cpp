// The read-only queries behind the statistics: printer events, ended jobs and
// the filament their slices used.
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"

namespace tarvo::store {
namespace {

// The two event queries statEvents runs; only these become SQL text.
enum class StatQuery { Before, Between };
constexpr std::string_view kStatQueries[] = {hot::kStatEventsBefore, hot::kStatEventsBetween};

base::Status eachStatEvent(Queryer& q, const base::Context& ctx, StatQuery which, Args args,
                           const std::function<base::Status(const StatEventView&)>& each) {
  return q.query(ctx, kStatQueries[static_cast<int>(which)], args, [&](const Row& row) {
    return each(StatEventView{row.view("printer_id"), row.integer("at"), row.view("kind"), row.view("text")});
  });
}

base::Result<std::vector<StatEvent>> statEvents(Queryer& q, const base::Context& ctx, StatQuery which, Args args) {
  std::vector<StatEvent> out;
  TARVO_TRY(eachStatEvent(q, ctx, which, args, [&](const StatEventView& e) {
    out.push_back(StatEvent{std::string(e.PrinterID), e.At, std::string(e.Kind), std::string(e.Text)});
    return base::ok();
  }));
  return out;
}

std::vector<v1::SliceFilament> filamentsOf(std::string_view summary) {
  std::vector<v1::SliceFilament> out;
  if (summary.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(summary, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  if (auto it = j.find("filaments"); it != j.end()) {
    nlohmann::json wrapped = {{"filaments", *it}};
    v1::SliceSummary s;
    google::protobuf::util::JsonParseOptions strict;
    strict.ignore_unknown_fields = false;
    std::string text = wrapped.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (google::protobuf::util::JsonStringToMessage(text, &s, strict).ok()) {
      out.assign(s.filaments().begin(), s.filaments().end());
    }
  }
  if (!out.empty()) return out;
  double grams = 0;
  if (auto it = j.find("grams"); it != j.end() && it->is_number()) grams = it->get<double>();
  if (grams > 0) {
    v1::SliceFilament f;
    if (auto it = j.find("material"); it != j.end() && it->is_string()) f.set_material(it->get<std::string>());
    if (auto it = j.find("color"); it != j.end() && it->is_string()) f.set_color(it->get<std::string>());
    f.set_grams(grams);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

base::Result<int64_t> StatsArea::FirstEvent(const base::Context& ctx) {
  int64_t at = 0;
  TARVO_TRY(db_.queryRow(ctx, "SELECT IFNULL(MIN(at), 0) FROM printer_events", {},
                         [&](const Row& row) { at = row.integer(0); }));
  return at;
}

base::Result<std::vector<StatEvent>> StatsArea::StatEventsBefore(const base::Context& ctx, int64_t t) {
  return statEvents(db_, ctx, StatQuery::Before, {t});
}

base::Result<std::vector<StatEvent>> StatsArea::StatEventsBetween(const base::Context& ctx, int64_t from, int64_t to) {
  return statEvents(db_, ctx, StatQuery::Between, {from, to});
}

base::Status StatsArea::EachStatEventBetween(const base::Context& ctx, int64_t from, int64_t to,
                                             const std::function<base::Status(const StatEventView&)>& each) {
  return eachStatEvent(db_, ctx, StatQuery::Between, {from, to}, each);
}

base::Result<std::vector<StatJob>> StatsArea::StatJobs(const base::Context& ctx, int64_t from, int64_t to) {
  std::vector<StatJob> out;
  auto r =
      db_.query(ctx, hot::kStatJobs,
                {from, to, v1::JOB_STATE_SUCCEEDED, v1::JOB_STATE_FAILED, v1::JOB_STATE_CANCELED}, [&](const Row& row) {
                  StatJob job;
                  job.PrinterID = row.text("printer_id");
                  job.State = static_cast<v1::JobState>(row.integer("state"));
                  job.QueuedAt = row.integer("queued_at");
                  job.StartedAt = row.integer("started_at");
                  job.EndedAt = row.integer("ended_at");
                  job.Percent = static_cast<int32_t>(row.integer("percent"));
                  job.External = row.integer("external") == 1;
                  job.Filaments = filamentsOf(row.text("summary"));
                  out.push_back(std::move(job));
                  return base::ok();
                });
  if (!r) return base::fail(r.error());
  return out;
}

}  // namespace tarvo::store
