// Faces cut over shared boundary vertices: closed solids made of a few faces must come
// out closed, consistently oriented and of the right volume; the store's budget and
// the cutter's refusals.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/stepmesh/builder.h"
#include "internal/stepmesh/cut.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/splineface.h"

namespace tarvo::stepmesh {
namespace {

Placement frame(Vec3 o, Vec3 z) { return makePlacement(z, std::nullopt, o); }

// A circle of radius r at height h about the z axis, sampled with the reader's step.
std::vector<uint32_t> ring(Store& st, double r, double h, bool reverse = false) {
  int n = countOf(2 * kPi / arcStep(r), 3, 100000);
  std::vector<uint32_t> ids;
  for (int i = 0; i < n; ++i) {
    double a = 2 * kPi * i / n;
    ids.push_back(st.addVert({r * std::cos(a), r * std::sin(a), h}));
  }
  if (reverse) std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<uint32_t> reversed(std::vector<uint32_t> v) {
  std::reverse(v.begin(), v.end());
  return v;
}

// Every directed edge once and its reverse once: closed and consistently oriented.
bool closedAndOriented(const Store& st) {
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (size_t i = 0; i < st.tris.size(); i += 3) {
    for (int k = 0; k < 3; ++k) ++edges[{st.tris[i + k], st.tris[i + (k + 1) % 3]}];
  }
  for (const auto& [e, n] : edges) {
    if (n != 1) return false;
    auto back = edges.find({e.second, e.first});
    if (back == edges.end() || back->second != 1) return false;
  }
  return !edges.empty();
}

double volume(const Store& st) {
  double v = 0;
  for (size_t i = 0; i < st.tris.size(); i += 3) {
    Vec3 a = st.verts[st.tris[i]], b = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
    v += a.Dot(b.Cross(c)) / 6;
  }
  return v;
}

TEST(Store, EmitAndBudget) {
  Budget b{1};
  Store st(b);
  EXPECT_EQ(st.addVert({1, 2, 3}), 0u);
  EXPECT_EQ(st.addVert({1, 2, 3}), 1u);  // never merged
  st.emit(4, 4, 7);
  EXPECT_TRUE(st.tris.empty());
  EXPECT_EQ(b.left, 1);
  st.emit(0, 1, 2);
  EXPECT_EQ(b.left, 0);
  auto r = guard([&] { st.emit(0, 1, 2); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the part would need more than 6000000 triangles; it is too detailed for tarvo to cut");
  EXPECT_EQ(st.tris.size(), 3u);
}

TEST(Cut, PlaneWithHole) {
  Budget b;
  Store st(b);
  auto outer = ring(st, 10, 0), inner = ring(st, 4, 0, true);
  Plane plane(frame({0, 0, 0}, {0, 0, 1}));
  cut(plane, st, {outer, inner}, true);
  double area = 0;
  for (size_t i = 0; i < st.tris.size(); i += 3) {
    Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
    Vec3 n = bb.Sub(a).Cross(c.Sub(a));
    EXPECT_GT(n.Z, 0);  // facing along the normal, as the sense says
    area += n.Len() / 2;
  }
  EXPECT_NEAR(area, kPi * (100 - 16), 0.5);
  EXPECT_EQ(st.verts.size(), outer.size() + inner.size());  // a plane gets no interior points
}

TEST(Cut, ClosedCylinder) {
  // A band bridged between two wrapped outlines and two discs, over shared rings.
  for (bool flipNormals : {false, true}) {
    Budget b;
    Store st(b);
    const double r = 5, h = 8;
    auto bottom = ring(st, r, 0), top = ring(st, r, h);
    Cylinder cyl(frame({0, 0, 0}, {0, 0, flipNormals ? -1.0 : 1.0}), r);
    cut(cyl, st, {bottom, reversed(top)}, true);
    Plane low(frame({0, 0, 0}, {0, 0, flipNormals ? 1.0 : -1.0}));
    Plane high(frame({0, 0, h}, {0, 0, 1}));
    cut(low, st, {reversed(bottom)}, !flipNormals);
    cut(high, st, {top}, true);
    EXPECT_TRUE(closedAndOriented(st)) << flipNormals;
    EXPECT_NEAR(volume(st), kPi * r * r * h, 0.01 * kPi * r * r * h) << flipNormals;
  }
}

// The farthest any triangle lies from a sphere about the origin, measured at its
// centre, the middles of its sides and three points between: a triangle may lie on the
// sphere at its centre and bow off it along a side.
double farthestFromSphere(const Store& st, double r) {
  static const double w[][3] = {{1. / 3, 1. / 3, 1. / 3}, {.5, .5, 0}, {0, .5, .5}, {.5, 0, .5},
                                {2. / 3, 1. / 6, 1. / 6}, {1. / 6, 2. / 3, 1. / 6}, {1. / 6, 1. / 6, 2. / 3}};
  double worst = 0;
  for (size_t i = 0; i < st.tris.size(); i += 3) {
    const Vec3 a = st.verts[st.tris[i]], b = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
    for (const auto& k : w) worst = std::max(worst, std::fabs(a.Mul(k[0]).Add(b.Mul(k[1])).Add(c.Mul(k[2])).Len() - r));
  }
  return worst;
}

TEST(Cut, SphereFromTwoCaps) {
  Budget b;
  Store st(b);
  const double r = 7;
  auto equator = ring(st, r, 0);
  Sphere sphere(frame({0, 0, 0}, {0, 0, 1}), r);
  cut(sphere, st, {equator}, true);            // the upper cap, closed at the north pole
  cut(sphere, st, {reversed(equator)}, true);  // the lower one
  EXPECT_TRUE(closedAndOriented(st));
  EXPECT_NEAR(volume(st), 4.0 / 3 * kPi * r * r * r, 0.01 * 4.0 / 3 * kPi * r * r * r);
  // Every triangle within the tolerance of the sphere, where it is widest too: the
  // sampling alone leaves a third of them farther.
  EXPECT_LE(farthestFromSphere(st, r), kChordTol * 1.05);
}

// Two halves of a sphere split by a great circle through both poles, sampled so that
// no sample falls on a pole, with a vertex at each pole between two samples (as the
// shell mesher splits such an edge): each half's outline runs up to each pole and away.
TEST(Cut, SphereCutThroughItsPoles) {
  Budget b;
  Store st(b);
  const double r = 30;
  std::vector<uint32_t> meridian;
  const int n = 2 * static_cast<int>(std::ceil(kPi / arcStep(r))) + 1;  // odd: no sample on a pole
  std::vector<double> angles{kPi / 2, 3 * kPi / 2};
  for (int i = 0; i < n; ++i) angles.push_back(2 * kPi * (i + 0.5) / n);
  std::sort(angles.begin(), angles.end());
  for (double a : angles) meridian.push_back(st.addVert({r * std::cos(a), 0, r * std::sin(a)}));
  Sphere sphere(frame({0, 0, 0}, {0, 0, 1}), r);
  cut(sphere, st, {meridian}, true);
  cut(sphere, st, {reversed(meridian)}, true);
  EXPECT_TRUE(closedAndOriented(st));
  double want = 4.0 / 3 * kPi * r * r * r;
  EXPECT_NEAR(volume(st), want, 0.002 * want);
  EXPECT_LE(farthestFromSphere(st, r), kChordTol * 1.05);
}

// A sphere of radius r about the origin as a rational B-spline: a circle of nine
// points round z along u, half a circle from the south pole to the north along v.
std::shared_ptr<const Surface> splineSphere(double r) {
  const double w = std::sqrt(0.5);
  const std::pair<double, double> round[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}};
  const std::pair<double, double> up[] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}};  // radius, height
  std::vector<Vec3> pts;
  std::vector<double> wts;
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 5; ++j) {
      pts.push_back({r * up[j].first * round[i].first, r * up[j].first * round[i].second, r * up[j].second});
      wts.push_back((i % 2 == 0 ? 1 : w) * (j % 2 == 0 ? 1 : w));
    }
  }
  return std::make_shared<SplineFace>(std::make_shared<BSplineSurface>(
      makeAxis(2, 9, {0, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1}), makeAxis(2, 5, {0, 0, 0, 0.5, 0.5, 1, 1, 1}),
      pts, wts));
}

