// Beds and sets: the bed service. A change to beds is a change to a whole set,
// saved in one store transaction at the version the client read, with the
// version of each changed set recorded in that same transaction.
#pragma once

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
class SliceSettings;
}  // namespace tarvo::v1
namespace tarvo::filament {
class Table;
}
namespace tarvo::store {
class Store;
}

namespace tarvo::server {

// The one announcement that a bed changed: BEDS with its id, QUEUE, a kick.
void bedsChanged(Server& s, std::string_view bedID);

// The plain sentence of an error: an RPC error's text without its code.
std::string message(const base::Error& err);

// The RPC error of a failed store write: bad input keeps its own code, and any
// other failure (the disk, the engine) is Internal, never the caller's fault.
base::Error writeErr(base::Error err);

// What every item of a saved bed must pass, judged against the bed's filament
// (empty: any filament); the item is changed in place. stored is the item of that
// id as the bed holds it now (none for a new bed or item): what it already passed
// is not checked again.
base::Status checkItem(Server& s, const base::Context& ctx, std::string_view bedID, std::string_view filament,
                       v1::BedItem& item, const v1::BedItem* stored);
// The same for an item that is not stored yet.
base::Status checkItem(Server& s, std::string_view filament, v1::BedItem& item);

// A bed as it will be stored: its target and settings resolved, its items
// checked. stored holds the live beds of its set.
base::Result<v1::Bed> keptBed(Server& s, const base::Context& ctx, const v1::Bed& sent,
                              const std::vector<v1::Bed>& stored);

// Records a version of a set now, or none (nothing changed, or a failure, which
// is logged and never undoes the change).
std::optional<v1::BedVersion> record(Server& s, const base::Context& ctx, std::string_view group, int32_t restored,
                                     std::string_view words);

// The new-bed defaults on resolved settings.
void newBedDefaults(v1::SliceSettings& s);

// ---- Bed folders: a folder holds beds and folders, and the beds directly in one are
// a set, so moving beds moves them between sets, and each set concerned records
// a version that says so.

// A folder's name trimmed of white space around it; empty is refused.
base::Result<std::string> folderName(std::string_view name);

// Records a version of each set that beds moved into or out of; formerSets runs
// beside movedBeds (empty where a bed's set was not known). Failures are logged.
void keepSets(Server& s, const base::Context& ctx, const std::vector<std::string>& movedBeds,
              const std::vector<std::string>& formerSets);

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
std::map<std::string, std::string> bedTitles(const base::Context& ctx, store::Store& st, std::string_view group);

// What mending would do to every set, one line per mend; nothing is saved.
base::Result<std::vector<std::string>> CheckColors(const base::Context& ctx, store::Store& st);

}  // namespace tarvo::server
