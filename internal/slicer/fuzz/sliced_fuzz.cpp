// Fuzz target of the sliced plate file's readers: its slice information, settings
// and plate G-code (the summary, the layer heights and the support paths).
//
// A mutated ZIP rarely gets past its checksums, so the input is mostly taken as the
// entries of an archive built here: "\x00\x01" splits it into the slice information,
// the project settings, the model settings and the plate G-code. Input starting with
// "PK" is also read as an archive of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/slicer/archive.h"
#include "internal/slicer/outputs.h"
#include "internal/slicer/sliced.h"

using namespace tarvo::slicer;

namespace {

void readAll(std::string_view bytes) {
  (void)ReadSliced(bytes);  // run for faults only
  (void)LayerHeights(bytes);  // run for faults only
  (void)ReadSupportPathsData(bytes);  // run for faults only
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.starts_with("PK")) {
    readAll(in);
    return 0;
  }
  static constexpr std::string_view kNames[] = {"Metadata/slice_info.config", "Metadata/project_settings.config",
                                                "Metadata/model_settings.config", "Metadata/plate_1.gcode"};
  ArchiveWriter w;
  for (std::string_view name : kNames) {
    size_t cut = in.find(std::string_view("\x00\x01", 2));
    std::string_view part = in.substr(0, cut);
    if (!w.put(name, part, 0)) return 0;
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 2);
  }
  auto zip = w.close();
  if (!zip) return 0;
  readAll(*zip);
  return 0;
}
