// Plate changer kits: the kits the system knows, the printer presets read out of a
// kit's file, how they differ from stock presets, and keep-out corners. Pure: no
// state, and no input or output beyond the bytes given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::changer {

using Json = nlohmann::json;

struct ChangerKit {
  std::string_view ID, Name;
  std::vector<std::string_view> Models;
  v1::ChangerSort Sort;
  std::string_view PrinterModel;
  std::vector<std::string_view> Keywords;
};
// The known kits, in the order Recognize tries them.
const std::vector<ChangerKit>& Kits();

// One printer preset found in a kit file.
struct Found {
  std::string File;  // the kit file's base name, then each zip entry on the way
  Json Preset;       // the decoded object
  std::string Name() const;
  std::string Inherits() const;
  std::string PrinterModel() const;
  std::string Variant() const;
};

struct Point {
  double X = 0, Y = 0;
  bool operator==(const Point&) const = default;
};

std::optional<ChangerKit> Recognize(std::string_view presetName, std::string_view printerModel);
v1::ChangerSort SortOf(std::string_view kitName);
base::Result<std::vector<Found>> Read(std::string_view name, std::string_view bytes);
std::vector<v1::PresetSetting> Diff(const Json& base, const Json& kit);
std::vector<v1::PresetSetting> Merge(const std::vector<v1::PresetSetting>& first,
                                     const std::vector<v1::PresetSetting>& second);
base::Result<std::vector<std::vector<Point>>> Areas(const std::vector<std::string>& corners);
double AreaOf(const std::vector<std::string>& corners);
base::Result<std::vector<std::string>> ParseCorners(std::string_view text);
bool Fits(const std::vector<std::string>& models, std::string_view printerModel);
std::optional<v1::PresetSetting> Setting(const std::vector<v1::PresetSetting>& settings, std::string_view key);
std::string Text(const std::optional<v1::PresetSetting>& setting);
std::optional<v1::PresetSetting> FromValue(std::string_view key, const Json& value);

// Inside the package, open for tests.
std::string str(const Json& preset, std::string_view key);
bool isPrinter(const Json& preset);
bool unchangingKey(std::string_view key);
bool same(const Json* a, const Json* b);

}  // namespace tarvo::changer
