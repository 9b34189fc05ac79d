#include "internal/stepmesh/splineface.h"

#include <algorithm>
#include <cmath>

namespace tarvo::stepmesh {

void SplineFace::analyze() const {
  if (analyzed_) return;
  analyzed_ = true;
  const double U0 = s->u.lo(), V0 = s->v.lo(), Du = s->u.width(), Dv = s->v.width();
  const double U1 = s->u.hi(), V1 = s->v.hi();

  Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  for (int i = 0; i <= 12; ++i) {
    for (int j = 0; j <= 12; ++j) {
      Vec3 p = s->at(U0 + i * Du / 12, V0 + j * Dv / 12);
      lo = {std::min(lo.X, p.X), std::min(lo.Y, p.Y), std::min(lo.Z, p.Z)};
      hi = {std::max(hi.X, p.X), std::max(hi.Y, p.Y), std::max(hi.Z, p.Z)};
    }
  }
  const double tol = 1e-9 + 1e-6 * hi.Sub(lo).Len();

  bool closedU = true, closedV = true;
  for (int j = 0; j <= 12 && closedU; ++j) {
    double v = V0 + j * Dv / 12;
    closedU = s->at(U0, v).Sub(s->at(U1, v)).Len() <= tol;
  }
  for (int i = 0; i <= 12 && closedV; ++i) {
    double u = U0 + i * Du / 12;
    closedV = s->at(u, V0).Sub(s->at(u, V1)).Len() <= tol;
  }
  if (closedU) pu_ = Du;
  if (closedV) pv_ = Dv;
  // Where v ends the surface may pinch to a point along u: round it (a dome), or on a
  // patch open along u (a three-sided patch), a pole all the same, which an outline runs
  // along from where it arrives to where it leaves.
  for (double v : {V0, V1}) {
    Vec3 base = s->at(U0, v);
    bool pole = true;
    for (int k = 1; k <= 12 && pole; ++k) pole = s->at(U0 + k * Du / 12, v).Sub(base).Len() <= tol;
    if (pole) pole_.push_back(v);
  }
  // Where u ends the surface may pinch to a point along v (a cone or dome written with
  // its angle along v), round or half round: a pole either way, where an outline runs
  // along the row between the rulings it arrives and leaves by.
  for (double u : {U0, U1}) {
    Vec3 base = s->at(u, V0);
    bool pole = true;
    for (int k = 1; k <= 12 && pole; ++k) pole = s->at(u, V0 + k * Dv / 12).Sub(base).Len() <= tol;
    if (pole) poleU_.push_back(u);
  }

  double sumV = 0;
  for (int k = 0; k <= 32; ++k) {
    double v = V0 + k * Dv / 32;
    double sumU = 0;
    for (int l = 0; l <= 8; ++l) {
      auto [su, sv] = s->partials(U0 + l * Du / 8, v);
      sumU += su.Len();
      sumV += sv.Len();
    }
    speedU_[static_cast<size_t>(k)] = sumU / 9;
  }
  speedV_ = std::max(sumV / 297, 1e-9);
}

void SplineFace::wrapIn(double& u, double& v) const {
  analyze();
  auto into = [](double& x, double lo, double period) {
    if (period > 0 && (x < lo || x > lo + period)) x -= period * std::floor((x - lo) / period);
  };
  into(u, s->u.lo(), pu_);
  into(v, s->v.lo(), pv_);
}

std::pair<double, double> SplineFace::periods() const {
  analyze();
  return {pu_, pv_};
}

std::optional<double> SplineFace::poleAt(Vec3 p) const {
  analyze();
  for (double v : pole_) {
    if (s->at(s->u.lo(), v).Sub(p).Len() < 1e-7) return v;
  }
  return std::nullopt;
}

std::vector<double> SplineFace::poleVs() const {
  analyze();
  return pole_;
}

std::optional<double> SplineFace::poleAtU(Vec3 p) const {
  analyze();
  for (double u : poleU_) {
    if (s->at(u, s->v.lo()).Sub(p).Len() < 1e-7) return u;
  }
  return std::nullopt;
}

std::vector<double> SplineFace::poleUs() const {
  analyze();
  return poleU_;
}

int SplineFace::meridianPieces(double d) const { return pieces(4.0 * s->v.n * d / s->v.width()); }

int SplineFace::bridgePieces(UV a, UV b) const {
  return pieces(4.0 * std::max(s->u.n, s->v.n) *
                std::max(std::fabs(b.u - a.u) / s->u.width(), std::fabs(b.v - a.v) / s->v.width()));
}

Pt2 SplineFace::flat(double u, double v, double) const {
  analyze();
  double t = (v - s->v.lo()) / s->v.width() * 32;
  if (!(t >= 0)) t = 0;
  if (t > 32) t = 32;
  int c = static_cast<int>(t);
  if (c == 32) c = 31;
  double sp = speedU_[static_cast<size_t>(c)] + (speedU_[static_cast<size_t>(c) + 1] - speedU_[static_cast<size_t>(c)]) * (t - c);
  if (sp < 1e-9) sp = 0;
  return {sp * u, speedV_ * v};
}

UV SplineFace::invert(Vec3 p, std::optional<UV> hint) const {
  std::optional<std::pair<double, double>> h;
  if (hint) {
    wrapIn(hint->u, hint->v);
    h = std::pair{hint->u, hint->v};
  }
  auto [u, v] = s->invert(p, h);
  return {u, v};
}

UV SplineFace::project(Vec3 p, UV near) const {
  wrapIn(near.u, near.v);
  Refined r = s->refine(p, near.u, near.v);
  // The search stops at the domain's edge, where a surface that closes goes on past its
  // seam: from the other edge it finds the point beyond.
  auto across = [&](double x, double lo, double period) {
    if (!(period > 0)) return x;
    const double edge = 1e-9 * period;
    if (x <= lo + edge) return lo + period;
    if (x >= lo + period - edge) return lo;
    return x;
  };
  const double u2 = across(r.u, s->u.lo(), pu_), v2 = across(r.v, s->v.lo(), pv_);
  if (u2 != r.u || v2 != r.v) {
    Refined other = s->refine(p, u2, v2);
    if (other.dist < r.dist) r = other;
  }
  return {r.u, r.v};
}

std::vector<UV> SplineFace::interior(Box b) const {
  analyze();
  // Along a parameter the surface closes on, a face may run across the seam, past the
  // domain's end (the rest of a sphere closed at its pole from an outline that starts
  // beside the seam): its samples run on past it, at most one period; along one it
  // does not, only as far as the patch.
  auto span = [](double lo, double hi, double dlo, double dhi, double period) {
    return period > 0 ? std::pair{lo, std::min(hi, lo + period)} : std::pair{std::max(lo, dlo), std::min(hi, dhi)};
  };
  auto [a0, a1] = span(b.u0, b.u1, s->u.lo(), s->u.hi(), pu_);
  auto [b0, b1] = span(b.v0, b.v1, s->v.lo(), s->v.hi(), pv_);
  if (!(a0 < a1) || !(b0 < b1)) return {};
  double du = a1 - a0, dv = b1 - b0;
  // Each direction doubles while its chords stray or turn more than a step. Up to kEven
  // steps that is all; past them, where its chords still turn more than a step, only
  // while a doubling takes the worst of those turns down as a smooth surface's go (by
  // half): along a crease, where the surface turns at a line, the turn stays however
  // fine the grid, and the cut's refinement puts points there instead. Never past the
  // samples one face may take.
  constexpr int kEven = 512;
  int cu = 1, cv = 1;
  double turnU = INFINITY, turnV = INFINITY;  // the worst turn past a step, the round before
  for (;;) {
    const size_t w = static_cast<size_t>(cv) + 1;
    std::vector<Vec3> G((static_cast<size_t>(cu) + 1) * w);
    for (int i = 0; i <= cu; ++i) {
      for (int j = 0; j <= cv; ++j) G[static_cast<size_t>(i) * w + static_cast<size_t>(j)] = at(a0 + i * du / cu, b0 + j * dv / cv);
    }
    auto g = [&](int i, int j) { return G[static_cast<size_t>(i) * w + static_cast<size_t>(j)]; };
    // The worst turn is wanted only where it may let a direction pass kEven.
    const bool judgeU = 2 * cu >= kEven, judgeV = 2 * cv >= kEven;
    bool needU = false, needV = false;
    double worstU = 0, worstV = 0;
    for (int i = 0; i <= cu && !(needU && needV && !judgeU && !judgeV); ++i) {
      for (int j = 0; j <= cv && !(needU && needV && !judgeU && !judgeV); ++j) {
        if ((!needU || judgeU) && i < cu) {
          const double t = i + 2 <= cu ? chordTurn(g(i + 1, j).Sub(g(i, j)), g(i + 2, j).Sub(g(i + 1, j))) : 0.0;
          if (t > kMaxStep) worstU = std::max(worstU, t);
          if (t > kMaxStep ||
              (!needU && distToSegment(at(a0 + (i + 0.5) * du / cu, b0 + j * dv / cv), g(i, j), g(i + 1, j)) > kChordTol)) {
            needU = true;
          }
        }
        if ((!needV || judgeV) && j < cv) {
          const double t = j + 2 <= cv ? chordTurn(g(i, j + 1).Sub(g(i, j)), g(i, j + 2).Sub(g(i, j + 1))) : 0.0;
          if (t > kMaxStep) worstV = std::max(worstV, t);
          if (t > kMaxStep ||
              (!needV && distToSegment(at(a0 + i * du / cu, b0 + (j + 0.5) * dv / cv), g(i, j), g(i, j + 1)) > kChordTol)) {
            needV = true;
          }
        }
      }
    }
    // Two thirds leaves room for a turn that is not yet down to its half.
    needU = needU && (cu < kEven || worstU <= turnU * 2 / 3);
    needV = needV && (cv < kEven || worstV <= turnV * 2 / 3);
    turnU = worstU;
    turnV = worstV;
    if (!needU && !needV) break;
    if (static_cast<size_t>(needU ? 2 * cu : cu) * static_cast<size_t>(needV ? 2 * cv : cv) > kMaxInteriorPoints) break;
    if (needU) cu *= 2;
    if (needV) cv *= 2;
  }
  // A row's samples as many as its length needs: a row that shrinks towards a pole
  // keeps every second, fourth, ... one, or its points crowd round the pole a
  // hundredth of the rows' spacing apart, and the triangles between them fold. It
  // keeps at least 16, so that no triangle between two rows goes far round the pole.
  std::vector<double> len(static_cast<size_t>(cv));
  double longest = 0;
  for (int j = 0; j < cv; ++j) {
    const double v = b0 + (j + 0.5) * dv / cv;
    double l = 0;
    Vec3 prev = at(a0, v);
    for (int i = 1; i <= cu; ++i) {
      Vec3 p = at(a0 + i * du / cu, v);
      l += p.Sub(prev).Len();
      prev = p;
    }
    len[static_cast<size_t>(j)] = l;
    longest = std::max(longest, l);
  }
  std::vector<UV> out;
  out.reserve(static_cast<size_t>(cu) * static_cast<size_t>(cv));
  std::vector<int> stride(static_cast<size_t>(cv), 1);
  for (int j = 0; j < cv; ++j) {
    int& k = stride[static_cast<size_t>(j)];
    while (k * 2 * 16 <= cu && len[static_cast<size_t>(j)] * k * 2 <= longest) k *= 2;
  }
  for (int j = 0; j < cv; ++j) {
    const int k = stride[static_cast<size_t>(j)];
    for (int i = 0; i + k <= cu; i += k) out.push_back({a0 + (i + 0.5 * k) * du / cu, b0 + (j + 0.5) * dv / cv});
  }
  return out;
}

}  // namespace tarvo::stepmesh
