/*
 * Tests the search for places on simple boxes, the change of a pocket's depth, the outline mesh
 * and the joining of near corners. The boxes are sized so that the expected face, letter size and
 * pocket follow from the limits in the placement code, and changing a margin or a wall limit there
 * can change the expected notes. Notes and error texts are compared as whole strings, and the
 * order of the notes is the ranking itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "internal/engrave/engrave.h"

namespace tarvo::engrave {
namespace {

const Font& font() {
  static const Font f = *LoadFont(*FetchFont(""));
  return f;
}

// Allows 1e-9 on each axis; the label tells which of several calls in a test failed.
void expectNear(Vec3 a, Vec3 b, const std::string& what) {
  EXPECT_NEAR(a.X, b.X, 1e-9) << what;
  EXPECT_NEAR(a.Y, b.Y, 1e-9) << what;
  EXPECT_NEAR(a.Z, b.Z, 1e-9) << what;
}

// The bed leads by rank. The others share a rank and go by area: 1200 for the top, 400 for the y
// walls, 300 for the x walls. Equal walls fall back to the order of the box's triangles, so this
// list also relies on how mesh::Box lays them out.
TEST(Placements, BoxRanksBedFirstThenUpAndSideways) {
  auto m = mesh::Box({0, 0, 0}, {40, 30, 10});
  auto ps = Placements(m, "AB12", &font(), 0);
  ASSERT_TRUE(ps) << ps.error().text();
  ASSERT_EQ(ps->size(), 6u);
  std::vector<std::string> notes;
  for (const Placement& p : *ps) {
    notes.push_back(p.Note);
    // Holds only for a right-handed frame; a mirrored one would give the opposite normal.
    expectNear(p.U.Cross(p.V), p.Normal, p.Note);
    EXPECT_EQ(p.CapHeight, 3.5) << p.Note;
    EXPECT_EQ(p.Depth, 0.6) << p.Note;
    EXPECT_FALSE(p.tris.empty());
    // The text's box and its margin lie on the face.
    auto [lo, hi] = m.Bounds();
    // The outline's box starts at Offset, not at Origin, so its corners are taken from there.
    for (double x : {p.Offset.X, p.Offset.X + p.Width}) {
      for (double y : {p.Offset.Y, p.Offset.Y + p.Height}) {
        Vec3 q = p.Origin.Add(p.U.Mul(x)).Add(p.V.Mul(y));
        EXPECT_GE(q.X, lo.X - 1e-9);
        EXPECT_LE(q.X, hi.X + 1e-9);
        EXPECT_GE(q.Y, lo.Y - 1e-9);
        EXPECT_LE(q.Y, hi.Y + 1e-9);
        EXPECT_NEAR(q.Sub(p.Origin).Dot(p.Normal), 0, 1e-9);
      }
    }
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"bed face", "top face", "-y wall", "+y wall", "-x wall", "+x wall"}));
  // The wall is measured straight through the part: 10 mm up from the bed, 30 mm in from the -y
  // side.
  EXPECT_NEAR((*ps)[0].Wall, 10, 1e-9);
  EXPECT_NEAR((*ps)[2].Wall, 30, 1e-9);
  expectNear((*ps)[1].U, {1, 0, 0}, "top face reads along +x");
  expectNear((*ps)[1].V, {0, 1, 0}, "top face letters point +y");
  expectNear((*ps)[2].V, {0, 0, 1}, "wall letters point up");

  // The limit applies after ranking, so a single place is the best one and not merely the first
  // found.
  auto best = Placements(m, "AB12", &font(), 1);
  ASSERT_TRUE(best);
  ASSERT_EQ(best->size(), 1u);
  EXPECT_EQ((*best)[0].Note, "bed face");
}

TEST(Placements, SizesWallsAndTurns) {
  struct Case {
    std::string name;
    mesh::Mesh m;
    std::vector<std::string> notes;
  } cases[] = {
      {"too small for any text", mesh::Box({0, 0, 0}, {3, 3, 3}), {}},
      {"only smaller text", mesh::Box({0, 0, 0}, {13, 13, 5.5}),
       {"bed face, smaller text", "top face, smaller text", "-y wall, smaller text", "+y wall, smaller text",
        "-x wall, smaller text", "+x wall, smaller text"}},
      {"wall of 1.2", mesh::Box({0, 0, 0}, {40, 30, 1.2}), {"bed face, shallow pocket", "top face, shallow pocket"}},
      {"wall of 0.98", mesh::Box({0, 0, 0}, {40, 30, 0.98}), {}},
  };
  for (const Case& c : cases) {
    auto ps = Placements(c.m, "AB12", &font(), 0);
    ASSERT_TRUE(ps) << c.name << ": " << ps.error().text();
    std::vector<std::string> notes;
    for (const Placement& p : *ps) notes.push_back(p.Note);
    EXPECT_EQ(notes, c.notes) << c.name;
  }

  // A tall narrow wall takes the text only turned: reading upwards.
  auto tall = mesh::Box({0, 0, 0}, {5, 7, 30});
  // The 7 mm wide walls have the 6.25 mm that full-size letters need across, but not the length
  // for the whole text, so it has to run up the 30 mm side.
  auto ps = Placements(tall, "AB12", &font(), 0);
  ASSERT_TRUE(ps) << ps.error().text();
  ASSERT_FALSE(ps->empty());
  const Placement& p = (*ps)[0];
  EXPECT_EQ(p.CapHeight, 3.5);
  auto [u, v] = faceFrame(p.Normal);
  expectNear(p.U, v, "turned U");
  expectNear(p.V, u.Mul(-1), "turned V");
}

TEST(Placements, Refusals) {
  auto m = mesh::Box({0, 0, 0}, {40, 30, 10});
  auto none = Placements(m, "AB", nullptr, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "engrave: nil font");
  // Placements does not look at the text itself; this error comes from building the outlines and
  // is passed on.
  auto empty = Placements(m, "", &font(), 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "engrave: empty text");
  EXPECT_EQ(choiceError(7, 3).text(), "engrave choice 7: the part has 3 places for the mark (0 to 2)");
  ASSERT_NE(base::as<ChoiceError>(choiceError(7, 3)), nullptr);
}

// Covers both ends of the allowed range, the suffix being added, kept and dropped, and NaN. A wall
// of 0.8 allows exactly the smallest pocket, 0.2 mm.
TEST(Placement, WithDepth) {
  struct Case {
    double wall;
    std::string note;
    double depth;
    std::string err;       // empty: accepted
    std::string wantNote;  // when accepted
  } cases[] = {
      {0.8, "top face", 0.2, "", "top face, shallow pocket"},
      {0.8, "top face", 0.19, "engrave depth 0.19 mm: a mark is at least 0.2 mm deep, one layer", ""},
      {0.7, "top face", 0.2,
       "engrave depth 0.2 mm: the top face is 0.70 mm thick behind the mark, too thin for any pocket that leaves 0.6 mm",
       ""},
      {2.0, "top face, shallow pocket", 0.5, "", "top face, shallow pocket"},
      {2.0, "top face, shallow pocket", 1.0, "", "top face"},
      {1.5, "+x wall, shallow pocket", 1.0,
       "engrave depth 1 mm: the +x wall is 1.50 mm thick behind the mark, so at most 0.9 mm deep there, to leave 0.6 mm",
       ""},
      {1.5, "+x wall", std::nan(""),
       "engrave depth nan mm: the +x wall is 1.50 mm thick behind the mark, so at most 0.9 mm deep there, to leave "
       "0.6 mm",
       ""},
  };
  for (const Case& c : cases) {
    // WithDepth reads only the wall and the note, so the rest can stay at its defaults. The
    // starting depth of 0.4 appears in no row, so a depth left unchanged would be noticed.
    Placement p;
    p.Wall = c.wall;
    p.Note = c.note;
    p.Depth = 0.4;
    auto r = p.WithDepth(c.depth);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.depth << ": " << r.error().text();
      EXPECT_EQ(r->Depth, c.depth);
      EXPECT_EQ(r->Note, c.wantNote);
    } else {
      ASSERT_FALSE(r) << c.depth;
      EXPECT_EQ(r.error().text(), c.err);
      const DepthError* de = base::as<DepthError>(r.error());
      ASSERT_NE(de, nullptr);
      // The error reports the room behind the mark even when that is less than the smallest
      // pocket, as with 0.1 mm for a wall of 0.7.
      EXPECT_NEAR(de->MaxDepth(), c.wall - 0.6, 1e-12);
    }
  }
}

TEST(Placement, OutlineIsEightTriangles) {
  auto ps = Placements(mesh::Box({0, 0, 0}, {80, 30, 10}), "A LONGER TEXT", &font(), 1);
  ASSERT_TRUE(ps && !ps->empty());
  auto o = (*ps)[0].Outline(1, 0.1);
  ASSERT_EQ(o.Triangles.size(), 8u);
  // Each triangle has to be wound counter-clockwise seen from outside, or its normal would point
  // into the part.
  for (const auto& t : o.Triangles) expectNear(t.Normal(), (*ps)[0].Normal, "faces along the normal");
}

TEST(Weld, NearCornersJoin) {
  // Two triangles of a unit square whose shared corners differ by 0.000004, less than the joining
  // distance. Six corners become four vertices, and the second triangle reuses numbers 1 and 2.
  std::vector<mesh::Triangle> tris{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1.000004, 0, 0}, {1, 1, 0}, {0, 1.000004, 0}}};
  auto [verts, corners] = weld(tris);
  EXPECT_EQ(verts.size(), 4u);
  EXPECT_EQ(corners[1][0], 1);
  EXPECT_EQ(corners[1][2], 2);
  auto fs = facets(tris, verts, corners, 0);
  // The two triangles become one face only because the joined corners give them a common edge.
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].tris, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace tarvo::engrave
