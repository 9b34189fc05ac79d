// Reading whole files: loose solids, units, assemblies that place a part several times,
// the assembly's refusals and caps, and the sentences of files without solids.
#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/stepmesh/curve.h"
#include "internal/stepmesh/geom.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/read.h"
#include "internal/stepmesh/testmodel.h"

namespace tarvo::stepmesh {
namespace {

const double kCylinder = kPi * 25 * 10;  // radius 5, height 10

// A cylinder solid #1100 in representation #1101 of context #9000 (millimetres, or the
// unit given).
std::string part(std::string_view unit = "SI_UNIT(.MILLI.,.METRE.)") {
  return cylinder(1000, 5, 0, 10, false) +
         fmt::format("#1100=MANIFOLD_SOLID_BREP('',#1040);\n"
                     "#1101=ADVANCED_BREP_SHAPE_REPRESENTATION('',(#1100,#1003),#9000);\n"
                     "#9000=(GEOMETRIC_REPRESENTATION_CONTEXT(3)GLOBAL_UNIT_ASSIGNED_CONTEXT((#9001))"
                     "REPRESENTATION_CONTEXT('',''));\n#9001=(LENGTH_UNIT()NAMED_UNIT(*){});\n",
                     unit);
}

// A placement at (x, y, 0) numbered id, its point id + 1.
std::string at(int id, double x, double y) {
  return fmt::format("#{}=AXIS2_PLACEMENT_3D('',#{},$,$);\n#{}=CARTESIAN_POINT('',({},{},0.));\n", id, id + 1, id + 1,
                     x, y);
}

// child placed in parent by the transformation from placement a (in the child) to b.
std::string place(int id, int child, int parent, int a, int b) {
  return fmt::format(
      "#{}=(REPRESENTATION_RELATIONSHIP('','',#{},#{})REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION(#{})"
      "SHAPE_REPRESENTATION_RELATIONSHIP());\n#{}=ITEM_DEFINED_TRANSFORMATION('','',#{},#{});\n",
      id, child, parent, id + 1, id + 1, a, b);
}

TEST(Read, LooseSolidAndUnits) {
  auto m = Read(stepFile(cylinder(1000, 5, 0, 10, false) + "#1100=MANIFOLD_SOLID_BREP('',#1040);"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(mesh::watertight(*m));
  EXPECT_NEAR(m->Volume(), kCylinder, 0.01 * kCylinder);

  auto metres = Read(stepFile(part("SI_UNIT($,.METRE.)")));
  ASSERT_TRUE(metres) << metres.error().text();
  EXPECT_NEAR(metres->Volume(), kCylinder * 1e9, 0.01 * kCylinder * 1e9);
  EXPECT_NEAR(metres->Bounds().second.Z, 10000, 1e-6);
}

TEST(Read, AssemblyPlacesAPartTwice) {
  std::string top = "#500=SHAPE_REPRESENTATION('',(#510,#520,#530),#9000);\n" + at(510, 0, 0) + at(520, 100, 0) +
                    at(530, 0, 100);
  auto parts = guard([&] {
    return readParts(stepFile(part() + top + place(600, 1101, 500, 1003, 520) + place(610, 1101, 500, 1003, 530)));
  });
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].Triangles.size(), (*parts)[1].Triangles.size());
  EXPECT_NEAR((*parts)[0].Bounds().first.X, 95, 1e-6);
  EXPECT_NEAR((*parts)[1].Bounds().first.Y, 95, 1e-6);
  for (const auto& p : *parts) EXPECT_NEAR(p.Volume(), kCylinder, 0.01 * kCylinder);

  // The same pair linked twice without a transformation is one link.
  auto same = guard([&] {
    return readParts(stepFile(part() + top + "#600=SHAPE_REPRESENTATION_RELATIONSHIP('','',#1101,#500);\n"
                                             "#601=SHAPE_REPRESENTATION_RELATIONSHIP('','',#1101,#500);\n"));
  });
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->size(), 1u);
}

// Product pd, its shape (#pd+1) and the representation that shape has (#pd+2 names it).
std::string product(int pd, int rep) {
  return fmt::format("#{0}=PRODUCT_DEFINITION('','',#1,#2);\n#{1}=PRODUCT_DEFINITION_SHAPE('','',#{0});\n"
                     "#{2}=SHAPE_DEFINITION_REPRESENTATION(#{1},#{3});\n",
                     pd, pd + 1, pd + 2, rep);
}

// The component product placed in the assembly product by relationship rel.
std::string usage(int id, int assembly, int component, int rel) {
  return fmt::format("#{0}=NEXT_ASSEMBLY_USAGE_OCCURRENCE('','','',#{1},#{2},$);\n"
                     "#{3}=PRODUCT_DEFINITION_SHAPE('','',#{0});\n#{4}=CONTEXT_DEPENDENT_SHAPE_REPRESENTATION(#{5},#{3});\n",
                     id, assembly, component, id + 1, id + 2, rel);
}

// An assembly placing a part twice, the way CAD systems write it: the part's product
// has a shape representation #700 joined to the brep representation by a plain
// relationship (either way round), and a shape aspect of the part holds the same solid
// in a representation of its own. The tops come from the product structure, so the
// part is placed exactly twice and never at the origin. The placing relationships name
// the component or the assembly first, and their two placements in either order.
TEST(Read, AssemblyFollowsTheProductStructure) {
  std::string top = "#500=SHAPE_REPRESENTATION('',(#510,#520,#530),#9000);\n" + at(510, 0, 0) + at(520, 100, 0) +
                    at(530, 0, 100) + "#700=SHAPE_REPRESENTATION('',(#550),#9000);\n" + at(550, 0, 0) +
                    product(800, 700) + product(900, 500) +
                    "#820=SHAPE_ASPECT('','',#801,.F.);\n#821=PROPERTY_DEFINITION('','',#820);\n"
                    "#822=SHAPE_DEFINITION_REPRESENTATION(#821,#823);\n#823=SHAPE_REPRESENTATION('',(#1100),#9000);\n";
  enum Form { ComponentFirst, AssemblyFirst, PlacementsSwapped };
  for (bool brepFirst : {false, true}) {
    for (Form form : {ComponentFirst, AssemblyFirst, PlacementsSwapped}) {
      SCOPED_TRACE(fmt::format("brep first {}, form {}", brepFirst, static_cast<int>(form)));
      std::string join = fmt::format("#710=SHAPE_REPRESENTATION_RELATIONSHIP('','',#{},#{});\n",
                                     brepFirst ? 1101 : 700, brepFirst ? 700 : 1101);
      std::string placed;
      if (form == ComponentFirst) placed = place(930, 700, 500, 550, 520) + place(940, 700, 500, 550, 530);
      if (form == AssemblyFirst) placed = place(930, 500, 700, 520, 550) + place(940, 500, 700, 530, 550);
      if (form == PlacementsSwapped) placed = place(930, 500, 700, 550, 520) + place(940, 500, 700, 550, 530);
      auto parts = guard([&] {
        return readParts(
            stepFile(part() + top + join + placed + usage(910, 900, 800, 930) + usage(920, 900, 800, 940)));
      });
      ASSERT_TRUE(parts) << parts.error().text();
      ASSERT_EQ(parts->size(), 2u);
      EXPECT_NEAR((*parts)[0].Bounds().first.X, 95, 1e-6);
      EXPECT_NEAR((*parts)[0].Bounds().first.Y, -5, 1e-6);
      EXPECT_NEAR((*parts)[1].Bounds().first.X, -5, 1e-6);
      EXPECT_NEAR((*parts)[1].Bounds().first.Y, 95, 1e-6);
    }
  }
  // Without the product structure every representation no link places is a top: the
  // part's own representation and the shape aspect's.
  auto bare = guard([&] {
    return readParts(stepFile(part() + "#700=SHAPE_REPRESENTATION('',(#510),#9000);\n" + at(510, 0, 0) +
                              "#710=SHAPE_REPRESENTATION_RELATIONSHIP('','',#700,#1101);\n"
                              "#823=SHAPE_REPRESENTATION('',(#1100),#9000);\n"));
  });
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->size(), 2u);
}

