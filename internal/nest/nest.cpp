/*
 * Lays flat footprints out on a sheet of cells, holding both shapes and occupied space as rows of
 * half-open runs. A mesh is rastered into half-millimetre cells, and that raster is turned by an
 * angle and, if wanted, padded into a shape. The sheet's searches share one routine that yields
 * the free x intervals of a row, and they narrow its range by the best spot so far. Placing a
 * shape blocks its cells and widens the bounding box that later searches score against. The run
 * tests rely on sorted, disjoint runs.
 */
#include "internal/nest/nest.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarvo::nest {

namespace {

// Each maximal sequence of set flags of one grid row becomes a run.
rows rowsOf(const std::vector<uint8_t>& grid, int64_t w, int64_t h) {
  rows out(static_cast<size_t>(h));
  for (int64_t y = 0; y < h; y++) {
    const uint8_t* g = &grid[size_t(y * w)];
    for (int64_t x = 0; x < w;) {
      if (!g[x]) {
        x++;
        continue;
      }
      int64_t s = x;
      while (x < w && g[x]) x++;
      // x is one past the last set cell: the flags 0 1 1 0 1 give [1, 3) and [4, 5).
      out[size_t(y)].push_back({int32_t(s), int32_t(x)});
    }
  }
  return out;
}

int64_t countCells(const rows& r) {
  int64_t n = 0;
  for (const row& rw : r) {
    for (const run& u : rw) n += u.x1 - u.x0;
  }
  return n;
}

// Mirrors the low 16 bits, so 1 becomes 32768 and 2 becomes 16384. Neighbouring indices end up far
// apart, which widestFirst uses to break ties.
uint32_t reverse16(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 16; i++) r |= ((v >> i) & 1u) << (15 - i);
  return r;
}

double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

// Sets the cells of one triangle given in grid units.
void cover(std::vector<uint8_t>& grid, int64_t w, int64_t h, const double a[2], const double b[2], const double c[2],
           bool centre) {
  double d = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  // The negated comparison also catches a NaN. A triangle with no area from above, such as a
  // vertical wall, covers nothing and would make the weights below divide by about zero.
  if (!(std::abs(d) >= 1e-12)) return;
  int64_t i0 = std::max<int64_t>(0, int64_t(std::floor(std::min({a[0], b[0], c[0]}))));
  int64_t i1 = std::min<int64_t>(w - 1, int64_t(std::floor(std::max({a[0], b[0], c[0]}))));
  int64_t j0 = std::max<int64_t>(0, int64_t(std::floor(std::min({a[1], b[1], c[1]}))));
  int64_t j1 = std::min<int64_t>(h - 1, int64_t(std::floor(std::max({a[1], b[1], c[1]}))));
  if (i1 < i0 || j1 < j0) return;
  // Here a cell counts only if its centre lies in the triangle. wa and wb are the weights of a and
  // b, and the third is 1 - wa - wb; the small tolerance keeps centres that lie on an edge.
  if (centre) {
    for (int64_t j = j0; j <= j1; j++) {
      double py = double(j) + 0.5;
      for (int64_t i = i0; i <= i1; i++) {
        double px = double(i) + 0.5;
        double wa = cross(b[0] - px, b[1] - py, c[0] - px, c[1] - py) / d;
        double wb = cross(c[0] - px, c[1] - py, a[0] - px, a[1] - py) / d;
        if (wa >= -1e-9 && wb >= -1e-9 && wa + wb <= 1.000000001) grid[size_t(j * w + i)] = 1;
      }
    }
    return;
  }
  // A box of at most two by two cells is set whole without edge tests, so a tiny triangle may
  // claim a cell it does not touch.
  if (i1 - i0 + 1 <= 2 && j1 - j0 + 1 <= 2) {
    for (int64_t j = j0; j <= j1; j++) {
      for (int64_t i = i0; i <= i1; i++) grid[size_t(j * w + i)] = 1;
    }
    return;
  }
  // The sign makes the edge tests below independent of the triangle's winding.
  double s = d < 0 ? -1 : 1;
  const double* v[3] = {a, b, c};
  for (int64_t j = j0; j <= j1; j++) {
    double py = double(j) + 0.5;
    for (int64_t i = i0; i <= i1; i++) {
      double px = double(i) + 0.5;
      bool in = true;
      // Half of |ex| + |ey| is the furthest a unit cell reaches from its centre towards the edge,
      // so a cell drops out only when it lies wholly outside one edge. Cells that are merely
      // touched are kept.
      for (int k = 0; k < 3 && in; k++) {
        const double* p = v[k];
        const double* q = v[(k + 1) % 3];
        double ex = q[0] - p[0], ey = q[1] - p[1];
        in = 0.5 * (std::abs(ex) + std::abs(ey)) + s * ((py - p[1]) * ex - ey * (px - p[0])) >= 0;
      }
      if (in) grid[size_t(j * w + i)] = 1;
    }
  }
}

