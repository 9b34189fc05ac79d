// Bambu Studio's system presets (vendor "BBL"): read once per installation, resolved
// through their chains of parents and includes, and handed to Bambu Studio as
// Preset files. Values read from a preset are data only: none becomes a path, a
// command or SQL.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tarvo::v1 {
class FilamentColor;
class PresetCatalog;
class PrinterModel;
}  // namespace tarvo::v1

namespace tarvo::slicer {

using Json = nlohmann::json;
// A value is shared between the loaded presets and every Preset resolved from them;
// nobody changes one in place, every change replaces it.
using Value = std::shared_ptr<const Json>;
// Key → value, keys in byte order.
using Keys = std::map<std::string, Value, std::less<>>;

// One Bambu Studio preset: key → value (mostly strings and lists of strings).
class Preset {
 public:
  Preset() = default;
  explicit Preset(Keys keys) : keys_(std::move(keys)) {}

  // Sets a string, keeping the value's form: a key holding a list gets a list of one.
  void Set(std::string_view key, std::string_view value);
  // A string as it is, the first element of a list of strings, else empty.
  std::string Get(std::string_view key) const;
  // Writes the preset as JSON (keys in byte order, one-space indent), mode 0644.
  base::Status Write(const std::filesystem::path& path) const;

  // The raw value, or null when the key is absent.
  const Json* value(std::string_view key) const;
  void put(std::string key, Json value);
  void erase(std::string_view key);
  bool has(std::string_view key) const { return keys_.find(key) != keys_.end(); }
  const Keys& keys() const { return keys_; }
  // The preset as one JSON object.
  Json json() const;

 private:
  Keys keys_;
};

// The three kinds, in load order; each also names its folder.
inline constexpr std::string_view kKinds[] = {"machine", "process", "filament"};

// One printer model the system knows: its short name and Bambu Studio's "model_id".
struct ModelCode {
  std::string_view model;
  std::string_view code;
};
extern const ModelCode kModelCodes[9];
// The short name of a code, or empty.
std::string_view modelOfCode(std::string_view code);

// Bambu Studio's build plate types, which every model of the catalogue has; the
// catalogue has no other source of them.
extern const std::string_view kPlateTypes[5];

// The system presets of one installation; read-only once loaded.
struct Profiles {
  std::filesystem::path root;  // the vendor root ("resources/profiles/BBL")
  // kind → preset name → raw preset as read. All three kinds are present.
  std::map<std::string, std::map<std::string, Keys, std::less<>>, std::less<>> presets;
  std::vector<v1::FilamentColor> colors;

  // Made and dropped in presets.cpp, where the colour message is complete.
  Profiles();
  Profiles(const Profiles&);
  Profiles(Profiles&&) noexcept;
  Profiles& operator=(const Profiles&);
  Profiles& operator=(Profiles&&) noexcept;
  ~Profiles();

  // The named preset with its chain resolved, ready for Bambu Studio.
  base::Result<Preset> Load(std::string_view kind, std::string_view name) const;
  // The resolved keys of a preset (depth counts the ancestors walked so far).
  base::Result<Keys> flatten(std::string_view kind, std::string_view name, int depth = 0) const;
  // The short model name of a Bambu Studio printer model name, or empty.
  std::string ModelNamed(std::string_view printerModel) const;

  // The catalogue of what these presets can slice for (catalog.cpp).
  v1::PresetCatalog Catalog() const;
  // The bed's model and texture files of a short model name; each empty when none.
  std::pair<std::filesystem::path, std::filesystem::path> BedFilesOf(std::string_view model) const;
  // A bare file name below the root when it is a regular file, else empty.
  std::filesystem::path vendorFile(std::string_view name) const;

  const std::map<std::string, Keys, std::less<>>& kind(std::string_view k) const;
};

// Reads the presets below a vendor root.
base::Result<Profiles> LoadProfiles(const std::filesystem::path& root);
// Bambu Studio's table of filament colours; a missing or bad file gives none.
std::vector<v1::FilamentColor> readColors(const std::filesystem::path& file);

// The machine preset of a catalogue model for a nozzle (0 means 0.4).
base::Result<std::string> MachineFor(const v1::PrinterModel& model, double nozzle);
// The largest X and Y of corners written "XxY".
std::pair<double, double> areaSize(const std::vector<std::string>& corners);

}  // namespace tarvo::slicer
