// Slices and beds: the slicer state (preset catalogue, slicer identity, filament
// table, material defaults, plate changer machines), the layout engine, beds made
// into slices, and slicing work handed to the workers.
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
#include "internal/base/mutex.h"
#include "internal/filament/filament.h"
#include "internal/server/lock.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
struct SliceKey;
}

namespace tarvo::server {

class Server;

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

struct Slices {
  explicit Slices(Server& srv) : s(srv) {}
  ~Slices();
  Server& s;

 private:
  // Under the server lock.
  std::optional<v1::PresetCatalog> presets GUARDED_BY(serverLock);
  std::string slicerVersion GUARDED_BY(serverLock);
  // Built from presets, replaced whole with them; empty until a catalogue is taken.
  filament::Table colors GUARDED_BY(serverLock);
  // What last decided the variants of every bed.
  std::string modelsSeen GUARDED_BY(serverLock);

 public:
  // The slicer's catalogue (none until a worker brought one), its version and the
  // filament table built from it; the caller holds the server lock for as long as
  // it uses them.
  const std::optional<v1::PresetCatalog>& presetsLocked() const REQUIRES(serverLock) { return presets; }
  const std::string& slicerVersionLocked() const REQUIRES(serverLock) { return slicerVersion; }
  const filament::Table& colorsLocked() const REQUIRES(serverLock) { return colors; }
  // Replaces the three together; the caller holds the server lock.
  void setSlicerLocked(std::string version, std::optional<v1::PresetCatalog> cat, filament::Table table) REQUIRES(serverLock);

  // The slicer identity: 32 hex digits naming the slicer's version and its presets.
  // Takes the server lock.
  std::string slicerIdentity();
  // Records the version and catalogue, and the filament table built from it, under
  // the server lock.
  void takeSlicer(v1::PresetCatalog cat, std::string version);
  // The slice key of a request with the current slicer identity.
  store::SliceKey keyOf(const v1::SliceSettings* settings, const std::vector<v1::SliceObject>& objects);

  // Replaces the saved material defaults whole (none: nothing was ever saved);
  // takes the server lock.
  void setMaterialDefaults(std::optional<std::map<std::string, v1::MaterialDefaults, std::less<>>> table);

 private:
  // Under the server lock: the saved material defaults by material, or none
  // while nothing was ever saved (the built-in rule applies). Replaced whole.
  std::optional<std::map<std::string, v1::MaterialDefaults, std::less<>>> materialDefaults GUARDED_BY(serverLock);

 public:
  // The defaults of one material; the caller holds the server lock.
  v1::MaterialDefaults defaultsOf(std::string_view material) const REQUIRES(serverLock);
  // The defaults of every material known, by material (takes the server lock).
  std::vector<v1::MaterialDefaults> materialDefaultsList() const;
  // The defaults that apply to a bed's settings (takes the server lock).
  v1::MaterialDefaults bedDefaults(const v1::SliceSettings* settings) const;
  // A copy of a bed's settings with the material's brim filled in.
  v1::SliceSettings printsWith(const v1::SliceSettings* settings) const;

  // Held while a slice is found or made, so that no slice is made twice.
  base::Mutex asking;

  // Restore, in New's order.
  void makeFilamentTable();
  base::Status loadMaterialDefaults(const base::Context& ctx);  // materials.cpp
  // Gives each set of beds that has none its first version.
  base::Status versionOldSets(const base::Context& ctx);  // beds.cpp
  // The catalogue and slicer version kept in the store; an unreadable catalogue
  // is skipped without a word.
  void restoreSlicerState(const base::Context& ctx);
  // Moves colours a bed's filament cannot have onto its own line (colorfix.cpp).
  void mendColors(const base::Context& ctx);
  // Runs as mendColors begins; a test may hold the mending there.
  std::function<void()> beforeMending;
  // Marks the held and queued beds whose slice has other brim defaults than now
  // apply; how many (materials.cpp).
  int followDefaults(const base::Context& ctx);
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
  bool spread(const v1::Target* target) const;
  std::vector<std::string> printerModels() const;
  std::vector<std::string> targetModels(const v1::Target* target) const;
  std::vector<v1::Printer> knownPrinters(const v1::Target* target) const;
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
  // The slice to print and, when it cannot print, why.
  std::pair<std::optional<v1::Slice>, std::string> printable(const base::Context& ctx, const v1::Bed* bed,
                                                             std::string_view model);

  // ---- the hand-out (work.cpp)
  void assignWork(const base::Context& ctx);
  void dropObsoleteSlices(const base::Context& ctx);
  base::Result<v1::SliceWork> sliceWork(const base::Context& ctx, const v1::Slice& sl);
  static void slicesFirst(std::vector<v1::Slice>& slices, const std::vector<std::string>& queuedBeds);

  // ---- results (results.cpp)
  base::Status finishSlice(const base::Context& ctx, const v1::FinishSliceRequest& req);
  base::Status finishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& req);
  base::Result<std::vector<v1::SliceSource>> sources(const base::Context& ctx, const v1::Slice& sl);

  // ---- copy uids (uids.cpp)
  void renewUids(const base::Context& ctx, std::string_view bedID, const v1::Slice& sl);
  void restoreUids(const base::Context& ctx, const v1::Bed& bed, const v1::Slice& sl);
  base::Status checkUid(const base::Context& ctx, std::string_view bedID, std::string_view itemID,
                        std::string_view uid);
  std::string holderWords(const base::Context& ctx, std::string_view part, std::string_view bedID, bool sliced,
                          bool printed);
  static bool cutsItsMarks(const v1::Bed& bed, const v1::Slice& sl);
  base::Status sliceBeforeUids(const base::Context& ctx, v1::Bed& bed);

  // ---- queueing (queueing.cpp)
  base::Result<std::vector<v1::Job>> queueBeds(const base::Context& ctx, const std::vector<std::string>& bedIDs,
                                               int count, bool ready, bool front);
  base::Status queueable(const base::Context& ctx, v1::Bed& bed);
  base::Status sliceForDefaults(const base::Context& ctx, v1::Bed& bed);
  base::Status sliceReady(const base::Context& ctx, const v1::Bed& bed);
  base::Status checkTarget(const v1::Target* target, std::string_view model) const;
  base::Result<std::string> leftOut(const base::Context& ctx, v1::Bed& bed);
  base::Result<std::vector<v1::Bed>> foldersBeds(const base::Context& ctx, std::string_view folderID);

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
