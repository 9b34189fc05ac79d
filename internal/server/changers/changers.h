// Plate changers: the kinds people keep and the changer each printer carries
// (changers.cpp), and the areas the changers in reach keep clear. The build plate
// rules the slicing reads are in plates.cpp. The kinds are the feature's state.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/lock.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
class ChangersArea;
class PrintersArea;
}  // namespace tarvo::store

namespace tarvo::server {

class EventLog;
class Live;
struct BedSettings;

namespace changers {
struct Machine;
}

struct Changers {
  // What the changers work with: the kinds kept and the build plate a job printed on,
  // the server lock (the kinds in memory), the live printers, bed settings (a
  // bed's target) and the printers' event log.
  struct Uses {
    store::ChangersArea& kinds;
    store::PrintersArea& plates;
    const ServerMutex& lock;
    Live& live;
    BedSettings& bedSettings;
    const EventLog& eventLog;
    const base::Logger& log;
  };
  explicit Changers(Uses uses) : u_(uses) {}

  // Restore: the built-in plate changer kinds that are missing, then every kind
  // into memory.
  base::Status loadChangerKinds(const base::Context& ctx);
  std::optional<v1::ChangerKind> kind(std::string_view id) const;

  // Under the server lock: every plate changer kind by id, replaced whole.
  std::map<std::string, v1::ChangerKind, std::less<>> kinds GUARDED_BY(serverLock);

  // A printer's changer as its prints are sliced (changers::Machine).
  changers::Machine sliceChanger(const v1::Printer& p);
  // Copies of the live printers the target covers (of the model, when one is
  // given), by name.
  std::vector<v1::Printer> inReach(const v1::Target& t, std::string_view model);
  // The "bed_exclude_area" corners common to every changer in reach; none when two
  // disagree (a changer without settings does not count).
  std::optional<std::vector<std::string>> keepOut(const v1::Target& t, std::string_view model);
  // The keep-out as one machine setting, or nothing.
  std::vector<v1::PresetSetting> keepOutFor(const v1::Target& t, std::string_view model);
  // The machine settings of a bed's shared slice (none for a bed sliced per model).
  std::vector<v1::PresetSetting> keepOutSettings(const v1::Bed& bed);

  // ---- build plates at print time (plates.cpp)
  // Whether a slice made for a plate type is still wanted because a printer in
  // reach carries that plate.
  bool onBuildPlate(const v1::Bed& bed, const v1::Slice& slice);
  // Records on the job the build plate the printer carries, with its event.
  void recordBuildPlate(const base::Context& ctx, std::string_view jobID, const v1::Printer& p);

 private:
  Uses u_;
};

namespace changers {

// A printer's changer as its prints are sliced: the kind's settings with the
// printer's own over them, by key. A changer without any settings is none here.
struct Machine {
  std::vector<v1::PresetSetting> settings;
  std::string name;
  bool has = false;
};

// The areas a setting list keeps clear, as one text for comparing.
std::string keepOutText(const std::vector<v1::PresetSetting>& settings);

// Settings as a person or a file gives them, checked: keys trimmed and present,
// keep-out corners that read, one setting per key (the last wins), by key.
base::Result<std::vector<v1::PresetSetting>> checkSettings(const std::vector<v1::PresetSetting>& in);
bool sameSettings(const std::vector<v1::PresetSetting>& a, const std::vector<v1::PresetSetting>& b);
// The kind a kit preset fills: the recognised kit's, the one this preset made
// before, or a new one (its id still to be given when empty).
v1::ChangerKind kindFor(const std::vector<v1::ChangerKind>& kinds, const v1::KitPreset& preset);
// The name a kit file is kept under: its last path element, or "preset".
std::string kitFileName(std::string_view given);

// ---- build plates at print time (plates.cpp)

// The plate type a printer needs a slice of its own for: its build plate's, when
// the bed names none and the slice was made for another; else empty.
std::string plateTypeFor(const v1::Bed& bed, const v1::Slice& slice, const v1::Printer& p);
// A plate lying on a printer in words: its name and type, and the side up.
std::string plateOnWords(const v1::BuildPlateOn& b);

}  // namespace changers
}  // namespace tarvo::server