// A sphere with a hole a twentieth of a millimetre wide beside its pole (a centre
// drill's point), as a sphere and as a spline: its face runs from the equator up to the
// hole, beside the pole but not up to it, one outline round both and along a seam that
// turns five eighths round as it rises. Flattened so that u shrinks with the radius
// round the axis, the plane squeezed the rows beside the hole from either side of the
// face's middle onto each other, and the triangles there turned against the parameters
// (the sphere refused as straying 0.02 mm, the spline as folding over itself). Every
// triangle lies within the tolerance, and the face has its area.
TEST(Cut, FaceBesideAPole) {
  const double r = 60, hole = 0.025, top = std::acos(hole / r);
  const Sphere sphere(frame({0, 0, 0}, {0, 0, 1}), r);
  const struct {
    const char* name;
    std::shared_ptr<const Surface> s;
  } surfaces[] = {{"sphere", std::make_shared<Sphere>(sphere)}, {"spline", splineSphere(r)}};
  for (const auto& [name, s] : surfaces) {
    SCOPED_TRACE(name);
    Budget b;
    Store st(b);
    // Round the equator from the seam's foot, up the seam, round the hole the other way
    // from the seam's head, and back down the seam.
    std::vector<uint32_t> loop = ring(st, r, 0), seam, round;
    for (int i = 1; i < 2000; ++i) seam.push_back(st.addVert(sphere.at(1.25 * kPi * i / 2000, top * i / 2000)));
    const int n = countOf(2 * kPi / arcStep(hole), 3, 100000);
    for (int i = 0; i < n; ++i) round.push_back(st.addVert(sphere.at(1.25 * kPi - 2 * kPi * i / n, top)));
    loop.push_back(loop.front());
    loop.insert(loop.end(), seam.begin(), seam.end());
    loop.insert(loop.end(), round.begin(), round.end());
    loop.push_back(round.front());
    loop.insert(loop.end(), seam.rbegin(), seam.rend());
    auto dome = guard([&] { cut(*s, st, {loop}, true); });
    if (!dome) {
      ADD_FAILURE() << dome.error().text();
      continue;
    }
    EXPECT_LE(farthestFromSphere(st, r), kChordTol * 1.05);
    double area = 0;
    for (size_t i = 0; i < st.tris.size(); i += 3) {
      Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
      area += bb.Sub(a).Cross(c.Sub(a)).Len() / 2;
    }
    const double want = 2 * kPi * r * r * std::sin(top);
    EXPECT_NEAR(area, want, 0.001 * want);
  }
}

// The end of a tube rounded off by half a sphere, written as the sphere's face beyond
// a circle that passes 0.024 mm beside both poles, with a pin hole at its tip (as the
// feet of trj4_s1-ai-214.stp are): in its parameters the circle bounds the other half,
// and that half was cut, the hole left outside it, a closed solid of the wrong shape.
// The face lies beyond the circle, round the hole, its outlines run as that side says
// for either sense.
TEST(Cut, SphereFaceBeyondACircleBesideItsPoles) {
  const double r = 9, off = 0.024, hole = 0.02;
  const Sphere sphere(frame({0, 0, 0}, {0, 0, 1}), r);
  for (bool sense : {true, false}) {
    SCOPED_TRACE(sense);
    Budget b;
    Store st(b);
    // The circle in the plane x = off, and the hole round the tip at x = -r.
    const double rc = std::sqrt(r * r - off * off), xh = -std::sqrt(r * r - hole * hole);
    const int n = countOf(2 * kPi / arcStep(rc), 3, 100000), m = countOf(2 * kPi / arcStep(hole), 3, 100000);
    std::vector<uint32_t> circle, tip;
    for (int i = 0; i < n; ++i) circle.push_back(st.addVert({off, rc * std::cos(2 * kPi * i / n), rc * std::sin(2 * kPi * i / n)}));
    for (int i = 0; i < m; ++i) tip.push_back(st.addVert({xh, -hole * std::cos(2 * kPi * i / m), hole * std::sin(2 * kPi * i / m)}));
    auto r1 = guard([&] { cut(sphere, st, sense ? std::vector{reversed(circle), reversed(tip)} : std::vector{circle, tip}, sense); });
    ASSERT_TRUE(r1) << r1.error().text();
    double area = 0, beyond = 0;
    for (size_t i = 0; i < st.tris.size(); i += 3) {
      Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
      double t = bb.Sub(a).Cross(c.Sub(a)).Len() / 2;
      area += t;
      if (a.X + bb.X + c.X < 3 * off) beyond += t;
    }
    const double want = 2 * kPi * r * (r + off);
    EXPECT_NEAR(area, want, 0.002 * want);
    EXPECT_NEAR(beyond, area, 1e-9 * area);
    EXPECT_LE(farthestFromSphere(st, r), kChordTol * 1.05);
  }
}

