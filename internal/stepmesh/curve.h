// Curves of the STEP reader and their sampling: every edge becomes a polyline that
// strays at most 0.01 mm from its curve with at most 5 degrees of arc per step.
// Lengths in millimetres, angles in radians.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "internal/stepmesh/geom.h"

namespace tarvo::stepmesh {

inline constexpr double kChordTol = 0.01;
inline constexpr double kMaxStep = 0.08726646259971647;  // 5 degrees
inline constexpr double kMaxTurn = 0.04363323129985824;  // 2.5 degrees
inline constexpr size_t kMaxRunPoints = 20000;
inline constexpr int kMaxDepth = 13;
// How far an edge may lie from where its face's surface, or its own samples, put it:
// writers leave edges off their surfaces by more than they declare (EUCLID's splines
// 0.023 mm, with 0.001 mm declared), and OCCT takes such edges as they are.
inline constexpr double kLooseEdge = 0.1;

// How far two chords of a sampling turn. Chords that have all but vanished (a row at a
// pole, where the surface pinches to one point that rounding scatters) point anywhere
// and are taken as not turning.
inline double chordTurn(Vec3 a, Vec3 b) {
  constexpr double kVanished = 1e-6;  // mm
  if (a.Len() < kVanished || b.Len() < kVanished) return 0;
  return angleBetween(a, b);
}

// Two chords turn by more than the largest step: a reason to refine.
inline bool chordsTurn(Vec3 a, Vec3 b) { return chordTurn(a, b) > kMaxStep; }

enum class CurveKind { Line, Circle, Ellipse, Hyperbola, Parabola, BSpline };

// Immutable once made (a B-spline fills its lookup table on first use).
class Curve {
 public:
  virtual ~Curve() = default;
  virtual Vec3 at(double t) const = 0;
  // The parameter of the curve point nearest p.
  virtual double param(Vec3 p) const = 0;
  virtual CurveKind kind() const = 0;
};

// o + t d, d of unit length: t is a distance in millimetres.
class Line final : public Curve {
 public:
  Line(Vec3 o, Vec3 d) : o(o), d(d) {}
  Vec3 at(double t) const override { return o.Add(d.Mul(t)); }
  double param(Vec3 p) const override { return p.Sub(o).Dot(d); }
  CurveKind kind() const override { return CurveKind::Line; }
  Vec3 o, d;
};

class Circle final : public Curve {
 public:
  Circle(Placement pl, double r) : pl(pl), r(r) {}
  Vec3 at(double t) const override;
  double param(Vec3 p) const override;
  CurveKind kind() const override { return CurveKind::Circle; }
  Placement pl;
  double r;
};

class Ellipse final : public Curve {
 public:
  Ellipse(Placement pl, double a, double b) : pl(pl), a(a), b(b) {}
  Vec3 at(double t) const override;
  double param(Vec3 p) const override;
  CurveKind kind() const override { return CurveKind::Ellipse; }
  Placement pl;
  double a, b;
};

// o + a cosh t x + b sinh t y.
class Hyperbola final : public Curve {
 public:
  Hyperbola(Placement pl, double a, double b) : pl(pl), a(a), b(b) {}
  Vec3 at(double t) const override;
  double param(Vec3 p) const override;
  CurveKind kind() const override { return CurveKind::Hyperbola; }
  Placement pl;
  double a, b;
};

// o + f t^2 x + 2 f t y.
class Parabola final : public Curve {
 public:
  Parabola(Placement pl, double f) : pl(pl), f(f) {}
  Vec3 at(double t) const override;
  double param(Vec3 p) const override;
  CurveKind kind() const override { return CurveKind::Parabola; }
  Placement pl;
  double f;
};

// The angle step whose chord strays 0.01 mm from an arc of radius r, at most 5 degrees.
double arcStep(double r);
// The same angle without the 5 degrees' bound (half a turn for a radius of 0.005 mm or
// less, whose chords keep the tolerance however far they span).
double chordAngle(double r);
// The signed angle from t0 to t1 in the edge's sense; a full turn when closed.
double sweep(bool sense, bool closed, double t0, double t1);
// The points strictly between an edge's start and end vertices, in order; a circle
// gets at most `most` segments.
std::vector<Vec3> edgeInterior(const Curve& c, bool sense, bool closed, Vec3 start, Vec3 end,
                               size_t most = kMaxRunPoints);
// The interior points of the run from t0 to t1 (p0 and p1 standing for its ends).
std::vector<Vec3> adaptive(const Curve& c, int n, double t0, double t1, Vec3 p0, Vec3 p1);
void subdivide(const Curve& c, int depth, std::vector<Vec3>& out, double a, double b, Vec3 pa, Vec3 pb);
double distToSegment(Vec3 p, Vec3 a, Vec3 b);

// Whether the chord a-b of a sampled curve passes through p, within what the chord may
// stand off its curve: the tolerance, or less where 5 degrees a step bound it (on an arc
// of small radius a chord of length L sags L tan(1.25 degrees) / 2; this takes twice
// that). What an outline passes (a pole between two samples) is judged by it so that
// the judgement scales with the feature: on a fillet's corner of 0.05 mm every chord
// near the pole passes within 0.01 mm of it, though only the one at it runs through it.
inline bool chordPasses(Vec3 p, Vec3 a, Vec3 b) {
  return distToSegment(p, a, b) <= std::min(kChordTol, b.Sub(a).Len() * std::tan(kMaxStep / 4));
}

// ceil(x) as a count between lo and hi; NaN gives lo.
int countOf(double x, int lo, int hi);

// The segments a circular edge needs to stay within the tolerance, before any is made.
double circleSegments(const Circle& c, bool sense, bool closed, Vec3 start, Vec3 end);

}  // namespace tarvo::stepmesh
