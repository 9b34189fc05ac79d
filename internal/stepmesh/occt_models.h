// Test-time STEP files made with OCCT: many kinds of solid written in both schemas and
// several length units, each with OCCT's exact volume and area. Linked only into the
// tests and the comparison benchmark, never into the program.
#pragma once

#include <string>
#include <vector>

namespace tarvo::stepmesh::occt {

struct Written {
  std::string name;
  std::string path;
  double volume = 0;  // mm^3, exact from OCCT's B-rep
  double area = 0;    // mm^2
  int solids = 0;     // placed solids
  int shells = 0;     // placed shells, voids included
};

// Writes every model into dir (made if missing) and gives what each file holds.
std::vector<Written> writeAll(const std::string& dir);
// A large file: n filleted boxes, each a solid of its own (26 faces each).
Written writeLarge(const std::string& dir, int n);

}  // namespace tarvo::stepmesh::occt