// An eighth of a sphere, down two meridians from its pole to the equator, and the rest
// of the sphere beside it, from the one outline run either way, each started at every
// one of its points: the rest goes round the surface and closes at the other pole down
// a meridian drawn where it meets no side of the outline. Drawn from a point of a
// meridian edge, it lay along that edge, and the outline seemed to cross itself.
TEST(Cut, EighthOfASphereAndTheRest) {
  const double r = 10;
  const int n = countOf(kPi / 2 / arcStep(r), 3, 100000);
  Sphere sphere(frame({0, 0, 0}, {0, 0, 1}), r);
  std::vector<Vec3> corners;  // the pole, down the meridian at 0, along the equator, up the one at 90 degrees
  corners.push_back({0, 0, r});
  for (int i = 1; i <= n; ++i) corners.push_back(sphere.at(0, kPi / 2 * (n - i) / n));
  for (int i = 1; i <= n; ++i) corners.push_back(sphere.at(kPi / 2 * i / n, 0));
  for (int i = 1; i < n; ++i) corners.push_back(sphere.at(kPi / 2, kPi / 2 * i / n));
  // From the pole, the meridian edge below it, the corners on the equator, a point
  // between them, and the meridian edge back up to the pole.
  for (int start : {0, 1, n, n + 1, 2 * n, 2 * n + 1, 3 * n - 1}) {
    SCOPED_TRACE(start);
    Budget b;
    Store st(b);
    std::vector<uint32_t> loop;
    for (size_t i = 0; i < corners.size(); ++i) loop.push_back(st.addVert(corners[(static_cast<size_t>(start) + i) % corners.size()]));
    ASSERT_TRUE(guard([&] { cut(sphere, st, {loop}, true); })) << "the eighth";
    const size_t eighth = st.tris.size();
    auto rest = guard([&] { cut(sphere, st, {reversed(loop)}, true); });
    ASSERT_TRUE(rest) << rest.error().text();
    EXPECT_GT(st.tris.size(), 4 * eighth);
    EXPECT_TRUE(closedAndOriented(st));
    const double want = 4.0 / 3 * kPi * r * r * r;
    EXPECT_NEAR(volume(st), want, 0.002 * want);
    EXPECT_LE(farthestFromSphere(st, r), kChordTol * 1.05);
  }
}

// A sphere written as a rational spline (as a sphere converted to one is), cut by one
// circle into the face above it and the face below, each closed at its pole: the
// circle on the equator, below it and above it, and 75 to 80 degrees up (a cap 2 mm
// across on the smaller sphere), started on the patch's seam, a third of the way round
// or a little before the seam. A face that runs past the end of the domain had its
// inside samples stop at that end (refused as straying tens of millimetres), and its
// triangles across the seam measured against the surface on the wrong side of it
// (0.02 mm); sampled on past it, the rows beside the pole crowded their points, and the
// triangles between them folded. The small cap, flattened with u along a line, split
// into slivers beside its pole that turned over on the sphere, and points put in to
// mend it landed on the pole (refused as straying 0.02 to 0.27 mm): it is cut once more
// about its pole. The two faces make the sphere.
TEST(Cut, SplineSphereCutByOneCircle) {
  const std::pair<double, double> circles[] = {{10, 0}, {10, -0.3}, {10, 0.5}, {10, 1.3}, {10, 1.4},
                                               {60, 0}, {60, -0.3}, {60, 0.5}};  // radius, latitude
  for (const auto& [r, lat] : circles) {
    for (double start : {0.0, 2 * kPi / 3, 6.0}) {
      SCOPED_TRACE(fmt::format("r {} at {} from {}", r, lat, start));
      auto s = splineSphere(r);
      Budget b;
      Store st(b);
      const double rc = r * std::cos(lat), h = r * std::sin(lat);
      const int n = countOf(2 * kPi / arcStep(rc), 3, 100000);
      std::vector<uint32_t> circle;
      for (int i = 0; i < n; ++i) {
        const double a = start + 2 * kPi * i / n;
        circle.push_back(st.addVert({rc * std::cos(a), rc * std::sin(a), h}));
      }
      for (bool below : {false, true}) {
        auto res = guard([&] { cut(*s, st, {below ? reversed(circle) : circle}, true); });
        ASSERT_TRUE(res) << (below ? "below: " : "above: ") << res.error().text();
      }
      EXPECT_TRUE(closedAndOriented(st));
      const double want = 4.0 / 3 * kPi * r * r * r;
      EXPECT_NEAR(volume(st), want, 0.002 * want);
      EXPECT_LE(farthestFromSphere(st, r), kChordTol * 1.05);
    }
  }
}

// A sphere whole (a face bounded only by its seam, as OCCT writes one converted to a
// spline) is a grid from pole to pole, as fine as the tolerance needs. The spline's
// pole rows, one point scattered by rounding, seemed to turn at every step: each row
// took 20,000 points, and the sphere of radius 60 5.7 million triangles.
TEST(Cut, WholeSphereAsAGrid) {
  const double r = 60;
  const struct {
    const char* name;
    std::shared_ptr<const Surface> s;
  } surfaces[] = {{"sphere", std::make_shared<Sphere>(frame({0, 0, 0}, {0, 0, 1}), r)}, {"spline", splineSphere(r)}};
  for (const auto& [name, s] : surfaces) {
    SCOPED_TRACE(name);
    Budget b;
    Store st(b);
    ASSERT_TRUE(guard([&] { wholeGrid(*s, st, true); }));
    EXPECT_TRUE(closedAndOriented(st));
    const double want = 4.0 / 3 * kPi * r * r * r;
    EXPECT_NEAR(volume(st), want, 0.002 * want);
    EXPECT_LE(farthestFromSphere(st, r), kChordTol * 1.05);
    EXPECT_LT(st.tris.size() / 3, 200000u);  // about 80,000 keep the tolerance
  }
}

// A face whose two outlines go round its surface along v, not u: a quarter of a torus
// between two circles round its tube is bridged like a band round a cylinder. The same
// circles run the other way bound the other three quarters (cut between the circles as
// they unwrapped, that face was the quarter too).
TEST(Cut, BandRoundTheOtherParameter) {
  const double R = 20, r = 3;
  for (bool quarter : {true, false}) {
    SCOPED_TRACE(quarter ? "the quarter" : "the other three quarters");
    Budget b;
    Store st(b);
    auto tube = [&](double u, bool reverse) {
      std::vector<uint32_t> ids;
      int n = countOf(2 * kPi / arcStep(r), 3, 100000);
      for (int i = 0; i < n; ++i) {
        double a = 2 * kPi * i / n;
        Vec3 radial{std::cos(u), std::sin(u), 0};
        ids.push_back(st.addVert(radial.Mul(R + r * std::cos(a)).Add({0, 0, r * std::sin(a)})));
      }
      if (reverse) std::reverse(ids.begin(), ids.end());
      return ids;
    };
    Torus torus(frame({0, 0, 0}, {0, 0, 1}), R, r);
    // The face on the left of its outlines seen from outside the torus.
    auto r0 = tube(0, quarter), r1 = tube(kPi / 2, !quarter);
    ASSERT_TRUE(guard([&] { cut(torus, st, {r0, r1}, true); })) << "cut";
    double area = 0;
    for (size_t i = 0; i < st.tris.size(); i += 3) {
      Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
      area += bb.Sub(a).Cross(c.Sub(a)).Len() / 2;
    }
    double want = r * R * 2 * kPi * (quarter ? kPi / 2 : 3 * kPi / 2);
    EXPECT_NEAR(area, want, 0.005 * want);
  }
}

