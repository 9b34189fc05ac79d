// The inbox: what the system tells or asks the person.
#include <nlohmann/json.hpp>

#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"

namespace tarvo::store {
namespace {

// Keeps notifications as rows of one table, with their choices and pictures as JSON text inside
// the row. scanNotification turns a row back into a message for both the single read and the list,
// which select the same columns. Closing works only on a row whose state is still 'open', and
// ExpireNotifications closes through the same update, so an answer and an expiry cannot both take
// effect. The reached and seen marks are separate columns, and setting them closes nothing.
constexpr std::string_view kNotificationColumns =
    "id, kind, title, body, choices, pictures, urgent, printer_id, entry_id, state, answer, answered_on, reached, "
    "created_at, closed_at, expires_at, seen_at";

// By default dump() throws on text that is not valid UTF-8. The replace handler writes the
// replacement character instead, so a bad byte in a label cannot stop the notification from being
// stored.
std::string dumpJson(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Empty fields are left out: a choice with id "yes" and no label becomes [{"id":"yes"}], and no
// choices at all become []. Nothing is lost, since scanNotification leaves an absent field empty.
std::string encodeChoices(const v1::Notification& n) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : n.choices()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (!c.id().empty()) o["id"] = c.id();
    if (!c.label().empty()) o["label"] = c.label();
    arr.push_back(std::move(o));
  }
  return dumpJson(arr);
}

std::string encodePictures(const v1::Notification& n) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& p : n.picture_sha256()) arr.push_back(p);
  return dumpJson(arr);
}

v1::Notification scanNotification(const Row& row) {
  v1::Notification n;
  n.set_id(row.text("id"));
  n.set_kind(row.text("kind"));
  n.set_title(row.text("title"));
  n.set_body(row.text("body"));
  // With exceptions switched off, unreadable text gives a discarded value. The notification then
  // comes back without choices instead of failing the whole read; pictures are handled the same
  // way.
  nlohmann::json choices = nlohmann::json::parse(row.text("choices"), nullptr, false);
  if (!choices.is_discarded() && choices.is_array()) {
    for (const auto& c : choices) {
      if (!c.is_object()) continue;
      auto* ch = n.add_choices();
      if (auto it = c.find("id"); it != c.end() && it->is_string()) ch->set_id(it->get<std::string>());
      if (auto it = c.find("label"); it != c.end() && it->is_string()) ch->set_label(it->get<std::string>());
    }
  }
  nlohmann::json pictures = nlohmann::json::parse(row.text("pictures"), nullptr, false);
  if (!pictures.is_discarded() && pictures.is_array()) {
    for (const auto& p : pictures) {
      if (p.is_string()) n.add_picture_sha256(p.get<std::string>());
    }
  }
  n.set_urgent(row.integer("urgent") == 1);
  n.set_printer_id(row.text("printer_id"));
  n.set_entry_id(row.text("entry_id"));
  n.set_state(row.text("state"));
  n.set_answer(row.text("answer"));
  n.set_answered_on(row.text("answered_on"));
  n.set_reached(row.integer("reached") == 1);
  n.set_created_at(row.integer("created_at"));
  n.set_closed_at(row.integer("closed_at"));
  n.set_expires_at(row.integer("expires_at"));
  n.set_seen_at(row.integer("seen_at"));
  return n;
}

}  // namespace

base::Result<v1::Notification> NoticesArea::AddNotification(const base::Context& ctx, const v1::Notification& n) {
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO notifications (id, kind, title, body, choices, pictures, urgent, printer_id, "
                     "entry_id, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO NOTHING",
                     {n.id(), n.kind(), n.title(), n.body(), encodeChoices(n), encodePictures(n), n.urgent() ? 1 : 0,
                      n.printer_id(), n.entry_id(), n.expires_at(), Now()}));
  // Read back instead of returning n: on a taken id the stored row counts, not what was passed in,
  // and a new row has columns the insert does not set, such as state.
  return Notification(ctx, n.id());
}

