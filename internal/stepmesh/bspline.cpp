/*
 * Evaluates B-spline curves and surfaces and finds the parameters of a given point. Evaluation
 * clamps the parameter, finds its knot span, works out the basis functions there and divides a
 * weighted sum of control points by the sum of the weights. Inversion samples first and then
 * descends: a curve brackets the nearest table entry for a golden-section search, while a surface
 * starts refine from grid samples and lets foot judge each result. The table, the grid and the
 * kept answers are filled on first use by const methods, so the knots, points and weights must not
 * change after that, and concurrent calls on one object need a lock outside.
 */
#include "internal/stepmesh/bspline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {

// Four control points of degree 3 need 4 + 3 + 1 = 8 knots. The lower bound on n makes lo() and
// hi() two different knots, knots[deg] and knots[n].
SplineAxis makeAxis(int deg, int n, std::vector<double> knots) {
  if (deg < 1 || deg > kMaxDegree) fail("a B-spline of degree {} is not something tarvo can read", deg);
  if (n < deg + 1) fail("a B-spline of degree {} has only {} control points", deg, n);
  // Widened before adding, so that an n close to the largest int does not overflow.
  size_t want = static_cast<size_t>(n) + static_cast<size_t>(deg) + 1;
  if (knots.size() != want) {
    fail("a B-spline has {} knots where {} control points of degree {} need {}", knots.size(), n, deg, want);
  }
  return SplineAxis{deg, n, std::move(knots)};
}

double SplineAxis::clamp(double x) const { return std::max(lo(), std::min(hi(), x)); }

int SplineAxis::span(double x) const {
  const int p = deg;
  if (x >= knots[static_cast<size_t>(n)]) {
    // At or past the end of the domain the last span that is not empty is taken. On an empty span
    // the first round of basis would meet d == 0 and turn every function to zero, and the caller
    // would divide by a weight sum of zero.
    int s = n - 1;
    while (s > p && knots[static_cast<size_t>(s)] >= knots[static_cast<size_t>(s) + 1]) --s;
    return s;
  }
  if (x <= knots[static_cast<size_t>(p)]) return p;
  // Bisection keeps knots[lo] <= x < knots[hi]. With degree 2, n = 5, knots 0 0 0 1 2 3 3 3 and x
  // = 1.5, the pair goes from (2, 5) to (3, 5) to (3, 4), and the span is 3. An x equal to a
  // repeated knot moves lo up to its last copy, which skips the empty spans.
  int lo = p, hi = n;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    if (x < knots[static_cast<size_t>(mid)]) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return lo;
}

// Raises the degree one round at a time in place (the Cox-de Boor recurrence): after round j,
// out[0..j] holds the j + 1 functions of degree j. For degree 1 on a span from 0 to 1 and x =
// 0.25, left is 0.25 and right is 0.75, which gives out = {0.75, 0.25}. The caller provides room
// for deg + 1 values.
void SplineAxis::basis(int s, double x, double* out) const {
  // Each entry is written before it is read.
  std::array<double, kMaxDegree + 2> left, right;
  out[0] = 1;
  for (int j = 1; j <= deg; ++j) {
    left[static_cast<size_t>(j)] = x - knots[static_cast<size_t>(s + 1 - j)];
    right[static_cast<size_t>(j)] = knots[static_cast<size_t>(s + j)] - x;
    double saved = 0;
    for (int r = 0; r < j; ++r) {
      double d = right[static_cast<size_t>(r + 1)] + left[static_cast<size_t>(j - r)];
      // d is the distance between two knots; where they coincide the term counts as zero, the
      // usual convention for 0/0 in this recurrence.
      double term = d == 0 ? 0 : out[r] / d;
      out[r] = saved + right[static_cast<size_t>(r + 1)] * term;
      saved = left[static_cast<size_t>(j - r)] * term;
    }
    out[j] = saved;
  }
}

// The span has to come from the clamped x, or the basis would be worked out for a parameter
// outside it. Entries of N past deg stay unset.
AxisPoint SplineAxis::point(double x) const {
  AxisPoint p;
  p.x = clamp(x);
  p.s = span(p.x);
  basis(p.s, p.x, p.N.data());
  return p;
}

