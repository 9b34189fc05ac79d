// Slices and beds: the slicer state (preset catalogue, slicer identity, filament
// table, material defaults, plate changer machines), the layout engine, beds made
// into slices, and slicing work handed to the workers.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/filament/filament.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

class Server;

struct Slices {
  explicit Slices(Server& srv) : s(srv) {}
  Server& s;

  // Under the server lock.
  std::optional<v1::PresetCatalog> presets;
  std::string slicerVersion;
  // Built from presets, replaced whole with them; empty until a catalogue is taken.
  filament::Table colors;

  // The slicer identity: 32 hex digits naming the slicer's version and its presets.
  // Takes the server lock.
  std::string slicerIdentity();
  // Records the version and catalogue, and the filament table built from it, under
  // the server lock.
  void takeSlicer(v1::PresetCatalog cat, std::string version);

  // Under the server lock: the saved material defaults by material, or none
  // while nothing was ever saved (the built-in rule applies). Replaced whole.
  std::optional<std::map<std::string, v1::MaterialDefaults, std::less<>>> materialDefaults;

  // The defaults of one material; the caller holds the server lock.
  v1::MaterialDefaults defaultsOf(std::string_view material) const;
  // The defaults of every material known, by material (takes the server lock).
  std::vector<v1::MaterialDefaults> materialDefaultsList() const;

  // Held while a slice is found or made, so that no slice is made twice.
  std::mutex asking;

  // Restore, in New's order.
  void makeLayoutEngine() {}
  void makeFilamentTable();
  base::Status loadMaterialDefaults(const base::Context& ctx);  // materials.cpp
  // Gives each set of beds that has none its first version.
  base::Status versionOldSets(const base::Context& ctx);  // beds.cpp
  // The catalogue and slicer version kept in the store; an unreadable catalogue
  // is skipped without a word.
  void restoreSlicerState(const base::Context& ctx);
  // Moves colours a bed's filament cannot have onto its own line (colorfix.cpp).
  void mendColors(const base::Context& ctx);
  // Marks the held and queued beds whose slice has other brim defaults than now
  // apply; how many (materials.cpp).
  int followDefaults(const base::Context& ctx);
  // Waits for the slice key the slicing pass computes from settings and objects.
  base::Status keyOldSlices(const base::Context&) { return {}; }
  base::Status reserveMissingUids(const base::Context& ctx);
  // No worker holds slices left SLICING: they are PENDING again.
  base::Status requeueSlicingSlices(const base::Context& ctx);

  // Pass steps.
  void sliceBeds(const base::Context&) {}
  void assignWork(const base::Context&) {}
};

}  // namespace tarvo::server
