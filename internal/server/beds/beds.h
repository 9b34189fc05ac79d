// Beds and sets: the bed and folder services, queueing beds and project import.
// A change to beds is a change to a whole set, saved in one store transaction at
// the version the client read, with the version of each changed set recorded in
// that same transaction.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/server.h"

namespace tarvo::v1 {
class Bed;
class BedGroupState;
class BedItem;
class BedVersion;
class ImportProjectRequest;
class ImportProjectResponse;
class FeedPlan;
class Job;
class SaveSetsRequest;
class SaveSetsResponse;
class SliceSettings;
class Target;
}  // namespace tarvo::v1
namespace tarvo::filament {
class Table;
}
namespace tarvo::store {
class BedsArea;
class FoldersArea;
class JobsArea;
class SettingsArea;
class SlicesArea;
class Store;
}

namespace tarvo::server {

struct BedSettings;
struct CallTask;
struct Library;
struct Room;
struct Slices;
struct Storage;
class TaskBook;

// The beds feature: queueing beds, the colour mending of every set and the
// versions of old sets, and project import.
struct Beds {
  // What the beds work with: the server lock, the hub, the features below it
  // (the slicer's catalogue, plate room, the library, slicing), the byte store's
  // reader, the list of long calls, the beds, folders, slices, jobs and values
  // kept, and the log.
  struct Uses {
    const ServerMutex& lock;
    Events& events;
    BedSettings& bedSettings;
    Room& room;
    Library& library;
    Slices& slices;
    Storage& storage;
    TaskBook& taskBook;
    store::BedsArea& bedRows;
    store::FoldersArea& folders;
    store::SlicesArea& sliceRows;
    store::JobsArea& jobs;
    store::SettingsArea& values;
    const base::Logger& log;
  };
  // Registers the saving of sets with the library, which moves beds onto new
  // revisions of their parts.
  explicit Beds(Uses uses);

 private:
  Uses u_;

 public:

  // What each printer a bed may print on would feed it from (GetBed's feeds):
  // the queue's own judgement, registered by dispatch; none until it is.
  std::function<std::vector<v1::FeedPlan>(const base::Context&, const v1::Bed&)> feedPlans;

  // Saves whole sets at the versions the client read (SaveSets), the beds as saved.
  base::Result<v1::SaveSetsResponse> saveSets(const base::Context& ctx, const v1::SaveSetsRequest& req);

  // Restore: gives each set of beds that has none its first version.
  base::Status versionOldSets(const base::Context& ctx);
  // Restore: the catalogue and slicer version kept in the store, then the colours
  // and defaults that follow from them; an unreadable catalogue is skipped
  // without a word.
  void restoreSlicerState(const base::Context& ctx);
  // Moves colours a bed's filament cannot have onto its own line (colorfix.cpp).
  void mendColors(const base::Context& ctx);
  // Runs as mendColors begins; a test may hold the mending there.
  std::function<void()> beforeMending;

  // A stored bed completed for the app: the defaults that apply to it, the settings it
  // prints with, its plate with the prime tower, the share of the plate its parts
  // cover, and for a bed spread over models its variants and their slices.
  void completeBed(const base::Context& ctx, v1::Bed& bed);
  void completeBed(v1::Bed& bed);
  // What every item of a saved bed must pass, judged against the bed's filament
  // (empty: any filament); the item is changed in place. stored is the item of that
  // id as the bed holds it now (none for a new bed or item): what it already passed
  // is not checked again.
  base::Status checkItem(const base::Context& ctx, std::string_view bedID, std::string_view filament,
                         v1::BedItem& item, const v1::BedItem* stored);
  // The same for an item that is not stored yet.
  base::Status checkItem(std::string_view filament, v1::BedItem& item);
  // A bed as it will be stored: its target and settings resolved, its items
  // checked. stored holds the live beds of its set.
  base::Result<v1::Bed> keptBed(const base::Context& ctx, const v1::Bed& sent, const std::vector<v1::Bed>& stored);
  // Records a version of a set now, or none (nothing changed, or a failure, which
  // is logged and never undoes the change).
  std::optional<v1::BedVersion> record(const base::Context& ctx, std::string_view group, int32_t restored,
                                       std::string_view words);
  // Records a version of each set that beds moved into or out of; formerSets runs
  // beside movedBeds (empty where a bed's set was not known). Failures are logged.
  void keepSets(const base::Context& ctx, const std::vector<std::string>& movedBeds,
                const std::vector<std::string>& formerSets);

  // ---- queueing (queueing.cpp)
  base::Result<std::vector<v1::Job>> queueBeds(const base::Context& ctx, const std::vector<std::string>& bedIDs,
                                               int count, bool ready, bool front);
  base::Status queueable(const base::Context& ctx, v1::Bed& bed);
  base::Status sliceForDefaults(const base::Context& ctx, v1::Bed& bed);
  base::Status sliceReady(const base::Context& ctx, const v1::Bed& bed);
  base::Status checkTarget(const v1::Target* target, std::string_view model) const;
  base::Result<std::string> leftOut(const base::Context& ctx, v1::Bed& bed);
  base::Result<std::vector<v1::Bed>> foldersBeds(const base::Context& ctx, std::string_view folderID);

  // ---- project import (import.cpp)
  base::Result<v1::ImportProjectResponse> importProject(const base::Context& ctx, const v1::ImportProjectRequest& m,
                                                        const std::string& base, const CallTask& task);
};


// The RPC error of a failed store write: bad input keeps its own code, and any
// other failure (the disk, the engine) is Internal, never the caller's fault.
base::Error writeErr(base::Error err);


// The new-bed defaults on resolved settings.
void newBedDefaults(v1::SliceSettings& s);

// ---- Bed folders: a folder holds beds and folders, and the beds directly in one are
// a set, so moving beds moves them between sets, and each set concerned records
// a version that says so.

// A folder's name trimmed of white space around it; empty is refused.
base::Result<std::string> folderName(std::string_view name);


// ---- Colour mending: a bed or part that asks for a colour of another material than
// the bed's filament (after a change of the colour table, or a restore) is moved
// to the same colour of its own filament line, or to no colour at all.

// One mend: the bed, the part (empty for the bed's own colour), before and after.
struct colorFix {
  std::string bed, part;
  std::string from, fromCode;
  std::string to, toCode;
};

// Mends the colours of a set in place; the mends in the order made.
std::vector<colorFix> mendSet(const filament::Table& table, v1::BedGroupState& set);

// One line of words for a mend.
std::string fixWords(const filament::Table& table, const std::map<std::string, std::string>& titles,
                     const v1::BedGroupState& set, const colorFix& fix);

// The titles of a set's live beds by id; empty when the store fails.
std::map<std::string, std::string> bedTitles(const base::Context& ctx, store::BedsArea& st, std::string_view group);

// What mending would do to every set, one line per mend; nothing is saved.
base::Result<std::vector<std::string>> CheckColors(const base::Context& ctx, store::Store& st);

}  // namespace tarvo::server
