// Bambu Studio projects made into beds. The project is read by a ProjectReader:
// what a project holds, as the import uses it. The server's default reader takes
// the objects of the 3MF model as one plate; the slicer's full project reader
// plugs in here once it lands.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

namespace tarvo::server::project {

struct Supports {
  bool On = false;
  bool Tree = false;
  bool Manual = false;  // only where marked
};

struct Shape {
  std::string Kind;  // Bambu Studio's volume subtype ("support_enforcer", ...)
  std::string Name;
  mesh::Mesh Mesh;
  std::map<std::string, std::string> Settings;
};

struct Object {
  std::string Name;
  mesh::Mesh Mesh;
  mesh::Quat Rotation;
  bool Placed = false;
  double X = 0, Y = 0, Yaw = 0;
  int Filament = 1;  // from 1
  std::optional<project::Supports> OwnSupports;
  std::vector<int32_t> Painted, Blocked;
  std::vector<Shape> Volumes;
  std::map<std::string, std::string> Overrides;
  std::vector<std::string> Unkept;
};

struct Filament {
  std::string Preset, Material, Color;
};

struct Plate {
  int Number = 1;
  std::string Name;
  std::vector<Object> Objects;
};

struct Imported {
  std::string PrinterModel, PrinterPreset, Process, BedType;
  std::vector<Filament> Filaments;
  int Infill = 0, Walls = 0;
  std::optional<bool> Brim;
  project::Supports Supports;
  std::map<std::string, std::string> Changed;
  std::vector<Plate> Plates;
  std::vector<std::string> Unkept;
};

using Reader = std::function<base::Result<Imported>(std::string_view bytes)>;

// The server's own reader: every object of the 3MF model (its normal parts joined)
// on one plate, as drawn. Errors are the 3MF reader's sentences.
base::Result<Imported> readModel(std::string_view bytes);

// A bed's note: what was kept of the project and what was not.
class Note {
 public:
  explicit Note(std::string title) : title_(std::move(title)) {}
  void kept(const std::string& text, const std::string& object = "");
  void notKept(const std::string& text, const std::string& object = "");
  std::string text() const;

 private:
  std::string title_;
  std::vector<std::string> kept_, notKept_;
  std::map<std::string, std::vector<std::string>> keptOn_, notKeptOn_;
};

// text followed by the objects' short titles.
std::string onThem(const std::string& text, const std::vector<std::string>& objects);

}  // namespace tarvo::server::project
