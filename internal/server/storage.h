// Storage: the byte store as the server watches it (the relocatable local store's
// changes, moves, volumes) and the uploads folder.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::server {

class Server;

struct Storage {
  // ownUploads: the uploads folder was given, so it is the server's own to clear.
  Storage(Server& srv, bool ownUploads) : s(srv), ownUploads_(ownUploads) {}
  Server& s;

  // Restore: removes what a killed server left in the uploads folder (partial
  // uploads), before any upload can start. A symlink there is removed, never
  // followed. A failure is logged and the start goes on.
  void clearUploads();
  // Restore: the relocatable local store reports its changes.
  void watchLocalStorage() {}

 private:
  bool ownUploads_;
};

}  // namespace tarvo::server