base::Result<v1::Notification> NoticesArea::Notification(const base::Context& ctx, std::string_view id) {
  v1::Notification n;
  TARVO_TRY(db_.queryRow(ctx, fmt::format("SELECT {} FROM notifications WHERE id = ?", kNotificationColumns), {id},
                         [&](const Row& row) { n = scanNotification(row); }));
  return n;
}

base::Result<std::pair<std::vector<v1::Notification>, int>> NoticesArea::Notifications(const base::Context& ctx,
                                                                                 int64_t limit) {
  std::vector<v1::Notification> out;
  int unseen = 0;
  // The g column puts the open ones (0) before the closed ones (1), newest first within each. The
  // limit sits in the inner SELECT so that it cuts closed rows only: with 3 open, 10 closed and a
  // limit of 5, 8 rows come back.
  TARVO_TRY(
      db_.query(ctx,
                fmt::format("SELECT {0}, 0 AS g FROM notifications WHERE state = 'open' "
                            "UNION ALL SELECT * FROM (SELECT {0}, 1 AS g FROM notifications WHERE state != 'open' "
                            "ORDER BY created_at DESC LIMIT ?) ORDER BY g, created_at DESC",
                            kNotificationColumns),
                {limit}, [&](const Row& row) {
                  out.push_back(scanNotification(row));
                  // The limit never cuts open rows, so this count is complete even with a limit of
                  // 0.
                  if (out.back().state() == "open" && out.back().seen_at() == 0) unseen++;
                  return base::ok();
                }));
  return std::pair{std::move(out), unseen};
}

base::Result<bool> NoticesArea::CloseNotification(const base::Context& ctx, std::string_view id, std::string_view state,
                                            std::string_view answer, std::string_view answeredOn) {
  // The check for 'open' is part of the UPDATE, so of two callers closing the same notification
  // just one changes the row, and the first answer is not overwritten.
  auto r = TARVO_TRY(db_.exec(ctx,
                              "UPDATE notifications SET state = ?, answer = ?, answered_on = ?, closed_at = ? "
                              "WHERE id = ? AND state = 'open'",
                              {state, answer, answeredOn, Now(), id}));
  // An unknown id and an already closed notification both give false, not an error.
  return r.rowsAffected == 1;
}

base::Status NoticesArea::SetNotificationReached(const base::Context& ctx, std::string_view id) {
  TARVO_TRY(db_.exec(ctx, "UPDATE notifications SET reached = 1 WHERE id = ?", {id}));
  return base::ok();
}

base::Status NoticesArea::SeeNotifications(const base::Context& ctx, std::span<const std::string> ids) {
  // The time goes first because it fills the first placeholder; the ids follow in the order of the
  // IN list. Rows with seen_at already set are passed over, which keeps the time of the first
  // look.
  std::vector<Arg> args{Now()};
  std::string sql = "UPDATE notifications SET seen_at = ? WHERE seen_at = 0";
  if (!ids.empty()) {
    sql += fmt::format(" AND id IN ({})", placeholders(ids.size()));
    for (const auto& id : ids) args.emplace_back(id);
  }
  TARVO_TRY(db_.exec(ctx, sql, args));
  return base::ok();
}

base::Result<std::vector<std::string>> NoticesArea::ExpireNotifications(const base::Context& ctx) {
  std::vector<std::string> due;
  // The due ids are gathered first and closed after the query has ended, so no row is updated
  // while the table is being read.
  TARVO_TRY(db_.query(ctx, hot::kOpenNotifications, {Now()}, [&](const Row& row) {
    due.push_back(row.text("id"));
    return base::ok();
  }));
  std::vector<std::string> closed;
  for (const auto& id : due) {
    auto c = CloseNotification(ctx, id, "expired", "", "");
    // A notification answered since the query gives false here and keeps its answer; the caller
    // gets only the ids this call expired.
    if (c && *c) closed.push_back(id);
  }
  return closed;
}

}  // namespace tarvo::store
