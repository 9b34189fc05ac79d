// Notifications, camera frames and the vision checks of prints.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
class Frame;
class Notification;
class PrintCheck;
}  // namespace tarvo::v1

namespace tarvo::store {

class NoticesArea : protected virtual Core {
 public:
  // Notifications.
  // A taken id writes nothing and gives the stored notification back.
  base::Result<v1::Notification> AddNotification(const base::Context& ctx, const v1::Notification& n);
  base::Result<v1::Notification> Notification(const base::Context& ctx, std::string_view id);
  // Every open notification and the newest `limit` closed ones (negative: all),
  // with the number of open ones not seen.
  base::Result<std::pair<std::vector<v1::Notification>, int>> Notifications(const base::Context& ctx, int64_t limit);
  // Whether this call closed it.
  base::Result<bool> CloseNotification(const base::Context& ctx, std::string_view id, std::string_view state,
                                       std::string_view answer, std::string_view answeredOn);
  base::Status SetNotificationReached(const base::Context& ctx, std::string_view id);
  // No ids: every notification not seen yet.
  base::Status SeeNotifications(const base::Context& ctx, std::span<const std::string> ids);
  base::Result<std::vector<std::string>> ExpireNotifications(const base::Context& ctx);

  // Camera frames and vision checks of prints.
  base::Status AddFrame(const base::Context& ctx, std::string_view jobId, const v1::Frame& f);
  // The n newest (n <= 0: all), oldest first.
  base::Result<std::vector<v1::Frame>> Frames(const base::Context& ctx, std::string_view jobId, int n);
  // Fills the check's id.
  base::Result<std::string> AddCheck(const base::Context& ctx, std::string_view jobId, v1::PrintCheck& c);
  base::Result<std::vector<v1::PrintCheck>> Checks(const base::Context& ctx, std::string_view jobId);
  base::Status SetCheckAlert(const base::Context& ctx, std::string_view checkId, std::string_view alertId);
  base::Status AnswerCheck(const base::Context& ctx, std::string_view checkId, std::string_view answer);
  base::Result<std::vector<OpenAlert>> OpenAlerts(const base::Context& ctx);
  // Dollars spent and looks taken since the time.
  base::Result<std::pair<double, int32_t>> Spent(const base::Context& ctx, int64_t since);
};

}  // namespace tarvo::store
