// Solids cut from their boundary representation: shared edges, shells turned to face
// out, voids in, faceted solids sharing their corners, and the face prefix on failures.
#include <array>
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/stepmesh/cut.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/shell.h"
#include "internal/stepmesh/testmodel.h"

namespace tarvo::stepmesh {
namespace {

bool closedAndOriented(const CutSolid& s) {
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (size_t i = 0; i < s.tris.size(); i += 3) {
    for (int k = 0; k < 3; ++k) ++edges[{s.tris[i + k], s.tris[i + (k + 1) % 3]}];
  }
  for (const auto& [e, n] : edges) {
    auto back = edges.find({e.second, e.first});
    if (n != 1 || back == edges.end() || back->second != 1) return false;
  }
  return !edges.empty();
}

double volume(const CutSolid& s) {
  double v = 0;
  for (size_t i = 0; i < s.tris.size(); i += 3) {
    v += s.verts[s.tris[i]].Dot(s.verts[s.tris[i + 1]].Cross(s.verts[s.tris[i + 2]])) / 6;
  }
  return v;
}

base::Result<CutSolid> cutSolid(const std::string& data, int64_t id, Units units = {}, size_t* points = nullptr,
                                int64_t budgetLeft = kTriangleBudget) {
  File f = scan(stepFile(data));
  Builder b(f, units);
  Budget budget{budgetLeft};
  ShellMesher m(f, b, budget);
  auto r = guard([&] {
    m.solid(id);
    return m.take();
  });
  if (points != nullptr) *points = m.store().verts.size();
  return r;
}

TEST(Shell, CylinderClosedAndOutward) {
  for (bool flip : {false, true}) {
    auto s = cutSolid(cylinder(1000, 5, 0, 10, flip) + "#100=MANIFOLD_SOLID_BREP('',#1040);", 100);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(closedAndOriented(*s)) << flip;
    EXPECT_NEAR(volume(*s), kPi * 25 * 10, 0.01 * kPi * 25 * 10) << flip;
  }
}

TEST(Shell, VoidFacesIn) {
  // The void is written with outward faces, as a solid of its own would be.
  auto s = cutSolid(cylinder(1000, 5, 0, 10, false) + cylinder(2000, 2, 2, 4, false) +
                        "#300=BREP_WITH_VOIDS('',#1040,(#2040));",
                    300);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(closedAndOriented(*s));
  double want = kPi * 25 * 10 - kPi * 4 * 4;
  EXPECT_NEAR(volume(*s), want, 0.01 * want);
}

// A dome of radius r on a flat base at height z, an upper half sphere, written as a
// solid of its own: entities #b ..; the shell is #b+20.
std::string dome(int b, double r, double z) {
  auto n = [&](int i) { return b + i; };
  return fmt::format(
      "#{0}=CARTESIAN_POINT('',(0.,0.,{z}));\n#{1}=DIRECTION('',(0.,0.,1.));\n#{2}=DIRECTION('',(1.,0.,0.));\n"
      "#{3}=AXIS2_PLACEMENT_3D('',#{0},#{1},#{2});\n#{4}=CARTESIAN_POINT('',({r},0.,{z}));\n"
      "#{5}=VERTEX_POINT('',#{4});\n#{6}=CIRCLE('',#{3},{r});\n#{7}=EDGE_CURVE('',#{5},#{5},#{6},.T.);\n"
      "#{8}=SPHERICAL_SURFACE('',#{3},{r});\n#{9}=PLANE('',#{3});\n"
      "#{10}=ORIENTED_EDGE('',*,*,#{7},.T.);\n#{11}=EDGE_LOOP('',(#{10}));\n#{12}=FACE_OUTER_BOUND('',#{11},.T.);\n"
      "#{13}=ADVANCED_FACE('',(#{12}),#{8},.T.);\n"
      "#{14}=ORIENTED_EDGE('',*,*,#{7},.F.);\n#{15}=EDGE_LOOP('',(#{14}));\n#{16}=FACE_OUTER_BOUND('',#{15},.T.);\n"
      "#{17}=ADVANCED_FACE('',(#{16}),#{9},.F.);\n#{20}=CLOSED_SHELL('',(#{13},#{17}));\n",
      n(0), n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), n(9), n(10), n(11), n(12), n(13), n(14), n(15), n(16), n(17),
      n(18), n(19), n(20), fmt::arg("z", z), fmt::arg("r", r));
}

// Voids written as most writers do, their shells turned over by an oriented shell: a
// turned face runs its bounds the other way round too, so a dome's face closes at its
// own pole (read with the shell's turn alone, it closed at the other and the void hung
// below its base, a wrong solid of the right volume).
TEST(Shell, VoidTurnedOverByItsShell) {
  const double r = 2, z = 4;
  auto s = cutSolid(cylinder(1000, 5, 0, 10, false) + dome(2000, r, z) +
                        "#2050=ORIENTED_CLOSED_SHELL('',*,#2020,.F.);\n#300=BREP_WITH_VOIDS('',#1040,(#2050));",
                    300);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(closedAndOriented(*s));
  const double want = kPi * 25 * 10 - 2 * kPi * r * r * r / 3;
  EXPECT_NEAR(volume(*s), want, 0.005 * want);
  double lowest = 10, highest = 0;
  for (const Vec3& p : s->verts) {
    if (p.Sub({0, 0, z}).Len() > r + kChordTol) continue;
    lowest = std::min(lowest, p.Z);
    highest = std::max(highest, p.Z);
  }
  EXPECT_NEAR(lowest, z, 1e-9);
  EXPECT_NEAR(highest, z + r, 1e-6);
}

// A void its writer put outside the solid that lists it (two lumps written as one
// solid) is a body of its own, turned out; one round the whole solid leaves nothing.
TEST(Shell, VoidOutsideItsSolidIsABodyOfItsOwn) {
  auto s = cutSolid(cylinder(1000, 5, 0, 10, false) + cylinder(2000, 2, 20, 4, false) +
                        "#2050=ORIENTED_CLOSED_SHELL('',*,#2040,.F.);\n#300=BREP_WITH_VOIDS('',#1040,(#2050));",
                    300);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->apart.size(), 1u);
  EXPECT_TRUE(closedAndOriented(*s));
  CutSolid second{s->verts, {s->tris.begin() + static_cast<ptrdiff_t>(s->apart[0]), s->tris.end()}, {}};
  EXPECT_NEAR(volume(second), kPi * 4 * 4, 0.01 * kPi * 4 * 4);
  EXPECT_NEAR(volume(*s) - volume(second), kPi * 25 * 10, 0.01 * kPi * 25 * 10);
}

