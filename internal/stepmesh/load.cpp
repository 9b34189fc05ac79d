// Choosing the reader of a part file by its name. Apart from read.cpp so that the
// fuzz targets, which link the reader alone, need none of the other formats' readers.
#include <cctype>

#include "internal/stepmesh/read.h"

namespace tarvo::stepmesh {

bool IsStep(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "step" || ext == "stp";
}

base::Result<mesh::Mesh> LoadNamed(std::string_view name, std::string bytes) {
  if (IsStep(name)) return Read(std::move(bytes));
  return mesh::LoadNamed(name, bytes);
}

}  // namespace tarvo::stepmesh
