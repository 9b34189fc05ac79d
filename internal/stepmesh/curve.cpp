#include "internal/stepmesh/curve.h"

#include <algorithm>
#include <cmath>

#include "internal/stepmesh/bspline.h"
#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {

int countOf(double x, int lo, int hi) {
  double c = std::ceil(x);
  if (!(c >= lo)) return lo;
  if (c >= hi) return hi;
  return static_cast<int>(c);
}

Vec3 Circle::at(double t) const { return pl.o.Add(pl.x.Mul(r * std::cos(t))).Add(pl.y.Mul(r * std::sin(t))); }

double Circle::param(Vec3 p) const {
  Vec3 l = pl.local(p);
  return std::atan2(l.Y, l.X);
}

Vec3 Ellipse::at(double t) const { return pl.o.Add(pl.x.Mul(a * std::cos(t))).Add(pl.y.Mul(b * std::sin(t))); }

double Ellipse::param(Vec3 p) const {
  Vec3 l = pl.local(p);
  return std::atan2(l.Y / b, l.X / a);
}

Vec3 Hyperbola::at(double t) const {
  return pl.o.Add(pl.x.Mul(a * std::cosh(t))).Add(pl.y.Mul(b * std::sinh(t)));
}

double Hyperbola::param(Vec3 p) const { return std::asinh(pl.local(p).Y / b); }

Vec3 Parabola::at(double t) const { return pl.o.Add(pl.x.Mul(f * t * t)).Add(pl.y.Mul(2 * f * t)); }

double Parabola::param(Vec3 p) const { return pl.local(p).Y / (2 * f); }

double chordAngle(double r) {
  if (r <= 0.005) return kPi;
  // 1 - 0.01 / r rounds to 1 for a radius of kilometres and more (a file in a large
  // unit), which would give no step at all: there the same angle is taken in a form
  // that keeps its digits.
  if (r > 1e4) return 4 * std::asin(std::sqrt(kChordTol / (2 * r)));
  return 2 * (kPi / 2 - std::asin(1 - kChordTol / r));
}

double arcStep(double r) { return std::min(kMaxStep, chordAngle(r)); }

double circleSegments(const Circle& c, bool sense, bool closed, Vec3 start, Vec3 end) {
  double s = sweep(sense, closed, c.param(start), c.param(end));
  return std::max(1.0, std::ceil(std::fabs(s) / arcStep(c.r)));
}

double sweep(bool sense, bool closed, double t0, double t1) {
  double m = std::fmod(sense ? t1 - t0 : t0 - t1, 2 * kPi);
  if (m < 0) m += 2 * kPi;
  if (closed || m < 1e-9) return sense ? 2 * kPi : -2 * kPi;
  return sense ? m : -m;
}

double distToSegment(Vec3 p, Vec3 a, Vec3 b) {
  Vec3 ab = b.Sub(a);
  double l2 = ab.Dot(ab);
  if (l2 == 0) return p.Sub(a).Len();
  double t = std::clamp(p.Sub(a).Dot(ab) / l2, 0.0, 1.0);
  return p.Sub(a.Add(ab.Mul(t))).Len();
}

void subdivide(const Curve& c, int depth, std::vector<Vec3>& out, double a, double b, Vec3 pa, Vec3 pb) {
  double m = (a + b) / 2;
  Vec3 mp = c.at(m);
  if (depth > kMaxDepth || out.size() >= kMaxRunPoints) return;
  if (!(pb.Sub(pa).Len() > 1e-12)) return;
  bool split = distToSegment(mp, pa, pb) > kChordTol || angleBetween(mp.Sub(pa), pb.Sub(mp)) > kMaxTurn;
  // The middle of the parameter range need not be where the curve strays farthest from
  // its chord (a rational spline runs unevenly along its parameter): the quarter points
  // are measured too, so that no piece strays more than the tolerance unseen.
  if (!split) {
    split = distToSegment(c.at(a + (b - a) / 4), pa, pb) > kChordTol ||
            distToSegment(c.at(b - (b - a) / 4), pa, pb) > kChordTol;
  }
  if (!split) return;
  subdivide(c, depth + 1, out, a, m, pa, mp);
  out.push_back(mp);
  subdivide(c, depth + 1, out, m, b, mp, pb);
}

std::vector<Vec3> adaptive(const Curve& c, int n, double t0, double t1, Vec3 p0, Vec3 p1) {
  std::vector<double> t(static_cast<size_t>(n) + 1);
  std::vector<Vec3> p(static_cast<size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    t[static_cast<size_t>(i)] = t0 + (t1 - t0) * i / n;
    p[static_cast<size_t>(i)] = c.at(t[static_cast<size_t>(i)]);
  }
  p[0] = p0;
  p[static_cast<size_t>(n)] = p1;
  std::vector<Vec3> out;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    subdivide(c, 0, out, t[i], t[i + 1], p[i], p[i + 1]);
    if (i + 1 != static_cast<size_t>(n)) out.push_back(p[i + 1]);
  }
  return out;
}

