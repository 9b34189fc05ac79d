/*
 * Cuts a region of the plane into triangles that keep given segments as edges, starting from one
 * large triangle around a bounding box. Each boundary point is located, its triangle or edge is
 * split, and legalize flips edges until the circle test holds. constrain forces segments in by
 * flipping what they cross, restore brings back the circle test afterwards, and markInside counts
 * the segments crossed from outside, so it needs the outline complete. The methods share the
 * triangle links, the walk's hint_ and vtri_, one triangle per point, which touch keeps current.
 */
#include "internal/stepmesh/cdt.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {
namespace {

constexpr const char* kOutside = "a face's outline lies outside the space it is cut in";
constexpr const char* kNotCut = "a face could not be cut into triangles";
constexpr const char* kCrosses = "a face's outline crosses itself";
constexpr const char* kNotPut = "a face's outline could not be put into its triangles";

// Next and previous corner, wrapping round. Slot k of a triangle pairs a corner with the edge
// facing it, which runs from corner nx(k) to corner pv(k), counterclockwise.
inline int nx(int i) { return i == 2 ? 0 : i + 1; }
inline int pv(int i) { return i == 0 ? 2 : i - 1; }

// Indices are 32-bit: a face far beyond any real one is refused, not wrapped.
constexpr size_t kMaxItems = std::numeric_limits<int32_t>::max() / 2;

}  // namespace

// The enclosing corners take point indices 0 to 2, so the first added point is 3. A box from (0,0)
// to (1,1) gives m = 32 and corners (-95.5,-31.5), (96.5,-31.5) and (0.5,96.5). The floor of 1e-6
// keeps size above 0 for a box without extent.
Cdt::Cdt(size_t n, double xmin, double ymin, double xmax, double ymax) {
  double size = std::max({xmax - xmin, ymax - ymin, 1e-6});
  double m = 32 * size;
  double cx = (xmin + xmax) / 2, cy = (ymin + ymax) / 2;
  Pt2 corners[3] = {{cx - 3 * m, cy - m}, {cx + 3 * m, cy - m}, {cx, cy + 3 * m}};
  for (const Pt2& p : corners) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) fail(kNotCut);
  }
  // Checked before the reserves, so an absurd count is refused before memory is asked for.
  if (n > kMaxItems / 2) fail(kNotCut);
  pts_.reserve(n + 3);
  tris_.reserve(2 * n + 8);
  vtri_.reserve(n + 3);
  for (const Pt2& p : corners) {
    pts_.push_back(p);
    vtri_.push_back(0);
  }
  CdtTri t;
  t.v = {0, 1, 2};
  t.n = {-1, -1, -1};
  tris_.push_back(t);
}

// The point belongs to no triangle yet, which -1 records until touch names one.
int32_t Cdt::addPoint(double x, double y) {
  if (pts_.size() >= kMaxItems) fail(kNotCut);
  pts_.push_back({x, y});
  vtri_.push_back(-1);
  return static_cast<int32_t>(pts_.size() - 1);
}

// Growing tris_ can move its elements, so references into it must be taken after the last addTri.
int32_t Cdt::addTri() {
  if (tris_.size() >= kMaxItems) fail(kNotCut);
  tris_.emplace_back();
  return static_cast<int32_t>(tris_.size() - 1);
}

// Must run for each rewired triangle: a corner that moved out of one triangle would otherwise
// still point to it, and edgeOf would give up there.
void Cdt::touch(int32_t t) {
  for (int32_t p : tris_[t].v) vtri_[p] = t;
  if (watching_) changed_.push_back(t);
}

