// Plate room: how wide and deep a bed's plate is and which areas its parts keep
// off, for one printer model or for every model its target reaches; the plate the
// app draws under a bed; the layout engine and the one conversion of a bed into
// its bed; and the material defaults that set the room a brim takes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/engine.h"
#include "internal/mesh/mesh.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/lock.h"

namespace tarvo::v1 {
class Bed;
class KeepOut;
class MaterialDefaults;
class Plate;
class SetMaterialDefaultsRequest;
class SetMaterialDefaultsResponse;
class SliceSettings;
class Target;
}  // namespace tarvo::v1

namespace tarvo::store {
class BedsArea;
class SettingsArea;
class SlicesArea;
}  // namespace tarvo::store

namespace tarvo::server {

class Events;
struct BedSettings;
struct Changers;

struct Room {
  // What the room works with: the saved defaults, the slices and beds they
  // mark, the server lock, the catalogue (bed settings), the changers' keep-outs
  // and the hub.
  struct Uses {
    store::SettingsArea& values;
    store::SlicesArea& slices;
    store::BedsArea& beds;
    const ServerMutex& lock;
    BedSettings& bedSettings;
    Changers& changers;
    Events& events;
    const base::Logger& log;
  };
  explicit Room(Uses uses) : u_(uses) {}

  // ---- the layout engine
  // Makes the engine, at start before any call is served; it reads a part's mesh
  // by revision id through meshes (the library's mesh cache).
  void makeLayoutEngine(std::function<base::Result<mesh::Mesh>(const std::string& revisionId)> meshes);
  // The engine; none before it is made.
  std::shared_ptr<engine::Engine> layoutEngine() const { return engine_; }

  // ---- material defaults (materials.cpp)
  // Restore: the saved table of material defaults.
  base::Status loadMaterialDefaults(const base::Context& ctx);
  // Replaces the saved material defaults whole (none: nothing was ever saved);
  // takes the server lock.
  void setMaterialDefaults(std::optional<std::map<std::string, v1::MaterialDefaults, std::less<>>> table);
  // Keeps a new table of defaults and marks the beds it changes to be sliced
  // again; the answer of SetMaterialDefaults.
  base::Result<v1::SetMaterialDefaultsResponse> saveMaterialDefaults(const base::Context& ctx,
                                                                     const v1::SetMaterialDefaultsRequest& req);
  // The defaults of one material; the caller holds the server lock.
  v1::MaterialDefaults defaultsOf(std::string_view material) const REQUIRES(serverLock);
  // The defaults of every material known, by material (takes the server lock).
  std::vector<v1::MaterialDefaults> materialDefaultsList() const;
  // The defaults that apply to a bed's settings (takes the server lock).
  v1::MaterialDefaults bedDefaults(const v1::SliceSettings* settings) const;
  // A copy of a bed's settings with the material's brim filled in.
  v1::SliceSettings printsWith(const v1::SliceSettings* settings) const;
  // Marks the held and queued beds whose slice has other brim defaults than now
  // apply; how many.
  int followDefaults(const base::Context& ctx);
  // Whether the bed's slice was made with the defaults that apply now.
  bool defaultsKept(const base::Context& ctx, const v1::Bed& bed);
  // Before queueing: marks the bed stale (and the bed in hand) when its slice has
  // other defaults than those that apply now.
  base::Status sliceForDefaults(const base::Context& ctx, v1::Bed& bed);

  // ---- plate room (room.cpp)
  // The plate changers' "bed_exclude_area" corners on the printers the target
  // reaches (of the model, when one is given), when all agree; none otherwise.
  std::vector<std::string> keepOut(const v1::Target& target, std::string_view model);
  // The room of one model (empty: no model) for a target.
  engine::Room roomOf(const v1::Target& target, std::string_view model);
  // One room for the model, or one per model of the target, or the room of no model.
  std::vector<engine::Room> rooms(const v1::Target& target, std::string_view model);
  // One room that fits all of rooms: the smallest plate and every keep-out.
  engine::Room room(const v1::Target& target, std::string_view model);
  // The plate the app draws under a bed (its prime tower is filled by the completion).
  v1::Plate bedPlate(const v1::Bed& bed);
  // The layout engine's bed of a stored bed; mesh ids are revision ids.
  engine::Bed enginePlate(const v1::Bed& bed);
  // Where a bed's prime tower goes; none for fewer than two colours or on an engine error.
  std::optional<v1::KeepOut> towerOf(engine::Engine& e, const v1::Bed& bed);
  // The refusal to slice a bed whose parts stand where its tower goes (FailedPrecondition).
  base::Status towerClear(engine::Engine& e, const v1::Bed& bed, const std::optional<v1::KeepOut>& box);
  // The share of the plate the placed parts cover, into the bed's fill (a bed with a
  // plate only; an engine error leaves it as it was).
  void measure(engine::Engine& e, v1::Bed& bed);
  // The same on the room's own layout engine; none when it has no engine yet.
  std::optional<v1::KeepOut> towerOf(const v1::Bed& bed);
  base::Status towerClear(const v1::Bed& bed, const std::optional<v1::KeepOut>& box);

 private:
  Uses u_;
  // Made at start; reads meshes through the library.
  std::shared_ptr<engine::Engine> engine_;
  // Under the server lock: the saved material defaults by material, or none
  // while nothing was ever saved (the built-in rule applies). Replaced whole.
  std::optional<std::map<std::string, v1::MaterialDefaults, std::less<>>> materialDefaults GUARDED_BY(serverLock);
};

}  // namespace tarvo::server
