// Camera frames and vision checks of running prints.
#include "internal/store/hotsql.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {

base::Status Store::AddFrame(const base::Context& ctx, std::string_view jobId, const v1::Frame& f) {
  TARVO_TRY(db_.exec(ctx, "INSERT INTO frames (job_id, at, layer, percent, sha256) VALUES (?, ?, ?, ?, ?)",
                     {jobId, f.at(), f.layer(), f.percent(), f.sha256()}));
  return base::ok();
}

base::Result<std::vector<v1::Frame>> Store::Frames(const base::Context& ctx, std::string_view jobId, int n) {
  std::vector<v1::Frame> out;
  TARVO_TRY(db_.query(ctx, hot::kFrames, {jobId, n > 0 ? int64_t{n} : int64_t{-1}}, [&](const Row& row) {
    v1::Frame f;
    f.set_at(row.integer(0));
    f.set_layer(static_cast<int32_t>(row.integer(1)));
    f.set_percent(static_cast<int32_t>(row.integer(2)));
    f.set_sha256(row.text(3));
    out.push_back(std::move(f));
    return base::ok();
  }));
  return out;
}

base::Result<std::string> Store::AddCheck(const base::Context& ctx, std::string_view jobId, v1::PrintCheck& c) {
  c.set_id(uid::ID());
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO checks (id, job_id, at, layer, percent, verdict, confidence, reason, model, "
                     "frame_sha256, expected_sha256, cost) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {c.id(), jobId, c.at(), c.layer(), c.percent(), static_cast<int>(c.verdict()), c.confidence(),
                      c.reason(), c.model(), c.frame_sha256(), c.expected_sha256(), c.cost()}));
  return c.id();
}

base::Result<std::vector<v1::PrintCheck>> Store::Checks(const base::Context& ctx, std::string_view jobId) {
  std::vector<v1::PrintCheck> out;
  TARVO_TRY(db_.query(ctx,
                      "SELECT id, at, layer, percent, verdict, confidence, reason, model, frame_sha256, "
                      "expected_sha256, alert_id, answer, answered_at, cost FROM checks WHERE job_id = ? ORDER BY at",
                      {jobId}, [&](const Row& row) {
                        v1::PrintCheck c;
                        c.set_id(row.text(0));
                        c.set_at(row.integer(1));
                        c.set_layer(static_cast<int32_t>(row.integer(2)));
                        c.set_percent(static_cast<int32_t>(row.integer(3)));
                        c.set_verdict(static_cast<v1::Verdict>(row.integer(4)));
                        c.set_confidence(row.real(5));
                        c.set_reason(row.text(6));
                        c.set_model(row.text(7));
                        c.set_frame_sha256(row.text(8));
                        c.set_expected_sha256(row.text(9));
                        c.set_alerted(!row.text(10).empty());
                        c.set_answer(row.text(11));
                        c.set_answered_at(row.integer(12));
                        c.set_cost(row.real(13));
                        out.push_back(std::move(c));
                        return base::ok();
                      }));
  return out;
}

base::Status Store::SetCheckAlert(const base::Context& ctx, std::string_view checkId, std::string_view alertId) {
  auto r = TARVO_TRY(db_.exec(ctx, "UPDATE checks SET alert_id = ? WHERE id = ?", {alertId, checkId}));
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

base::Status Store::AnswerCheck(const base::Context& ctx, std::string_view checkId, std::string_view answer) {
  auto r =
      TARVO_TRY(db_.exec(ctx, "UPDATE checks SET answer = ?, answered_at = ? WHERE id = ?", {answer, Now(), checkId}));
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

base::Result<std::vector<OpenAlert>> Store::OpenAlerts(const base::Context& ctx) {
  std::vector<OpenAlert> out;
  TARVO_TRY(db_.query(ctx, "SELECT id, job_id, alert_id FROM checks WHERE alert_id != '' AND answered_at = 0", {},
                      [&](const Row& row) {
                        out.push_back(OpenAlert{row.text(0), row.text(1), row.text(2)});
                        return base::ok();
                      }));
  return out;
}

base::Result<std::pair<double, int32_t>> Store::Spent(const base::Context& ctx, int64_t since) {
  std::pair<double, int32_t> out{0, 0};
  TARVO_TRY(db_.queryRow(ctx, "SELECT IFNULL(SUM(cost), 0), count(*) FROM checks WHERE at >= ?", {since},
                         [&](const Row& row) {
                           out = {row.real(0), static_cast<int32_t>(row.integer(1))};
                         }));
  return out;
}

}  // namespace tarvo::store
