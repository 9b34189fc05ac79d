// What the worker reads back out of a sliced plate file beside the slicer's own report:
// the filaments it uses, where each part ended up, and its support extrusions.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/archive.h"

namespace tarvo::slicer {

struct UsedFilament {
  int64_t ID = 0;
  std::string Type;
  std::string Color;  // upper case
  std::string TrayInfoIdx;
  double Grams = 0;
  int64_t Nozzle = 0;  // °C; 0 when the settings do not give it
  bool operator==(const UsedFilament&) const = default;
};

// One object the slicer reports as placed: its box seen from above, millimetres.
struct Placed {
  std::string Name;
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
};

struct SupportPath {
  mesh::Vec3 Start, End;
  bool operator==(const SupportPath&) const = default;
};

base::Result<std::vector<UsedFilament>> ReadUsedFilaments(const std::filesystem::path& path);

// The values of the asked keys in the settings block of the first plate G-code.
std::map<std::string, std::vector<std::string>> gcodeSettings(const Archive& a,
                                                              const std::vector<std::string>& keys);
std::vector<std::string> settingList(std::string_view value);

struct Arranged {
  std::vector<mesh::Mesh> meshes;  // one per placed object, in its order
  int64_t extra = 0;               // the file's meshes beyond the placed objects
};
base::Result<Arranged> readArrangedMeshes(const std::filesystem::path& path, const std::vector<Placed>& placed);

base::Result<std::vector<SupportPath>> ReadSupportPaths(const std::filesystem::path& path);
base::Result<std::vector<SupportPath>> ReadSupportPathsData(std::string_view bytes);
std::vector<SupportPath> featurePaths(std::string_view gcode, const std::function<bool(std::string_view)>& feature);

}  // namespace tarvo::slicer
