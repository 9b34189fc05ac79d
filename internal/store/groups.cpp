// Saving groups of beds whole, and putting a group back to one of its versions.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/addedby/addedby.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {
namespace {

// A JSON array lets a list of any length be bound as one parameter and read with json_each. An
// empty set gives [], which matches no row. Bytes that are not valid UTF-8 are replaced, where
// dump would otherwise throw.
std::string jsonList(const std::set<std::string>& ids) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& id : ids) j.push_back(id);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether a slice of the stored bed still fits the given one: name, note and part gap are cleared
// on copies of both, and the rest must be equal. Without a stored bed to compare with, the answer
// is no.
bool slicesSame(const v1::Bed* before, const v1::Bed& given) {
  if (!before) return false;
  v1::Bed a = *before, b = given;
  for (v1::Bed* x : {&a, &b}) {
    x->clear_name();
    x->clear_note();
    // mutable_settings would create settings on a bed that has none, and the two copies could then
    // differ by that alone.
    if (x->has_settings()) x->mutable_settings()->clear_part_gap();
  }
  return sameBed(a, b);
}

// Makes a new folder at the top and puts the one bed into it, so that the bed can share a group
// with others. The folder takes the bed's title, or Plates when the bed has neither a name nor
// items.
base::Result<std::string> ownFolder(const base::Context& ctx, Core& s, Tx& t, const v1::Bed& bed) {
  std::string id = uid::ID();
  std::string name = bed.items().empty() && bed.name().empty() ? std::string("Plates") : bedTitle(bed);
  int64_t now = s.Now();
  TARVO_TRY(t.exec(ctx, "INSERT INTO bed_folders (id, name, parent_id, created_at, updated_at) VALUES (?, ?, '', ?, ?)",
                   {id, name, now, now}));
  TARVO_TRY(t.exec(ctx, "UPDATE beds SET folder_id = ? WHERE id = ?", {id, bed.id()}));
  return id;
}

