// Slices: beds made into slices by the slicing pass, with their keys, per-model
// variants and copy uids, and the slices made for a printer's changer or build
// plate. Workers are handed the work by the agent link.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/filament/filament.h"
#include "internal/server/lock.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
class BedsArea;
class LibraryArea;
class SlicesArea;
struct SliceKey;
}

namespace tarvo::server {

struct BedSettings;
struct Changers;
class Events;
class Live;
struct Room;
class WorkGate;

// A failure of the store while finding or making a slice: worth trying again at
// the next pass, unlike a refusal of the bed as it is.
struct StoreFailure {};
base::Error storeError(base::Error err);
bool isStoreError(const base::Error& err);

// The slice key of a request: 32 hex digits over the settings (or none) and the
// objects with every field cleared that does not change the sliced output.
std::string sliceKey(const v1::SliceSettings* settings, const std::vector<v1::SliceObject>& objects);
std::vector<v1::SliceObject> objectsOf(const v1::Slice& sl);

// A colour as a part or a bed's settings give it, with its filament colour code.
struct ColorPick {
  std::string color, code;
};
// The distinct colours of a bed's parts: the slots in order, each colour in upper
// case with the code of the first part that opened it, the default's first when
// some part prints in it; and each part's slot, from 0. A part without a colour
// takes the default; one without either stays on slot 0. There is always a slot.
struct ColorSlots {
  std::vector<ColorPick> slots;
  std::vector<int> of;
};
ColorSlots colorSlots(const ColorPick& fallback, const std::vector<ColorPick>& parts);
// The filaments of a slice's work (colour and code only) and each object's
// filament number, from 1; the default is the settings' colour (none without).
struct FilamentSlots {
  std::vector<v1::SliceFilament> filaments;
  std::vector<int> numbers;
};
FilamentSlots filamentSlots(const v1::SliceSettings* settings,
                            const google::protobuf::RepeatedPtrField<v1::SliceObject>& objects);

// One printer model's plan for a spread bed: settings, or why it is left out.
struct PlannedVariant {
  std::string model;
  std::optional<v1::SliceSettings> settings;
  std::string leftOut;
};
struct VariantSlice {
  PlannedVariant plan;
  std::optional<v1::Slice> slice;
};

// A failed slice the slicing pass made with nothing to slice: the bed itself was
// refused (a part with no place, a model without presets). Slicing it again changes
// nothing until the bed changes.
inline bool refusal(const v1::Slice& sl) { return sl.state() == v1::SLICE_STATE_FAILED && sl.objects_size() == 0; }

// Empty when some variant is ready, else why not.
std::string anyReady(const v1::Bed* bed, const std::vector<VariantSlice>& variants);

// The slice a printer prints a bed from once its plate changer and build plate
// are counted: the slice, or none and why (lasting: until something changes).
struct ForPrinter {
  std::optional<v1::Slice> slice;
  std::string reason;
  bool lasting = false;
};

struct Slices {
  // What slicing works with: the server lock, the live printers, the hub, the gate
  // of work against host updates, the features below it (the slicer's catalogue,
  // plate changers, plate room), the slices, beds and parts kept, the clock, the log.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Events& events;
    WorkGate& work;
    BedSettings& bedSettings;
    Changers& changers;
    Room& room;
    store::SlicesArea& slices;
    store::BedsArea& beds;
    store::LibraryArea& library;
    const base::Clock& clock;
    const base::Logger& log;
  };
  explicit Slices(Uses uses) : u_(uses) {}
  ~Slices();

 private:
  Uses u_;
  // Under the server lock: what last decided the variants of every bed.
  std::string modelsSeen GUARDED_BY(serverLock);
  // Under the server lock: the beds this run refused, each with what judged it
  // (`judgedBy`); judged again once that changes.
  std::map<std::string, std::string, std::less<>> refusedUnder GUARDED_BY(serverLock);

 public:
  // The slice key of a request with the current slicer identity.
  store::SliceKey keyOf(const v1::SliceSettings* settings, const std::vector<v1::SliceObject>& objects);

  // Held while a slice is found or made, so that no slice is made twice.
  base::Mutex asking;

  // Restore, in New's order.
  // Gives each slice made before keys existed its key.
  base::Status keyOldSlices(const base::Context& ctx);
  base::Status reserveMissingUids(const base::Context& ctx);
  // No worker holds slices left SLICING: they are PENDING again.
  base::Status requeueSlicingSlices(const base::Context& ctx);

