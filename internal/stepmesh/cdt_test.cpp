#include "internal/stepmesh/cdt.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {
namespace {

using Outline = std::vector<Pt2>;  // closed: the last point joins the first

// What the face cutter does: every boundary point, every segment, restore, mark.
struct Built {
  Cdt cdt;
  std::vector<std::vector<int32_t>> ids;  // point indices of each outline
};

Built build(const std::vector<Outline>& outlines, const std::vector<Pt2>& loose = {}) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  size_t n = loose.size();
  for (const auto& o : outlines) {
    n += o.size();
    for (Pt2 p : o) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
  }
  for (Pt2 p : loose) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
  Built b{Cdt(n, x0, y0, x1, y1), {}};
  for (const auto& o : outlines) {
    auto& ids = b.ids.emplace_back();
    for (Pt2 p : o) ids.push_back(b.cdt.insertBoundary(p.x, p.y));
  }
  for (Pt2 p : loose) b.cdt.insertBoundary(p.x, p.y);
  for (const auto& ids : b.ids) {
    for (size_t i = 0; i < ids.size(); ++i) b.cdt.constrain(ids[i], ids[(i + 1) % ids.size()]);
  }
  b.cdt.restore();
  b.cdt.markInside();
  return b;
}

// Even-odd test of a point against the outlines, on exact orientations.
bool insideOutlines(const std::vector<Outline>& outlines, Pt2 c) {
  bool in = false;
  for (const auto& o : outlines) {
    for (size_t i = 0; i < o.size(); ++i) {
      Pt2 p = o[i], q = o[(i + 1) % o.size()];
      if (p.y <= c.y && c.y < q.y && orient(p, q, c) > 0) in = !in;
      if (q.y <= c.y && c.y < p.y && orient(p, q, c) < 0) in = !in;
    }
  }
  return in;
}

double area(Pt2 a, Pt2 b, Pt2 c) { return ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x)) / 2; }

double outlineArea(const std::vector<Outline>& outlines) {
  double s = 0;
  for (const auto& o : outlines) {
    double a = 0;
    for (size_t i = 0; i < o.size(); ++i) {
      Pt2 p = o[i], q = o[(i + 1) % o.size()];
      a += p.x * q.y - q.x * p.y;
    }
    s += a / 2;  // holes run clockwise
  }
  return s;
}

// Every property the face cutter relies on.
void checkTriangulation(const Built& b, const std::vector<Outline>& outlines) {
  const auto& pts = b.cdt.pts();
  const auto& tris = b.cdt.tris();
  std::set<std::pair<int32_t, int32_t>> constrained;
  double inArea = 0;
  int notDelaunay = 0, badLinks = 0, wrongSide = 0;
  for (size_t i = 0; i < tris.size(); ++i) {
    const CdtTri& t = tris[i];
    ASSERT_GT(orient(pts[t.v[0]], pts[t.v[1]], pts[t.v[2]]), 0) << "triangle " << i;
    for (int k = 0; k < 3; ++k) {
      int32_t u = t.n[k];
      int32_t p = t.v[(k + 1) % 3], q = t.v[(k + 2) % 3];
      if (t.c[k]) constrained.insert({std::min(p, q), std::max(p, q)});
      if (u == -1) continue;
      int j = tris[u].back(static_cast<int32_t>(i));
      if (j < 0 || tris[u].c[j] != t.c[k]) {
        ++badLinks;
        continue;
      }
      if (!t.c[k] && incircle(pts[t.v[0]], pts[t.v[1]], pts[t.v[2]], pts[tris[u].v[j]]) > 0) ++notDelaunay;
    }
    bool super = t.v[0] < 3 || t.v[1] < 3 || t.v[2] < 3;
    if (super) {
      EXPECT_FALSE(t.in);
    }
    Pt2 c{(pts[t.v[0]].x + pts[t.v[1]].x + pts[t.v[2]].x) / 3, (pts[t.v[0]].y + pts[t.v[1]].y + pts[t.v[2]].y) / 3};
    if (!super && t.in != insideOutlines(outlines, c)) ++wrongSide;
    if (t.in) inArea += area(pts[t.v[0]], pts[t.v[1]], pts[t.v[2]]);
  }
  EXPECT_EQ(badLinks, 0);
  EXPECT_EQ(notDelaunay, 0);
  EXPECT_EQ(wrongSide, 0);
  double want = outlineArea(outlines);
  EXPECT_NEAR(inArea, want, 1e-9 * std::max(1.0, std::fabs(want)));

  // Every outline segment is a chain of constrained edges through the points on it.
  int missing = 0;
  for (const auto& ids : b.ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      int32_t a = ids[i], c = ids[(i + 1) % ids.size()];
      if (a == c) continue;
      Pt2 A = pts[a], C = pts[c];
      std::vector<std::pair<double, int32_t>> on;
      for (size_t p = 3; p < pts.size(); ++p) {
        Pt2 P = pts[p];
        double t = ((P.x - A.x) * (C.x - A.x) + (P.y - A.y) * (C.y - A.y));
        double len = (C.x - A.x) * (C.x - A.x) + (C.y - A.y) * (C.y - A.y);
        if (orient(A, C, P) == 0 && t >= 0 && t <= len) on.push_back({t, static_cast<int32_t>(p)});
      }
      std::sort(on.begin(), on.end());
      for (size_t k = 0; k + 1 < on.size(); ++k) {
        int32_t p = on[k].second, q = on[k + 1].second;
        if (!constrained.contains({std::min(p, q), std::max(p, q)})) ++missing;
      }
    }
  }
  EXPECT_EQ(missing, 0);
}

