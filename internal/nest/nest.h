// Raster nesting: part footprints as runs of 0.5 mm cells, turned and grown into
// shapes, and plates (sheets) on which the best free spot for a shape is found.
//
// Cell (x, y) of a raster covers [x/2, (x+1)/2) × [y/2, (y+1)/2) mm from the raster's
// origin. Everything but rasterising and turning works on runs, never cell by cell.
// Two footprints overlap when they share more than 5 cells.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

namespace tarvo::nest {

// One row's half-open cell range.
struct run {
  int32_t x0 = 0, x1 = 0;
  bool operator==(const run&) const = default;
};
// Sorted by x0, disjoint and not touching.
using row = std::vector<run>;
using rows = std::vector<row>;

using Hull = std::vector<mesh::Point2>;

struct Shape;

// A part's footprint in its lying orientation, not turned; immutable once made.
struct Base {
  double x0 = 0, y0 = 0;  // plane position of cell (0, 0)'s corner, mm
  nest::rows rows;
  Hull hull;  // convex hull of the mesh's XY points
  double Area = 0;  // cells × 0.25 mm²

  Shape Turned(double yaw) const;
  // Cells shared with other, both at their own origins; counting stops at limit.
  int64_t Shares(const Base& other, int64_t limit) const;
  // Cells whose centre lies inside the polygon (even-odd); counting stops at limit.
  int64_t Inside(const Hull& polygon, int64_t limit) const;
};

// A base turned by a yaw and grown; a plain value.
struct Shape {
  int64_t W = 0, H = 0;
  nest::rows rows;
  std::array<double, 2> Off{0, 0};  // turned raster corner to the turned hull's box corner, mm
  int64_t Pad = 0;
  int64_t Cells = 0;
  std::vector<int32_t> order;  // non-empty rows, widest first

  Shape Padded(int64_t p) const;
  bool Same(const Shape& other) const;
  // Cells set here and in other shifted by (dx, dy); counting stops at limit.
  int64_t Shares(const Shape& other, int64_t dx, int64_t dy, int64_t limit) const;
  int64_t Within(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t limit) const;
};

// A candidate position and its objective.
struct Spot {
  int64_t X = 0, Y = 0;
  int64_t Spread = 0;  // squared diagonal of the box around everything put plus this
  int64_t Area = 0;
  int64_t Top = 0;
  bool Better(const Spot& o) const;
  bool operator==(const Spot&) const = default;
};

struct Found {
  Spot spot;
  double d2 = 0;
};

// The occupied cells of one plate.
class Sheet {
 public:
  Sheet(int64_t w, int64_t h);

  int64_t W = 0, H = 0;

  void Block(int64_t x0, int64_t y0, int64_t x1, int64_t y1);
  void Put(int64_t x, int64_t y, const Shape& s) { put(x, y, 0, s); }
  // The union of the shape at (x, y) and one cell right, up and both: a place between cells.
  void PutNear(int64_t x, int64_t y, const Shape& s) { put(x, y, 1, s); }
  bool Fits(int64_t x, int64_t y, const Shape& s) const;
  bool Clear(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const;
  int64_t FreeArea() const;
  Sheet Clone() const { return *this; }
  struct box {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool placed = false;
  };
  box Box() const { return {bx0, by0, bx1, by1, placed}; }
  std::optional<Spot> Best(const Shape& s) const { return best(s, std::nullopt); }
  // A spot strictly better than the given one, if any.
  std::optional<Spot> Beats(const Spot& spot, const Shape& s) const;
  // The free spot whose shape centre is nearest (px, py), within the given position range.
  std::optional<Found> Nearest(int64_t x0, int64_t y0, int64_t x1, int64_t y1, double px, double py,
                               const Shape& s) const;

  const nest::rows& occupied() const { return rows_; }

 private:
  void put(int64_t x, int64_t y, int64_t n, const Shape& s);
  std::optional<Spot> best(const Shape& s, std::optional<Spot> incumbent) const;
  template <class Visit>
  void fits(int64_t y, int64_t xlo, int64_t xhi, const Shape& s, Visit&& visit) const;

  nest::rows rows_;
  bool placed = false;
  int64_t bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
};

// The most cells a footprint raster may have: far beyond any plate, small enough to
// allocate; a larger footprint is refused before anything is allocated for it.
inline constexpr int64_t maxRasterCells = int64_t(1) << 26;

// Every cell the footprint touches (cover rule).
base::Result<std::shared_ptr<const Base>> BaseOf(const mesh::Mesh& m, Hull hull);
// Cells whose centre the footprint covers (centre rule).
base::Result<std::shared_ptr<const Base>> CoverOf(const mesh::Mesh& m, Hull hull);

// ---- Internal steps, exposed for tests ------------------------------------------------

row merged(row r);
std::vector<int32_t> widestFirst(const rows& r);

}  // namespace tarvo::nest