  // ---- keys (slicekeys.cpp)
  bool sliceWanted(const base::Context& ctx, std::string_view bedID, std::string_view sliceID);
  bool obsolete(const base::Context& ctx, std::string_view sliceID, std::string_view bedID, bool bedGone);
  v1::SliceSummary itemsOf(const base::Context& ctx, const v1::Bed& bed, std::string_view sliceID,
                           const v1::SliceSummary& summary);

  // ---- the slicing pass (slicepass.cpp)
  struct Ask {
    std::string name;
    v1::SliceSettings settings;
    std::vector<v1::SliceObject> objects;
  };
  struct Found {
    v1::Slice slice;
    bool made = false;
  };
  void sliceBeds(const base::Context& ctx);
  base::Result<v1::Slice> sliceBed(const base::Context& ctx, const v1::Bed& bed);
  base::Result<Ask> askOf(const base::Context& ctx, const v1::Bed& bed);
  base::Result<Found> findOrMake(const base::Context& ctx, const v1::Bed& bed, const std::string& name,
                                 const v1::SliceSettings& settings, const std::vector<v1::SliceObject>& objects,
                                 bool remakeFailed);
  base::Result<std::pair<v1::Slice, std::vector<std::string>>> newSlice(const base::Context& ctx,
                                                                        const std::string& name,
                                                                        const v1::SliceSettings* settings,
                                                                        const std::vector<v1::SliceObject>& objects);
  base::Result<std::string> newUID(const base::Context& ctx, std::set<std::string, std::less<>>& drawn);
  // Tells the slice's bed and every bed that asked for it.
  void sliceFinished(const base::Context& ctx, std::string_view sliceID);

  // ---- targets and models (variants.cpp)
  // Sliced once per printer model: any printer, or listed printers of several models.
  std::string ownPlateType(std::string_view model) const;
  // The filament a model prints a bed's settings with, or empty.
  std::string modelFilament(const v1::PrinterModel& m, const v1::SliceSettings& settings, double nozzle) const;

  // ---- per-model variants (variants.cpp)
  std::vector<PlannedVariant> planVariants(const base::Context& ctx, const v1::Bed& bed);
  std::string tooBig(const v1::Bed& bed, const v1::PrinterModel& m) const;
  base::Result<std::vector<VariantSlice>> variantsOf(const base::Context& ctx, const v1::Bed& bed);
  void present(const base::Context& ctx, v1::Bed& bed);
  void fillVariants(const base::Context& ctx, v1::Bed bed, bool remakeFailed);
  void refreshVariants(const base::Context& ctx);
  // What beds are judged and their variants planned by: the slicer's identity, the
  // printers' models and what their plate changers keep clear.
  std::string judgedBy();
  // The slice to print and, when it cannot print, why.
  std::pair<std::optional<v1::Slice>, std::string> printable(const base::Context& ctx, const v1::Bed* bed,
                                                             std::string_view model);

  // The slices of a bed as a worker is handed them: each part's revision and entry.
  base::Result<std::vector<v1::SliceSource>> sources(const base::Context& ctx, const v1::Slice& sl);

  // ---- changers and build plates (rearrange.cpp)
  // Beds whose slices no longer keep the areas their changers need clear are laid
  // out and sliced again; per-model beds get their variants refreshed.
  void rearrangeBeds(const base::Context& ctx);
  // The slice the printer prints the bed from: the one chosen, or one made for its
  // changer or build plate (made here when missing, which is a passing reason).
  ForPrinter sliceFor(const base::Context& ctx, const v1::Bed& bed, const v1::Slice& slice, const v1::Printer& p);

  // ---- copy uids (uids.cpp)
  void renewUids(const base::Context& ctx, std::string_view bedID, const v1::Slice& sl);
  void restoreUids(const base::Context& ctx, const v1::Bed& bed, const v1::Slice& sl);
  base::Status checkUid(const base::Context& ctx, std::string_view bedID, std::string_view itemID,
                        std::string_view uid);
  std::string holderWords(const base::Context& ctx, std::string_view part, std::string_view bedID, bool sliced,
                          bool printed);
  static bool cutsItsMarks(const v1::Bed& bed, const v1::Slice& sl);
  base::Status sliceBeforeUids(const base::Context& ctx, v1::Bed& bed);

  // Limits that tests may shorten.
  int64_t settleMs = 2000;
  int64_t sliceLimitMs = 15 * 60 * 1000;
  int64_t deriveLimitMs = 30 * 60 * 1000;

 private:
  // The one-shot timers that kick the loop when a settling bed is due.
  base::Mutex timersMu_;
  std::vector<std::pair<base::Timer, std::shared_ptr<std::atomic<bool>>>> timers_ GUARDED_BY(timersMu_);
  void armSettleKick();
};

}  // namespace tarvo::server
