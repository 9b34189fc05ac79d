// Fuzz target of the plate changer kit reader: a kit file (a preset, a bundle, a zip
// of them, nested) as a person uploads it, the printer presets found in it, how they
// differ from a stock preset, and the keep-out corners they give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/changer/changer.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const changer::Json stock = changer::Json::parse(
      R"({"name": "Bambu Lab X1 Carbon 0.4 nozzle", "printer_model": "Bambu Lab X1 Carbon",
          "bed_exclude_area": ["0x0", "18x0", "18x28", "0x28"], "machine_start_gcode": "G28"})");
  auto found = changer::Read("kit.bbscfg", in);
  if (found) {
    for (const auto& f : *found) {
      (void)f.Name();  // run for faults only
      (void)f.Inherits();  // run for faults only
      (void)f.PrinterModel();  // run for faults only
      (void)f.Variant();  // run for faults only
      (void)changer::Recognize(f.Name(), f.PrinterModel());  // run for faults only
      auto diff = changer::Diff(stock, f.Preset);
      (void)changer::Merge(diff, diff);  // run for faults only
      if (auto area = changer::Setting(diff, "bed_exclude_area")) {
        std::vector<std::string> corners(area->values().begin(), area->values().end());
        (void)changer::Areas(corners);  // run for faults only
        (void)changer::AreaOf(corners);  // run for faults only
      }
    }
  }
  if (size < 4096) {
    if (auto corners = changer::ParseCorners(in)) (void)changer::Areas(*corners);  // run for faults only
  }
  return 0;
}
