// The implementing value of OnshapeService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "tarvo/v1/tarvov1connect/tarvo.onshape_service.connect.h"

namespace tarvo::server {

class Server;

// Every procedure answers Unimplemented until its owner is built.
struct onshapeService : tarvov1connect::UnimplementedOnshapeServiceHandler {
  explicit onshapeService(Server* srv) : s(srv) {}
  Server* s;
};

}  // namespace tarvo::server
