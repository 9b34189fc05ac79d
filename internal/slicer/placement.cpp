/*
 * Decides whether parts fit on a plate, using cheap geometry first and covered cells second.
 * MeasureFootprint reduces a posed mesh to a box, a hull and a cell cover; CheckPlaced tests boxes
 * against the plate and the keep-out areas, and hulls against each other. An overlap found that
 * way is dropped when the covers share too few cells. FitsAlone reuses CheckPlaced with a bare box
 * at a set of candidate positions.
 */
#include "internal/slicer/placement.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "internal/names/names.h"

namespace tarvo::slicer {

namespace {

constexpr double eps = 0.000001;
// Fewer than six shared cells are tolerated; at 0.5 mm a cell, six cells are 1.5 square
// millimetres.
constexpr int64_t cellLimit = 6;

std::string boxWords(const Footprint& f) {
  return fmt::format("X {:.0f} to {:.0f}, Y {:.0f} to {:.0f}", f.MinX, f.MaxX, f.MinY, f.MaxY);
}

nest::Hull asHull(const Area& a) { return nest::Hull(a.begin(), a.end()); }

}  // namespace

std::vector<mesh::Point2> Footprint::hull() const {
  if (Hull.size() >= 3) return Hull;
  return {{MinX, MinY}, {MaxX, MinY}, {MaxX, MaxY}, {MinX, MaxY}};
}

// The mesh must already be in plate coordinates, because its bounds are later compared directly
// with 0 and the plate's width and depth.
base::Result<Footprint> MeasureFootprint(std::string_view name, const mesh::Mesh& posed) {
  Footprint f;
  f.Name = name;
  auto [lo, hi] = posed.Bounds();
  f.MinX = lo.X;
  f.MinY = lo.Y;
  f.MaxX = hi.X;
  f.MaxY = hi.Y;
  f.Hull = posed.FootprintHull();
  f.Cover = TARVO_TRY(nest::CoverOf(posed, f.Hull));
  return f;
}

bool pointInPolygon(const Area& p, double x, double y) {
  bool inside = false;
  for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    // Counts the edges crossed by a ray towards greater X; an odd count means inside. The first
    // test demands that the edge's ends lie on different sides of y, which also keeps the division
    // from being by zero.
    if ((y < p[i].Y) != (y < p[j].Y) && x < (p[j].X - p[i].X) * (y - p[i].Y) / (p[j].Y - p[i].Y) + p[i].X) {
      inside = !inside;
    }
  }
  return inside;
}

bool segmentsCross(mesh::Point2 p1, mesh::Point2 p2, mesh::Point2 p3, mesh::Point2 p4) {
  auto cross = [](double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; };
  double d1 = cross(p2.X - p1.X, p2.Y - p1.Y, p3.X - p1.X, p3.Y - p1.Y);
  double d2 = cross(p2.X - p1.X, p2.Y - p1.Y, p4.X - p1.X, p4.Y - p1.Y);
  double d3 = cross(p4.X - p3.X, p4.Y - p3.Y, p1.X - p3.X, p1.Y - p3.Y);
  double d4 = cross(p4.X - p3.X, p4.Y - p3.Y, p2.X - p3.X, p2.Y - p3.Y);
  // Both ends must lie clearly on opposite sides, so segments that merely touch or run along each
  // other do not cross.
  auto apart = [](double a, double b) { return (a > eps && b < -eps) || (a < -eps && b > eps); };
  return apart(d1, d2) && apart(d3, d4);
}

bool rectHitsPolygon(const Footprint& b, const Area& poly) {
  if (poly.size() < 3) return false;
  for (const auto& c : poly) {
    if (c.X > b.MinX + eps && c.X < b.MaxX - eps && c.Y > b.MinY + eps && c.Y < b.MaxY - eps) return true;
  }
  constexpr double in = 0.00001;
  const mesh::Point2 probes[] = {{(b.MinX + b.MaxX) / 2, (b.MinY + b.MaxY) / 2},
                                 {b.MinX + in, b.MinY + in},
                                 {b.MaxX - in, b.MinY + in},
                                 {b.MaxX - in, b.MaxY - in},
                                 {b.MinX + in, b.MaxY - in}};
  for (const auto& p : probes) {
    if (pointInPolygon(poly, p.X, p.Y)) return true;
  }
  // Edge crossings catch overlaps without a corner or probe inside: a box X 0 to 10, Y 4 to 6 and
  // an area X 1 to 3, Y 0 to 10.
  const mesh::Point2 corners[] = {{b.MinX, b.MinY}, {b.MaxX, b.MinY}, {b.MaxX, b.MaxY}, {b.MinX, b.MaxY}};
  for (size_t e = 0; e < 4; e++) {
    for (size_t i = 0; i < poly.size(); i++) {
      if (segmentsCross(corners[e], corners[(e + 1) % 4], poly[i], poly[(i + 1) % poly.size()])) return true;
    }
  }
  return false;
}