base::Result<std::shared_ptr<const Base>> baseOf(const mesh::Mesh& m, Hull hull, bool centre) {
  auto out = std::make_shared<Base>();
  out->hull = std::move(hull);
  // A mesh without triangles still yields a base, with its hull but no rows.
  if (m.Triangles.empty()) return out;
  auto [lo, hi] = m.Bounds();
  // The extra cell holds the highest coordinate: a footprint 10 mm wide reaches 20 in grid units,
  // which falls in column 20, so 21 columns are needed.
  double fw = std::ceil(2 * (hi.X - lo.X)) + 1, fh = std::ceil(2 * (hi.Y - lo.Y)) + 1;
  // Checked while still floating point, because casting an infinite or huge value to an integer is
  // undefined.
  if (!std::isfinite(fw) || !std::isfinite(fh) || fw * fh > double(maxRasterCells)) {
    return base::failf("nest: the footprint is {:.0f} × {:.0f} mm, too large to lay out", hi.X - lo.X, hi.Y - lo.Y);
  }
  int64_t w = int64_t(fw), h = int64_t(fh);
  std::vector<uint8_t> grid(size_t(w * h), 0);
  for (const mesh::Triangle& t : m.Triangles) {
    double p[3][2];
    for (int k = 0; k < 3; k++) p[k][0] = (t[size_t(k)].X - lo.X) * 2, p[k][1] = (t[size_t(k)].Y - lo.Y) * 2;
    cover(grid, w, h, p[0], p[1], p[2], centre);
  }
  out->x0 = lo.X;
  out->y0 = lo.Y;
  out->rows = rowsOf(grid, w, h);
  // Each cell is 0.5 by 0.5 mm, hence 0.25 square millimetres.
  out->Area = double(countCells(out->rows)) * 0.25;
  return out;
}

}  // namespace

// Sorts the runs and joins those that overlap or touch: [3, 5), [0, 3), [7, 8) becomes [0, 5), [7,
// 8). Afterwards the ends rise along with the starts, which the binary searches on x1 depend on.
row merged(row r) {
  if (r.size() < 2) return r;
  std::sort(r.begin(), r.end(), [](const run& a, const run& b) { return a.x0 < b.x0; });
  // In place: the result is never longer than the input.
  size_t k = 0;
  for (size_t i = 1; i < r.size(); i++) {
    if (r[i].x0 > r[k].x1) {
      r[++k] = r[i];
    } else {
      r[k].x1 = std::max(r[k].x1, r[i].x1);
    }
  }
  r.resize(k + 1);
  return r;
}