// Hands over the record and starts a new one. Repeated flips can log a triangle several times,
// hence the sort and unique.
std::vector<int32_t> Cdt::changed() {
  std::vector<int32_t> out = std::move(changed_);
  changed_.clear();
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Returns a triangle and a place in it: -1 for inside, 0 to 2 for the edge in that slot, 3 to 5
// for corner 0 to 2.
std::pair<int32_t, int> Cdt::locate(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) fail(kNotCut);
  Pt2 q{x, y};
  auto classify = [&](int32_t t) {
    const CdtTri& tr = tris_[t];
    int zeros = 0, first = -1, second = -1;
    for (int k = 0; k < 3; ++k) {
      if (orient(pts_[tr.v[nx(k)]], pts_[tr.v[pv(k)]], q) == 0) {
        (zeros == 0 ? first : second) = k;
        ++zeros;
      }
    }
    hint_ = t;
    if (zeros == 0) return std::pair<int32_t, int>{t, -1};
    if (zeros == 1) return std::pair<int32_t, int>{t, first};
    // Two edges meet at the corner facing neither: with edges 0 and 1 both zero that is corner 2,
    // returned as 5.
    return std::pair<int32_t, int>{t, 3 + (3 - first - second)};
  };

  int32_t t = hint_;
  size_t limit = 4 * tris_.size() + 64;
  for (size_t s = 0; s < limit; ++s) {
    const CdtTri& tr = tris_[t];
    int moveTo = -2;
    for (int e = 0; e < 3; ++e) {
      // The edge tried first changes with each step, so the walk does not keep one fixed
      // preference that could lead it in circles.
      int k = static_cast<int>((s + static_cast<size_t>(e)) % 3);
      if (orient(pts_[tr.v[nx(k)]], pts_[tr.v[pv(k)]], q) < 0) {
        moveTo = tr.n[k];
        if (moveTo == -1) fail(kOutside);
        break;
      }
    }
    if (moveTo == -2) return classify(t);
    t = moveTo;
  }
  // The walk ran out of steps, so every triangle is tried in turn.
  for (size_t i = 0; i < tris_.size(); ++i) {
    const CdtTri& tr = tris_[i];
    bool neg = false;
    for (int k = 0; k < 3 && !neg; ++k) neg = orient(pts_[tr.v[nx(k)]], pts_[tr.v[pv(k)]], q) < 0;
    if (!neg) return classify(static_cast<int32_t>(i));
  }
  fail(kNotCut);
}

// A point that falls on an existing corner gives that corner's index, so duplicates share one
// point.
int32_t Cdt::insertBoundary(double x, double y) {
  auto [t, where] = locate(x, y);
  if (where == -1) return splitInside(t, x, y);
  if (where <= 2) return splitEdge(t, where, x, y);
  return tris_[t].v[where - 3];
}

// Triangle t keeps edge ab, while m takes bc and r takes ca. The neighbour across ab still links
// to t, so two back links change, not three.
int32_t Cdt::splitInside(int32_t t, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) fail(kNotCut);
  CdtTri old = tris_[t];
  int32_t a = old.v[0], b = old.v[1], c = old.v[2];
  int32_t na = old.n[0], nb = old.n[1], nc = old.n[2];
  int32_t p = addPoint(x, y);
  int32_t m = addTri();
  int32_t r = addTri();
  tris_[t].v = {a, b, p};
  tris_[t].n = {m, r, nc};
  tris_[t].c = {false, false, old.c[2]};
  CdtTri& M = tris_[m];
  M.v = {b, c, p};
  M.n = {r, t, na};
  M.c = {false, false, old.c[0]};
  M.in = old.in;
  CdtTri& R = tris_[r];
  R.v = {c, a, p};
  R.n = {t, m, nb};
  R.c = {false, false, old.c[1]};
  R.in = old.in;
  if (na != -1) tris_[na].n[tris_[na].back(t)] = m;
  if (nb != -1) tris_[nb].n[tris_[nb].back(t)] = r;
  touch(t);
  touch(m);
  touch(r);
  legalize(p, {t, m, r});
  return p;
}

