// Build plates: the workshop's plates, which lies on which printer, and the
// copy of the plate each print keeps.
#include "internal/buildplate/buildplate.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {
namespace {

// The columns scanBuildPlate reads by name; a field added there has to be added here too.
// put_on_at is left out because only printerBuildPlate needs it.
constexpr std::string_view kPlateColumns = "id, type, name, first_side, second_side, printer_id, side_up";

v1::BuildPlate scanBuildPlate(const Row& row) {
  v1::BuildPlate p;
  p.set_id(row.text("id"));
  p.set_type(row.text("type"));
  p.set_name(row.text("name"));
  p.set_first_side(row.text("first_side"));
  p.set_second_side(row.text("second_side"));
  p.set_printer_id(row.text("printer_id"));
  p.set_side_up(static_cast<v1::BuildPlateSide>(row.integer("side_up")));
  return p;
}

// Takes any Queryer, so that a transaction can read the plate through its own connection. Only the
// fixed column list is formatted into the SQL; the id is bound. No such plate is ErrNotFound.
base::Result<v1::BuildPlate> readBuildPlate(Queryer& q, const base::Context& ctx, std::string_view id) {
  v1::BuildPlate p;
  TARVO_TRY(q.queryRow(ctx, fmt::format("SELECT {} FROM build_plates WHERE id = ?", kPlateColumns), {id},
                       [&](const Row& row) { p = scanBuildPlate(row); }));
  return p;
}

}  // namespace

// The plate lying on a printer, with the time it was put there. printerId must not be empty: a
// plate taken off holds '' as its printer_id and would match.
base::Result<std::optional<v1::BuildPlateOn>> printerBuildPlate(Queryer& q, const base::Context& ctx,
                                                                std::string_view printerId) {
  v1::BuildPlate p;
  int64_t since = 0;
  auto r = q.queryRow(ctx, fmt::format("SELECT {}, put_on_at FROM build_plates WHERE printer_id = ?", kPlateColumns),
                      {printerId}, [&](const Row& row) {
                        p = scanBuildPlate(row);
                        since = row.integer("put_on_at");
                      });
  if (!r) {
    // A printer with no plate is an ordinary answer, not a failure; other errors are passed on.
    if (base::is(r.error(), ErrNotFound)) return std::optional<v1::BuildPlateOn>();
    return base::fail(r.error());
  }
  v1::BuildPlateOn on = buildplate::On(p, p.side_up());
  on.set_since(since);
  return std::optional<v1::BuildPlateOn>(std::move(on));
}

base::Result<std::vector<v1::BuildPlate>> PrintersArea::BuildPlates(const base::Context& ctx) {
  std::vector<v1::BuildPlate> out;
  // name = '' is 0 for a named plate and 1 for an unnamed one, so the unnamed come last, sorted
  // among themselves by type and then by age.
  TARVO_TRY(db_.query(ctx,
                      fmt::format("SELECT {} FROM build_plates ORDER BY name = '', name COLLATE NOCASE, "
                                  "type COLLATE NOCASE, created_at",
                                  kPlateColumns),
                      {}, [&](const Row& row) {
                        out.push_back(scanBuildPlate(row));
                        return base::ok();
                      }));
  return out;
}

base::Result<v1::BuildPlate> PrintersArea::BuildPlate(const base::Context& ctx, std::string_view id) {
  return readBuildPlate(db_, ctx, id);
}

// A new plate lies on no printer, whatever the caller's message says: its id, printer and side are
// overwritten first, so that the caller is left with the new id and a message that claims no
// printer.
base::Status PrintersArea::AddBuildPlate(const base::Context& ctx, v1::BuildPlate& plate) {
  plate.set_id(uid::ID());
  plate.clear_printer_id();
  plate.set_side_up(v1::BUILD_PLATE_SIDE_UNSPECIFIED);
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO build_plates (id, type, name, first_side, second_side, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     {plate.id(), plate.type(), plate.name(), plate.first_side(), plate.second_side(), Now()}));
  return base::ok();
}

