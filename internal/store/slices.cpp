// Slices, their copies and sources, the finished-slice cache and the uid search.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {
namespace {

// Finished slices kept at most; the cache is emptied whole when full.
constexpr size_t kFinishedCap = 4096;

// Every column that scanSlice reads by name must be listed here. key and slicer, which CreateSlice
// also writes, don't come back in a Slice.
constexpr std::string_view kSliceColumns =
    "id, name, state, error, warning, settings, objects, created_at, finished_at, output_sha256, "
    "thumbnail_sha256, summary, bed_id";

// A repeated field can't be serialised alone, so it travels inside an otherwise empty Slice;
// decodeObjects unwraps the same shape.
std::string encodeObjects(const google::protobuf::RepeatedPtrField<v1::SliceObject>& objects) {
  v1::Slice only;
  *only.mutable_objects() = objects;
  return Core::encode(only);
}

// Leaves the instances out, as they live in their own table; fillInstances adds them.
v1::Slice scanSlice(const Row& row) {
  v1::Slice s;
  s.set_id(row.text("id"));
  s.set_name(row.text("name"));
  s.set_state(static_cast<v1::SliceState>(row.integer("state")));
  s.set_error(row.text("error"));
  s.set_warning(row.text("warning"));
  if (v1::SliceSettings st; wire::fromStoreText(row.text("settings"), st)) *s.mutable_settings() = std::move(st);
  decodeObjects(row.text("objects"), *s.mutable_objects());
  s.set_created_at(row.integer("created_at"));
  s.set_finished_at(row.integer("finished_at"));
  s.set_output_sha256(row.text("output_sha256"));
  s.set_thumbnail_sha256(row.text("thumbnail_sha256"));
  if (v1::SliceSummary sum; wire::fromStoreText(row.text("summary"), sum)) *s.mutable_summary() = std::move(sum);
  s.set_bed_id(row.text("bed_id"));
  return s;
}

bool finished(v1::SliceState st) { return st == v1::SLICE_STATE_READY || st == v1::SLICE_STATE_FAILED; }

// The conditions the instance reader takes; only these become SQL text.
enum class InstancesOf { Slice, Uid };
// Indexed by the InstancesOf value, so the order must match the enum.
constexpr std::string_view kInstanceReads[] = {hot::kInstancesOfSlice, hot::kInstanceOfUid};

base::Result<std::vector<v1::Instance>> instances(Queryer& q, const base::Context& ctx, InstancesOf which,
                                                  Args args) {
  std::vector<v1::Instance> out;
  TARVO_TRY(q.query(ctx, kInstanceReads[static_cast<int>(which)], args, [&](const Row& row) {
    v1::Instance in;
    in.set_uid(row.text("uid"));
    in.set_slice_id(row.text("slice_id"));
    in.set_revision_id(row.text("revision_id"));
    in.set_copy(static_cast<int32_t>(row.integer("copy")));
    in.set_engraved_sha256(row.text("engraved_sha256"));
    if (v1::EngraveMark m; wire::fromStoreText(row.text("mark"), m)) *in.mutable_mark() = std::move(m);
    out.push_back(std::move(in));
    return base::ok();
  }));
  return out;
}

// Appends, so s must arrive with its id set and no instances yet.
base::Status fillInstances(Queryer& q, const base::Context& ctx, v1::Slice& s) {
  auto ins = TARVO_TRY(instances(q, ctx, InstancesOf::Slice, {s.id()}));
  for (auto& in : ins) *s.add_instances() = std::move(in);
  return base::ok();
}

}  // namespace

// Reads the text whole first and, if that fails, object by object, so one bad object costs just
// itself: of three with a bad second, the first and third remain. Unusable text leaves out empty.
void decodeObjects(std::string_view text, google::protobuf::RepeatedPtrField<v1::SliceObject>& out) {
  out.Clear();
  if (text.empty()) return;
  v1::Slice whole;
  if (wire::fromStoreText(text, whole)) {
    out.Swap(whole.mutable_objects());
    return;
  }
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  // contains() has to come before operator[], which would insert a null under a missing key in a
  // non-const object.
  if (j.is_discarded() || !j.is_object() || !j.contains("objects") || !j["objects"].is_array()) return;
  for (const auto& o : j["objects"]) {
    v1::SliceObject obj;
    if (wire::fromJson(o.dump(), obj)) *out.Add() = std::move(obj);
  }
}

// Salvages a message when the whole text doesn't parse: each top-level key is tried as an object
// of its own, and those that parse are merged into out. Two good keys and one bad give two fields
// and true; false means that no key could be read.
bool readWhatCan(std::string_view text, google::protobuf::Message& out) {
  if (wire::fromStoreText(text, out)) return true;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  bool any = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    nlohmann::json one = nlohmann::json::object();
    one[it.key()] = it.value();
    // New() makes an empty message of out's concrete type; parsing into a spare keeps a half-read
    // field out of out.
    std::unique_ptr<google::protobuf::Message> part(out.New());
    // By default dump throws on invalid UTF-8; the replace handler substitutes a character, so a
    // damaged string can't end the loop.
    if (wire::fromJson(one.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *part)) {
      out.MergeFrom(*part);
      any = true;
    }
  }
  return any;
}

