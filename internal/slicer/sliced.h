// The sliced plate file (".gcode.3mf") as the system reads and finishes it: its slice
// information, settings, pictures, plate G-code and models. Everything not read here
// stays as Bambu Studio wrote it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/slicer/archive.h"
#include "internal/slicer/xmltree.h"

namespace tarvo::slicer {

struct SlicedFile {
  std::string PrinterModelID;
  int64_t PlateIndex = 0;
  int64_t Seconds = 0;
  double Grams = 0;
  std::string FilamentType, Color;
  std::string Process;
  std::string Filaments;
  std::string SupportWords;
  std::optional<std::string> PlatePicture;
};

// The file's summary; fails only for bytes that are no ZIP archive or hold no readable
// slice information with a plate.
base::Result<SlicedFile> ReadSliced(std::string_view bytes);
// The Z height of every layer of the plate, in G-code order; empty when unreadable.
std::vector<double> LayerHeights(std::string_view bytes);
// Rewrites the file in place: the printer model code into the slice information and
// the plate pictures (each only when given). Nothing changes on disk on failure.
base::Status Finish(const std::filesystem::path& path, std::string_view modelCode,
                    const std::optional<std::string>& picture, const std::optional<std::string>& small);

// The plate-changer marker line's beginning; the changer's name follows it.
inline constexpr std::string_view changerMarker = "; tarvo plate changer: ";
// Whether the first plate G-code of a sliced file carries the marker line.
bool FreesPlate(std::string_view bytes);

// The supports in words for people, from the project's and the objects' settings.
std::string supportsIn(const Archive& a);
std::string supportWord(bool on, std::string_view type);
// Whether any model of the archive carries support paint.
bool painted(const Archive& a);

// The slice information's plates: metadata and filaments of each, in order.
struct SliceInfoPlate {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<const Node*> filaments;
};
// The "plate" children of the root, with pointers into root.
std::vector<SliceInfoPlate> plates(const Node& root);

// Line length limits of the G-code readers.
inline constexpr size_t maxGcodeLine = size_t(1) << 20;
inline constexpr size_t maxMarkerLine = size_t(4) << 20;

}  // namespace tarvo::slicer
