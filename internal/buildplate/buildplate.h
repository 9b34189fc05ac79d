// The names of a build plate's two sides, and the record of a plate lying on a printer.
#pragma once

#include <string>

#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::buildplate {

// The side's name: the plate's own, trimmed, else "first side" / "second side";
// "" for any other side. An absent plate has no names of its own.
std::string SideName(const v1::BuildPlate* plate, v1::BuildPlateSide side);
inline std::string SideName(const v1::BuildPlate& plate, v1::BuildPlateSide side) { return SideName(&plate, side); }

// The plate lying with side up (the first when side is unset); since is left 0.
v1::BuildPlateOn On(const v1::BuildPlate& plate, v1::BuildPlateSide side);

}  // namespace tarvo::buildplate
