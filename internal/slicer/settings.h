// The bed's slice settings written into the slicer's own copies of its presets: the
// process preset's supports, infill, walls, brim and overrides, and each part's own
// support keys.
#pragma once

#include "internal/slicer/presets.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::slicer {

// Writes supports, infill, walls, brim and then the overrides (in byte order of keys, so
// an override wins) into the process preset.
void applySettings(Preset& process, const v1::SliceSettings& s);
// "enable_support" and "support_type" for OFF, NORMAL and TREE; nothing otherwise.
void applySupportSettings(Preset& p, v1::Supports s);

struct SupportKind {
  bool tree = false;
  bool on = false;
};
// Whether an object's supports are tree supports and on, by its own choice or else by
// the process preset (after applySettings).
SupportKind supportKindOf(v1::Supports s, const Preset& process);

}  // namespace tarvo::slicer