// Each step keeps 0.618 of the bracket and costs one new evaluation, because the surviving inner
// point lands where the next step needs one. After 60 steps the bracket is about 3e-13 of its
// first width. The result is the minimum only if f has a single dip in [a, b].
double golden(const std::function<double(double)>& f, double a, double b) {
  constexpr double g = 0.6180339887498949;
  double c = b - g * (b - a), d = a + g * (b - a);
  double fc = f(c), fd = f(d);
  for (int i = 0; i < 60; ++i) {
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - g * (b - a);
      fc = f(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + g * (b - a);
      fd = f(d);
    }
  }
  return (a + b) / 2;
}

BSplineCurve::BSplineCurve(SplineAxis a, std::vector<Vec3> p, std::vector<double> wt)
    : ax(std::move(a)), pts(std::move(p)), w(std::move(wt)) {
  // The checks read the members because the parameters have been moved from. at() indexes pts and
  // w without a bounds check and relies on these counts.
  if (pts.size() != static_cast<size_t>(ax.n)) fail("a B-spline has {} control points where its knots need {}", pts.size(), ax.n);
  if (!w.empty() && w.size() != pts.size()) {
    fail("a rational B-spline has {} weights for {} control points", w.size(), pts.size());
  }
}

Vec3 BSplineCurve::at(double t) const {
  t = ax.clamp(t);
  int s = ax.span(t);
  std::array<double, kMaxDegree + 2> N;
  ax.basis(s, t, N.data());
  Vec3 sum;
  double ws = 0;
  for (int i = 0; i <= ax.deg; ++i) {
    // Span s is governed by control points s - deg to s, all within 0 to n - 1 because span
    // returns deg <= s <= n - 1.
    size_t k = static_cast<size_t>(s - ax.deg + i);
    double c = N[static_cast<size_t>(i)] * (w.empty() ? 1.0 : w[k]);
    sum = sum.Add(pts[k].Mul(c));
    ws += c;
  }
  // Without weights ws is the sum of the basis functions, 1 up to rounding, so one division serves
  // both kinds of curve.
  return sum.Mul(1 / ws);
}

bool BSplineCurve::closes() const {
  Vec3 a = at(ax.lo()), b = at(ax.hi());
  // The allowed gap grows with the farthest control point from the first: at a distance of 100 it
  // is 1e-7 + 1e-7 = 2e-7.
  double size = 0;
  for (const Vec3& p : pts) size = std::max(size, p.Sub(pts.front()).Len());
  return a.Sub(b).Len() <= 1e-7 + 1e-9 * size;
}

double BSplineCurve::param(Vec3 q) const {
  const double lo = ax.lo(), hi = ax.hi();
  // 64 pieces for each possible knot span, at most 6000: degree 3 with 4 points gives 64 pieces
  // and 65 table entries, with 100 points 97 * 64 = 6208 is cut to 6000. The count depends only on
  // the axis, so it fits a table built by an earlier call.
  const int pieces = std::min(6000, 64 * std::max(1, ax.n - ax.deg));
  if (tab_.empty()) {
    tab_.reserve(static_cast<size_t>(pieces) + 1);
    for (int i = 0; i <= pieces; ++i) tab_.push_back(at(lo + i * (hi - lo) / pieces));
  }
  int best = 0;
  double bd = 0;
  for (int i = 0; i <= pieces; ++i) {
    Vec3 d = tab_[static_cast<size_t>(i)].Sub(q);
    double dd = d.Dot(d);
    if (i == 0 || dd < bd) {
      best = i;
      bd = dd;
    }
  }
  // The bracket runs from the sample before the best one to the sample after it, cut off at the
  // ends of the table.
  return golden(
      [&](double t) {
        Vec3 d = at(t).Sub(q);
        return d.Dot(d);
      },
      lo + std::max(0, best - 1) * (hi - lo) / pieces, lo + std::min(pieces, best + 1) * (hi - lo) / pieces);
}