namespace {

// A spline may run back over itself for a stretch too short for its samples to follow:
// a writer's wiggle at an end, out past its vertex by a hundredth of a millimetre and
// back through it, or a fold a few thousandths long whose two runs lie a ten-thousandth
// apart, its turns sampled a ten-thousandth of a micron apart. Taken into a face's
// parameters, where the points past the edge of its patch land on that edge, the outline
// then doubles back over itself (it seems to cross itself, or runs twice along a side),
// and samples a hair apart land on one point. So an edge's polyline keeps no point
// within a micron of the one before it, and where it comes back through a point it
// passed (within a micron, between the two ends of a piece) all it did since, within
// kLooseEdge of where it comes back, is left out: a curve's own samples never come back
// near themselves so soon.
constexpr double kThrough = 1e-3;

bool passesThrough(Vec3 p, Vec3 a, Vec3 b) {
  const Vec3 ab = b.Sub(a);
  const double l2 = ab.Dot(ab);
  if (!(l2 > 0)) return false;
  const double t = p.Sub(a).Dot(ab) / l2;
  return t > 0 && t < 1 && p.Sub(a.Add(ab.Mul(t))).Len() <= kThrough;
}

std::vector<Vec3> withoutFoldsBack(const std::vector<Vec3>& inner, Vec3 start, Vec3 end) {
  constexpr size_t kLookBack = 1024;
  std::vector<Vec3> kept{start};
  auto add = [&](Vec3 c) {
    const size_t last = kept.size() - 1;
    size_t cut = kept.size();  // kept[cut, last] is left out
    for (size_t j = last; j-- > 0 && last - j <= kLookBack;) {
      if (kept[j + 1].Sub(c).Len() > kLooseEdge) break;
      if (passesThrough(kept[j], kept[last], c) || passesThrough(c, kept[j], kept[j + 1])) cut = j + 1;
    }
    kept.resize(cut);
    if (kept.size() > 1 && !(c.Sub(kept.back()).Len() > kThrough)) kept.pop_back();
    kept.push_back(c);
  };
  for (Vec3 q : inner) {
    if (q.Sub(kept.back()).Len() > kThrough) add(q);
  }
  add(end);
  return {kept.begin() + 1, kept.end() - 1};
}

}  // namespace

std::vector<Vec3> edgeInterior(const Curve& c, bool sense, bool closed, Vec3 start, Vec3 end, size_t most) {
  switch (c.kind()) {
    case CurveKind::Line:
      return {};
    case CurveKind::Circle: {
      const auto& ci = static_cast<const Circle&>(c);
      double t0 = ci.param(start);
      double s = sweep(sense, closed, t0, ci.param(end));
      int n = countOf(std::fabs(s) / arcStep(ci.r), 1, static_cast<int>(std::clamp<size_t>(most, 1, INT32_MAX)));
      std::vector<Vec3> out;
      out.reserve(static_cast<size_t>(n));
      for (int i = 1; i < n; ++i) out.push_back(ci.at(t0 + s * i / n));
      return out;
    }
    case CurveKind::Ellipse: {
      double t0 = c.param(start);
      double t1 = t0 + sweep(sense, closed, t0, c.param(end));
      return adaptive(c, 16, t0, t1, start, end);
    }
    case CurveKind::Hyperbola:
    case CurveKind::Parabola:
      return adaptive(c, 16, c.param(start), c.param(end), start, end);
    case CurveKind::BSpline: {
      const auto& bs = static_cast<const BSplineCurve&>(c);
      auto [lo, hi] = bs.domain();
      double t0 = bs.param(start), t1 = bs.param(end);
      // Runs of the parameter, in the edge's direction: one, or two when the edge
      // crosses the seam of a curve that closes on itself.
      std::vector<std::pair<double, double>> runs;
      if (closed) {
        runs.push_back(sense ? std::pair{lo, hi} : std::pair{hi, lo});
      } else if (bs.closes() && (sense ? t1 < t0 : t1 > t0)) {
        // On a closed curve an end at the seam may have either parameter, and the edge
        // runs the way its sense says, across the seam when it must.
        const double near = 1e-9 * (hi - lo);
        const double seamFrom = sense ? hi : lo, seamTo = sense ? lo : hi;
        if (std::fabs(t1 - seamTo) <= near) {
          runs.push_back({t0, seamFrom});
        } else if (std::fabs(t0 - seamFrom) <= near) {
          runs.push_back({seamTo, t1});
        } else {
          runs.push_back({t0, seamFrom});
          runs.push_back({seamTo, t1});
        }
      } else {
        runs.push_back({t0, t1});
      }
      std::vector<double> ks = bs.ax.knots;
      std::sort(ks.begin(), ks.end());
      // Break values: each run's ends and the distinct knots strictly between them, in
      // the edge's direction; the seam between two runs is one point.
      std::vector<double> breaks;
      std::vector<bool> seamAfter;
      for (size_t r = 0; r < runs.size(); ++r) {
        auto [ra, rb] = runs[r];
        double a = std::min(ra, rb), b = std::max(ra, rb);
        std::vector<double> part{a};
        bool any = false;
        double last = 0;
        for (double k : ks) {
          if (any && !(k > last + 1e-12)) continue;
          any = true;
          last = k;
          if (k > a + 1e-12 && k < b - 1e-12) part.push_back(k);
        }
        part.push_back(b);
        if (rb < ra) std::reverse(part.begin(), part.end());
        if (r > 0) seamAfter.back() = true;
        for (double x : part) {
          breaks.push_back(x);
          seamAfter.push_back(false);
        }
      }
      int pieces = std::max(2, bs.ax.deg);
      std::vector<Vec3> out;
      for (size_t i = 0; i + 1 < breaks.size(); ++i) {
        if (seamAfter[i]) continue;  // the end of one run and the start of the next are one point
        Vec3 pa = i == 0 ? start : bs.at(breaks[i]);
        Vec3 pb = i + 2 == breaks.size() ? end : bs.at(breaks[i + 1]);
        auto part = adaptive(c, pieces, breaks[i], breaks[i + 1], pa, pb);
        out.insert(out.end(), part.begin(), part.end());
        if (i + 2 != breaks.size()) out.push_back(bs.at(breaks[i + 1]));
      }
      return withoutFoldsBack(out, start, end);
    }
  }
  fail("an edge runs along a curve of a kind tarvo cannot read yet");
}

}  // namespace tarvo::stepmesh