// Counts copies per distinct name, version and codes, in first-seen order, by searching the badges
// made so far. Bracket v2 with 2 copies and again with 3 gives one badge of 5.
std::vector<v1::PartBadge> partBadges(const google::protobuf::RepeatedPtrField<v1::SliceObject>& objects) {
  std::vector<v1::PartBadge> out;
  for (const auto& o : objects) {
    if (o.part_version().empty() && o.part_codes().empty()) continue;
    // A count below one stands for a single copy, so 2, 0 and 1 add up to 4.
    int32_t copies = o.copies() < 1 ? 1 : o.copies();
    bool merged = false;
    for (auto& b : out) {
      if (b.name() == o.part_name() && b.version_mark() == o.part_version() && b.code_mark() == o.part_codes()) {
        b.set_copies(b.copies() + copies);
        merged = true;
        break;
      }
    }
    if (merged) continue;
    v1::PartBadge b;
    b.set_name(o.part_name());
    b.set_version_mark(o.part_version());
    b.set_code_mark(o.part_codes());
    b.set_copies(copies);
    out.push_back(std::move(b));
  }
  return out;
}


// All rows go in one transaction: TARVO_TRY leaves the lambda at the first failure and what was
// already inserted is rolled back.
base::Status SlicesArea::CreateSlice(const base::Context& ctx, const v1::Slice& slice, std::span<const std::string> sources,
                                const SliceKey& key) {
  return tx(ctx, [&](Tx& t) -> base::Status {
    TARVO_TRY(t.exec(ctx,
                     "INSERT INTO slices (id, name, state, error, warning, settings, objects, created_at, finished_at, "
                     "output_sha256, thumbnail_sha256, summary, bed_id, key, slicer) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {slice.id(), slice.name(), static_cast<int>(slice.state()), slice.error(), slice.warning(),
                      encode(slice.has_settings() ? &slice.settings() : nullptr), encodeObjects(slice.objects()),
                      slice.created_at(), slice.finished_at(), slice.output_sha256(), slice.thumbnail_sha256(),
                      encode(slice.has_summary() ? &slice.summary() : nullptr), slice.bed_id(), key.Key, key.Slicer}));
    // The slice's own id is stored whatever slice_id the message carries; finishSlice fills in the
    // hash and mark later.
    for (const auto& in : slice.instances()) {
      TARVO_TRY(t.exec(ctx, "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES (?, ?, ?, ?)",
                       {in.uid(), slice.id(), in.revision_id(), in.copy()}));
    }
    // OR IGNORE lets sources name a revision twice: rev1, rev2, rev1 leaves two rows.
    for (const auto& rev : sources) {
      TARVO_TRY(
          t.exec(ctx, "INSERT OR IGNORE INTO slice_sources (slice_id, revision_id) VALUES (?, ?)", {slice.id(), rev}));
    }
    return base::ok();
  });
}

SlicesArea::SlicesArea() = default;
SlicesArea::~SlicesArea() = default;

// The reference given to use is good just for the call: it points into the cache or at a local
// that may be moved away afterwards. On a hit use runs with finishedMu_ held, so a slow one holds
// up other readers and forgetSlice.
base::Status SlicesArea::withSlice(const base::Context& ctx, std::string_view id,
                              const std::function<void(const v1::Slice&)>& use) {
  {
    base::MutexLock lock(finishedMu_);
    if (finished_) {
      if (auto it = finished_->find(std::string(id)); it != finished_->end()) {
        use(it->second);
        return base::ok();
      }
    }
  }
  v1::Slice s;
  TARVO_TRY(db_.queryRow(ctx, fmt::format("SELECT {} FROM slices WHERE id = ?", kSliceColumns), {id},
                         [&](const Row& row) { s = scanSlice(row); }));
  TARVO_TRY(fillInstances(db_, ctx, s));
  // use has to run before the move below, which empties s.
  use(s);
  if (finished(s.state())) {
    base::MutexLock lock(finishedMu_);
    // With 4096 entries held, the next slice stored starts a new map and is its sole entry.
    if (!finished_ || finished_->size() >= kFinishedCap) {
      finished_ = std::make_unique<std::map<std::string, v1::Slice>>();
    }
    (*finished_)[s.id()] = std::move(s);
  }
  return base::ok();
}