// Several representations of one product list the same solids (an analysis file keeps
// its nominal shape beside the brep): each solid is placed once. The representations
// belong to the product through its shape, or are joined to its brep by a plain
// relationship; a second solid kept only by the other representation still counts.
TEST(Read, SolidsListedByManyRepresentationsOfOneProduct) {
  std::string solids = part() + cylinder(2000, 2, 50, 1, false) + "#2100=MANIFOLD_SOLID_BREP('',#2040);\n";
  auto rep = [](int id, std::string_view items) {
    return fmt::format("#{}=SHAPE_REPRESENTATION('',({}),#9000);\n", id, items);
  };
  struct Case {
    const char* name;
    std::string extra;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"three representations of the product", product(800, 1101) + rep(1201, "#1100") + rep(1301, "#1100,#2100") +
           "#810=SHAPE_DEFINITION_REPRESENTATION(#801,#1201);\n#811=SHAPE_DEFINITION_REPRESENTATION(#801,#1301);\n",
       2},
      {"representations joined by relationships", product(800, 1101) + rep(1201, "#1100,#2100") +
           rep(1301, "#1100") + "#710=SHAPE_REPRESENTATION_RELATIONSHIP('','',#1201,#1101);\n"
           "#711=SHAPE_REPRESENTATION_RELATIONSHIP('','',#1101,#1301);\n",
       2},
      // The second solid is loose here: no representation holds it.
      {"no product structure", rep(1201, "#1100") + "#710=SHAPE_REPRESENTATION_RELATIONSHIP('','',#1201,#1101);\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = guard([&] { return readParts(stepFile(solids + c.extra)); });
    ASSERT_TRUE(parts) << parts.error().text();
    ASSERT_EQ(parts->size(), c.want);
    double volume = 0;
    for (const auto& p : *parts) volume += p.Volume();
    const double want = kCylinder + kPi * 4;
    EXPECT_NEAR(volume, want, 0.01 * want);
  }
}

TEST(Read, AssemblyRefusals) {
  std::string top = "#500=SHAPE_REPRESENTATION('',(#510),#9000);\n" + at(510, 0, 0);
  // A chain of 25 levels, each placing the next twice: 2^25 paths.
  std::string doubling;
  for (int i = 0; i < 25; ++i) {
    int rep = 3000 + 10 * i, next = i == 24 ? 1101 : 3000 + 10 * (i + 1);
    doubling += fmt::format("#{}=SHAPE_REPRESENTATION('',(#510),#9000);\n", rep);
    doubling += place(rep + 1, next, rep, 510, 510) + place(rep + 3, next, rep, 510, 510);
  }
  std::string deep;
  for (int i = 0; i < 66; ++i) {
    int rep = 3000 + 3 * i, next = i == 65 ? 1101 : 3000 + 3 * (i + 1);
    deep += fmt::format("#{}=SHAPE_REPRESENTATION('',(#510),#9000);\n", rep) + place(rep + 1, next, rep, 510, 510);
  }
  struct Case {
    std::string data;
    std::string want;
  };
  std::vector<Case> cases = {
      {part() + top + place(600, 1101, 500, 1003, 510) + place(602, 500, 1101, 510, 1003),
       "the assembly's parts cannot be placed: its structure has no top"},
      {part() + top + "#700=SHAPE_REPRESENTATION('',(#510),#9000);\n" + place(600, 1101, 500, 1003, 510) +
           place(602, 500, 1101, 510, 1003) + place(604, 500, 700, 510, 510),
       "the assembly contains itself"},
      {part() + top + doubling, "the assembly places more than 1000000 parts, more than tarvo reads"},
      {part() + top + deep, "the assembly contains itself"},
      {part() + top +
           "#600=(REPRESENTATION_RELATIONSHIP('','',#1101,#500)REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION(#601)"
           "SHAPE_REPRESENTATION_RELATIONSHIP());\n#601=FUNCTIONALLY_DEFINED_TRANSFORMATION('','');\n",
       "an assembly places a part with a FUNCTIONALLY_DEFINED_TRANSFORMATION, which tarvo cannot read yet"},
      {part() + top + "#600=MAPPED_ITEM('',#601,#510);\n#601=REPRESENTATION_MAP(#510,#777);\n"
                      "#777=CARTESIAN_POINT('',(0.,0.,0.));\n#502=SHAPE_REPRESENTATION('',(#600),#9000);\n",
       "a mapped item maps a representation tarvo cannot find (#777)"},
      {"#1=SHELL_BASED_SURFACE_MODEL('',());\n#2=GEOMETRIC_CURVE_SET('',());\n",
       "the STEP file has no solids (it holds only SHELL_BASED_SURFACE_MODEL, GEOMETRIC_CURVE_SET, which tarvo does "
       "not read)"},
      {"#1=CARTESIAN_POINT('',(0.,0.,0.));\n", "the STEP file has no solids (it holds no solid bodies at all)"},
      {cylinder(1000, 5, 0, 10, false) +
           "#1100=MANIFOLD_SOLID_BREP('',#1200);\n#1200=CLOSED_SHELL('',(#1026,#1201));\n"
           "#1201=ADVANCED_FACE('',(#1029),#1202,.T.);\n#1202=OFFSET_SURFACE('',#1018,1.,.F.);\n",
       "solid #1100: face #1201 is on a OFFSET_SURFACE of a kind tarvo cannot read yet"},
      {cylinder(1000, 5, 0, 10, false) +
           "#1100=MANIFOLD_SOLID_BREP('',#1200);\n#1200=CLOSED_SHELL('',(#1201));\n"
           "#1201=ADVANCED_FACE('',(#1203),#1017,.T.);\n#1203=FACE_BOUND('',#1204,.T.);\n#1204=EDGE_LOOP('',(#1014));\n",
       "solid #1100: face #1201 (on a CYLINDRICAL_SURFACE): the STEP file has a VECTOR in a loop where an oriented "
       "edge should be (#1014)"},
      // Nothing to cut is a refusal, not an empty part.
      {"#1=CARTESIAN_POINT('',(0.,0.,0.));\n#2=VERTEX_POINT('',#1);\n#3=VERTEX_LOOP('',#2);\n"
       "#4=FACE_OUTER_BOUND('',#3,.T.);\n#5=FACE('',(#4));\n#6=CLOSED_SHELL('',(#5));\n#7=FACETED_BREP('',#6);\n",
       "the STEP file's solids have no faces to cut"},
  };
  for (const auto& c : cases) {
    auto m = Read(stepFile(c.data));
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().text(), c.want);
  }
}

