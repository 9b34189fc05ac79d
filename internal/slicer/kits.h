// Plate changer kit presets compared with this installation's stock machine presets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/changer/changer.h"
#include "internal/slicer/install.h"

namespace tarvo::slicer {

// The stock machine preset a kit preset is made from: its name as written and the
// preset resolved; none when no candidate resolves.
std::optional<std::pair<std::string, Keys>> stockOf(const Profiles& p, const Json& kit);

// The printer presets of a kit file (its name and bytes), each with the settings in
// which it differs from its stock preset. One without a stock preset fails the whole file.
base::Result<std::vector<v1::KitPreset>> kitPresets(const Install& in, std::string_view name, std::string_view bytes);

}  // namespace tarvo::slicer
