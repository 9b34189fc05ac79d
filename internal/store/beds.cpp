// Beds and their items: making, writing items, the stale mark, soft deletion.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/addedby/addedby.h"
#include "internal/base/text.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "internal/wire/wire.h"

namespace tarvo::store {

// Gives a JSON array in the order received, such as ["P2","P1"], and an empty string, not "[]",
// for no printers. Bytes that are not valid UTF-8 are replaced, because dump would otherwise throw
// on them.
std::string printerList(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  if (ids.empty()) return "";
  nlohmann::json j = nlohmann::json::array();
  for (const auto& id : ids) j.push_back(id);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads back what printerList wrote. Empty text, text that does not parse and JSON that is not an
// array all give an empty list; parsing is told not to throw.
std::vector<std::string> printerIDs(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& v : j) {
    // One entry that is not a string empties the whole result, so ["P1", 2] gives nothing rather
    // than a shortened list.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The carried column holds a BedItem with only volumes and overrides filled in. It is decoded into
// a separate item and just those two fields are moved over, so what the caller has already set on
// the item survives. Unreadable text changes nothing.
void uncarry(std::string_view carried, v1::BedItem& item) {
  if (carried.empty()) return;
  v1::BedItem c;
  if (!wire::fromStoreText(carried, c)) return;
  *item.mutable_volumes() = std::move(*c.mutable_volumes());
  *item.mutable_overrides() = std::move(*c.mutable_overrides());
}

// The two columns are handled apart, so one that cannot be read does not cost the other. Text
// marks are a repeated field and are stored wrapped in a BedItem, while the place is stored as its
// own message.
void unmark(std::string_view place, std::string_view textMarks, v1::BedItem& item) {
  if (auto p = wire::fromStoreText<v1::MarkPlace>(place)) *item.mutable_engrave_place() = std::move(*p);
  v1::BedItem t;
  if (!textMarks.empty() && wire::fromStoreText(textMarks, t)) *item.mutable_text_marks() = std::move(*t.mutable_text_marks());
}

void unmarkParts(std::string_view versionMark, std::string_view codeMark, v1::BedItem& item) {
  if (auto p = wire::fromStoreText<v1::PartMark>(versionMark)) *item.mutable_version_mark() = std::move(*p);
  if (auto p = wire::fromStoreText<v1::PartMark>(codeMark)) *item.mutable_code_mark() = std::move(*p);
}

// Turns a stored item back into one that can be inserted. Optional messages are copied only when
// present, so unset stays different from set to defaults. Uid, UidCustom and Held are not copied:
// a caller who wants the item to keep its uid must fill them in, or an engraved item is given
// another.
NewBedItem newItemOf(const v1::BedItem& it) {
  NewBedItem n;
  n.EntryID = it.entry_id();
  n.RevisionID = it.revision_id();
  if (it.has_rotation()) n.Rotation = it.rotation();
  n.Engrave = it.engrave();
  n.EngraveChoice = it.engrave_choice();
  n.EngraveDepth = it.engrave_depth();
  n.EngraveText = it.engrave_text();
  if (it.has_engrave_place()) n.EngravePlace = it.engrave_place();
  n.TextMarks.assign(it.text_marks().begin(), it.text_marks().end());
  if (it.has_version_mark()) n.VersionMark = it.version_mark();
  if (it.has_code_mark()) n.CodeMark = it.code_mark();
  n.Supports = it.supports();
  if (it.has_support_paint()) n.SupportPaint = it.support_paint();
  if (it.has_placement()) n.Placement = it.placement();
  n.Color = it.color();
  n.ColorCode = it.color_code();
  n.Volumes.assign(it.volumes().begin(), it.volumes().end());
  n.Overrides.insert(it.overrides().begin(), it.overrides().end());
  n.SupportsOnlyMarked = it.supports_only_marked();
  return n;
}

namespace {

// An unset message is stored as an empty string.
template <class M>
std::string encodeOpt(const std::optional<M>& m) {
  return m ? Core::encode(*m) : std::string();
}

}  // namespace

// Draws a fresh id for each item, adds the items after the bed's last one and returns the ids in
// the order of the items.
base::Result<std::vector<std::string>> insertItems(const base::Context& ctx, Tx& tx, std::string_view bedID,
                                                   const std::vector<NewBedItem>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) ids.push_back(uid::ID());
  TARVO_TRY(insertItemsAs(ctx, tx, bedID, items, ids));
  return ids;
}

// ids[i] belongs to items[i], so ids must be at least as long as items. Without firstPosition the
// items go after those the bed has. An error can come after earlier rows were written, so the
// caller has to let the transaction fail with it.
base::Status insertItemsAs(const base::Context& ctx, Tx& tx, std::string_view bedID,
                           const std::vector<NewBedItem>& items, const std::vector<std::string>& ids,
                           std::optional<int64_t> firstPosition) {
  int64_t first = firstPosition.value_or(0);
  if (!firstPosition) {
    // On a bed without items MAX is NULL, and COALESCE makes the first position 0. If the highest
    // position is 4, the new items start at 5.
    TARVO_TRY(tx.queryRow(ctx, "SELECT COALESCE(MAX(position) + 1, 0) FROM bed_items WHERE bed_id = ?", {bedID},
                          [&](const Row& row) { first = row.integer(0); }));
  }
  // The part of every revision named, in one statement.
  std::map<std::string, std::string> entryOf;
  // The revision ids travel as one JSON argument, so the statement text is the same for any number
  // of items. A revision that is not found gets no entry in the map and is refused in the loop
  // below.
  if (!items.empty()) {
    nlohmann::json revs = nlohmann::json::array();
    for (const auto& it : items) revs.push_back(it.RevisionID);
    TARVO_TRY(tx.query(ctx, "SELECT id, entry_id FROM revisions WHERE id IN (SELECT value FROM json_each(?))",
                       {revs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}, [&](const Row& row) {
                         entryOf[row.text("id")] = row.text("entry_id");
                         return base::ok();
                       }));
  }
  // Rows wait and go in together, several to a statement; they are written
  // before any uid of a later item is tested, so that no two items of this call
  // are given the same uid.
  struct pendingRow {
    std::string id, rotation, paint, carried, uid, place, marks, vmark, cmark;
    int64_t position = 0;
    int custom = 0;
    // Points into the caller's items, which outlive this call.
    const NewBedItem* it = nullptr;
  };
  std::vector<pendingRow> pending;
  static constexpr std::string_view kInsert =
      "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, rotation, engrave, engrave_choice, "
      "engrave_depth, supports, support_paint, placed, place_x, place_y, place_yaw, color, color_code, carried, "
      "supports_only_marked, uid, uid_custom, engrave_text, engrave_place, text_marks, version_mark, code_mark) VALUES ";
  // One placeholder per column of kInsert, 26 in all. A new column has to be added to both
  // strings, to the argument list in the same position, and to the reserve count.
  static constexpr std::string_view kRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  auto flush = [&]() -> base::Status {
    size_t at = 0;
    while (at < pending.size()) {
      // A few fixed numbers of rows a statement keep the statement cache small.
      size_t n = 1;
      // Takes the largest size that still fits, else a single row. 55 rows go in as 32, 16, 4, 1,
      // 1 and 1, so only four different statement texts are ever made.
      for (size_t k : {size_t(32), size_t(16), size_t(4)}) {
        if (pending.size() - at >= k) {
          n = k;
          break;
        }
      }
      std::string sql(kInsert);
      for (size_t k = 0; k < n; k++) {
        if (k) sql += ", ";
        sql += kRow;
      }
      std::vector<Arg> args;
      args.reserve(n * 26);
      for (size_t k = at; k < at + n; k++) {
        const pendingRow& p = pending[k];
        const NewBedItem& it = *p.it;
        // An item without a placement writes zeros here. The placed column is what tells it from
        // an item really placed at 0, 0.
        const v1::Placement pl = it.Placement.value_or(v1::Placement());
        for (Arg a : {Arg(p.id), Arg(bedID), Arg(p.position), Arg(it.EntryID), Arg(it.RevisionID), Arg(p.rotation),
                      Arg(it.Engrave ? 1 : 0), Arg(it.EngraveChoice), Arg(it.EngraveDepth),
                      Arg(static_cast<int>(it.Supports)), Arg(p.paint), Arg(it.Placement ? 1 : 0), Arg(pl.x()),
                      Arg(pl.y()), Arg(pl.yaw_degrees()), Arg(it.Color), Arg(it.ColorCode), Arg(p.carried),
                      Arg(it.SupportsOnlyMarked ? 1 : 0), Arg(p.uid), Arg(p.custom), Arg(it.EngraveText), Arg(p.place),
                      Arg(p.marks), Arg(p.vmark), Arg(p.cmark)}) {
          args.push_back(a);
        }
      }
      TARVO_TRY(tx.exec(ctx, sql, args));
      at += n;
    }
    pending.clear();
    return base::ok();
  };
  pending.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    const NewBedItem& it = items[i];
    const std::string& id = ids[i];
    auto entry = entryOf.find(it.RevisionID);
    // Refuses an unknown revision as well as one that belongs to another part, so an item row
    // cannot pair a part with a foreign revision.
    if (entry == entryOf.end() || entry->second != it.EntryID) {
      return base::failf("store: revision {} is not of part {}", it.RevisionID, it.EntryID);
    }
    std::string u;
    bool custom = false;
    bool kept = false;
    // Only held or engraved items deal with uids, so the rest stay pending and go in together. A
    // run of engraved items is written row by row instead.
    if (it.Held || it.Engrave) {
      TARVO_TRY(flush());
    }
    if (it.Held) {
      // A held item keeps its uid and custom mark if uidKept agrees. If not, it goes on like any
      // other item and gets a uid only when it is engraved.
      auto k = TARVO_TRY(uidKept(ctx, tx, id, it.Uid));
      if (k) {
        u = it.Uid;
        custom = it.UidCustom;
        kept = true;
      }
    }
    if (!kept && it.Engrave) {
      auto res = reserveUid(ctx, tx, bedID, id, it.Uid, it.UidCustom);
      // When the wanted uid is taken, a second try asks for none in particular and drops the
      // custom mark. Any other error ends the insert. An item that is neither held nor engraved is
      // stored with an empty uid.
      if (!res && base::is(res.error(), ErrUidTaken)) res = reserveUid(ctx, tx, bedID, id, "", false);
      if (!res) return base::fail(res.error());
      u = res->first;
      custom = res->second;
    }
    pendingRow& p = pending.emplace_back();
    p.it = &it;
    p.id = id;
    // Counted from the index in items, not from the pending rows, so flushing in between leaves no
    // gaps or repeats.
    p.position = first + static_cast<int64_t>(i);
    p.uid = std::move(u);
    p.custom = custom ? 1 : 0;
    // Filled only when there is something to carry. Otherwise the column stays empty, which
    // uncarry takes as nothing to do.
    if (!it.Volumes.empty() || !it.Overrides.empty()) {
      v1::BedItem c;
      for (const auto& v : it.Volumes) *c.add_volumes() = v;
      for (const auto& [k, v] : it.Overrides) (*c.mutable_overrides())[k] = v;
      p.carried = Core::encode(c);
    }
    if (!it.TextMarks.empty()) {
      v1::BedItem c;
      for (const auto& m : it.TextMarks) *c.add_text_marks() = m;
      p.marks = Core::encode(c);
    }
    p.rotation = encodeOpt(it.Rotation);
    p.paint = encodeOpt(it.SupportPaint);
    p.place = encodeOpt(it.EngravePlace);
    p.vmark = encodeOpt(it.VersionMark);
    p.cmark = encodeOpt(it.CodeMark);
  }
  // Writes what is still waiting. With nothing pending the loop does not run and no statement is
  // sent.
  return flush();
}

// Marks the bed as needing a new slice and moves its updated_at, which SetBedSlice later compares
// to see whether the bed changed meanwhile. An unknown or deleted bed gives ErrNotFound.
base::Status touchBed(const base::Context& ctx, Queryer& q, std::string_view bedID, int64_t at) {
  auto r =
      TARVO_TRY(q.exec(ctx, "UPDATE beds SET stale = 1, updated_at = ? WHERE id = ? AND deleted_at = 0", {at, bedID}));
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

// Cancels only jobs still queued; a print already running is left alone. The remaining queue is
// read after the update and renumbered, so the canceled jobs leave no holes. If nothing was
// canceled the queue is not touched.
base::Status cancelQueued(const base::Context& ctx, Core& s, Tx& tx, std::string_view bedID) {
  auto r = TARVO_TRY(
      tx.exec(ctx, "UPDATE jobs SET state = ?, ended_at = ?, ended_by = 'person' WHERE bed_id = ? AND state = ?",
              {v1::JOB_STATE_CANCELED, s.Now(), bedID, v1::JOB_STATE_QUEUED}));
  if (r.rowsAffected == 0) return base::ok();
  auto order = TARVO_TRY(queuedOrder(ctx, tx));
  return renumber(ctx, tx, order);
}

// Bed, tags and items are written in one transaction, so a missing folder or a refused item leaves
// no half-made bed. A new bed starts stale, as it has no slice yet. The id is returned only once
// the transaction has succeeded.
base::Result<std::string> BedsArea::CreateBed(const base::Context& ctx, const NewBed& nb) {
  std::string id = uid::ID();
  std::string by = addedby::FromContext(ctx);
  std::string settings = nb.Settings ? encode(*nb.Settings) : std::string();
  std::string printers, model;
  if (nb.Target) {
    printers = printerList(nb.Target->printer_ids());
    model = nb.Target->model();
  }
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    TARVO_TRY(folderExists(ctx, t, nb.FolderID));
    int64_t now = Now();
    TARVO_TRY(t.exec(ctx,
                     "INSERT INTO beds (id, name, note, settings, target_printers, target_model, stale, folder_id, "
                     "created_at, updated_at, added_by) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
                     {id, base::trim(nb.Name), nb.Note, settings, printers, model, nb.FolderID, now, now, by}));
    for (const auto& tag : nb.Tags) {
      TARVO_TRY(putTag(ctx, t, bedTags, id, tag, Now()));
    }
    TARVO_TRY(touchFolder(ctx, t, nb.FolderID, Now()));
    TARVO_TRY(insertItems(ctx, t, id, nb.Items));
    return base::ok();
  }));
  return id;
}

