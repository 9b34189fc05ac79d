// Solids cut from their boundary representation: shared edges, shells turned to face
// out, voids in, faceted solids sharing their corners, and the face prefix on failures.
#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/shell.h"

namespace tarvo::stepmesh {
namespace {

std::string stepFile(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + std::string(data) + "\nENDSEC;\nEND-ISO-10303-21;\n";
}

// A closed cylinder of radius r from z0 to z0 + h, the way CAD writes it: one seam edge
// used both ways by the side face. Entities #b ..; the shell is #b+40. flip: every
// face declares the wrong sense.
std::string cylinder(int b, double r, double z0, double h, bool flip) {
  const char* t = flip ? ".F." : ".T.";
  const char* f = flip ? ".T." : ".F.";
  auto n = [&](int i) { return b + i; };
  return fmt::format(
      "#{0}=CARTESIAN_POINT('',(0.,0.,{z0}));\n#{1}=DIRECTION('',(0.,0.,1.));\n#{2}=DIRECTION('',(1.,0.,0.));\n"
      "#{3}=AXIS2_PLACEMENT_3D('',#{0},#{1},#{2});\n#{4}=CARTESIAN_POINT('',(0.,0.,{z1}));\n"
      "#{5}=AXIS2_PLACEMENT_3D('',#{4},#{1},#{2});\n#{6}=CARTESIAN_POINT('',({r},0.,{z0}));\n#{7}=VERTEX_POINT('',#{6});\n"
      "#{8}=CARTESIAN_POINT('',({r},0.,{z1}));\n#{9}=VERTEX_POINT('',#{8});\n#{10}=CIRCLE('',#{3},{r});\n"
      "#{11}=CIRCLE('',#{5},{r});\n#{12}=EDGE_CURVE('',#{7},#{7},#{10},.T.);\n#{13}=EDGE_CURVE('',#{9},#{9},#{11},.T.);\n"
      "#{14}=VECTOR('',#{1},1.);\n#{15}=LINE('',#{6},#{14});\n#{16}=EDGE_CURVE('',#{7},#{9},#{15},.T.);\n"
      "#{17}=CYLINDRICAL_SURFACE('',#{3},{r});\n#{18}=PLANE('',#{3});\n#{19}=PLANE('',#{5});\n"
      "#{20}=ORIENTED_EDGE('',*,*,#{12},.T.);\n#{21}=ORIENTED_EDGE('',*,*,#{16},.T.);\n"
      "#{22}=ORIENTED_EDGE('',*,*,#{13},.F.);\n#{23}=ORIENTED_EDGE('',*,*,#{16},.F.);\n"
      "#{24}=EDGE_LOOP('',(#{20},#{21},#{22},#{23}));\n#{25}=FACE_OUTER_BOUND('',#{24},.T.);\n"
      "#{26}=ADVANCED_FACE('',(#{25}),#{17},{t});\n"
      "#{27}=ORIENTED_EDGE('',*,*,#{12},.F.);\n#{28}=EDGE_LOOP('',(#{27}));\n#{29}=FACE_OUTER_BOUND('',#{28},.T.);\n"
      "#{30}=ADVANCED_FACE('',(#{29}),#{18},{f});\n"
      "#{31}=ORIENTED_EDGE('',*,*,#{13},.T.);\n#{32}=EDGE_LOOP('',(#{31}));\n#{33}=FACE_OUTER_BOUND('',#{32},.T.);\n"
      "#{34}=ADVANCED_FACE('',(#{33}),#{19},{t});\n"
      "#{40}=CLOSED_SHELL('',(#{26},#{30},#{34}));\n",
      n(0), n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), n(9), n(10), n(11), n(12), n(13), n(14), n(15), n(16), n(17),
      n(18), n(19), n(20), n(21), n(22), n(23), n(24), n(25), n(26), n(27), n(28), n(29), n(30), n(31), n(32), n(33),
      n(34), n(35), n(36), n(37), n(38), n(39), n(40), fmt::arg("z0", z0), fmt::arg("z1", z0 + h), fmt::arg("r", r),
      fmt::arg("t", t), fmt::arg("f", f));
}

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

base::Result<CutSolid> cutSolid(const std::string& data, int64_t id) {
  File f = scan(stepFile(data));
  Builder b(f, {});
  Budget budget;
  ShellMesher m(f, b, budget);
  return guard([&] {
    m.solid(id);
    return m.take();
  });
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

TEST(Shell, FacetedSolidSharesCorners) {
  // A tetrahedron, each face writing its own corner points.
  std::string d;
  const double c[4][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
  const int faces[4][3] = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
  int id = 1;
  std::string faceList;
  for (const auto& fc : faces) {
    std::string pts;
    for (int k : fc) {
      d += fmt::format("#{}=CARTESIAN_POINT('',({},{},{}));\n", id, c[k][0], c[k][1], c[k][2]);
      pts += (pts.empty() ? "#" : ",#") + std::to_string(id++);
    }
    d += fmt::format("#{}=POLY_LOOP('',({}));\n#{}=FACE_OUTER_BOUND('',#{},.T.);\n#{}=FACE('',(#{}));\n", id, pts,
                     id + 1, id, id + 2, id + 1);
    faceList += (faceList.empty() ? "#" : ",#") + std::to_string(id + 2);
    id += 3;
  }
  d += fmt::format("#90=CLOSED_SHELL('',({}));\n#91=FACETED_BREP('',#90);\n", faceList);
  auto s = cutSolid(d, 91);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->verts.size(), 4u);
  EXPECT_TRUE(closedAndOriented(*s));
  EXPECT_NEAR(volume(*s), 1000.0 / 6, 1e-9);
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