// Changes only what describes the plate. A printer or side in the message is ignored, since moving
// a plate is PutBuildPlate's work.
base::Status PrintersArea::SaveBuildPlate(const base::Context& ctx, const v1::BuildPlate& plate) {
  auto r = TARVO_TRY(
      db_.exec(ctx, "UPDATE build_plates SET type = ?, name = ?, first_side = ?, second_side = ? WHERE id = ?",
               {plate.type(), plate.name(), plate.first_side(), plate.second_side(), plate.id()}));
  // SQLite counts a matched row even when its values stay the same, so zero means that no plate
  // has this id.
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

// Reading and deleting in one transaction makes the result the plate exactly as it was removed,
// including the printer it lay on.
base::Result<v1::BuildPlate> PrintersArea::RemoveBuildPlate(const base::Context& ctx, std::string_view id) {
  v1::BuildPlate was;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    auto p = TARVO_TRY(readBuildPlate(t, ctx, id));
    was = std::move(p);
    TARVO_TRY(t.exec(ctx, "DELETE FROM build_plates WHERE id = ?", {id}));
    return base::ok();
  }));
  return was;
}

// Puts a plate on a printer, or clears the printer when plateId is empty. The result tells what
// lay there before and which printer the plate came from, which may be this same one.
base::Result<BuildPlatePut> PrintersArea::PutBuildPlate(const base::Context& ctx, std::string_view printerId,
                                                 std::string_view plateId, v1::BuildPlateSide side) {
  BuildPlatePut put;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    // Read only to see that the printer exists; ErrNotFound here ends the transaction before
    // anything changes.
    TARVO_TRY(t.queryRow(ctx, "SELECT 1 FROM printers WHERE id = ?", {printerId}, [](const Row&) {}));
    auto before = TARVO_TRY(printerBuildPlate(t, ctx, printerId));
    put.Before = std::move(before);
    constexpr std::string_view takeOff =
        "UPDATE build_plates SET printer_id = '', side_up = ?, put_on_at = 0 WHERE printer_id = ?";
    // Clearing a printer that has no plate updates no row and still succeeds; From keeps its
    // default.
    if (plateId.empty()) {
      TARVO_TRY(t.exec(ctx, takeOff, {v1::BUILD_PLATE_SIDE_UNSPECIFIED, printerId}));
      return base::ok();
    }
    auto plate = TARVO_TRY(readBuildPlate(t, ctx, plateId));
    put.From = plate.printer_id();
    bool here = plate.printer_id() == printerId;
    if (side == v1::BUILD_PLATE_SIDE_UNSPECIFIED) {
      // With no side named, a plate already here keeps the side it shows, and a plate from
      // elsewhere starts with its first side up.
      side = here && plate.side_up() != v1::BUILD_PLATE_SIDE_UNSPECIFIED ? plate.side_up() : v1::BUILD_PLATE_SIDE_FIRST;
    }
    // Leaving here keeps the old put_on_at, so repeating a call does not restart the time. Turning
    // the plate over goes on through both updates and gets a new time.
    if (here && plate.side_up() == side) return base::ok();
    // Empty the printer first, so that one plate per printer holds at every statement.
    TARVO_TRY(t.exec(ctx, takeOff, {v1::BUILD_PLATE_SIDE_UNSPECIFIED, printerId}));
    // The printer is a column of the plate's own row, so this also takes the plate off the printer
    // it came from.
    TARVO_TRY(t.exec(ctx, "UPDATE build_plates SET printer_id = ?, side_up = ?, put_on_at = ? WHERE id = ?",
                     {printerId, side, Now(), plateId}));
    return base::ok();
  }));
  return put;
}

base::Result<std::optional<v1::BuildPlateOn>> PrintersArea::PrinterBuildPlate(const base::Context& ctx,
                                                                       std::string_view printerId) {
  return printerBuildPlate(db_, ctx, printerId);
}

// Copies the plate's values into the job, so later edits or removal of the plate do not alter the
// job's record. No plate clears the columns through an empty message. An unknown job is not
// reported.
base::Status PrintersArea::SetJobBuildPlate(const base::Context& ctx, std::string_view jobId,
                                     const std::optional<v1::BuildPlateOn>& plate) {
  v1::BuildPlateOn on = plate.value_or(v1::BuildPlateOn());
  TARVO_TRY(db_.exec(ctx,
                     "UPDATE jobs SET build_plate_id = ?, build_plate_type = ?, build_plate_name = ?, "
                     "build_plate_side = ?, build_plate_side_name = ? WHERE id = ?",
                     {on.id(), on.type(), on.name(), static_cast<int>(on.side()), on.side_name(), jobId}));
  return base::ok();
}

}  // namespace tarvo::store
