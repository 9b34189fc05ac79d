// The implementing value of OnshapeService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.onshape_service.connect.h"

namespace tarvo::server {

class Server;

struct onshapeService : tarvov1connect::UnimplementedOnshapeServiceHandler {
  explicit onshapeService(Server* srv) : s(srv) {}
  Server* s;

  // onshape/service.cpp
  TARVO_UNARY(OnshapeStatus)
  TARVO_UNARY(ListDocuments)
  TARVO_UNARY(ListFolder)
  TARVO_UNARY(GetDocument)
  TARVO_UNARY(ListElements)
  TARVO_UNARY(ListParts)
  TARVO_UNARY(Thumbnail)
  TARVO_UNARY(WarmOnshape)
  TARVO_UNARY(ImportParts)
  // onshape/studios.cpp, through Onshape
  TARVO_UNARY(PartStudioView)
  TARVO_UNARY(AssemblyView)
};

}  // namespace tarvo::server
