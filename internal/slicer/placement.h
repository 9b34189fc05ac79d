// Placement checks of parts placed by hand: on the plate, outside the areas the plate
// keeps clear, and not on each other; and whether a box could stand on the plate alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"
#include "internal/nest/nest.h"

namespace tarvo::slicer {

// A keep-out area: corners in order, closed from the last back to the first.
using Area = std::vector<mesh::Point2>;

struct Footprint {
  std::string Name;
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  std::vector<mesh::Point2> Hull;           // counter-clockwise
  std::shared_ptr<const nest::Base> Cover;  // cells of 0.5 mm whose centres the part covers

  // Hull, or the box's corners when Hull has fewer than three points.
  std::vector<mesh::Point2> hull() const;
};

base::Result<Footprint> MeasureFootprint(std::string_view name, const mesh::Mesh& posed);
// Nothing, or one error naming every problem in the order found.
base::Status CheckPlaced(const std::vector<Area>& areas, const std::vector<Footprint>& parts, double width,
                         double depth);
bool FitsAlone(const std::vector<Area>& areas, double width, double depth, double w, double d);

bool hullsOverlap(const std::vector<mesh::Point2>& a, const std::vector<mesh::Point2>& b);
bool rectHitsPolygon(const Footprint& box, const Area& polygon);
bool pointInPolygon(const Area& polygon, double x, double y);
bool segmentsCross(mesh::Point2 p1, mesh::Point2 p2, mesh::Point2 p3, mesh::Point2 p4);

}  // namespace tarvo::slicer
