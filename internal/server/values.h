// Values made once at program start and shared across the server's features.
#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/hop/hop.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// The printers' client is not connected.
inline const base::Error errClientAway(
    hop::kPrintersClient.says("is not connected, so the printer cannot be reached right now"));
// No Onshape agent is connected.
inline const base::Error errOnshapeAway(
    hop::kOnshapeAgent.says("is not connected: open tarvo on a computer and sign in to Onshape in its Settings"));

// Bambu Studio volume subtypes.
inline const std::map<std::string, v1::VolumeKind, std::less<>> volumeKinds = {
    {"support_enforcer", v1::VolumeKind(1)},
    {"support_blocker", v1::VolumeKind(2)},
    {"modifier_part", v1::VolumeKind(3)},
    {"negative_part", v1::VolumeKind(4)},
};

// Byte store kinds in storage reports.
inline const std::map<std::string, v1::StorageKind, std::less<>> storageKinds = {
    {"timelapse", v1::StorageKind(1)}, {"slice", v1::StorageKind(2)},   {"part", v1::StorageKind(3)},
    {"onshape", v1::StorageKind(4)},   {"picture", v1::StorageKind(5)}, {"other", v1::StorageKind(6)},
};

}  // namespace tarvo::server
