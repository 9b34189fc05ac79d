// The implementing value of SliceService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.slice_service.connect.h"

namespace tarvo::server {

class Server;

struct sliceService : tarvov1connect::UnimplementedSliceServiceHandler {
  explicit sliceService(Server* srv) : s(srv) {}
  TARVO_UNARY(ListPresets)  // results.cpp
  TARVO_UNARY(GetSlice)     // results.cpp
  Server* s;
};

}  // namespace tarvo::server
