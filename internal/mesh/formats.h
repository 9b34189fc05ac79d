// The file formats tarvo knows by name, one row each: a new format is a row of
// the table in files.cpp (and its reader, when this package reads it).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

namespace tarvo::mesh {

// A file's kind, numbered as the wire's FileKind (a test holds them together).
enum class FileKind : int {
  Unknown = 0,
  STL = 1,
  Project = 2,
  Sliced = 3,
  STEP = 4,
  OBJ = 5,
  AMF = 6,
  GLTF = 7,
  FBX = 8,
};

// Who turns a file of the format into a mesh.
enum class Reader {
  Here,    // this package, by the row's read
  Step,    // the worker's STEP reader
  Slicer,  // Bambu Studio, run by the worker, exporting STL
};

// Told how many triangles a reading will hold before they are made; an error ends it.
using Admit = std::function<base::Status(int64_t)>;

struct Format {
  std::string_view extension;  // lower case, with its dot
  FileKind kind;
  bool part;  // taken as a part: uploaded, looked at, laid on a bed, sliced
  Reader reader;
  base::Result<Mesh> (*read)(std::string_view bytes, const Admit& admit);  // Reader::Here only
  // Derive keeps the file itself as the preview mesh instead of writing one from
  // what it read.
  bool previewIsFile;
};

// Every row; a longer extension comes before one it ends with.
std::span<const Format> Formats();
// The format a name ends with (case ignored), or null.
const Format* FormatOf(std::string_view name);
// The first row of a kind, or null.
const Format* FormatOf(FileKind kind);
// Whether files of a kind are taken as parts: neither sliced nor unknown.
bool IsPart(FileKind kind);

}  // namespace tarvo::mesh
