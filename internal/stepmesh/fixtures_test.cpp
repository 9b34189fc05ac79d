// STEP files written by many CAD systems (testdata/fixtures), read by ours and compared,
// solid by solid, with what OCCT's reader makes of them (reference.tsv, written by
// reference.cpp from OCCT's exact B-rep): the same number of solids, each closed and
// consistently oriented, its volume and area within 0.5 % and its bounding box within
// 0.05 mm. A file that is damaged, or too large for the file's triangle budget, is
// refused with a sentence, and the test says why.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "internal/stepmesh/fixtures.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/read.h"

namespace tarvo::stepmesh {
namespace {

using mesh::Vec3;

const std::string kDir = std::string(TARVO_TESTDATA) + "/fixtures/";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using fixtures::exceptions;

TEST(Fixtures, EveryFileReadsAsOcctReadsIt) {
  auto ref = fixtures::reference(kDir);
  ASSERT_FALSE(ref.empty()) << "no reference table in " << kDir;
  int agree = 0, files = 0;
  for (const auto& [file, want] : ref) {
    SCOPED_TRACE(file);
    ++files;
    std::string bytes = slurp(kDir + file);
    ASSERT_FALSE(bytes.empty());
    auto ex = exceptions().find(file);
    auto parts = guard([&] { return readParts(bytes); });
    if (ex != exceptions().end() && !ex->second.refusal.empty()) {
      ASSERT_FALSE(parts) << "read, but " << ex->second.why;
      EXPECT_NE(parts.error().text().find(ex->second.refusal), std::string::npos) << parts.error().text();
      std::printf("%-40s refused: %s\n", file.c_str(), parts.error().text().c_str());
      continue;
    }
    if (want.empty()) {
      // OCCT finds no solid: ours must refuse too, never make one up.
      ASSERT_FALSE(parts) << "OCCT reads no solid";
      std::printf("%-40s agrees  no solids: %s\n", file.c_str(), parts.error().text().c_str());
      ++agree;
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().text();
    fixtures::Verdict v = fixtures::compare(fixtures::expected(file, want), *parts);
    for (const auto& f : v.faults) ADD_FAILURE() << f;
    if (v.good) ++agree;
    std::printf("%-40s %s %zu solids  volume %+.3f %%  area %+.3f %%  box %.4f mm\n", file.c_str(),
                v.good ? "agrees " : "DIFFERS", parts->size(), 100 * v.worstV, 100 * v.worstA, v.worstBox);
  }
  std::printf("%d of %d files read as OCCT reads them; %zu refused as damaged or too large\n", agree, files,
              static_cast<size_t>(std::count_if(exceptions().begin(), exceptions().end(),
                                                [](const auto& e) { return !e.second.refusal.empty(); })));
}

// The dome's sphere face written without the vertex loop at its pole, as a writer that
// leaves pole vertex loops out writes valid STEP: the face keeps the side of its circle
// that the circle's direction and the sphere's normal say, the one with the pole (cut
// inside its circle it was the small cap, a closed solid of 983.9 mm3 where the dome
// holds 4,733.3 mm3, the plane turned against its sense to close it).
TEST(Fixtures, TheDomeWithoutItsVertexLoop) {
  const std::string file = "dome_pole_vertex.stp";
  std::string bytes = slurp(kDir + file);
  const std::string face = "#17 = ADVANCED_FACE('',(#18,#22),#35,.T.);";
  const size_t at = bytes.find(face);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, face.size(), "#17 = ADVANCED_FACE('',(#22),#35,.T.);");
  auto parts = guard([&] { return readParts(bytes); });
  ASSERT_TRUE(parts) << parts.error().text();
  fixtures::Verdict v = fixtures::compare(fixtures::expected(file, fixtures::reference(kDir).at(file)), *parts);
  for (const auto& f : v.faults) ADD_FAILURE() << f;
  EXPECT_TRUE(v.good);
}

}  // namespace
}  // namespace tarvo::stepmesh