// Splits both triangles at the edge QR, making four around X. Both halves of QR inherit its
// constrained flag, and each new triangle takes the inside mark of the one it came from.
int32_t Cdt::splitEdge(int32_t t, int k, double x, double y) {
  CdtTri T = tris_[t];
  int32_t l = T.n[k];
  if (l == -1) fail(kOutside);
  CdtTri L = tris_[l];
  int j = L.back(t);
  if (j < 0) fail(kNotCut);
  int32_t P = T.v[k], Q = T.v[nx(k)], R = T.v[pv(k)], S = L.v[j];
  bool f = T.c[k];
  int32_t tPQ = T.n[pv(k)], tRP = T.n[nx(k)];
  bool cPQ = T.c[pv(k)], cRP = T.c[nx(k)];
  int32_t lSR = L.n[pv(j)], lQS = L.n[nx(j)];
  bool cSR = L.c[pv(j)], cQS = L.c[nx(j)];

  int32_t X = addPoint(x, y);
  int32_t b = addTri();
  int32_t a = addTri();
  tris_[t].v = {P, Q, X};
  tris_[t].n = {a, b, tPQ};
  tris_[t].c = {f, false, cPQ};
  tris_[l].v = {S, R, X};
  tris_[l].n = {b, a, lSR};
  tris_[l].c = {f, false, cSR};
  CdtTri& B = tris_[b];
  B.v = {P, X, R};
  B.n = {l, tRP, t};
  B.c = {f, cRP, false};
  B.in = T.in;
  CdtTri& A = tris_[a];
  A.v = {S, X, Q};
  A.n = {t, lQS, l};
  A.c = {f, cQS, false};
  A.in = L.in;
  if (tRP != -1) tris_[tRP].n[tris_[tRP].back(t)] = b;
  if (lQS != -1) tris_[lQS].n[tris_[lQS].back(l)] = a;
  touch(t);
  touch(l);
  touch(b);
  touch(a);
  legalize(X, {t, l, b, a});
  return X;
}

// Replaces the shared edge QR by PS. The caller must make sure that a neighbour exists, that the
// edge is not constrained and that the four corners form a convex shape; none of this is tested
// here.
void Cdt::flip(int32_t t, int k) {
  CdtTri T = tris_[t];
  int32_t u = T.n[k];
  CdtTri U = tris_[u];
  int j = U.back(t);
  if (j < 0) fail(kNotCut);
  int32_t P = T.v[k], Q = T.v[nx(k)], R = T.v[pv(k)], S = U.v[j];
  int32_t uQS = U.n[nx(j)], uSR = U.n[pv(j)];
  bool cQS = U.c[nx(j)], cSR = U.c[pv(j)];
  int32_t tPQ = T.n[pv(k)], tRP = T.n[nx(k)];
  bool cPQ = T.c[pv(k)], cRP = T.c[nx(k)];
  tris_[t].v = {P, Q, S};
  tris_[t].n = {uQS, u, tPQ};
  tris_[t].c = {cQS, false, cPQ};
  tris_[u].v = {P, S, R};
  tris_[u].n = {uSR, tRP, t};
  tris_[u].c = {cSR, cRP, false};
  if (uQS != -1) tris_[uQS].n[tris_[uQS].back(u)] = t;
  if (tRP != -1) tris_[tRP].n[tris_[tRP].back(t)] = u;
  touch(t);
  touch(u);
}

// Tests the edge facing p in each stacked triangle. After a flip both triangles still have p as a
// corner, so both go back for their new far edges.
void Cdt::legalize(int32_t p, std::vector<int32_t> stack) {
  while (!stack.empty()) {
    int32_t t = stack.back();
    stack.pop_back();
    const CdtTri& tr = tris_[t];
    int j = tr.index(p);
    if (j < 0 || tr.c[j]) continue;
    int32_t u = tr.n[j];
    if (u == -1) continue;
    const CdtTri& ur = tris_[u];
    int32_t d = ur.v[ur.back(t)];
    // Strictly greater, so four points on one circle are left alone instead of being flipped back
    // and forth.
    if (incircle(pts_[tr.v[0]], pts_[tr.v[1]], pts_[tr.v[2]], pts_[d]) > 0) {
      flip(t, j);
      stack.push_back(t);
      stack.push_back(u);
    }
  }
}