TEST(Shell, VoidLargerThanItsSolid) {
  auto s = cutSolid(cylinder(1000, 2, 2, 4, false) + cylinder(2000, 5, 0, 10, false) +
                        "#300=BREP_WITH_VOIDS('',#1040,(#2040));",
                    300);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "its shells enclose no volume");
}

// The cylinder's top written the wrong way: a face whose sense alone, or whose bound
// alone, is turned says two things of itself and is turned to agree with the faces
// around it; one turned in both says one thing, against them, and is refused. A shell
// with a face missing is open and refused.
TEST(Shell, FacesAgreeAndShellsClose) {
  const std::string sense = "#1034=ADVANCED_FACE('',(#1033),#1019,.T.);";
  const std::string bound = "#1033=FACE_OUTER_BOUND('',#1032,.T.);";
  struct Case {
    const char* name;
    bool turnSense, turnBound;
    const char* refusal;
  };
  const Case cases[] = {
      {"its sense turned", true, false, nullptr},
      {"its bound turned", false, true, nullptr},
      {"both turned",
       true,
       true,
       "face #1034 faces the other way from the faces around it, though its sense and its bounds agree, so the solid "
       "has no inside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = cylinder(1000, 5, 0, 10, false);
    ASSERT_NE(d.find(sense), std::string::npos);
    ASSERT_NE(d.find(bound), std::string::npos);
    if (c.turnSense) d.replace(d.find(sense), sense.size(), "#1034=ADVANCED_FACE('',(#1033),#1019,.F.);");
    if (c.turnBound) d.replace(d.find(bound), bound.size(), "#1033=FACE_OUTER_BOUND('',#1032,.F.);");
    auto s = cutSolid(d + "#100=MANIFOLD_SOLID_BREP('',#1040);", 100);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(closedAndOriented(*s));
    EXPECT_NEAR(volume(*s), kPi * 25 * 10, 0.01 * kPi * 25 * 10);
  }

  std::string open = cylinder(1000, 5, 0, 10, false);
  const std::string shell = "#1040=CLOSED_SHELL('',(#1026,#1030,#1034));";
  ASSERT_NE(open.find(shell), std::string::npos);
  open.replace(open.find(shell), shell.size(), "#1040=CLOSED_SHELL('',(#1026,#1030));");
  auto o = cutSolid(open + "#100=MANIFOLD_SOLID_BREP('',#1040);", 100);
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().text().find("does not meet the faces around it: the solid's surface is open there"),
            std::string::npos)
      << o.error().text();
}

