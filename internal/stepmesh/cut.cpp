#include "internal/stepmesh/cut.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <tuple>

#include "internal/stepmesh/cdt.h"
#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {

namespace {

struct Raw {
  double u = 0, v = 0;
  bool pole = false;
};

// A whole number of periods, bounded so that a wild parameter cannot overflow the int.
int wholeTurns(double x) {
  double r = std::round(x);
  if (!(r > -1e6 && r < 1e6)) return 1'000'000;
  return static_cast<int>(r);
}

// The face's own surface under s, and whether s swaps its parameters: what the first
// look keeps is found again by the cut, which swaps them with another object.
std::pair<const Surface*, bool> ownSurface(const Surface& s);

// A face with fewer inside samples than this is sampled as finely as it needs, and so
// cannot need past a face's points more than it has: the first look does not cut it.
constexpr size_t kLookSamples = 40000;
// And cuts a larger one with at most this many of its samples, enough to measure it by.
constexpr size_t kLookAt = 8000;

// Rounds of adding points where the triangles of a face stray from its surface.
constexpr int kMaxRefinePasses = 64;
// How the refusal of refining begins that a second cut, flattened otherwise, may mend.
constexpr std::string_view kStrays = "its triangles stray";
constexpr std::string_view kFolds = "its triangles fold over its surface";
// How a cut ends whose strays owe more points at the first look than one face may take,
// where another flattening may owe fewer.
constexpr std::string_view kOwes = "its triangles owe more points than one face may take";
// How the refusal of an outline that its surface's parameters take elsewhere begins.
constexpr std::string_view kOffSurface = "its outline does not map onto its surface";
// A triangle may stray this share past the tolerance: it is measured at its centre and
// the middles of its sides, and may bow a little more between them.
constexpr double kStraySlack = 1.05;

size_t c0(const CdtTri& t) { return static_cast<size_t>(t.v[0]); }
size_t c1(const CdtTri& t) { return static_cast<size_t>(t.v[1]); }
size_t c2(const CdtTri& t) { return static_cast<size_t>(t.v[2]); }

// Whether p stands over the middle of the triangle abc: its foot on the triangle's plane
// has every barycentric share at least a fifth.
bool overMiddle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
  Vec3 ab = b.Sub(a), ac = c.Sub(a), n = ab.Cross(ac);
  double nn = n.Dot(n);
  if (!(nn > 0)) return false;
  Vec3 ap = p.Sub(a);
  double u = ap.Cross(ac).Dot(n) / nn, v = ab.Cross(ap).Dot(n) / nn;
  return u >= 0.2 && v >= 0.2 && 1 - u - v >= 0.2;
}

// The distance from p to the triangle abc (to its edges when it has no area).
double distToTriangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
  Vec3 ab = b.Sub(a), ac = c.Sub(a), n = ab.Cross(ac);
  double nn = n.Dot(n);
  double edges = std::min({distToSegment(p, a, b), distToSegment(p, b, c), distToSegment(p, c, a)});
  if (!(nn > 0)) return edges;
  // Barycentric coordinates of p's foot on the plane: inside, the plane's distance.
  Vec3 ap = p.Sub(a);
  double u = ap.Cross(ac).Dot(n) / nn, v = ab.Cross(ap).Dot(n) / nn;
  if (u >= 0 && v >= 0 && u + v <= 1) return std::fabs(ap.Dot(n)) / std::sqrt(nn);
  return edges;
}

// The Gaussian curvature at (u, v), from how the normal turns against the point as
// both parameters move by hu and hv (0 where the surface pinches or is not smooth).
double gaussianCurvature(const Surface& s, double u, double v, double hu, double hv) {
  const Vec3 n = s.normal(u, v);
  const Vec3 pu = s.at(u + hu, v).Sub(s.at(u - hu, v)), pv = s.at(u, v + hv).Sub(s.at(u, v - hv));
  const Vec3 nu = s.normal(u + hu, v).Sub(s.normal(u - hu, v)), nv = s.normal(u, v + hv).Sub(s.normal(u, v - hv));
  const double k = nu.Cross(nv).Dot(n) / pu.Cross(pv).Dot(n);
  return std::isfinite(k) ? k : 0;
}

// The largest area of a triangle with its corners on a surface of Gaussian curvature k
// whose centre and the middles of whose sides stay within the tolerance (and the
// slack) of it; infinite where the surface bends one way only. Where a small piece bends
// as z = (k1 x^2 + k2 y^2) / 2 the stray at the middle of a side d is |d.Hd| / 8 and at
// the centre the sum of the three sides' over 18, and the triangle's area, measured in
// the bend's own metric (area times sqrt|k|), is at most 3 sqrt(3) / 2 times the
// tolerance where it bends one way round (the triangle equilateral in that metric) and
// 2 sqrt(5) times it on a saddle.
double firstLookArea(double k) {
  const double tol = kChordTol * kStraySlack;
  if (!(std::fabs(k) > 0)) return std::numeric_limits<double>::infinity();
  return (k > 0 ? 1.5 * std::sqrt(3.0) : 2 * std::sqrt(5.0)) * tol / std::sqrt(std::fabs(k));
}

}  // namespace

double shiftTowards(double x, double target, double period) {
  if (period <= 0) return x;
  return x + period * std::round((target - x) / period);
}

namespace {

// The sign of the parameters' cross product along the normal at (u, v), or 0 where it
// says nothing (the surface pinches there). The differences step towards the inside of
// a bounded domain: a step past its edge stays on the edge, and a face's corners lie on
// it (a spline's outline along the side of its patch).
int crossAlongNormal(const Surface& s, double u, double v) {
  double hu = 1e-4, hv = 1e-4;
  if (auto d = s.domain()) {
    const auto [pu, pv] = s.periods();
    if (pu <= 0 && u + hu > d->u1) hu = -hu;
    if (pv <= 0 && v + hv > d->v1) hv = -hv;
  }
  const Vec3 p = s.at(u, v);
  const Vec3 du = s.at(u + hu, v).Sub(p).Mul(1 / hu), dv = s.at(u, v + hv).Sub(p).Mul(1 / hv);
  const double along = du.Cross(dv).Dot(s.normal(u, v));
  if (!(std::fabs(along) > 1e-6 * du.Len() * dv.Len())) return 0;
  return along < 0 ? -1 : 1;
}

}  // namespace

int handedness(const Surface& s, double u, double v) { return crossAlongNormal(s, u, v) < 0 ? -1 : 1; }

int leftSign(const Surface& s, const Store& st, const std::vector<std::vector<uint32_t>>& loops) {
  for (const auto& loop : loops) {
    for (uint32_t id : loop) {
      Vec3 p = st.verts[id];
      if (s.poleAt(p)) continue;
      UV uv = s.invert(p, std::nullopt);
      if (int sign = crossAlongNormal(s, uv.u, uv.v); sign != 0) return sign;
    }
  }
  return 1;
}

Unwrapped unwrap(const Surface& s, const Store& st, const std::vector<uint32_t>& loop, int e, bool turnBack) {
  const size_t n = loop.size();
  std::vector<Raw> raw(n);
  std::optional<UV> hint;
  double sumV = 0;
  size_t nonPoles = 0;
  std::optional<size_t> first;
  for (size_t i = 0; i < n; ++i) {
    Vec3 p = st.verts[loop[i]];
    if (auto pv = s.poleAt(p)) {
      raw[i] = {0, *pv, true};
      continue;
    }
    UV uv = s.invert(p, hint);
    // A search from the point before may end on another fold of the surface: a point
    // that lands farther off than the tolerance is searched afresh.
    if (double off = hint ? s.at(uv.u, uv.v).Sub(p).Len() : 0; off > std::max(kChordTol, st.uncertainty)) {
      UV fresh = s.invert(p, std::nullopt);
      if (s.at(fresh.u, fresh.v).Sub(p).Len() < off) uv = fresh;
    }
    hint = uv;
    raw[i] = {uv.u, uv.v, false};
    if (!first) first = i;
    // Along a v that closes on itself, measured next to the first point.
    sumV += shiftTowards(uv.v, raw[*first].v, s.periods().second);
    ++nonPoles;
  }
  Unwrapped out;
  if (!first) return out;
  const double pu = s.periods().first, pv = s.periods().second;  // captured below: no binding (clang 14)
  const double meanV = sumV / static_cast<double>(nonPoles);
  bool wholeTurn = false;
  // How far u moves along the pole line at v from m to leave it at (raw) l: the way
  // that keeps the face on its side, a whole turn when it leaves where it arrived.
  auto alongPole = [&](double poleV, double m, double l) {
    int o = shiftTowards(poleV, meanV, pv) > meanV ? -1 : 1;
    double g = std::fmod(l - m, pu);
    if (g < 0) g += pu;
    if (g < 1e-9 || pu - g < 1e-9) {
      g = (o * e > 0) != turnBack ? pu : -pu;
      wholeTurn = true;
    } else if (!(o * e > 0)) {
      g -= pu;
    }
    return g;
  };
  // The pole a chord between two outline points passes through (within the tolerance)
  // with no vertex there: an edge sampled across a pole, which its samples straddle.
  const std::vector<double> poles = pu > 0 ? s.poleVs() : std::vector<double>{};
  auto crossed = [&](size_t a, size_t b) -> std::optional<double> {
    if (std::fabs(wrap(raw[b].u - raw[a].u)) < kPi / 2) return std::nullopt;
    for (double poleV : poles) {
      Vec3 pole = s.at(raw[a].u, poleV);
      if (chordPasses(pole, st.verts[loop[a]], st.verts[loop[b]])) return poleV;
    }
    return std::nullopt;
  };
  size_t prev = *first;
  bool afterPole = false;  // the point before was a pole, which settled the way round
  for (size_t k = 0; k < n;) {
    size_t i = (*first + k) % n;
    if (!raw[i].pole) {
      double u = raw[i].u, v = raw[i].v;
      if (!out.pts.empty()) {
        std::optional<double> poleV;
        if (!afterPole) poleV = crossed(prev, i);
        if (poleV) {
          u = out.pts.back().u + alongPole(*poleV, out.pts.back().u, u);
        } else {
          u = shiftTowards(u, out.pts.back().u, pu);
        }
        v = shiftTowards(v, out.pts.back().v, pv);
      }
      out.pts.push_back({u, v, loop[i]});
      prev = i;
      afterPole = false;
      ++k;
      continue;
    }
    // A run of poles: the outline moves along the pole line to where it leaves it.
    size_t runStart = i, runEnd = i;
    while (k < n && raw[(*first + k) % n].pole) {
      runEnd = (*first + k) % n;
      ++k;
    }
    if (s.poleVs().empty()) {
      fail("an outline passes through a point where the surface pinches, on a surface that has none");
    }
    // On a surface closed along v (a circle turned about its diameter) the pole's v
    // is taken next to the outline's, or the outline would seem to go round along v.
    double poleV = shiftTowards(raw[runStart].v, out.pts.back().v, pv);
    double m = out.pts.back().u;
    // On a surface open along u the row runs straight to where the outline leaves it.
    double g = pu > 0 ? alongPole(poleV, m, raw[(*first + k) % n].u) : raw[(*first + k) % n].u - m;
    out.pts.push_back({m, poleV, loop[runStart]});
    out.pts.push_back({m + g, poleV, loop[runEnd]});
    afterPole = true;
  }
  const auto& a = out.pts.front();
  const auto& b = out.pts.back();
  // Back to the first point: where the closing chord arrives when it crosses a pole.
  double back = b.u;
  if (!raw[(*first + n - 1) % n].pole) {
    if (auto poleV = crossed(prev, *first)) back = b.u + alongPole(*poleV, b.u, a.u);
  }
  if (pu > 0) out.windU = wholeTurns((back - a.u) / pu);
  if (pv > 0) out.windV = wholeTurns((b.v - a.v) / pv);
  // Once round the surface at most: an outline that would go round twice turned the
  // wrong way round its pole.
  if (wholeTurn && !turnBack && std::abs(out.windU) > 1) {
    Unwrapped other = unwrap(s, st, loop, e, true);
    if (std::abs(other.windU) < std::abs(out.windU)) return other;
  }
  return out;
}