// Turns around a from its recorded triangle. If the turn meets the outer border, a second one goes
// the other way from the same start; -1 means no such edge was found.
std::pair<int32_t, int> Cdt::edgeOf(int32_t a, int32_t b) const {
  int32_t start = vtri_[a];
  if (start == -1) return {-1, -1};
  // A turn never needs more steps than there are triangles; more means a broken link.
  size_t guard = tris_.size() + 1;
  for (int dir = 0; dir < 2; ++dir) {
    int32_t t = start;
    for (size_t steps = 0; steps < guard; ++steps) {
      const CdtTri& tr = tris_[t];
      int j = tr.index(a);
      if (j < 0) return {-1, -1};
      if (tr.v[nx(j)] == b) return {t, pv(j)};
      if (tr.v[pv(j)] == b) return {t, nx(j)};
      int32_t next = tr.n[dir == 0 ? nx(j) : pv(j)];
      if (next == -1) break;
      if (next == start) return {-1, -1};
      t = next;
    }
  }
  return {-1, -1};
}

// The flag is kept on both sides of the edge, as flips may look at it from either triangle.
void Cdt::setConstrained(int32_t t, int k) {
  tris_[t].c[k] = true;
  int32_t u = tris_[t].n[k];
  if (u != -1) {
    int j = tris_[u].back(t);
    if (j >= 0) tris_[u].c[j] = true;
  }
}

void Cdt::constrain(int32_t a, int32_t b) {
  // Segments through points become two segments; a work list keeps long straight
  // outlines off the call stack.
  std::vector<std::pair<int32_t, int32_t>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    constrainOne(x, y, todo);
  }
}

void Cdt::constrainOne(int32_t a, int32_t b, std::vector<std::pair<int32_t, int32_t>>& todo) {
  if (a == b) return;
  if (auto [t, k] = edgeOf(a, b); t != -1) {
    setConstrained(t, k);
    return;
  }
  // A point lying on the segment cuts it in two. This happens before any flip is made for the
  // segment, and the part from a is popped first.
  auto splitAt = [&](int32_t mid) {
    todo.push_back({mid, b});
    todo.push_back({a, mid});
  };
  const Pt2 A = pts_[a], B = pts_[b];
  auto ahead = [&](int32_t p) {
    const Pt2 P = pts_[p];
    return (B.x - A.x) * (P.x - A.x) + (B.y - A.y) * (P.y - A.y) > 0;
  };

  // Where the segment leaves a.
  int32_t start = vtri_[a];
  if (start == -1) fail(kCrosses);
  int32_t t = start;
  int32_t l = -1, h = -1;
  for (size_t steps = 0;; ++steps) {
    if (steps > tris_.size()) fail(kCrosses);
    const CdtTri& tr = tris_[t];
    int j = tr.index(a);
    if (j < 0) fail(kNotCut);
    l = tr.v[nx(j)];
    h = tr.v[pv(j)];
    int r = orient(A, pts_[l], B), s = orient(A, pts_[h], B);
    if (r == 0 && ahead(l)) return splitAt(l);
    if (s == 0 && ahead(h)) return splitAt(h);
    // b lies left of the ray to l and right of the ray to h, so the segment leaves through the
    // edge l-h. With a at (0,0), l at (1,0), h at (0,1) and b at (2,3) the signs are + and -.
    if (r > 0 && s < 0) break;
    t = tr.n[nx(j)];
    if (t == -1 || t == start) fail(kCrosses);
  }

  // Walk along the segment, collecting the crossed edges (right corner, left corner).
  std::deque<std::pair<int32_t, int32_t>> queue;
  for (;;) {
    if (queue.size() > tris_.size()) fail(kNotCut);
    queue.push_back({l, h});
    const CdtTri& tr = tris_[t];
    if (tr.index(l) < 0 || tr.index(h) < 0) fail(kNotCut);
    int k = 3 - tr.index(l) - tr.index(h);
    if (tr.c[k]) fail(kCrosses);
    int32_t u = tr.n[k];
    if (u == -1) fail(kOutside);
    const CdtTri& ur = tris_[u];
    int32_t o = ur.v[ur.back(t)];
    if (o == b) break;
    int side = orient(A, B, pts_[o]);
    if (side == 0) return splitAt(o);
    // The far corner replaces the one on its own side, so l stays right of the segment and h left
    // of it.
    if (side < 0) {
      l = o;
    } else {
      h = o;
    }
    t = u;
  }

  // Remove the crossings by flips.
  size_t n = queue.size(), taken = 0;
  while (!queue.empty()) {
    if (++taken > 20 * n + 1000) fail(kNotPut);
    auto [el, eh] = queue.front();
    queue.pop_front();
    // Looked up afresh, because earlier flips may have moved the edge to other triangles.
    auto [et, ek] = edgeOf(el, eh);
    if (et == -1) fail(kNotCut);
    if (tris_[et].c[ek]) fail(kCrosses);
    int32_t eu = tris_[et].n[ek];
    if (eu == -1) fail(kNotCut);
    int32_t tc = tris_[et].v[ek];
    int32_t w = tris_[eu].v[tris_[eu].back(et)];
    // A negative product means el and eh lie on opposite sides of tc-w, so the flip is valid.
    // Otherwise the edge waits at the back until flips around it change its shape.
    if (orient(pts_[tc], pts_[w], pts_[el]) * orient(pts_[tc], pts_[w], pts_[eh]) < 0) {
      flip(et, ek);
      int st = orient(A, B, pts_[tc]), sw = orient(A, B, pts_[w]);
      if (st * sw < 0) queue.push_back(st < 0 ? std::pair{tc, w} : std::pair{w, tc});
    } else {
      queue.push_back({el, eh});
    }
  }
  auto [ft, fk] = edgeOf(a, b);
  if (ft == -1) fail(kNotPut);
  setConstrained(ft, fk);
}

