// Material defaults applied to beds: the brim a bed prints with, the room a brim
// takes on the plate, and the reslicing that follows a change of the defaults.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/server.h"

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

// The defaults that apply to a bed's settings (none: no settings).
v1::MaterialDefaults bedDefaults(Server& s, const v1::SliceSettings* settings);
// A copy of the settings with the material's brim filled in where the bed left it open.
v1::SliceSettings printsWith(Server& s, const v1::SliceSettings* settings);
// Millimetres of room around the parts a brim needs, for completed settings.
double brimRoom(const v1::SliceSettings* settings, const google::protobuf::RepeatedPtrField<v1::BedItem>& items);
// Whether the bed's slice was made with the defaults that apply now.
bool defaultsKept(Server& s, const base::Context& ctx, const v1::Bed& bed);
// Before queueing: marks the bed stale (and the bed in hand) when its slice has
// other defaults than those that apply now.
base::Status sliceForDefaults(Server& s, const base::Context& ctx, v1::Bed& bed);

}  // namespace tarvo::server
