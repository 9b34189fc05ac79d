/*
 * Finds the stock machine preset behind each printer preset of a kit file and lists the settings
 * in which the two differ. kitPresets reads the kit file before it asks the installation for its
 * presets, then runs stockOf on each preset found.
 */
#include "internal/slicer/kits.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tarvo::slicer {

std::optional<std::pair<std::string, Keys>> stockOf(const Profiles& p, const Json& kit) {
  std::string model = changer::str(kit, "printer_model"), variant = changer::str(kit, "printer_variant");
  // Candidates run from the most exact to the most general. For model "Bambu Lab X1 Carbon" and
  // variant "0.6" they are the named parent, then "Bambu Lab X1 Carbon 0.6 nozzle", then "Bambu
  // Lab X1 Carbon 0.4 nozzle".
  std::vector<std::string> candidates{changer::str(kit, "inherits")};
  if (!model.empty() && !variant.empty()) candidates.push_back(model + " " + variant + " nozzle");
  if (!model.empty()) candidates.push_back(model + " 0.4 nozzle");
  for (const auto& c : candidates) {
    if (base::trim(c).empty()) continue;
    // The name only looks a preset up among those loaded; it never becomes a path.
    if (auto r = p.flatten("machine", c)) return std::pair{c, std::move(*r)};
  }
  return std::nullopt;
}

base::Result<std::vector<v1::KitPreset>> kitPresets(const Install& in, std::string_view name, std::string_view bytes) {
  auto found = TARVO_TRY(changer::Read(name, bytes));
  const Profiles* p = TARVO_TRY(in.profiles());
  std::vector<v1::KitPreset> out;
  for (const auto& f : found) {
    auto stock = stockOf(*p, f.Preset);
    if (!stock)
      return base::failf("{} is made from {}, which this Bambu Studio ({}) does not have", f.Name(),
                         base::quote(f.Inherits()), in.Version);
    Preset resolved(stock->second);
    v1::KitPreset k;
    k.set_name(f.Name());
    k.set_file(f.File);
    std::string model = p->ModelNamed(f.PrinterModel());
    // The kit may use a printer model name of its own that the lookup does not know; the stock
    // preset's name is then tried instead.
    if (model.empty()) model = p->ModelNamed(resolved.Get("printer_model"));
    k.set_model(model);
    k.set_printer_model(f.PrinterModel());
    k.set_inherits(stock->first);
    for (auto& s : changer::Diff(resolved.json(), f.Preset)) *k.add_settings() = std::move(s);
    out.push_back(std::move(k));
  }
  return out;
}

}  // namespace tarvo::slicer