namespace {

// The inner points of a cut the cutter draws across a surface from a to b in its
// parameters (a meridian down to a pole, a bridge between two outlines): first n equal
// pieces, each halved while the surface at its middle strays from its chord, so that
// the chords the faces' triangles stand on keep the tolerance. Only this face has
// them, so they may be as many as that needs, within the file's budget.
std::vector<UV> cutAcross(const Surface& s, Store& st, UV a, UV b, int n) {
  constexpr int kMaxHalvings = 12;
  std::vector<UV> out;
  auto half = [&](auto& self, UV p, UV q, Vec3 pp, Vec3 pq, int depth) -> void {
    UV m{(p.u + q.u) / 2, (p.v + q.v) / 2};
    Vec3 pm = s.at(m.u, m.v);
    if (depth >= kMaxHalvings || !(distToSegment(pm, pp, pq) > kChordTol)) return;
    st.expectPoints(static_cast<int64_t>(out.size()) + 1);
    self(self, p, m, pp, pm, depth + 1);
    out.push_back(m);
    self(self, m, q, pm, pq, depth + 1);
  };
  UV prev = a;
  Vec3 pprev = s.at(a.u, a.v);
  for (int i = 1; i <= n; ++i) {
    double t = static_cast<double>(i) / n;
    UV next{a.u + t * (b.u - a.u), a.v + t * (b.v - a.v)};
    Vec3 pnext = s.at(next.u, next.v);
    half(half, prev, next, pprev, pnext, 0);
    if (i < n) out.push_back(next);
    prev = next;
    pprev = pnext;
  }
  return out;
}

}  // namespace

namespace {

double meanV(const std::vector<UVPoint>& pts) {
  double sum = 0;
  for (const auto& p : pts) sum += p.v;
  return sum / static_cast<double>(pts.size());
}

// The surface's poles, each along v next to the outline (a surface closed along v has
// them once a period).
std::vector<double> polesBeside(const Surface& s, const std::vector<UVPoint>& pts) {
  std::vector<double> out = s.poleVs();
  const double m = meanV(pts);
  for (double& b : out) b = shiftTowards(b, m, s.periods().second);
  return out;
}

// The pole an outline once round the surface closes at: the nearest on the face's side.
std::optional<double> poleToClose(const Surface& s, const std::vector<UVPoint>& pts, int wind, int e) {
  const double m = meanV(pts);
  std::optional<double> pole;
  for (double b : polesBeside(s, pts)) {
    if (wind * e * (b - m) > 0 && (!pole || std::fabs(b - m) < std::fabs(*pole - m))) pole = b;
  }
  return pole;
}

}  // namespace

