// The geometry builder: units applied where they belong, kinds read or refused by name,
// B-spline knot vectors and their faults.
#include <cmath>

#include <gtest/gtest.h>

#include "internal/stepmesh/builder.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/splineface.h"

namespace tarvo::stepmesh {
namespace {

// Wraps entity lines in the smallest exchange file the tests need: an empty header and one data
// section. Callers pass the entities alone, each ending in a semicolon.
std::string stepFile(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + std::string(data) + "\nENDSEC;\nEND-ISO-10303-21;\n";
}

// A frame at (1,2,3) in file units, and a few shared pieces.
const char* kBase =
    "#1=CARTESIAN_POINT('',(1.,2.,3.));\n"
    "#2=DIRECTION('',(0.,0.,1.));\n"
    "#3=DIRECTION('',(1.,0.,0.));\n"
    "#4=AXIS2_PLACEMENT_3D('',#1,#2,#3);\n"
    "#5=VECTOR('',#3,5.);\n"
    "#6=VECTOR('',#3,1.);\n";

// Gives the text of the refusal met when reading entity id, or an empty string when the read
// succeeds. Each call scans its own file and makes its own Builder, so nothing cached by one case
// can hide a fault in the next.
std::string errorOf(const std::string& data, int64_t id, bool surface = false) {
  File f = scan(stepFile(std::string(kBase) + data));
  Builder b(f, {});
  auto r = guard([&] {
    if (surface) {
      b.surface(id);
    } else {
      b.curve(id);
    }
  });
  return r ? "" : r.error().text();
}

// #11 and #12 differ in their vector's magnitude alone, 5 against 1, and #15 wraps #14, which
// trims #12. The last check therefore passes through two wrappers and compares pointers, not
// shapes.
TEST(Builder, UnitsAndBasicCurves) {
  File f = scan(stepFile(std::string(kBase) +
                         "#10=CIRCLE('',#4,10.);\n"
                         "#11=LINE('',#1,#5);\n"
                         "#12=LINE('',#1,#6);\n"
                         "#13=TOROIDAL_SURFACE('',#4,-20.,-3.);\n"
                         "#14=TRIMMED_CURVE('',#12,(#1),(#1),.T.,.PARAMETER.);\n"
                         "#15=SURFACE_CURVE('',#14,(),.CURVE_3D.);\n"));
  // The length factor 1000 must reach radii and points but not directions: radius 10 becomes 10000
  // and point (1,2,3) becomes (1000,2000,3000), while direction #2 stays (0,0,1).
  Builder b(f, {1000, 1});  // metres
  auto circle = std::dynamic_pointer_cast<const Circle>(b.curve(10));
  ASSERT_TRUE(circle);
  EXPECT_DOUBLE_EQ(circle->r, 10000);
  EXPECT_EQ(circle->pl.o, (Vec3{1000, 2000, 3000}));
  EXPECT_EQ(b.direction(2), (Vec3{0, 0, 1}));  // never scaled

  // The vector's magnitude is not read.
  auto l5 = std::dynamic_pointer_cast<const Line>(b.curve(11));
  auto l1 = std::dynamic_pointer_cast<const Line>(b.curve(12));
  ASSERT_TRUE(l5 && l1);
  EXPECT_EQ(l5->d, l1->d);
  EXPECT_EQ(l5->d, (Vec3{1, 0, 0}));

  // The signs of the two radii are treated differently: the major radius -20 keeps its sign and
  // becomes -20000, while the minor radius -3 loses it and becomes 3000.
  auto [s, kind] = b.surface(13);
  auto torus = std::dynamic_pointer_cast<const Torus>(s);
  ASSERT_TRUE(torus);
  EXPECT_EQ(kind, "TOROIDAL_SURFACE");
  EXPECT_DOUBLE_EQ(torus->R, -20000);
  EXPECT_DOUBLE_EQ(torus->r, 3000);

  // Wrappers give their basis curve itself, shared.
  EXPECT_EQ(b.curve(15), b.curve(12));
}

// Compares whole messages, so a change of wording in the builder has to be matched here. Where the
// fault sits in a placement or point, the case asks for the curve that uses it, which shows that
// the refusal comes up through the outer read.
TEST(Builder, Refusals) {
  struct Case {
    std::string data;
    int64_t id;
    bool surface;
    std::string want;
  };
  // #1 to #6 come from kBase, which errorOf puts in front, so the cases number their own entities
  // from #10. Some name an entity defined further down, as #10 does #11, so references have to
  // work whatever the order in the file.
  std::vector<Case> cases = {
      {"#10=TRIMMED_CURVE('',#11,(),(),.F.,.PARAMETER.);\n#11=LINE('',#1,#5);", 10, false,
       "an edge runs along a trimmed curve against its basis curve, which tarvo cannot read yet"},
      {"#10=OFFSET_CURVE_3D('',#11,1.,.F.,#2);", 10, false,
       "an edge runs along a OFFSET_CURVE_3D, a curve of a kind tarvo cannot read yet"},
      {"#10=LINE('',#1,#2);", 10, false, "the STEP file has a DIRECTION where a line's vector should be"},
      {"#10=CIRCLE('',#2,1.);", 10, false, "the STEP file has a DIRECTION where a 3D placement should be (#2)"},
      {"#10=CIRCLE('',#4,'x');", 10, false, "the STEP file is damaged (a circle's radius should be a number)"},
      {"#10=CIRCLE('',#4);", 10, false, "the STEP file is damaged (CIRCLE is missing its radius)"},
      {"#10=CARTESIAN_POINT('',(1.));\n#11=AXIS2_PLACEMENT_3D('',#10,$,$);\n#12=CIRCLE('',#11,1.);", 12, false,
       "the STEP file is damaged (a point has too few coordinates)"},
      {"#10=AXIS2_PLACEMENT_3D('',#2,$,$);\n#12=CIRCLE('',#10,1.);", 12, false,
       "the STEP file has a DIRECTION where a point should be (#2)"},
      // A trimmed curve whose basis is itself ends the read, not the stack.
      {"#10=TRIMMED_CURVE('',#10,(),(),.T.,.PARAMETER.);", 10, false,
       "the STEP file has curves that refer to one another in a loop (#10)"},
      {"#10=SURFACE_OF_LINEAR_EXTRUSION('',#11,#2);\n#11=LINE('',#1,#5);", 10, true,
       "the STEP file has a DIRECTION as the direction of an extrusion (#2)"},
      {"#10=SURFACE_OF_REVOLUTION('',#11,#4);\n#11=LINE('',#1,#5);", 10, true,
       "the STEP file has a AXIS2_PLACEMENT_3D as the axis of a revolution (#4)"},
  };
  // The entity text is printed with a mismatch, since the loop gives the cases no names of their
  // own.
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.data, c.id, c.surface), c.want) << c.data;
}

