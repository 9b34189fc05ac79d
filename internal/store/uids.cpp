// Copy uids: when one is free for an item, reserving, the holders of one, and
// renewing them as prints of a bed start and are retried.
#include <fmt/format.h>

#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {
namespace {

// Each draw costs one or two counting queries in uidFree, so after 100 taken draws reserveUid
// gives up with an error instead of looping on.
constexpr int kDraws = 100;

// Expects a statement that yields one row with the number in column 0. A failed query comes back
// as an error and not as 0, which the callers would read as "nobody holds it".
base::Result<int64_t> count(const base::Context& ctx, Queryer& q, std::string_view sql, Args args) {
  int64_t n = 0;
  TARVO_TRY(q.queryRow(ctx, sql, args, [&](const Row& row) { n = row.integer(0); }));
  return n;
}

}  // namespace

// Another item blocks the uid whatever bed it is in. A slice blocks it if it belongs to another
// bed or has a job, so a bed can be sliced again with the same uids until one of those slices gets
// a job.
base::Result<bool> uidFree(const base::Context& ctx, Queryer& q, std::string_view bed, std::string_view item,
                           std::string_view uid) {
  auto items = TARVO_TRY(count(ctx, q, "SELECT count(*) FROM bed_items WHERE uid = ? AND id != ?", {uid, item}));
  if (items > 0) return false;
  auto copies =
      TARVO_TRY(count(ctx, q,
                      "SELECT count(*) FROM instances i JOIN slices s ON s.id = i.slice_id WHERE i.uid = ? AND "
                      "(s.bed_id != ? OR EXISTS (SELECT 1 FROM jobs j WHERE j.slice_id = s.id))",
                      {uid, bed}));
  return copies == 0;
}

// Looser than uidFree on slices: only those with a job count, and it does not matter whose bed
// they belong to. The join gives one row per job, so the sum can exceed the number of copies; just
// zero or not zero has meaning.
base::Result<bool> uidKept(const base::Context& ctx, Queryer& q, std::string_view item, std::string_view uid) {
  auto n = TARVO_TRY(count(ctx, q,
                           "SELECT (SELECT count(*) FROM bed_items WHERE uid = ? AND id != ?) + "
                           "(SELECT count(*) FROM instances i JOIN jobs j ON j.slice_id = i.slice_id WHERE i.uid = ?)",
                           {uid, item, uid}));
  return n == 0;
}

// Only chooses a uid and writes nothing. The caller has to store it in the same transaction before
// asking for the next one, or two items could be given the same. The bool in the result is the new
// value for uid_custom.
base::Result<std::pair<std::string, bool>> reserveUid(const base::Context& ctx, Queryer& q, std::string_view bed,
                                                      std::string_view item, std::string_view want, bool custom) {
  if (!want.empty()) {
    auto f = TARVO_TRY(uidFree(ctx, q, bed, item, want));
    if (f) return std::pair{std::string(want), custom};
    // A taken custom uid is an error, while any other taken wish falls through to the draws:
    // "held01" wanted with custom false returns some other uid and false.
    if (custom) return base::fail(ErrUidTaken);
  }
  for (int i = 0; i < kDraws; i++) {
    std::string u = uid::New();
    auto f = TARVO_TRY(uidFree(ctx, q, "", item, u));
    if (f) return std::pair{std::move(u), false};
  }
  return base::fail("store: could not find an unused uid");
}

// The item itemID is left out of the first query only, so slices made from it are still listed. An
// item row carries its item id, a slice row its slice id and whether a job exists for that slice.
base::Result<std::vector<UidHolder>> BedsArea::UidHolders(const base::Context& ctx, std::string_view uid,
                                                       std::string_view itemID) {
  std::vector<UidHolder> out;
  TARVO_TRY(db_.query(ctx,
                      "SELECT e.name, bi.bed_id, bi.id FROM bed_items bi JOIN entries e ON e.id = bi.entry_id "
                      "WHERE bi.uid = ? AND bi.id != ?",
                      {uid, itemID}, [&](const Row& row) {
                        out.push_back({row.text("name"), row.text("bed_id"), row.text("id"), "", false});
                        return base::ok();
                      }));
  TARVO_TRY(db_.query(
      ctx,
      "SELECT e.name, s.bed_id, s.id AS slice_id, EXISTS (SELECT 1 FROM jobs j WHERE j.slice_id = s.id) AS printed "
      "FROM instances i JOIN slices s ON s.id = i.slice_id JOIN revisions rv ON rv.id = i.revision_id "
      "JOIN entries e ON e.id = rv.entry_id WHERE i.uid = ? ORDER BY s.created_at DESC",
      {uid}, [&](const Row& row) {
        out.push_back({row.text("name"), row.text("bed_id"), "", row.text("slice_id"), row.integer("printed") != 0});
        return base::ok();
      }));
  return out;
}