namespace {

// Whether the segment p-q that the cutter draws from a point of an outline (closed round
// the surface once; its copies a period to either side too) meets the outline anywhere
// but at its own two ends: crossing a side, touching a corner, or running along a side.
// Lying along a side, the two would be one edge of the triangulation twice, and the
// outline would seem to cross itself.
bool segmentMeets(UV p, UV q, const std::vector<UVPoint>& pts, int wind, double pu) {
  const size_t n = pts.size();
  const double dx = q.u - p.u, dy = q.v - p.v, len = std::hypot(dx, dy);
  if (!(len > 0)) return false;
  const double et = 1e-9;  // along the segment, in shares of it
  for (int copy = -1; copy <= 1; ++copy) {
    for (size_t i = 0; i < n; ++i) {
      const size_t j = (i + 1) % n;
      const UV a{pts[i].u + copy * pu, pts[i].v};
      const UV b{pts[j].u + (j == 0 ? copy + wind : copy) * pu, pts[j].v};
      const double ex = b.u - a.u, ey = b.v - a.v;
      const double den = dx * ey - dy * ex;
      const double ax = a.u - p.u, ay = a.v - p.v;
      const double scale = len * std::max(std::hypot(ex, ey), len);
      if (std::fabs(den) <= 1e-12 * scale) {
        // Parallel: it meets the side where the two lie on one line and overlap.
        if (std::fabs(dx * ay - dy * ax) > 1e-9 * len * len) continue;
        double ta = (ax * dx + ay * dy) / (len * len), tb = ((b.u - p.u) * dx + (b.v - p.v) * dy) / (len * len);
        if (std::min(std::max(ta, tb), 1.0) - std::max(std::min(ta, tb), 0.0) > et) return true;
        continue;
      }
      const double t = (ax * ey - ay * ex) / den, w = (ax * dy - ay * dx) / den;
      if (t > et && t < 1 - et && w >= -et && w <= 1 + et) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<UVPoint> closeAtPole(const Surface& s, Store& st, const std::vector<UVPoint>& outline, int wind,
                                 double pole, const std::vector<std::vector<UVPoint>>& holes) {
  const double b = shiftTowards(pole, meanV(outline), s.periods().second);
  const double pu = s.periods().first;
  // The meridian down to the pole starts at the first point it leaves clear of the
  // outline and of the face's holes: from a point where a side of the outline runs down
  // the same meridian, the two would lie on each other (and the outline seem to cross
  // itself), and across a hole it would cut the face's inside from the hole's.
  std::vector<UVPoint> pts = outline;
  const std::vector<double> poles = polesBeside(s, outline);
  auto clear = [&](UV p, UV q) {
    if (segmentMeets(p, q, outline, wind, pu)) return false;
    for (const auto& h : holes) {
      if (segmentMeets(p, q, h, 0, pu)) return false;
    }
    return true;
  };
  for (size_t k = 0; k < outline.size(); ++k) {
    if (std::find(poles.begin(), poles.end(), outline[k].v) != poles.end()) continue;  // a point of a pole's line
    if (clear({outline[k].u, outline[k].v}, {outline[k].u, b})) {
      pts.assign(outline.begin() + static_cast<ptrdiff_t>(k), outline.end());
      for (size_t i = 0; i < k; ++i) pts.push_back({outline[i].u + wind * pu, outline[i].v, outline[i].id});
      break;
    }
  }
  const UVPoint a = pts.front();
  const int k = s.meridianPieces(std::fabs(b - a.v));
  st.expectPoints(k);
  std::vector<UVPoint> mer;  // the meridian's inner points from the outline towards the pole
  for (UV q : cutAcross(s, st, {a.u, a.v}, {a.u, b}, k)) mer.push_back({q.u, q.v, st.addVert(s.at(q.u, q.v))});
  uint32_t poleId = st.addVert(s.at(a.u, b));
  std::vector<UVPoint> out = pts;
  const double shifted = a.u + wind * pu;
  out.push_back({shifted, a.v, a.id});
  for (const auto& m : mer) out.push_back({shifted, m.v, m.id});
  out.push_back({shifted, b, poleId});
  out.push_back({a.u, b, poleId});
  for (auto it = mer.rbegin(); it != mer.rend(); ++it) out.push_back(*it);
  return out;
}

std::vector<UVPoint> bridgeLoops(const Surface& s, Store& st, const std::vector<UVPoint>& a, int windA,
                                 const std::vector<UVPoint>& b) {
  const double pu = s.periods().first;
  const UVPoint pa = a.front(), pb = b.front();
  const double f = std::round((pa.u - pb.u) / pu);
  const double ub = pb.u + f * pu;
  const int n = s.bridgePieces({pa.u, pa.v}, {ub, pb.v});
  st.expectPoints(n);
  std::vector<UVPoint> bridge;
  for (UV q : cutAcross(s, st, {pa.u, pa.v}, {ub, pb.v}, n)) bridge.push_back({q.u, q.v, st.addVert(s.at(q.u, q.v))});
  const double turn = windA * pu;
  std::vector<UVPoint> out = a;
  out.push_back({pa.u + turn, pa.v, pa.id});
  for (const auto& q : bridge) out.push_back({q.u + turn, q.v, q.id});
  for (const auto& q : b) out.push_back({q.u + f * pu + turn, q.v, q.id});
  out.push_back({ub, pb.v, pb.id});
  for (auto it = bridge.rbegin(); it != bridge.rend(); ++it) out.push_back(*it);
  return out;
}

namespace {

// Segments of the parameter range [t0, t0 + span] of curve such that every chord stays
// within the tolerance and turns at most the largest step from its neighbour.
int segmentsFor(const std::function<Vec3(double)>& curve, double t0, double span, int start) {
  auto fine = [&](int n) {
    Vec3 prev = curve(t0), prevDir;
    for (int i = 0; i < n; ++i) {
      double a = t0 + span * i / n, b = t0 + span * (i + 1) / n;
      Vec3 pb = curve(b);
      if (distToSegment(curve((a + b) / 2), prev, pb) > kChordTol) return false;
      Vec3 dir = pb.Sub(prev);
      if (i > 0 && chordsTurn(prevDir, dir)) return false;
      prev = pb;
      prevDir = dir;
    }
    return true;
  };
  int n = start;
  while (n < static_cast<int>(kMaxRunPoints) && !fine(n)) n *= 2;
  return std::min(n, static_cast<int>(kMaxRunPoints));
}

}  // namespace

void wholeGrid(const Surface& s, Store& st, bool sense) {
  // Such a face shares no edge with another face, so it is a plain grid over its
  // parameters: rings round the surface from pole to pole, or round both periods.
  // Cutting it in the parameter plane instead folds triangles near the poles.
  // Named, not bound: clang 14 (the fuzz build) cannot capture a binding.
  const double pu = s.periods().first, pv = s.periods().second;
  if (pu <= 0) return;
  auto poles = s.poleVs();
  double v0 = 0, v1 = 0;
  bool pinched = false;
  if (poles.size() == 2) {
    v0 = std::min(poles[0], poles[1]);
    v1 = std::max(poles[0], poles[1]);
    pinched = true;
  } else if (pv > 0) {
    v1 = pv;
  } else {
    return;
  }
  int nu = 0, nv = 0;
  for (int k = 0; k <= 8; ++k) {
    double v = v0 + (v1 - v0) * k / 8;
    nu = std::max(nu, segmentsFor([&](double u) { return s.at(u, v); }, 0, pu, 72));
  }
  for (int k = 0; k < 4; ++k) {
    double u = pu * k / 4;
    nv = std::max(nv, segmentsFor([&](double v) { return s.at(u, v); }, v0, v1 - v0, pinched ? 36 : 72));
  }
  // Each quad of the grid is split along the diagonal that lies nearer the surface (on a
  // saddle the other one pleats it, adding area), and the grid is made finer until every
  // triangle's sides and centre lie within the tolerance: rows and columns alone do not
  // see a diagonal's bow. A huge sphere at the tolerance is refused before its rows are
  // made.
  auto at = [&](int i, int j) { return UV{pu * i / nu, v0 + (v1 - v0) * j / nv}; };
  std::vector<bool> other;  // by quad: split along q-t instead of p-r
  for (int attempt = 0;; ++attempt) {
    st.expect(2 * static_cast<int64_t>(nu) * nv);
    if (st.look) return;  // measured: a grid the file's budget holds is made when the face is cut
    std::vector<Vec3> grid(static_cast<size_t>(nu) * static_cast<size_t>(nv + 1));
    auto g = [&](int i, int j) -> Vec3& {
      return grid[static_cast<size_t>(j) * static_cast<size_t>(nu) + static_cast<size_t>(i % nu)];
    };
    for (int j = 0; j <= nv; ++j) {
      for (int i = 0; i < nu; ++i) {
        UV q = at(i, j);
        g(i, j) = s.at(q.u, q.v);
      }
    }
    auto bow = [&](int i0, int j0, int i1, int j1) {
      UV a = at(i0, j0), b = at(i1, j1);
      return distToSegment(s.at((a.u + b.u) / 2, (a.v + b.v) / 2), g(i0, j0), g(i1, j1));
    };
    auto sag = [&](int i0, int j0, int i1, int j1, int i2, int j2) {
      UV a = at(i0, j0), b = at(i1, j1), c = at(i2, j2);
      return distToTriangle(s.at((a.u + b.u + c.u) / 3, (a.v + b.v + c.v) / 3), g(i0, j0), g(i1, j1), g(i2, j2));
    };
    other.assign(static_cast<size_t>(nu) * static_cast<size_t>(nv), false);
    double worst = 0;
    for (int j = 0; j < nv; ++j) {
      for (int i = 0; i < nu; ++i) {
        double sides = std::max({bow(i, j, i + 1, j), bow(i, j, i, j + 1)});
        double pr = std::max({bow(i, j, i + 1, j + 1), sag(i, j, i + 1, j, i + 1, j + 1), sag(i, j, i + 1, j + 1, i, j + 1)});
        double qt = std::max({bow(i + 1, j, i, j + 1), sag(i, j, i + 1, j, i, j + 1), sag(i + 1, j, i + 1, j + 1, i, j + 1)});
        other[static_cast<size_t>(j) * static_cast<size_t>(nu) + static_cast<size_t>(i)] = qt < pr;
        worst = std::max({worst, sides, std::min(pr, qt)});
      }
    }
    if (!(worst > kChordTol) || attempt == 4) break;
    // A bow shrinks with the square of the step.
    double f = std::min(2.0, std::sqrt(worst / kChordTol) * 1.05);
    nu = static_cast<int>(std::ceil(nu * f));
    nv = static_cast<int>(std::ceil(nv * f));
  }
  // Rows of vertices: a pinched surface has one vertex at each pole; a surface
  // closed both ways wraps its last row onto its first.
  std::vector<std::vector<uint32_t>> rows;
  for (int j = 0; j <= nv; ++j) {
    if (!pinched && j == nv) {
      rows.push_back(rows.front());
      break;
    }
    double v = v0 + (v1 - v0) * j / nv;
    if (pinched && (j == 0 || j == nv)) {
      rows.push_back(std::vector<uint32_t>(static_cast<size_t>(nu), st.addVert(s.at(0, v))));
      continue;
    }
    std::vector<uint32_t> row;
    for (int i = 0; i < nu; ++i) row.push_back(st.addVert(s.at(pu * i / nu, v)));
    rows.push_back(std::move(row));
  }
  // Counter-clockwise in (u, v) faces along the u and v derivatives' cross product.
  bool flip = handedness(s, pu / (2.0 * nu), (v0 + v1) / 2) * (sense ? 1 : -1) < 0;
  auto tri = [&](uint32_t a, uint32_t b, uint32_t c) { flip ? st.emit(a, c, b) : st.emit(a, b, c); };
  for (int j = 0; j < nv; ++j) {
    const auto& lo = rows[static_cast<size_t>(j)];
    const auto& hi = rows[static_cast<size_t>(j) + 1];
    for (int i = 0; i < nu; ++i) {
      size_t a = static_cast<size_t>(i), b = static_cast<size_t>((i + 1) % nu);
      uint32_t p = lo[a], q = lo[b], r = hi[b], t = hi[a];
      if (other[static_cast<size_t>(j) * static_cast<size_t>(nu) + a]) {
        tri(p, q, t);
        tri(q, r, t);
      } else {
        tri(p, q, r);
        tri(p, r, t);
      }
    }
  }
}

namespace {

// Twice the area an outline bounds in the parameters, positive counter-clockwise.
double twiceArea(const std::vector<UVPoint>& pts) {
  double area = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const auto& a = pts[i];
    const auto& b = pts[(i + 1) % pts.size()];
    area += a.u * b.v - b.u * a.v;
  }
  return area;
}

// Whether the outline, unwrapped, encloses the surface's whole parameter range: one
// that runs only along the seams (and through the poles) of a closed surface.
bool coversWhole(const Surface& s, const std::vector<UVPoint>& pts) {
  auto [pu, pv] = s.periods();
  if (pu <= 0 || pts.size() < 3) return false;
  double full = 0;
  auto poles = s.poleVs();
  if (pv > 0) {
    full = pu * pv;
  } else if (poles.size() == 2) {
    full = pu * std::fabs(poles[1] - poles[0]);
  } else {
    return false;
  }
  return std::fabs(std::fabs(twiceArea(pts) / 2) - full) < 1e-6 * full;
}

}  // namespace

namespace {

// The sentences of the triangulation itself, which another plane may avoid.
bool cdtFailure(std::string_view msg) {
  return msg.starts_with("a face's outline") || msg == "a face could not be cut into triangles";
}

// Triangulates the unwrapped outlines of a face in the plane that flatOf maps its
// parameters to (or, given plane, the plane its points' places project to), refines
// where the triangles stray from the surface, checks them and emits them. around: the
// v of a pole the plane goes round with u, so that parameters a period of u apart
// stand at one place in it (a triangle's corners are taken next to each other along
// u), and so do those as far past the pole as short of it (taken short of it). another:
// the face may be cut in another plane, which is tried at once where the strays here owe
// more points than one face may take.
bool triangulate(const Surface& s, Store& st, const std::vector<std::vector<UVPoint>>& outlines, const Box& box,
                 const std::function<Pt2(double, double)>& flatOf, const std::optional<Placement>& plane, bool sense,
                 bool squashed, std::optional<double> around = std::nullopt, bool another = false) {
  const double pu = s.periods().first, pv = s.periods().second;  // captured below: no binding (clang 14)
  // The samples the first look took for this piece are taken again (once).
  if (!st.looked) st.looked = std::make_shared<Looked>();
  const auto surface = ownSurface(s);
  const auto piece = std::tuple{surface.first, surface.second, std::array{box.u0, box.u1, box.v0, box.v1}, outlines.front().front().id,
                                outlines.front().size()};
  std::vector<UV> inside;
  if (auto it = st.looked->samples.find(piece); it != st.looked->samples.end() && !st.look) {
    inside = std::move(it->second);
    st.looked->samples.erase(it);
  } else {
    inside = s.interior(box);
  }
  if (st.look) st.looked->samples[piece] = inside;
  size_t total = 0;
  for (const auto& o : outlines) total += o.size();
  std::vector<std::vector<Pt2>> flat(outlines.size());
  double x0 = std::numeric_limits<double>::max(), x1 = std::numeric_limits<double>::lowest();
  double y0 = x0, y1 = x1;
  for (size_t i = 0; i < outlines.size(); ++i) {
    for (const auto& p : outlines[i]) {
      Pt2 q = flatOf(p.u, p.v);
      if (plane) {
        Vec3 l = plane->local(st.verts[p.id]);
        q = {l.X, l.Y};
      }
      flat[i].push_back(q);
      x0 = std::min(x0, q.x), x1 = std::max(x1, q.x), y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    }
  }
  Cdt cdt(total, x0, y0, x1, y1);
  // In step with the triangulation's points; 0 to 2 stand for the super triangle.
  std::vector<UV> uv(3);
  std::vector<int64_t> vid(3, -1);
  std::vector<Vec3> pos(3);
  // Points where the surface pinches: their u is any u, so a triangle's middle takes
  // the u of its other corners. A spline open in u may still pinch to a point along
  // an edge of its domain (a corner of a sphere converted to a spline).
  const double du = 1e-4 * std::max(1.0, box.u1 - box.u0);
  auto pinches = [&](double u, double v) { return s.at(u + du, v).Sub(s.at(u - du, v)).Len() < 1e-9; };
  std::vector<bool> pinch(3);
  // How far each point lies off the surface: an outline vertex a file writes loose
  // (to its own uncertainty) keeps its place, and no triangle at it can do better.
  std::vector<double> off(3);
  // Boundary points go in in rounds of a scrambled order (the same on every run), each
  // round along a Z-order curve through the plane: in outline order the points of a
  // long arc, all on one circle, would each flip the whole fan before them, and in a
  // plain random order each search would cross a long thin strip.
  std::vector<std::vector<int32_t>> idx(outlines.size());
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> order;
  auto cell = [](double x, double lo, double hi) {
    double t = hi > lo ? (x - lo) / (hi - lo) : 0;
    return static_cast<uint32_t>(std::clamp(t, 0.0, 1.0) * 65535);
  };
  auto spread = [](uint64_t v) {
    v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
    v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
    v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
    v = (v | (v << 2)) & 0x3333333333333333ull;
    return (v | (v << 1)) & 0x5555555555555555ull;
  };
  for (size_t i = 0; i < outlines.size(); ++i) {
    idx[i].resize(outlines[i].size());
    for (size_t k = 0; k < outlines[i].size(); ++k) {
      uint64_t key = spread(cell(flat[i][k].x, x0, x1)) | (spread(cell(flat[i][k].y, y0, y1)) << 1);
      order.push_back({key, static_cast<uint32_t>(i), static_cast<uint32_t>(k)});
    }
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(0x5eed));
  for (size_t lo = 0, size = 64; lo < order.size(); lo += size, size *= 2) {
    std::sort(order.begin() + static_cast<ptrdiff_t>(lo),
              order.begin() + static_cast<ptrdiff_t>(std::min(order.size(), lo + size)));
  }
  for (auto [key, i, k] : order) {
    int32_t t = cdt.insertBoundary(flat[i][k].x, flat[i][k].y);
    if (static_cast<size_t>(t) >= uv.size()) {
      const auto& p = outlines[i][k];
      uv.push_back({p.u, p.v});
      vid.push_back(p.id);
      pos.push_back(st.verts[p.id]);
      pinch.push_back(pinches(p.u, p.v) || s.poleAt(st.verts[p.id]).has_value());
      off.push_back(s.at(p.u, p.v).Sub(st.verts[p.id]).Len());
    }
    idx[i][k] = t;
  }
  const size_t outlinePoints = uv.size() - 3;
  // Every outline point, taken into the surface's parameters and back, lands where its
  // edge puts it, or as far off as writers hold their edges: one that lands farther was
  // put on another part of the surface (another sheet of a torus that crosses itself,
  // 0.38 mm and more away), and the face cut there would be a wrong solid, worse than none.
  // Checked before the outline is put in: taken into the parameters from off the
  // surface, it may seem to cross itself where it does not.
  size_t far = 0;
  for (size_t i = 3; i < off.size(); ++i) {
    if (off[i] > off[far]) far = i;
  }
  if (const double may = std::max(kLooseEdge, st.uncertainty); far > 0 && off[far] > may) {
    fail("{}: the point at ({:.6g}, {:.6g}, {:.6g}) lands {:.3g} mm from where its edge puts it, more than the "
         "{:.3g} mm it may",
         kOffSurface, pos[far].X, pos[far].Y, pos[far].Z, off[far], may);
  }
  for (const auto& o : idx) {
    for (size_t k = 0; k < o.size(); ++k) {
      int32_t a = o[k], b = o[(k + 1) % o.size()];
      if (a != b) cdt.constrain(a, b);
    }
  }
  // The first look judges every outline here as the cut will, so that a face whose
  // outline lands off its surface or crosses itself is refused before any face is cut.
  // It goes on with a face that has samples enough to need more points than one may
  // take, and with one cut in the plane of its outline, the last way it may be cut
  // (its outline crossed itself in its parameters), which takes all its samples: where
  // they do not go in, the face is refused as the cut would refuse it.
  if (st.look && inside.size() < kLookSamples && !plane) return true;
  cdt.restore();
  cdt.markInside();

  st.expectPoints(static_cast<int64_t>(uv.size() + inside.size()));
  // The first look puts in every so many samples, as it measures the face only.
  const size_t every = st.look && !plane ? std::max<size_t>(1, inside.size() / kLookAt) : 1;
  // Inside samples go in in the same kind of order: in rows, each would split a long
  // triangle across the face and flip its way back.
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> sampleOrder;
  std::vector<Pt2> flatInside(inside.size());
  for (size_t k = 0; k < inside.size(); ++k) {
    flatInside[k] = flatOf(inside[k].u, inside[k].v);
    uint64_t key = spread(cell(flatInside[k].x, x0, x1)) | (spread(cell(flatInside[k].y, y0, y1)) << 1);
    sampleOrder.push_back({key, 0, static_cast<uint32_t>(k)});
  }
  std::shuffle(sampleOrder.begin(), sampleOrder.end(), std::mt19937(0x5eed));
  for (size_t lo = 0, size = 64; lo < sampleOrder.size(); lo += size, size *= 2) {
    std::sort(sampleOrder.begin() + static_cast<ptrdiff_t>(lo),
              sampleOrder.begin() + static_cast<ptrdiff_t>(std::min(sampleOrder.size(), lo + size)));
  }
  // The middle of a triangle's parameters, and whether its corners lie round a pole
  // from one another (then it has no such middle).
  // A corner's u, taken next to another's where the plane goes round with u.
  auto uBeside = [&](size_t k, double near) { return around ? shiftTowards(uv[k].u, near, pu) : uv[k].u; };
  auto middle = [&](const CdtTri& t, bool& spans) {
    double su = 0, sv = 0, ulo = 0, uhi = 0;
    int nu = 0;
    for (int32_t c : t.v) {
      auto k = static_cast<size_t>(c);
      sv += uv[k].v;
      if (pinch[k]) continue;
      const double u = nu == 0 ? uv[k].u : uBeside(k, ulo);
      su += u;
      ulo = nu == 0 ? u : std::min(ulo, u);
      uhi = nu == 0 ? u : std::max(uhi, u);
      ++nu;
    }
    spans = pu > 0 && uhi - ulo > pu / 4;
    return UV{nu > 0 ? su / nu : uv[c0(t)].u, sv / 3};
  };
  // A triangle's doubled area along the surface's normal (its sign against the face's
  // says whether it folds over the surface), and its height over its longest side less
  // its corners' looseness (how thick the fold).
  auto turnOf = [&](const CdtTri& t) {
    Vec3 A = pos[c0(t)], B = pos[c1(t)], C = pos[c2(t)];
    bool round = false;
    UV m = middle(t, round);
    if (round) m = s.project(A.Add(B).Add(C).Mul(1.0 / 3), uv[c0(t)]);
    Vec3 n = s.normal(m.u, m.v);
    double longest = std::max({B.Sub(A).Len(), C.Sub(B).Len(), A.Sub(C).Len()});
    return std::pair{B.Sub(A).Cross(C.Sub(A)).Dot(n), (longest > 0 ? B.Sub(A).Cross(C.Sub(A)).Len() / longest : 0) -
                                                          (off[c0(t)] + off[c1(t)] + off[c2(t)]) / 3};
  };
  // Where the plane bends an outline's side, a sample inside it in the plane may lie
  // beyond it on the surface, and the triangle it makes with the side folds over the
  // surface. The samples go in over the outlines alone; those that fold a triangle at a
  // side thicker than the tolerance (against the triangles along the outlines) are left
  // out and the rest put in again, a few times at most: the outline's own triangles
  // cover the sliver. A face none folds so is cut as it always was.
  const Cdt outlinesOnly = cdt;
  const size_t base = uv.size();
  std::vector<bool> left(inside.size());
  std::vector<uint32_t> sampleOf;  // the sample each point past base is
  auto putSamples = [&] {
  for (auto [key, unused, k] : sampleOrder) {
    if (k % every != 0 || left[k]) continue;
    UV q = inside[k];
    Pt2 f = flatInside[k];
    auto [t, where] = cdt.locate(f.x, f.y);
    if (where != -1 && t >= 0) {
      // On an edge (a sample row along the line between two outline points, as on a
      // ruled face between its two ends): a sample moved a hair off it serves as well.
      q = {q.u + (box.u1 - box.u0) * 1e-4, q.v + (box.v1 - box.v0) * 1e-4};
      f = flatOf(q.u, q.v);
      std::tie(t, where) = cdt.locate(f.x, f.y);
    }
    if (where != -1 || t < 0 || !cdt.tris()[static_cast<size_t>(t)].in) continue;
    Vec3 p = s.at(q.u, q.v);
    bool clear = true;
    for (int32_t c : cdt.tris()[static_cast<size_t>(t)].v) {
      if (p.Sub(pos[static_cast<size_t>(c)]).Len() < 0.002) clear = false;
    }
    if (!clear) continue;
    cdt.splitInside(t, f.x, f.y);
    uv.push_back(q);
    vid.push_back(-1);
    pos.push_back(p);
    pinch.push_back(false);
    off.push_back(0);
    sampleOf.push_back(k);
  }
  };
  // Where the look puts in only every so many samples and they fail to go in, the cut,
  // which puts in all, may not: it says its own sentence.
  try {
    putSamples();
  } catch (const Problem&) {
    if (every > 1) return true;
    throw;
  }
  for (int round = 0; round < 8 && !st.look; ++round) {
    std::vector<std::pair<const CdtTri*, std::pair<double, double>>> along;
    double sum = 0;
    for (const auto& t : cdt.tris()) {
      if (!t.in || !(t.c[0] || t.c[1] || t.c[2])) continue;
      along.push_back({&t, turnOf(t)});
      sum += along.back().second.first;
    }
    bool again = false;
    for (const auto& a : along) {
      if ((a.second.first < 0) == (sum < 0) || !(a.second.second > kChordTol)) continue;
      for (size_t c = 0; c < 3; ++c) {
        const auto k = static_cast<size_t>(a.first->v[c]);
        if (k >= base && a.first->c[c]) left[sampleOf[k - base]] = again = true;
      }
    }
    if (!again) break;
    cdt = outlinesOnly;
    uv.resize(base), vid.resize(base), pos.resize(base), pinch.resize(base), off.resize(base);
    sampleOf.clear();
    putSamples();
  }
  // Every triangle is measured against its surface; one that strays farther than the
  // tolerance gets a surface point under it, until none does. A probe holds how far a
  // triangle strays and the surface point that mends it.
  struct Probe {
    double d = 0;
    UV q;
    Vec3 on;
    int side = -1;                  // the side that strays most (opposite that corner), or -1: the centre
    std::array<int32_t, 3> v{};     // the corners it measured
  };
  // The triangle's centre against the surface: the surface at the middle of its
  // parameters, measured from the triangle, when that point stands over the triangle's
  // middle or lies well within the tolerance.
  auto centreAt = [&](const CdtTri& t) {
    bool round = false;
    Probe p;
    p.q = middle(t, round);
    const Vec3 A = pos[c0(t)], B = pos[c1(t)], C = pos[c2(t)];
    Probe byParameters;
    if (!round) {
      p.on = s.at(p.q.u, p.q.v);
      p.d = distToTriangle(p.on, A, B, C);
      if (p.d <= kChordTol / 2 || overMiddle(p.on, A, B, C)) return p;
      byParameters = p;
    }
    // Near the limit, or where the parameters have no middle, the triangle's centre is
    // measured against the surface point nearest it (the middle of the parameters need
    // not lie under the triangle where they run unevenly).
    Vec3 mid = A.Add(B).Add(C).Mul(1.0 / 3);
    double mu = p.q.u;
    p.q = s.project(mid, round ? uv[c0(t)] : p.q);
    p.q.u = shiftTowards(p.q.u, mu, pu);
    p.q.v = shiftTowards(p.q.v, uv[c0(t)].v, pv);
    p.on = s.at(p.q.u, p.q.v);
    p.d = p.on.Sub(mid).Len();
    // Too far, or turned against its parameters (spanning a wide turn round a pole):
    // the point at the middle of the parameters mends it.
    if (!round && (p.d > kChordTol ||
                   B.Sub(A).Cross(C.Sub(A)).Dot(s.normal(p.q.u, p.q.v)) * handedness(s, p.q.u, p.q.v) < 0)) {
      byParameters.d = std::max({byParameters.d, p.d, kChordTol * 2});
      return byParameters;
    }
    return p;
  };
  // What a triangle strays past what its corners do: a triangle at a vertex written off
  // its surface lies off it as far.
  auto centre = [&](const CdtTri& t) {
    Probe p = centreAt(t);
    p.d = std::max(0.0, p.d - (off[c0(t)] + off[c1(t)] + off[c2(t)]) / 3);
    return p;
  };
  // A side of the triangle from corner a to corner b against the surface: the surface
  // at the middle of their parameters, measured from the side across the triangle's
  // plane (n, its unit normal), since where the parameters run askew along the side
  // (an angle between two radii) the point slides along the surface, which is no
  // stray. It lies over the side's middle where the parameters run evenly; when it falls
  // nearer an end, its distance is scaled up as a bow's would be there, and where it
  // falls far from the middle the surface point nearest the side's middle is measured.
  // A side that goes round a pole has no middle in space to go by: the middle of its
  // parameters is measured as it is.
  auto side = [&](size_t a, size_t b, Vec3 n) {
    const Vec3 A = pos[a], B = pos[b];
    Probe p;
    const Vec3 ab = B.Sub(A);
    const double len2 = ab.Dot(ab);
    if (!(len2 > 0)) return p;
    const double ua = pinch[a] ? uv[b].u : uv[a].u, ub = pinch[b] ? ua : uBeside(b, ua);
    p.q = {(ua + ub) / 2, (uv[a].v + uv[b].v) / 2};
    p.on = s.at(p.q.u, p.q.v);
    const double loose = (off[a] + off[b]) / 2;
    if (pu > 0 && std::fabs(ub - ua) > pu / 4) {
      p.d = std::max(0.0, distToSegment(p.on, A, B) - loose);
      return p;
    }
    const double along = p.on.Sub(A).Dot(ab) / len2;
    if (along >= 0.25 && along <= 0.75) {
      const Vec3 bow = p.on.Sub(A.Add(ab.Mul(along)));
      const double across = n.Dot(n) > 0 ? std::fabs(bow.Dot(n)) : bow.Len();
      p.d = std::max(0.0, across - loose) / (4 * along * (1 - along));
      return p;
    }
    const Vec3 mid = A.Add(B).Mul(0.5);
    UV q = s.project(mid, p.q);
    q.u = shiftTowards(q.u, p.q.u, pu);
    q.v = shiftTowards(q.v, p.q.v, pv);
    Vec3 on = s.at(q.u, q.v);
    p.d = on.Sub(mid).Len();
    // The point nearest the middle mends the side, unless the search wandered off it.
    if (p.d <= distToSegment(p.on, A, B) + kChordTol) p.q = q, p.on = on;
    p.d = std::max(0.0, p.d - loose);
    return p;
  };
  // How far a triangle strays: the most of its centre and its sides inside the face (the
  // face's outline is its edges' own). Where the surface bends evenly under a triangle
  // it strays most at its centre or at the middle of a side, and no more than a
  // twentieth past the most of those; on a saddle the centre may lie on the surface
  // while the sides bow off it either way. The probe that strays most says where the
  // point that mends it goes.
  auto probe = [&](int32_t ti) {
    const CdtTri& t = cdt.tris()[static_cast<size_t>(ti)];
    Probe worst = centre(t);
    const Vec3 n = pos[c1(t)].Sub(pos[c0(t)]).Cross(pos[c2(t)].Sub(pos[c0(t)])).Unit();
    for (size_t k = 0; k < 3; ++k) {
      if (t.c[k]) continue;
      Probe p = side(static_cast<size_t>(t.v[(k + 1) % 3]), static_cast<size_t>(t.v[(k + 2) % 3]), n);
      if (p.d > worst.d) {
        worst = p;
        worst.side = static_cast<int>(k);
      }
    }
    worst.v = t.v;
    return worst;
  };
  // The parameters that flatOf takes to f, searched from near by Newton's steps (the
  // flattenings are smooth and turn no piece over); none when the search fails, as at a
  // pole where the plane pinches.
  const double reach = std::max(x1 - x0, y1 - y0);
  auto unflat = [&](Pt2 f, UV near) -> std::optional<UV> {
    UV q = near;
    const double hu = 1e-7 * std::max(1.0, box.u1 - box.u0), hv = 1e-7 * std::max(1.0, box.v1 - box.v0);
    for (int it = 0; it < 12; ++it) {
      Pt2 g = flatOf(q.u, q.v);
      double ex = g.x - f.x, ey = g.y - f.y;
      if (std::hypot(ex, ey) <= 1e-11 * reach) return q;
      Pt2 a = flatOf(q.u + hu, q.v), b = flatOf(q.u - hu, q.v), c = flatOf(q.u, q.v + hv), d = flatOf(q.u, q.v - hv);
      double xu = (a.x - b.x) / (2 * hu), yu = (a.y - b.y) / (2 * hu), xv = (c.x - d.x) / (2 * hv),
             yv = (c.y - d.y) / (2 * hv);
      double det = xu * yv - xv * yu;
      if (!(std::fabs(det) > 0)) return std::nullopt;
      q = {q.u - (yv * ex - xv * ey) / det, q.v - (xu * ey - yu * ex) / det};
      if (!std::isfinite(q.u) || !std::isfinite(q.v)) return std::nullopt;
    }
    Pt2 g = flatOf(q.u, q.v);
    if (std::hypot(g.x - f.x, g.y - f.y) <= 1e-9 * reach) return q;
    return std::nullopt;
  };
  // Mends a triangle that strays with a point put into the triangulation at the middle
  // of the side that strays most (splitting that side) or at the triangle's centre, so
  // that every mend splits what strays; its parameters are those that flatten to that
  // place, so that plane and surface stay in step (else the ones the probe found).
  // Gives whether a point was added.
  auto mend = [&](int32_t ti, const Probe& p) {
    const CdtTri& t = cdt.tris()[static_cast<size_t>(ti)];
    // A triangle an earlier mend of this round changed is measured again next round.
    if (t.v != p.v) return false;
    Pt2 f;
    if (p.side >= 0) {
      const Pt2 &a = cdt.pts()[static_cast<size_t>(t.v[(p.side + 1) % 3])],
                &b = cdt.pts()[static_cast<size_t>(t.v[(p.side + 2) % 3])];
      f = {(a.x + b.x) / 2, (a.y + b.y) / 2};
    } else {
      const Pt2 &a = cdt.pts()[c0(t)], &b = cdt.pts()[c1(t)], &c = cdt.pts()[c2(t)];
      f = {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3};
    }
    UV q = p.q;
    Vec3 on = p.on;
    if (!plane) {
      // Searched from the probe's point, or, where that is a pole (the plane pinches
      // there and the search cannot leave it), from the middle of the corners' or from
      // each corner off the pole.
      std::optional<UV> back = unflat(f, p.q);
      bool round = false;
      if (const UV m = middle(t, round); !back && !round) back = unflat(f, m);
      for (size_t k = 0; k < 3 && !back; ++k) {
        if (!pinch[static_cast<size_t>(t.v[k])]) back = unflat(f, uv[static_cast<size_t>(t.v[k])]);
      }
      if (back && around) {
        const bool beyond = *around > (box.v0 + box.v1) / 2 ? back->v > *around : back->v < *around;
        if (beyond) back->v = 2 * *around - back->v;
        back->u = shiftTowards(back->u, (box.u0 + box.u1) / 2, pu);
      }
      if (back) {
        q = *back;
        on = s.at(q.u, q.v);
      }
    }
    for (int32_t c : t.v) {
      if (on.Sub(pos[static_cast<size_t>(c)]).Len() < 0.002) return false;
    }
    cdt.startAt(ti);  // f lies in or on ti, which this round has not changed
    auto [lt, where] = cdt.locate(f.x, f.y);
    if (lt < 0 || where > 2) return false;
    const CdtTri& tr = cdt.tris()[static_cast<size_t>(lt)];
    // Never on an outline: the neighbouring face would not have the point.
    if (!tr.in || (where >= 0 && tr.c[static_cast<size_t>(where)])) return false;
    if (cdt.insertBoundary(f.x, f.y) < static_cast<int32_t>(uv.size())) return false;
    uv.push_back(q);
    vid.push_back(-1);
    pos.push_back(on);
    pinch.push_back(false);
    off.push_back(0);
    return true;
  };
  // Rounds end when none strays, when a round mends nothing (a stray that comes from
  // the outline itself, which no inside point mends), or after many rounds. A face
  // squashed along its rulings has no room for points inside: it is cut again
  // unsquashed. Each round measures only the triangles the one before made or changed,
  // so the rounds cost what they mend; every triangle's measure stays current.
  //
  // The points a face still needs are known before they are made: a triangle that
  // strays d bows like a parabola, and splitting its sides k ways takes its stray down
  // k * k times, so it needs about d / tolerance triangles (half as many points). The
  // sum over the strays is held against the file's budget before each round; where it
  // passes it, the fewest points the face can need (below) are, so that a part in a
  // large unit is refused at the first look, not after millions of points. The sum
  // itself is no bound, so it refuses nothing: a triangle that strays because
  // the surface bends across it only (a fillet, a cylinder) is mended by splitting it
  // one way, in far fewer. What a face cannot do with fewer points is known from how
  // much its surface curves both ways (firstLookArea): at least its area times the root
  // of its Gaussian curvature over that in triangles, and a triangulation of its B
  // outline points with h holes has (T - B) / 2 + 1 - h points inside. Less those it
  // has (inner) is the fewest points more.
  auto fewestMore = [&](double inner) {
    const double hu = 1e-5 * std::max(box.u1 - box.u0, 1e-6), hv = 1e-5 * std::max(box.v1 - box.v0, 1e-6);
    double least = 0;  // triangles
    for (const auto& t : cdt.tris()) {
      if (!t.in) continue;
      bool round = false;
      const UV m = middle(t, round);
      if (round) continue;
      const Vec3 A = pos[c0(t)], B = pos[c1(t)], C = pos[c2(t)];
      least += B.Sub(A).Cross(C.Sub(A)).Len() / 2 / firstLookArea(gaussianCurvature(s, m.u, m.v, hu, hv));
    }
    const double holes = static_cast<double>(outlines.size()) - 1;
    return (least - static_cast<double>(outlinePoints)) / 2 + 1 - holes - inner;
  };
  auto refuseTooLarge = [](double more) {
    fail("it is too large to cut within {} mm of its surface: that would take at least {:.0f} more points, more "
         "than the {} one face may take",
         kChordTol, std::floor(more), kMaxRefinePoints);
  };
  // The first look measures the face by every so many of its samples, as if all were
  // in: the fewest points it needs are held to the file's budget, and those more than
  // it has to what one face may take.
  if (st.look) {
    const double more = std::max(0.0, fewestMore(static_cast<double>(inside.size())));
    st.expectPoints(static_cast<int64_t>(outlinePoints + inside.size()) + static_cast<int64_t>(std::min(more, 1e15)));
    if (more > static_cast<double>(kMaxRefinePoints)) refuseTooLarge(more);
    return true;
  }
  std::vector<Probe> probes;
  std::vector<int32_t> todo(cdt.tris().size());
  for (size_t ti = 0; ti < todo.size(); ++ti) todo[ti] = static_cast<int32_t>(ti);
  double owed = 0;  // points the strays still need
  std::optional<double> least;  // the fewest points the face needs in all, once asked
  auto owes = [](const Probe& p) { return p.d > kChordTol ? p.d / kChordTol / 2 : 0.0; };
  cdt.watch();
  const size_t unrefined = uv.size();
  for (int pass = 0;; ++pass) {
    probes.resize(cdt.tris().size());
    std::vector<int32_t> strays;
    for (int32_t ti : todo) {
      auto& pr = probes[static_cast<size_t>(ti)];
      owed -= owes(pr);
      pr = cdt.tris()[static_cast<size_t>(ti)].in ? probe(ti) : Probe{};
      owed += owes(pr);
      if (pr.d > kChordTol) strays.push_back(ti);
    }
    if (strays.empty() || pass >= kMaxRefinePasses || uv.size() - unrefined > kMaxRefinePoints) break;
    if (squashed) return false;
    // A face that cannot keep the tolerance with the points one face may take would only
    // be refused after them, as straying: it is too large for the tolerance, and says so
    // at the first look; one whose points would pass the file's budget is refused before
    // they are made. Only the fewest points it needs may say so; where the strays owe
    // more than those, it is refined and shows what it needs, its points made held to
    // the budget round by round.
    const bool overFace = pass == 0 && owed > static_cast<double>(kMaxRefinePoints);
    if (overFace || !st.holdsPoints(static_cast<int64_t>(uv.size()) + static_cast<int64_t>(std::min(owed, 1e15)))) {
      if (!least) {
        least = static_cast<double>(uv.size()) + std::max(0.0, fewestMore(static_cast<double>(uv.size() - 3 - outlinePoints)));
      }
      const double more = *least - static_cast<double>(uv.size());
      st.expectPoints(static_cast<int64_t>(uv.size()) + static_cast<int64_t>(std::min(std::max(more, 0.0), 1e15)));
      if (overFace && more > static_cast<double>(kMaxRefinePoints)) refuseTooLarge(more);
      // Strays that owe so much more than the face can need come from the plane (a
      // patch flattened row by row, sheared far from its middle): refined here, a ring
      // written as a spline took 100,000 points and then folded or was cut again.
      if (overFace && another) fail(kOwes);
    }
    size_t added = 0;
    for (int32_t ti : strays) {
      if (mend(ti, probes[static_cast<size_t>(ti)])) ++added;
    }
    if (added == 0) break;
    todo = cdt.changed();
  }
  double worst = 0;
  for (size_t ti = 0; ti < cdt.tris().size(); ++ti) {
    if (cdt.tris()[ti].in) worst = std::max(worst, probes[ti].d);
  }
  if (worst > kChordTol * kStraySlack) {
    fail("{} {:.3g} mm from its surface, more than the {} mm they may", kStrays, worst, kChordTol);
  }
  for (size_t i = 3; i < vid.size(); ++i) {
    if (vid[i] < 0) vid[i] = st.addVert(pos[i]);
  }
  for (const auto& t : cdt.tris()) {
    // Closed outlines keep the super triangle outside; anything else is a broken face.
    if (t.in && (t.v[0] < 3 || t.v[1] < 3 || t.v[2] < 3)) fail("its outlines do not close");
  }

  // One orientation for the whole face, from the triangles' agreement with the
  // surface's normal. A triangle that disagrees folds over the surface: a sliver
  // thinner than the tolerance along an outline may, a thicker one may not, past what
  // its corners lie off the surface (a point inside beside an edge written 0.014 mm off
  // its surface folds a sliver 0.016 mm thick between them).
  double d = 0;
  bool any = false;
  std::vector<std::pair<double, double>> turn;  // each inside triangle's turn and thickness
  for (const auto& t : cdt.tris()) {
    if (!t.in) continue;
    any = true;
    turn.push_back(turnOf(t));
    d += turn.back().first;
  }
  if (!any) fail("it has no area to cut");
  double folded = 0;
  for (const auto& [area, thick] : turn) {
    if ((area < 0) != (d < 0)) folded = std::max(folded, thick);
  }
  if (folded > kChordTol) fail(kFolds);
  if (!sense) d = -d;
  for (const auto& t : cdt.tris()) {
    if (!t.in) continue;
    auto a = static_cast<uint32_t>(vid[static_cast<size_t>(t.v[0])]);
    auto b = static_cast<uint32_t>(vid[static_cast<size_t>(t.v[1])]);
    auto c = static_cast<uint32_t>(vid[static_cast<size_t>(t.v[2])]);
    if (d >= 0) {
      st.emit(a, b, c);
    } else {
      st.emit(a, c, b);
    }
  }
  return true;
}

}  // namespace

namespace {

Box boxOf(const std::vector<UVPoint>& o) {
  Box b{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest()};
  for (const auto& p : o) b = {std::min(b.u0, p.u), std::max(b.u1, p.u), std::min(b.v0, p.v), std::max(b.v1, p.v)};
  return b;
}

// The outline whose box is the largest: the one round the others, wherever the file
// lists it.
size_t largest(const std::vector<std::vector<UVPoint>>& outlines) {
  size_t outer = 0;
  Box b0 = boxOf(outlines[0]);
  for (size_t i = 1; i < outlines.size(); ++i) {
    Box b = boxOf(outlines[i]);
    if ((b.u1 - b.u0) * (b.v1 - b.v0) > (b0.u1 - b0.u0) * (b0.v1 - b0.v0)) outer = i, b0 = b;
  }
  return outer;
}

// Whether q lies inside the polygon (crossings of a ray along u).
bool insideOutline(UV q, const std::vector<UVPoint>& o) {
  bool in = false;
  for (size_t i = 0, j = o.size() - 1; i < o.size(); j = i++) {
    if ((o[i].v > q.v) != (o[j].v > q.v) &&
        q.u < o[j].u + (q.v - o[j].v) * (o[i].u - o[j].u) / (o[i].v - o[j].v)) {
      in = !in;
    }
  }
  return in;
}

// The v measure of a map keeping angles on a surface that pinches to a pole: the sum of
// its speed along v over its speed along u (at the face's middle u), from the face's
// far side (far from the pole) towards the pole, where it grows without bound.
// Tabulated on steps that shrink evenly in ratio towards the pole down to near, so that
// the map keeps its angles within a few per cent where they matter most, beside it;
// carried on past the table's ends by its first and last steps.
class AngleMeasure {
 public:
  static std::optional<AngleMeasure> make(const Surface& s, const Box& box, double uMid, double pole, double far,
                                          double near) {
    const double hu = 1e-6 * s.periods().first, hv = 1e-6 * (box.v1 - box.v0);
    auto ratio = [&](double v) {
      const double su = s.at(uMid + hu, v).Sub(s.at(uMid - hu, v)).Len() / (2 * hu);
      const double sv = s.at(uMid, v + hv).Sub(s.at(uMid, v - hv)).Len() / (2 * hv);
      return su > 0 ? sv / su : 0.0;
    };
    AngleMeasure m;
    m.pole_ = pole, m.far_ = far, m.near_ = near;
    const double side = pole > (box.v0 + box.v1) / 2 ? -1 : 1;  // from the pole towards the face
    m.at_.resize(kSteps + 1);
    m.sum_.resize(kSteps + 1);
    for (int k = 0; k <= kSteps; ++k) m.at_[static_cast<size_t>(k)] = pole + side * far * std::pow(near / far, double(k) / kSteps);
    double prev = ratio(m.at_[0]);
    for (size_t k = 1; k < m.at_.size(); ++k) {
      double here = ratio(m.at_[k]);
      if (!std::isfinite(here) || !std::isfinite(prev)) return std::nullopt;
      m.sum_[k] = m.sum_[k - 1] + (here + prev) / 2 * (m.at_[k] - m.at_[k - 1]);
      prev = here;
    }
    return m;
  }
  double operator()(double v) const {
    // The step holding v.
    const double d = std::fabs(v - pole_);
    size_t k = 0;
    if (d < far_ && d > near_) {
      k = static_cast<size_t>(std::clamp(std::log(d / far_) / std::log(near_ / far_) * kSteps, 0.0, kSteps - 1.0));
    } else if (!(d >= far_)) {
      k = kSteps - 1;
    }
    const double t = (v - at_[k]) / (at_[k + 1] - at_[k]);
    return sum_[k] + t * (sum_[k + 1] - sum_[k]);
  }
  // The table's last value and where it stands, nearest the pole.
  double last() const { return sum_.back(); }
  double near() const { return near_; }

 private:
  static constexpr int kSteps = 256;
  double pole_ = 0, far_ = 0, near_ = 0;
  std::vector<double> at_, sum_;
};

// The speed of the surface along u at (u, v).
double speedU(const Surface& s, double u, double v) {
  const double hu = 1e-6 * s.periods().first;
  return s.at(u + hu, v).Sub(s.at(u - hu, v)).Len() / (2 * hu);
}

// A surface round which u runs and which pinches to a pole where v ends (a sphere or
// dome written as a spline, a surface of revolution up to its axis), for a face beside
// a pole but not up to it, flattened keeping angles the way a sphere's Mercator map
// does: u by the surface's speed along it at the face's middle, v by the measure above.
// Flattened so that u shrinks with the speed along it instead, the plane squeezes the
// rows beside the pole onto each other far from the face's middle, and triangles there
// turn against the parameters.
std::optional<std::function<Pt2(double, double)>> keepingAngles(const Surface& s, const Box& box) {
  const double pu = s.periods().first;
  const std::vector<double> poles = s.poleVs();
  if (!(pu > 0) || poles.empty() || !(box.v1 > box.v0)) return std::nullopt;
  double pole = poles.front();
  for (double p : poles) {
    if (!(p < box.v0 || p > box.v1)) return std::nullopt;
    if (std::fabs(p - (box.v0 + box.v1) / 2) < std::fabs(pole - (box.v0 + box.v1) / 2)) pole = p;
  }
  const double uMid = (box.u0 + box.u1) / 2;
  // Distances from the pole, from the face's far side to its near one.
  const double near = std::min(std::fabs(pole - box.v0), std::fabs(pole - box.v1));
  const double far = std::max(std::fabs(pole - box.v0), std::fabs(pole - box.v1));
  auto measure = AngleMeasure::make(s, box, uMid, pole, far, near);
  const double length = speedU(s, uMid, (box.v0 + box.v1) / 2);
  if (!measure || !(length > 0)) return std::nullopt;
  return std::function<Pt2(double, double)>(
      [=, m = std::move(*measure)](double u, double v) { return Pt2{length * (u - uMid), length * m(v)}; });
}

// A face round a pole (its outline once round the surface, closed at the pole inside
// it), flattened keeping angles about the pole: the pole at the middle of the plane, u
// the angle about it, and the distance from it shrinking as e to the minus the measure
// above (the sphere's view from its other pole), so that beside the pole the plane is
// the surface's own shape. Flattened with u along a line instead (the sinusoidal map),
// the plane shears beside the pole, and a row of a spline there (a dome 10 degrees
// across) splits into slivers that turn over on the surface.
std::optional<std::function<Pt2(double, double)>> aroundPole(const Surface& s, const Box& box, double pole) {
  if (!(s.periods().first > 0) || !(box.v1 > box.v0)) return std::nullopt;
  const double uMid = (box.u0 + box.u1) / 2;
  const double far = std::max(std::fabs(pole - box.v0), std::fabs(pole - box.v1)), near = 1e-6 * far;
  auto measure = AngleMeasure::make(s, box, uMid, pole, far, near);
  const double north = pole > (box.v0 + box.v1) / 2 ? 1 : -1;  // the measure grows towards the pole with v, or against it
  // u as an angle, and the measure in the same unit; the plane at the surface's scale
  // on the face's far side.
  const double turn = 2 * kPi / s.periods().first, length = speedU(s, uMid, pole - north * far) / turn;
  if (!measure || !(length > 0)) return std::nullopt;
  const double closest = length * std::exp(-north * turn * measure->last());
  return std::function<Pt2(double, double)>([=, m = std::move(*measure)](double u, double v) {
    // A v past the pole stands where the v as far short of it does; within the table's
    // last step of the pole the distance shrinks with v's.
    const double d = std::fabs(v - pole);
    const double rho = d >= m.near() ? length * std::exp(-north * turn * m(pole - north * d)) : closest * d / m.near();
    return Pt2{rho * std::cos(turn * (u - uMid)), north * rho * std::sin(turn * (u - uMid))};
  });
}

// The outline started at its k'th point instead, still going round once.
void startAt(Unwrapped& w, size_t k, double pu) {
  std::vector<UVPoint> out(w.pts.begin() + static_cast<ptrdiff_t>(k), w.pts.end());
  for (size_t i = 0; i < k; ++i) out.push_back({w.pts[i].u + w.windU * pu, w.pts[i].v, w.pts[i].id});
  w.pts = std::move(out);
}

// The bridge between two outlines round the surface runs from the first point of one to
// the first of the other; when that would meet either outline elsewhere, both start
// instead at the two points nearest each other whose bridge meets neither.
void clearBridge(const Surface& s, const Store& st, Unwrapped& a, Unwrapped& b) {
  const double pu = s.periods().first;
  auto meets = [&](size_t i, size_t j) {
    UV p{a.pts[i].u, a.pts[i].v};
    UV q{shiftTowards(b.pts[j].u, p.u, pu), b.pts[j].v};
    return segmentMeets(p, q, a.pts, a.windU, pu) || segmentMeets(p, q, b.pts, b.windU, pu);
  };
  if (!meets(0, 0)) return;
  // The nearest few pairs, nearest first; the nearest of all when none is clear.
  constexpr size_t kTries = 16;
  std::vector<std::tuple<double, size_t, size_t>> near;
  for (size_t i = 0; i < a.pts.size(); ++i) {
    for (size_t j = 0; j < b.pts.size(); ++j) {
      near.emplace_back(st.verts[a.pts[i].id].Sub(st.verts[b.pts[j].id]).Len(), i, j);
      if (near.size() > 4 * kTries) {
        std::nth_element(near.begin(), near.begin() + kTries, near.end());
        near.resize(kTries);
      }
    }
  }
  std::sort(near.begin(), near.end());
  if (near.size() > kTries) near.resize(kTries);
  auto [d, bi, bj] = near.front();
  for (const auto& [dd, i, j] : near) {
    if (!meets(i, j)) {
      bi = i, bj = j;
      break;
    }
  }
  startAt(a, bi, pu);
  startAt(b, bj, pu);
}

// A surface with its two parameters swapped: a face whose outlines go round its surface
// along v (a spline closed that way) is cut as one going round along u, closed at the
// poles where the surface pinches along v.
class Transposed final : public Surface {
 public:
  explicit Transposed(const Surface& s) : s_(s) {}
  Vec3 at(double u, double v) const override { return s_.at(v, u); }
  int bridgePieces(UV a, UV b) const override { return s_.bridgePieces(swap(a), swap(b)); }
  Pt2 flat(double u, double v, double sq) const override {
    Pt2 p = s_.flat(v, u, sq);
    return {p.y, p.x};
  }
  std::vector<UV> interior(Box b) const override {
    std::vector<UV> out = s_.interior({b.v0, b.v1, b.u0, b.u1});
    for (UV& q : out) q = swap(q);
    return out;
  }
  UV invert(Vec3 p, std::optional<UV> hint) const override {
    return swap(s_.invert(p, hint ? std::optional<UV>(swap(*hint)) : std::nullopt));
  }
  UV project(Vec3 p, UV near) const override { return swap(s_.project(p, swap(near))); }
  bool mayNeed(double points) const override { return s_.mayNeed(points); }
  int meridianPieces(double d) const override { return s_.meridianPieces(d); }
  std::string_view name() const override { return s_.name(); }
  Vec3 normal(double u, double v) const override { return s_.normal(v, u); }
  std::pair<double, double> periods() const override {
    auto [pu, pv] = s_.periods();
    return {pv, pu};
  }
  std::optional<double> poleAt(Vec3 p) const override { return s_.poleAtU(p); }
  std::vector<double> poleVs() const override { return s_.poleUs(); }
  std::optional<double> poleAtU(Vec3 p) const override { return s_.poleAt(p); }
  std::vector<double> poleUs() const override { return s_.poleVs(); }
  double squash(Box) const override { return 1; }
  std::optional<Box> domain() const override {
    auto d = s_.domain();
    if (!d) return d;
    return Box{d->v0, d->v1, d->u0, d->u1};
  }

 private:
  static UV swap(UV q) { return {q.v, q.u}; }
  friend std::pair<const Surface*, bool> ownSurface(const Surface& s);
  const Surface& s_;
};

std::pair<const Surface*, bool> ownSurface(const Surface& s) {
  if (const auto* t = dynamic_cast<const Transposed*>(&s)) return {&t->s_, true};
  return {&s, false};
}

}  // namespace

std::unique_ptr<Surface> transposed(const Surface& s) { return std::make_unique<Transposed>(s); }

bool refusedAtLook(std::string_view msg) {
  return msg.starts_with("it is too large to cut") || msg.starts_with("the part would need more than") ||
         msg.starts_with(kOffSurface) || cdtFailure(msg);
}

namespace {

// unwrap, taken from what the first look found where it found it (once), and kept for
// the cut while the first look runs.
Unwrapped unwrapOnce(const Surface& s, Store& st, const std::vector<uint32_t>& loop, int e) {
  if (!st.looked) st.looked = std::make_shared<Looked>();
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over the loop's points
  for (uint32_t id : loop) hash = (hash ^ id) * 1099511628211ull;
  const auto surface = ownSurface(s);
  const auto key = std::tuple{surface.first, surface.second, hash, e};
  auto& kept = st.looked->outlines;
  if (auto it = kept.find(key); it != kept.end()) {
    Unwrapped w = std::move(it->second);
    kept.erase(it);
    if (st.look) kept[key] = w;
    return w;
  }
  Unwrapped w = unwrap(s, st, loop, e);
  if (st.look) kept[key] = w;
  return w;
}

// Whether the point lies on the face as its plan puts it: its outlines' own (plain
// ones, a hole's side outside it) and, for one round the surface closed at a pole, the
// side of it that holds that pole.
bool onFace(const Surface& s, Vec3 p, const std::vector<std::vector<UVPoint>>& outlines,
            const std::optional<std::pair<const Unwrapped*, double>>& round, int e) {
  const double pu = s.periods().first, pv = s.periods().second;  // captured below: no binding (clang 14)
  const std::optional<double> atPole = s.poleAt(p);
  const UV q = atPole ? UV{0, *atPole} : s.invert(p, std::nullopt);
  // Inside an outline the face lies inside (e times its area positive), outside a hole;
  // no outline that does not go round the surface has a pole inside it.
  auto keeps = [&](const std::vector<UVPoint>& o) {
    if (atPole) return !(e * twiceArea(o) > 0);
    double u = q.u, v = q.v;
    const Box b = boxOf(o);
    u = shiftTowards(u, (b.u0 + b.u1) / 2, pu);
    v = shiftTowards(v, (b.v0 + b.v1) / 2, pv);
    return insideOutline({u, v}, o) == (e * twiceArea(o) > 0);
  };
  for (const auto& o : outlines) {
    if (!keeps(o)) return false;
  }
  if (!round) return true;
  const auto& [w, pole] = *round;
  if (s.at(w->pts.front().u, pole).Sub(p).Len() <= kChordTol) return true;  // the pole it closes at
  if (atPole) return false;
  std::vector<UVPoint> closed = w->pts;
  closed.push_back({w->pts.front().u + w->windU * pu, pole, 0});
  closed.push_back({w->pts.front().u, pole, 0});
  return insideOutline({shiftTowards(q.u, w->pts.front().u + w->windU * pu / 2, pu), shiftTowards(q.v, pole, pv)}, closed);
}

// The face's vertex loops are checks on the side its bounds' orientation keeps: one
// that stands off that side (the pole of a dome its outline's sense says it does not
// hold) says the file contradicts itself, and a face turned to hold it would be a guess.
void checkHolds(const Surface& s, const Store& st, const std::vector<Vec3>& holds,
                const std::vector<std::vector<UVPoint>>& outlines,
                const std::optional<std::pair<const Unwrapped*, double>>& round, int e) {
  for (Vec3 p : holds) {
    // A vertex loop where an outline passes adds nothing to it.
    bool onOutline = false;
    for (const auto& o : outlines) {
      for (const auto& q : o) onOutline = onOutline || st.verts[q.id].Sub(p).Len() <= kChordTol;
    }
    if (round) {
      for (const auto& q : round->first->pts) onOutline = onOutline || st.verts[q.id].Sub(p).Len() <= kChordTol;
    }
    if (!onOutline && !onFace(s, p, outlines, round, e)) {
      fail("its bounds disagree: its vertex loop at ({:.6g}, {:.6g}, {:.6g}) lies off the side of its outlines that "
           "their orientation keeps",
           p.X, p.Y, p.Z);
    }
  }
}

// A face round both poles of its surface whose outlines go round neither (a sphere
// written as a spline, with caps cut off or a hole drilled through it): cut in three
// along two rows of constant v round the surface, each halfway between the outlines and
// a pole, into a cap closed at each pole and the band between the rows that holds the
// outlines, bridged along a meridian clear of them. The parts share the rows' points.
// Neither cap reaches the outlines: flattened with a pole in it, the part that holds
// them shears far from its middle and folds beside them (round a circle that passes 10
// degrees from both poles). Gives false where the outlines leave no room beside a pole.
bool cutRoundBothPoles(const Surface& s, Store& st, const std::vector<std::vector<uint32_t>>& loops,
                       const std::vector<std::vector<UVPoint>>& outlines, bool sense, int e) {
  const double pu = s.periods().first;
  double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
  for (const auto& o : outlines) {
    for (const auto& p : o) lo = std::min(lo, p.v), hi = std::max(hi, p.v);
  }
  const std::vector<double> poles = polesBeside(s, outlines.front());
  const double south = std::min(poles[0], poles[1]), north = std::max(poles[0], poles[1]);
  const double least = 1e-6 * (north - south);
  if (!(north - hi > least) || !(lo - south > least)) return false;
  const double vn = (hi + north) / 2, vs = (lo + south) / 2;
  // The meridian between the rows, clear of every outline.
  std::optional<double> clear;
  constexpr int kTries = 64;
  for (int k = 0; k < kTries && !clear; ++k) {
    const double u = outlines.front().front().u + pu * (k + 0.5) / kTries;
    bool meets = false;
    for (const auto& o : outlines) meets = meets || segmentMeets({u, vs}, {u, vn}, o, 0, pu);
    if (!meets) clear = u;
  }
  if (!clear) return false;
  auto row = [&](double v) {
    const int n = s.bridgePieces({*clear, v}, {*clear + pu, v});
    st.expectPoints(n);
    std::vector<uint32_t> ids{st.addVert(s.at(*clear, v))};
    for (UV q : cutAcross(s, st, {*clear, v}, {*clear + pu, v}, n)) ids.push_back(st.addVert(s.at(q.u, q.v)));
    return ids;
  };
  // The other way round from the same first point: the bridge runs between the two.
  auto back = [](const std::vector<uint32_t>& ids) {
    std::vector<uint32_t> out{ids.front()};
    out.insert(out.end(), ids.rbegin(), ids.rend() - 1);
    return out;
  };
  // Each row runs so that the part it bounds lies on the side the face's orientation
  // keeps: along u towards the north pole's cap where e is +1.
  std::vector<uint32_t> top = row(vn), bottom = back(row(vs));
  if (e < 0) top = back(top), bottom = back(bottom);
  cut(s, st, {top}, sense);
  cut(s, st, {bottom}, sense);
  std::vector<std::vector<uint32_t>> band = loops;
  band.push_back(back(top));
  band.push_back(back(bottom));
  cut(s, st, band, sense);
  return true;
}

}  // namespace

void cut(const Surface& s, Store& st, const std::vector<std::vector<uint32_t>>& loops, bool sense,
         const std::vector<Vec3>& holds) {
  // A surface that pinches to a point only where u ends (a spline cone or dome written
  // with its angle along v) is cut with its parameters swapped whatever its face's
  // outlines do: only then is that point a pole, which a face up to it (a sector
  // between two rulings to the apex) reaches along its whole row.
  if (s.poleVs().empty() && !s.poleUs().empty() && dynamic_cast<const Transposed*>(&s) == nullptr) {
    return cut(Transposed(s), st, loops, sense, holds);
  }
  const int e = sense ? leftSign(s, st, loops) : -leftSign(s, st, loops);
  std::vector<Unwrapped> wrapped;
  const std::vector<uint32_t>* wrappedLoop = nullptr;
  std::vector<std::vector<UVPoint>> outlines;
  for (const auto& loop : loops) {
    Unwrapped w = unwrapOnce(s, st, loop, e);
    if (w.pts.size() < 3) continue;
    if (loops.size() == 1 && w.windU == 0 && w.windV == 0 && coversWhole(s, w.pts)) return wholeGrid(s, st, sense);
    if (w.windU == 0 && std::abs(w.windV) == 1 && wrapped.empty() && dynamic_cast<const Transposed*>(&s) == nullptr) {
      return cut(Transposed(s), st, loops, sense, holds);
    }
    if (w.windV != 0 || std::abs(w.windU) > 1) {
      fail("the face goes round its {} more than once, or round its other direction, which tarvo cannot read yet",
           s.name());
    }
    if (w.windU != 0) {
      wrapped.push_back(std::move(w));
      wrappedLoop = &loop;
    } else {
      outlines.push_back(std::move(w.pts));
    }
  }
  // The face's plan: which side of its outlines it keeps, from their orientation alone.
  // The face lies to the left of each outline seen from the side its normal (turned by
  // its sense) points to, so in the parameters to the left of each where e is +1 and to
  // the right where it is -1: a plain outline that runs round that way bounds the face
  // from outside, one that runs the other way is a hole, and an outline round the
  // surface keeps the side towards the pole it closes at (or its partner). A face whose
  // outlines are all holes lies outside every one of them: round both poles of a
  // surface with two (a dome cut off a sphere at any latitude, a sphere with caps cut off
  // or drilled through, the end of a tube rounded off by half a sphere beyond a circle
  // that passes beside both poles), which no other surface closes.
  // On another surface the outside of every outline is no face; writers' faces there
  // whose outlines run that way (their bounds written against their sense, in real
  // files that OCCT reads as valid) are cut inside them, as the one thing they can be,
  // and the shell's closing faces them as the faces around them.
  const bool allHoles = wrapped.empty() && !outlines.empty() && s.poleVs().size() == 2 && s.periods().first > 0 &&
                        std::all_of(outlines.begin(), outlines.end(), [&](const auto& o) {
                          const bool throughPole = std::any_of(o.begin(), o.end(), [&](const UVPoint& q) {
                            return s.poleAt(st.verts[q.id]).has_value();
                          });
                          return !throughPole && e * twiceArea(o) < 0;
                        });
  if (allHoles) {
    // A sphere is cut about the axis through the largest outline's middle instead, where
    // that outline goes round, as a plane cuts a circle of latitude, and closes at the
    // pole its orientation says (or runs between two outlines round it); another
    // surface in three parts, two caps and a band.
    if (const auto* sphere = dynamic_cast<const Sphere*>(&s)) {
      std::vector<Vec3> ring;
      for (const auto& q : outlines[largest(outlines)]) ring.push_back(st.verts[q.id]);
      const Vec3 axis = newellPlane(ring).z;
      if (std::fabs(axis.Dot(sphere->pl.z)) < 1 - 1e-9) {
        return cut(Sphere(makePlacement(axis, std::nullopt, sphere->pl.o), sphere->r, sphere->in), st, loops, sense, holds);
      }
    }
    checkHolds(s, st, holds, outlines, std::nullopt, e);
    if (cutRoundBothPoles(s, st, loops, outlines, sense, e)) return;
    fail("its outlines leave no room beside the poles of its {} that the face goes round, which tarvo cannot read yet",
         s.name());
  }
  // The pole an outline once round the surface closes at: the one on the side its
  // orientation keeps; and once closed there, that pole and how many of the first
  // outline's points are its own (the meridian and the pole follow).
  std::optional<double> pole;
  std::optional<std::pair<double, size_t>> round;
  if (wrapped.size() == 1) pole = poleToClose(s, wrapped[0].pts, wrapped[0].windU, e);
  // An outline that runs up to a pole and away from it went round the pole the way the
  // face's sense says; when that took it round the surface with no pole past it to close
  // at, the sense is written against the outline (a half cone between two rulings to its
  // apex): the other way round the pole it bounds the face without going round.
  if (wrapped.size() == 1 && !pole) {
    Unwrapped other = unwrap(s, st, *wrappedLoop, -e);
    if (other.pts.size() >= 3 && other.windU == 0 && other.windV == 0) {
      outlines.insert(outlines.begin(), std::move(other.pts));
      wrapped.clear();
    }
  }
  if (wrapped.size() == 1) {
    if (!pole) {
      fail("the face goes all the way round its {} with no seam and no pole inside it, which tarvo cannot read yet",
           s.name());
    }
    const double b = shiftTowards(*pole, meanV(wrapped[0].pts), s.periods().second);
    checkHolds(s, st, holds, outlines, std::pair{&wrapped[0], b}, e);
    outlines.insert(outlines.begin(), closeAtPole(s, st, wrapped[0].pts, wrapped[0].windU, *pole, outlines));
    round = {b, wrapped[0].pts.size()};
  } else if (wrapped.size() == 2 && wrapped[0].windU == -wrapped[1].windU) {
    // On a surface closed along v two outlines round it bound two bands, one across the
    // seam along v: the face's lies on the side of the first its sense says, and the
    // second goes a period that way when it lies on the other (a ring below a plane,
    // cut between its outlines as they unwrap, was the ring above it).
    if (const double pv = s.periods().second; pv > 0) {
      const int side = wrapped[0].windU * e;
      const double gap = meanV(wrapped[1].pts) - meanV(wrapped[0].pts);
      if (side * gap < 0) {
        for (auto& p : wrapped[1].pts) p.v += side * pv * std::ceil(std::fabs(gap) / pv);
      }
    }
    clearBridge(s, st, wrapped[0], wrapped[1]);
    outlines.insert(outlines.begin(), bridgeLoops(s, st, wrapped[0].pts, wrapped[0].windU, wrapped[1].pts));
    checkHolds(s, st, holds, outlines, std::nullopt, e);  // bridged, the band is one outline round it
  } else if (!wrapped.empty()) {
    fail("the face goes round its {} in {} outlines that do not pair up, which tarvo cannot read yet", s.name(),
         wrapped.size());
  } else {
    checkHolds(s, st, holds, outlines, std::nullopt, e);
  }
  if (outlines.empty()) return;

  auto [pu, pv] = s.periods();
  if ((pu > 0 || pv > 0) && outlines.size() >= 2) {
    // The holes go by whole periods into the outline round them: the one whose box holds
    // the others', whichever place the file lists it in.
    const size_t outer = largest(outlines);
    const Box b0 = boxOf(outlines[outer]);
    for (size_t i = 0; i < outlines.size(); ++i) {
      if (i == outer) continue;
      double mu = 0, mv = 0;
      for (const auto& p : outlines[i]) mu += p.u, mv += p.v;
      mu /= static_cast<double>(outlines[i].size());
      mv /= static_cast<double>(outlines[i].size());
      double du = pu > 0 ? pu * std::round(((b0.u0 + b0.u1) / 2 - mu) / pu) : 0;
      double dv = pv > 0 ? pv * std::round(((b0.v0 + b0.v1) / 2 - mv) / pv) : 0;
      for (auto& p : outlines[i]) p.u += du, p.v += dv;
    }
  }

  Box box{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
          std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
  for (const auto& o : outlines) {
    for (const auto& p : o) box = {std::min(box.u0, p.u), std::max(box.u1, p.u), std::min(box.v0, p.v), std::max(box.v1, p.v)};
  }
  // A surface defined only over one period (a B-spline closed round a seam) is
  // evaluated, and its normals and inside points taken, within that period: the
  // outlines are moved there by whole periods.
  if (auto dom = s.domain()) {
    // The fewest whole periods that bring the outlines' lowest point into the domain
    // (rounding to the nearest would move an outline that starts half a period in
    // out of it).
    auto into = [](double lo, double at, double period) {
      return period > 0 ? period * std::ceil((lo - at) / period - 1e-6) : 0.0;
    };
    double du = into(dom->u0, box.u0, pu);
    double dv = into(dom->v0, box.v0, pv);
    if (du != 0 || dv != 0) {
      for (auto& o : outlines) {
        for (auto& p : o) p.u += du, p.v += dv;
      }
      box = {box.u0 + du, box.u1 + du, box.v0 + dv, box.v1 + dv};
      if (round) round->first += dv;
    }
  }
  const double squash = s.squash(box);
  // A cone's own flattening measures u at each height's radius, so the two ends of a
  // frustum slide apart along x as u grows and the squashed triangulation joins points
  // of different rulings, twisting the face. A face clear of the apex is flattened at
  // one radius instead, so every ruling stays upright, as on a cylinder.
  auto plainFlat = [&](double sq) {
    std::function<Pt2(double, double)> flatOf = [&s, sq](double u, double v) { return s.flat(u, v, sq); };
    if (const auto* cone = dynamic_cast<const Cone*>(&s); cone != nullptr && !cone->nearCylinder()) {
      double r0 = cone->r + cone->tan * box.v0, r1 = cone->r + cone->tan * box.v1;
      if (r0 * r1 > 0 && std::min(std::fabs(r0), std::fabs(r1)) > 1e-9) {
        double rm = (std::fabs(r0) + std::fabs(r1)) / 2;
        flatOf = [rm, sq](double u, double v) { return Pt2{rm * u, sq * v}; };
      }
    }
    // Each row of constant v is measured from the middle of the face's u: maps that
    // scale u by a length that changes with v (round a sphere, a torus, a spline) shear
    // the plane more the farther u runs from where they are measured.
    const double uMid = (box.u0 + box.u1) / 2;
    // A torus, and a sphere away from its poles, are flattened so that angles keep (as a
    // map of the world keeps them): every small piece keeps its shape, so triangles well
    // shaped in the plane are well shaped on the surface however far round the face
    // runs, where a sheared map makes long triangles of short ones.
    if (const auto* torus = dynamic_cast<const Torus*>(&s); torus != nullptr && torus->R > std::fabs(torus->r) * 1.001) {
      const double R = torus->R, r = std::fabs(torus->r), w = std::sqrt(R * R - r * r);
      const double k = std::sqrt((R - r) / (R + r)), period = 2 * kPi * r / w;
      return std::function<Pt2(double, double)>([=](double u, double v) {
        double turns = std::round(v / (2 * kPi));
        double v0 = v - 2 * kPi * turns;
        return Pt2{R * (u - uMid), R * (2 * r / w * std::atan(k * std::tan(v0 / 2)) + turns * period)};
      });
    }
    if (const auto* sphere = dynamic_cast<const Sphere*>(&s);
        sphere != nullptr && std::max(std::fabs(box.v0), std::fabs(box.v1)) < kPi / 2) {
      const double r = sphere->r;
      return std::function<Pt2(double, double)>(
          [=](double u, double v) { return Pt2{r * (u - uMid), r * std::asinh(std::tan(v))}; });
    }
    return std::function<Pt2(double, double)>([uMid, base = std::move(flatOf)](double u, double v) {
      Pt2 p = base(u, v);
      return Pt2{p.x - base(uMid, v).x, p.y};
    });
  };
  // A patch flattened at the speed along u of each of its rows bends its edges along v
  // into curves in the plane wherever that speed changes from row to row, while the
  // outline runs straight between their ends: beside a short one (a ruled face that
  // narrows to a sliver at its end) the triangulation reaches past the patch, where
  // its points stand on the edge and their parameters say otherwise, and the mends
  // there stray on. Flattened instead with each parameter scaled by the surface's speed
  // at the middle of the face, its edges stay straight.
  auto evenFlat = [&] {
    const double uMid = (box.u0 + box.u1) / 2, vMid = (box.v0 + box.v1) / 2;
    const Pt2 mid = s.flat(uMid, vMid, 1);
    return std::function<Pt2(double, double)>([&s, uMid, vMid, mid](double u, double v) {
      return Pt2{s.flat(u, vMid, 1).x - mid.x, s.flat(uMid, v, 1).y - mid.y};
    });
  };
  // Cut in the parameters' plane (squashed along the rulings of a ruled face, unsquashed
  // when its triangles need points inside; a face round a pole whose triangles stray or
  // fold once more about the pole, one beside a pole once more flattened keeping angles,
  // a patch without poles whose triangles stray or fold, or owe more points at the first
  // look than a face may take, once more flattened evenly); when the outlines cross there (a sliver whose sides are
  // closer than the parameters are exact, a face written a little loose), once more in
  // the plane that fits the face's outline, each point where its place in space
  // projects, when the face is flat enough for that.
  try {
    try {
      // A spline patch without poles may be flattened evenly instead.
      const bool even = s.domain() && s.poleVs().empty();
      if (!triangulate(s, st, outlines, box, plainFlat(squash), std::nullopt, sense, squash < 1, std::nullopt, even)) {
        triangulate(s, st, outlines, box, plainFlat(1), std::nullopt, sense, false, std::nullopt, even);
      }
    } catch (const Problem& p) {
      const std::string_view msg = p.msg();
      // A face round a pole is cut once more about it, its outline without the meridian
      // it was closed down: about the pole the outline closes by itself.
      if (auto around = round ? aroundPole(s, box, round->first) : std::nullopt;
          around && (msg.starts_with(kStrays) || msg == kFolds)) {
        std::vector<std::vector<UVPoint>> own = outlines;
        own.front().resize(round->second);
        triangulate(s, st, own, box, *around, std::nullopt, sense, false, round->first);
        return;
      }
      if (auto keep = keepingAngles(s, box); keep && (msg.starts_with(kStrays) || msg == kFolds)) {
        triangulate(s, st, outlines, box, *keep, std::nullopt, sense, false);
        return;
      }
      if (!s.domain() || !s.poleVs().empty() || !(msg.starts_with(kStrays) || msg == kFolds || msg == kOwes)) throw;
      triangulate(s, st, outlines, box, evenFlat(), std::nullopt, sense, false);
    }
  } catch (const Problem& p) {
    if (!cdtFailure(p.msg())) throw;
    std::vector<Vec3> ring;
    for (const auto& q : outlines.front()) ring.push_back(st.verts[q.id]);
    Placement plane = newellPlane(ring);
    auto onPlane = [&s, plane](double u, double v) {
      Vec3 l = plane.local(s.at(u, v));
      return Pt2{l.X, l.Y};
    };
    try {
      triangulate(s, st, outlines, box, onPlane, plane, sense, false);
    } catch (const Problem&) {
      throw p;
    }
  }
}

}  // namespace tarvo::stepmesh