// A surface of an unsupported kind is not an error at this level: the caller gets a null pointer
// together with the kind name, and can decide what to report.
TEST(Builder, UnsupportedSurfaceIsNoSurfaceAndCached) {
  File f = scan(stepFile(std::string(kBase) + "#10=PLANE('',#4);\n#11=OFFSET_SURFACE('',#10,1.,.F.);\n"));
  Builder b(f, {});
  auto [s, kind] = b.surface(11);
  EXPECT_FALSE(s);
  EXPECT_EQ(kind, "OFFSET_SURFACE");
  // The second read has to repeat the name as well as the null pointer. A cache that kept pointers
  // alone would lose the name here.
  auto again = b.surface(11);
  EXPECT_FALSE(again.first);
  EXPECT_EQ(again.second, "OFFSET_SURFACE");
  // The plane is the basis of the refused offset surface, and must still be readable by itself
  // afterwards.
  auto plane = b.surface(10);
  EXPECT_TRUE(std::dynamic_pointer_cast<const Plane>(plane.first));
  EXPECT_EQ(plane.second, "PLANE");
}

// A knot vector holds n + deg + 1 values. Degree 23 with 24 points needs 48, here 24 zeros and 24
// ones; degree 3 with 5 points needs 9.
TEST(Builder, KnotVectors) {
  using V = std::vector<double>;
  V zeros24(24, 0), ones24(24, 1), bez = zeros24;
  bez.insert(bez.end(), ones24.begin(), ones24.end());
  EXPECT_EQ(buildAxis(23, 24, nullptr, nullptr, "").knots, bez);
  EXPECT_EQ(buildAxis(3, 5, nullptr, nullptr, "UNIFORM").knots, (V{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The end values are repeated deg + 1 times, which leaves one inner knot: four 0s, a 1 and four
  // 2s make 9.
  EXPECT_EQ(buildAxis(3, 5, nullptr, nullptr, "QUASI").knots, (V{0, 0, 0, 0, 1, 2, 2, 2, 2}));
  // Multiplicities 2, 1, 2 spread the knots to 0, 0, 0.5, 1, 1, the 5 values that 3 points of
  // degree 1 need. The form passed alongside says UNIFORM, so this also shows that given knots win
  // over the form.
  V m{2, 1, 2}, k{0, 0.5, 1};
  EXPECT_EQ(buildAxis(1, 3, &m, &k, "UNIFORM").knots, (V{0, 0, 0.5, 1, 1}));

  // With given false the test passes null pointers instead of empty vectors, so that the knots
  // count as absent. An empty want means that the axis must be accepted.
  struct Case {
    int deg, n;
    V mults, knots;
    bool given;
    std::string want;
  };
  // Degree 24 is one past the 23 accepted above, and degree 3 needs at least 4 points. In the
  // first case with knots, 2 + 1 + 2 gives 5 where 3 + 2 + 1 = 6 are needed.
  std::vector<Case> cases = {
      {24, 25, {}, {}, false, "a B-spline of degree 24 is not something tarvo can read"},
      {0, 2, {}, {}, false, "a B-spline of degree 0 is not something tarvo can read"},
      {3, 3, {}, {}, false, "a B-spline of degree 3 has only 3 control points"},
      {2, 3, {2, 1, 2}, {0, 0.5, 1}, true, "a B-spline has 5 knots where 3 control points of degree 2 need 6"},
      {2, 3, {3, 3}, {0, 0.5, 1}, true, "a B-spline has 2 knot multiplicities for 3 knots"},
      // A claimed multiplicity far beyond the count is refused by the count, before
      // anything is expanded.
      {2, 3, {3, 1e15}, {0, 1}, true, "a B-spline has 1000000000003 knots where 3 control points of degree 2 need 6"},
      {2, 3, {3, -4, 3}, {0, 0.5, 1}, true, ""},
  };
  for (const auto& c : cases) {
    auto r = guard([&] { return buildAxis(c.deg, c.n, c.given ? &c.mults : nullptr, c.given ? &c.knots : nullptr, ""); });
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.deg << " " << c.n;
  }
}

// Points for B-splines: #20.. on a line.
std::string controlPoints(int n) {
  // Point i gets id #20 + i and position (i, i % 2, 0), so y alternates between 0 and 1 and x
  // tells which point it is: #26 lies at (6,0,0).
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("#{}=CARTESIAN_POINT('',({}.,{}.,0.));\n", 20 + i, i, i % 2);
  return s;
}

TEST(Builder, SplineCurves) {
  std::string pts = controlPoints(12);
  // #10 spreads one curve over several parts, #11 and #12 are single records, #13 has more weights
  // than points, and #14 stops after its control points.
  File f = scan(stepFile(
      std::string(kBase) + pts +
      "#10=(BOUNDED_CURVE()B_SPLINE_CURVE(2,(#20,#21,#22),.UNSPECIFIED.,.F.,.F.)"
      "B_SPLINE_CURVE_WITH_KNOTS((3,3),(0.,1.),.UNSPECIFIED.)CURVE()GEOMETRIC_REPRESENTATION_ITEM()"
      "RATIONAL_B_SPLINE_CURVE((1.,2.,1.))REPRESENTATION_ITEM(''));\n"
      "#11=B_SPLINE_CURVE_WITH_KNOTS('',1,(#20,#21,#22),.UNSPECIFIED.,.F.,.F.,(2,1,2),(0.,0.5,1.),.UNSPECIFIED.);\n"
      "#12=QUASI_UNIFORM_CURVE('',3,(#20,#21,#22,#23,#24),.UNSPECIFIED.,.F.,.F.);\n"
      "#13=(B_SPLINE_CURVE(1,(#20,#21),.UNSPECIFIED.,.F.,.F.)RATIONAL_B_SPLINE_CURVE((1.,2.,3.)));\n"
      "#14=B_SPLINE_CURVE_WITH_KNOTS('',1,(#20,#21));\n"));
  Builder b(f, {});
  // Points, knots and weights stand in three different parts of #10 and have to meet in one curve.
  // Multiplicities (3,3) over knots 0 and 1 give the 6 values that 3 points of degree 2 need.
  auto c = std::dynamic_pointer_cast<const BSplineCurve>(b.curve(10));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ax.knots, (std::vector<double>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(c->w, (std::vector<double>{1, 2, 1}));
  EXPECT_EQ(c->pts.size(), 3u);
  auto d = std::dynamic_pointer_cast<const BSplineCurve>(b.curve(11));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ax.knots, (std::vector<double>{0, 0, 0.5, 1, 1}));
  // A curve without weights in the file keeps the list empty instead of filling it with ones.
  EXPECT_TRUE(d->w.empty());
  auto q = std::dynamic_pointer_cast<const BSplineCurve>(b.curve(12));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ax.knots, (std::vector<double>{0, 0, 0, 0, 1, 2, 2, 2, 2}));

  auto r = guard([&] { return b.curve(13); });
  EXPECT_EQ(r.error().text(), "a rational B-spline has 3 weights for 2 control points");
  r = guard([&] { return b.curve(14); });
  EXPECT_EQ(r.error().text(), "the STEP file is damaged (a B-spline curve is missing arguments)");
}

TEST(Builder, SplineSurfaces) {
  std::string pts = controlPoints(12);
  // Three rows of four points: degree 2 along the rows' direction u needs 3 + 2 + 1 = 6 knots, and
  // degree 3 along v needs 4 + 3 + 1 = 8.
  auto grid = "((#20,#21,#22,#23),(#24,#25,#26,#27),(#28,#29,#30,#31))";
  File f = scan(stepFile(
      std::string(kBase) + pts +
      fmt::format("#10=(B_SPLINE_SURFACE(2,3,{},.UNSPECIFIED.,.F.,.F.,.F.)B_SPLINE_SURFACE_WITH_KNOTS("
                  "(3,3),(4,4),(0.,1.),(0.,1.),.UNSPECIFIED.)RATIONAL_B_SPLINE_SURFACE(((1.,1.,1.,1.),(1.,1.,1.,1.),"
                  "(1.,1.,1.)))BOUNDED_SURFACE()SURFACE()GEOMETRIC_REPRESENTATION_ITEM()REPRESENTATION_ITEM(''));\n",
                  grid) +
      fmt::format("#11=B_SPLINE_SURFACE_WITH_KNOTS('',2,3,{},.UNSPECIFIED.,.F.,.F.,.F.,(3,3),(4,4),(0.,1.),(0.,1.),"
                  ".UNSPECIFIED.);\n",
                  grid) +
      "#12=B_SPLINE_SURFACE_WITH_KNOTS('',1,1,((#20,#21),(#22)),.UNSPECIFIED.,.F.,.F.,.F.);\n"
      "#13=B_SPLINE_SURFACE_WITH_KNOTS('',1,1,(),.UNSPECIFIED.,.F.,.F.,.F.);\n"
      "#14=B_SPLINE_SURFACE_WITH_KNOTS('',1,1,((#20)));\n"));
  Builder b(f, {});
  // The last row of weights is one short, so 4 + 4 + 3 = 11 weights meet 12 points.
  auto r = guard([&] { return b.surface(10); });
  EXPECT_EQ(r.error().text(), "a rational B-spline surface has 11 weights for 12 control points");
  auto [s, kind] = b.surface(11);
  auto face = std::dynamic_pointer_cast<const SplineFace>(s);
  ASSERT_TRUE(face);
  EXPECT_EQ(kind, "B_SPLINE_SURFACE_WITH_KNOTS");
  // Points are stored row after row with four to a row, so the index is row * 4 + column, here 6.
  // A swap of rows and columns would find another x.
  EXPECT_EQ(face->s->pts[1 * 4 + 2], (Vec3{6, 0, 0}));  // row 1, column 2: point #26
  EXPECT_EQ(face->s->u.knots, (std::vector<double>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(face->s->v.knots, (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
  // The second row of #12 has one point where the first has two. The empty list of #13 gets a
  // message of its own.
  r = guard([&] { return b.surface(12); });
  EXPECT_EQ(r.error().text(), "a B-spline surface's control points are not a grid");
  r = guard([&] { return b.surface(13); });
  EXPECT_EQ(r.error().text(), "a B-spline surface has no control points");
  r = guard([&] { return b.surface(14); });
  EXPECT_EQ(r.error().text(), "the STEP file is damaged (a B-spline surface is missing arguments)");
}

}  // namespace
}  // namespace tarvo::stepmesh