base::Result<v1::Slice> SlicesArea::Slice(const base::Context& ctx, std::string_view id) {
  v1::Slice out;
  // The copy is made while the cache's lock is held, so nobody can change or
  // drop the cached message under it.
  TARVO_TRY(withSlice(ctx, id, [&](const v1::Slice& s) { out = s; }));
  return out;
}

// Makes the next withSlice read the row again; call it after a write to a slice's row.
void SlicesArea::forgetSlice(std::string_view id) {
  base::MutexLock lock(finishedMu_);
  if (finished_) finished_->erase(std::string(id));
}

base::Result<std::vector<v1::Slice>> SlicesArea::SlicesInState(const base::Context& ctx,
                                                          std::span<const v1::SliceState> states) {
  std::vector<v1::Slice> out;
  if (states.empty()) return out;
  std::vector<Arg> args;
  for (auto st : states) args.emplace_back(static_cast<int>(st));
  TARVO_TRY(db_.query(ctx,
                      fmt::format("SELECT {} FROM slices WHERE state IN ({}) ORDER BY created_at", kSliceColumns,
                                  placeholders(states.size())),
                      args, [&](const Row& row) {
                        out.push_back(scanSlice(row));
                        return base::ok();
                      }));
  // One more query per slice; a failure drops the whole list rather than returning slices without
  // their copies.
  for (auto& s : out) {
    TARVO_TRY(fillInstances(db_, ctx, s));
  }
  return out;
}

// Finds unfinished slices whose bed is deleted or points at another slice. The deleted_at test
// sits in ON so that a deleted bed joins as NULL and its slice is kept; in WHERE it would drop the
// row.
base::Result<std::vector<OffBedSlice>> SlicesArea::OffBedSlices(const base::Context& ctx) {
  std::vector<OffBedSlice> out;
  TARVO_TRY(db_.query(ctx,
                      "SELECT s.id, s.bed_id, b.id IS NULL AS bed_gone FROM slices s "
                      "LEFT JOIN beds b ON b.id = s.bed_id AND b.deleted_at = 0 "
                      "WHERE s.state IN (?, ?) AND s.bed_id != '' AND (b.id IS NULL OR b.slice_id != s.id) "
                      "ORDER BY s.created_at",
                      {v1::SLICE_STATE_PENDING, v1::SLICE_STATE_SLICING}, [&](const Row& row) {
                        out.push_back(OffBedSlice{row.text("id"), row.text("bed_id"), row.integer("bed_gone") == 1});
                        return base::ok();
                      }));
  return out;
}

// Milliseconds from creation to finish, latest finish first. A slice finished in the instant it
// was made is skipped; one exactly as long as the limit counts.
base::Result<std::vector<int64_t>> SlicesArea::SliceDurations(const base::Context& ctx, std::string_view bedId, int n,
                                                         std::chrono::nanoseconds longest) {
  std::vector<int64_t> out;
  // duration_cast cuts toward zero: 15 minutes and 999 microseconds becomes 900000 ms, which shuts
  // out 900001 ms.
  int64_t longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  TARVO_TRY(db_.query(ctx,
                      "SELECT finished_at - created_at FROM slices WHERE bed_id = ? AND state = ? "
                      "AND finished_at > created_at AND finished_at - created_at <= ? "
                      "ORDER BY finished_at DESC LIMIT ?",
                      {bedId, v1::SLICE_STATE_READY, longestMs, n}, [&](const Row& row) {
                        out.push_back(row.integer(0));
                        return base::ok();
                      }));
  return out;
}

// The join keeps a failure while a live bed still points at the slice. GROUP BY folds two such
// beds into one row and MIN picks the smaller id. since is inclusive.
base::Result<std::vector<FailedSlice>> SlicesArea::FailedSlices(const base::Context& ctx, int64_t since) {
  std::vector<FailedSlice> out;
  TARVO_TRY(db_.query(
      ctx,
      "SELECT s.id, MIN(b.id) AS bed_id, s.error, s.finished_at FROM slices s "
      "JOIN beds b ON b.slice_id = s.id AND b.deleted_at = 0 "
      "WHERE s.state = ? AND s.finished_at >= ? GROUP BY s.id ORDER BY s.finished_at",
      {v1::SLICE_STATE_FAILED, since}, [&](const Row& row) {
        out.push_back(FailedSlice{row.text("id"), row.text("bed_id"), row.text("error"), row.integer("finished_at")});
        return base::ok();
      }));
  return out;
}

// Ignores the current state, and an unknown id still counts as success.
base::Status SlicesArea::SetSliceState(const base::Context& ctx, std::string_view id, v1::SliceState state) {
  auto r = db_.exec(ctx, "UPDATE slices SET state = ? WHERE id = ?", {static_cast<int>(state), id});
  // Dropped after the write; done before, a reader in between could cache the old row again.
  forgetSlice(id);
  if (!r) return base::fail(r.error());
  return base::ok();
}

