// The implementing value of PairService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.pair_service.connect.h"

namespace tarvo::server {

class Server;

struct pairService : tarvov1connect::UnimplementedPairServiceHandler {  // pair.cpp
  explicit pairService(Server* srv) : s(srv) {}
  TARVO_UNARY(MakeCode)
  TARVO_UNARY(Join)
  TARVO_UNARY(About)
  Server* s;
};

}  // namespace tarvo::server