TEST(Read, LooseSolidsInOrderAfterTheAssembly) {
  auto parts = guard([&] {
    return readParts(stepFile(cylinder(2000, 2, 50, 1, false) + "#2100=MANIFOLD_SOLID_BREP('',#2040);\n" + part() +
                              cylinder(4000, 3, 80, 1, false) + "#90=MANIFOLD_SOLID_BREP('',#4040);\n"));
  });
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_NEAR((*parts)[0].Bounds().first.Z, 0, 1e-9);   // the representation's solid
  EXPECT_NEAR((*parts)[1].Bounds().first.Z, 80, 1e-9);  // then loose ones by number: #90
  EXPECT_NEAR((*parts)[2].Bounds().first.Z, 50, 1e-9);  // and #2100
}

// A face with no edges covers its sphere or torus whole; one that would pass the
// triangle budget is refused before anything is made for it.
TEST(Read, WholeSpheresAndToriAndTheirBudget) {
  auto whole = [](std::string surface) {
    return "#1=CARTESIAN_POINT('',(0.,0.,0.));\n#2=VERTEX_POINT('',#1);\n#3=VERTEX_LOOP('',#2);\n"
           "#4=FACE_BOUND('',#3,.T.);\n#5=AXIS2_PLACEMENT_3D('',#6,$,$);\n#6=CARTESIAN_POINT('',(0.,0.,0.));\n"
           "#7=" + surface + ";\n#8=ADVANCED_FACE('',(#4),#7,.T.);\n#9=CLOSED_SHELL('',(#8));\n"
           "#10=MANIFOLD_SOLID_BREP('',#9);\n";
  };
  struct Case {
    std::string surface;
    double volume;
  };
  for (const Case& k : std::vector<Case>{{"SPHERICAL_SURFACE('',#5,12.)", 4.0 / 3 * kPi * 12 * 12 * 12},
                                         {"TOROIDAL_SURFACE('',#5,20.,5.)", 2 * kPi * kPi * 20 * 5 * 5}}) {
    auto m = Read(stepFile(whole(k.surface)));
    ASSERT_TRUE(m) << k.surface << ": " << m.error().text();
    EXPECT_TRUE(mesh::watertight(*m)) << k.surface;
    EXPECT_NEAR(m->Volume(), k.volume, 0.002 * k.volume) << k.surface;
  }
  auto huge = Read(stepFile(whole("SPHERICAL_SURFACE('',#5,100000.)")));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            "solid #10: face #8 (on a SPHERICAL_SURFACE): the part would need more than 6000000 triangles; it is too "
            "detailed for tarvo to cut");
}

// Files of our own (testdata/step), which OCCT reads as the solids below: a half sphere
// of radius 10 whose dome is a rational spline closed along one parameter and pinched to
// its pole along the other, either way round, whole or in two halves split along a
// meridian through the pole; and half a ring, a circle of radius 5 turned half round an
// axis 20 from it, its face of revolution between the two circles it is turned from. A
// face whose outline goes round a spline closed along v is cut with its parameters
// swapped and closed at the pole it pinches to there; the half ring's face is bridged
// across its two seams. Every triangle lies within the tolerance of its surface at its
// centre and the middles of its sides.
TEST(Read, DomesAndRingsOfOurOwn) {
  const double r = 10, R = 20, t = 5;
  auto fromSphere = [&](Vec3 p) { return std::fabs(p.Len() - r); };
  auto fromRing = [&](Vec3 p) { return std::fabs(std::hypot(std::hypot(p.X, p.Y) - R, p.Z) - t); };
  struct Case {
    const char* name;
    double volume, area;
    std::function<double(Vec3)> off;  // from the curved face
    std::function<bool(Vec3)> flat;    // on a flat end
  };
  auto bottom = [](Vec3 p) { return std::fabs(p.Z) < 1e-9; };
  const double dome = 2 * kPi * r * r * r / 3, domeArea = 3 * kPi * r * r;
  const std::vector<Case> cases = {
      {"dome_closed_u.step", dome, domeArea, fromSphere, bottom},
      {"dome_closed_v.step", dome, domeArea, fromSphere, bottom},
      {"dome_halves_closed_u.step", dome, domeArea, fromSphere, bottom},
      {"dome_halves_closed_v.step", dome, domeArea, fromSphere, bottom},
      {"ring_revolved_half.step", kPi * kPi * R * t * t, 2 * kPi * kPi * R * t + 2 * kPi * t * t, fromRing,
       [](Vec3 p) { return std::fabs(p.Y) < 1e-9; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = base::readFile(std::string(TARVO_TESTDATA) + "/step/" + c.name);
    ASSERT_TRUE(bytes) << bytes.error().text();
    auto m = Read(*bytes);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(mesh::watertight(*m));
    EXPECT_NEAR(m->Volume(), c.volume, 0.002 * c.volume);
    EXPECT_LE(m->SurfaceArea(), c.area * (1 + 1e-4));
    EXPECT_GE(m->SurfaceArea(), c.area * 0.998);
    double farthest = 0;
    for (const auto& tri : m->Triangles) {
      if (c.flat(tri[0]) && c.flat(tri[1]) && c.flat(tri[2])) continue;
      for (const auto& [a, b, d] : {std::tuple{1. / 3, 1. / 3, 1. / 3}, std::tuple{.5, .5, 0.}, std::tuple{0., .5, .5},
                                    std::tuple{.5, 0., .5}}) {
        farthest = std::max(farthest, c.off(tri[0].Mul(a).Add(tri[1].Mul(b)).Add(tri[2].Mul(d))));
      }
    }
    EXPECT_LE(farthest, kChordTol * 1.05);
  }
}

// A rational spline whose rim control point sits far out folds away from its outline,
// a circle that leaves the surface by up to 5 mm: the face is refused quickly, for what
// is wrong with it. Its outline, taken into the parameters from off the surface, seemed
// to cross itself, and was refused as doing so.
TEST(Read, ASplineFoldedAwayFromItsOutlineIsRefused) {
  auto bytes = base::readFile(std::string(TARVO_TESTDATA) + "/step/dome_folded.step");
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto m = Read(*bytes);
  ASSERT_FALSE(m) << "a folded face came back as a solid";
  EXPECT_NE(m.error().text().find("face #12"), std::string::npos) << m.error().text();
  EXPECT_NE(m.error().text().find("its outline does not map onto its surface"), std::string::npos) << m.error().text();
}

// Three axes square to each other, z along z and x as near hint as that allows.
struct Axes {
  Vec3 x, y, z;
};
Axes axesAlong(Vec3 z, Vec3 hint) {
  z = z.Unit();
  Vec3 x = hint.Sub(z.Mul(hint.Dot(z))).Unit();
  return {x, z.Cross(x), z};
}

// A closed edge round the circle of radius rho about centre in the plane square to n,
// as a circle or as a rational spline (a circle converted to one).
int circleEdge(StepText& t, Vec3 centre, Vec3 n, double rho, bool spline) {
  const Axes f = axesAlong(n, std::fabs(n.Z) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0});
  const int v = t.vertex(centre.Add(f.x.Mul(rho)));
  if (!spline) return t.edge(v, v, t.circle(t.frame(centre, f.z, f.x), rho));
  const double w = std::sqrt(0.5);
  std::vector<Vec3> pts;
  std::vector<double> wts;
  for (int k = 0; k <= 8; ++k) {
    const double a = kPi / 4 * k, reach = k % 2 ? rho * std::sqrt(2.0) : rho;
    pts.push_back(centre.Add(f.x.Mul(reach * std::cos(a))).Add(f.y.Mul(reach * std::sin(a))));
    wts.push_back(k % 2 ? w : 1);
  }
  return t.edge(v, v, t.splineCurve(2, pts, wts, {3, 2, 2, 2, 3}, {0, 0.25, 0.5, 0.75, 1}));
}

// The ways a sphere of radius r about c, its poles along f.z, is written: as a sphere, as
// a rational spline (u round the axis, v from pole to pole), as a circle turned about a
// diameter (its parameter starting a little past the equator, so that an outline's v
// runs across the profile's own seam) and as a spline half circle turned about the axis.
enum class SphereForm { Sphere, Spline, Revolution, SplineRevolution };

int sphereSurface(StepText& t, SphereForm form, Vec3 c, double r, const Axes& f) {
  const double w = std::sqrt(0.5);
  switch (form) {
    case SphereForm::Sphere:
      return t.add(fmt::format("SPHERICAL_SURFACE('',#{},{})", t.frame(c, f.z, f.x), StepText::num(r)));
    case SphereForm::Spline: {
      const std::pair<double, double> round[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}};
      const std::pair<double, double> up[] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}};  // radius, height
      std::vector<std::vector<Vec3>> pts(9);
      std::vector<std::vector<double>> wts(9);
      for (size_t i = 0; i < 9; ++i) {
        for (size_t j = 0; j < 5; ++j) {
          pts[i].push_back(c.Add(f.x.Mul(r * up[j].first * round[i].first))
                               .Add(f.y.Mul(r * up[j].first * round[i].second))
                               .Add(f.z.Mul(r * up[j].second)));
          wts[i].push_back((i % 2 == 0 ? 1 : w) * (j % 2 == 0 ? 1 : w));
        }
      }
      return t.splineSurface(2, 2, pts, wts, {3, 2, 2, 2, 3}, {0, 0.25, 0.5, 0.75, 1}, {3, 2, 3}, {0, 0.5, 1});
    }
    case SphereForm::Revolution: {
      const Vec3 start = f.x.Mul(std::cos(3.0)).Add(f.z.Mul(std::sin(3.0)));
      const int circle = t.circle(t.frame(c, f.y.Mul(-1), start), r);
      const int axis = t.add(fmt::format("AXIS1_PLACEMENT('',#{},#{})", t.point(c), t.direction(f.z)));
      return t.add(fmt::format("SURFACE_OF_REVOLUTION('',#{},#{})", circle, axis));
    }
    case SphereForm::SplineRevolution: {
      const std::vector<Vec3> pts = {c.Sub(f.z.Mul(r)), c.Add(f.x.Mul(r)).Sub(f.z.Mul(r)), c.Add(f.x.Mul(r)),
                                     c.Add(f.x.Mul(r)).Add(f.z.Mul(r)), c.Add(f.z.Mul(r))};
      const int half = t.splineCurve(2, pts, {1, w, 1, w, 1}, {3, 2, 3}, {0, 0.5, 1});
      const int axis = t.add(fmt::format("AXIS1_PLACEMENT('',#{},#{})", t.point(c), t.direction(f.z)));
      return t.add(fmt::format("SURFACE_OF_REVOLUTION('',#{},#{})", half, axis));
    }
  }
  return 0;
}

