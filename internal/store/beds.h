// Records of beds, their items, tags, folders, saved groups, versions, copy
// uids, the queue and the print history, and the inner helpers those
// operations share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/bedsarea.h"
#include "internal/store/core.h"
#include "internal/store/sql.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {

class Tx;

// One item to write on a bed.
struct NewBedItem {
  std::string EntryID;
  std::string RevisionID;
  std::optional<v1::Rotation> Rotation;
  bool Engrave = false;
  int32_t EngraveChoice = 0;
  double EngraveDepth = 0;
  std::string Uid;
  bool UidCustom = false;
  // The item held Uid in the store before this write (set by the group save).
  bool Held = false;
  std::string EngraveText;
  std::optional<v1::MarkPlace> EngravePlace;
  std::vector<v1::TextMark> TextMarks;
  std::optional<v1::PartMark> VersionMark;
  std::optional<v1::PartMark> CodeMark;
  v1::Supports Supports = v1::Supports(0);
  std::optional<v1::SupportPaint> SupportPaint;
  std::optional<v1::Placement> Placement;
  std::string Color;
  std::string ColorCode;
  std::vector<v1::ItemVolume> Volumes;
  std::map<std::string, std::string> Overrides;
  bool SupportsOnlyMarked = false;
};

// A new item from a bed item message (ids, uids and read-only fields aside).
NewBedItem newItemOf(const v1::BedItem& it);

struct NewBed {
  std::string Name;
  std::string Note;
  std::optional<v1::SliceSettings> Settings;
  std::optional<v1::Target> Target;
  std::vector<NewBedItem> Items;
  std::string FolderID;
  std::vector<std::string> Tags;  // cleaned already
};

// A bed due a slice.
struct StaleBed {
  std::string ID;
  int64_t UpdatedAt = 0;
};

// A job with the printer's names for the print.
struct ActiveJob {
  v1::Job Job;
  std::string Chain;
  std::string Subtask;
  std::string TaskID;
  std::string FileName;
};

// The history query.
struct JobFilter {
  std::string PrinterID;
  std::string EntryID;
  std::string SliceID;
  std::vector<v1::JobState> States;
  std::string Text;
  int64_t Before = 0;
  int Limit = 0;
};

// What Enqueue puts into the queue.
struct NewJob {
  std::string BedID;
  std::string Name;
  int Count = 1;
  bool Later = false;
  bool Front = false;
  std::optional<v1::Job> RetryOf;
};

// One entry of the queue order while a transaction changes it.
struct queuedJob {
  std::string id;
  bool later = false;
  int64_t position = -1;  // as stored, -1 for an entry not yet written
  bool storedLater = false;
};
using queueOrder = std::vector<queuedJob>;

// One line of the tag list, or of the who-added list.
struct TagUse {
  std::string Tag;
  int32_t Beds = 0;
  int32_t Parts = 0;
};

// One of the two tag tables, for the code both share.
struct tagTable {
  std::string_view table;
  std::string_view ownerColumn;
  std::string_view ownerTable;
  std::string_view live;
  std::string_view kind;

  // SQL conditions requiring every tag that cleans, and their arguments.
  std::pair<std::vector<std::string>, std::vector<std::string>> carrying(std::string_view idExpr,
                                                                         const std::vector<std::string>& tags) const;
  // Tags by owner, in the order they were put on; every owner when ids is empty.
  base::Result<std::map<std::string, std::vector<std::string>>> of(const base::Context& ctx, Queryer& q,
                                                                   const std::vector<std::string>& ids) const;
  base::Status copy(const base::Context& ctx, Queryer& q, std::string_view from, std::string_view to) const;
};
extern const tagTable bedTags;
extern const tagTable partTags;

base::Status putTag(const base::Context& ctx, Queryer& q, const tagTable& t, std::string_view owner,
                    std::string_view tag, int64_t at);

// Cleaning tags from people.
base::Result<std::pair<std::string, std::string>> CleanTag(std::string_view text);  // tag, key
base::Result<std::vector<std::string>> CleanTags(const std::vector<std::string>& texts);
std::vector<std::string> tagKeys(const std::vector<std::string>& texts);

// Where a live bed is.
struct BedSpot {
  std::string ID;
  std::string FolderID;
};

// One group to save.
struct GroupSave {
  std::string GroupID;
  int32_t Version = 0;
  std::vector<v1::Bed> Beds;
};

// One holder of a copy uid.
struct UidHolder {
  std::string Part;
  std::string BedID;
  std::string ItemID;
  std::string SliceID;
  bool Printed = false;
};

