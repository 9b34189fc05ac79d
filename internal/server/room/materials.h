// Material defaults applied to beds: the brim a bed prints with, the room a brim
// takes on the plate, and the reslicing that follows a change of the defaults.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}
namespace tarvo::v1 {
class Bed;
class BedItem;
class MaterialDefaults;
class SliceSettings;
}  // namespace tarvo::v1

namespace tarvo::server {

// Millimetres of room around the parts a brim needs, for completed settings.
double brimRoom(const v1::SliceSettings* settings, const google::protobuf::RepeatedPtrField<v1::BedItem>& items);

}  // namespace tarvo::server
