/*
 * Tests that sink text into meshes as pockets and measure what comes out. Generated boxes and
 * sample 3MF parts go through a shared helper, which asks for placements, cuts each one, and
 * checks the result by its volume and by the report of the external admesh program. Other tests
 * cover parts with no flat face, the geometry of one known pocket, and the exact error texts for
 * bad arguments. The font is shared by the tests, and meshes and reports pass through a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "internal/base/text.h"
#include "internal/engrave/engrave.h"
#include "internal/testkit/testkit.h"
#include "internal/uid/uid.h"

namespace tarvo::engrave {
namespace {

namespace fs = std::filesystem;

const Font& font() {
  // A function-local static, so the font is fetched and parsed once, at the first call, and reused
  // after that.
  static const Font f = *LoadFont(*FetchFont(""));
  return f;
}

// What admesh says of a mesh, untouched by its repairs: the counts before fixing.
struct Admesh {
  int disconnected = -1;  // facets with an open edge
  // A count missing from the report stays at -1, which closed() does not accept as 0.
  int edgesFixed = -1, reversed = -1, backwards = -1, parts = -1;
  std::string out;
};

// Reads the first integer after the colon that follows name, and ignores the rest: "Edges fixed :
// 3" gives 3. Where the report prints a second number on the line, only the first counts.
int field(const std::string& out, const std::string& name) {
  auto at = out.find(name);
  if (at == std::string::npos) return -1;
  std::istringstream s(out.substr(out.find(':', at) + 1));
  int v = -1;
  s >> v;
  return v;
}

Admesh admesh(const mesh::Mesh& m, const fs::path& dir, const std::string& name) {
  auto path = dir / (name + ".stl");
  std::string bytes;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    bytes = std::string(b);
    return base::ok();
  }));
  // admesh reads from disk, so the mesh has to be written out before the program starts.
  testkit::writeFile(path, bytes);
  auto r = testkit::runProcess({"/usr/bin/admesh", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  Admesh a;
  a.out = r.out;
  a.disconnected = field(r.out, "Total disconnected facets");
  a.edgesFixed = field(r.out, "Edges fixed");
  a.reversed = field(r.out, "Facets reversed");
  a.backwards = field(r.out, "Backwards edges");
  a.parts = field(r.out, "Number of parts");
  return a;
}

bool closed(const Admesh& a) { return a.disconnected == 0 && a.edgesFixed == 0 && a.reversed == 0 && a.backwards == 0; }

// Pictures of the engraved parts, kept in the build tree for a person to look at.
void keepPicture(const mesh::Mesh& m, const std::string& name) {
  auto dir = fs::path(TARVO_BINARY_DIR) / "engrave-pictures";
  fs::create_directories(dir);
  auto png = mesh::RenderPNG({&m, 1}, 768, mesh::Color{200, 120, 40, 255}, {}, {}, 0, 0, 0);
  // ASSERT_TRUE returns from this void helper only; the calling test is marked failed but runs on.
  ASSERT_TRUE(png) << png.error().text();
  testkit::writeFile(dir / (name + ".png"), *png);
}

// Cuts text into every place found (at most `places`), checking each result: closed,
// consistently oriented, and smaller by the letters' area × depth.
int cutEverywhere(const mesh::Mesh& m, const std::string& name, const std::string& text, int places,
                  const fs::path& dir) {
  // The input's own report is the baseline: an open input would make the later checks of the cut
  // meaningless, and its part count is compared below.
  auto before = admesh(m, dir, name + "-in");
  EXPECT_TRUE(closed(before)) << name << " is not closed to start with:\n" << before.out;
  auto ps = Placements(m, text, &font(), places);
  EXPECT_TRUE(ps) << ps.error().text();
  // EXPECT_TRUE does not stop the function, so this return keeps a failed result from being
  // dereferenced.
  if (!ps) return 0;
  int cuts = 0;
  bool pictured = false;
  for (size_t i = 0; i < ps->size(); i++) {
    const Placement& p = (*ps)[i];
    std::string what = name + " " + base::quote(text) + " on " + p.Note;
    auto cut = Cut(m, text, &font(), p);
    EXPECT_TRUE(cut) << what << ": " << cut.error().text();
    auto o = font().Outlines(text, p.CapHeight);
    // A failed place is not counted, and the loop goes on to the next one.
    if (!cut || !o) continue;
    cuts++;
    double pocket = o->Area() * p.Depth;
    // The tolerance grows with the part: for a 40 × 30 × 10 box of 12,000 mm³ it is about 0.012
    // mm³.
    EXPECT_NEAR(m.Volume() - cut->Volume(), pocket, 1e-6 * (m.Volume() + pocket)) << what;
    std::string file = name + "-" + std::to_string(i);
    auto after = admesh(*cut, dir, file);
    EXPECT_TRUE(closed(after)) << what << ":\n" << after.out;
    // Cutting a pocket must neither split the part nor leave loose pieces.
    EXPECT_EQ(after.parts, before.parts) << what;
    if (!pictured && p.Normal.Z > -0.5) {  // the view is from above: the bed face would not show
      keepPicture(*cut, file);
      pictured = true;
    }
  }
  return cuts;
}

mesh::Mesh load3mf(const std::string& name) {
  auto bytes = testkit::readFile(std::string(TARVO_TESTDATA) + "/" + name);
  auto m = mesh::Load3MFJoined(bytes);
  EXPECT_TRUE(m) << name << ": " << m.error().text();
  return m ? *m : mesh::Mesh{};
}

// A closed box whose top and bottom are n × n grids of small squares: the text's rectangle
// meets many face triangles and vertices.
mesh::Mesh gridBox(int n, double size) {
  double s = size / n;
  // Every corner comes from this one expression, so triangles that share a grid point get
  // bit-identical coordinates and the box closes without gaps.
  auto P = [&](int i, int j, double z) { return Vec3{i * s, j * s, z}; };
  mesh::Mesh m;
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      m.Triangles.push_back({P(i, j, 10), P(i + 1, j, 10), P(i + 1, j + 1, 10)});
      m.Triangles.push_back({P(i, j, 10), P(i + 1, j + 1, 10), P(i, j + 1, 10)});
      // The bottom triangles are wound the other way round from the top ones, so their normals
      // point down, out of the box.
      m.Triangles.push_back({P(i, j, 0), P(i + 1, j + 1, 0), P(i + 1, j, 0)});
      m.Triangles.push_back({P(i, j, 0), P(i, j + 1, 0), P(i + 1, j + 1, 0)});
    }
  }
  // Walks the border anticlockwise. Each loop leaves out its end corner, which the next one starts
  // with, so no point repeats: n = 37 gives 148 points.
  std::vector<std::pair<int, int>> rim;
  for (int i = 0; i < n; i++) rim.push_back({i, 0});
  for (int j = 0; j < n; j++) rim.push_back({n, j});
  for (int i = n; i > 0; i--) rim.push_back({i, n});
  for (int j = n; j > 0; j--) rim.push_back({0, j});
  for (size_t k = 0; k < rim.size(); k++) {
    auto [ai, aj] = rim[k];
    // The modulo joins the last point back to the first, closing the wall. One wall strip per grid
    // step makes its edges match those of the top and bottom squares.
    auto [bi, bj] = rim[(k + 1) % rim.size()];
    m.Triangles.push_back({P(ai, aj, 0), P(bi, bj, 0), P(bi, bj, 10)});
    m.Triangles.push_back({P(ai, aj, 0), P(bi, bj, 10), P(ai, aj, 10)});
  }
  return m;
}

TEST(Cut, UidsIntoGeneratedParts) {
  testkit::TempDir dir;
  std::vector<std::string> uids{"k7q2xm", "000000", "zzzzzz", "b8o0q6", "w1ll1m"};
  for (int i = 0; i < 5; i++) uids.push_back(uid::New());
  struct Part {
    std::string name;
    mesh::Mesh m;
  } parts[] = {
      {"box", mesh::Box({0, 0, 0}, {40, 30, 10})},
      {"slab", mesh::Box({-5, -5, 0}, {25, 20, 1.2})},
      {"small-box", mesh::Box({0, 0, 0}, {18, 18, 5.5})},
      {"tower", mesh::Box({0, 0, 0}, {5, 7, 30})},
      {"grid", gridBox(37, 40)},
  };
  for (const Part& p : parts) {
    for (size_t k = 0; k < uids.size(); k++) {
      // A limit of 0 tries every place found, and at least one must be cut for each uid on each
      // part.
      EXPECT_GT(cutEverywhere(p.m, p.name + "-uid" + std::to_string(k), uids[k], 0, dir.path()), 0)
          << p.name << " " << uids[k];
    }
  }
}

TEST(Cut, TextsIntoThe3MFSamples) {
  testkit::TempDir dir;
  const std::string texts[] = {"k7q2xm", "Tarvo", "O&B#8@", "line one\nline 2"};
  for (std::string name : {"box.3mf", "box_prod.3mf", "cylinder.3mf", "rhombicuboctahedron_color.3mf"}) {
    mesh::Mesh m = load3mf(name);
    int cuts = 0;
    for (size_t t = 0; t < std::size(texts); t++) {
      // Dropping the last four characters turns "box.3mf" into "box". The text's index goes into
      // the file name because one text contains a line feed.
      cuts += cutEverywhere(m, name.substr(0, name.size() - 4) + "-" + std::to_string(t), texts[t], 3, dir.path());
    }
    // The minimum is for the four texts together, not for each one; at three places each, 12 is
    // the most possible.
    EXPECT_GE(cuts, 4) << name;
  }
}

TEST(Cut, NoFlatFaceNoPlace) {
  for (std::string name : {"sphere.3mf", "torus.3mf"}) {
    auto ps = Placements(load3mf(name), "k7q2xm", &font(), 0);
    ASSERT_TRUE(ps) << ps.error().text();
    // Having nowhere to cut is an empty list, not an error.
    EXPECT_TRUE(ps->empty()) << name;
  }
}

TEST(Cut, HAndOGiveTwoFloorsAndAnIsland) {
  auto m = mesh::Box({0, 0, 0}, {40, 30, 10});
  auto ps = Placements(m, "HO", &font(), 2);
  ASSERT_TRUE(ps && ps->size() == 2);
  // Index 1 is expected to be the top face; the next assertion guards this, since the floor height
  // below is reckoned from z = 10.
  const Placement& top = (*ps)[1];
  ASSERT_EQ(top.Note, "top face");
  auto cut = Cut(m, "HO", &font(), top);
  ASSERT_TRUE(cut) << cut.error().text();
  double floorZ = 10 - top.Depth;
  double floorArea = 0, wallArea = 0, topArea = 0;
  for (const auto& t : cut->Triangles) {
    // Floors are tested first because they face up as well, and would otherwise be added to the
    // top area.
    bool atFloor = std::abs(t[0].Z - floorZ) < 1e-9 && std::abs(t[1].Z - floorZ) < 1e-9 &&
                   std::abs(t[2].Z - floorZ) < 1e-9;
    if (atFloor) {
      floorArea += t.Area();
      EXPECT_GT(t.Normal().Z, 0.999);
    } else if (std::abs(t.Normal().Z) < 1e-9) {
      wallArea += t.Area();
    } else if (t.Normal().Z > 0.999) {
      topArea += t.Area();
    }
  }
  auto o = font().Outlines("HO", top.CapHeight);
  ASSERT_TRUE(o);
  EXPECT_NEAR(floorArea, o->Area(), 1e-9);
  // The inside of the O stays at full height and counts as top, so only the letters' net area is
  // missing from the 1200 mm².
  EXPECT_NEAR(topArea, 40 * 30 - o->Area(), 1e-9);
  EXPECT_GT(wallArea, 0);
  EXPECT_NEAR(m.Volume() - cut->Volume(), o->Area() * top.Depth, 1e-9);
}

TEST(Cut, Failures) {
  auto m = mesh::Box({0, 0, 0}, {40, 30, 10});
  auto ps = Placements(m, "k7q2xm", &font(), 1);
  ASSERT_TRUE(ps && ps->size() == 1);
  // Each bad placement below is a copy of this working one with a single thing changed, so the
  // expected error can have only that cause.
  Placement good = (*ps)[0];
  Placement noTris = good;
  noTris.tris.clear();
  Placement noDepth = good;
  noDepth.Depth = 0;
  Placement outside = good;
  // With two triangles to each side, the box has indices 0 to 11, so 12 is one past the end.
  outside.tris.push_back(12);
  struct Case {
    std::string name;
    std::string text;
    const Font* f;
    Placement p;
    std::string want;
  } cases[] = {
      {"nil font", "k7q2xm", nullptr, good, "engrave: nil font"},
      {"no triangles", "k7q2xm", &font(), noTris, "engrave: placement was not produced by Placements"},
      {"no depth", "k7q2xm", &font(), noDepth, "engrave: placement was not produced by Placements"},
      {"another mesh", "k7q2xm", &font(), outside, "engrave: placement does not belong to this mesh"},
      {"another text", "k7q2x", &font(), good,
       "engrave: text does not measure as placed; Cut needs the text Placements saw"},
      {"empty text", "", &font(), good, "engrave: empty text"},
  };
  for (const Case& c : cases) {
    auto r = Cut(m, c.text, c.f, c.p);
    ASSERT_FALSE(r) << c.name;
    // The whole message is compared, so rewording an error in Cut means changing the table too.
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::engrave
