// Onshape as the apps browse it: part studios and assemblies drawn as the system
// will print them. A part studio at one exact state never changes, so its bodies
// are fetched once, drawn once and kept in the store for good; in memory, one load
// is shared by everyone asking for that state at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace google::protobuf {
class MessageLite;
}
namespace tarvo::v1 {
class AssemblyViewRequest;
class AssemblyViewResponse;
class OnshapeBody;
class PartStudioViewRequest;
class PartStudioViewResponse;
class TessellateStudioRequest;
class TessellateStudioResponse;
}  // namespace tarvo::v1
namespace tarvo::store {
class LibraryArea;
class SettingsArea;
}  // namespace tarvo::store

namespace tarvo::server {

struct Agents;
struct Library;
struct Storage;

// The bodies of one part studio state, shared by every caller: copy a body before
// changing it.
using StudioBodies = std::shared_ptr<const v1::TessellateStudioResponse>;

struct Onshape {
  // What the views work with: the studios kept and the parts' entries, the agent
  // that serves Onshape, the library's relay to it and its byte store, the stored
  // meshes, where loads run, the log.
  struct Uses {
    store::SettingsArea& studios;
    store::LibraryArea& entries;
    Agents& agents;
    Library& library;
    Storage& storage;
    base::Executor& executor;
    const base::Logger& log;
  };
  explicit Onshape(Uses uses);
  ~Onshape();

  static constexpr size_t kHeldStudios = 64;  // studio states held in memory
  static constexpr int kDrawers = 4;          // pictures drawn at once per studio
  static constexpr int kStudioLoads = 4;      // studios loaded at once per assembly
  static constexpr int kPictureSize = 256;

  // The name of the agent that serves Onshape now (the one registered last), or
  // empty when none does.
  std::string onshapeAgent() const;
  // One question to Onshape through the library's relay; errors are RPC errors.
  base::Status ask(const base::Context& ctx, std::string_view method, const google::protobuf::MessageLite& request,
                   google::protobuf::MessageLite& response);

  // The procedures of the views below the RPC layer; errors are RPC errors.
  base::Result<v1::PartStudioViewResponse> partStudioView(const base::Context& ctx, const v1::PartStudioViewRequest& req);
  base::Result<v1::AssemblyViewResponse> assemblyView(const base::Context& ctx, const v1::AssemblyViewRequest& req);

  // The drawn bodies of a part studio state: held, else kept in the store, else
  // tessellated by the Onshape agent and drawn here. A caller that gives up gets
  // DeadlineExceeded; the load goes on for whoever asks next.
  base::Result<StudioBodies> studio(const base::Context& ctx, const v1::TessellateStudioRequest& req);

  // The studio keys held in memory, oldest first; for tests.
  std::deque<std::string> heldStudios() const;

 private:
  Uses u_;
  struct StudioLoad;
  using Loader = std::function<base::Result<StudioBodies>(const base::Context&)>;
  base::Result<StudioBodies> get(const base::Context& ctx, const std::string& key, Loader load);
  void forget(const std::string& key, const std::shared_ptr<StudioLoad>& load);
  base::Result<StudioBodies> loadStudio(const base::Context& ctx, const std::string& key,
                                        const v1::TessellateStudioRequest& req);
  // Gives each body with a mesh and no picture its picture, 4 at a time.
  void drawBodies(const base::Context& ctx, v1::TessellateStudioResponse& bodies);
  base::Result<std::string> drawBody(const base::Context& ctx, const v1::OnshapeBody& body);
  // The library entry of a part, by its document, element, part and configuration;
  // empty when there is none or the lookup fails.
  std::string entryOf(const base::Context& ctx, std::string_view document, std::string_view element,
                      std::string_view part, std::string_view configuration);

  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<StudioLoad>, std::less<>> held_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);
  // The loads, detached from their callers; ended with the server.
  base::TaskGroup loads_;
};

// Red, green and blue of "#RRGGBB", and whether the text was such a colour.
std::tuple<uint8_t, uint8_t, uint8_t, bool> hexColor(std::string_view text);

}  // namespace tarvo::server
