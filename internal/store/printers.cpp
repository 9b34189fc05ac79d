// Printers as agents hold them, their plate marks and their event log.
#include <cctype>

#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {
namespace {

// Reads and changes printers, together with their plate marks and event log. A printer is read in
// two steps: scanPrinter fills the row from the printers table, then plateOf adds the last plate
// mark, the changer and the build plate through further queries. SetBroken and MarkPlate change
// the printer and write its event in one transaction, while the plain settings go through
// updatePrinter as single statements. addEvent takes a Queryer, so it serves both inside a
// transaction and directly on the connection.
constexpr std::string_view kPrinterColumns =
    "id, name, named, model, agent, plate_clear, plate_changed_at, control_allowed, first_seen_at, broken_note, "
    "broken_at, broken_by, codes_aside";

// A time every event precedes.
constexpr int64_t kNoBefore = int64_t{1} << 62;

PrinterRow scanPrinter(const Row& row) {
  PrinterRow p;
  p.ID = row.text("id");
  p.Name = row.text("name");
  p.Named = row.integer("named") == 1;
  p.Model = row.text("model");
  p.Agent = row.text("agent");
  p.PlateClear = row.integer("plate_clear") == 1;
  p.PlateChangedAt = row.integer("plate_changed_at");
  p.ControlAllowed = row.integer("control_allowed") == 1;
  p.FirstSeenAt = row.integer("first_seen_at");
  // The time is what says a printer is broken: with broken_at at 0 the note and the name are
  // ignored and Broken stays unset.
  if (row.integer("broken_at") > 0) {
    v1::Broken b;
    b.set_note(row.text("broken_note"));
    b.set_at(row.integer("broken_at"));
    b.set_by(row.text("broken_by"));
    p.Broken = std::move(b);
  }
  // Splits at white space, the reverse of the joining in SetCodesAside. "A1  B2 " gives A1 (0 to
  // 2) and B2 (4 to 6). The casts matter because isspace is undefined for negative char values.
  std::string codes = row.text("codes_aside");
  size_t i = 0;
  while (i < codes.size()) {
    while (i < codes.size() && std::isspace(static_cast<unsigned char>(codes[i]))) i++;
    size_t j = i;
    while (j < codes.size() && !std::isspace(static_cast<unsigned char>(codes[j]))) j++;
    // After trailing white space both indexes stand at the end, and without this test an empty
    // code would be added.
    if (j > i) p.CodesAside.push_back(codes.substr(i, j - i));
    i = j;
  }
  return p;
}

base::Result<std::optional<v1::PlateMark>> lastPlateMark(Queryer& q, const base::Context& ctx,
                                                         std::string_view printerId) {
  v1::PlateMark m;
  // rowid breaks ties of one millisecond: the mark inserted last wins.
  auto r = q.queryRow(ctx, hot::kLastPlateMark, {printerId}, [&](const Row& row) {
    m.set_id(row.text("id"));
    m.set_clear(row.integer("clear") == 1);
    m.set_by(row.text("said_by"));
    m.set_how(row.text("how"));
    m.set_note(row.text("note"));
    m.set_frame_sha256(row.text("frame_sha256"));
    m.set_at(row.integer("at"));
  });
  if (!r) {
    // A printer that was never marked gives an empty optional, so callers can tell it from a read
    // that failed.
    if (base::is(r.error(), ErrNotFound)) return std::optional<v1::PlateMark>();
    return base::fail(r.error());
  }
  return std::optional<v1::PlateMark>(std::move(m));
}

// Needs p.ID to be set, since all three lookups go by it. The first one that fails ends the read
// of the printer, while a missing changer just leaves p.Changer as it was.
base::Status plateOf(Queryer& q, const base::Context& ctx, PrinterRow& p) {
  auto mark = TARVO_TRY(lastPlateMark(q, ctx, p.ID));
  p.PlateMark = std::move(mark);
  auto changer = TARVO_TRY(printerChanger(q, ctx, p.ID));
  if (changer) p.Changer = std::move(changer->Changer);
  auto plate = TARVO_TRY(printerBuildPlate(q, ctx, p.ID));
  p.BuildPlate = std::move(plate);
  return base::ok();
}

// The caller passes the time, so that an event can carry the same one as the change it records.
base::Status addEvent(Queryer& q, const base::Context& ctx, std::string_view printerId, int64_t at,
                      std::string_view kind, std::string_view text, std::string_view by, std::string_view jobId) {
  TARVO_TRY(q.exec(ctx, "INSERT INTO printer_events (printer_id, at, kind, text, by, job_id) VALUES (?, ?, ?, ?, ?, ?)",
                   {printerId, at, kind, text, by, jobId}));
  return base::ok();
}

// The settings a person or the server changes on a printer, each one fixed statement.
enum class PrinterUpdate { Remove, Rename, Control, CodesAside };
// PrinterUpdate's values index this array, so both must keep the same order. In each statement the
// new value is bound first and the id last.
constexpr std::string_view kPrinterUpdates[] = {
    "UPDATE printers SET removed_at = ? WHERE id = ?",
    "UPDATE printers SET name = ?, named = 1 WHERE id = ?",
    "UPDATE printers SET control_allowed = ? WHERE id = ?",
    "UPDATE printers SET codes_aside = ? WHERE id = ?",
};

base::Status updatePrinter(Queryer& q, const base::Context& ctx, PrinterUpdate which, Args args) {
  auto r = TARVO_TRY(q.exec(ctx, kPrinterUpdates[static_cast<int>(which)], args));
  // SQLite counts the rows an UPDATE matches, even when the value stays the same. Zero therefore
  // means an unknown id, and setting a value twice is no error.
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

}  // namespace

base::Result<std::vector<PrinterRow>> PrintersArea::Printers(const base::Context& ctx) {
  std::vector<PrinterRow> out;
  // Removed printers keep their row and are only filtered out here. NOCASE ignores case for ASCII
  // letters alone.
  TARVO_TRY(db_.query(
      ctx, fmt::format("SELECT {} FROM printers WHERE removed_at = 0 ORDER BY name COLLATE NOCASE", kPrinterColumns),
      {}, [&](const Row& row) {
        out.push_back(scanPrinter(row));
        return base::ok();
      }));
  // The list is read and closed before the per-printer reads run.
  for (auto& p : out) {
    TARVO_TRY(plateOf(db_, ctx, p));
  }
  return out;
}

base::Result<PrinterRow> PrintersArea::Printer(const base::Context& ctx, std::string_view id) {
  PrinterRow p;
  // No filter on removed_at, so a removed printer can still be read by its id.
  TARVO_TRY(db_.queryRow(ctx, fmt::format("SELECT {} FROM printers WHERE id = ?", kPrinterColumns), {id},
                         [&](const Row& row) { p = scanPrinter(row); }));
  TARVO_TRY(plateOf(db_, ctx, p));
  return p;
}

base::Result<PrinterRow> PrintersArea::SeePrinter(const base::Context& ctx, std::string_view id, std::string_view name,
                                           std::string_view model, std::string_view agent) {
  // On a known id, a name given by a person stays: a printer renamed "Left" and reported as
  // "unit-3" is still "Left". Empty names and models do not erase stored ones, the agent is
  // replaced each time, and a removed printer returns to the list. first_seen_at is not in the
  // update, so it keeps its first value.
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO printers (id, name, model, agent, first_seen_at) VALUES (?, ?, ?, ?, ?) "
                     "ON CONFLICT(id) DO UPDATE SET "
                     "name = CASE WHEN named = 1 OR excluded.name = '' THEN name ELSE excluded.name END, "
                     "model = CASE WHEN excluded.model = '' THEN model ELSE excluded.model END, "
                     "agent = excluded.agent, removed_at = 0",
                     {id, name, model, agent, Now()}));
  return Printer(ctx, id);
}