BSplineSurface::BSplineSurface(SplineAxis ua, SplineAxis va, std::vector<Vec3> p, std::vector<double> wt)
    : u(std::move(ua)), v(std::move(va)), pts(std::move(p)), w(std::move(wt)) {
  // Multiplied as size_t, since the product of two int counts could overflow.
  size_t want = static_cast<size_t>(u.n) * static_cast<size_t>(v.n);
  if (pts.size() != want) fail("a B-spline surface has {} control points where its knots need {}", pts.size(), want);
  if (!w.empty() && w.size() != pts.size()) {
    fail("a rational B-spline surface has {} weights for {} control points", w.size(), pts.size());
  }
}

Vec3 BSplineSurface::at(double uu, double vv) const { return at(u.point(uu), v.point(vv)); }

Vec3 BSplineSurface::at(const AxisPoint& a, const AxisPoint& b) const {
  const int su = a.s, sv = b.s;
  const auto& Nu = a.N;
  const auto& Nv = b.N;
  Vec3 sum;
  double ws = 0;
  const size_t nv = static_cast<size_t>(v.n);
  for (int i = 0; i <= u.deg; ++i) {
    for (int j = 0; j <= v.deg; ++j) {
      size_t k = static_cast<size_t>(su - u.deg + i) * nv + static_cast<size_t>(sv - v.deg + j);
      double c = Nu[static_cast<size_t>(i)] * Nv[static_cast<size_t>(j)] * (w.empty() ? 1.0 : w[k]);
      sum = sum.Add(pts[k].Mul(c));
      ws += c;
    }
  }
  return sum.Mul(1 / ws);
}

// Two points at a time, each by the same operations in the same order as at(a, b): the
// two running sums need not wait on each other.
void BSplineSurface::atRow(const AxisPoint& a, const AxisPoint* bs, size_t count, Vec3* out) const {
  const size_t nv = static_cast<size_t>(v.n);
  size_t m = 0;
  for (; m + 1 < count; m += 2) {
    const AxisPoint& b0 = bs[m];
    const AxisPoint& b1 = bs[m + 1];
    Vec3 sum0, sum1;
    double ws0 = 0, ws1 = 0;
    for (int i = 0; i <= u.deg; ++i) {
      const size_t row = static_cast<size_t>(a.s - u.deg + i) * nv;
      for (int j = 0; j <= v.deg; ++j) {
        size_t k0 = row + static_cast<size_t>(b0.s - v.deg + j), k1 = row + static_cast<size_t>(b1.s - v.deg + j);
        double c0 = a.N[static_cast<size_t>(i)] * b0.N[static_cast<size_t>(j)] * (w.empty() ? 1.0 : w[k0]);
        double c1 = a.N[static_cast<size_t>(i)] * b1.N[static_cast<size_t>(j)] * (w.empty() ? 1.0 : w[k1]);
        sum0 = sum0.Add(pts[k0].Mul(c0));
        sum1 = sum1.Add(pts[k1].Mul(c1));
        ws0 += c0;
        ws1 += c1;
      }
    }
    out[m] = sum0.Mul(1 / ws0);
    out[m + 1] = sum1.Mul(1 / ws1);
  }
  // An odd count leaves one point over: 17 points are eight pairs and this one.
  if (m < count) out[m] = at(a, bs[m]);
}

std::pair<Vec3, Vec3> BSplineSurface::partials(double uu, double vv) const {
  return partials(uu, vv, u.point(uu), v.point(vv));
}

// Difference quotients over a millionth of the domain to each side. At an edge the clamped side
// stays put and the quotient becomes one-sided, which is why the division uses the real distance:
// on a domain from 0 to 10 with uu = 0, um is 0 and up is 1e-5. Each partial reuses the basis of
// the other direction from pu or pv.
std::pair<Vec3, Vec3> BSplineSurface::partials(double uu, double vv, const AxisPoint& pu, const AxisPoint& pv) const {
  double um = std::max(u.lo(), uu - 1e-6 * u.width()), up = std::min(u.hi(), uu + 1e-6 * u.width());
  double vm = std::max(v.lo(), vv - 1e-6 * v.width()), vp = std::min(v.hi(), vv + 1e-6 * v.width());
  Vec3 su = at(u.point(up), pv).Sub(at(u.point(um), pv)).Mul(1 / (up - um));
  Vec3 sv = at(pu, v.point(vp)).Sub(at(pu, v.point(vm))).Mul(1 / (vp - vm));
  return {su, sv};
}

