// The task list: what the server is busy with (slices, part derives, long calls
// from the task book) and what failed lately, and the task service.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::v1 {
class ListTasksResponse;
}  // namespace tarvo::v1

namespace tarvo::server {

class Server;

struct Tasks {
  explicit Tasks(Server& srv) : s(srv) {}
  Server& s;

  int64_t expectedSliceMs(const base::Context& ctx, const std::string& bedId);
  base::Result<v1::ListTasksResponse> list(const base::Context& ctx);
};

}  // namespace tarvo::server