// A face of a cylinder with two windows, its outline round the cylinder along a seam
// used both ways, listed between the windows: each window goes by whole periods into
// the outline round it, wherever the file lists that outline. Put by the first window
// instead, the second once stood a period off, outside the face, and was cut as a patch
// of its own where it should have been a hole.
TEST(Cut, WindowsGoIntoTheOutlineRoundThem) {
  Budget b;
  Store st(b);
  const double r = 10, h = 20;
  Cylinder cyl(frame({0, 0, 0}, {0, 0, 1}), r);
  const int n = countOf(2 * kPi / arcStep(r), 3, 100000);
  std::vector<uint32_t> bottom, top, outer;
  for (int i = 0; i < n; ++i) {
    bottom.push_back(st.addVert(cyl.at(2 * kPi * i / n, 0)));
    top.push_back(st.addVert(cyl.at(2 * kPi * i / n, h)));
  }
  outer = bottom;
  outer.push_back(bottom[0]);  // round the bottom, up the seam, back round the top, down the seam
  outer.push_back(top[0]);
  for (int i = n - 1; i > 0; --i) outer.push_back(top[static_cast<size_t>(i)]);
  outer.push_back(top[0]);
  // A window of 0.4 by 4 round (u, v), against the outline's turn.
  auto window = [&](double u) {
    std::vector<uint32_t> ids;
    const int k = 20;
    for (int i = 0; i < k; ++i) ids.push_back(st.addVert(cyl.at(u - 0.2, 8 + 4.0 * i / k)));
    for (int i = 0; i < k; ++i) ids.push_back(st.addVert(cyl.at(u - 0.2 + 0.4 * i / k, 12)));
    for (int i = 0; i < k; ++i) ids.push_back(st.addVert(cyl.at(u + 0.2, 12 - 4.0 * i / k)));
    for (int i = 0; i < k; ++i) ids.push_back(st.addVert(cyl.at(u + 0.2 - 0.4 * i / k, 8)));
    return ids;
  };
  auto cutIt = guard([&] { cut(cyl, st, {window(1.0), outer, window(4.5)}, true); });
  ASSERT_TRUE(cutIt) << cutIt.error().text();
  double area = 0;
  for (size_t i = 0; i < st.tris.size(); i += 3) {
    Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
    Vec3 nrm = bb.Sub(a).Cross(c.Sub(a));
    area += nrm.Len() / 2;
    EXPECT_GT(nrm.Dot(a.Add(bb).Add(c).Mul(1.0 / 3).Sub({0, 0, a.Add(bb).Add(c).Z / 3})), 0);  // facing out
  }
  double want = 2 * kPi * r * h - 2 * (r * 0.4 * 4);
  EXPECT_NEAR(area, want, 0.002 * want);
}

// A band round a cylinder whose top outline has a notch at its seam, down to half the
// band's height and back, listed from the notch's top corner: the bridge from the
// bottom ring's first point to it ran up along the notch's edge, and the face was
// taken for the rest of the cylinder (refused as too detailed). Listed from anywhere,
// the band is cut with its notch.
TEST(Cut, BridgeClearOfTheOutline) {
  const double r = 5, h = 8, w = 0.3;
  Cylinder cyl(frame({0, 0, 0}, {0, 0, 1}), r);
  const int n = countOf(2 * kPi / arcStep(r), 3, 100000);
  std::vector<UV> notched{{0, h}};  // round the top against the bottom's turn, then down the notch and up its edge
  for (int i = 1; -2 * kPi * i / n > w - 2 * kPi; ++i) notched.push_back({-2 * kPi * i / n, h});
  for (int i = 0; i <= 4; ++i) notched.push_back({w, h - (h / 2) * i / 4});
  for (int i = 1; i < 4; ++i) notched.push_back({w - w * i / 4, h / 2});
  for (int i = 0; i < 4; ++i) notched.push_back({0, h / 2 + (h / 2) * i / 4});
  for (int start : {0, 3, static_cast<int>(notched.size()) - 6}) {
    SCOPED_TRACE(start);
    Budget b;
    Store st(b);
    auto bottom = ring(st, r, 0);
    std::vector<uint32_t> top;
    for (size_t i = 0; i < notched.size(); ++i) {
      UV q = notched[(static_cast<size_t>(start) + i) % notched.size()];
      top.push_back(st.addVert(cyl.at(q.u, q.v)));
    }
    auto cutIt = guard([&] { cut(cyl, st, {bottom, top}, true); });
    ASSERT_TRUE(cutIt) << cutIt.error().text();
    double area = 0;
    for (size_t i = 0; i < st.tris.size(); i += 3) {
      Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], c = st.verts[st.tris[i + 2]];
      area += bb.Sub(a).Cross(c.Sub(a)).Len() / 2;
    }
    const double want = 2 * kPi * r * h - r * w * h / 2;
    EXPECT_NEAR(area, want, 0.002 * want);
  }
}

// Half a cone between two rulings that meet at its apex, as a face whose outline runs
// half round the base circle, up one ruling to the apex and down the other. Whichever
// way its sense is written, it is that half: a sense written against the outline once
// took it round the apex the other way, round the whole cone, and refused it.
// A cone of radius 5 at z = 0 with its apex at z = -10 as a rational B-spline: the
// circle's nine points along one parameter, the apex and the rim along the other
// (alongV: the circle along v, as CATIA writes a conical spline; half: only the half
// from y = 0 round through y > 0, a patch that does not close on itself).
std::shared_ptr<const Surface> splineCone(double r, double h, bool alongV, bool half = false) {
  const double w = std::sqrt(0.5);
  const std::pair<double, double> dir[] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}};
  const int round = half ? 5 : 9;
  SplineAxis circle = half ? makeAxis(2, 5, {0, 0, 0, 0.5, 0.5, 1, 1, 1})
                           : makeAxis(2, 9, {0, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1});
  SplineAxis ruling = makeAxis(1, 2, {0, 0, 1, 1});
  std::vector<Vec3> pts;
  std::vector<double> wts;
  auto put = [&](int i, int j) {  // i round the circle, j from the apex to the rim
    auto [x, y] = dir[i];
    pts.push_back(j == 0 ? Vec3{0, 0, -h} : Vec3{r * x, r * y, 0});
    wts.push_back(i % 2 == 0 ? 1 : w);
  };
  for (int a = 0; a < (alongV ? 2 : round); ++a) {
    for (int b = 0; b < (alongV ? round : 2); ++b) alongV ? put(b, a) : put(a, b);
  }
  auto s = alongV ? std::make_shared<BSplineSurface>(ruling, circle, pts, wts)
                  : std::make_shared<BSplineSurface>(circle, ruling, pts, wts);
  return std::make_shared<SplineFace>(s);
}