Vec3 BSplineSurface::normal(double uu, double vv) const {
  // Where a partial vanishes, as at a pole, the cross product gives no direction, so the point is
  // pulled in from the edges by 1e-4 and then 1e-2 of the width. A point already farther inside
  // stays where it is.
  for (double f : {0.0, 1e-4, 1e-2}) {
    double u2 = std::max(u.lo() + f * u.width(), std::min(u.hi() - f * u.width(), uu));
    double v2 = std::max(v.lo() + f * v.width(), std::min(v.hi() - f * v.width(), vv));
    auto [su, sv] = partials(u2, v2);
    Vec3 n = su.Cross(sv);
    double len = n.Len();
    // Relative to the lengths of the partials, this asks for a sine above 1e-12 between them; the
    // second test also turns away a product of exactly zero.
    if (len > 1e-12 * su.Len() * sv.Len() && len > 0) return n.Mul(1 / len);
  }
  return {0, 0, 1};
}

void BSplineSurface::buildGrid() const {
  // Four pieces per control point within 8 to 120: 2 points give 8, 5 give 20, 40 give 120. Sample
  // (i, j) lies at i * (gv_ + 1) + j, the index that search and invert use.
  gu_ = std::clamp(4 * u.n, 8, 120);
  gv_ = std::clamp(4 * v.n, 8, 120);
  grid_.clear();
  grid_.reserve(static_cast<size_t>(gu_ + 1) * static_cast<size_t>(gv_ + 1));
  std::vector<AxisPoint> cols;
  cols.reserve(static_cast<size_t>(gv_ + 1));
  for (int j = 0; j <= gv_; ++j) cols.push_back(v.point(v.lo() + j * v.width() / gv_));
  for (int i = 0; i <= gu_; ++i) {
    AxisPoint row = u.point(u.lo() + i * u.width() / gu_);
    size_t first = grid_.size();
    grid_.resize(first + cols.size());
    atRow(row, cols.data(), cols.size(), grid_.data() + first);
  }
}

// Damped Gauss-Newton descent on the distance to q. A step is accepted only if it shortens the
// distance, so the result is never farther from q than the clamped start.
Refined BSplineSurface::refine(Vec3 q, double uu, double vv) const {
  uu = u.clamp(uu);
  vv = v.clamp(vv);
  AxisPoint pu = u.point(uu), pv = v.point(vv);
  Vec3 r = at(pu, pv).Sub(q);
  double d = r.Len();
  for (int it = 0; it < 60 && d >= 1e-12; ++it) {
    auto [su, sv] = partials(uu, vv, pu, pv);
    double A = su.Dot(su), B = sv.Dot(sv), C = su.Dot(sv);
    // The small addition to the diagonal keeps the system solvable where one partial vanishes or
    // both are parallel: A = 1, B = 0, C = 0 gives a determinant near 1e-9 instead of 0.
    double A2 = A + 1e-9 * (A + B), B2 = B + 1e-9 * (A + B);
    double det = A2 * B2 - C * C;
    if (det == 0) break;
    double gu = su.Dot(r), gv = sv.Dot(r);
    double du = (C * gv - B2 * gu) / det, dv = (C * gu - A2 * gv) / det;
    double k = 1;
    bool taken = false;
    double nu = uu, nvv = vv;
    // The step is halved until it shortens the distance, from the full length down to 1/2048. The
    // new parameters are read from cu.x and cv.x because point() has clamped them to the domain.
    for (int tries = 0; tries < 12; ++tries) {
      AxisPoint cu = u.point(uu + k * du), cv = v.point(vv + k * dv);
      Vec3 cr = at(cu, cv).Sub(q);
      double cd = cr.Len();
      if (cd < d) {
        nu = cu.x;
        nvv = cv.x;
        pu = cu;
        pv = cv;
        r = cr;
        d = cd;
        taken = true;
        break;
      }
      k /= 2;
    }
    if (!taken) break;
    double moved = std::fabs(nu - uu) / u.width() + std::fabs(nvv - vv) / v.width();
    uu = nu;
    vv = nvv;
    if (moved <= 1e-13) break;
    // Far off the surface the linear model misleads: a step it takes only in a
    // thousandth creeps, and 60 of them go nowhere a caller keeps.
    if (k < 1.0 / 512 && d > 0.1) break;
  }
  return {uu, vv, d};
}