// Makes the stored group g hold exactly the given beds (in their stored form).
// Returns the other groups whose beds or items it took over.
base::Result<std::set<std::string>> putGroup(const base::Context& ctx, Core& s, Tx& t, const std::string& g,
                                             const std::vector<v1::Bed>& given, const std::set<std::string>& keep,
                                             bool inserting, std::optional<v1::BedGroupState> read = std::nullopt) {
  // One time for the whole call, so the beds and folders it writes agree on when they changed.
  const int64_t now = s.Now();
  std::set<std::string> others;
  // The caller may have read the group in this same transaction already.
  auto old = TARVO_TRY(read ? base::Result<v1::BedGroupState>(std::move(*read)) : stateOf(ctx, t, g));
  // When g is not a live folder, the group's beds are stored at the top, with an empty folder id.
  std::string folder = folderExists(ctx, t, g) ? g : std::string();
  std::map<std::string, const v1::Bed*> oldByID;
  for (const auto& b : old.beds()) oldByID[b.id()] = &b;

  std::set<std::string> givenIDs;
  std::vector<const v1::Bed*> changed;
  for (const auto& b : given) {
    if (!givenIDs.insert(b.id()).second) return base::failf("store: bed {} is given twice", b.id());
    auto o = oldByID.find(b.id());
    // A bed equal to its stored form is not written at all and so keeps its time, its stale mark
    // and its item rows. The pointers stay valid because given does not change during the call.
    if (o == oldByID.end() || !sameBed(*o->second, b)) changed.push_back(&b);
  }
  std::set<std::string> rewritten;  // beds whose item rows this call deletes and writes
  for (const auto& b : old.beds()) {
    // What the group held and was not given is deleted, except for beds in keep, which are left as
    // they are.
    if (givenIDs.contains(b.id()) || keep.contains(b.id())) continue;
    TARVO_TRY(t.exec(ctx, "UPDATE beds SET deleted_at = ?, updated_at = ? WHERE id = ?", {now, now, b.id()}));
    // A deleted bed must not start printing later from the queue.
    TARVO_TRY(cancelQueued(ctx, s, t, b.id()));
    TARVO_TRY(touchFolder(ctx, t, folder, now));
    // Counting the deleted bed as rewritten gets its item rows removed below and keeps it out of
    // losers.
    rewritten.insert(b.id());
  }
  for (const v1::Bed* b : changed) rewritten.insert(b->id());

  std::set<std::string> itemIDs;
  for (const v1::Bed* b : changed) {
    for (const auto& it : b->items()) {
      if (!itemIDs.insert(it.id()).second) return base::failf("store: item {} is given twice", it.id());
    }
  }
  // Where every given item is now, in one statement.
  std::map<std::string, std::string> heldUid;
  std::set<std::string> losers;  // beds outside this save that lose an item row to it
  std::string itemList = jsonList(itemIDs);
  if (!itemIDs.empty()) {
    // Has to run before the deletes, which remove the rows that tell each item's uid and holder.
    TARVO_TRY(t.query(ctx,
                      "SELECT bi.id, bi.uid, bi.bed_id, b.group_id FROM json_each(?) p "
                      "JOIN bed_items bi ON bi.id = p.value JOIN beds b ON b.id = bi.bed_id",
                      {itemList}, [&](const Row& row) {
                        heldUid[row.text("id")] = row.text("uid");
                        std::string holder = row.text("bed_id"), group = row.text("group_id");
                        // The group an item comes from is reported to the caller even when the bed
                        // holding it is deleted already.
                        if (group != g) others.insert(group);
                        if (!rewritten.contains(holder)) losers.insert(holder);
                        return base::ok();
                      }));
  }
  if (!rewritten.empty()) {
    TARVO_TRY(
        t.exec(ctx, "DELETE FROM bed_items WHERE bed_id IN (SELECT value FROM json_each(?))", {jsonList(rewritten)}));
  }
  if (!itemIDs.empty()) {
    // The delete above emptied the beds being rewritten. This one takes the given items that other
    // beds still hold, so that an item ends up on one bed only.
    TARVO_TRY(t.exec(ctx, "DELETE FROM bed_items WHERE id IN (SELECT value FROM json_each(?))", {itemList}));
  }
  // A bed that lost a copy to this save prints it no more: its slice is out of
  // date, so it is marked changed in the same transaction.
  for (const auto& id : losers) {
    std::string theirFolder;
    bool live = false;
    auto q =
        t.queryRow(ctx, "SELECT folder_id, deleted_at = 0 AS live FROM beds WHERE id = ?", {id}, [&](const Row& row) {
          theirFolder = row.text("folder_id");
          live = row.integer("live") != 0;
        });
    if (!q) return base::fail(q.error());
    // A deleted bed loses the item too, but its mark and its folder are left alone.
    if (!live) continue;
    TARVO_TRY(touchBed(ctx, t, id, now));
    TARVO_TRY(touchFolder(ctx, t, theirFolder, now));
  }

  std::string by = addedby::FromContext(ctx);
  // The rows of every changed bed, in one statement.
  std::map<std::string, std::pair<std::string, int64_t>> rowsOf;  // id: group, deleted_at
  if (!changed.empty()) {
    std::set<std::string> changedIDs;
    for (const v1::Bed* b : changed) changedIDs.insert(b->id());
    // Deleted beds are found as well, so a bed that comes back is updated in its old row and not
    // inserted again.
    TARVO_TRY(t.query(ctx, "SELECT id, group_id, deleted_at FROM beds WHERE id IN (SELECT value FROM json_each(?))",
                      {jsonList(changedIDs)}, [&](const Row& row) {
                        rowsOf[row.text("id")] = {row.text("group_id"), row.integer("deleted_at")};
                        return base::ok();
                      }));
  }
  int64_t inserted = 0;
  for (const v1::Bed* b : changed) {
    auto found = rowsOf.find(b->id());
    bool exists = found != rowsOf.end();
    std::string group = exists ? found->second.first : std::string();
    int64_t deletedAt = exists ? found->second.second : 0;
    std::string settings = b->has_settings() ? Core::encode(b->settings()) : std::string();
    std::string printers = printerList(b->target().printer_ids());
    if (!exists) {
      // A restore can only bring back beds that still have a row, deleted or not. The error rolls
      // back what was written before it.
      if (!inserting) return base::fail(missing(fmt::format("bed {} of that version is gone", b->id())));
      // New beds without a creation time get now, now + 1 and so on, so that sorting by that time
      // keeps the order they were given in.
      int64_t created = b->created_at() != 0 ? b->created_at() : now + inserted++;
      TARVO_TRY(
          t.exec(ctx,
                 "INSERT INTO beds (id, name, note, settings, target_printers, target_model, stale, folder_id, "
                 "created_at, updated_at, added_by) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
                 {b->id(), b->name(), b->note(), settings, printers, b->target().model(), folder, created, now, by}));
      // A new bed takes the tags of the last bed the group had before this save, even if that bed
      // was deleted a few steps above.
      if (!old.beds().empty()) {
        TARVO_TRY(bedTags.copy(ctx, t, old.beds(old.beds_size() - 1).id(), b->id()));
      }
    } else {
      // A live bed taken over from another group changes that group; one that was deleted was no
      // longer among its beds.
      if (group != g && deletedAt == 0) others.insert(group);
      auto o = oldByID.find(b->id());
      // A bed that was not live in this group before has no entry in oldByID, so it is marked
      // stale.
      bool keepStale = slicesSame(o == oldByID.end() ? nullptr : o->second, *b);
      // A creation time of 0 keeps the stored one, and deleted_at = 0 revives a deleted bed. The
      // stale mark is kept, not cleared: a bed that was stale stays stale after a mere rename.
      TARVO_TRY(t.exec(ctx,
                       "UPDATE beds SET name = ?, note = ?, settings = ?, target_printers = ?, target_model = ?, "
                       "created_at = CASE WHEN ? = 0 THEN created_at ELSE ? END, folder_id = ?, deleted_at = 0, "
                       "stale = CASE WHEN ? THEN stale ELSE 1 END, updated_at = ? WHERE id = ?",
                       {b->name(), b->note(), settings, printers, b->target().model(), b->created_at(), b->created_at(),
                        folder, keepStale ? 1 : 0, now, b->id()}));
    }
    std::vector<NewBedItem> items;
    std::vector<std::string> ids;
    for (const auto& it : b->items()) {
      NewBedItem n = newItemOf(it);
      n.Uid = it.uid();
      n.UidCustom = it.uid_custom();
      auto held = heldUid.find(it.id());
      // True only if the item's row carried this same uid before the delete above. A new item, an
      // empty uid or a changed one gives false.
      n.Held = !it.uid().empty() && held != heldUid.end() && held->second == it.uid();
      items.push_back(std::move(n));
      ids.push_back(it.id());
    }
    // The bed holds no item rows any more: its positions start at 0.
    TARVO_TRY(insertItemsAs(ctx, t, b->id(), items, ids, 0));
  }
  // Every bed written touches the group's folder, all with the same time.
  if (!changed.empty()) {
    TARVO_TRY(touchFolder(ctx, t, folder, now));
  }
  others.erase(g);
  return others;
}

}  // namespace

