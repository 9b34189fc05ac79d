// The library: parts and their revisions, the Onshape relay, part update checks
// and the part registry.
#pragma once

#include "internal/base/context.h"

namespace tarvo::server {

class Server;

struct Library {
  explicit Library(Server& srv) : s(srv) {}
  Server& s;

  // Restore.
  void makeOnshapeRelay() {}

  // Pass steps; each check runs as one background task at a time.
  void watchPartUpdates(const base::Context&) {}
  void watchRegistry(const base::Context&) {}
};

}  // namespace tarvo::server