// Gives the order in which fits tests a shape's rows. Wide rows tend to rule out more positions,
// so a hopeless search ends sooner; empty rows are left out because they cannot collide.
std::vector<int32_t> widestFirst(const rows& r) {
  // One key per row: width first (widest first), then the bit-reversed index.
  std::vector<std::pair<uint64_t, int32_t>> keyed;
  for (size_t i = 0; i < r.size(); i++) {
    if (r[i].empty()) continue;
    uint64_t w = 0;
    for (const run& u : r[i]) w += uint64_t(u.x1 - u.x0);
    // Inverting the width makes the widest row sort first. Four equally wide rows 0, 1, 2, 3 come
    // out as 0, 2, 1, 3, so early tests are spread over the height.
    uint64_t key = (~w << 17) | (uint64_t(reverse16(uint32_t(i) & 0xffff)) << 1);
    keyed.push_back({key, int32_t(i)});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<int32_t> idx;
  idx.reserve(keyed.size());
  for (const auto& k : keyed) idx.push_back(k.second);
  return idx;
}

base::Result<std::shared_ptr<const Base>> BaseOf(const mesh::Mesh& m, Hull hull) {
  return baseOf(m, std::move(hull), false);
}
// Counts only cells whose centre lies under a triangle, where BaseOf also takes cells that are
// partly covered.
base::Result<std::shared_ptr<const Base>> CoverOf(const mesh::Mesh& m, Hull hull) {
  return baseOf(m, std::move(hull), true);
}

// Turns the cells about the origin and rasters them again into a grid whose corner is their lowest
// x and y. A base without cells gives a default shape.
Shape Base::Turned(double yaw) const {
  Shape out;
  double th = std::numbers::pi * yaw / 180;
  // A turned cell spans 0.5 * k mm along each axis, so 0.25 * k is its half extent: 0.25 mm at 0
  // degrees and about 0.354 mm at 45.
  double c = std::cos(th), s = std::sin(th), k = std::abs(c) + std::abs(s);
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  bool any = false;
  auto centreOf = [&](int64_t col, int64_t r) {
    double x = x0 + 0.5 * (double(col) + 0.5), y = y0 + 0.5 * (double(r) + 0.5);
    return std::array<double, 2>{x * c - y * s, x * s + y * c};
  };
  for (size_t r = 0; r < rows.size(); r++) {
    for (const run& u : rows[r]) {
      // The centres of a run lie on one line, so its first and last cells bound all those between.
      for (int64_t col : {int64_t(u.x0), int64_t(u.x1) - 1}) {
        auto p = centreOf(col, int64_t(r));
        minX = std::min(minX, p[0] - 0.25 * k), maxX = std::max(maxX, p[0] + 0.25 * k);
        minY = std::min(minY, p[1] - 0.25 * k), maxY = std::max(maxY, p[1] + 0.25 * k);
        any = true;
      }
    }
  }
  if (!any) return out;
  // The small subtraction keeps rounding noise from adding a column: 20.0000000001 gives 20, not
  // 21.
  int64_t w = std::max<int64_t>(1, int64_t(std::ceil(2 * (maxX - minX) - 1e-9)));
  int64_t h = std::max<int64_t>(1, int64_t(std::ceil(2 * (maxY - minY) - 1e-9)));
  std::vector<uint8_t> grid(size_t(w * h), 0);
  for (size_t r = 0; r < rows.size(); r++) {
    for (const run& u : rows[r]) {
      auto p = centreOf(u.x0, int64_t(r));
      double x = p[0], y = p[1];
      for (int32_t col = u.x0; col < u.x1; col++) {
        // Marks the whole upright box around the turned cell, so the result errs on the large
        // side. The clamps keep the indices inside the grid.
        int64_t a0 = std::max<int64_t>(0, int64_t(std::trunc(2 * (x - 0.25 * k - minX))));
        int64_t a1 = std::min<int64_t>(w - 1, int64_t(std::trunc(2 * (x + 0.25 * k - minX))));
        int64_t b0 = std::max<int64_t>(0, int64_t(std::trunc(2 * (y - 0.25 * k - minY))));
        int64_t b1 = std::min<int64_t>(h - 1, int64_t(std::trunc(2 * (y + 0.25 * k - minY))));
        for (int64_t gy = b0; gy <= b1; gy++) {
          for (int64_t gx = a0; gx <= a1; gx++) grid[size_t(gy * w + gx)] = 1;
        }
        // The next centre is half a millimetre further along the turned row, which saves a full
        // transform per cell.
        x += 0.5 * c;
        y += 0.5 * s;
      }
    }
  }
  if (!hull.empty()) {
    // Off is the distance from the raster's corner to the turned hull's lowest x and y, held at
    // zero or more.
    double hx = INFINITY, hy = INFINITY;
    for (const mesh::Point2& p : hull) {
      hx = std::min(hx, p.X * c - p.Y * s);
      hy = std::min(hy, p.X * s + p.Y * c);
    }
    out.Off = {std::max(0.0, hx - minX), std::max(0.0, hy - minY)};
  }
  out.W = w;
  out.H = h;
  out.rows = rowsOf(grid, w, h);
  out.Cells = countCells(out.rows);
  out.order = widestFirst(out.rows);
  return out;
}

// Grows the shape by a disc of radius p, where r[i] is the disc's half width i rows from its
// centre: p = 2 gives 2, 2, 0. Runs shift by p so that none starts below zero.
Shape Shape::Padded(int64_t p) const {
  if (p < 1) return *this;
  std::vector<int64_t> r(size_t(p + 1));
  for (int64_t i = 0; i <= p; i++) r[size_t(i)] = int64_t(std::trunc(std::sqrt(double(p * p - i * i)) + 0.5));
  Shape out;
  out.W = W + 2 * p;
  out.H = H + 2 * p;
  out.Off = Off;
  out.Pad = Pad + p;
  out.rows.resize(size_t(out.H));
  for (size_t i = 0; i < rows.size(); i++) {
    for (const run& u : rows[i]) {
      for (int64_t k = -p; k <= p; k++) {
        int64_t rk = r[size_t(std::abs(k))];
        out.rows[size_t(int64_t(i) + p + k)].push_back({int32_t(p + u.x0 - rk), int32_t(p + u.x1 + rk)});
      }
    }
  }
  // Runs spread from neighbouring rows overlap and must be merged before counting, or cells would
  // count twice.
  for (row& rw : out.rows) rw = merged(std::move(rw));
  out.Cells = countCells(out.rows);
  out.order = widestFirst(out.rows);
  return out;
}

// Off is not compared, so equal cells with a different hull offset count as the same.
bool Shape::Same(const Shape& o) const {
  return W == o.W && H == o.H && Pad == o.Pad && Cells == o.Cells && rows == o.rows;
}

namespace {

// Cells shared by two rows, the second shifted by dx.
int64_t overlap(const row& a, const row& b, int64_t dx) {
  int64_t n = 0;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int64_t b0 = b[j].x0 + dx, b1 = b[j].x1 + dx;
    int64_t lo = std::max<int64_t>(a[i].x0, b0), hi = std::min<int64_t>(a[i].x1, b1);
    if (hi > lo) n += hi - lo;
    // The run that ends first cannot meet anything further, while the other may still meet the
    // next run.
    if (a[i].x1 < b1) {
      i++;
    } else {
      j++;
    }
  }
  return n;
}

}  // namespace

