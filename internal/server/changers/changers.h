// Plate changers: the kinds people keep and the changer each printer carries
// (changers.cpp), and what they do at print time: the slices made for a printer's
// changer or build plate, the areas the changers in reach keep clear, and the plate
// a changer frees at a print's end. The build plate rules the slicing reads are in
// plates.cpp. The kinds and the kit reads awaited are the feature's state.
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
#include "internal/base/queue.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/lock.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

class Server;

struct Changers {
  explicit Changers(Server& srv) : s(srv) {}
  Server& s;

  // Restore: the built-in plate changer kinds that are missing, then every kind
  // into memory.
  base::Status loadChangerKinds(const base::Context& ctx);
  std::optional<v1::ChangerKind> kind(std::string_view id) const;

  // Under the server lock: every plate changer kind by id, replaced whole.
  std::map<std::string, v1::ChangerKind, std::less<>> kinds GUARDED_BY(serverLock);
  // Under the server lock: kit reads awaited, by command id: the worker asked and
  // where its answer goes.
  struct PresetCall {
    std::string worker;
    std::shared_ptr<base::Queue<v1::FinishPresetRequest>> done;
  };
  std::map<std::string, PresetCall, std::less<>> presetCalls GUARDED_BY(serverLock);
  // How long a worker is given to read a kit's file.
  std::chrono::milliseconds presetWait{std::chrono::seconds(60)};
};

namespace changers {

// A printer's changer as its prints are sliced: the kind's settings with the
// printer's own over them, by key. A changer without any settings is none here.
struct Machine {
  std::vector<v1::PresetSetting> settings;
  std::string name;
  bool has = false;
};
Machine sliceChanger(Server& s, const v1::Printer& p);

// Copies of the live printers the target covers (of the model, when one is given),
// by name.
std::vector<v1::Printer> inReach(Server& s, const v1::Target& t, std::string_view model);
// The "bed_exclude_area" corners common to every changer in reach; none when two
// disagree (a changer without settings does not count).
std::optional<std::vector<std::string>> keepOut(Server& s, const v1::Target& t, std::string_view model);
// The keep-out as one machine setting, or nothing.
std::vector<v1::PresetSetting> keepOutFor(Server& s, const v1::Target& t, std::string_view model);
// The machine settings of a bed's shared slice (none for a bed sliced per model).
std::vector<v1::PresetSetting> keepOutSettings(Server& s, const v1::Bed& bed);
// Beds whose slices no longer keep the areas their changers need clear are laid
// out and sliced again; per-model beds get their variants refreshed.
void rearrangeBeds(Server& s, const base::Context& ctx);
// After kinds changed: reload, publish, refresh their printers, rearrange, kick.
void kindsChanged(Server& s, const base::Context& ctx, const std::vector<std::string>& ids);

// The slice the printer prints the bed from: the one chosen, or one made for its
// changer or build plate (made here when missing, which is a passing reason).
queue::ForPrinter sliceFor(Server& s, const base::Context& ctx, const v1::Bed& bed, const v1::Slice& slice,
                           const v1::Printer& p);
// A print ended and its plate was marked used: a changer may free it.
void plateFreed(Server& s, const base::Context& ctx, const v1::Printer& p, const v1::Job& job, v1::JobState end);

// Settings as a person or a file gives them, checked: keys trimmed and present,
// keep-out corners that read, one setting per key (the last wins), by key.
base::Result<std::vector<v1::PresetSetting>> checkSettings(const std::vector<v1::PresetSetting>& in);
bool sameSettings(const std::vector<v1::PresetSetting>& a, const std::vector<v1::PresetSetting>& b);
// The kind a kit preset fills: the recognised kit's, the one this preset made
// before, or a new one (its id still to be given when empty).
v1::ChangerKind kindFor(const std::vector<v1::ChangerKind>& kinds, const v1::KitPreset& preset);
// The name a kit file is kept under: its last path element, or "preset".
std::string kitFileName(std::string_view given);

// A worker's answer to a kit read; dropped unless that worker was asked.
void finishPreset(Server& s, const base::Context& ctx, const v1::FinishPresetRequest& req);

// ---- build plates at print time (plates.cpp)

// The plate type a printer needs a slice of its own for: its build plate's, when
// the bed names none and the slice was made for another; else empty.
std::string plateTypeFor(const v1::Bed& bed, const v1::Slice& slice, const v1::Printer& p);
// Whether a slice made for a plate type is still wanted because a printer in reach
// carries that plate.
bool onBuildPlate(Server& s, const v1::Bed& bed, const v1::Slice& slice);
// Records on the job the build plate the printer carries, with its event.
void recordBuildPlate(Server& s, const base::Context& ctx, std::string_view jobID, const v1::Printer& p);

}  // namespace changers
}  // namespace tarvo::server
