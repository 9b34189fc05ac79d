// The implementing value of StatsService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/stats.stats_service.connect.h"

namespace tarvo::server {

class Server;

struct statsService : tarvov1connect::UnimplementedStatsServiceHandler {
  explicit statsService(Server* srv) : s(srv) {}
  TARVO_UNARY(GetStats)
  Server* s;
};

}  // namespace tarvo::server