// The limit is tested between rows, so a result below it is exact, while one at or above it only
// shows that the limit was reached.
int64_t Shape::Shares(const Shape& other, int64_t dx, int64_t dy, int64_t limit) const {
  int64_t n = 0;
  for (size_t j = 0; j < other.rows.size() && n < limit; j++) {
    int64_t y = int64_t(j) + dy;
    if (y < 0 || y >= int64_t(rows.size())) continue;
    n += overlap(rows[size_t(y)], other.rows[j], dx);
  }
  return n;
}

int64_t Shape::Within(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t limit) const {
  int64_t n = 0;
  for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y1, H) && y < int64_t(rows.size()) && n < limit;
       y++) {
    for (const run& u : rows[size_t(y)]) {
      int64_t lo = std::max<int64_t>(u.x0, x0), hi = std::min<int64_t>(u.x1, x1);
      if (hi > lo) n += hi - lo;
    }
  }
  return n;
}

int64_t Base::Shares(const Base& other, int64_t limit) const {
  // The two rasters start at their own corners, so the offset is rounded to whole cells: 1.3 mm is
  // 2.6 cells and becomes 3.
  int64_t dx = int64_t(std::round(2 * (other.x0 - x0))), dy = int64_t(std::round(2 * (other.y0 - y0)));
  int64_t n = 0;
  for (size_t j = 0; j < other.rows.size() && n < limit; j++) {
    int64_t y = int64_t(j) + dy;
    if (y < 0 || y >= int64_t(rows.size())) continue;
    n += overlap(rows[size_t(y)], other.rows[j], dx);
  }
  return n;
}

