// Fuzz target of the Bambu Studio preset reader: a vendor tree of machine, process and
// filament presets and the filament colour table, each preset resolved through its
// ancestors and every key read back.
//
// "\x00\x01" splits the input into the files of a small tree written once per run in a
// folder of its own; the first is the machine preset, then a process, a filament, the
// colour table and a parent machine preset.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/slicer/presets.h"

using namespace tarvo::slicer;
namespace fs = std::filesystem;

namespace {

const fs::path& root() {
  static const fs::path r = [] {
    fs::path p = fs::temp_directory_path() / ("tarvo-presets-fuzz-" + std::to_string(getpid()));
    for (const char* k : {"machine", "process", "filament"}) fs::create_directories(p / k);
    return p;
  }();
  return r;
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const fs::path files[] = {root() / "machine" / "m.json", root() / "process" / "p.json",
                            root() / "filament" / "f.json", root() / "filament" / "filaments_color_codes.json",
                            root() / "machine" / "parent.json"};
  for (const auto& f : files) {
    size_t cut = in.find(std::string_view("\x00\x01", 2));
    put(f, in.substr(0, cut));
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 2);
  }
  auto p = LoadProfiles(root());
  if (!p) return 0;
  for (const char* kind : {"machine", "process", "filament"}) {
    for (const auto& [name, keys] : p->kind(kind)) {
      auto preset = p->Load(kind, name);
      if (!preset) continue;
      for (const auto& [key, value] : preset->keys()) (void)preset->Get(key);  // run for faults only
      (void)preset->json().dump();  // run for faults only
    }
  }
  return 0;
}