// Sets deleted_at and keeps the row, so deleting twice gives ErrNotFound the second time. The
// bed's waiting jobs are canceled in the same transaction, so none is left queued for a deleted
// bed.
base::Status BedsArea::DeleteBed(const base::Context& ctx, std::string_view id) {
  return tx(ctx, [&](Tx& t) -> base::Status {
    auto r = TARVO_TRY(t.exec(ctx, "UPDATE beds SET deleted_at = ? WHERE id = ? AND deleted_at = 0", {Now(), id}));
    if (r.rowsAffected == 0) return base::fail(ErrNotFound);
    std::string folder;
    // The row is still there after the soft delete, so its folder can be read now and its time
    // moved on.
    TARVO_TRY(t.queryRow(ctx, "SELECT folder_id FROM beds WHERE id = ?", {id},
                         [&](const Row& row) { folder = row.text("folder_id"); }));
    TARVO_TRY(touchFolder(ctx, t, folder, Now()));
    return cancelQueued(ctx, *this, t, id);
  });
}

base::Status BedsArea::MarkBedStale(const base::Context& ctx, std::string_view id) {
  return touchBed(ctx, db_, id, Now());
}

// Lists live stale beds last changed at or before the given time, the longest waiting first, which
// lets a caller pass over beds still being edited. Each comes with its updated_at, the value
// SetBedSlice expects back as at.
base::Result<std::vector<StaleBed>> BedsArea::StaleBeds(const base::Context& ctx, int64_t before) {
  std::vector<StaleBed> out;
  TARVO_TRY(db_.query(ctx,
                      "SELECT id, updated_at FROM beds WHERE deleted_at = 0 AND stale = 1 AND updated_at <= ? "
                      "ORDER BY updated_at",
                      {before}, [&](const Row& row) {
                        out.push_back({row.text("id"), row.integer("updated_at")});
                        return base::ok();
                      }));
  return out;
}

// The slice is always attached, but the stale mark is cleared only if updated_at still equals at.
// If a bed read at 100 is edited at 105 while it is being sliced, the call with 100 stores the
// slice id and leaves the bed stale, so it is picked up again. An id that matches no row is not an
// error.
base::Status BedsArea::SetBedSlice(const base::Context& ctx, std::string_view id, std::string_view sliceID, int64_t at) {
  TARVO_TRY(
      db_.exec(ctx, "UPDATE beds SET slice_id = ?, stale = CASE WHEN updated_at = ? THEN 0 ELSE stale END WHERE id = ?",
               {sliceID, at, id}));
  return base::ok();
}

}  // namespace tarvo::store
