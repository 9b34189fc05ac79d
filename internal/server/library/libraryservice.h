// The library's and the tags' services: small records holding the Server, each
// procedure calling the library feature (library.h).
#pragma once

#include "internal/server/server.h"
#include "tarvo/v1/tarvov1connect/tags.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::server {

#define TARVO_LIBRARY_UNARY(Proc)                                                    \
  base::Result<connect::Response<v1::Proc##Response>> Proc(const base::Context& ctx, \
                                                         const connect::Request<v1::Proc##Request>& req) override;

struct libraryService : tarvov1connect::UnimplementedLibraryServiceHandler {
  explicit libraryService(Server* srv) : s(srv) {}
  Server* s;

  // library.cpp
  TARVO_LIBRARY_UNARY(ListEntries)
  TARVO_LIBRARY_UNARY(GetEntry)
  base::Result<connect::Response<v1::AddUploadResponse>> AddUpload(
      const base::Context& ctx, const connect::Request<v1::AddUploadRequest>& req) override;
  TARVO_LIBRARY_UNARY(RederiveRevision)
  TARVO_LIBRARY_UNARY(RemoveEntry)
  // libraryparts.cpp
  TARVO_LIBRARY_UNARY(BringParts)
  // libraryopen.cpp
  TARVO_LIBRARY_UNARY(OpenFile)
  TARVO_LIBRARY_UNARY(PreviewFile)
  // libraryviews.cpp
  TARVO_LIBRARY_UNARY(ListFaces)
  TARVO_LIBRARY_UNARY(ListEngravings)
  TARVO_LIBRARY_UNARY(ListSupportFaces)
};

// tags.cpp
struct tagService : tarvov1connect::UnimplementedTagServiceHandler {
  explicit tagService(Server* srv) : s(srv) {}
  Server* s;

  TARVO_LIBRARY_UNARY(ListTags)
  TARVO_LIBRARY_UNARY(ChangeTags)
};

#undef TARVO_LIBRARY_UNARY

// The store's cleaning of tags, its refusal as InvalidArgument; for the bed code.
base::Result<std::vector<std::string>> cleanTagsOf(const std::vector<std::string>& tags);

}  // namespace tarvo::server