// Entries name a triangle slot, not a fixed edge, so each is judged by what the slot holds when
// popped.
void Cdt::restore() {
  std::vector<std::pair<int32_t, int>> work;
  for (size_t i = 0; i < tris_.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      // The comparison lists each shared edge once, from its lower-numbered triangle, and leaves
      // out the border's -1.
      if (tris_[i].n[k] > static_cast<int32_t>(i) && !tris_[i].c[k]) work.push_back({static_cast<int32_t>(i), k});
    }
  }
  while (!work.empty()) {
    auto [t, i] = work.back();
    work.pop_back();
    const CdtTri& tr = tris_[t];
    int32_t u = tr.n[i];
    if (u == -1 || tr.c[i]) continue;
    const CdtTri& ur = tris_[u];
    int32_t d = ur.v[ur.back(t)];
    if (incircle(pts_[tr.v[0]], pts_[tr.v[1]], pts_[tr.v[2]], pts_[d]) > 0) {
      flip(t, i);
      // The four outer sides of the flipped pair; the skipped slots, 1 of t and 2 of u, hold the
      // new diagonal.
      work.push_back({t, 0});
      work.push_back({t, 2});
      work.push_back({u, 0});
      work.push_back({u, 1});
    }
  }
}

// Starts at a triangle touching enclosing corner 0, which counts as outside. Each constrained edge
// crossed adds one: within an outline the depth is 1 and marked inside, within a hole in it 2 and
// not.
void Cdt::markInside() {
  std::vector<int32_t> depth(tris_.size(), -1);
  std::deque<int32_t> queue;
  int32_t first = vtri_[0];
  if (first == -1) return;
  depth[first] = 0;
  queue.push_back(first);
  while (!queue.empty()) {
    int32_t t = queue.front();
    queue.pop_front();
    for (int k = 0; k < 3; ++k) {
      int32_t u = tris_[t].n[k];
      if (u != -1 && depth[u] == -1) {
        depth[u] = depth[t] + (tris_[t].c[k] ? 1 : 0);
        queue.push_back(u);
      }
    }
  }
  for (size_t i = 0; i < tris_.size(); ++i) tris_[i].in = depth[i] >= 0 && depth[i] % 2 == 1;
}

}  // namespace tarvo::stepmesh