// A part in a large unit is read as finely as the tolerance needs when the budget holds
// it, and refused before its points are made when it does not: a cylinder of radius 5
// and height 10 in kilometres, and in exametres.
TEST(Shell, LargeUnitsStayWithinTheBudget) {
  const std::string part = cylinder(1000, 5, 0, 10, false) + "#100=MANIFOLD_SOLID_BREP('',#1040);";
  size_t points = 0;
  auto km = cutSolid(part, 100, {1e6, 1}, &points);
  ASSERT_TRUE(km) << km.error().text();
  EXPECT_TRUE(closedAndOriented(*km));
  // Every point of the circles on its circle, and each chord within the tolerance of it.
  const double r = 5e6;
  size_t onRing = 0;
  for (const Vec3& p : km->verts) {
    if (std::fabs(std::hypot(p.X, p.Y) - r) < 1e-3) ++onRing;
  }
  double step = 2 * kPi / (static_cast<double>(onRing) / 2);
  EXPECT_LE(r * (1 - std::cos(step / 2)), kChordTol * 1.001);
  EXPECT_GT(onRing, 2 * kMaxRunPoints);  // finer than the runs' own limit

  auto exa = cutSolid(part, 100, {1e21, 1}, &points);
  ASSERT_FALSE(exa);
  EXPECT_EQ(exa.error().text(),
            "face #1026 (on a CYLINDRICAL_SURFACE): the part would need more than 6000000 triangles; it is too "
            "detailed for tarvo to cut");
  EXPECT_LE(points, 2u);  // the two vertices, nothing sampled
}

// A half sphere of radius r on the xy plane: the sphere's face bounded by the equator,
// and the flat face under it. Entities #b ..; the solid is #b+21.
std::string dome(int b, double r) {
  return fmt::format(
      "#{0}=CARTESIAN_POINT('',(0.,0.,0.));\n#{1}=DIRECTION('',(0.,0.,1.));\n#{2}=DIRECTION('',(1.,0.,0.));\n"
      "#{3}=AXIS2_PLACEMENT_3D('',#{0},#{1},#{2});\n#{4}=CARTESIAN_POINT('',({r},0.,0.));\n"
      "#{5}=VERTEX_POINT('',#{4});\n#{6}=CIRCLE('',#{3},{r});\n#{7}=EDGE_CURVE('',#{5},#{5},#{6},.T.);\n"
      "#{8}=SPHERICAL_SURFACE('',#{3},{r});\n#{9}=ORIENTED_EDGE('',*,*,#{7},.T.);\n#{10}=EDGE_LOOP('',(#{9}));\n"
      "#{11}=FACE_OUTER_BOUND('',#{10},.T.);\n#{12}=ADVANCED_FACE('',(#{11}),#{8},.T.);\n"
      "#{13}=DIRECTION('',(0.,0.,-1.));\n#{14}=AXIS2_PLACEMENT_3D('',#{0},#{13},#{2});\n#{15}=PLANE('',#{14});\n"
      "#{16}=ORIENTED_EDGE('',*,*,#{7},.F.);\n#{17}=EDGE_LOOP('',(#{16}));\n#{18}=FACE_OUTER_BOUND('',#{17},.T.);\n"
      "#{19}=ADVANCED_FACE('',(#{18}),#{15},.T.);\n"
      "#{20}=CLOSED_SHELL('',(#{12},#{19}));\n#{21}=MANIFOLD_SOLID_BREP('',#{20});\n",
      b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, b + 12, b + 13, b + 14, b + 15,
      b + 16, b + 17, b + 18, b + 19, b + 20, b + 21, fmt::arg("r", r));
}

