// The statements that run on every pass of the server, kept here so that a
// test can hold each of them to its index.
#pragma once

#include <string_view>

#include "internal/store/enumsql.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store::hot {

inline constexpr std::string_view kSliceByKey =
    "SELECT id FROM slices WHERE key = ? AND key != '' AND (slicer = ? OR slicer = '') "
    "ORDER BY created_at DESC, rowid DESC LIMIT 1";
inline constexpr std::string_view kInstancesOfSlice =
    "SELECT uid, slice_id, revision_id, copy, engraved_sha256, mark FROM instances "
    "WHERE slice_id = ? ORDER BY revision_id, copy";
inline constexpr std::string_view kInstanceOfUid =
    "SELECT uid, slice_id, revision_id, copy, engraved_sha256, mark FROM instances "
    "WHERE uid = ? ORDER BY EXISTS (SELECT 1 FROM jobs j WHERE j.slice_id = instances.slice_id) DESC, "
    "(SELECT s.created_at FROM slices s WHERE s.id = instances.slice_id) DESC LIMIT 1";
inline constexpr std::string_view kPrinterEventsPage =
    "SELECT at, kind, text, by, job_id FROM printer_events WHERE printer_id = ? AND at < ? "
    "ORDER BY at DESC, id DESC LIMIT ?";
inline constexpr std::string_view kLastPlateMark =
    "SELECT id, clear, said_by, how, note, frame_sha256, at FROM plate_marks "
    "WHERE printer_id = ? ORDER BY at DESC, rowid DESC LIMIT 1";
inline constexpr auto kPendingDerivesText =
    "SELECT r.id, r.entry_id, r.sha256, e.name, e.kind, r.created_at FROM revisions r "
    "JOIN entries e ON e.id = r.entry_id WHERE r.derive_state = " + sqltext::num<v1::DERIVE_STATE_PENDING>() +
    " ORDER BY r.created_at LIMIT ?";
inline constexpr std::string_view kPendingDerives = kPendingDerivesText;
inline constexpr std::string_view kOpenNotifications =
    "SELECT id FROM notifications WHERE state = 'open' AND expires_at > 0 AND expires_at <= ?";
inline constexpr std::string_view kFrames =
    "SELECT at, layer, percent, sha256 FROM (SELECT at, layer, percent, sha256 FROM frames "
    "WHERE job_id = ? ORDER BY at DESC LIMIT ?) ORDER BY at";
inline constexpr std::string_view kTelemetry =
    "SELECT at, source, kind, what, ms, code, message FROM telemetry WHERE at >= ? "
    "ORDER BY at DESC, id DESC LIMIT ?";

// Copies whose uid holds a text: one per uid, the printed or newest first.
inline constexpr auto kSearchUidsText =
    "WITH hits AS (SELECT uid, slice_id, revision_id, copy FROM instances WHERE instr(uid, ?) > 0), "
    "prints AS (SELECT slice_id, printer_id, state, started_at, "
    "  ROW_NUMBER() OVER (PARTITION BY slice_id ORDER BY started_at DESC) AS n "
    "  FROM jobs WHERE slice_id IN (SELECT slice_id FROM hits)), "
    "picked AS (SELECT h.uid, h.copy, e.id AS entry_id, e.name, r.thumbnail_sha256, h.slice_id, "
    "  p.printer_id, p.state, p.started_at, s.created_at, "
    "  ROW_NUMBER() OVER (PARTITION BY h.uid ORDER BY p.slice_id IS NOT NULL DESC, s.created_at DESC) AS n "
    "  FROM hits h JOIN revisions r ON r.id = h.revision_id JOIN entries e ON e.id = r.entry_id "
    "  JOIN slices s ON s.id = h.slice_id LEFT JOIN prints p ON p.slice_id = h.slice_id AND p.n = 1) "
    "SELECT uid, copy, entry_id, name, thumbnail_sha256, slice_id, IFNULL(printer_id, '') AS printer_id, "
    "IFNULL(state, " +
    sqltext::num<v1::JOB_STATE_UNSPECIFIED>() +
    ") AS state, "
    "IFNULL(started_at, 0) AS started_at FROM picked WHERE n = 1 "
    "ORDER BY instr(uid, ?) = 1 DESC, created_at DESC, copy LIMIT ?";
inline constexpr std::string_view kSearchUids = kSearchUidsText;

inline constexpr std::string_view kStatEventsBefore =
    // The event logged last of each printer's group of kinds: state, plate,
    // and online with offline as one.
    "SELECT printer_id, at, kind, text FROM printer_events WHERE id IN ("
    "SELECT MAX(id) FROM printer_events WHERE at < ? AND kind IN ('state', 'online', 'offline', 'plate') "
    "GROUP BY printer_id, CASE kind WHEN 'offline' THEN 'online' ELSE kind END) "
    "ORDER BY printer_id, at, id";
// Printer by printer, in time within each: the printers in descending order, so
// that the index (printer_id, at DESC, id DESC) read backwards gives the rows in
// order with no sort, which would grow faster than the log.
inline constexpr std::string_view kStatEventsBetween =
    "SELECT printer_id, at, kind, text FROM printer_events WHERE at >= ? AND at < ? "
    "AND kind IN ('state', 'online', 'offline', 'plate', 'error', 'reading') ORDER BY printer_id DESC, at, id";
// Ended jobs that started in a window, with their slices' summaries; the states
// are bound (succeeded, failed, canceled).
inline constexpr std::string_view kStatJobs =
    "SELECT j.printer_id, j.state, j.queued_at, j.started_at, j.ended_at, j.percent, j.external, "
    "IFNULL(s.summary, '') AS summary FROM jobs j LEFT JOIN slices s ON s.id = j.slice_id "
    "WHERE j.started_at > 0 AND j.started_at >= ? AND j.started_at < ? AND j.state IN (?, ?, ?) "
    "ORDER BY j.started_at";

struct Statement {
  std::string_view name;
  std::string_view sql;
  std::string_view index;  // the index its plan must use
  bool ordered;            // rows come in index order, with no sorting of a long list
};

inline constexpr Statement kStatements[] = {
    {"slice by key", kSliceByKey, "slices_key", false},
    {"instances of a slice", kInstancesOfSlice, "instances_slice", false},
    {"instance of a uid", kInstanceOfUid, "instances_uid", false},
    {"printer log page", kPrinterEventsPage, "printer_events_by_printer", true},
    {"last plate mark", kLastPlateMark, "plate_marks_printer", true},
    {"pending derives", kPendingDerives, "revisions_derive", false},
    {"notifications due", kOpenNotifications, "notifications_open", false},
    {"frames of a job", kFrames, "frames_job", false},
    {"telemetry", kTelemetry, "telemetry_at", true},
    {"statistics events", kStatEventsBetween, "printer_events_by_printer", true},
};

}  // namespace tarvo::store::hot