// Saves the groups one after another in a single transaction, so that a refusal in the last one
// also undoes the first. For each it checks the version, then the prints, and only then writes
// through putGroup. Saved has one id per save, in the same order, and with versions given,
// Versions lines up with it.
base::Result<SavedGroups> BedsArea::SaveGroups(const base::Context& ctx, const std::vector<GroupSave>& saves,
                                            const SaveVersions* versions) {
  SavedGroups out;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    out = SavedGroups{};
    std::set<std::string> saved, others;
    for (const auto& gs : saves) {
      int32_t newest = 0;
      TARVO_TRY(t.queryRow(ctx, "SELECT COALESCE(MAX(number), 0) FROM bed_versions WHERE group_id = ?", {gs.GroupID},
                           [&](const Row& row) { newest = static_cast<int32_t>(row.integer(0)); }));
      auto live = TARVO_TRY(stateOf(ctx, t, gs.GroupID));
      // The caller must have read the newest version; a group without versions counts as 0. With
      // no live beds left there is nothing to overwrite, so the check does not apply.
      if (newest != gs.Version && live.beds_size() > 0) return base::fail(ErrBedsChanged);
      std::map<std::string, int64_t> created;
      for (const auto& b : live.beds()) created[b.id()] = b.created_at();
      std::set<std::string> givenIDs;
      std::vector<v1::Bed> beds;
      for (const auto& b : gs.Beds) {
        auto c = created.find(b.id());
        // The creation time comes from the live bed, with 0 for a bed the group does not hold now.
        beds.push_back(stored(b, gs.GroupID, c == created.end() ? 0 : c->second));
        givenIDs.insert(b.id());
      }
      for (const auto& b : live.beds()) {
        if (givenIDs.contains(b.id())) continue;
        int64_t n = 0;
        // Only a job that has started holds a bed. A queued one does not, and putGroup cancels it.
        TARVO_TRY(t.queryRow(ctx, "SELECT count(*) FROM jobs WHERE bed_id = ? AND state IN (?, ?, ?)",
                             {b.id(), v1::JOB_STATE_STARTING, v1::JOB_STATE_PRINTING, v1::JOB_STATE_PAUSED},
                             [&](const Row& row) { n = row.integer(0); }));
        if (n > 0) return base::fail(printing(bedTitle(b)));
      }
      std::string id = gs.GroupID;
      bool moved = false;
      // A bed outside any folder is a group of its own, under its own id. Given more beds, that
      // group needs a folder to hold them, and its id changes to the folder's.
      if (gs.Beds.size() > 1 && live.beds_size() == 1 && live.beds(0).id() == gs.GroupID &&
          !folderExists(ctx, t, gs.GroupID)) {
        auto f = TARVO_TRY(ownFolder(ctx, *this, t, live.beds(0)));
        id = f;
        moved = true;
        for (auto& b : beds) b.set_group_id(id);
      }
      // The state read above is still the group's unless it just got a folder.
      std::optional<v1::BedGroupState> read;
      // After ownFolder the state in live is out of date, so read stays empty and putGroup reads
      // the group again under its new id.
      if (!moved) read = std::move(live);
      auto touched = TARVO_TRY(putGroup(ctx, *this, t, id, beds, {}, true, std::move(read)));
      out.Saved.push_back(id);
      // Both the id the caller used and the one saved under count as saved, so neither is reported
      // among the others.
      saved.insert(gs.GroupID);
      saved.insert(id);
      others.insert(touched.begin(), touched.end());
    }
    for (const auto& o : others) {
      if (!saved.contains(o)) out.Others.push_back(o);
    }
    if (versions) {
      // Versions are recorded after all groups are written, since a later group can still take
      // beds or items from an earlier one.
      const int64_t now = Now();
      for (const auto& g : out.Saved) {
        out.Versions.push_back(TARVO_TRY(recordVersionIn(ctx, t, g, versions->By, 0, versions->Words, now)));
      }
    }
    return base::ok();
  }));
  return out;
}

// Writes the group back as state has it, in one transaction. Beds the group has now that are
// neither in state nor in keep are deleted. Unlike SaveGroups it checks neither versions nor
// running prints here, and it does not insert beds that have no row. Returns the other groups it
// took beds or items from.
base::Result<std::vector<std::string>> BedsArea::RestoreGroup(const base::Context& ctx, std::string_view group,
                                                           const v1::BedGroupState& state,
                                                           const std::set<std::string>& keep) {
  std::vector<std::string> out;
  std::string g(group);
  std::vector<v1::Bed> beds(state.beds().begin(), state.beds().end());
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    auto touched = TARVO_TRY(putGroup(ctx, *this, t, g, beds, keep, false));
    out.assign(touched.begin(), touched.end());
    return base::ok();
  }));
  return out;
}

}  // namespace tarvo::store