// The ways a cone from its apex a along f.z with half angle angle is written: as a cone
// (its frame at the base circle of radius rho), as a line turned about its axis, and as
// a rational spline (u round the axis, v from the apex out).
enum class ConeForm { Cone, Revolution, Spline };

int coneSurface(StepText& t, ConeForm form, Vec3 a, const Axes& f, double angle, double h) {
  const double rho = h * std::tan(angle);
  switch (form) {
    case ConeForm::Cone:
      return t.add(fmt::format("CONICAL_SURFACE('',#{},{},{})", t.frame(a.Add(f.z.Mul(h)), f.z, f.x), StepText::num(rho),
                               StepText::num(angle)));
    case ConeForm::Revolution: {
      const int line = t.line(a, f.z.Mul(std::cos(angle)).Add(f.x.Mul(std::sin(angle))));
      const int axis = t.add(fmt::format("AXIS1_PLACEMENT('',#{},#{})", t.point(a), t.direction(f.z)));
      return t.add(fmt::format("SURFACE_OF_REVOLUTION('',#{},#{})", line, axis));
    }
    case ConeForm::Spline: {
      const double w = std::sqrt(0.5);
      std::vector<std::vector<Vec3>> pts(9);
      std::vector<std::vector<double>> wts(9);
      for (size_t i = 0; i < 9; ++i) {
        const double turn = kPi / 4 * static_cast<double>(i), reach = i % 2 ? rho * std::sqrt(2.0) : rho;
        pts[i] = {a, a.Add(f.z.Mul(h)).Add(f.x.Mul(reach * std::cos(turn))).Add(f.y.Mul(reach * std::sin(turn)))};
        wts[i] = {i % 2 ? w : 1, i % 2 ? w : 1};
      }
      return t.splineSurface(2, 1, pts, wts, {3, 2, 2, 2, 3}, {0, 0.25, 0.5, 0.75, 1}, {2, 2}, {0, 1});
    }
  }
  return 0;
}

