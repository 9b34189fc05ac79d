// Camera frames and vision checks of running prints.
#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {

// Stores the frame's hash and position in the print, not the picture itself. An unfinished insert
// comes back as the error.
base::Status NoticesArea::AddFrame(const base::Context& ctx, std::string_view jobId, const v1::Frame& f) {
  TARVO_TRY(db_.exec(ctx, "INSERT INTO frames (job_id, at, layer, percent, sha256) VALUES (?, ?, ?, ?, ?)",
                     {jobId, f.at(), f.layer(), f.percent(), f.sha256()}));
  return base::ok();
}

base::Result<std::vector<v1::Frame>> NoticesArea::Frames(const base::Context& ctx, std::string_view jobId, int n) {
  std::vector<v1::Frame> out;
  // An n of 0 or less is passed as -1, which SQLite reads as "no limit" in a LIMIT clause.
  TARVO_TRY(db_.query(ctx, hot::kFrames, {jobId, n > 0 ? int64_t{n} : int64_t{-1}}, [&](const Row& row) {
    v1::Frame f;
    f.set_at(row.integer("at"));
    f.set_layer(static_cast<int32_t>(row.integer("layer")));
    f.set_percent(static_cast<int32_t>(row.integer("percent")));
    f.set_sha256(row.text("sha256"));
    out.push_back(std::move(f));
    return base::ok();
  }));
  return out;
}

// Gives c a new id, replacing one it had, and returns the same id. c is changed before the insert,
// so it carries the new id even when the insert fails.
base::Result<std::string> NoticesArea::AddCheck(const base::Context& ctx, std::string_view jobId, v1::PrintCheck& c) {
  c.set_id(uid::ID());
  // alert_id, answer and answered_at are not written here and start at their column defaults;
  // SetCheckAlert and AnswerCheck fill them in later.
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO checks (id, job_id, at, layer, percent, verdict, confidence, reason, model, "
                     "frame_sha256, expected_sha256, cost) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {c.id(), jobId, c.at(), c.layer(), c.percent(), static_cast<int>(c.verdict()), c.confidence(),
                      c.reason(), c.model(), c.frame_sha256(), c.expected_sha256(), c.cost()}));
  return c.id();
}

// Returns a job's checks oldest first; checks with the same time come in no promised order. A job
// without checks gives an empty list, not an error.
base::Result<std::vector<v1::PrintCheck>> NoticesArea::Checks(const base::Context& ctx, std::string_view jobId) {
  std::vector<v1::PrintCheck> out;
  TARVO_TRY(db_.query(ctx,
                      "SELECT id, at, layer, percent, verdict, confidence, reason, model, frame_sha256, "
                      "expected_sha256, alert_id, answer, answered_at, cost FROM checks WHERE job_id = ? ORDER BY at",
                      {jobId}, [&](const Row& row) {
                        v1::PrintCheck c;
                        c.set_id(row.text("id"));
                        c.set_at(row.integer("at"));
                        c.set_layer(static_cast<int32_t>(row.integer("layer")));
                        c.set_percent(static_cast<int32_t>(row.integer("percent")));
                        // The verdict is stored as its enum number, so renumbering the enum would
                        // change what old rows mean.
                        c.set_verdict(static_cast<v1::Verdict>(row.integer("verdict")));
                        c.set_confidence(row.real("confidence"));
                        c.set_reason(row.text("reason"));
                        c.set_model(row.text("model"));
                        c.set_frame_sha256(row.text("frame_sha256"));
                        c.set_expected_sha256(row.text("expected_sha256"));
                        // Callers learn only that an alert was sent, not its id; OpenAlerts is
                        // what hands out the id.
                        c.set_alerted(!row.text("alert_id").empty());
                        c.set_answer(row.text("answer"));
                        c.set_answered_at(row.integer("answered_at"));
                        c.set_cost(row.real("cost"));
                        out.push_back(std::move(c));
                        return base::ok();
                      }));
  return out;
}

// Links a check to its alert, which makes it show in OpenAlerts until it is answered.
base::Status NoticesArea::SetCheckAlert(const base::Context& ctx, std::string_view checkId, std::string_view alertId) {
  auto r = TARVO_TRY(db_.exec(ctx, "UPDATE checks SET alert_id = ? WHERE id = ?", {alertId, checkId}));
  // SQLite counts matched rows even if the value stays the same, so setting the same alert again
  // is not taken for a missing check.
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

// A second answer replaces the first and its time. The nonzero answered_at is what takes the check
// out of OpenAlerts.
base::Status NoticesArea::AnswerCheck(const base::Context& ctx, std::string_view checkId, std::string_view answer) {
  auto r =
      TARVO_TRY(db_.exec(ctx, "UPDATE checks SET answer = ?, answered_at = ? WHERE id = ?", {answer, Now(), checkId}));
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

// Covers the checks of all jobs, in no set order.
base::Result<std::vector<OpenAlert>> NoticesArea::OpenAlerts(const base::Context& ctx) {
  std::vector<OpenAlert> out;
  // Open means alerted and not yet answered. Both tests rely on '' and 0 as the unset values: a
  // NULL in either column would fail the comparison and hide the row.
  TARVO_TRY(db_.query(ctx, "SELECT id, job_id, alert_id FROM checks WHERE alert_id != '' AND answered_at = 0", {},
                      [&](const Row& row) {
                        out.push_back(OpenAlert{row.text("id"), row.text("job_id"), row.text("alert_id")});
                        return base::ok();
                      }));
  return out;
}

// Sums cost and counts checks over all jobs from since on, that moment included. With checks at
// 10, 20 and 30 costing 0.1, 0.2 and 0.3, since = 20 gives 0.5 and 2.
base::Result<std::pair<double, int32_t>> NoticesArea::Spent(const base::Context& ctx, int64_t since) {
  std::pair<double, int32_t> out{0, 0};
  // An aggregate without GROUP BY yields one row even when nothing matches. SUM is then NULL,
  // which IFNULL turns into 0, so a quiet period reads as {0, 0}.
  TARVO_TRY(db_.queryRow(ctx, "SELECT IFNULL(SUM(cost), 0) AS spent, count(*) AS looks FROM checks WHERE at >= ?",
                         {since}, [&](const Row& row) {
                           out = {row.real("spent"), static_cast<int32_t>(row.integer("looks"))};
                         }));
  return out;
}

}  // namespace tarvo::store
