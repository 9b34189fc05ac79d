// The filament table: Bambu filament colours, product lines and materials, joined
// from a preset catalogue. Built whole and never changed, so any number of tasks
// may read one at once.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::filament {

// What a tray's colour is called; each part may be empty.
struct Named {
  std::string Filament;  // the product line
  std::string Color;
  std::string Code;
  bool operator==(const Named&) const = default;
};

// A colour chosen by name.
struct Chosen {
  std::string Hex;
  std::string Code;
  std::string FilamentID;
  bool operator==(const Chosen&) const = default;
};

// A preset's base name: before its first " @", trimmed.
std::string PresetBase(std::string_view name);
// Red, green and blue of "#RRGGBB" (the "#" optional, anything after six digits ignored).
std::optional<std::array<int, 3>> parse(std::string_view hex);
// The squared RGB distance, and whether both parsed.
std::pair<int, bool> distance(std::string_view a, std::string_view b);

class Table {
 public:
  Table() = default;
  // An absent catalogue gives an empty table.
  static Table New(const v1::PresetCatalog* cat);

  bool Empty() const { return all_.empty(); }
  std::string IDOfPreset(std::string_view preset) const;
  std::optional<v1::FilamentColor> ByCode(std::string_view code) const;
  std::string PresetOf(std::string_view filamentID) const;
  std::string Material(std::string_view filamentID) const;
  std::string MaterialOf(std::string_view preset) const;
  std::vector<v1::FilamentColor> Colors(std::string_view filamentID) const;
  std::vector<std::string> Materials() const;
  std::vector<std::string> Filaments() const;
  // The hex and code a colour has on a filament.
  std::pair<std::string, std::string> Move(std::string_view filamentID, std::string_view hex,
                                           std::string_view code) const;
  // The colour of a code, and whether its material differs from the preset's.
  std::pair<std::optional<v1::FilamentColor>, bool> Strays(std::string_view preset, std::string_view code) const;
  Named Name(std::string_view filamentID, std::string_view line, std::string_view hex) const;
  std::vector<v1::FilamentColor> Find(std::string_view filter, std::string_view query) const;
  std::string LineID(std::string_view text) const;
  base::Result<Chosen> Choose(std::string_view filamentID, std::string_view name) const;
  base::Result<std::string> Value(std::string_view name) const;

 private:
  const std::vector<size_t>* idx(std::string_view filamentID) const;
  std::string lookup(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) const;

  std::vector<v1::FilamentColor> all_;
  std::map<std::string, std::vector<size_t>, std::less<>> byID_;
  std::map<std::string, size_t, std::less<>> byCode_;
  std::map<std::string, std::string, std::less<>> presets_;          // base → filament id
  std::map<std::string, std::string, std::less<>> lines_;            // filament id → base
  std::map<std::string, std::string, std::less<>> materials_;        // filament id → material
  std::map<std::string, std::string, std::less<>> presetMaterials_;  // base → material
};

}  // namespace tarvo::filament