int64_t Base::Inside(const Hull& polygon, int64_t limit) const {
  if (polygon.size() < 3) return 0;
  double ylo = INFINITY, yhi = -INFINITY;
  for (const mesh::Point2& p : polygon) ylo = std::min(ylo, p.Y), yhi = std::max(yhi, p.Y);
  int64_t n = 0;
  for (size_t r = 0; r < rows.size() && n < limit; r++) {
    double y = y0 + 0.5 * (double(r) + 0.5);
    if (y < ylo || y > yhi) continue;
    for (const run& u : rows[r]) {
      for (int32_t col = u.x0; col < u.x1 && n < limit; col++) {
        double x = x0 + 0.5 * (double(col) + 0.5);
        bool in = false;
        for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
          const mesh::Point2 &pi = polygon[i], &pj = polygon[j];
          // Even-odd test: each edge crossed to the right of the centre flips the state. Comparing
          // with < on both ends skips horizontal edges, so the division never sees zero.
          if ((y < pi.Y) != (y < pj.Y) && x < (pj.X - pi.X) * (y - pi.Y) / (pj.Y - pi.Y) + pi.X) in = !in;
        }
        n += in;
      }
    }
  }
  return n;
}

// Smaller wins at each step, and a full tie is not better, so an earlier find keeps its place.
bool Spot::Better(const Spot& o) const {
  if (Spread != o.Spread) return Spread < o.Spread;
  if (Area != o.Area) return Area < o.Area;
  if (Top != o.Top) return Top < o.Top;
  return X < o.X;
}

Sheet::Sheet(int64_t w, int64_t h) : W(std::max<int64_t>(w, 0)), H(std::max<int64_t>(h, 0)), rows_(size_t(H)) {}

void Sheet::Block(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  x0 = std::max<int64_t>(x0, 0);
  x1 = std::min(x1, W);
  if (x0 >= x1) return;
  for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y1, H); y++) {
    row& r = rows_[size_t(y)];
    r.push_back({int32_t(x0), int32_t(x1)});
    r = merged(std::move(r));
  }
}

// Blocks the shape at every offset from 0 to n on both axes: with n = 2 and x = 10, the run [3, 5)
// becomes [13, 17) on three successive rows. Runs are not clipped to the width here; FreeArea
// clips them when counting.
void Sheet::put(int64_t x, int64_t y, int64_t n, const Shape& s) {
  for (size_t i = 0; i < s.rows.size(); i++) {
    if (s.rows[i].empty()) continue;
    for (int64_t j = 0; j <= n; j++) {
      int64_t sy = y + int64_t(i) + j;
      if (sy < 0 || sy >= H) continue;
      row& r = rows_[size_t(sy)];
      for (const run& u : s.rows[i]) r.push_back({int32_t(x + u.x0), int32_t(x + n + u.x1)});
      r = merged(std::move(r));
    }
  }
  int64_t x1 = x + n + s.W, y1 = y + n + s.H;
  if (!placed) {
    bx0 = x, by0 = y, bx1 = x1, by1 = y1;
  } else {
    bx0 = std::min(bx0, x), by0 = std::min(by0, y), bx1 = std::max(bx1, x1), by1 = std::max(by1, y1);
  }
  placed = true;
}

bool Sheet::Fits(int64_t x, int64_t y, const Shape& s) const {
  // Must come first, because the rows below are indexed without a check.
  if (x < 0 || y < 0 || x + s.W > W || y + s.H > H) return false;
  for (size_t i = 0; i < s.rows.size(); i++) {
    const row& occ = rows_[size_t(y + int64_t(i))];
    // Both lists are sorted, so k never has to move back between runs of the same row.
    size_t k = 0;
    for (const run& u : s.rows[i]) {
      int64_t a = x + u.x0, b = x + u.x1;
      while (k < occ.size() && occ[k].x1 <= a) k++;
      if (k < occ.size() && occ[k].x0 < b) return false;
    }
  }
  return true;
}

// Space outside the sheet counts as clear, unlike in Fits, which refuses any shape that reaches
// past the edge.
bool Sheet::Clear(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
  int64_t a = std::max<int64_t>(x0, 0), b = std::min(x1, W);
  if (a >= b) return true;
  for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y1, H); y++) {
    for (const run& u : rows_[size_t(y)]) {
      if (u.x0 < b && u.x1 > a) return false;
    }
  }
  return true;
}