// The state test is part of the UPDATE, so no other writer can slip between check and change.
// False means missing or not slicing.
base::Result<bool> SlicesArea::RequeueSlice(const base::Context& ctx, std::string_view id) {
  auto r = db_.exec(ctx, "UPDATE slices SET state = ? WHERE id = ? AND state = ?",
                    {v1::SLICE_STATE_PENDING, id, v1::SLICE_STATE_SLICING});
  forgetSlice(id);
  if (!r) return base::fail(r.error());
  return r->rowsAffected > 0;
}

// Leaves the cache alone, so the caller has to run forgetSlice once the transaction has ended, as
// FinishSlice does.
base::Status SlicesArea::finishSlice(Tx& t, const base::Context& ctx, const v1::FinishSliceRequest& req) {
  v1::Slice s;
  TARVO_TRY(t.queryRow(ctx, fmt::format("SELECT {} FROM slices WHERE id = ?", kSliceColumns), {req.slice_id()},
                       [&](const Row& row) { s = scanSlice(row); }));
  // A repeated or late result stops here, before anything is written.
  if (s.state() != v1::SLICE_STATE_PENDING && s.state() != v1::SLICE_STATE_SLICING) {
    return base::fail(ErrFinishedAlready);
  }
  // Stays blank without a summary in the request, and the UPDATE then overwrites what CreateSlice
  // stored.
  std::string summary;
  if (req.has_summary()) {
    v1::SliceSummary sum = req.summary();
    // Parts sent by the caller are replaced with badges built from the stored objects.
    sum.clear_parts();
    for (auto& b : partBadges(s.objects())) *sum.add_parts() = std::move(b);
    summary = encode(sum);
  }
  int state = req.ok() ? v1::SLICE_STATE_READY : v1::SLICE_STATE_FAILED;
  auto u =
      TARVO_TRY(t.exec(ctx,
                       "UPDATE slices SET state = ?, error = ?, warning = ?, output_sha256 = ?, thumbnail_sha256 = ?, "
                       "summary = ?, finished_at = ? WHERE id = ?",
                       {state, req.error(), req.warning(), req.output_sha256(), req.thumbnail_sha256(), summary, Now(),
                        req.slice_id()}));
  if (u.rowsAffected == 0) return base::fail(ErrNotFound);
  // A uid may occur in several slices, so slice_id is matched too; a copy that isn't in this slice
  // changes no row and raises no error.
  for (const auto& c : req.copies()) {
    TARVO_TRY(t.exec(ctx, "UPDATE instances SET engraved_sha256 = ?, mark = ? WHERE uid = ? AND slice_id = ?",
                     {c.engraved_sha256(), encode(c.has_mark() ? &c.mark() : nullptr), c.uid(), req.slice_id()}));
  }
  return base::ok();
}

base::Status SlicesArea::FinishSlice(const base::Context& ctx, const v1::FinishSliceRequest& req) {
  auto r = tx(ctx, [&](Tx& t) { return finishSlice(t, ctx, req); });
  forgetSlice(req.slice_id());
  return r;
}

// A uid can have rows in several slices; the first in the statement's order is taken.
base::Result<v1::Instance> SlicesArea::Instance(const base::Context& ctx, std::string_view uid) {
  auto ins = TARVO_TRY(instances(db_, ctx, InstancesOf::Uid, {uid}));
  if (ins.empty()) return base::fail(ErrNotFound);
  return std::move(ins.front());
}

base::Result<bool> SlicesArea::UidTaken(const base::Context& ctx, std::string_view uid) {
  int64_t n = 0;
  TARVO_TRY(db_.queryRow(ctx,
                         "SELECT (SELECT count(*) FROM instances WHERE uid = ?) + "
                         "(SELECT count(*) FROM bed_items WHERE uid = ? AND uid != '')",
                         {uid, uid}, [&](const Row& row) { n = row.integer(0); }));
  return n > 0;
}

base::Result<std::vector<v1::UidMatch>> SlicesArea::SearchUids(const base::Context& ctx, std::string_view text, int limit) {
  std::vector<v1::UidMatch> out;
  TARVO_TRY(db_.query(ctx, hot::kSearchUids, {text, text, limit}, [&](const Row& row) {
    v1::UidMatch m;
    m.set_uid(row.text("uid"));
    m.set_copy(static_cast<int32_t>(row.integer("copy")));
    m.set_entry_id(row.text("entry_id"));
    m.set_name(row.text("name"));
    m.set_thumbnail_sha256(row.text("thumbnail_sha256"));
    m.set_slice_id(row.text("slice_id"));
    m.set_printer_id(row.text("printer_id"));
    m.set_state(static_cast<v1::JobState>(row.integer("state")));
    m.set_printed_at(row.integer("started_at"));
    out.push_back(std::move(m));
    return base::ok();
  }));
  return out;
}

}  // namespace tarvo::store
