// The implementing value of TagService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include <string>
#include <vector>

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tags.tag_service.connect.h"

namespace tarvo::server {

class Server;

struct tagService : tarvov1connect::UnimplementedTagServiceHandler {
  explicit tagService(Server* srv) : s(srv) {}
  Server* s;

  TARVO_UNARY(ListTags)
  TARVO_UNARY(ChangeTags)
};

// The store's cleaning of tags, its refusal as InvalidArgument.
base::Result<std::vector<std::string>> cleanTagsOf(const std::vector<std::string>& tags);

}  // namespace tarvo::server