// Half a cone between two rulings to its apex, whichever way its surface is written:
// the apex is a pole the face reaches along its whole row, not one point of the plane
// (there the ruling that arrives at it and the one that leaves it would be one line
// across the face's parameters, and the triangles between them stray off the cone),
// also on a spline of that half alone, which does not close round its axis
// (trj8_b1-ec-214.stp's drill points, once refused as straying 0.3 mm).
TEST(Cut, HalfConeUpToItsApex) {
  const double r = 5, h = 10;
  const struct {
    const char* name;
    std::shared_ptr<const Surface> s;
    bool half;
  } cases[] = {
      {"cone", std::make_shared<Cone>(frame({0, 0, 0}, {0, 0, 1}), r, std::atan(r / h)), false},
      {"spline, its angle along u", splineCone(r, h, false), false},
      {"spline, its angle along v", splineCone(r, h, true), false},
      {"spline of the half, its angle along v", splineCone(r, h, true, true), true},
  };
  for (const auto& c : cases) {
    for (auto [sense, side] : {std::pair{true, 1}, {false, 1}, {true, -1}, {false, -1}}) {
      if (c.half && side < 0) continue;
      SCOPED_TRACE(fmt::format("{}, sense {}, side {}", c.name, sense, side));
      Budget b;
      Store st(b);
      std::vector<uint32_t> outline;
      const int n = countOf(kPi / arcStep(r), 3, 100000);
      for (int i = 0; i <= n; ++i) {
        double a = side * kPi * i / n;
        outline.push_back(st.addVert({r * std::cos(a), r * std::sin(a), 0}));
      }
      // The ruling down to the apex with the points the reader puts on it where the
      // surface's parameters run askew along it, each halving the way left; the
      // outline starts on it, as the reader's may.
      std::vector<uint32_t> ruling;
      for (double t = 0.5; t > 1e-3; t /= 2) ruling.push_back(st.addVert({-r * t, 0, -h * (1 - t)}));
      ruling.push_back(st.addVert({0, 0, -h}));
      outline.insert(outline.begin(), ruling.begin(), ruling.end());
      auto cutIt = guard([&] { cut(*c.s, st, {outline}, sense); });
      ASSERT_TRUE(cutIt) << cutIt.error().text();
      double area = 0;
      for (size_t i = 0; i < st.tris.size(); i += 3) {
        Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], cc = st.verts[st.tris[i + 2]];
        area += bb.Sub(a).Cross(cc.Sub(a)).Len() / 2;
        EXPECT_GE(std::min({side * a.Y, side * bb.Y, side * cc.Y}), -1e-9);  // the half the outline bounds
      }
      double want = kPi * r * std::hypot(r, h) / 2;
      EXPECT_NEAR(area, want, 0.005 * want);
    }
  }
}

// Another surface in everything but how it inverts a point: what the stand-ins below
// change.
class InvertsOtherwise : public Surface {
 public:
  explicit InvertsOtherwise(const Surface& s) : s_(s) {}
  Vec3 at(double u, double v) const override { return s_.at(u, v); }
  int bridgePieces(UV a, UV b) const override { return s_.bridgePieces(a, b); }
  Pt2 flat(double u, double v, double s) const override { return s_.flat(u, v, s); }
  std::vector<UV> interior(Box b) const override { return s_.interior(b); }
  int meridianPieces(double d) const override { return s_.meridianPieces(d); }
  std::string_view name() const override { return s_.name(); }
  Vec3 normal(double u, double v) const override { return s_.normal(u, v); }
  std::pair<double, double> periods() const override { return s_.periods(); }
  std::optional<double> poleAt(Vec3 p) const override { return s_.poleAt(p); }
  std::vector<double> poleVs() const override { return s_.poleVs(); }
  double squash(Box b) const override { return s_.squash(b); }

 protected:
  const Surface& s_;
};

// A torus whose minor radius passes its major one crosses itself, and a face may lie
// on its inner sheet, where R + r cos v is negative. Read on the outer sheet alone (as
// the reader once read every torus) the face's outline lands millimetres from its edges,
// and the face is refused rather than cut there as a wrong solid. A file's own points may
// lie off their surface as far as the file's uncertainty: a plane's corner 0.05 mm off
// it is refused only where the file holds its points closer. A point whose search from
// the point before lands off the surface is searched afresh before the face is refused.
class OuterSheetOnly final : public InvertsOtherwise {
 public:
  explicit OuterSheetOnly(const Torus& t) : InvertsOtherwise(t), t_(t) {}
  UV invert(Vec3 p, std::optional<UV>) const override {
    Vec3 l = t_.pl.local(p);
    return {std::atan2(l.Y, l.X), std::atan2(l.Z, std::hypot(l.X, l.Y) - t_.R)};
  }

 private:
  const Torus& t_;
};

// A plane whose search from the point before ends a millimetre off, as a spline's may
// on another fold of its surface.
class Wandering final : public InvertsOtherwise {
 public:
  explicit Wandering(const Plane& p) : InvertsOtherwise(p) {}
  UV invert(Vec3 p, std::optional<UV> hint) const override {
    UV q = s_.invert(p, std::nullopt);
    return hint ? UV{q.u + 1, q.v} : q;
  }
};

// The outline of a patch of the surface along its four parameter lines.
std::vector<uint32_t> patchOutline(const Surface& s, Store& st, Box b) {
  std::vector<uint32_t> ids;
  const int n = 40;
  for (int i = 0; i < n; ++i) ids.push_back(st.addVert(s.at(b.u0 + (b.u1 - b.u0) * i / n, b.v0)));
  for (int i = 0; i < n; ++i) ids.push_back(st.addVert(s.at(b.u1, b.v0 + (b.v1 - b.v0) * i / n)));
  for (int i = 0; i < n; ++i) ids.push_back(st.addVert(s.at(b.u1 - (b.u1 - b.u0) * i / n, b.v1)));
  for (int i = 0; i < n; ++i) ids.push_back(st.addVert(s.at(b.u0, b.v1 - (b.v1 - b.v0) * i / n)));
  return ids;
}

// A plane flattened with its rows bent (y + c x^2): a side of an outline that runs
// askew is straight on the plane and straight between its ends in the flattening, but
// the line between them in the flattening is not the side itself, and inside samples
// between the two lie inside the outline in the flattening and beyond the side on the
// plane. Put in, the triangle each makes with the side folds over the plane (a dome
// round both poles written as a hollow's spline revolution folded so beside its circle).
class BentRows final : public InvertsOtherwise {
 public:
  BentRows(const Plane& p, double c) : InvertsOtherwise(p), c_(c) {}
  UV invert(Vec3 p, std::optional<UV> hint) const override { return s_.invert(p, hint); }
  Pt2 flat(double u, double v, double) const override { return {u, v + c_ * u * u}; }
  std::vector<UV> interior(Box b) const override {
    std::vector<UV> out;
    const int n = 40;
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) out.push_back({b.u0 + (b.u1 - b.u0) * (i + 0.5) / n, b.v0 + (b.v1 - b.v0) * (j + 0.5) / n});
    }
    return out;
  }

 private:
  double c_;
};

