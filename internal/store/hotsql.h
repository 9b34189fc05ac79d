// The statements that run on every pass of the server, kept here so that a
// test can hold each of them to its index.
#pragma once

#include <string_view>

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
inline constexpr std::string_view kPendingDerives =
    "SELECT r.id, r.entry_id, r.sha256, e.name, e.kind, r.created_at FROM revisions r "
    "JOIN entries e ON e.id = r.entry_id WHERE r.derive_state = 1 ORDER BY r.created_at LIMIT ?";
inline constexpr std::string_view kOpenNotifications =
    "SELECT id FROM notifications WHERE state = 'open' AND expires_at > 0 AND expires_at <= ?";
inline constexpr std::string_view kFrames =
    "SELECT at, layer, percent, sha256 FROM (SELECT at, layer, percent, sha256 FROM frames "
    "WHERE job_id = ? ORDER BY at DESC LIMIT ?) ORDER BY at";
inline constexpr std::string_view kTelemetry =
    "SELECT at, source, kind, what, ms, code, message FROM telemetry WHERE at >= ? "
    "ORDER BY at DESC, id DESC LIMIT ?";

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
};

}  // namespace tarvo::store::hot
