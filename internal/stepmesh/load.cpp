// Choosing the reader of a part file by its name. Apart from read.cpp so that the
// fuzz targets, which link the reader alone, need none of the other formats' readers.
#include <cctype>

#include "internal/base/text.h"
#include "internal/stepmesh/read.h"

namespace tarvo::stepmesh {

bool IsStep(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  const std::string ext = base::toLower(name.substr(dot + 1));
  return ext == "step" || ext == "stp";
}

base::Result<mesh::Mesh> LoadNamed(std::string_view name, std::string bytes) {
  if (IsStep(name)) return Read(std::move(bytes));
  return mesh::LoadNamed(name, bytes);
}

}  // namespace tarvo::stepmesh
