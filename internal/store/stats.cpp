// The read-only queries behind the statistics: printer events, ended jobs and
// the filament their slices used.
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"

namespace tarvo::store {
namespace {

// The printers of the event log, in ascending order.
base::Result<std::vector<std::string>> statPrinters(Queryer& q, const base::Context& ctx) {
  std::vector<std::string> ids;
  TARVO_TRY(q.query(ctx, hot::kStatPrinters, {}, [&](const Row& row) {
    ids.push_back(row.text("id"));
    return base::ok();
  }));
  // This reversal and the backward walk in eachBetween cancel out, so eachBetween visits the
  // printers in the statement's own order.
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// The views point into the current row and are gone once each returns; a caller that keeps an
// event copies it with owned. The statement must name its columns printer_id, at, kind and text.
base::Status eachOf(Queryer& q, const base::Context& ctx, std::string_view sql, Args args,
                    const std::function<base::Status(const StatEventView&)>& each) {
  return q.query(ctx, sql, args, [&](const Row& row) {
    return each(StatEventView{row.view("printer_id"), row.integer("at"), row.view("kind"), row.view("text")});
  });
}

// Printer by printer: each statement reads one printer's part of the index, so
// that what is read follows the window and not the log behind it.
base::Status eachBetween(Queryer& q, const base::Context& ctx, int64_t from, int64_t to,
                         const std::function<base::Status(const StatEventView&)>& each) {
  // The list is read to its end before the first event statement starts. Over a Db each statement
  // takes its own turn, so the walk is not one snapshot: a printer whose first event comes after
  // this read is left out.
  auto printers = TARVO_TRY(statPrinters(q, ctx));
  for (auto p = printers.rbegin(); p != printers.rend(); ++p) {
    TARVO_TRY(eachOf(q, ctx, hot::kStatEventsBetween, {*p, from, to}, each));
  }
  return base::ok();
}

StatEvent owned(const StatEventView& e) {
  return StatEvent{std::string(e.PrinterID), e.At, std::string(e.Kind), std::string(e.Text)};
}

// Takes the filaments list when it gives at least one entry, else builds a single filament from
// the top-level grams, material and color. {"grams": 12.5, "material": "PLA"} gives one filament
// of 12.5, {"grams": 0} gives none. A summary that cannot be read gives none either, and the job
// is still listed.
std::vector<v1::SliceFilament> filamentsOf(std::string_view summary) {
  std::vector<v1::SliceFilament> out;
  if (summary.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(summary, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  if (auto it = j.find("filaments"); it != j.end()) {
    // Only the list is passed on, so the strict parse does not fail on the summary's other keys.
    // An unknown field inside an entry does fail it, and then the whole list is dropped in favour
    // of grams.
    nlohmann::json wrapped = {{"filaments", *it}};
    v1::SliceSummary s;
    google::protobuf::util::JsonParseOptions strict;
    strict.ignore_unknown_fields = false;
    // With replace, dump writes a substitute for bytes that are not valid UTF-8, where its default
    // is to throw.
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
  // MIN over an empty table still returns one row, holding NULL, so queryRow finds a row either
  // way and 0 stands for no events.
  TARVO_TRY(db_.queryRow(ctx, "SELECT IFNULL(MIN(at), 0) FROM printer_events", {},
                         [&](const Row& row) { at = row.integer(0); }));
  return at;
}

base::Result<std::vector<StatEvent>> StatsArea::StatEventsBefore(const base::Context& ctx, int64_t t) {
  std::vector<StatEvent> out;
  // Walks the printers forwards, so they come in the opposite order to StatEventsBetween.
  for (const auto& p : TARVO_TRY(statPrinters(db_, ctx))) {
    TARVO_TRY(eachOf(db_, ctx, hot::kStatEventsBefore, {p, t}, [&](const StatEventView& e) {
      out.push_back(owned(e));
      return base::ok();
    }));
  }
  return out;
}

base::Result<std::vector<StatEvent>> StatsArea::StatEventsBetween(const base::Context& ctx, int64_t from, int64_t to) {
  std::vector<StatEvent> out;
  TARVO_TRY(eachBetween(db_, ctx, from, to, [&](const StatEventView& e) {
    out.push_back(owned(e));
    return base::ok();
  }));
  return out;
}

// each runs while the read holds its connection, so it must not call back into the store: when
// that is the main connection, the inner call would wait for a release that comes only after each
// returns.
base::Status StatsArea::EachStatEventBetween(const base::Context& ctx, int64_t from, int64_t to,
                                             const std::function<base::Status(const StatEventView&)>& each) {
  return eachBetween(db_, ctx, from, to, each);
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
                  // A NULL summary reads as empty text, which gives the job no filaments.
                  job.Filaments = filamentsOf(row.text("summary"));
                  out.push_back(std::move(job));
                  return base::ok();
                });
  if (!r) return base::fail(r.error());
  return out;
}

}  // namespace tarvo::store