int64_t Sheet::FreeArea() const {
  int64_t used = 0;
  for (const row& r : rows_) {
    for (const run& u : r) used += std::max<int64_t>(0, std::min<int64_t>(W, u.x1) - std::max<int64_t>(0, u.x0));
  }
  return W * H - used;
}

namespace {

// Removes [a, b) from a sorted run list, in place.
void cut(std::vector<std::array<int64_t, 2>>& c, int64_t a, int64_t b) {
  if (a >= b) return;
  // Finds the first interval that ends after a, since earlier ones cannot overlap. Cutting [3, 5)
  // from [0, 8) then leaves [0, 3) and [5, 8).
  auto first = std::upper_bound(c.begin(), c.end(), a, [](int64_t v, const std::array<int64_t, 2>& u) { return v < u[1]; });
  if (first == c.end() || (*first)[0] >= b) return;
  if ((*first)[0] < a && (*first)[1] > b) {  // split in two
    std::array<int64_t, 2> right{b, (*first)[1]};
    (*first)[1] = a;
    c.insert(first + 1, right);
    return;
  }
  auto it = first;
  if ((*it)[0] < a) {
    (*it)[1] = a;
    ++it;
  }
  auto gone = it;
  while (it != c.end() && (*it)[1] <= b) ++it;
  if (it != c.end() && (*it)[0] < b) (*it)[0] = b;
  c.erase(gone, it);
}

// Floor of the square root, so 24 gives 4. Large values lose digits as a double, and the two loops
// correct the estimate.
int64_t isqrt(int64_t v) {
  if (v <= 0) return 0;
  int64_t r = int64_t(std::sqrt(double(v)));
  while (r * r > v) r--;
  while ((r + 1) * (r + 1) <= v) r++;
  return r;
}

}  // namespace

// Starts with the whole range as one interval and removes every x at which a run of the shape
// would overlap an occupied one. A shape run [0, 4) against an occupied [10, 12) removes [7, 12),
// so 6 and 12 still fit. The caller must keep y to y + s.H inside the sheet, as rows are indexed
// unchecked.
template <class Visit>
void Sheet::fits(int64_t y, int64_t xlo, int64_t xhi, const Shape& s, Visit&& visit) const {
  if (xhi < xlo) return;
  // One buffer per thread: this runs for every row of every search.
  thread_local std::vector<std::array<int64_t, 2>> cand;
  cand.assign(1, {xlo, xhi + 1});
  for (int32_t n : s.order) {
    const row& occ = rows_[size_t(y + n)];
    for (const run& u : s.rows[size_t(n)]) {
      int64_t a = u.x0, b = u.x1;
      // Occupied runs that end before the leftmost candidate are skipped, and the loop stops at
      // the first one beyond the last candidate.
      auto it = std::upper_bound(occ.begin(), occ.end(), a + cand.front()[0],
                                 [](int64_t v, const run& r) { return v < r.x1; });
      for (; it != occ.end(); ++it) {
        if (int64_t(it->x0) - b + 1 >= cand.back()[1]) break;
        cut(cand, int64_t(it->x0) - b + 1, int64_t(it->x1) - a);
        if (cand.empty()) return;
      }
    }
  }
  // Ends are passed inclusive. visit must not call fits itself, because both would share this
  // thread's buffer.
  for (const auto& u : cand) visit(u[0], u[1] - 1);
}