Outline square(double x0, double y0, double size, bool clockwise = false) {
  Outline o{{x0, y0}, {x0 + size, y0}, {x0 + size, y0 + size}, {x0, y0 + size}};
  if (clockwise) std::reverse(o.begin(), o.end());
  return o;
}

// A closed outline with n points along each side of a square.
Outline denseSquare(double x0, double y0, double size, int n, bool clockwise = false) {
  Outline o;
  for (int side = 0; side < 4; ++side) {
    for (int i = 0; i < n; ++i) {
      double t = size * i / n;
      Pt2 p = side == 0 ? Pt2{x0 + t, y0} : side == 1 ? Pt2{x0 + size, y0 + t}
              : side == 2 ? Pt2{x0 + size - t, y0 + size} : Pt2{x0, y0 + size - t};
      o.push_back(p);
    }
  }
  if (clockwise) std::reverse(o.begin(), o.end());
  return o;
}

TEST(Cdt, PointSetsWithOutlines) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);

  struct Case {
    const char* name;
    std::vector<Outline> outlines;
    std::vector<Pt2> loose;
  };
  std::vector<Case> cases;

  {  // random points inside a square with a square hole
    Case c{"random with hole", {denseSquare(0, 0, 100, 25), denseSquare(30, 30, 40, 10, true)}, {}};
    for (int i = 0; i < 3000; ++i) c.loose.push_back({1 + u(rng) * 98, 1 + u(rng) * 98});
    cases.push_back(c);
  }
  {  // a grid: every cell's corners are cocircular
    Case c{"grid", {denseSquare(0, 0, 10, 40)}, {}};
    for (int i = 1; i < 40; ++i) {
      for (int j = 1; j < 40; ++j) c.loose.push_back({i * 0.25, j * 0.25});
    }
    cases.push_back(c);
  }
  {  // lattice points of one circle (x^2 + y^2 = 65^2), all exactly cocircular, and the centre
    Outline ring;
    std::vector<Pt2> q1;
    for (int x = 0; x <= 65; ++x) {
      for (int y = 1; y <= 65; ++y) {
        if (x * x + y * y == 65 * 65) q1.push_back({double(x), double(y)});
      }
    }
    std::vector<Pt2> all;
    for (int r = 0; r < 4; ++r) {
      for (Pt2 p : q1) { all.push_back(r == 0 ? p : r == 1 ? Pt2{-p.y, p.x} : r == 2 ? Pt2{-p.x, -p.y} : Pt2{p.y, -p.x});
      }
    }
    std::sort(all.begin(), all.end(), [](Pt2 a, Pt2 b) { return std::atan2(a.y, a.x) < std::atan2(b.y, b.x); });
    ASSERT_GE(all.size(), 32u);
    Case c{"cocircular", {all}, {{0, 0}, {13, 0}, {0, -13}}};
    cases.push_back(c);
  }
  {  // two squares touching at a corner, and a hole touching its outline at a vertex
    Case c{"touching", {square(0, 0, 10), square(10, 10, 10), {{20, 0}, {40, 0}, {40, 10}, {20, 10}},
                        {{20, 0}, {25, 5}, {30, 2}}},
           {}};
    // the last outline is a triangular hole (clockwise) touching the rectangle at (20, 0)
    cases.push_back(c);
  }
  {  // grid-aligned outline with collinear points on it and points on its edges
    Case c{"collinear", {{{0, 0}, {4, 0}, {8, 0}, {8, 8}, {0, 8}}}, {{2, 0}, {6, 0}, {0, 4}, {4, 4}, {4, 8}}};
    cases.push_back(c);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&] {
      auto r = guard([&] { return build(c.outlines, c.loose); });
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
      return r;
    };
    auto first = run();
    if (!first) continue;
    checkTriangulation(*first, c.outlines);
    auto second = run();
    ASSERT_TRUE(second);
    ASSERT_EQ(first->cdt.tris().size(), second->cdt.tris().size());
    for (size_t i = 0; i < first->cdt.tris().size(); ++i) {
      const auto &a = first->cdt.tris()[i], &b = second->cdt.tris()[i];
      ASSERT_TRUE(a.v == b.v && a.n == b.n && a.c == b.c && a.in == b.in) << "triangle " << i;
    }
  }
}

