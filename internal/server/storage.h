// Storage: the byte store as the server watches it (the relocatable local store's
// changes, moves, volumes) and the uploads folder.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::server {

class Server;

struct Storage {
  explicit Storage(Server& srv) : s(srv) {}
  Server& s;

  // Restore: the relocatable local store reports its changes.
  void watchLocalStorage() {}
};

}  // namespace tarvo::server