// Looks for an edge direction along which the two outlines are separated, which is valid for
// convex outlines.
bool hullsOverlap(const std::vector<mesh::Point2>& a, const std::vector<mesh::Point2>& b) {
  for (const auto* poly : {&a, &b}) {
    for (size_t i = 0; i < poly->size(); i++) {
      mesh::Point2 p = (*poly)[i], q = (*poly)[(i + 1) % poly->size()];
      double len = std::hypot(q.X - p.X, q.Y - p.Y);
      // A repeated point gives an edge without direction, and dividing by its length would fail.
      if (len == 0) continue;
      double ax = (p.Y - q.Y) / len, ay = (q.X - p.X) / len;
      auto span = [&](const std::vector<mesh::Point2>& s) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const auto& c : s) {
          double v = c.X * ax + c.Y * ay;
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        return std::pair{lo, hi};
      };
      auto [alo, ahi] = span(a);
      auto [blo, bhi] = span(b);
      // Touching counts as apart: spans 0 to 10 and 10 to 20 do not overlap.
      if (ahi <= blo + eps || bhi <= alo + eps) return false;
    }
  }
  return true;
}

base::Status CheckPlaced(const std::vector<Area>& areas, const std::vector<Footprint>& parts, double width,
                         double depth) {
  std::vector<std::string> found;
  for (size_t i = 0; i < parts.size(); i++) {
    const Footprint& f = parts[i];
    if (f.MinX < -eps || f.MinY < -eps || f.MaxX > width + eps || f.MaxY > depth + eps) {
      found.push_back(fmt::format("{} covers {} on a {:.0f} × {:.0f} mm plate", names::Short(f.Name), boxWords(f),
                                  width, depth));
    }
    for (const Area& area : areas) {
      if (!rectHitsPolygon(f, area)) continue;
      // Without a cover the box hit stands as a problem.
      if (f.Cover && f.Cover->Inside(asHull(area), cellLimit) < cellLimit) continue;
      found.push_back(fmt::format("{} covers {}, in an area the plate keeps clear", names::Short(f.Name), boxWords(f)));
      // One report per part is enough, even if it lies in several areas.
      break;
    }
    for (size_t j = i + 1; j < parts.size(); j++) {
      const Footprint& g = parts[j];
      if (!hullsOverlap(f.hull(), g.hull())) continue;
      if (f.Cover && g.Cover && f.Cover->Shares(*g.Cover, cellLimit) < cellLimit) continue;
      found.push_back(fmt::format("{} ({}) is on {} ({})", names::Short(f.Name), boxWords(f), names::Short(g.Name),
                                  boxWords(g)));
    }
  }
  if (found.empty()) return base::ok();
  return base::failf("the placed parts do not fit: {}", fmt::join(found, "; "));
}

bool FitsAlone(const std::vector<Area>& areas, double width, double depth, double w, double d) {
  // Candidates touch a plate edge or line up with an area corner: with width 100 and w 20, x is
  // tried at 0 and 80, and a corner at 30 adds 30 and 10.
  std::vector<double> xs{0, width - w}, ys{0, depth - d};
  for (const Area& a : areas) {
    for (const auto& c : a) {
      xs.push_back(c.X);
      xs.push_back(c.X - w);
      ys.push_back(c.Y);
      ys.push_back(c.Y - d);
    }
  }
  for (double x : xs) {
    for (double y : ys) {
      // Hull and cover stay empty, so the box itself decides, with no cell tolerance.
      Footprint f;
      f.MinX = x;
      f.MinY = y;
      f.MaxX = x + w;
      f.MaxY = y + d;
      if (CheckPlaced(areas, {f}, width, depth)) return true;
    }
  }
  return false;
}

}  // namespace tarvo::slicer
