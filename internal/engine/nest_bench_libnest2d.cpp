// libnest2d's side of the nesting comparison, in a unit of its own: its headers are
// C++17 and do not compile as C++20 (ambiguous rewritten comparisons). It is built as
// the package's CMake target says (its threading, geometry and optimizer back-ends):
// without its threading choice the no-fit polygons come out empty.
//
// Two placers: the no-fit-polygon one, which takes any list of turns, and the
// bottom-left one, which turns parts by 0 and 90 degrees only. The plate's corner is at
// the origin, as ours is. Every layout is checked before it counts: each part within
// its plate and no two parts of a plate overlapping; 0 plates means libnest2d threw,
// left a part unplaced or gave a layout that fails the check.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include <libnest2d/libnest2d.hpp>

namespace {

std::vector<libnest2d::Item> itemsOf(const std::vector<std::vector<std::array<double, 2>>>& hulls) {
  std::vector<libnest2d::Item> items;
  for (const auto& h : hulls) {
    ClipperLib::Path path;
    // Clockwise and closed, as the Clipper backend wants its contours.
    for (auto it = h.rbegin(); it != h.rend(); ++it) path.push_back({libnest2d::mm((*it)[0]), libnest2d::mm((*it)[1])});
    path.push_back(path.front());
    items.emplace_back(path);
  }
  return items;
}

// Whether the placed parts keep within the plate and off each other (touching allowed:
// overlaps smaller than a square millimetre are rounding).
bool sound(const std::vector<libnest2d::Item>& items, const libnest2d::Box& bin) {
  const double mm2 = double(libnest2d::mm(1)) * double(libnest2d::mm(1));
  std::vector<ClipperLib::Paths> shapes;
  for (const auto& it : items) {
    auto b = it.boundingBox();
    if (b.minCorner().X < bin.minCorner().X || b.minCorner().Y < bin.minCorner().Y ||
        b.maxCorner().X > bin.maxCorner().X || b.maxCorner().Y > bin.maxCorner().Y) {
      return false;
    }
    shapes.push_back({it.transformedShape().Contour});
  }
  for (size_t i = 0; i < items.size(); i++) {
    for (size_t j = i + 1; j < items.size(); j++) {
      if (items[i].binId() != items[j].binId()) continue;
      ClipperLib::Clipper c;
      c.AddPaths(shapes[i], ClipperLib::ptSubject, true);
      c.AddPaths(shapes[j], ClipperLib::ptClip, true);
      ClipperLib::Paths both;
      c.Execute(ClipperLib::ctIntersection, both, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
      double area = 0;
      for (const auto& p : both) area += std::abs(ClipperLib::Area(p));
      if (area > mm2) return false;
    }
  }
  return true;
}

}  // namespace

struct Nested {
  size_t plates = 0;
  std::vector<size_t> plateOf;
};

namespace {

// Plates used, or 0 when a part was left unplaced or the layout is not sound.
Nested counted(const std::vector<libnest2d::Item>& items, const libnest2d::Box& bin) {
  Nested n;
  int most = -1;
  for (const auto& it : items) {
    if (it.binId() < 0) return {};
    most = std::max(most, it.binId());
    n.plateOf.push_back(size_t(it.binId()));
  }
  if (!sound(items, bin)) return {};
  n.plates = size_t(most + 1);
  return n;
}

}  // namespace

Nested nestWithLibnest2d(const std::vector<std::vector<std::array<double, 2>>>& hulls, double plate, double gap,
                         const std::vector<double>& radians) {
  std::vector<libnest2d::Item> items = itemsOf(hulls);
  libnest2d::Box bin(libnest2d::Point{0, 0}, libnest2d::Point{libnest2d::mm(plate), libnest2d::mm(plate)});
  if (radians.empty()) {
    libnest2d::NestConfig<libnest2d::BottomLeftPlacer, libnest2d::FirstFitSelection> cfg;
    cfg.placer_config.allow_rotations = true;
    libnest2d::nest<libnest2d::BottomLeftPlacer, libnest2d::FirstFitSelection>(items, bin, libnest2d::mm(gap), cfg);
    return counted(items, bin);
  }
  libnest2d::NestConfig<libnest2d::NfpPlacer, libnest2d::FirstFitSelection> cfg;
  cfg.placer_config.rotations.clear();
  for (double r : radians) cfg.placer_config.rotations.push_back(r);
  try {
    libnest2d::nest(items, bin, libnest2d::mm(gap), cfg);
    return counted(items, bin);
  } catch (const libnest2d::GeometryException&) {
    return {};
  }
}
