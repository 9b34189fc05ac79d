// The implementing value of NotificationService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.notification_service.connect.h"

namespace tarvo::server {

class Server;

struct notificationService : tarvov1connect::UnimplementedNotificationServiceHandler {
  explicit notificationService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListNotifications)
  TARVO_UNARY(AnswerNotification)
  TARVO_UNARY(SeeNotifications)
  TARVO_UNARY(Attend)
  Server* s;
};

}  // namespace tarvo::server