TEST(Cut, SamplesBeyondASideStayOut) {
  const Plane plane(frame({0, 0, 0}, {0, 0, 1}));
  for (double c : {0.0, 0.3, 0.5}) {
    SCOPED_TRACE(c);
    const BentRows bent(plane, c);
    Budget b;
    Store st(b);
    // A right triangle whose long side runs askew to the rows, its sides in pieces of
    // at most 2.5 mm, as edges are sampled.
    std::vector<uint32_t> outline;
    const Vec3 corners[] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
    for (int k = 0; k < 3; ++k) {
      const Vec3 a = corners[k], e = corners[(k + 1) % 3];
      const int n = static_cast<int>(std::ceil(e.Sub(a).Len() / 2.5));
      for (int i = 0; i < n; ++i) outline.push_back(st.addVert(a.Add(e.Sub(a).Mul(double(i) / n))));
    }
    auto cutIt = guard([&] { cut(bent, st, {outline}, true); });
    ASSERT_TRUE(cutIt) << cutIt.error().text();
    double area = 0;
    for (size_t i = 0; i < st.tris.size(); i += 3) {
      Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], cc = st.verts[st.tris[i + 2]];
      Vec3 n = bb.Sub(a).Cross(cc.Sub(a));
      // None folds over the plane thicker than the tolerance.
      const double longest = std::max({bb.Sub(a).Len(), cc.Sub(bb).Len(), a.Sub(cc).Len()});
      EXPECT_FALSE(n.Z < 0 && n.Len() / longest > kChordTol) << n.Len() / longest;
      area += n.Len() / 2;
    }
    EXPECT_NEAR(area, 50, 1e-6);
  }
}

