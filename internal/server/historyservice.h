// The implementing value of HistoryService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.history_service.connect.h"

namespace tarvo::server {

class Server;

struct historyService : tarvov1connect::UnimplementedHistoryServiceHandler {
  explicit historyService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListJobs)
  TARVO_UNARY(GetJob)
  TARVO_UNARY(SetJobNote)
  TARVO_UNARY(SearchUids)
  TARVO_UNARY(LookupUid)
  Server* s;
};

}  // namespace tarvo::server