base::Status PrintersArea::RemovePrinter(const base::Context& ctx, std::string_view id) {
  // Only sets the time of removal, so the row remains and SeePrinter can bring the printer back
  // with its settings.
  return updatePrinter(db_, ctx, PrinterUpdate::Remove, {Now(), id});
}

base::Status PrintersArea::RenamePrinter(const base::Context& ctx, std::string_view id, std::string_view name) {
  // The statement also sets named, which stops SeePrinter from replacing this name with the
  // reported one.
  return updatePrinter(db_, ctx, PrinterUpdate::Rename, {name, id});
}

base::Status PrintersArea::SetControlAllowed(const base::Context& ctx, std::string_view id, bool allowed) {
  return updatePrinter(db_, ctx, PrinterUpdate::Control, {allowed ? 1 : 0, id});
}

base::Status PrintersArea::SetCodesAside(const base::Context& ctx, std::string_view id,
                                  const std::vector<std::string>& codes) {
  std::string joined;
  // The space is the separator, so a code must not contain white space: "A 1" would be read back
  // as two codes. An empty list stores an empty string, which clears the codes.
  for (const auto& c : codes) {
    if (!joined.empty()) joined += ' ';
    joined += c;
  }
  return updatePrinter(db_, ctx, PrinterUpdate::CodesAside, {joined, id});
}

