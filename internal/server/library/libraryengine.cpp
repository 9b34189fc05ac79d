// The server's layout engine is the room's, made at start, reading part meshes by
// revision id through the library's mesh cache.
#include "internal/engine/engine.h"
#include "internal/server/library/library.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

base::Result<mesh::Mesh> Library::revisionMeshes(const std::string& revisionId) {
  // The engine asks from its own tasks: a context no caller cancels.
  auto ctx = base::Context::background();
  auto rev = u_.entries.Revision(ctx, revisionId);
  if (!rev) return base::fail(connectErr(rev.error()));
  auto m = TARVO_TRY(partMesh(ctx, *rev));
  return *m;
}

void Library::makeLayoutEngine() {
  u_.room.makeLayoutEngine([this](const std::string& id) { return revisionMeshes(id); });
}

}  // namespace tarvo::server