// Uids in the list that no item of the bed holds are ignored. A custom uid is replaced like a
// drawn one and loses its custom mark.
base::Result<bool> BedsArea::RenewUids(const base::Context& ctx, std::string_view bedID,
                                    const std::vector<std::string>& uids) {
  bool changed = false;
  std::set<std::string> printed(uids.begin(), uids.end());
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    // Set again inside the body so that the answer reflects this run alone, should tx run it more
    // than once.
    changed = false;
    std::vector<std::pair<std::string, std::string>> items;
    TARVO_TRY(
        t.query(ctx, "SELECT id, uid FROM bed_items WHERE bed_id = ? AND uid != ''", {bedID}, [&](const Row& row) {
          items.emplace_back(row.text("id"), row.text("uid"));
          return base::ok();
        }));
    for (const auto& [id, u] : items) {
      if (!printed.contains(u)) continue;
      // The update below runs before the next item is handled, so the next call already sees this
      // uid as taken.
      auto fresh = TARVO_TRY(reserveUid(ctx, t, bedID, id, "", false));
      TARVO_TRY(t.exec(ctx, "UPDATE bed_items SET uid = ?, uid_custom = 0 WHERE id = ?", {fresh.first, id}));
      changed = true;
    }
    if (changed) return touchBed(ctx, t, bedID, Now());
    return base::ok();
  }));
  return changed;
}

// Items that cannot take their uid are skipped without an error, so a map may be applied in part
// and still give true.
base::Result<bool> BedsArea::SetUids(const base::Context& ctx, std::string_view bedID,
                                  const std::map<std::string, std::string>& uids) {
  bool changed = false;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    changed = false;
    for (const auto& [item, want] : uids) {
      std::string cur;
      auto q = t.queryRow(ctx, "SELECT uid FROM bed_items WHERE id = ? AND bed_id = ? AND engrave = 1", {item, bedID},
                          [&](const Row& row) { cur = row.text("uid"); });
      if (!q) {
        // The item is gone, belongs to another bed or is not engraved. Other errors end the
        // transaction.
        if (base::is(q.error(), ErrNotFound)) continue;
        return q;
      }
      if (cur == want) continue;
      // Unlike uidFree, slices of this bed do not count even when they have a job, because a uid
      // being put back may already be in such a slice.
      auto n = TARVO_TRY(count(ctx, t,
                               "SELECT (SELECT count(*) FROM bed_items WHERE uid = ? AND id != ?) + "
                               "(SELECT count(*) FROM instances i JOIN slices s ON s.id = i.slice_id "
                               "WHERE i.uid = ? AND s.bed_id != ?)",
                               {want, item, want, bedID}));
      if (n > 0) continue;
      TARVO_TRY(t.exec(ctx, "UPDATE bed_items SET uid = ?, uid_custom = 0 WHERE id = ?", {want, item}));
      changed = true;
    }
    // An error from touchBed becomes the status of the transaction, so the uids set above are then
    // not kept.
    if (changed) return touchBed(ctx, t, bedID, Now());
    return base::ok();
  }));
  return changed;
}

// Returns the number of beds that got uids, not of items: two items filled in one bed give 1.
base::Result<int> BedsArea::ReserveMissingUids(const base::Context& ctx) {
  int beds = 0;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    beds = 0;
    std::vector<std::pair<std::string, std::string>> items;  // item, bed
    TARVO_TRY(t.query(ctx,
                      "SELECT bi.id, bi.bed_id FROM bed_items bi JOIN beds b ON b.id = bi.bed_id "
                      "WHERE bi.engrave = 1 AND bi.uid = '' AND b.deleted_at = 0 ORDER BY b.rowid, bi.position",
                      {}, [&](const Row& row) {
                        items.emplace_back(row.text("id"), row.text("bed_id"));
                        return base::ok();
                      }));
    std::set<std::string> met;
    int64_t now = Now();
    for (const auto& [item, bed] : items) {
      auto u = TARVO_TRY(reserveUid(ctx, t, bed, item, "", false));
      TARVO_TRY(t.exec(ctx, "UPDATE bed_items SET uid = ? WHERE id = ?", {u.first, item}));
      // insert reports false for a bed already met, so the job check and the touch run once per
      // bed.
      if (!met.insert(bed).second) continue;
      auto n = TARVO_TRY(
          count(ctx, t, "SELECT count(*) FROM jobs WHERE bed_id = ? AND state = ?", {bed, v1::JOB_STATE_QUEUED}));
      // Beds without a queued job get their uids but keep their updated_at.
      if (n > 0) {
        TARVO_TRY(touchBed(ctx, t, bed, now));
      }
    }
    beds = static_cast<int>(met.size());
    return base::ok();
  }));
  return beds;
}

}  // namespace tarvo::store
