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

// The printers of the log, last first: each step one seek in the index, so that
// the statistics of a window read each printer's part of it, not the whole log.
inline constexpr std::string_view kStatPrinters =
    "WITH RECURSIVE p(id) AS (SELECT MAX(printer_id) FROM printer_events "
    "UNION ALL SELECT (SELECT MAX(printer_id) FROM printer_events WHERE printer_id < p.id) FROM p "
    "WHERE p.id IS NOT NULL) SELECT id FROM p WHERE id IS NOT NULL";
// A printer's event logged last before a time in each group of kinds: state,
// plate, and online with offline as one. Each is read back from the printer's
// newest of that kind, so it costs what came after the time, not the log before.
inline constexpr std::string_view kStatEventsBefore =
    "SELECT printer_id, at, kind, text FROM printer_events WHERE id IN ("
    "(SELECT MAX(id) FROM printer_events WHERE printer_id = ?1 AND kind = 'state' AND at < ?2), "
    "(SELECT MAX(id) FROM printer_events WHERE printer_id = ?1 AND kind = 'plate' AND at < ?2), "
    "MAX(IFNULL((SELECT MAX(id) FROM printer_events WHERE printer_id = ?1 AND kind = 'online' AND at < ?2), 0), "
    "IFNULL((SELECT MAX(id) FROM printer_events WHERE printer_id = ?1 AND kind = 'offline' AND at < ?2), 0))) "
    "ORDER BY at, id";
// A printer's events of a window in time: the index (printer_id, at DESC, id DESC)
// read backwards over the window gives them in order with no sort.
inline constexpr std::string_view kStatEventsBetween =
    "SELECT printer_id, at, kind, text FROM printer_events WHERE printer_id = ? AND at >= ? AND at < ? "
    "AND kind IN ('state', 'online', 'offline', 'plate', 'error', 'reading') ORDER BY at, id";
// Ended jobs that started in a window, with their slices' summaries; the states
// are bound (succeeded, failed, canceled). The window is the one range read:
// one lower bound (with "started_at > 0" beside it the plan took that one and
// read every print before the window), and the states kept out of the index
// choice by "+", since nearly every print of a long history has ended.
inline constexpr std::string_view kStatJobs =
    "SELECT j.printer_id, j.state, j.queued_at, j.started_at, j.ended_at, j.percent, j.external, "
    "IFNULL(s.summary, '') AS summary FROM jobs j LEFT JOIN slices s ON s.id = j.slice_id "
    "WHERE j.started_at >= MAX(?, 1) AND j.started_at < ? AND +j.state IN (?, ?, ?) "
    "ORDER BY j.started_at";

// Each listed bed's print state (the listing's condition follows): seeks in its
// jobs by state and by start, and its kept count of successes, so that no ended
// print is read.
inline constexpr auto kBedActive =
    sqltext::list<v1::JOB_STATE_STARTING, v1::JOB_STATE_PRINTING, v1::JOB_STATE_PAUSED>();
inline constexpr auto kBedStates =
    "SELECT b.id AS bed_id, (SELECT COUNT(*) FROM jobs j WHERE j.bed_id = b.id AND j.state = " +
    sqltext::num<v1::JOB_STATE_QUEUED>() +
    ") AS queued, (SELECT COUNT(*) FROM jobs j WHERE j.bed_id = b.id AND j.state IN (" + kBedActive +
    ")) AS active, (SELECT IFNULL(MAX(j.bed_version), 0) FROM jobs j WHERE j.bed_id = b.id AND j.state IN (" +
    kBedActive +
    ")) AS printing_version, IFNULL((SELECT c.printed FROM bed_printed c WHERE c.bed_id = b.id), 0) AS printed, "
    "IFNULL((SELECT j.started_at FROM jobs j WHERE j.bed_id = b.id AND j.started_at > 0 "
    "ORDER BY j.started_at DESC LIMIT 1), 0) AS latest_start, "
    "IFNULL((SELECT j.state FROM jobs j WHERE j.bed_id = b.id AND j.started_at > 0 "
    "ORDER BY j.started_at DESC LIMIT 1), 0) AS latest_state, "
    "EXISTS (SELECT 1 FROM jobs j WHERE j.bed_id = b.id AND NOT (j.state = " +
    sqltext::num<v1::JOB_STATE_CANCELED>() + " AND j.started_at = 0)) AS any_job FROM beds b ";
inline constexpr auto kBedStatesOfOne = kBedStates + "WHERE b.deleted_at = 0 AND b.id = ?";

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
    {"statistics printers", kStatPrinters, "printer_events_by_printer", false},
    {"statistics standing", kStatEventsBefore, "printer_events_kind", false},
    {"statistics prints", kStatJobs, "jobs_started", true},
    {"a bed's jobs by state", kBedStatesOfOne, "jobs_bed_state", false},
    {"a bed's last print", kBedStatesOfOne, "jobs_bed_started", false},
};

}  // namespace tarvo::store::hot