// A face curved both ways needs points inside it, the more the larger its unit. A small
// dome whose edge the budget still holds but whose face it does not is refused before
// the face is refined: only its outline's points are made, not the hundreds of
// thousands or millions the refining would make first. The budget is the read's: the
// dome in decimetres (about 290000 triangles) comes after solids that left 150000.
// In metres the budget would hold it (about 2.9 million triangles), but not one face's
// share of refining.
TEST(Shell, LargeUnitsRefuseACurvedFaceBeforeRefining) {
  const std::string part = dome(1000, 5);
  const std::string refused =
      "face #1012 (on a SPHERICAL_SURFACE): the part would need more than 6000000 triangles; it is too detailed for "
      "tarvo to cut";
  struct Case {
    const char* unit;
    double mm;         // millimetres to the unit
    int64_t left;      // triangles left of the budget
    std::string want;  // the refusal, or "" when it is cut
    size_t most;       // points made before the refusal, at most
  };
  const std::vector<Case> cases = {
      {"MILLI", 1, kTriangleBudget, "", 0},
      {"DECI", 1e2, 150000, refused, 5000},
      // In metres the budget holds the dome, but how much it curves shows it needs more
      // points than one face may take: refused at the first look, as too large for the
      // tolerance.
      {"", 1e3, kTriangleBudget,
       "face #1012 (on a SPHERICAL_SURFACE): it is too large to cut within 0.01 mm of its surface: that would take "
       "at least",
       200000},
      {"HECTO", 1e5, kTriangleBudget, refused, 100000},
      {"KILO", 1e6, kTriangleBudget, refused, 100000},
      {"EXA", 1e21, kTriangleBudget, refused, 2},  // refused at its edge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    size_t points = 0;
    auto s = cutSolid(part, 1021, {c.mm, 1}, &points, c.left);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_TRUE(closedAndOriented(*s));
      // Every triangle within the tolerance of the faces: the volume is off by at most
      // their area (the dome's and its base's) times that.
      EXPECT_NEAR(volume(*s), 2 * kPi * 125 / 3, 3 * kPi * 25 * kChordTol);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with(c.want)) << s.error().text();
    // Stops the table: refused only after refining, a larger unit would take minutes.
    ASSERT_LE(points, c.most);
  }
}

// A solid whose faces are looked at before any is cut: a dome of radius 100 written as
// a rational spline, which takes some 30,000 points, and then a dome of a sphere of
// radius 5,000, which would take more than one face may. The second is refused before
// the first is cut: only the edges' points are made. Cut first, the spline dome (on a
// real file, four large spline faces, each cut twice) took its points and its time
// before the refusal.
TEST(Shell, EveryFaceIsLookedAtBeforeAnyIsCut) {
  StepText t;
  auto dome = [&](Vec3 c, double r, bool spline) {
    const int v = t.vertex(c.Add({r, 0, 0}));
    const int rim = t.edge(v, v, t.circle(t.frame(c, {0, 0, 1}, {1, 0, 0}), r));
    int surface = 0;
    if (spline) {
      const double w = std::sqrt(0.5);
      const std::pair<double, double> round[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}};
      std::vector<std::vector<Vec3>> pts(9);
      std::vector<std::vector<double>> wts(9);
      for (size_t i = 0; i < 9; ++i) {
        pts[i] = {c.Add({r * round[i].first, r * round[i].second, 0}), c.Add({r * round[i].first, r * round[i].second, r}),
                  c.Add({0, 0, r})};
        const double wi = i % 2 ? w : 1;
        wts[i] = {wi, wi * w, wi};
      }
      surface = t.splineSurface(2, 2, pts, wts, {3, 2, 2, 2, 3}, {0, 0.25, 0.5, 0.75, 1}, {3, 3}, {0, 1});
    } else {
      surface = t.add(fmt::format("SPHERICAL_SURFACE('',#{},{})", t.frame(c, {0, 0, 1}, {1, 0, 0}), r));
    }
    return t.face({t.loop({{rim, true}})}, surface);
  };
  const int small = dome({0, 0, 0}, 100, true), large = dome({20000, 0, 0}, 5000, false);
  const int shell = t.add(fmt::format("CLOSED_SHELL('',(#{},#{}))", small, large));
  const int solid = t.add(fmt::format("MANIFOLD_SOLID_BREP('',#{})", shell));
  size_t points = 0;
  auto s = cutSolid(t.text(), solid, {}, &points);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with(fmt::format("face #{} (on a SPHERICAL_SURFACE): it is too large to cut", large)))
      << s.error().text();
  EXPECT_LT(points, 5000u);
}

