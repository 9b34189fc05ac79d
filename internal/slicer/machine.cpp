/*
 * Puts a plate changer's settings and marker line into a machine preset, and separately turns away
 * overrides with unsafe keys.
 */
#include "internal/slicer/machine.h"

#include <fmt/format.h>

#include "internal/slicer/project.h"
#include "internal/slicer/sliced.h"

namespace tarvo::slicer {

void ApplyMachine(Preset& machine, const google::protobuf::RepeatedPtrField<v1::PresetSetting>& settings,
                  std::string_view changer) {
  // Settings are put in order, so the last of a repeated key stands.
  for (const auto& s : settings) {
    if (s.list()) {
      Json list = Json::array();
      for (const auto& v : s.values()) list.push_back(v);
      machine.put(s.key(), std::move(list));
    } else {
      // A text setting uses its first value only; without values it becomes empty text.
      machine.put(s.key(), Json(s.values().empty() ? std::string() : s.values(0)));
    }
  }
  if (changer.empty()) return;
  // Read after the loop, so that end G-code set by the changer itself is kept behind the marker.
  std::string end = machine.Get("machine_end_gcode");
  machine.put("machine_end_gcode", Json(fmt::format("{}{}\n{}", changerMarker, changer, end)));
}

base::Status checkOverrides(const std::map<std::string, std::string, std::less<>>& overrides) {
  for (const auto& [key, value] : overrides) {
    if (unsafeKey(key)) {
      return base::failf("the setting {} may not be overridden: it runs programs or chooses where files go", key);
    }
  }
  return base::ok();
}

}  // namespace tarvo::slicer
