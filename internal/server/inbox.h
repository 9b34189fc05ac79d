// The inbox: notifications and questions to the person, their relay to the
// person's notification app, and their expiry.
#pragma once

#include "internal/base/context.h"

namespace tarvo::server {

class Server;

struct Inbox {
  explicit Inbox(Server& srv) : s(srv) {}
  Server& s;

  // Restore: the inbox, then the open notifications, camera alerts and questions
  // about part updates, each waited on again.
  void makeInbox() {}
  void resumeAsks(const base::Context&) {}

  // Pass step.
  void relayAndExpireNotifications(const base::Context&) {}
};

}  // namespace tarvo::server
