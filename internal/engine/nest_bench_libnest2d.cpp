// libnest2d's side of the nesting comparison, in a unit of its own: its headers are
// C++17 and do not compile as C++20 (ambiguous rewritten comparisons).
//
// Its no-fit-polygon placer, the one that takes any list of turns, throws "Error while
// merging geometries!" on Debian 12's package even for five rectangles; its bottom-left
// placer works and turns parts by 0 and 90 degrees only. Both are offered; 0 plates
// means it threw or left a part unplaced.
#include <algorithm>
#include <array>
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

// Plates used, or 0 when a part was left unplaced.
size_t counted(const std::vector<libnest2d::Item>& items) {
  int most = -1;
  for (const auto& it : items) {
    if (it.binId() < 0) return 0;
    most = std::max(most, it.binId());
  }
  return size_t(most + 1);
}

}  // namespace

size_t nestWithLibnest2d(const std::vector<std::vector<std::array<double, 2>>>& hulls, double plate, double gap,
                         const std::vector<double>& radians) {
  std::vector<libnest2d::Item> items = itemsOf(hulls);
  libnest2d::Box bin(libnest2d::mm(plate), libnest2d::mm(plate));
  if (radians.empty()) {
    libnest2d::NestConfig<libnest2d::BottomLeftPlacer, libnest2d::FirstFitSelection> cfg;
    cfg.placer_config.allow_rotations = true;
    libnest2d::nest<libnest2d::BottomLeftPlacer, libnest2d::FirstFitSelection>(items, bin, libnest2d::mm(gap), cfg);
    return counted(items);
  }
  libnest2d::NestConfig<libnest2d::NfpPlacer, libnest2d::FirstFitSelection> cfg;
  cfg.placer_config.rotations.clear();
  for (double r : radians) cfg.placer_config.rotations.push_back(r);
  try {
    libnest2d::nest(items, bin, libnest2d::mm(gap), cfg);
    return counted(items);
  } catch (const libnest2d::GeometryException&) {
    return 0;
  }
}
