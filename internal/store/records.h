// Records the printer, slice and library operations of the Store hand back, and
// the small helpers they share. Records that hold messages are in rows.h, so
// that this header stays free of the generated one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/sql.h"

namespace google::protobuf {
class Message;
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace tarvo::v1 {
enum FileKind : int;
class PartBadge;
class Revision;
class SliceObject;
}  // namespace tarvo::v1

namespace tarvo::store {

// How a slice is found again: the hash of what it is made from and the
// identity of the slicer set-up that made it ("" when not recorded).
struct SliceKey {
  std::string Key;
  std::string Slicer;
};

// A waiting slice its bed no longer points to.
struct OffBedSlice {
  std::string ID;
  std::string BedID;
  bool BedGone = false;
};

// A failed slice that a live bed still points to.
struct FailedSlice {
  std::string ID;
  std::string BedID;
  std::string Error;
  int64_t At = 0;
};

// The error a slice no bed wanted any more is finished with.
inline constexpr std::string_view kDroppedError = "dropped: its bed changed or was deleted before this was sliced";

// The part badges of a finished slice, made from its objects.
std::vector<v1::PartBadge> partBadges(const google::protobuf::RepeatedPtrField<v1::SliceObject>& objects);

// A slice's stored objects; text that does not parse as a whole gives the
// objects that do.
void decodeObjects(std::string_view text, google::protobuf::RepeatedPtrField<v1::SliceObject>& out);

// Reads a stored message; text that does not parse as a whole gives the
// members that do (false when nothing could be read).
bool readWhatCan(std::string_view text, google::protobuf::Message& out);

// An alert of a print check that still waits for its answer.
struct OpenAlert {
  std::string CheckID;
  std::string JobID;
  std::string AlertID;
};

// One printer event as the statistics need it.
struct StatEvent {
  std::string PrinterID;
  int64_t At = 0;
  std::string Kind;
  std::string Text;
};

// The same read in place: its texts last until the next row.
struct StatEventView {
  std::string_view PrinterID;
  int64_t At = 0;
  std::string_view Kind;
  std::string_view Text;
};

// What lists library entries.
struct EntryFilter {
  std::string Text;  // part of the path, taken literally
  bool IncludeGone = false;
  std::vector<std::string> Tags;
  std::string AddedBy;
  bool Onshape = false;
  bool Updates = false;
};

// A library revision waiting for a worker to measure it.
struct DeriveWork {
  std::string RevisionID;
  std::string EntryID;
  std::string SHA256;
  std::string Name;
  v1::FileKind Kind{};
  int64_t At = 0;
};

// A newest revision whose deriving failed.
struct FailedDerive {
  std::string RevisionID;
  std::string EntryID;
  std::string Name;
  std::string Error;
  int64_t At = 0;
};

// A revision whose registry answer changed.
struct RegistrationChange {
  std::string RevisionID;
  std::string EntryID;
  bool Cuts = false;  // what its copies cut changed
};

// The revision columns every revision reader selects, of revisions as "r".
// Named apart from the columns of a table they are joined with; the registry
// state comes from revision_registry joined as rr.
inline constexpr std::string_view kRevisionColumns =
    "r.id AS rev_id, r.entry_id AS rev_entry_id, r.number AS rev_number, r.sha256 AS rev_sha256, "
    "r.size AS rev_size, r.created_at AS rev_created_at, r.modified_at AS rev_modified_at, "
    "r.onshape AS rev_onshape, r.mesh AS rev_mesh, r.thumbnail_sha256 AS rev_thumbnail_sha256, "
    "r.preview_sha256 AS rev_preview_sha256, r.derive_state AS rev_derive_state, "
    "r.derive_error AS rev_derive_error, r.fields AS rev_fields, IFNULL(rr.state, '') AS rev_registration";
// Reads a row holding kRevisionColumns.
v1::Revision scanRevision(const Row& row);

// The kind of a file by its name.
v1::FileKind FileKindOf(std::string_view name);
// A path inside its folder: "\" as "/", empty and "." segments dropped; ".."
// and nothing left are errors.
base::Result<std::string> cleanPath(std::string_view path);
// A name with no slashes, trimmed; the fallback when nothing usable is left.
std::string safeName(std::string_view name, std::string_view fallback);
// The path, or "stem N.ext" with the first N from 2 that no entry of the folder has.
base::Result<std::string> uniquePath(Queryer& q, const base::Context& ctx, std::string_view folderId,
                                     std::string_view path);
// The hashes of the list that the blob index does not hold, each once, in order.
base::Result<std::vector<std::string>> missingBlobs(Queryer& q, const base::Context& ctx,
                                                    std::span<const std::string> hashes);
// Sets the given fields of a revision, keeping the others.
base::Status mergeFields(Queryer& q, const base::Context& ctx, std::string_view revisionId,
                         const std::map<std::string, std::string>& fields);

}  // namespace tarvo::store
