// The implementing value of WatchService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "tarvo/v1/tarvov1connect/tarvo.watch_service.connect.h"

namespace tarvo::server {

class Server;

struct watchService : tarvov1connect::UnimplementedWatchServiceHandler {
  explicit watchService(Server* srv) : s(srv) {}
  base::Status Watch(const base::Context& ctx, const connect::Request<v1::WatchRequest>& req,
                     connect::ServerStream<v1::WatchResponse>& stream) override;
  Server* s;
};

}  // namespace tarvo::server