// Faces on surfaces with poles, as OCCT writes a sphere cut by planes or drilled and a
// cone up to its apex, exact and converted to splines: each keeps the side of its
// outlines their orientation says, written with a VERTEX_LOOP at the pole it holds or
// without one (a writer may leave it out), and facing the other way with its bounds
// run the other way round (a hollow's faces). A sphere's face bounded by circles that go
// round neither pole was cut inside them, the caps the planes took off (a closed solid
// 55 % to 99 % short, the worst a reader can do); it lies outside them, round both
// poles. A dome round both poles as a hollow's spline revolution folded one triangle of
// its circle 0.0134 mm over the surface, to a sample beyond the circle's chord. Each
// solid against its exact volume.
TEST(Read, FacesBoundedAtAPoleHoldIt) {
  const Vec3 c{-7.683965578061, -88.62564418852, 33.707166171762};
  const double r = 11.094104940451;
  const Vec3 tilted = Vec3{0.974680070455, -0.09704658971952, 0.201446567809}.Unit();
  const Vec3 other = Vec3{-0.3, 0.8, -0.52}.Unit();
  const Vec3 across = axesAlong(tilted, {0, 0, 1}).x;  // square to the tilted axis
  const Axes aside = axesAlong(other, {1, 0, 0});      // and to the other
  // Reads the solid closed by the faces: every triangle within 0.01 mm of its face, so
  // its volume within that of its area.
  auto holds = [](StepText& t, const std::vector<int>& faces, double volume) {
    auto m = Read(stepFile(t.solid(faces)));
    if (!m) {
      ADD_FAILURE() << m.error().text();
      return;
    }
    EXPECT_TRUE(mesh::watertight(*m));
    EXPECT_NEAR(m->Volume(), volume, 0.01 * m->SurfaceArea());
  };

  struct Plane {
    Vec3 n;
    double d;  // takes off the side where (p - c).n > d
  };
  struct Cut {
    const char* name;
    Vec3 axis;
    std::vector<Plane> planes;
    double hole = 0;  // the radius of a hole through the centre along holeAxis
    Vec3 holeAxis{};
    bool north = true, south = false;  // the poles written as vertex loops
  };
  const std::vector<Cut> cuts = {
      {"a dome round both poles, its vertex loop at the north", tilted,
       {{Vec3{-0.379324507431, 0.924595250527, 0.03516448157716}.Unit(), 5.2328}}},
      {"a dome round both poles, its vertex loop at the south", tilted, {{across, 0.47 * r}}, 0, {}, false, true},
      {"a dome round both poles, a vertex loop at each", other, {{aside.x, 0.2 * r}}, 0, {}, true, true},
      {"a cap round the south pole", tilted, {{tilted.Add(across).Unit(), 0.3 * r}}, 0, {}, false, true},
      {"a sphere cut by two planes", other, {{aside.x, 0.5 * r}, {aside.x.Mul(-0.8).Add(aside.y.Mul(0.6)), 0.6 * r}}},
      {"a sphere drilled through", tilted, {}, 0.4 * r, across.Add(tilted.Mul(0.3)).Unit(), true, true},
  };
  struct Writing {
    const char* name;
    bool vertexLoops, hollow;
  };
  const Writing writings[] = {{"with its vertex loops", true, false},
                              {"without vertex loops", false, false},
                              {"as a hollow's faces, with its vertex loops", true, true},
                              {"as a hollow's faces, without vertex loops", false, true}};
  for (const Writing& w : writings) {
  for (const Cut& k : cuts) {
    for (SphereForm form : {SphereForm::Sphere, SphereForm::Spline, SphereForm::Revolution, SphereForm::SplineRevolution}) {
      SCOPED_TRACE(fmt::format("{}, written as sphere form {} {}", k.name, static_cast<int>(form), w.name));
      const bool splines = form == SphereForm::Spline || form == SphereForm::SplineRevolution;
      const Axes f = axesAlong(k.axis, {0.3, 0.4, 0.5});
      StepText t;
      t.hollow = w.hollow;
      std::vector<int> sphereLoops, faces;
      double volume = 4 * kPi * r * r * r / 3;
      for (const auto& [pole, wanted] : {std::pair{c.Add(f.z.Mul(r)), k.north}, std::pair{c.Sub(f.z.Mul(r)), k.south}}) {
        if (!wanted || !w.vertexLoops) continue;
        for (const Plane& p : k.planes) ASSERT_LT(pole.Sub(c).Dot(p.n), p.d) << "the pole is cut off";
        sphereLoops.push_back(t.vertexLoop(t.vertex(pole)));
      }
      for (const Plane& p : k.planes) {
        const Vec3 m = c.Add(p.n.Mul(p.d));
        const int e = circleEdge(t, m, p.n, std::sqrt(r * r - p.d * p.d), splines);
        sphereLoops.push_back(t.loop({{e, false}}));
        const int plane = t.add(fmt::format("PLANE('',#{})", t.frame(m, p.n, axesAlong(p.n, {1, 2, 3}).x)));
        faces.push_back(t.face({t.loop({{e, true}})}, plane));
        const double h = r - p.d;
        volume -= kPi * h * h * (3 * r - h) / 3;
      }
      if (k.hole > 0) {
        const double half = std::sqrt(r * r - k.hole * k.hole);
        const int top = circleEdge(t, c.Add(k.holeAxis.Mul(half)), k.holeAxis, k.hole, splines);
        const int bottom = circleEdge(t, c.Sub(k.holeAxis.Mul(half)), k.holeAxis, k.hole, splines);
        sphereLoops.push_back(t.loop({{top, false}}));
        sphereLoops.push_back(t.loop({{bottom, true}}));
        const int wall = t.add(fmt::format("CYLINDRICAL_SURFACE('',#{},{})",
                                           t.frame(c, k.holeAxis, axesAlong(k.holeAxis, {1, 2, 3}).x), StepText::num(k.hole)));
        faces.push_back(t.face({t.loop({{top, true}}), t.loop({{bottom, false}})}, wall, false));
        volume = kPi * 8 * half * half * half / 6;  // the ring a hole of length 2 half leaves
      }
      // The circle turned about its diameter runs down the outside where the face's
      // points land (it covers the sphere twice, and the face lies on one of the two), so
      // the surface's normal points in there and the face's sense is written against it.
      faces.push_back(t.face(sphereLoops, sphereSurface(t, form, c, r, f), form != SphereForm::Revolution));
      holds(t, faces, volume);
    }
  }
  }

  // A cone from its apex to a plane square to its axis.
  struct Cone {
    Vec3 axis;
    double angle, height;
  };
  for (const Writing& w : writings) {
  for (const Cone& k : {Cone{tilted, 0.4, 9}, Cone{other, 1.1, 3}}) {
    for (ConeForm form : {ConeForm::Cone, ConeForm::Revolution, ConeForm::Spline}) {
      SCOPED_TRACE(fmt::format("a cone of half angle {}, written as cone form {} {}", k.angle, static_cast<int>(form), w.name));
      const Axes f = axesAlong(k.axis, {0.3, 0.4, 0.5});
      const double rho = k.height * std::tan(k.angle);
      StepText t;
      t.hollow = w.hollow;
      const Vec3 base = c.Add(f.z.Mul(k.height));
      const int e = circleEdge(t, base, f.z, rho, form == ConeForm::Spline);
      const int plane = t.add(fmt::format("PLANE('',#{})", t.frame(base, f.z, f.x)));
      const int side = coneSurface(t, form, c, f, k.angle, k.height);
      std::vector<int> sideLoops = {t.loop({{e, false}})};
      if (w.vertexLoops) sideLoops.insert(sideLoops.begin(), t.vertexLoop(t.vertex(c)));
      holds(t, {t.face({t.loop({{e, true}})}, plane), t.face(sideLoops, side)}, kPi * rho * rho * k.height / 3);
    }
  }
  }
}

// A vertex loop is a check on the side of its outlines a face keeps: one at the pole
// that a plane took off (the face's circle runs round the other) is refused, not taken
// as the side, whether the circle goes round the sphere's axis or not.
TEST(Read, AVertexLoopOffTheFacesSideIsRefused) {
  const Vec3 c{1, 2, 3};
  const double r = 10;
  for (Vec3 n : {Vec3{0, 0, 1}, Vec3{0.6, 0, 0.8}}) {
    SCOPED_TRACE(fmt::format("the plane square to ({}, {}, {})", n.X, n.Y, n.Z));
    const Axes f = axesAlong({0, 0, 1}, {1, 0, 0});
    StepText t;
    const Vec3 m = c.Add(n.Mul(0.3 * r));
    const int e = circleEdge(t, m, n, std::sqrt(r * r - 0.09 * r * r), false);
    const int plane = t.add(fmt::format("PLANE('',#{})", t.frame(m, n, axesAlong(n, {1, 2, 3}).x)));
    const int north = t.vertexLoop(t.vertex(c.Add(f.z.Mul(r))));  // on the side the plane takes off
    const std::vector<int> faces = {t.face({t.loop({{e, true}})}, plane),
                                    t.face({north, t.loop({{e, false}})}, sphereSurface(t, SphereForm::Sphere, c, r, f))};
    auto m2 = Read(stepFile(t.solid(faces)));
    ASSERT_FALSE(m2) << "read a face the file contradicts";
    EXPECT_NE(m2.error().text().find("its bounds disagree: its vertex loop at (1, 2, 13) lies off the side of its "
                                     "outlines that their orientation keeps"),
              std::string::npos)
        << m2.error().text();
  }
}

