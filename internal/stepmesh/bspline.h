// B-spline curves and surfaces, possibly rational: evaluation without allocation,
// and inversion (the parameter of a point) by a lookup table or grid and a local search.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "internal/stepmesh/curve.h"

namespace tarvo::stepmesh {

inline constexpr int kMaxDegree = 23;
// How far off its surface (mm) a point found from a neighbour's parameters may lie.
inline constexpr double kNearOffSurface = 0.01;

// A parameter of one direction, clamped to its domain, with its span and the basis
// functions there: worked out once where several points share the parameter.
struct AxisPoint {
  double x = 0;
  int s = 0;
  std::array<double, kMaxDegree + 2> N;
};

// The knot vector of one parameter direction: n + deg + 1 knots.
struct SplineAxis {
  int deg = 1;
  int n = 2;
  std::vector<double> knots;

  double lo() const { return knots[static_cast<size_t>(deg)]; }
  double hi() const { return knots[static_cast<size_t>(n)]; }
  double width() const { return hi() - lo(); }
  double clamp(double x) const;
  // s with knots[s] <= x < knots[s+1], deg <= s <= n-1.
  int span(double x) const;
  // The deg+1 basis functions non-zero on span s, at x.
  void basis(int s, double x, double* out) const;
  AxisPoint point(double x) const;
};

// Checks the sizes that evaluation relies on (the builder reports the file's faults
// first; this keeps a wrong vector from ever being read past its end).
SplineAxis makeAxis(int deg, int n, std::vector<double> knots);

// The x in [a, b] minimising f, by 60 steps of golden-section search.
double golden(const std::function<double(double)>& f, double a, double b);

class BSplineCurve final : public Curve {
 public:
  // w empty: all weights 1.
  BSplineCurve(SplineAxis ax, std::vector<Vec3> pts, std::vector<double> w);
  Vec3 at(double t) const override;
  double param(Vec3 p) const override;
  CurveKind kind() const override { return CurveKind::BSpline; }
  std::pair<double, double> domain() const { return {ax.lo(), ax.hi()}; }
  // Whether the curve ends where it begins (a whole circle written as a spline).
  bool closes() const;

  SplineAxis ax;
  std::vector<Vec3> pts;
  std::vector<double> w;

 private:
  mutable std::vector<Vec3> tab_;
};

struct Refined {
  double u = 0, v = 0, dist = 0;
};

class BSplineSurface {
 public:
  // pts (and w, when given) hold point (i, j) at i * nv + j.
  BSplineSurface(SplineAxis u, SplineAxis v, std::vector<Vec3> pts, std::vector<double> w);
  Vec3 at(double u, double v) const;
  std::pair<Vec3, Vec3> partials(double u, double v) const;
  Vec3 normal(double u, double v) const;
  std::pair<double, double> invert(Vec3 q, std::optional<std::pair<double, double>> hint) const;
  Refined refine(Vec3 q, double u, double v) const;
  // Whether a descent's end is where q's perpendicular meets the surface (or q itself),
  // within the distance a file may write its points off their surface.
  bool foot(Vec3 q, const Refined& r) const;
  void buildGrid() const;

  SplineAxis u, v;
  std::vector<Vec3> pts;
  std::vector<double> w;

 private:
  Vec3 at(const AxisPoint& a, const AxisPoint& b) const;
  // at(a, bs[m]) for each m < count, into out[m].
  void atRow(const AxisPoint& a, const AxisPoint* bs, size_t count, Vec3* out) const;
  // pu and pv are uu and vv as u.point and v.point give them.
  std::pair<Vec3, Vec3> partials(double uu, double vv, const AxisPoint& pu, const AxisPoint& pv) const;
  // The nearest point the samples and the descents from them find for q, without a hint;
  // dist is infinite where no sample serves.
  Refined search(Vec3 q) const;

  mutable int gu_ = 0, gv_ = 0;
  mutable std::vector<Vec3> grid_;
  // search() depends on q alone, and a read asks it for the same point several times,
  // far apart (an edge's point as the edge is followed, again in its face's outline at
  // the first look, a fresh search after a hint that misleads): every answer is kept,
  // keyed on q's exact coordinates. Each took a scan of the grid and several descents
  // (a third of a millisecond on trj8_b1-ec-214.stp) and keeps in about 100 bytes.
  mutable std::map<std::array<uint64_t, 3>, Refined> searched_;
};

}  // namespace tarvo::stepmesh
