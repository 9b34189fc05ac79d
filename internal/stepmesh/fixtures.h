// OCCT's reading of the STEP files in testdata/fixtures (reference.tsv, written by
// reference.cpp): each solid's volume, area and bounding box by file. The fixture test
// and the OCCT benchmark read it.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/mesh/mesh.h"

namespace tarvo::stepmesh::fixtures {

struct Solid {
  double volume = 0, area = 0;
  mesh::Vec3 lo, hi;
};

// OCCT's solids by file name; a file OCCT reads without solids has an empty list.
inline std::map<std::string, std::vector<Solid>> reference(const std::string& dir) {
  std::map<std::string, std::vector<Solid>> out;
  std::ifstream in(dir + "reference.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string file;
    int k = 0, n = 0;
    ls >> file >> k >> n;
    auto& v = out[file];
    if (k < 0) continue;
    Solid s;
    ls >> s.volume >> s.area >> s.lo.X >> s.lo.Y >> s.lo.Z >> s.hi.X >> s.hi.Y >> s.hi.Z;
    v.push_back(s);
  }
  return out;
}

}  // namespace tarvo::stepmesh::fixtures
