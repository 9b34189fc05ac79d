// Bambu Studio projects read for import: plates, objects with their placement told the
// way beds tell it, volumes, paint and settings. Whatever a bed cannot hold is named in
// a short phrase, never dropped in silence. Pure functions of the file's bytes.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/presets.h"
#include "internal/slicer/project.h"

namespace tarvo::slicer {

struct ImportedFilament {
  std::string Preset, Type, Color;
  bool operator==(const ImportedFilament&) const = default;
};

struct ImportedSupports {
  bool On = false, Tree = false, Painted = false;
  bool operator==(const ImportedSupports&) const = default;
};

struct ImportedObject {
  std::string Name;
  mesh::Mesh Mesh;
  mesh::Quat Rotation;
  bool Placed = false;
  double X = 0, Y = 0, Yaw = 0;
  int32_t Filament = 1;
  std::optional<ImportedSupports> Supports;
  std::vector<int32_t> Painted, Blocked;
  std::vector<Volume> Volumes;
  std::map<std::string, std::string> Overrides;
  std::vector<std::string> Unkept;
};

struct ImportedPlate {
  int32_t Number = 0;
  std::string Name;
  std::vector<ImportedObject> Objects;
};

// The parts of "Metadata/model_settings.config" the reader uses.
struct ConfigPart {
  std::string id, subtype;
  std::vector<std::pair<std::string, std::string>> metadata;
};
struct ConfigObject {
  std::string id;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<ConfigPart> parts;
};
struct ConfigPlate {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<std::vector<std::pair<std::string, std::string>>> instances;
};

struct Imported {
  std::string Model, Machine, Process, PlateType;
  std::vector<ImportedFilament> Filaments;
  int32_t Infill = 0, Walls = 0;
  std::optional<bool> Brim;
  ImportedSupports Supports;
  std::map<std::string, std::string> Overrides;
  double Width = 0, Depth = 0;
  std::vector<ImportedPlate> Plates;
  std::vector<std::string> Unkept;
  Preset Settings;

  void readSettings();
  base::Result<ImportedObject> object(const ConfigObject* config, int plate, int plates, const mesh::Item3MF& item) const;
};

// Reads a project for import; an error leaves no partial result.
base::Result<Imported> ReadBeds(std::string_view bytes);
// The same, telling admit how many triangles the build makes before they are made
// (mesh::Read3MFAdmitting); its error ends the reading unchanged.
base::Result<Imported> ReadBeds(std::string_view bytes, const std::function<base::Status(int64_t)>& admit);
// The project's whole settings.
base::Result<Preset> ProjectSettings(std::string_view bytes);

// The plate of the grid Bambu Studio lays plates out in that holds a point, and its origin.
struct PlateAt {
  bool found = false;
  double x = 0, y = 0;
};
PlateAt plateOrigin(int plate, int plates, double x, double y, double width, double depth);

using Matrix3 = std::array<std::array<double, 3>, 3>;
struct Split {
  Matrix3 R, S;
};
// A build item's linear part as a rotation R after a shape S (scale and shear).
base::Result<Split> splitTransform(const std::array<double, 12>& m);
mesh::Vec3 apply(mesh::Vec3 p, const Matrix3& m);
mesh::Mesh transformed(const mesh::Mesh& m, const Matrix3& t);

struct PaintKinds {
  bool supports = false, against = false;
};
// Bambu Studio's per-triangle "paint_supports" text.
PaintKinds paintOf(std::string_view text);
ImportedSupports supportsOf(std::string_view enable, std::string_view type);
int32_t percentOf(std::string_view text);
std::pair<double, double> bedOf(const std::vector<std::string>& points);
void unkeptPresets(const std::vector<std::string>& elements, size_t filaments, std::vector<std::string>& unkept);

}  // namespace tarvo::slicer