// A face of revolution from its axis out, once round, bounded by its rim and by its seam
// used both ways (the profile up to the axis and back), and a flat base: the profile a
// cubic spline, a circle whose centre lies off the axis (an onion's dome) and one
// whose centre lies on it (a half sphere), its parameters running across the circle's
// own seam. Taken at the pole with the v the profile gives it, a period away from its
// neighbours', the outline seemed to go round along v, and was refused as doing so.
// Each solid against its volume, pi times the integral of the radius squared up the
// axis (Gauss's five points are exact for the spline's polynomial).
TEST(Read, RevolvedUpToTheAxis) {
  const double h = 7;
  struct Profile {
    const char* name;
    std::function<int(StepText&)> curve;  // from the rim (10, 0, 0) up to (0, 0, h)
    double volume;
  };
  // x(t), z(t) of the cubic from the rim to the top, and pi times the integral of x^2 dz.
  const std::vector<Vec3> bezier = {{10, 0, 0}, {10, 0, 4}, {3, 0, h}, {0, 0, h}};
  auto cubic = [&](double t, int k) {
    const double s = 1 - t;
    double p = 0, q = 0;
    const double b[] = {s * s * s, 3 * s * s * t, 3 * s * t * t, t * t * t};
    const double d[] = {-3 * s * s, 3 * s * s - 6 * s * t, 6 * s * t - 3 * t * t, 3 * t * t};
    for (size_t i = 0; i < 4; ++i) p += b[i] * (k == 0 ? bezier[i].X : bezier[i].Z), q += d[i] * bezier[i].Z;
    return k == 2 ? q : p;
  };
  double cubicVolume = 0;
  const double gx[] = {-0.9061798459386640, -0.5384693101056831, 0, 0.5384693101056831, 0.9061798459386640};
  const double gw[] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889, 0.4786286704993665, 0.2369268850561891};
  for (size_t i = 0; i < 5; ++i) {
    const double t = (gx[i] + 1) / 2;
    cubicVolume += gw[i] / 2 * kPi * cubic(t, 0) * cubic(t, 0) * cubic(t, 2);
  }
  // The onion: a circle of radius rho about (c, 0, 0) through (10, 0, 0), over its top
  // at (c, 0, rho) and down to (0, 0, h), its radius up the axis c + s(z) and then c -
  // s(z), s = sqrt(rho^2 - z^2), whose integral is column.
  const double c = (100 - h * h) / 20, rho = 10 - c;
  auto column = [&](double z) { return (z * std::sqrt(rho * rho - z * z) + rho * rho * std::asin(z / rho)) / 2; };
  auto squares = [&](double z, double sign) {  // the integral of (c + sign s)^2
    return (c * c + rho * rho) * z - z * z * z / 3 + 2 * sign * c * column(z);
  };
  const double onion = kPi * (squares(rho, 1) - squares(0, 1) - (squares(rho, -1) - squares(h, -1)));
  // The profile circle runs up from the rim, its x 3 radians back from the rim, so that
  // the rim and the top lie either side of the circle's own seam.
  auto circle = [](StepText& t, Vec3 centre, double r, Vec3 rim) {
    const Vec3 x = rim.Sub(centre).Unit(), z{0, -1, 0};
    const Vec3 seam = x.Mul(std::cos(-3.0)).Add(z.Cross(x).Mul(std::sin(-3.0)));
    return t.circle(t.frame(centre, z, seam), r);
  };
  const std::vector<Profile> profiles = {
      {"a cubic spline", [&](StepText& t) { return t.splineCurve(3, bezier, {}, {4, 4}, {0, 1}); }, cubicVolume},
      {"an onion's circle", [&](StepText& t) { return circle(t, {c, 0, 0}, rho, {10, 0, 0}); }, onion},
      {"a half circle", [&](StepText& t) { return circle(t, {0, 0, 0}, 10, {10, 0, 0}); }, 2 * kPi * 1000 / 3},
      {"a half ellipse",
       [&](StepText& t) { return t.add(fmt::format("ELLIPSE('',#{},10.,{})", t.frame({0, 0, 0}, {0, -1, 0}, {1, 0, 0}), h)); },
       2 * kPi * 100 * h / 3},
  };
  // The solid of the profile from the rim (r, 0, 0) up to the top, turned about z.
  auto turnedSolid = [](StepText& t, int profile, double r, Vec3 top) {
    const int rimV = t.vertex({r, 0, 0}), topV = t.vertex(top);
    const int rim = t.edge(rimV, rimV, t.circle(t.frame({0, 0, 0}, {0, 0, 1}, {1, 0, 0}), r));
    const int seam = t.edge(rimV, topV, profile);
    const int axis = t.add(fmt::format("AXIS1_PLACEMENT('',#{},#{})", t.point({0, 0, 0}), t.direction({0, 0, 1})));
    const int turned = t.add(fmt::format("SURFACE_OF_REVOLUTION('',#{},#{})", profile, axis));
    const int base = t.add(fmt::format("PLANE('',#{})", t.frame({0, 0, 0}, {0, 0, -1}, {1, 0, 0})));
    return Read(stepFile(t.solid({t.face({t.loop({{rim, true}, {seam, true}, {seam, false}})}, turned),
                                  t.face({t.loop({{rim, false}})}, base)})));
  };
  for (const Profile& k : profiles) {
    SCOPED_TRACE(k.name);
    StepText t;
    const bool round = std::string_view(k.name) == "a half circle";
    auto m = turnedSolid(t, k.curve(t), 10, {0, 0, round ? 10 : h});
    if (!m) {
      ADD_FAILURE() << m.error().text();
      continue;
    }
    EXPECT_TRUE(mesh::watertight(*m));
    EXPECT_NEAR(m->Volume(), k.volume, 0.01 * m->SurfaceArea());
  }
  // Half balls of a tenth of a millimetre and less, as real parts have them: every
  // chord of the profile near the pole passes within 0.01 mm of it, and each was taken
  // for one that runs through it (the outline went up to the pole and back between
  // samples, and seemed to go round its surface more than once).
  for (double r : {0.2, 0.1, 0.05}) {
    SCOPED_TRACE(fmt::format("a half ball of radius {}", r));
    StepText t;
    auto m = turnedSolid(t, circle(t, {0, 0, 0}, r, {r, 0, 0}), r, {0, 0, r});
    if (!m) {
      ADD_FAILURE() << m.error().text();
      continue;
    }
    EXPECT_TRUE(mesh::watertight(*m));
    EXPECT_NEAR(m->Volume(), 2 * kPi * r * r * r / 3, 0.005 * 2 * kPi * r * r * r / 3);
  }
  // A band of the sphere between the equator and z = 6, turned from a circle whose half
  // that faces out is the one the band's seam runs along: its normal is decided on that
  // half, not on the other, which the circle also sweeps facing in (the band was
  // refused, its outlines taken for holes round both poles).
  {
    StepText t;
    const int profile = circle(t, {0, 0, 0}, 10, {10, 0, 0});
    const int rimV = t.vertex({10, 0, 0}), topV = t.vertex({8, 0, 6});
    const int rim = t.edge(rimV, rimV, t.circle(t.frame({0, 0, 0}, {0, 0, 1}, {1, 0, 0}), 10));
    const int top = t.edge(topV, topV, t.circle(t.frame({0, 0, 6}, {0, 0, 1}, {1, 0, 0}), 8));
    const int seam = t.edge(rimV, topV, profile);
    const int axis = t.add(fmt::format("AXIS1_PLACEMENT('',#{},#{})", t.point({0, 0, 0}), t.direction({0, 0, 1})));
    const int turned = t.add(fmt::format("SURFACE_OF_REVOLUTION('',#{},#{})", profile, axis));
    const int base = t.add(fmt::format("PLANE('',#{})", t.frame({0, 0, 0}, {0, 0, -1}, {1, 0, 0})));
    const int cap = t.add(fmt::format("PLANE('',#{})", t.frame({0, 0, 6}, {0, 0, 1}, {1, 0, 0})));
    auto m = Read(stepFile(t.solid({t.face({t.loop({{rim, true}, {seam, true}, {top, false}, {seam, false}})}, turned),
                                    t.face({t.loop({{rim, false}})}, base), t.face({t.loop({{top, true}})}, cap)})));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(mesh::watertight(*m));
    EXPECT_NEAR(m->Volume(), kPi * (600 - 72), 0.01 * m->SurfaceArea());
  }
  // A half sphere turned from a circle running down its outside, so that the surface's
  // normal points in and the face's sense against it, bounded by its rim alone: it
  // closes at the pole above the rim, as a sphere whose normal points in.
  StepText t;
  const int rimV = t.vertex({10, 0, 0});
  const int rim = t.edge(rimV, rimV, t.circle(t.frame({0, 0, 0}, {0, 0, 1}, {1, 0, 0}), 10));
  const int axis = t.add(fmt::format("AXIS1_PLACEMENT('',#{},#{})", t.point({0, 0, 0}), t.direction({0, 0, 1})));
  const int down = t.circle(t.frame({0, 0, 0}, {0, 1, 0}, {1, 0, 0}), 10);
  const int turned = t.add(fmt::format("SURFACE_OF_REVOLUTION('',#{},#{})", down, axis));
  const int base = t.add(fmt::format("PLANE('',#{})", t.frame({0, 0, 0}, {0, 0, -1}, {1, 0, 0})));
  auto m = Read(stepFile(t.solid({t.face({t.loop({{rim, true}})}, turned, false), t.face({t.loop({{rim, false}})}, base)})));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_NEAR(m->Volume(), 2 * kPi * 1000 / 3, 0.01 * m->SurfaceArea());
  EXPECT_GT(m->Bounds().second.Z, 9.99);
}

