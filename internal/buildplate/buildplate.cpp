/*
 * Names the sides of a plate and builds the record of a plate with one side up. On turns an unset
 * side into the first before it calls SideName, which would answer an unset side with an empty
 * string. A name made of blanks counts as none.
 */
#include "internal/buildplate/buildplate.h"

#include "internal/base/text.h"

namespace tarvo::buildplate {

std::string SideName(const v1::BuildPlate* plate, v1::BuildPlateSide side) {
  switch (side) {
    case v1::BUILD_PLATE_SIDE_FIRST: {
      std::string_view n = plate ? base::trim(plate->first_side()) : std::string_view();
      return n.empty() ? "first side" : std::string(n);
    }
    case v1::BUILD_PLATE_SIDE_SECOND: {
      std::string_view n = plate ? base::trim(plate->second_side()) : std::string_view();
      return n.empty() ? "second side" : std::string(n);
    }
    default:
      return "";
  }
}

v1::BuildPlateOn On(const v1::BuildPlate& plate, v1::BuildPlateSide side) {
  if (side == v1::BUILD_PLATE_SIDE_UNSPECIFIED) side = v1::BUILD_PLATE_SIDE_FIRST;
  v1::BuildPlateOn on;
  on.set_id(plate.id());
  on.set_type(plate.type());
  on.set_name(plate.name());
  on.set_side(side);
  on.set_side_name(SideName(&plate, side));
  return on;
}

}  // namespace tarvo::buildplate
