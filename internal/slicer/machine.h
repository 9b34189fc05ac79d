// A plate changer's machine settings in the slice's machine preset, and the marker line
// that tells a sliced file was made for that changer (FreesPlate reads it back).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "internal/base/error.h"
#include "internal/slicer/presets.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::slicer {

// Writes each setting in its own form (list or text), then, for a named changer, puts
// the marker line at the start of the machine's end G-code. The name must be checked
// with plainName before: a line end in it would start a line of G-code.
void ApplyMachine(Preset& machine, const google::protobuf::RepeatedPtrField<v1::PresetSetting>& settings,
                  std::string_view changer);

// Refuses, at intake, overrides that carry keys which run programs or choose where
// files go: "the setting %s may not be overridden: it runs programs or chooses where
// files go".
base::Status checkOverrides(const std::map<std::string, std::string, std::less<>>& overrides);

}  // namespace tarvo::slicer