// Faces of trj8_b1-ec-214.stp, each cut alone: one along an edge that starts by
// running back 0.01 mm past its vertex (off the end of the face's patch, where in the
// parameters it crossed the edge beside it: "a face's outline crosses itself"), one
// whose edge the file writes 0.014 mm off it, a point inside beside it folding a sliver
// 0.016 mm thick ("its triangles fold over its surface"), and half a drill point up to
// its apex, on a spline of that half alone ("its triangles stray 0.3 mm").
TEST(Shell, FacesOfARealFileCutAlone) {
  auto bytes = base::readFile(std::string(TARVO_TESTDATA) + "/fixtures/trj8_b1-ec-214.stp");
  ASSERT_TRUE(bytes) << bytes.error().text();
  File f = scan(std::move(*bytes));
  Builder b(f, {});
  for (int64_t face : {16297, 18406, 22285}) {
    SCOPED_TRACE(face);
    Budget budget;
    ShellMesher m(f, b, budget);
    auto r = guard([&] { m.face(face, false); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(m.store().tris.empty());
  }
}

// trj6_b1-ec-214.stp's face #6387 crosses itself in its spline's parameters, and its
// samples do not go into the plane of its outline either: the first look at the solid
// refuses it, before any of its faces is cut, with the sentence its cut gave.
TEST(Shell, FirstLookRefusesAnOutlineThatCrossesItself) {
  auto bytes = base::readFile(std::string(TARVO_TESTDATA) + "/fixtures/trj6_b1-ec-214.stp");
  ASSERT_TRUE(bytes) << bytes.error().text();
  File f = scan(std::move(*bytes));
  Builder b(f, {});
  Budget budget;
  ShellMesher m(f, b, budget);
  auto r = guard([&] { m.prepare(15); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "face #6387 (on a B_SPLINE_SURFACE_WITH_KNOTS): a face's outline crosses itself");
  EXPECT_TRUE(m.store().tris.empty());
}

// What the first look keeps of a solid's faces, their cuts take again, so none is left
// once the solid is cut: trj5_s1-in-214.stp's dome #1211, a spline closed along v that
// pinches where u ends, is cut with its parameters swapped, by the look and by its cut
// each through an object of its own, and its cut once found its outline afresh.
TEST(Shell, CutTakesWhatTheLookKept) {
  auto bytes = base::readFile(std::string(TARVO_TESTDATA) + "/fixtures/trj5_s1-in-214.stp");
  ASSERT_TRUE(bytes) << bytes.error().text();
  File f = scan(std::move(*bytes));
  Builder b(f, {});
  Budget budget;
  ShellMesher m(f, b, budget);
  ASSERT_TRUE(guard([&] { m.prepare(1480); }));
  ASSERT_TRUE(m.store().looked);
  EXPECT_FALSE(m.store().looked->outlines.empty());
  auto r = guard([&] { m.solid(1480); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(m.store().looked->outlines.empty()) << m.store().looked->outlines.size() << " outlines left";
  EXPECT_TRUE(m.store().looked->samples.empty()) << m.store().looked->samples.size() << " samples left";
}

TEST(Shell, OrientedShells) {
  auto s = cutSolid(cylinder(1000, 5, 0, 10, false) +
                        "#50=ORIENTED_CLOSED_SHELL('',*,#1040,.F.);\n#51=ORIENTED_CLOSED_SHELL('',*,#50,.T.);\n"
                        "#100=MANIFOLD_SOLID_BREP('',#51);",
                    100);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_GT(volume(*s), 0);
  // A shell that orients itself ends the read.
  auto loop = cutSolid(cylinder(1000, 5, 0, 10, false) + "#50=ORIENTED_CLOSED_SHELL('',*,#50,.F.);\n"
                                                       "#100=MANIFOLD_SOLID_BREP('',#50);",
                       100);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "the STEP file has shells that orient one another in a loop (#50)");
}

// A FACETED_BREP (#9991) of FACEs bounded by POLY_LOOPs, each face writing its own
// corner points: a face of n corners takes n + 3 numbers, the face itself the last.
std::string faceted(const std::vector<std::vector<Vec3>>& faces, int first = 1) {
  std::string d;
  int id = first;
  std::string faceList;
  for (const auto& fc : faces) {
    std::string pts;
    for (const Vec3& c : fc) {
      d += fmt::format("#{}=CARTESIAN_POINT('',({},{},{}));\n", id, c.X, c.Y, c.Z);
      pts += (pts.empty() ? "#" : ",#") + std::to_string(id++);
    }
    d += fmt::format("#{}=POLY_LOOP('',({}));\n#{}=FACE_OUTER_BOUND('',#{},.T.);\n#{}=FACE('',(#{}));\n", id, pts,
                     id + 1, id, id + 2, id + 1);
    faceList += (faceList.empty() ? "#" : ",#") + std::to_string(id + 2);
    id += 3;
  }
  return d + fmt::format("#9990=CLOSED_SHELL('',({}));\n#9991=FACETED_BREP('',#9990);\n", faceList);
}

// The six faces of a box, each counter-clockwise seen from outside.
std::vector<std::vector<Vec3>> boxFaces(Vec3 lo, Vec3 hi) {
  auto p = [&](int x, int y, int z) { return Vec3{x ? hi.X : lo.X, y ? hi.Y : lo.Y, z ? hi.Z : lo.Z}; };
  return {{p(0, 0, 0), p(0, 1, 0), p(1, 1, 0), p(1, 0, 0)}, {p(0, 0, 1), p(1, 0, 1), p(1, 1, 1), p(0, 1, 1)},
          {p(0, 0, 0), p(1, 0, 0), p(1, 0, 1), p(0, 0, 1)}, {p(0, 1, 0), p(0, 1, 1), p(1, 1, 1), p(1, 1, 0)},
          {p(0, 0, 0), p(0, 0, 1), p(0, 1, 1), p(0, 1, 0)}, {p(1, 0, 0), p(1, 1, 0), p(1, 1, 1), p(1, 0, 1)}};
}

TEST(Shell, FacetedSolidSharesCorners) {
  // A tetrahedron.
  const Vec3 c[4] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
  auto s = cutSolid(faceted({{c[0], c[2], c[1]}, {c[0], c[1], c[3]}, {c[1], c[2], c[3]}, {c[0], c[3], c[2]}}), 9991);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->verts.size(), 4u);
  EXPECT_TRUE(closedAndOriented(*s));
  EXPECT_NEAR(volume(*s), 1000.0 / 6, 1e-9);
}

// Every edge of a closed solid has two triangles, one each way. Faces that lie on each
// other give an edge four, two each way, which the turning of faces cannot tell from a
// closed shell: a void listed twice (two layers of the same faces), two boxes written as
// one solid whose faces of one plane meet back to back, and two that touch at an edge.
TEST(Shell, FacesThatLieOnEachOtherAreRefused) {
  std::vector<std::vector<Vec3>> stacked = boxFaces({0, 0, 0}, {10, 10, 10});
  for (const auto& f : boxFaces({0, 0, 10}, {10, 10, 20})) stacked.push_back(f);
  std::vector<std::vector<Vec3>> touching = boxFaces({0, 0, 0}, {10, 10, 10});
  for (const auto& f : boxFaces({10, 10, 0}, {20, 20, 10})) touching.push_back(f);
  struct Case {
    const char* name;
    std::string data;
    int64_t solid;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a void listed twice",
       cylinder(1000, 5, 0, 10, false) + cylinder(2000, 2, 2, 4, false) + "#300=BREP_WITH_VOIDS('',#1040,(#2040,#2040));",
       300, "face #2030 is used twice: the solid's surface lies on itself there"},
      {"faces back to back", faceted(stacked), 9991,
       "face #14 and face #49 lie on each other: the solid's surface touches itself there"},
      {"boxes touching at an edge", faceted(touching), 9991,
       "face #28 meets 3 other faces at one edge: the solid's surface touches itself there"},
      {"one box", faceted(boxFaces({0, 0, 0}, {10, 10, 10})), 9991, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = cutSolid(c.data, c.solid);
    EXPECT_EQ(s ? "" : s.error().text(), c.want);
  }
}

// A box of planes whose edges are straight splines (entity #9999 is the solid). merged:
// corners written as the vertex of another corner, as a writer does that takes two
// corners within its uncertainty for one; the splines still run between the true corners.
std::string splineBox(Vec3 lo, Vec3 hi, const std::map<int, int>& merged) {
  auto corner = [&](int k) { return Vec3{k & 1 ? hi.X : lo.X, k & 2 ? hi.Y : lo.Y, k & 4 ? hi.Z : lo.Z}; };
  std::string d;
  int id = 1;
  auto put = [&](const std::string& text) {
    d += fmt::format("#{}={};\n", id, text);
    return id++;
  };
  auto point = [&](Vec3 p) { return put(fmt::format("CARTESIAN_POINT('',({},{},{}))", p.X, p.Y, p.Z)); };
  std::map<int, int> vertex;
  for (int k = 0; k < 8; ++k) vertex[k] = put(fmt::format("VERTEX_POINT('',#{})", point(corner(k))));
  for (auto [k, as] : merged) vertex[k] = vertex[as];
  // Each face's corners counter-clockwise seen from outside, and its outward normal.
  const std::vector<std::pair<std::array<int, 4>, Vec3>> faces = {
      {{0, 2, 3, 1}, {0, 0, -1}}, {{4, 5, 7, 6}, {0, 0, 1}}, {{0, 1, 5, 4}, {0, -1, 0}},
      {{2, 6, 7, 3}, {0, 1, 0}},  {{0, 4, 6, 2}, {-1, 0, 0}}, {{1, 3, 7, 5}, {1, 0, 0}}};
  std::map<std::pair<int, int>, int> edges;
  std::string shell;
  for (const auto& [c, n] : faces) {
    std::string oriented;
    for (int i = 0; i < 4; ++i) {
      int a = c[static_cast<size_t>(i)], b = c[static_cast<size_t>((i + 1) % 4)];
      auto key = std::pair{std::min(a, b), std::max(a, b)};
      if (!edges.contains(key)) {
        int p0 = point(corner(key.first)), p1 = point(corner(key.second));
        int curve = put(fmt::format(
            "B_SPLINE_CURVE_WITH_KNOTS('',1,(#{},#{}),.POLYLINE_FORM.,.F.,.F.,(2,2),(0.,1.),.UNSPECIFIED.)", p0, p1));
        edges[key] = put(fmt::format("EDGE_CURVE('',#{},#{},#{},.T.)", vertex[key.first], vertex[key.second], curve));
      }
      int oe = put(fmt::format("ORIENTED_EDGE('',*,*,#{},{})", edges[key], a == key.first ? ".T." : ".F."));
      oriented += (oriented.empty() ? "#" : ",#") + std::to_string(oe);
    }
    int loop = put(fmt::format("EDGE_LOOP('',({}))", oriented));
    int bound = put(fmt::format("FACE_OUTER_BOUND('',#{},.T.)", loop));
    int axis = put(fmt::format("DIRECTION('',({},{},{}))", n.X, n.Y, n.Z));
    int plane = put(fmt::format("PLANE('',#{})", put(fmt::format("AXIS2_PLACEMENT_3D('',#{},#{},$)",
                                                                    point(corner(c[0])), axis))));
    int face = put(fmt::format("ADVANCED_FACE('',(#{}),#{},.T.)", bound, plane));
    shell += (shell.empty() ? "#" : ",#") + std::to_string(face);
  }
  return d + fmt::format("#9998=CLOSED_SHELL('',({}));\n#9999=MANIFOLD_SOLID_BREP('',#9998);\n", shell);
}

// A writer that holds its points to a millimetre may take two corners half a millimetre
// apart for one vertex: a box 0.5 mm thick whose corner (0, 0.5, 0) is written as the
// vertex at (0, 0, 0), so that the edge between them runs from that vertex back to it
// along a spline that does not close. Each corner is cut where the splines end, and the
// box closes; nothing changes where every corner has its own vertex.
TEST(Shell, TwoCornersWrittenAsOneVertex) {
  for (bool merge : {true, false}) {
    SCOPED_TRACE(merge);
    std::map<int, int> merged;
    if (merge) merged[2] = 0;
    auto s = cutSolid(splineBox({0, 0, 0}, {10, 0.5, 5}, merged), 9999);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(closedAndOriented(*s));
    EXPECT_NEAR(volume(*s), 25, 1e-9);
  }
}

// A spline that stays at its end for its last span: its samples there all stand at the
// end vertex, and the faces on either side took them as one point or as several, so the
// shell did not close. The edge has no point where the one before it stands.
TEST(Shell, EdgeHasNoPointTwice) {
  File f = scan(stepFile(
      "#1=CARTESIAN_POINT('',(0.,0.,0.));\n#2=CARTESIAN_POINT('',(5.,3.,0.));\n#3=CARTESIAN_POINT('',(10.,0.,0.));\n"
      "#4=VERTEX_POINT('',#1);\n#5=VERTEX_POINT('',#3);\n"
      "#6=B_SPLINE_CURVE_WITH_KNOTS('',2,(#1,#2,#3,#3,#3),.UNSPECIFIED.,.F.,.F.,(3,1,1,3),(0.,1.,2.,3.),"
      ".UNSPECIFIED.);\n#7=EDGE_CURVE('',#4,#5,#6,.T.);\n"));
  Builder b(f, {});
  Budget budget;
  ShellMesher m(f, b, budget);
  const auto& ids = m.edge(7);
  ASSERT_GT(ids.size(), 2u);
  EXPECT_EQ(m.store().verts[ids.back()].Sub({10, 0, 0}).Len(), 0);
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_GT(m.store().verts[ids[i]].Sub(m.store().verts[ids[i - 1]]).Len(), kSamePoint) << i;
  }
}

TEST(Shell, FaceFailuresNameTheFace) {
  std::string base = cylinder(1000, 5, 0, 10, false);
  struct Case {
    std::string extra;
    std::string want;
  };
  std::vector<Case> cases = {
      {"#60=FACE_BOUND('',#1000,.T.);\n#61=ADVANCED_FACE('',(#60),#1018,.T.);\n",
       "face #61 (on a PLANE): the STEP file has a CARTESIAN_POINT as the outline of a face, which tarvo cannot read "
       "yet"},
      {"#60=FACE_BOUND('',#1000,.T.);\n#61=FACE('',(#60));\n",
       "face #61: the STEP file has a CARTESIAN_POINT as the outline of a face, which tarvo cannot read yet"},
      {"#59=OFFSET_SURFACE('',#1018,1.,.F.);\n#61=ADVANCED_FACE('',(#1025),#59,.T.);\n",
       "face #61 is on a OFFSET_SURFACE of a kind tarvo cannot read yet"},
      {"#60=FACE_BOUND('',#1024,.T.);\n#61=ADVANCED_FACE('',(#60),#1017,.T.);\n#62=CONNECTED_FACE_SET('',(#61));\n", ""},
      {"#61=VERTEX_POINT('',#1000);\n", "face #61: the STEP file has a VERTEX_POINT where a face should be (#61)"},
      {"#60=EDGE_LOOP('',(#1012));\n#58=FACE_BOUND('',#60,.T.);\n#61=ADVANCED_FACE('',(#58),#1018,.T.);\n",
       "face #61 (on a PLANE): the STEP file has a EDGE_CURVE in a loop where an oriented edge should be (#1012)"},
      {"#57=ORIENTED_EDGE('',*,*,#1007,.T.);\n#60=EDGE_LOOP('',(#57));\n#58=FACE_BOUND('',#60,.T.);\n"
       "#61=ADVANCED_FACE('',(#58),#1018,.T.);\n",
       "face #61 (on a PLANE): the STEP file has a VERTEX_POINT where an edge should be (#1007)"},
      // A bound that is a single vertex adds nothing, and is no failure.
      {"#56=VERTEX_LOOP('',#1007);\n#58=FACE_BOUND('',#56,.T.);\n#61=ADVANCED_FACE('',(#58),#1018,.T.);\n", ""},
  };
  for (const auto& c : cases) {
    File f = scan(stepFile(base + c.extra));
    Builder b(f, {});
    Budget budget;
    ShellMesher m(f, b, budget);
    auto r = guard([&] { m.face(61, false); });
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.extra;
  }
}

}  // namespace
}  // namespace tarvo::stepmesh
