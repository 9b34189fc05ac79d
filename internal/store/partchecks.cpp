// The last update check of each Onshape part, revision fields and when beds
// were last printed.
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {

// Stores the latest update check of each library entry, merges fields into revisions and works out
// from the jobs when beds were last printed. PutPartCheck overwrites the entry's row, so no
// history of checks builds up; LastPartCheck and PartChecks read those rows. PartChecks and
// LastPrinted leave out ids they have nothing for, so an absent key means none.
base::Status LibraryArea::PutPartCheck(const base::Context& ctx, std::string_view entryId,
                                 const std::optional<PartCheck>& check) {
  // Without a check a row is still written, with checked_at 0, wanted 0 and an empty seen, and it
  // replaces an earlier one.
  const v1::PartUpdate* u = check ? &check->Update : nullptr;
  std::string seen = check ? check->Seen : "";
  int wanted = u && (u->changed() || u->gone()) ? 1 : 0;
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO part_updates (entry_id, state, checked_at, wanted, seen) VALUES (?, ?, ?, ?, ?) "
                     "ON CONFLICT(entry_id) DO UPDATE SET state = excluded.state, checked_at = excluded.checked_at, "
                     "wanted = excluded.wanted, seen = excluded.seen",
                     {entryId, encode(u), u ? u->checked_at() : 0, wanted, seen}));
  return base::ok();
}

base::Result<int64_t> LibraryArea::LastPartCheck(const base::Context& ctx) {
  int64_t at = 0;
  // MAX over an empty table is NULL, which IFNULL turns into 0. An aggregate without GROUP BY
  // gives one row even then, so a store without checks is not a "not found" error.
  TARVO_TRY(db_.queryRow(ctx, "SELECT IFNULL(MAX(checked_at), 0) FROM part_updates", {},
                         [&](const Row& row) { at = row.integer(0); }));
  return at;
}

base::Result<std::map<std::string, PartCheck>> LibraryArea::PartChecks(const base::Context& ctx,
                                                                std::span<const std::string> entryIds) {
  std::map<std::string, PartCheck> out;
  for (const auto& id : entryIds) {
    auto r = db_.queryRow(ctx, "SELECT state, seen FROM part_updates WHERE entry_id = ?", {id}, [&](const Row& row) {
      PartCheck c;
      readWhatCan(row.text("state"), c.Update);
      c.Seen = row.text("seen");
      out[id] = std::move(c);
    });
    // A missing row only means that the entry has no check, so the id is skipped. Another error
    // ends the whole read.
    if (!r && !base::is(r.error(), ErrNotFound)) return base::fail(r.error());
  }
  return out;
}

base::Status LibraryArea::SetRevisionFields(const base::Context& ctx, std::string_view revisionId,
                                      const std::map<std::string, std::string>& fields) {
  // With nothing to merge no transaction is opened, and the revision id is not looked at.
  if (fields.empty()) return base::ok();
  return tx(ctx, [&](Tx& t) { return mergeFields(t, ctx, revisionId, fields); });
}

base::Result<std::map<std::string, int64_t>> LibraryArea::LastPrinted(const base::Context& ctx,
                                                               std::span<const std::string> bedIds) {
  std::map<std::string, int64_t> out;
  for (const auto& id : bedIds) {
    int64_t at = 0;
    // A job's end counts, or its start where no end was recorded. Successes with start 50 and end
    // 90, and with start 100 and end 0, give 100.
    TARVO_TRY(db_.queryRow(ctx,
                           "SELECT IFNULL(MAX(CASE WHEN ended_at != 0 THEN ended_at ELSE started_at END), 0) "
                           "FROM jobs WHERE bed_id = ? AND state = ?",
                           {id, v1::JOB_STATE_SUCCEEDED}, [&](const Row& row) { at = row.integer(0); }));
    if (at > 0) out[id] = at;
  }
  return out;
}

}  // namespace tarvo::store
