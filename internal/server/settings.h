// Joining by code and the core settings: the server's own id, the join codes,
// and the vision, check interval and notification settings.
#pragma once

#include "internal/base/context.h"

namespace tarvo::server {

class Server;

struct Settings {
  explicit Settings(Server& srv) : s(srv) {}
  Server& s;

  // The join codes have their own lock.

  // Restore: the vision settings with the configured client, the check interval,
  // the notification settings with the configured client.
  void loadWatchSettings(const base::Context& ctx);  // supervision.cpp
};

}  // namespace tarvo::server
