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
#include "internal/server/events.h"
#include "internal/server/live.h"
#include "internal/server/lock.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

struct Resolved {
  v1::Target target;
  v1::SliceSettings settings;
};

// The slicer's state: the preset catalogue the workers reported, the slicer's
// version and the filament table built from the catalogue.
struct BedSettings {
  // What bed settings work with: the server lock (the catalogue is kept under
  // it), the live printers (their models, their trays) and the hub.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Events& events;
  };
  explicit BedSettings(Uses uses) : u_(uses) {}

 private:
  // Under the server lock.
  std::optional<v1::PresetCatalog> presets GUARDED_BY(serverLock);
  std::string slicerVersion GUARDED_BY(serverLock);
  // Built from presets, replaced whole with them; empty until a catalogue is taken.
  filament::Table colors GUARDED_BY(serverLock);

 public:
  // The slicer's catalogue (none until a worker brought one), its version and the
  // filament table built from it; the caller holds the server lock for as long as
  // it uses them.
  const std::optional<v1::PresetCatalog>& presetsLocked() const REQUIRES(serverLock) { return presets; }
  const std::string& slicerVersionLocked() const REQUIRES(serverLock) { return slicerVersion; }
  const filament::Table& colorsLocked() const REQUIRES(serverLock) { return colors; }
  // Replaces the three together; the caller holds the server lock.
  void setSlicerLocked(std::string version, std::optional<v1::PresetCatalog> cat, filament::Table table)
      REQUIRES(serverLock);

  // Restore: the empty filament table.
  void makeFilamentTable();
  // The slicer identity: 32 hex digits naming the slicer's version and its presets.
  // Takes the server lock.
  std::string slicerIdentity();
  // Records the version and catalogue, and the filament table built from it, under
  // the server lock; names the trays of every live printer again and publishes
  // those that read differently now.
  void takeSlicer(v1::PresetCatalog cat, std::string version);

  // ---- targets
  // The sorted distinct models of the printers not marked broken.
  std::vector<std::string> printerModels();
  // The models a target reaches, sorted.
  std::vector<std::string> targetModels(const v1::Target& t);
  // Whether a bed of this target is sliced once per model.
  bool spread(const v1::Target& t);
  // Copies of the live records of the target's listed ids that are known, in order.
  std::vector<v1::Printer> knownPrinters(const v1::Target& t);

  // ---- checks shared with items
  // The cleaned colour and code, judged against the filament table in force.
  base::Result<std::pair<std::string, std::string>> cleanColor(std::string_view filament, std::string_view color,
                                                               std::string_view code);

  // ---- resolution; nothing passed in is changed
  base::Result<Resolved> settingsFor(const v1::Target* target, const v1::SliceSettings* settings);
  base::Result<Resolved> settingsForModels(v1::Target target, v1::SliceSettings settings);
  // Stored settings fitted to a new (cleaned) target, for settingsFor to resolve.
  v1::SliceSettings movedSettings(const v1::SliceSettings& stored, const v1::Target& target);
  base::Status settleCommon(v1::SliceSettings& settings);

  // The catalogue model of a name, copied under the server lock.
  std::optional<v1::PrinterModel> catalogModel(std::string_view model);

 private:
  Uses u_;
};

// The printer's tray names from the filament table: colour name and code, and
// the filament's own name when the table knows it.
void nameTrays(const filament::Table& colors, v1::Printer& p);
// A tray in words: "AMS slot 2", "the external spool"; its colour's name; what
// it holds ("PLA Basic Red", or its material, or "nothing").
std::string trayWords(int32_t index);
std::string trayColorWords(const v1::Tray& t);
std::string holdsWords(const v1::Tray& t);

// ---- targets
// Whether the target takes the printer: any, else the listed ids, else the
// model (exactly), else none.
bool printsOn(const v1::Target& t, const v1::Printer& p);
// A copy with printer ids sorted and once each; ids clear model and any, any clears model.
v1::Target cleanTarget(const v1::Target* t);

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

}  // namespace tarvo::server
