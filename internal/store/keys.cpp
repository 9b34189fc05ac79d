// Slice keys, retiring and dropping slices, and the beds that asked for one.
#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {

// An empty key returns nothing before the database is asked, because slices still waiting for a
// key are stored with key ''. A miss is an empty optional, not an error; other failures are passed
// on. The lookup yields only the id, and Slice then reads the whole record.
base::Result<std::optional<v1::Slice>> SlicesArea::SliceByKey(const base::Context& ctx, const SliceKey& key) {
  if (key.Key.empty()) return std::optional<v1::Slice>();
  std::string id;
  // Among slices made in the same millisecond the one stored last wins: rowid
  // grows with each insert.
  auto r = db_.queryRow(ctx, hot::kSliceByKey, {key.Key, key.Slicer}, [&](const Row& row) { id = row.text("id"); });
  if (!r) {
    if (base::is(r.error(), ErrNotFound)) return std::optional<v1::Slice>();
    return base::fail(r.error());
  }
  auto s = TARVO_TRY(Slice(ctx, id));
  return std::optional<v1::Slice>(std::move(s));
}

// The key becomes '-', so neither UnkeyedSlices nor KeySlice, which both look for key '', takes
// the slice up again. An id that matches no row still returns ok.
base::Status SlicesArea::RetireSlice(const base::Context& ctx, std::string_view id) {
  TARVO_TRY(db_.exec(ctx, "UPDATE slices SET key = '-' WHERE id = ?", {id}));
  return base::ok();
}

// Ends the slice as failed with kDroppedError. If finishSlice refuses, for example because the
// slice has already finished, the key update is not reached and the slice keeps its key.
base::Status SlicesArea::DropSlice(const base::Context& ctx, std::string_view id) {
  v1::FinishSliceRequest req;
  req.set_slice_id(std::string(id));
  req.set_ok(false);
  req.set_error(std::string(kDroppedError));
  // Finishing and retiring go together: a dropped slice left under its key
  // would be found again by the next bed that asks for it.
  auto r = tx(ctx, [&](Tx& t) -> base::Status {
    TARVO_TRY(finishSlice(t, ctx, req));
    TARVO_TRY(t.exec(ctx, "UPDATE slices SET key = '-' WHERE id = ?", {id}));
    return base::ok();
  });
  // Runs after the transaction and on its failure too; the caller still gets the transaction's own
  // result.
  forgetSlice(id);
  return r;
}

// A bed that asks twice is kept once: OR IGNORE turns the repeated pair into a no-op instead of an
// error.
base::Status SlicesArea::AddAsker(const base::Context& ctx, std::string_view sliceId, std::string_view bedId) {
  TARVO_TRY(db_.exec(ctx, "INSERT OR IGNORE INTO slice_askers (slice_id, bed_id) VALUES (?, ?)", {sliceId, bedId}));
  return base::ok();
}

// Sorted by bed id, not by who asked first. A slice nobody asked for gives an empty list, and so
// does an unknown id.
base::Result<std::vector<std::string>> SlicesArea::SliceAskers(const base::Context& ctx, std::string_view sliceId) {
  std::vector<std::string> out;
  TARVO_TRY(db_.query(ctx, "SELECT bed_id FROM slice_askers WHERE slice_id = ? ORDER BY bed_id", {sliceId},
                      [&](const Row& row) {
                        out.push_back(row.text("bed_id"));
                        return base::ok();
                      }));
  return out;
}

// Gives one id per object in the slice's own order, with repeated and empty ids kept, so the
// result is as long as the object list.
base::Result<std::vector<std::string>> SlicesArea::SliceItems(const base::Context& ctx, std::string_view sliceId) {
  std::vector<std::string> out;
  TARVO_TRY(withSlice(ctx, sliceId, [&](const v1::Slice& s) {
    for (const auto& o : s.objects()) out.push_back(o.item_id());
  }));
  return out;
}

// Writes before it reads: unkeyed slices that failed with kDroppedError are retired first, or they
// would be listed here, given a key and found by the next bed.
base::Result<std::vector<v1::Slice>> SlicesArea::UnkeyedSlices(const base::Context& ctx) {
  TARVO_TRY(db_.exec(ctx, "UPDATE slices SET key = '-' WHERE key = '' AND state = ? AND error = ?",
                     {v1::SLICE_STATE_FAILED, kDroppedError}));
  std::vector<v1::Slice> out;
  TARVO_TRY(db_.query(ctx,
                      "SELECT id, bed_id, settings, objects FROM slices "
                      "WHERE key = '' AND bed_id != '' AND objects != ''",
                      {}, [&](const Row& row) {
                        // Just the id, bed, settings and objects are filled in; the other fields
                        // keep their defaults, so don't store this value back as a full slice.
                        v1::Slice s;
                        s.set_id(row.text("id"));
                        s.set_bed_id(row.text("bed_id"));
                        // Settings that don't parse are left unset, and the row is still returned.
                        if (v1::SliceSettings st; wire::fromStoreText(row.text("settings"), st)) {
                          *s.mutable_settings() = std::move(st);
                        }
                        decodeObjects(row.text("objects"), *s.mutable_objects());
                        out.push_back(std::move(s));
                        return base::ok();
                      }));
  return out;
}

// The condition on key = '' means a slice that was keyed or retired in the meantime keeps what it
// has. The call returns ok in that case as well.
base::Status SlicesArea::KeySlice(const base::Context& ctx, std::string_view id, std::string_view key) {
  TARVO_TRY(db_.exec(ctx, "UPDATE slices SET key = ? WHERE id = ? AND key = ''", {key, id}));
  return base::ok();
}

// Names a slicer for keyed slices that have none recorded. Until then they match a lookup by
// another slicer; afterwards they match only the one given here.
base::Status SlicesArea::AdoptSlices(const base::Context& ctx, std::string_view slicer) {
  TARVO_TRY(db_.exec(ctx, "UPDATE slices SET slicer = ? WHERE slicer = '' AND key != ''", {slicer}));
  return base::ok();
}

}  // namespace tarvo::store