// The query of Beds.
struct BedFilter {
  std::string EntryID{};
  std::string GroupID{};
  std::vector<std::string> GroupIDs{};
  std::vector<std::string> IDs{};
  std::vector<v1::BedState> States{};
  int Limit = 0;
  std::vector<std::string> Tags{};
  std::string AddedBy{};
};

// Group save results; with versions asked for, Versions holds the version made
// of each saved group (none where the group did not change), in Saved's order.
struct SavedGroups {
  std::vector<std::string> Saved;
  std::vector<std::string> Others;
  std::vector<std::optional<v1::BedVersion>> Versions;
};

// Versions a save records of the groups it saves, inside its own transaction, so
// that a second save at the version the first one read is refused.
struct SaveVersions {
  std::string By;
  VersionWords Words;
};

// ---- Inner helpers shared by the operations.

// Target printers as a compact JSON list ("" for none), and back.
std::string printerList(const google::protobuf::RepeatedPtrField<std::string>& ids);
std::vector<std::string> printerIDs(std::string_view text);
void uncarry(std::string_view carried, v1::BedItem& item);
void unmark(std::string_view place, std::string_view textMarks, v1::BedItem& item);
void unmarkParts(std::string_view versionMark, std::string_view codeMark, v1::BedItem& item);


base::Result<std::vector<std::string>> insertItems(const base::Context& ctx, Tx& tx, std::string_view bedID,
                                                   const std::vector<NewBedItem>& items);
// firstPosition: where the bed's next item goes when the caller knows it.
base::Status insertItemsAs(const base::Context& ctx, Tx& tx, std::string_view bedID,
                           const std::vector<NewBedItem>& items, const std::vector<std::string>& ids,
                           std::optional<int64_t> firstPosition = std::nullopt);
base::Status touchBed(const base::Context& ctx, Queryer& q, std::string_view bedID, int64_t at);
base::Status cancelQueued(const base::Context& ctx, Core& s, Tx& tx, std::string_view bedID);

base::Status folderExists(const base::Context& ctx, Queryer& q, std::string_view id);
base::Status touchFolder(const base::Context& ctx, Queryer& q, std::string_view id, int64_t at);
base::Error noFolder(std::string_view id);
base::Result<std::set<std::string>> foldersAbove(const base::Context& ctx, Queryer& q, std::string_view id);

base::Result<queueOrder> queuedOrder(const base::Context& ctx, Queryer& q);
// The order without job id, and that job's entry when it was there.
std::pair<queueOrder, std::optional<queuedJob>> without(const queueOrder& order, std::string_view id);
base::Result<queueOrder> put(const queueOrder& order, const queueOrder& entries, bool later, bool front,
                             std::string_view before);
base::Status renumber(const base::Context& ctx, Queryer& q, const queueOrder& order);

// The shared job reading with a clause appended ("WHERE ..." and an order).
base::Result<std::vector<ActiveJob>> readJobs(const base::Context& ctx, Queryer& q, std::string_view clause,
                                              Args args);

base::Result<bool> uidFree(const base::Context& ctx, Queryer& q, std::string_view bed, std::string_view item,
                           std::string_view uid);
base::Result<bool> uidKept(const base::Context& ctx, Queryer& q, std::string_view item, std::string_view uid);
base::Result<std::pair<std::string, bool>> reserveUid(const base::Context& ctx, Queryer& q, std::string_view bed,
                                                      std::string_view item, std::string_view uid, bool custom);

base::Result<std::optional<v1::BedVersion>> recordVersionIn(const base::Context& ctx, Tx& t, std::string_view group,
                                                            std::string_view by, int32_t restored,
                                                            const VersionWords& words, int64_t now);
base::Result<v1::BedGroupState> stateOf(const base::Context& ctx, Queryer& q, std::string_view group);
base::Result<std::vector<v1::BedItem>> itemsOf(const base::Context& ctx, Queryer& q, std::string_view bed);
v1::Bed stored(const v1::Bed& bed, std::string_view group, int64_t fallbackCreated);
bool sameBed(const v1::Bed& a, const v1::Bed& b);
bool sameState(const v1::BedGroupState& a, const v1::BedGroupState& b);
base::Result<std::string> packState(const v1::BedGroupState& s);
base::Result<v1::BedGroupState> unpackState(std::string_view bytes);

std::string bedTitle(const v1::Bed& bed);

}  // namespace tarvo::store