// A ring (a torus of radius R round a tube of radius r about z) as a rational spline, u
// round the axis from the x axis and v round the tube from its outside, both closed,
// each circle in spans arcs.
int ringSpline(StepText& t, double R, double r, int spans) {
  // A circle in spans arcs of a rational quadratic: the middle control point of each
  // at 1 / cos(half its angle) of the radius, weighted cos(half its angle).
  std::vector<std::pair<double, double>> round;
  std::vector<double> rw;
  for (int k = 0; k <= 2 * spans; ++k) {
    const double a = kPi * k / spans, reach = k % 2 ? 1 / std::cos(kPi / spans) : 1;
    round.push_back({reach * std::cos(a), reach * std::sin(a)});
    rw.push_back(k % 2 ? std::cos(kPi / spans) : 1);
  }
  const size_t n = round.size();
  std::vector<std::vector<Vec3>> pts(n);
  std::vector<std::vector<double>> wts(n);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      const double reach = R + r * round[j].first;
      pts[i].push_back({reach * round[i].first, reach * round[i].second, r * round[j].second});
      wts[i].push_back(rw[i] * rw[j]);
    }
  }
  std::vector<int> m = {3};
  std::vector<double> k = {0};
  for (int i = 1; i < spans; ++i) m.push_back(2), k.push_back(static_cast<double>(i) / spans);
  m.push_back(3);
  k.push_back(1);
  return t.splineSurface(2, 2, pts, wts, m, k, m, k);
}

// A closed edge through the points (the first again at the end), as a spline of
// straight pieces.
int polylineEdge(StepText& t, const std::vector<Vec3>& pts) {
  std::vector<Vec3> closed = pts;
  closed.push_back(pts.front());
  std::vector<int> mults(closed.size(), 1);
  mults.front() = mults.back() = 2;
  std::vector<double> knots;
  for (size_t i = 0; i < closed.size(); ++i) knots.push_back(static_cast<double>(i));
  const int v = t.vertex(pts.front());
  return t.edge(v, v, t.splineCurve(1, closed, {}, mults, knots));
}

// A ring written as a rational spline (its circles in three arcs) with holes drilled
// through its tube parallel to its axis, each through its top and its bottom, as a torus
// converted to a spline and drilled is written: the ring's face is bounded by its two
// seams, each used both ways, and the four openings. Against the ring's volume less the
// holes': the tube's height 2 sqrt(r^2 - (d - R)^2) at d from the axis, summed over
// each hole's disc in rings about its centre.
std::pair<std::string, double> drilledRing(double R, double r, double hole, const std::vector<double>& at, double off) {
  StepText t;
  const int corner = t.vertex({R + r, 0, 0});
  const int equator = t.edge(corner, corner, t.circle(t.frame({0, 0, 0}, {0, 0, 1}, {1, 0, 0}), R + r));
  const int tube = t.edge(corner, corner, t.circle(t.frame({R, 0, 0}, {0, -1, 0}, {1, 0, 0}), r));
  std::vector<int> ringLoops = {t.loop({{equator, true}, {tube, true}, {equator, false}, {tube, false}})}, faces;
  double volume = 2 * kPi * kPi * R * r * r;
  for (double a : at) {
    const Vec3 centre{(R + off) * std::cos(a), (R + off) * std::sin(a), 0};
    const int n = 720;
    std::vector<Vec3> top, bottom;
    for (int i = 0; i < n; ++i) {
      const double s = 2 * kPi * i / n;
      const Vec3 p = centre.Add({hole * std::cos(s), hole * std::sin(s), 0});
      const double d = std::hypot(p.X, p.Y) - R, z = std::sqrt(r * r - d * d);
      top.push_back({p.X, p.Y, z});
      bottom.push_back({p.X, p.Y, -z});
    }
    const int up = polylineEdge(t, top), down = polylineEdge(t, bottom);
    ringLoops.push_back(t.loop({{up, false}}));
    ringLoops.push_back(t.loop({{down, true}}));
    const int wall = t.add(fmt::format("CYLINDRICAL_SURFACE('',#{},{})", t.frame(centre, {0, 0, 1}, {1, 0, 0}), hole));
    faces.push_back(t.face({t.loop({{up, true}}), t.loop({{down, false}})}, wall, false));
    const int rings = 400, steps = 400;
    for (int i = 0; i < rings; ++i) {
      const double s = hole * (i + 0.5) / rings;
      for (int j = 0; j < steps; ++j) {
        const double d = std::hypot(R + off + s * std::cos(2 * kPi * j / steps), s * std::sin(2 * kPi * j / steps)) - R;
        volume -= 2 * std::sqrt(r * r - d * d) * s * (hole / rings) * (2 * kPi / steps);
      }
    }
  }
  faces.push_back(t.face(ringLoops, ringSpline(t, R, r, 3)));
  return {stepFile(t.solid(faces)), volume};
}