bool BSplineSurface::foot(Vec3 q, const Refined& r) const {
  if (r.dist < 1e-5) return true;
  // Written as a negation so that a distance that is not a number is refused as well.
  if (!(r.dist < kNearOffSurface)) return false;
  // At a foot the miss runs along the normal. Where the descent ends against the
  // domain's edge with the point a little past it, the miss runs along the surface out
  // of the domain: that is the nearest point, unless the surface closes there (a seam),
  // where the point lies just across it.
  const AxisPoint pu = u.point(r.u), pv = v.point(r.v);
  Vec3 miss = q.Sub(at(pu, pv));
  auto [su, sv] = partials(r.u, r.v, pu, pv);
  double m = miss.Len();
  auto settled = [&](const Vec3& d, double x, const SplineAxis& ax, bool alongU) {
    double a = d.Len();
    if (!(a > 0)) return false;
    // The cosine between the miss and the partial; below 0.01 the two are within about 0.6 degrees
    // of square.
    double c = miss.Dot(d) / (m * a);
    if (std::fabs(c) < 0.01) return true;
    bool out = (x <= ax.lo() && c < 0) || (x >= ax.hi() && c > 0);
    if (!out) return false;
    Vec3 lo = alongU ? at(ax.point(ax.lo()), pv) : at(pu, ax.point(ax.lo()));
    Vec3 hi = alongU ? at(ax.point(ax.hi()), pv) : at(pu, ax.point(ax.hi()));
    return lo.Sub(hi).Len() > kNearOffSurface;
  };
  return settled(su, r.u, u, true) && settled(sv, r.v, v, false);
}

Refined BSplineSurface::search(Vec3 q) const {
  // Keyed on the bits, which order consistently for every value, even one that is not a number;
  // 0.0 and -0.0 become separate entries.
  const std::array<uint64_t, 3> key{std::bit_cast<uint64_t>(q.X), std::bit_cast<uint64_t>(q.Y),
                                    std::bit_cast<uint64_t>(q.Z)};
  if (auto it = searched_.find(key); it != searched_.end()) return it->second;
  if (grid_.empty()) buildGrid();
  Refined win;
  bool found = false;
  struct Cand {
    int i = -1, j = -1;
    double d = 0;
  };
  std::array<Cand, 3> best;
  auto sample = [&](int i, int j) { return grid_[static_cast<size_t>(i) * static_cast<size_t>(gv_ + 1) + static_cast<size_t>(j)]; };
  for (int i = 0; i <= gu_; ++i) {
    for (int j = 0; j <= gv_; ++j) {
      Vec3 dv = sample(i, j).Sub(q);
      double d = dv.Dot(dv);
      // Checked before the pinch tests below, so that most samples cost one distance. The three
      // places stay in ascending order of squared distance.
      if (best[2].i >= 0 && !(d < best[2].d)) continue;
      // The samples of a row where the surface pinches to a point are one place, from
      // which the descent runs only along the first one's own direction: that place is
      // one candidate, and the others are samples beside it.
      if ((j > 0 && sample(i, j - 1).Sub(sample(i, j)).Len() < 1e-9) ||
          (i > 0 && sample(i - 1, j).Sub(sample(i, j)).Len() < 1e-9)) {
        continue;
      }
      for (size_t k = 0; k < 3; ++k) {
        if (best[k].i < 0 || d < best[k].d) {
          for (size_t m = 2; m > k; --m) best[m] = best[m - 1];
          best[k] = {i, j, d};
          break;
        }
      }
    }
  }
  auto keep = [&](const Refined& r) {
    if (!found || r.dist < win.dist) {
      win = r;
      found = true;
    }
  };
  for (const Cand& c : best) {
    if (c.i < 0) continue;
    double cu = u.lo() + c.i * u.width() / gu_, cv = v.lo() + c.j * v.width() / gv_;
    Refined r = refine(q, cu, cv);
    keep(r);
    if (win.dist < 1e-5 || foot(q, r)) break;
    // A surface whose parameters run very unevenly (a patch extended far past its face)
    // may hide the nearest point between the samples: look closer round the candidate.
    double hu = u.width() / gu_, hv = v.width() / gv_;
    // Each level lays 17 by 17 samples over a window reaching hu and hv to each side, then centres
    // on the best one and shrinks the window eightfold. The spacing falls from 1/8 of a grid cell
    // to 1/4096 at the fourth level.
    for (int level = 0; level < 4 && !foot(q, win); ++level) {
      constexpr int kFine = 8;
      double bu = cu, bv = cv, bd = -1;
      std::array<double, 2 * kFine + 1> tu, tv;
      std::array<AxisPoint, 2 * kFine + 1> fu, fv;
      for (int i = -kFine; i <= kFine; ++i) {
        const size_t k = static_cast<size_t>(i + kFine);
        tu[k] = u.clamp(cu + hu * i / kFine);
        tv[k] = v.clamp(cv + hv * i / kFine);
        fu[k] = u.point(tu[k]);
        fv[k] = v.point(tv[k]);
      }
      std::array<Vec3, 2 * kFine + 1> row;
      for (size_t i = 0; i < fu.size(); ++i) {
        atRow(fu[i], fv.data(), fv.size(), row.data());
        for (size_t j = 0; j < fv.size(); ++j) {
          double d = row[j].Sub(q).Len();
          if (bd < 0 || d < bd) bu = tu[i], bv = tv[j], bd = d;
        }
      }
      keep(refine(q, bu, bv));
      cu = bu, cv = bv, hu /= kFine, hv /= kFine;
    }
  }
  if (!found) win.dist = std::numeric_limits<double>::infinity();
  searched_.emplace(key, win);
  return win;
}

