// Bed settings: a bed's target and slice settings resolved together against the
// preset catalogue the slicing workers reported and the printers the server
// knows, and the small rules shared with items (colours, the support angle).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/filament/filament.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

struct Resolved {
  v1::Target target;
  v1::SliceSettings settings;
};

// ---- targets
// A copy with printer ids sorted and once each; ids clear model and any, any clears model.
v1::Target cleanTarget(const v1::Target* t);
// The sorted distinct models of the printers not marked broken.
std::vector<std::string> printerModels(Server& s);
// The models a target reaches, sorted.
std::vector<std::string> targetModels(Server& s, const v1::Target& t);
// Whether a bed of this target is sliced once per model.
bool spread(Server& s, const v1::Target& t);

// ---- presets by name
// A preset name with its printer part (" @BBL" to the end) removed.
std::string tailless(std::string_view name);
// The name chosen from names for a wanted name and a nozzle, or empty.
std::string presetNamed(const std::vector<std::string>& names, std::string_view wanted, double nozzle);
// The model's process (filament) preset of a name offered for a nozzle, or empty.
std::string processIn(const v1::PrinterModel& m, std::string_view wanted, double nozzle);
std::string filamentIn(const v1::PrinterModel& m, std::string_view wanted, double nozzle);
// The first machine preset of the model that fits the nozzle, or null.
const v1::MachinePreset* machineFor(const v1::PrinterModel& m, double nozzle);
// The filament preset one model slices a bed with, or empty.
std::string modelFilament(const v1::PrinterModel& m, const v1::SliceSettings* settings, double nozzle);
// A printer's reported nozzle text in mm; 0 when it does not read.
double nozzleOf(std::string_view text);

// ---- checks shared with items
base::Status checkSupportAngle(const google::protobuf::Map<std::string, std::string>& overrides);
// "#RRGGBB" in upper case from a colour as people write it, or none.
std::optional<std::string> rgb(std::string_view text);
// The cleaned colour and code, judged against the filament preset (empty: any filament).
base::Result<std::pair<std::string, std::string>> cleanColor(const filament::Table& table, std::string_view filament,
                                                             std::string_view color, std::string_view code);
base::Result<std::pair<std::string, std::string>> cleanColor(Server& s, std::string_view filament,
                                                             std::string_view color, std::string_view code);

// ---- resolution; nothing passed in is changed
base::Result<Resolved> settingsFor(Server& s, const v1::Target* target, const v1::SliceSettings* settings);
base::Result<Resolved> settingsForModels(Server& s, v1::Target target, v1::SliceSettings settings);
// Stored settings fitted to a new (cleaned) target, for settingsFor to resolve.
v1::SliceSettings movedSettings(Server& s, const v1::SliceSettings& stored, const v1::Target& target);
base::Status settleCommon(Server& s, v1::SliceSettings& settings);

// The catalogue model of a name, copied under the server lock.
std::optional<v1::PrinterModel> catalogModel(Server& s, std::string_view model);

}  // namespace tarvo::server