// A large drilled ring, its holes beside its seam: flattened row by row, the face shears
// far from its middle, and at the first look its strays there owe more points than one
// face may take, though far fewer keep the tolerance. It is cut flattened evenly at
// once. Refined in the sheared plane first, it took 441,000 triangles where 284,000 keep
// the tolerance, each of its cuts twice the time (the refining that, on a ring of OCCT's,
// ended folded over its surface, and the file was refused).
TEST(Read, DrilledRingSplineCutFlattenedEvenly) {
  auto [file, volume] = drilledRing(300, 40, 10, {0.2, 6.1}, 20);
  auto m = Read(file);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(mesh::watertight(*m));
  EXPECT_NEAR(m->Volume(), volume, 0.01 * m->SurfaceArea());
  EXPECT_LT(m->Triangles.size(), 350000u);
}

// Pieces of a ring (R round a tube of r) whose faces cross the ring's seams, written as
// a torus and as rational splines (its circles in three and in four arcs): the ring below
// a plane z = h square to its axis (its outlines go round it, the seam round the tube's
// outside inside the face), a sector from -a to a about the seam across the tube, and
// the sector below the plane (one outline across both seams). Each against its volume
// by Pappus: the angle swept times R times the tube's section below the plane.
TEST(Read, RingPiecesAcrossItsSeams) {
  struct Piece {
    const char* name;
    double R, r, h, a;  // h = r for the whole tube, a = pi for the whole way round
  };
  const Piece pieces[] = {
      {"below a plane", 30, 10, 4, kPi},
      {"a sector across the seam", 30, 10, 10, 0.6},
      {"a sector below a plane", 30, 10, -3, 0.6},
      {"a large sector below a plane", 300, 40, 25, 0.3},
  };
  for (const Piece& k : pieces) {
    for (int spans : {0, 3, 4}) {  // 0: a torus
      SCOPED_TRACE(fmt::format("{}, {} arcs", k.name, spans));
      StepText t;
      const double R = k.R, r = k.r, h = k.h, s = std::sqrt(r * r - h * h);
      const bool whole = k.a >= kPi, tube = h >= r;
      const int ring = spans ? ringSpline(t, R, r, spans)
                             : t.add(fmt::format("TOROIDAL_SURFACE('',#{},{},{})", t.frame({0, 0, 0}, {0, 0, 1}, {1, 0, 0}),
                                                 StepText::num(R), StepText::num(r)));
      auto radial = [](double u) { return Vec3{std::cos(u), std::sin(u), 0}; };
      // The tube's circle at u, running up from its outside.
      auto tubeCircle = [&](double u) {
        return t.circle(t.frame(radial(u).Mul(R), {std::sin(u), -std::cos(u), 0}, radial(u)), r);
      };
      auto round = [&](double z, double rho) { return t.circle(t.frame({0, 0, z}, {0, 0, 1}, {1, 0, 0}), rho); };
      std::vector<int> faces;
      if (whole) {
        const int outer = t.vertex({R + s, 0, h}), inner = t.vertex({R - s, 0, h});
        const int eo = t.edge(outer, outer, round(h, R + s)), ei = t.edge(inner, inner, round(h, R - s));
        const int top = t.add(fmt::format("PLANE('',#{})", t.frame({0, 0, h}, {0, 0, 1}, {1, 0, 0})));
        faces = {t.face({t.loop({{eo, false}}), t.loop({{ei, true}})}, ring), t.face({t.loop({{eo, true}}), t.loop({{ei, false}})}, top)};
      } else if (tube) {
        const int lo = t.vertex(radial(-k.a).Mul(R + r)), hi = t.vertex(radial(k.a).Mul(R + r));
        const int seam = t.edge(lo, hi, round(0, R + r));
        const int start = t.edge(lo, lo, tubeCircle(-k.a)), end = t.edge(hi, hi, tubeCircle(k.a));
        auto side = [&](double u, Vec3 n) { return t.add(fmt::format("PLANE('',#{})", t.frame(radial(u).Mul(R), n, radial(u)))); };
        faces = {t.face({t.loop({{seam, true}, {end, true}, {seam, false}, {start, false}})}, ring),
                 t.face({t.loop({{end, false}})}, side(k.a, {-std::sin(k.a), std::cos(k.a), 0})),
                 t.face({t.loop({{start, true}})}, side(-k.a, {-std::sin(k.a), -std::cos(k.a), 0}))};
      } else {
        auto at = [&](double u, double d) { return t.vertex(radial(u).Mul(R + d).Add({0, 0, h})); };
        const int po0 = at(-k.a, s), po1 = at(k.a, s), pi0 = at(-k.a, -s), pi1 = at(k.a, -s);
        const int ao = t.edge(po0, po1, round(h, R + s)), ai = t.edge(pi0, pi1, round(h, R - s));
        const int t0 = t.edge(pi0, po0, tubeCircle(-k.a)), t1 = t.edge(pi1, po1, tubeCircle(k.a));
        const int l0 = t.edge(pi0, po0, t.line(radial(-k.a).Mul(R - s).Add({0, 0, h}), radial(-k.a)));
        const int l1 = t.edge(pi1, po1, t.line(radial(k.a).Mul(R - s).Add({0, 0, h}), radial(k.a)));
        const int top = t.add(fmt::format("PLANE('',#{})", t.frame({0, 0, h}, {0, 0, 1}, {1, 0, 0})));
        auto side = [&](double u, Vec3 n) { return t.add(fmt::format("PLANE('',#{})", t.frame(radial(u).Mul(R), n, radial(u)))); };
        faces = {t.face({t.loop({{ai, true}, {t1, true}, {ao, false}, {t0, false}})}, ring),
                 t.face({t.loop({{ao, true}, {l1, false}, {ai, false}, {l0, true}})}, top),
                 t.face({t.loop({{t1, false}, {l1, true}})}, side(k.a, {-std::sin(k.a), std::cos(k.a), 0})),
                 t.face({t.loop({{t0, true}, {l0, false}})}, side(-k.a, {-std::sin(k.a), -std::cos(k.a), 0}))};
      }
      // The tube's section below the plane (the whole disc when h = r).
      const double section = kPi * r * r - (r * r * std::acos(std::min(1.0, h / r)) - h * s);
      auto m = Read(stepFile(t.solid(faces)));
      if (!m) {
        ADD_FAILURE() << m.error().text();
        continue;
      }
      EXPECT_TRUE(mesh::watertight(*m));
      EXPECT_NEAR(m->Volume(), 2 * k.a * R * section, 0.01 * m->SurfaceArea());
    }
  }
}

TEST(Read, LoadNamedChoosesByTheName) {
  std::string step = stepFile(cylinder(1000, 5, 0, 10, false) + "#1100=MANIFOLD_SOLID_BREP('',#1040);");
  for (std::string_view name : {"part.step", "dir.v2/PART.STP", "a.Step"}) {
    EXPECT_TRUE(IsStep(name)) << name;
    auto m = LoadNamed(name, step);
    ASSERT_TRUE(m) << name << ": " << m.error().text();
    EXPECT_NEAR(m->Volume(), kCylinder, 0.01 * kCylinder);
  }
  for (std::string_view name : {"part.stl", "step", "a.step/b", "x.stpx", "part.step.stl"}) EXPECT_FALSE(IsStep(name)) << name;
  // Other kinds go to the mesh readers, which refuse STEP bytes as theirs.
  auto asStl = LoadNamed("part.stl", step);
  EXPECT_FALSE(asStl);
  auto refused = LoadNamed("part.stp", "solid cube\nendsolid cube\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this is not a STEP file (it does not start with ISO-10303-21;)");
}

}  // namespace
}  // namespace tarvo::stepmesh