std::pair<double, double> BSplineSurface::invert(Vec3 q, std::optional<std::pair<double, double>> hint) const {
  Refined win;
  if (hint) {
    win = refine(q, hint->first, hint->second);
    // A point a little off the surface (written to the file's own tolerance) is taken
    // where the descent from its neighbour ends at the foot of its perpendicular; one
    // that ends against the domain's edge short of the point may lie across a seam,
    // and the search goes on.
    if (foot(q, win)) return {win.u, win.v};
    // The hinted result wins a tie, and it also stays when the search finds nothing nearer.
    if (Refined r = search(q); r.dist < win.dist) win = r;
    return {win.u, win.v};
  }
  win = search(q);
  if (!(win.dist < std::numeric_limits<double>::infinity())) return {0, 0};
  if (!foot(q, win)) {
    // The nearest samples may all sit on the one row nearest in space while the point
    // lies along another row (a patch stretched far more one way than the other): each
    // row and each column of samples gets a search from its nearest sample.
    auto keep = [&](const Refined& r) {
      if (r.dist < win.dist) win = r;
    };
    // Pass 0 walks the rows and pass 1 the columns, the second only if the first has not come
    // within 1e-5. The grid exists here because search built it, now or when it first answered for
    // this point.
    for (int pass = 0; pass < 2 && win.dist >= 1e-5; ++pass) {
      const int outer = pass == 0 ? gu_ : gv_, inner = pass == 0 ? gv_ : gu_;
      for (int a = 0; a <= outer; ++a) {
        int bj = 0;
        double bd = -1;
        for (int b = 0; b <= inner; ++b) {
          int i = pass == 0 ? a : b, j = pass == 0 ? b : a;
          Vec3 dv = grid_[static_cast<size_t>(i) * static_cast<size_t>(gv_ + 1) + static_cast<size_t>(j)].Sub(q);
          if (bd < 0 || dv.Dot(dv) < bd) bd = dv.Dot(dv), bj = b;
        }
        int i = pass == 0 ? a : bj, j = pass == 0 ? bj : a;
        keep(refine(q, u.lo() + i * u.width() / gu_, v.lo() + j * v.width() / gv_));
      }
    }
  }
  return {win.u, win.v};
}

}  // namespace tarvo::stepmesh