base::Status PrintersArea::SetBroken(const base::Context& ctx, std::string_view id, bool broken, std::string_view note,
                              std::string_view by) {
  // Taken once, so that broken_at and the event's time are equal.
  int64_t now = Now();
  std::string text = broken ? "marked broken" : "marked mended";
  // With the note "fan stuck" the line in the log reads "marked broken: fan stuck".
  if (!note.empty()) text += ": " + std::string(note);
  // The mark and its event go together: a mark without its line in the log
  // would be a change nobody can trace.
  return tx(ctx, [&](Tx& t) -> base::Status {
    auto r = TARVO_TRY(
        broken ? t.exec(ctx, "UPDATE printers SET broken_note = ?, broken_at = ?, broken_by = ? WHERE id = ?",
                        {note, now, by, id})
               : t.exec(ctx, "UPDATE printers SET broken_note = '', broken_at = 0, broken_by = '' WHERE id = ?", {id}));
    // Leaving before addEvent keeps an unknown printer from getting a line in the log.
    if (r.rowsAffected == 0) return base::fail(ErrNotFound);
    return addEvent(t, ctx, id, now, broken ? "broken" : "mended", text, by, "");
  });
}

base::Status PrintersArea::MarkPlate(const base::Context& ctx, std::string_view printerId, v1::PlateMark& mark) {
  // The id and time are written into the caller's mark, replacing what it held, so the caller sees
  // them after the call.
  mark.set_id(uid::ID());
  mark.set_at(Now());
  std::string text = mark.clear() ? "plate clear" : "plate not clear";
  // A mark that is not clear, with how "camera" and the note "part left", reads "plate not clear
  // (camera): part left".
  if (!mark.how().empty()) text += " (" + mark.how() + ")";
  if (!mark.note().empty()) text += ": " + mark.note();
  return tx(ctx, [&](Tx& t) -> base::Status {
    // The printer goes first, so an unknown id ends the work before a mark is inserted.
    // plate_changed_at moves with every mark, even when the plate's state stays the same.
    auto u = TARVO_TRY(t.exec(ctx, "UPDATE printers SET plate_clear = ?, plate_changed_at = ? WHERE id = ?",
                              {mark.clear() ? 1 : 0, mark.at(), printerId}));
    if (u.rowsAffected == 0) return base::fail(ErrNotFound);
    TARVO_TRY(t.exec(ctx,
                     "INSERT INTO plate_marks (id, printer_id, clear, said_by, how, note, frame_sha256, at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     {mark.id(), printerId, mark.clear() ? 1 : 0, mark.by(), mark.how(), mark.note(),
                      mark.frame_sha256(), mark.at()}));
    return addEvent(t, ctx, printerId, mark.at(), "plate", text, mark.by(), "");
  });
}

base::Result<std::optional<v1::PlateMark>> PrintersArea::LastPlateMark(const base::Context& ctx,
                                                                 std::string_view printerId) {
  return lastPlateMark(db_, ctx, printerId);
}

base::Status PrintersArea::AddPrinterEvent(const base::Context& ctx, const v1::PrinterEvent& ev, std::string_view printerId) {
  // An event without a time of its own, marked by 0, is logged as happening now.
  return addEvent(db_, ctx, printerId, ev.at() != 0 ? ev.at() : Now(), ev.kind(), ev.text(), ev.by(), ev.job_id());
}

base::Result<std::pair<std::vector<v1::PrinterEvent>, bool>> PrintersArea::PrinterEvents(
    const base::Context& ctx, std::string_view printerId, int64_t before, int limit,
    std::span<const std::string> kinds) {
  // The bound is exclusive, so passing the time of the oldest event received asks for earlier
  // ones. Zero or less starts from the newest.
  if (before <= 0) before = kNoBefore;
  // Below 1 nothing could be returned while more would be said to remain.
  if (limit < 1) limit = 1;
  // The order follows the placeholders: printer, time, then the kinds if there are some, and the
  // limit last.
  std::vector<Arg> args{printerId, before};
  std::string sql(hot::kPrinterEventsPage);
  if (!kinds.empty()) {
    sql = fmt::format(
        "SELECT at, kind, text, by, job_id FROM printer_events WHERE printer_id = ? AND at < ? AND kind IN ({}) "
        "ORDER BY at DESC, id DESC LIMIT ?",
        placeholders(kinds.size()));
    for (const auto& k : kinds) args.emplace_back(k);
  }
  // One row more than asked for shows whether others remain. With a limit of 50, 51 rows mean more
  // and the last is dropped, while 50 mean the end. Widening before adding keeps the largest int
  // from overflowing.
  args.emplace_back(int64_t{limit} + 1);
  std::vector<v1::PrinterEvent> out;
  TARVO_TRY(db_.query(ctx, sql, args, [&](const Row& row) {
    v1::PrinterEvent e;
    e.set_at(row.integer("at"));
    e.set_kind(row.text("kind"));
    e.set_text(row.text("text"));
    e.set_by(row.text("by"));
    e.set_job_id(row.text("job_id"));
    out.push_back(std::move(e));
    return base::ok();
  }));
  bool more = out.size() > static_cast<size_t>(limit);
  if (more) out.resize(static_cast<size_t>(limit));
  return std::pair{std::move(out), more};
}

}  // namespace tarvo::store