TEST(Cut, OutlineLandsWhereItsEdgesPutIt) {
  const double R = 8.25, r = 54.87, u0 = -0.4, u1 = 0.4, v0 = 4.37, v1 = 4.54;
  const Torus torus(frame({0, 0, 0}, {0, 0, 1}), R, r);
  const OuterSheetOnly outer(torus);
  const Plane plane(frame({0, 0, 0}, {0, 0, 1}));
  auto patch = [&](Store& st) { return patchOutline(torus, st, {u0, u1, v0, v1}); };
  // One corner this far off the plane.
  auto square = [](double off) {
    return [off](Store& st) {
      return std::vector<uint32_t>{st.addVert({0, 0, 0}), st.addVert({10, 0, 0}), st.addVert({10, 10, off}),
                                   st.addVert({0, 10, 0})};
    };
  };
  auto flatSquare = [](Store& st) {
    return std::vector<uint32_t>{st.addVert({0, 0, 0}), st.addVert({10, 0, 0}), st.addVert({10, 10, 0}),
                                 st.addVert({0, 10, 0})};
  };
  const Wandering wandering(plane);
  struct Case {
    const char* name;
    const Surface& s;
    std::function<std::vector<uint32_t>(Store&)> outline;
    double uncertainty;
    std::string want;  // the start of the refusal, or "" when it is cut
  };
  const std::string lands = "its outline does not map onto its surface: the point at (";
  const std::vector<Case> cases = {
      {"inner sheet", torus, patch, 0, ""},
      {"inner sheet read on the outer one", outer, patch, 0, lands},
      {"a corner 0.05 mm off its plane, as loose writers leave them", plane, square(0.05), 0, ""},
      {"a corner 0.3 mm off its plane, in a file that holds its points to 0.5 mm", plane, square(0.3), 0.5, ""},
      {"a corner 0.3 mm off its plane", plane, square(0.3), 0, lands},
      {"a search that lands off its surface, searched afresh", wandering, flatSquare, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    Store st(b);
    st.uncertainty = c.uncertainty;
    auto outline = c.outline(st);
    auto cutIt = guard([&] { cut(c.s, st, {outline}, true); });
    if (!c.want.empty()) {
      ASSERT_FALSE(cutIt);
      EXPECT_TRUE(cutIt.error().text().starts_with(c.want)) << cutIt.error().text();
      EXPECT_TRUE(st.tris.empty());
      continue;
    }
    ASSERT_TRUE(cutIt) << cutIt.error().text();
    if (&c.s != &torus) continue;
    // Every triangle on the inner sheet, within the tolerance, and as large as the patch.
    double area = 0, farthest = 0;
    for (size_t i = 0; i < st.tris.size(); i += 3) {
      Vec3 a = st.verts[st.tris[i]], bb = st.verts[st.tris[i + 1]], cc = st.verts[st.tris[i + 2]];
      area += bb.Sub(a).Cross(cc.Sub(a)).Len() / 2;
      Vec3 m = a.Add(bb).Add(cc).Mul(1.0 / 3);
      farthest = std::max(farthest, std::fabs(std::hypot(std::hypot(m.X, m.Y) + R, m.Z) - r));
    }
    EXPECT_LE(farthest, kChordTol * 1.05);
    double want = -r * (u1 - u0) * (R * (v1 - v0) + r * (std::sin(v1) - std::sin(v0)));
    EXPECT_NEAR(area, want, 0.002 * want);
  }
}

// A plane whose parameters a loose inversion puts 0.006 mm off across it, each way in
// turn along x: across a sliver thinner than that its outline zigzags over itself in
// the parameters, though not where its points stand.
class LooseAcross final : public InvertsOtherwise {
 public:
  LooseAcross(const Plane& p, double width) : InvertsOtherwise(p), width_(width) {}
  UV invert(Vec3 p, std::optional<UV>) const override {
    UV q = s_.invert(p, std::nullopt);
    const double turn = std::lround(2 * q.u) % 2 == 0 ? 1 : -1;
    return {q.u, q.v + (q.v < width_ / 2 ? 0.006 : -0.006) * turn};
  }

 private:
  double width_;
};

// The first look at a face (before any face is cut) refuses an outline as its cut
// would, with the cut's own sentence: one that lands off its surface, or crosses itself
// in its parameters and in the plane it is then cut in. One that crosses itself in its
// parameters only is the cut's to read.
TEST(Cut, FirstLookJudgesOutlinesAsTheCutDoes) {
  const Sphere sphere(frame({0, 0, 0}, {0, 0, 1}), 10);
  auto bowTie = [&](Store& st) {
    std::vector<uint32_t> ids;
    const std::array<UV, 4> tie{UV{0, 0}, UV{0.5, 0.5}, UV{0.5, 0}, UV{0, 0.5}};
    for (size_t k = 0; k < tie.size(); ++k) {
      const UV p = tie[k], q = tie[(k + 1) % tie.size()];
      for (int i = 0; i < 7; ++i) ids.push_back(st.addVert(sphere.at(p.u + (q.u - p.u) * i / 7, p.v + (q.v - p.v) * i / 7)));
    }
    return ids;
  };
  const Torus torus(frame({0, 0, 0}, {0, 0, 1}), 8.25, 54.87);
  const OuterSheetOnly outer(torus);
  auto innerPatch = [&](Store& st) { return patchOutline(torus, st, {-0.4, 0.4, 4.37, 4.54}); };
  const Plane plane(frame({0, 0, 0}, {0, 0, 1}));
  const double width = 0.002;
  const LooseAcross loose(plane, width);
  auto sliver = [&](Store& st) {
    std::vector<uint32_t> ids;
    for (int i = 0; i <= 20; ++i) ids.push_back(st.addVert({i / 2.0, 0, 0}));
    for (int i = 20; i >= 0; --i) ids.push_back(st.addVert({i / 2.0, width, 0}));
    return ids;
  };
  struct Case {
    const char* name;
    const Surface& s;
    std::function<std::vector<uint32_t>(Store&)> outline;
    std::string want;  // the start of the refusal, or "" when the face is cut
  };
  const std::vector<Case> cases = {
      {"a bow tie", sphere, bowTie, "a face's outline crosses itself"},
      {"the inner sheet read on the outer one", outer, innerPatch,
       "its outline does not map onto its surface: the point at ("},
      {"a sliver crossing itself in its parameters only", loose, sliver, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b;
    Store st(b);
    const auto outline = c.outline(st);
    st.look = true;
    auto looked = guard([&] { cut(c.s, st, {outline}, true); });
    EXPECT_TRUE(st.tris.empty());
    st.look = false;
    auto cutIt = guard([&] { cut(c.s, st, {outline}, true); });
    if (c.want.empty()) {
      EXPECT_TRUE(looked) << looked.error().text();
      ASSERT_TRUE(cutIt) << cutIt.error().text();
      EXPECT_NEAR(std::fabs(volume(st)), 0, 1e-9);  // flat: two sides of nothing
      double area = 0;
      for (size_t i = 0; i < st.tris.size(); i += 3) {
        const Vec3 a = st.verts[st.tris[i]];
        area += st.verts[st.tris[i + 1]].Sub(a).Cross(st.verts[st.tris[i + 2]].Sub(a)).Len() / 2;
      }
      EXPECT_NEAR(area, 10 * width, 1e-9);
      continue;
    }
    ASSERT_FALSE(looked);
    EXPECT_TRUE(looked.error().text().starts_with(c.want)) << looked.error().text();
    EXPECT_TRUE(refusedAtLook(looked.error().text()));
    ASSERT_FALSE(cutIt);
    EXPECT_EQ(cutIt.error().text(), looked.error().text());
  }
}

TEST(Cut, Refusals) {
  Budget b;
  Store st(b);
  // Twice round a cylinder.
  std::vector<uint32_t> twice;
  for (int i = 0; i < 40; ++i) {
    double a = 4 * kPi * i / 40;
    twice.push_back(st.addVert({5 * std::cos(a), 5 * std::sin(a), 0.01 * i}));
  }
  Cylinder cyl(frame({0, 0, 0}, {0, 0, 1}), 5);
  auto r = guard([&] { cut(cyl, st, {twice}, true); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the face goes round its CYLINDRICAL_SURFACE more than once, or round its other direction, which tarvo "
            "cannot read yet");

  auto r1 = ring(st, 5, 0), r2 = ring(st, 5, 1, true), r3 = ring(st, 5, 2);
  r = guard([&] { cut(cyl, st, {r1, r2, r3}, true); });
  EXPECT_EQ(r.error().text(),
            "the face goes round its CYLINDRICAL_SURFACE in 3 outlines that do not pair up, which tarvo cannot read yet");
  r = guard([&] { cut(cyl, st, {r1, r3}, true); });
  EXPECT_EQ(r.error().text(),
            "the face goes round its CYLINDRICAL_SURFACE in 2 outlines that do not pair up, which tarvo cannot read yet");
  // One outline round a cylinder has no pole to close at.
  r = guard([&] { cut(cyl, st, {r1}, true); });
  EXPECT_EQ(r.error().text(),
            "the face goes all the way round its CYLINDRICAL_SURFACE with no seam and no pole inside it, which tarvo "
            "cannot read yet");
  // Round a torus the other way (through its tube).
  Torus torus(frame({0, 0, 0}, {0, 0, 1}), 20, 3);
  std::vector<uint32_t> tube;
  for (int i = 0; i < 40; ++i) {
    double a = 2 * kPi * i / 40;
    tube.push_back(st.addVert({20 + 3 * std::cos(a), 0, 3 * std::sin(a)}));
  }
  r = guard([&] { cut(torus, st, {tube}, true); });
  EXPECT_EQ(r.error().text(),
            "the face goes all the way round its TOROIDAL_SURFACE with no seam and no pole inside it, which tarvo "
            "cannot read yet");
  // An outline that does cross itself, in the parameters and in any plane: a bow tie
  // on a sphere.
  Sphere sphere(frame({0, 0, 0}, {0, 0, 1}), 10);
  std::vector<uint32_t> bowTie;
  const std::array<UV, 4> tie{UV{0, 0}, UV{0.5, 0.5}, UV{0.5, 0}, UV{0, 0.5}};
  for (size_t k = 0; k < tie.size(); ++k) {
    const UV p = tie[k], q = tie[(k + 1) % tie.size()];
    for (int i = 0; i < 7; ++i) bowTie.push_back(st.addVert(sphere.at(p.u + (q.u - p.u) * i / 7, p.v + (q.v - p.v) * i / 7)));
  }
  r = guard([&] { cut(sphere, st, {bowTie}, true); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a face's outline crosses itself");
  // Outlines of fewer than three distinct points yield nothing and no error.
  size_t before = st.tris.size();
  Plane plane(frame({0, 0, 0}, {0, 0, 1}));
  EXPECT_TRUE(guard([&] { cut(plane, st, {}, true); }));
  EXPECT_EQ(st.tris.size(), before);
}

// A ruled patch of a real file (ec_exhaust-A.stp, surface #133) between two wavy
// splines, narrowing at both ends to edges 0.2 mm long: flattened at each row's own
// speed along u, its end edges bend in the plane while the outline runs straight along
// them, and the triangles reached past the patch, where their corners stood on the edge
// and the mends strayed on. It is cut within the tolerance, either side out, every
// triangle measured at its centre and the middles of its sides.
TEST(Cut, RuledPatchNarrowingToItsEnds) {
  auto bytes = base::readFile(std::string(TARVO_TESTDATA) + "/fixtures/ec_exhaust-A.stp");
  ASSERT_TRUE(bytes) << bytes.error().text();
  File f = scan(std::move(*bytes));
  Builder b(f, {});
  auto s = b.surface(133).first;
  ASSERT_TRUE(s && s->domain());
  ASSERT_LT(s->at(0, 0).Sub(s->at(0, 1)).Len(), 0.25);
  for (bool sense : {true, false}) {
    SCOPED_TRACE(sense);
    Budget bu;
    Store st(bu);
    std::vector<uint32_t> loop;
    const int n = 256;
    for (int i = 0; i < n; ++i) loop.push_back(st.addVert(s->at(static_cast<double>(i) / n, 0)));
    for (int i = n; i > 0; --i) loop.push_back(st.addVert(s->at(static_cast<double>(i) / n, 1)));
    auto r = guard([&] { cut(*s, st, {loop}, sense); });
    ASSERT_TRUE(r) << r.error().text();
    double farthest = 0;
    for (size_t i = 0; i < st.tris.size(); i += 3) {
      const Vec3 a = st.verts[st.tris[i]], c = st.verts[st.tris[i + 1]], d = st.verts[st.tris[i + 2]];
      const UV near = s->invert(a, std::nullopt);
      for (const auto& [x, y, z] : {std::tuple{1. / 3, 1. / 3, 1. / 3}, std::tuple{.5, .5, 0.}, std::tuple{0., .5, .5},
                                    std::tuple{.5, 0., .5}}) {
        const Vec3 p = a.Mul(x).Add(c.Mul(y)).Add(d.Mul(z));
        const UV q = s->project(p, near);
        farthest = std::max(farthest, s->at(q.u, q.v).Sub(p).Len());
      }
    }
    EXPECT_LE(farthest, kChordTol * 1.05);
  }
}

// A quarter of a cone from a radius of 1 mm out to one of 100 mm, on a spline cone
// round its axis up to its apex: flattened at each row's own speed along u, the first
// triangles join the narrow end to the wide one far round, and their strays owe about
// 137,600 points, more than one face may take; but the surface bends one way only, so
// what it needs is far less (3,061 points), and it is refined and cut, not refused as
// too large. (With a pole the patch is not cut once more flattened evenly, which spared
// a patch without one.) From 10 mm out to 1000 mm, its strays owed more points than
// the file's whole budget holds, and the part was refused as too detailed, where the
// cut takes 72,400 triangles; with a budget that does not hold those it still is.
TEST(Cut, FirstLookRefinesWhatMayFit) {
  const std::string tooDetailed = "the part would need more than 6000000 triangles; it is too detailed for tarvo to cut";
  const struct {
    double r;
    int n;          // outline points along each end
    int64_t left;   // triangles left of the file's budget
    size_t most;    // points made inside, at most
    const char* want;  // the refusal, or "" when it is cut
  } cases[] = {
      {100, 400, kTriangleBudget, 10000, ""},
      {1000, 4000, kTriangleBudget, 40000, ""},
      {1000, 4000, 50000, 0, tooDetailed.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("radius {} with {} triangles left", c.r, c.left));
    auto s = splineCone(c.r, c.r, false);
    Budget b;
    b.left = c.left;
    Store st(b);
    std::vector<uint32_t> loop;
    for (int i = 0; i <= c.n; ++i) loop.push_back(st.addVert(s->at(0.25 * i / c.n, 0.01)));
    for (int i = c.n; i >= 0; --i) loop.push_back(st.addVert(s->at(0.25 * i / c.n, 1)));
    auto r = guard([&] { cut(*s, st, {loop}, true); });
    if (*c.want != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_LT(st.verts.size(), loop.size() + c.most);
  }
}

// How a face's parameters turn against its normal, which says which side of its
// outlines it keeps, is that of its patch inside, also on the edges of the patch's
// domain, where a face's corners lie: a step past an edge stays on it and says nothing
// (twelve spline faces of real files, cut with their parameters swapped, once seemed
// to keep the outside of their outlines).
TEST(Cut, ParametersTurnOnAPatchsEdgesAsInside) {
  const SplineFace patch(std::make_shared<BSplineSurface>(makeAxis(1, 2, {0, 0, 1, 1}), makeAxis(1, 2, {0, 0, 1, 1}),
                                                          std::vector<Vec3>{{0, 0, 0}, {0, 10, 0}, {10, 0, 0}, {10, 10, 2}},
                                                          std::vector<double>{1, 1, 1, 1}));
  const auto swapped = transposed(patch);  // its parameters turn against its normal
  for (auto [u, v] : {std::pair{0.5, 0.5}, {0.0, 0.0}, {1.0, 0.5}, {0.5, 1.0}, {1.0, 1.0}, {0.0, 1.0}}) {
    SCOPED_TRACE(fmt::format("at ({}, {})", u, v));
    EXPECT_EQ(handedness(patch, u, v), 1);
    EXPECT_EQ(handedness(*swapped, u, v), -1);
  }
  Budget b;
  Store st(b);
  const std::vector<uint32_t> corners = {st.addVert({10, 10, 2}), st.addVert({0, 10, 0}), st.addVert({0, 0, 0}),
                                         st.addVert({10, 0, 0})};
  EXPECT_EQ(leftSign(patch, st, {corners}), 1);
  EXPECT_EQ(leftSign(*swapped, st, {corners}), -1);
}

// A patch pinched to a point along one side, open across it (an eighth of a sphere as a
// rational spline, the pole its side v = 0): an outline through that point runs along
// the side from where it arrives to where it leaves, as round a pole. Taken as one
// point of the parameters, its chord there crossed the outline's own dip towards the
// pole, and the outline seemed to run the other way round (trj3_s1-al-214.stp).
TEST(Cut, AnOutlineRunsAlongAPatchsPinchedSide) {
  const double r = 10, w = std::sqrt(0.5);
  const std::pair<double, double> round[] = {{1, 0}, {1, 1}, {0, 1}};
  const std::pair<double, double> down[] = {{0, 1}, {1, 1}, {1, 0}};  // radius, height: pole to equator
  std::vector<Vec3> pts;
  std::vector<double> wts;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      pts.push_back({r * down[j].first * round[i].first, r * down[j].first * round[i].second, r * down[j].second});
      wts.push_back((i == 1 ? w : 1) * (j == 1 ? w : 1));
    }
  }
  const SplineFace eighth(std::make_shared<BSplineSurface>(makeAxis(2, 3, {0, 0, 0, 1, 1, 1}),
                                                           makeAxis(2, 3, {0, 0, 0, 1, 1, 1}), pts, wts));
  EXPECT_EQ(eighth.poleVs(), std::vector<double>{0});
  Budget b;
  Store st(b);
  auto onSphere = [&](Vec3 p) { return st.addVert(p.Mul(r / p.Len())); };
  const Vec3 pole{0, 0, r}, a{r, 0, 0}, bb{0, r, 0};
  const double dip = 0.15;  // radians from the pole, at the middle of the arc
  const Vec3 p{r * std::sin(dip) * w, r * std::sin(dip) * w, r * std::cos(dip)};
  const Vec3 c = p.Mul(2).Sub(a.Add(bb).Mul(0.5));
  // Round from the pole along u = 1 to the equator, back over the arc that dips
  // towards the pole, and up along u = 0: the face between the arc and the pole.
  std::vector<uint32_t> loop = {st.addVert(pole), onSphere({0, 1, 1}), st.addVert(bb)};
  for (int k = 1; k < 32; ++k) {
    const double t = k / 32.0;
    loop.push_back(onSphere(bb.Mul((1 - t) * (1 - t)).Add(c.Mul(2 * t * (1 - t))).Add(a.Mul(t * t))));
  }
  loop.push_back(st.addVert(a));
  loop.push_back(onSphere({1, 0, 1}));
  const int e = leftSign(eighth, st, {loop});
  const Unwrapped o = unwrap(eighth, st, loop, e);
  double twiceArea = 0;
  for (size_t i = 0; i < o.pts.size(); ++i) {
    const UVPoint &q0 = o.pts[i], &q1 = o.pts[(i + 1) % o.pts.size()];
    twiceArea += q0.u * q1.v - q1.u * q0.v;
  }
  EXPECT_GT(e * twiceArea, 0);
}

}  // namespace
}  // namespace tarvo::stepmesh