// Outlines from random points, crossing or not, on a coarse grid (so that points fall
// on each other's segments) and in general position: each gives a triangulation with
// every property above or one of the triangulation's sentences, never a crash or a hang.
TEST(Cdt, RandomOutlinesSucceedOrRefuse) {
  std::mt19937_64 rng(11);
  const std::set<std::string> sentences = {
      "a face's outline lies outside the space it is cut in", "a face could not be cut into triangles",
      "a face's outline crosses itself", "a face's outline could not be put into its triangles"};
  int built = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    bool grid = round % 2 == 0;
    std::uniform_int_distribution<int> coord(0, grid ? 8 : 1000000);
    std::uniform_int_distribution<int> count(3, 12);
    Outline o;
    int n = count(rng);
    for (int i = 0; i < n; ++i) o.push_back({coord(rng) * 1.0, coord(rng) * 1.0});
    auto r = guard([&] { return build({o}); });
    if (r) {
      ++built;
      const auto& tris = r->cdt.tris();
      for (const auto& t : tris) {
        ASSERT_GT(orient(r->cdt.pts()[t.v[0]], r->cdt.pts()[t.v[1]], r->cdt.pts()[t.v[2]]), 0);
      }
    } else {
      ++refused;
      EXPECT_TRUE(sentences.contains(r.error().text())) << r.error().text();
    }
  }
  EXPECT_GT(built, 0);
  EXPECT_GT(refused, 0);
}

TEST(Cdt, Operations) {
  Cdt cdt(4, 0, 0, 10, 10);
  int32_t a = cdt.insertBoundary(0, 0), b = cdt.insertBoundary(10, 0), c = cdt.insertBoundary(10, 10),
          d = cdt.insertBoundary(0, 10);
  EXPECT_EQ(cdt.insertBoundary(10, 0), b);  // the same place adds nothing
  EXPECT_EQ(cdt.pts().size(), 7u);

  cdt.constrain(a, a);
  cdt.constrain(a, b);  // already an edge: only flagged
  cdt.constrain(b, c);
  cdt.constrain(c, d);
  cdt.constrain(d, a);
  size_t before = cdt.tris().size();
  // A point on the constrained edge a-b splits it: two triangles more, both halves flagged.
  int32_t m = cdt.insertBoundary(5, 0);
  EXPECT_EQ(cdt.tris().size(), before + 2);
  int halves = 0;
  for (const auto& t : cdt.tris()) {
    for (int k = 0; k < 3; ++k) {
      int32_t p = t.v[(k + 1) % 3], q = t.v[(k + 2) % 3];
      if (t.c[k] && ((p == m && (q == a || q == b)) || (q == m && (p == a || p == b)))) ++halves;
    }
  }
  EXPECT_EQ(halves, 4);  // two edges, each flagged on both sides

  auto [t, where] = cdt.locate(5, 0);
  EXPECT_EQ(cdt.tris()[t].v[where - 3], m);
  // A segment through a point is cut there: a diagonal through the centre.
  int32_t centre = cdt.insertBoundary(5, 5);
  cdt.constrain(a, c);
  auto on = [&](int32_t p, int32_t q) {
    for (const auto& tr : cdt.tris()) {
      for (int k = 0; k < 3; ++k) {
        int32_t x = tr.v[(k + 1) % 3], y = tr.v[(k + 2) % 3];
        if (tr.c[k] && ((x == p && y == q) || (x == q && y == p))) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(on(a, centre));
  EXPECT_TRUE(on(centre, c));
  EXPECT_FALSE(on(a, c));
}

TEST(Cdt, Refusals) {
  double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* want;
  };
  std::vector<Case> cases = {
      {"crossing outlines",
       [] { build({square(0, 0, 10), square(5, 5, 10)}); }, "a face's outline crosses itself"},
      {"bow tie", [] { build({{{0, 0}, {10, 10}, {10, 0}, {0, 10}}}); }, "a face's outline crosses itself"},
      {"not a number", [&] { Cdt c(1, 0, 0, 1, 1); c.insertBoundary(nan, 0); }, "a face could not be cut into triangles"},
      {"infinite point", [&] { Cdt c(1, 0, 0, 1, 1); c.insertBoundary(0, inf); }, "a face could not be cut into triangles"},
      {"infinite box", [&] { Cdt c(1, 0, 0, inf, 1); }, "a face could not be cut into triangles"},
      {"huge box", [&] { Cdt c(1, -1e308, 0, 1e308, 1); }, "a face could not be cut into triangles"},
      {"far outside", [&] { Cdt c(1, 0, 0, 1, 1); c.insertBoundary(1e9, 1e9); },
       "a face's outline lies outside the space it is cut in"},
  };
  for (const auto& c : cases) {
    auto r = guard(c.run);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::stepmesh
