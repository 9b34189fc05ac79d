#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "internal/engrave/engrave.h"
#include "internal/testkit/testkit.h"

namespace tarvo::engrave {
namespace {

// A polygon with holes as rings of points; indices run over all rings in order.
struct Poly {
  std::vector<std::vector<Vec2>> rings;  // outer first (anticlockwise), then holes (clockwise)

  std::vector<Vec2> points() const {
    std::vector<Vec2> all;
    for (const auto& r : rings) all.insert(all.end(), r.begin(), r.end());
    return all;
  }
  double area() const {
    double a = 0;
    for (const auto& r : rings) a += signedArea(r);
    return a;
  }
  base::Result<std::vector<Tri>> triangulate() const {
    std::vector<int> outer;
    std::vector<std::vector<int>> holes;
    int next = 0;
    for (size_t i = 0; i < rings.size(); i++) {
      std::vector<int> r;
      for (size_t k = 0; k < rings[i].size(); k++) r.push_back(next++);
      if (i == 0) {
        outer = r;
      } else {
        holes.push_back(r);
      }
    }
    auto pts = points();
    return triangulateWithHoles(outer, holes, [pts](int i) { return pts[static_cast<size_t>(i)]; });
  }
  bool inside(Vec2 p) const {
    bool in = false;
    for (const auto& r : rings) {
      for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
        if ((r[i].Y > p.Y) != (r[j].Y > p.Y) &&
            p.X < r[i].X + (p.Y - r[i].Y) / (r[j].Y - r[i].Y) * (r[j].X - r[i].X)) {
          in = !in;
        }
      }
    }
    return in;
  }
};

double triArea(Vec2 a, Vec2 b, Vec2 c) { return ((b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X)) / 2; }

// Every triangle anticlockwise and inside, the areas summing to the polygon's.
void expectTiles(const Poly& p, const std::vector<Tri>& tris, const std::string& what) {
  auto pts = p.points();
  double sum = 0;
  for (const Tri& t : tris) {
    Vec2 a = pts[static_cast<size_t>(t[0])], b = pts[static_cast<size_t>(t[1])], c = pts[static_cast<size_t>(t[2])];
    double ar = triArea(a, b, c);
    EXPECT_GE(ar, -1e-12) << what;
    sum += ar;
    if (ar > 1e-9 * std::abs(p.area())) {
      Vec2 g{(a.X + b.X + c.X) / 3, (a.Y + b.Y + c.Y) / 3};
      EXPECT_TRUE(p.inside(g)) << what << ": triangle centroid " << g.X << "," << g.Y << " outside";
    }
  }
  EXPECT_NEAR(sum, p.area(), 1e-9 * std::abs(p.area()) + 1e-12) << what;
  size_t n = pts.size() + 2 * (p.rings.size() - 1) - 2;
  EXPECT_LE(tris.size(), n) << what;
}

// A random simple polygon: one point in each of n equal sectors around c (within the
// middle half of its sector, so that c stays well inside).
std::vector<Vec2> star(std::mt19937& rng, Vec2 c, double rmin, double rmax, int n, bool ccw) {
  std::uniform_real_distribution<double> jitter(0.25, 0.75), rad(rmin, rmax);
  std::vector<Vec2> r;
  for (int k = 0; k < n; k++) {
    double a = 2 * std::numbers::pi * (k + jitter(rng)) / n;
    double d = rad(rng);
    r.push_back({c.X + d * std::cos(a), c.Y + d * std::sin(a)});
  }
  if (!ccw) std::reverse(r.begin(), r.end());
  return r;
}

std::vector<Vec2> rect(double x0, double y0, double x1, double y1, bool ccw) {
  std::vector<Vec2> r{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  if (!ccw) std::reverse(r.begin(), r.end());
  return r;
}

// The polygons of a text: each material loop with the holes directly inside it.
std::vector<Poly> letterPolys(const TextOutline& o) {
  std::vector<Poly> out;
  for (size_t i = 0; i < o.Loops.size(); i++) {
    if (o.Loops[i].Depth % 2 != 0) continue;
    Poly p;
    p.rings.push_back(o.Loops[i].Pts);
    for (const Loop& h : o.Loops) {
      if (h.Parent == static_cast<int>(i) && h.Depth % 2 == 1) p.rings.push_back(h.Pts);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Triangle count and area sum of each polygon as mapbox earcut gives them.
std::vector<std::pair<size_t, double>> earcut(const std::vector<Poly>& polys) {
  std::ostringstream in;
  in.precision(17);
  for (const Poly& p : polys) {
    for (const auto& r : p.rings) {
      for (const Vec2& v : r) in << v.X << ' ' << v.Y << ' ';
      in << '\n';
    }
    in << '\n';
  }
  testkit::ProcessOptions opts;
  opts.input = in.str();
  auto r = testkit::runProcess({"/usr/bin/python3", std::string(TARVO_TESTDATA) + "/earcut.py"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<size_t, double>> out;
  std::istringstream s(r.out);
  size_t n;
  double a;
  while (s >> n >> a) out.push_back({n, a});
  EXPECT_EQ(out.size(), polys.size());
  return out;
}

void compareWithEarcut(const std::vector<Poly>& polys, const std::string& what) {
  auto theirs = earcut(polys);
  for (size_t i = 0; i < polys.size() && i < theirs.size(); i++) {
    auto ours = polys[i].triangulate();
    ASSERT_TRUE(ours) << what << " " << i << ": " << ours.error().text();
    expectTiles(polys[i], *ours, what + " " + std::to_string(i));
    EXPECT_NEAR(theirs[i].second, polys[i].area(), 1e-9 * polys[i].area()) << what << " " << i;
  }
}

const Font& font() {
  static const Font f = *LoadFont(*FetchFont(""));
  return f;
}

TEST(Triangulate, LettersOfTheFontAgreeWithEarcut) {
  std::string all;
  for (char c = '!'; c <= '~'; c++) all += c;
  for (double cap : {2.5, 10.0}) {
    auto o = font().Outlines(all, cap);
    ASSERT_TRUE(o) << o.error().text();
    compareWithEarcut(letterPolys(*o), "letters at " + std::to_string(cap));
  }
}

TEST(Triangulate, RandomSimplePolygonsAgreeWithEarcut) {
  std::mt19937 rng(24);
  std::vector<Poly> polys;
  for (int i = 0; i < 200; i++) {
    Poly p;
    p.rings.push_back(star(rng, {0, 0}, 8, 10, 12 + i % 40, true));
    int holes = i % 4;
    for (int h = 0; h < holes; h++) {
      double a = 2 * std::numbers::pi * h / 3;
      p.rings.push_back(star(rng, {4 * std::cos(a), 4 * std::sin(a)}, 0.3, 1.5, 3 + (i + h) % 12, false));
    }
    polys.push_back(std::move(p));
  }
  compareWithEarcut(polys, "random");
}

TEST(Triangulate, EdgeCases) {
  struct Case {
    std::string name;
    Poly poly;
    std::string err;     // empty: tiles the polygon
    size_t tris = 0;     // when tiling: this many triangles
  } cases[] = {
      {"square", {{rect(0, 0, 1, 1, true)}}, "", 2},
      {"square with square hole", {{rect(0, 0, 10, 10, true), rect(3, 3, 8, 7, false)}}, "", 8},
      {"two holes", {{rect(0, 0, 20, 10, true), rect(2, 2, 6, 8, false), rect(12, 2, 16, 8, false)}}, "", 14},
      {"hole sharing x", {{rect(0, 0, 20, 20, true), rect(5, 2, 10, 8, false), rect(5, 12, 10, 18, false)}}, "", 14},
      {"three collinear points", {{{{0, 0}, {1, 0}, {2, 0}}}}, "", 1},
      {"four collinear points", {{{{0, 0}, {1, 0}, {2, 0}, {3, 0}}}}, "engrave: ear clipping stuck with 4 vertices left"},
      {"collinear on a side", {{{{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}}}, "", 3},
      {"hole of two points", {{rect(0, 0, 10, 10, true), {{2, 2}, {3, 3}}}}, "engrave: degenerate hole"},
      {"ring of two points", {{{{0, 0}, {1, 0}}}}, "engrave: ring of 2 vertices"},
  };
  for (const Case& c : cases) {
    auto r = c.poly.triangulate();
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->size(), c.tris) << c.name;
    expectTiles(c.poly, *r, c.name);
  }
}

TEST(Triangulate, LastTriangleWithTwoEqualPointsIsDropped) {
  std::vector<Vec2> pts{{0, 0}, {1, 0}, {1, 0}};
  auto r = earClip({0, 1, 2}, [&](int i) { return pts[static_cast<size_t>(i)]; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->empty());
}

// The hole nearest the outer ring's right side is bridged there, and the bridge of the
// rightmost hole is an obstacle for the next.
TEST(Triangulate, BridgesRightmostHoleFirst) {
  std::vector<Vec2> pts{{0, 0}, {10, 0}, {10, 10}, {0, 10},   // outer
                        {8, 4}, {6, 4}, {6, 6}, {8, 6},       // right hole, clockwise
                        {4, 4.5}, {2, 4.5}, {2, 5.5}, {4, 5.5}};  // left hole
  auto at = [&](int i) { return pts[static_cast<size_t>(i)]; };
  std::vector<Seg> segs;
  auto bridged = bridgeHole({0, 1, 2, 3}, {4, 5, 6, 7}, segs, at);
  ASSERT_TRUE(bridged) << bridged.error().text();
  // The nearest pair is the hole's right corner (8,4) or (8,6) with the outer right side.
  EXPECT_EQ(bridged->second.first.X, 8);
  EXPECT_EQ(bridged->second.second.X, 10);
  EXPECT_EQ(bridged->first.size(), 4u + 4u + 2u);

  auto r = triangulateWithHoles({0, 1, 2, 3}, {{8, 9, 10, 11}, {4, 5, 6, 7}}, at);
  ASSERT_TRUE(r) << r.error().text();
  double sum = 0;
  for (const Tri& t : *r) sum += triArea(at(t[0]), at(t[1]), at(t[2]));
  EXPECT_NEAR(sum, 100 - 4 - 2, 1e-12);
}

TEST(Triangulate, Predicates) {
  // Segments crossing, touching at an end, touching along, and apart.
  struct Touch {
    Vec2 p1, p2, q1, q2;
    bool want;
  } touches[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, true},
      {{0, 0}, {2, 0}, {2, 0}, {3, 1}, true},
      {{0, 0}, {2, 0}, {1, 0}, {1, 1}, true},
      {{0, 0}, {2, 0}, {1, 0}, {3, 0}, true},
      {{0, 0}, {2, 0}, {3, 0}, {4, 0}, false},
      {{0, 0}, {2, 0}, {0, 1}, {2, 1}, false},
      {{0, 0}, {2, 2}, {3, 3}, {4, 5}, false},
  };
  for (const Touch& t : touches) {
    EXPECT_EQ(segsTouch(t.p1, t.p2, t.q1, t.q2), t.want) << t.q1.X << "," << t.q1.Y;
    EXPECT_EQ(segsTouch(t.q1, t.q2, t.p1, t.p2), t.want) << t.q1.X << "," << t.q1.Y;
  }
  // A segment ending on an obstacle's end is still visible: it is shortened first.
  std::vector<Seg> segs{{{1, 0}, {1, 2}}};
  EXPECT_TRUE(visible(segs, {0, 0}, {1, 0}));
  EXPECT_FALSE(visible(segs, {0, 1}, {2, 1}));
  // Convex corner: strictly left of both edges; reflex: of either.
  EXPECT_TRUE(locallyInside({0, 0}, {1, 0}, {1, 1}, {0.5, 0.5}));
  EXPECT_FALSE(locallyInside({0, 0}, {1, 0}, {1, 1}, {2, 0.5}));
  EXPECT_TRUE(locallyInside({1, 1}, {1, 0}, {0, 0}, {2, 0.5}));
  EXPECT_FALSE(locallyInside({1, 1}, {1, 0}, {0, 0}, {0.5, 0.5}));
}

}  // namespace
}  // namespace tarvo::engrave
