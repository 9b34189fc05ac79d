// NotificationService: the inbox as the desktop app lists, answers and sees it.
#include "internal/base/text.h"
#include "internal/base/codes.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/notificationservice.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

base::Result<connect::Response<v1::ListNotificationsResponse>> notificationService::ListNotifications(
    const base::Context& ctx, const connect::Request<v1::ListNotificationsRequest>& req) {
  // Zero and negative limits both become 50, while a positive limit goes to the store as sent: 0
  // gives 50, 200 stays 200.
  int64_t limit = req.msg.limit() <= 0 ? 50 : req.msg.limit();
  auto got = s->st().Notifications(ctx, limit);
  if (!got) return base::fail(connectErr(got.error()));
  v1::ListNotificationsResponse out;
  // The rows are moved out of the pair's first half; its second half, the unseen count, is
  // untouched by that and can still be read below.
  for (auto& n : got->first) *out.add_notifications() = std::move(n);
  out.set_unseen(got->second);
  return connect::Response<v1::ListNotificationsResponse>(std::move(out));
}

base::Result<connect::Response<v1::AnswerNotificationResponse>> notificationService::AnswerNotification(
    const base::Context& ctx, const connect::Request<v1::AnswerNotificationRequest>& req) {
  std::string device(base::trim(req.msg.device()));
  // A device that trims to nothing gives plain "tarvo"; "desk" gives "tarvo on desk". This text
  // goes to the inbox along with the choice.
  std::string on = device.empty() ? "tarvo" : "tarvo on " + device;
  auto n = s->inbox().Answer(ctx, req.msg.id(), req.msg.choice(), on);
  if (!n) {
    // An unknown id gets its own code here. Other errors from Answer become a failed precondition
    // that carries the inbox's own text.
    if (base::is(n.error(), store::ErrNotFound)) {
      return base::fail(base::notFound("no such notification"));
    }
    return base::fail(base::precondition(n.error().text()));
  }
  v1::AnswerNotificationResponse out;
  *out.mutable_notification() = std::move(*n);
  return connect::Response<v1::AnswerNotificationResponse>(std::move(out));
}

base::Result<connect::Response<v1::SeeNotificationsResponse>> notificationService::SeeNotifications(
    const base::Context& ctx, const connect::Request<v1::SeeNotificationsRequest>& req) {
  std::vector<std::string> ids(req.msg.ids().begin(), req.msg.ids().end());
  if (auto st = s->st().SeeNotifications(ctx, ids); !st) return base::fail(connectErr(st.error()));
  // Published only once the store has accepted the ids, so a failed write announces nothing.
  s->publishChange(v1::TOPIC_NOTIFICATIONS);
  return connect::Response<v1::SeeNotificationsResponse>(v1::SeeNotificationsResponse{});
}

base::Result<connect::Response<v1::AttendResponse>> notificationService::Attend(
    const base::Context&, const connect::Request<v1::AttendRequest>&) {
  // Neither the context nor the request is read: the arrival of the call is the whole signal.
  s->inbox().attend();
  return connect::Response<v1::AttendResponse>(v1::AttendResponse{});
}

}  // namespace tarvo::server
