// The part registry's answers per revision, the revisions worth asking about
// and the beds still to print that hold a revision.
#include <google/protobuf/util/message_differencer.h>

#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {

// Compares each answer with the stored one inside one tx and writes only where they differ, so the
// returned list names the revisions whose row was inserted or updated. Calling again with the same
// answers returns an empty list.
base::Result<std::vector<RegistrationChange>> LibraryArea::PutRegistrations(
    const base::Context& ctx, const std::map<std::string, v1::PartRegistration>& answers) {
  std::vector<RegistrationChange> changes;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    // The list outlives the closure, so it is emptied first: if the closure runs again, nothing is
    // reported twice.
    changes.clear();
    for (const auto& [rev, g] : answers) {
      std::string entryId, state, versionMark, codeMark;
      auto q =
          t.queryRow(ctx,
                     "SELECT r.entry_id, IFNULL(rr.state, '') AS state, IFNULL(rr.version_mark, '') AS version_mark, "
                     "IFNULL(rr.code_mark, '') AS code_mark FROM revisions r "
                     "LEFT JOIN revision_registry rr ON rr.revision_id = r.id WHERE r.id = ?",
                     {rev}, [&](const Row& row) {
                       entryId = row.text("entry_id");
                       state = row.text("state");
                       versionMark = row.text("version_mark");
                       codeMark = row.text("code_mark");
                     });
      if (!q) {
        // An id without a row in revisions is passed over, so it does not fail the other answers.
        if (base::is(q.error(), ErrNotFound)) continue;
        return q;
      }
      v1::PartRegistration stored;
      // An empty state means the LEFT JOIN found no stored answer; that, or text that does not
      // parse, goes on to the write below.
      if (!state.empty() && wire::fromStoreText(state, stored) &&
          google::protobuf::util::MessageDifferencer::Equals(stored, g)) {
        continue;
      }
      // Marks are kept only for a known part. An answer in another state clears both columns, even
      // if the message carries marks.
      bool known = g.state() == v1::REGISTRY_STATE_KNOWN;
      std::string newVersion = known ? g.version_mark() : "";
      std::string newCode = known ? g.code_mark() : "";
      TARVO_TRY(
          t.exec(ctx,
                 "INSERT INTO revision_registry (revision_id, state, version_mark, code_mark) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(revision_id) DO UPDATE SET state = excluded.state, "
                 "version_mark = excluded.version_mark, code_mark = excluded.code_mark",
                 {rev, encode(g), newVersion, newCode}));
      // The last field tells whether a mark moved. Going from known with version "A" to another
      // state gives true ("A" against ""); a first answer that is not known is listed with false.
      changes.push_back(RegistrationChange{rev, entryId, versionMark != newVersion || codeMark != newCode});
    }
    return base::ok();
  }));
  return changes;
}

// Takes revisions with a non-empty onshape that a bed item holds, or that are the newest of an
// entry not gone. With revisions 1, 2 and 3 and a bed holding 1, it returns 1 and 3; once the
// entry is gone, only 1.
base::Result<std::vector<v1::Revision>> LibraryArea::RevisionsInUse(const base::Context& ctx) {
  std::vector<v1::Revision> out;
  TARVO_TRY(db_.query(
      ctx,
      fmt::format("SELECT {} FROM revisions r "
                  "LEFT JOIN revision_registry rr ON rr.revision_id = r.id "
                  "WHERE r.onshape != '' AND (EXISTS (SELECT 1 FROM bed_items bi WHERE bi.revision_id = r.id) "
                  "OR (r.number = (SELECT MAX(number) FROM revisions x WHERE x.entry_id = r.entry_id) "
                  "AND EXISTS (SELECT 1 FROM entries e WHERE e.id = r.entry_id AND e.gone = 0)))",
                  kRevisionColumns),
      {}, [&](const Row& row) {
        out.push_back(scanRevision(row));
        return base::ok();
      }));
  return out;
}

base::Result<std::vector<std::string>> LibraryArea::BedsToPrintHolding(const base::Context& ctx, std::string_view revisionId) {
  std::vector<std::string> ids;
  TARVO_TRY(
      db_.query(ctx, "SELECT DISTINCT bed_id FROM bed_items WHERE revision_id = ?", {revisionId}, [&](const Row& row) {
        ids.push_back(row.text(0));
        return base::ok();
      }));
  std::vector<std::string> out;
  if (ids.empty()) return out;
  // Held or queued: nothing printing, and either a print waits or none has
  // started (a canceled print that never started counts for nothing).
  std::vector<Arg> args;
  for (const auto& id : ids) args.emplace_back(id);
  // The order must follow the placeholders: the ids, three states for the NOT EXISTS, then QUEUED.
  // With two ids, QUEUED is the sixth argument.
  for (v1::JobState st : {v1::JOB_STATE_STARTING, v1::JOB_STATE_PRINTING, v1::JOB_STATE_PAUSED, v1::JOB_STATE_QUEUED}) {
    args.emplace_back(st);
  }
  // A bed whose only job ended after starting is left out; a further queued job brings it back.
  // Newest beds come first, rowid settling ties.
  TARVO_TRY(
      db_.query(ctx,
                fmt::format("SELECT b.id FROM beds b WHERE b.id IN ({}) AND b.deleted_at = 0 "
                            "AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.bed_id = b.id AND j.state IN (?, ?, ?)) "
                            "AND (EXISTS (SELECT 1 FROM jobs j WHERE j.bed_id = b.id AND j.state = ?) "
                            "OR NOT EXISTS (SELECT 1 FROM jobs j WHERE j.bed_id = b.id AND j.started_at > 0)) "
                            "ORDER BY b.created_at DESC, b.rowid DESC",
                            placeholders(ids.size())),
                args, [&](const Row& row) {
                  out.push_back(row.text(0));
                  return base::ok();
                }));
  return out;
}

}  // namespace tarvo::store