// Goes through the rows from y = 0, trying both ends of each free interval against the incumbent.
// Spread is the sum of the squared sides of the box around everything placed.
std::optional<Spot> Sheet::best(const Shape& s, std::optional<Spot> incumbent) const {
  if (s.W > W || s.H > H) return std::nullopt;
  const std::optional<Spot> given = incumbent;
  if (incumbent && placed) {
    int64_t mw = std::max(bx1 - bx0, s.W), mh = std::max(by1 - by0, s.H);
    // The box cannot shrink below its present sides or the shape's own, so an incumbent under that
    // bound ends the search.
    if (incumbent->Spread < mw * mw + mh * mh) return std::nullopt;
  }
  int64_t xmax = W - s.W;
  for (int64_t y = 0; y + s.H <= H; y++) {
    int64_t top = y + s.H;
    int64_t rh = s.H, mw = s.W;
    // rh is the exact box height for this row, while mw is only a lower bound for its width.
    if (placed) rh = std::max(by1, top) - std::min(y, by0), mw = std::max(bx1 - bx0, s.W);
    int64_t xlo = 0, xhi = xmax;
    if (incumbent) {
      int64_t bound = rh * rh + mw * mw;
      if (incumbent->Spread < bound) continue;
      if (incumbent->Spread == bound) {
        if (incumbent->Area < rh * mw) continue;
        if (incumbent->Area == rh * mw && incumbent->Top < top) continue;
      }
      if (placed) {
        // D is the widest box that can still match the incumbent: a Spread of 2500 with rh = 30
        // leaves 40. The bound check above keeps the difference from going negative.
        int64_t D = isqrt(incumbent->Spread - rh * rh);
        xlo = std::max<int64_t>(bx1 - D, 0);
        xhi = std::min(bx0 + D - s.W, xmax);
        if (xhi < xlo) continue;
      }
    }
    auto consider = [&](int64_t x) {
      if (x < xlo || x > xhi) return;
      int64_t w = s.W, h = s.H;
      if (placed) w = std::max(bx1, x + s.W) - std::min(x, bx0), h = std::max(by1, top) - std::min(y, by0);
      Spot sp{x, y, w * w + h * h, w * h, top};
      if (!incumbent || sp.Better(*incumbent)) incumbent = sp;
    };
    fits(y, std::max<int64_t>(xlo - 1, 0), std::min(xhi + 1, xmax), s, [&](int64_t lo, int64_t hi) {
      consider(lo);
      if (hi != lo) consider(hi);
    });
  }
  // An unchanged incumbent is reported as nothing found, so the caller can tell that no other spot
  // won.
  if (given && incumbent && *incumbent == *given) return std::nullopt;
  return incumbent;
}

std::optional<Spot> Sheet::Beats(const Spot& spot, const Shape& s) const {
  std::optional<Spot> b = best(s, spot);
  if (b && !b->Better(spot)) return std::nullopt;
  return b;
}

// x1 and y1 are the last allowed corner positions, not sizes, while px and py are where the
// shape's centre should be, in cells.
std::optional<Found> Sheet::Nearest(int64_t x0, int64_t y0, int64_t x1, int64_t y1, double px, double py,
                                    const Shape& s) const {
  int64_t xlo = std::max<int64_t>(x0, 0), xhi = std::min(x1, W - s.W);
  int64_t ylo = std::max<int64_t>(y0, 0), yhi = std::min(y1, H - s.H);
  if (xhi < xlo || yhi < ylo) return std::nullopt;
  std::optional<Found> bestF;
  double hw = double(s.W) / 2, hh = double(s.H) / 2;
  for (int64_t y = ylo; y <= yhi; y++) {
    double dy = (double(y) + hh) - py;
    int64_t clo = xlo, chi = xhi;
    if (bestF) {
      // Skips the row but goes on, because dy shrinks until the rows reach py and only then grows.
      if (bestF->d2 <= dy * dy) continue;
      // With a best squared distance of 25 and dy = 3, only centres within 4 cells of px can win.
      // The range is one cell wider on each side to absorb rounding.
      double r = std::sqrt(bestF->d2 - dy * dy), t = px - hw;
      clo = std::max(int64_t(std::floor(t - r)) - 1, xlo);
      chi = std::min(int64_t(std::ceil(r + t)) + 1, xhi);
      if (chi < clo) continue;
    }
    fits(y, clo, chi, s, [&](int64_t lo, int64_t hi) {
      // Clamping gives the closest x within the interval, so one try per interval is enough. On a
      // tie the earlier find stays.
      int64_t x = std::clamp(int64_t(std::round(px - hw)), lo, hi);
      double dx = double(x) + hw - px;
      double d2 = dy * dy + dx * dx;
      if (!bestF || d2 < bestF->d2) bestF = Found{{x, y, 0, 0, y + s.H}, d2};
    });
  }
  return bestF;
}

}  // namespace tarvo::nest
