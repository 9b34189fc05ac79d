// The implementing value of LibraryService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.library_service.connect.h"

namespace tarvo::server {

class Server;

struct libraryService : tarvov1connect::UnimplementedLibraryServiceHandler {
  explicit libraryService(Server* srv) : s(srv) {}
  Server* s;

  // library.cpp
  TARVO_UNARY(ListEntries)
  TARVO_UNARY(GetEntry)
  base::Result<connect::Response<v1::AddUploadResponse>> AddUpload(
      const base::Context& ctx, const connect::Request<v1::AddUploadRequest>& req) override;
  TARVO_UNARY(RederiveRevision)
  TARVO_UNARY(RemoveEntry)
  // libraryparts.cpp
  TARVO_UNARY(BringParts)
  // libraryopen.cpp
  TARVO_UNARY(OpenFile)
  TARVO_UNARY(PreviewFile)
  // libraryviews.cpp
  TARVO_UNARY(ListFaces)
  TARVO_UNARY(ListEngravings)
  TARVO_UNARY(ListSupportFaces)
  // partbeds.cpp
  TARVO_UNARY(ListPartBeds)
  TARVO_UNARY(UpdatePart)
  // updates.cpp
  TARVO_UNARY(CheckPartUpdates)
};

}  // namespace tarvo::server
