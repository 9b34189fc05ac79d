// The implementing value of QueueService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.queue_service.connect.h"

namespace tarvo::server {

class Server;

struct queueService : tarvov1connect::UnimplementedQueueServiceHandler {
  explicit queueService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListQueue)
  TARVO_UNARY(Enqueue)
  TARVO_UNARY(MoveJob)
  TARVO_UNARY(CancelJob)
  TARVO_UNARY(MarkFailed)
  TARVO_UNARY(HandOff)
  TARVO_UNARY(Forecast)
  Server* s;
};

}  // namespace tarvo::server
