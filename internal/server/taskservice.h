// The implementing value of TaskService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.task_service.connect.h"

namespace tarvo::server {

class Server;

struct taskService : tarvov1connect::UnimplementedTaskServiceHandler {
  explicit taskService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListTasks)
  Server* s;
};

}  // namespace tarvo::server
