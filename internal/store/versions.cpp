// Versions of groups of beds: the stored form of a group, its comparison, and
// the numbered, compressed states kept per group (the newest 200).
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <fmt/format.h>

#include "internal/base/gzip.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {
namespace {

constexpr int kKeptVersions = 200;

// Has no FROM: each user appends its own, with bed_items as bi and entries as e, and stateOf first
// adds one more column. scanStoredItem reads these columns by name, so the two must be changed
// together.
constexpr std::string_view kItemCols =
    "SELECT bi.id, bi.entry_id, bi.revision_id, bi.rotation, bi.engrave, bi.engrave_choice, bi.engrave_depth, "
    "bi.supports, bi.support_paint, bi.placed, bi.place_x, bi.place_y, bi.place_yaw, bi.color, bi.color_code, "
    "bi.carried, bi.supports_only_marked, bi.uid, bi.uid_custom, bi.engrave_text, bi.engrave_place, bi.text_marks, "
    "bi.version_mark, bi.code_mark, e.name ";

std::string deterministic(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  // Without this, the entries of a map field may be written in varying order, and equal messages
  // could give different bytes.
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // Hands the unused part of the buffer back to the stream. It must come before out is returned,
  // as the coded stream is still alive then and the string could end in leftover bytes.
  coded.Trim();
  return out;
}

}  // namespace

// Fills the stored fields of one item from a row holding the columns of kItemCols.
void scanStoredItem(const Row& r, v1::BedItem& it) {
  it.set_id(r.text("id"));
  it.set_entry_id(r.text("entry_id"));
  it.set_revision_id(r.text("revision_id"));
  // If the text yields no message, the field stays absent. That matters because sameBed tells an
  // absent message from a present, empty one.
  if (auto rot = wire::fromStoreText<v1::Rotation>(r.text("rotation"))) *it.mutable_rotation() = std::move(*rot);
  it.set_engrave(r.integer("engrave") == 1);
  it.set_engrave_choice(static_cast<int32_t>(r.integer("engrave_choice")));
  it.set_engrave_depth(r.real("engrave_depth"));
  it.set_supports(static_cast<v1::Supports>(r.integer("supports")));
  if (auto sp = wire::fromStoreText<v1::SupportPaint>(r.text("support_paint")))
    *it.mutable_support_paint() = std::move(*sp);
  // The flag keeps an item without a place apart from one placed at 0, 0.
  if (r.integer("placed") == 1) {
    v1::Placement* p = it.mutable_placement();
    p->set_x(r.real("place_x"));
    p->set_y(r.real("place_y"));
    p->set_yaw_degrees(r.real("place_yaw"));
  }
  it.set_color(r.text("color"));
  it.set_color_code(r.text("color_code"));
  uncarry(r.text("carried"), it);
  it.set_supports_only_marked(r.integer("supports_only_marked") == 1);
  it.set_uid(r.text("uid"));
  it.set_uid_custom(r.integer("uid_custom") == 1);
  it.set_engrave_text(r.text("engrave_text"));
  unmark(r.text("engrave_place"), r.text("text_marks"), it);
  unmarkParts(r.text("version_mark"), r.text("code_mark"), it);
  it.set_name(r.text("name"));
}

// An unknown bed and a bed without items both give an empty list, not an error. The join drops an
// item whose entry row does not exist.
base::Result<std::vector<v1::BedItem>> itemsOf(const base::Context& ctx, Queryer& q, std::string_view bed) {
  std::vector<v1::BedItem> out;
  TARVO_TRY(
      q.query(ctx,
              std::string(kItemCols) +
                  "FROM bed_items bi JOIN entries e ON e.id = bi.entry_id WHERE bi.bed_id = ? ORDER BY bi.position",
              {bed}, [&](const Row& row) {
                scanStoredItem(row, out.emplace_back());
                return base::ok();
              }));
  return out;
}

// Builds the live state of a group, leaving out deleted beds. The order by creation, with rowid
// for ties, has to be stable because sameState compares beds by position. Reading through q lets
// recordVersionIn see the changes of its own transaction.
base::Result<v1::BedGroupState> stateOf(const base::Context& ctx, Queryer& q, std::string_view group) {
  v1::BedGroupState st;
  TARVO_TRY(q.query(ctx,
                    "SELECT id, name, note, settings, target_printers, target_model, created_at FROM beds "
                    "WHERE group_id = ? AND deleted_at = 0 ORDER BY created_at, rowid",
                    {group}, [&](const Row& row) {
                      v1::Bed* b = st.add_beds();
                      b->set_id(row.text("id"));
                      b->set_name(row.text("name"));
                      b->set_note(row.text("note"));
                      if (auto s = wire::fromStoreText<v1::SliceSettings>(row.text("settings"))) {
                        *b->mutable_settings() = std::move(*s);
                      }
                      // Makes the target present even if it has no printers and no model. The
                      // function stored does the same, so the two forms of a bed compare as equal.
                      v1::Target* t = b->mutable_target();
                      for (auto& p : printerIDs(row.text("target_printers"))) t->add_printer_ids(p);
                      t->set_model(row.text("target_model"));
                      b->set_created_at(row.integer("created_at"));
                      b->set_group_id(std::string(group));
                      return base::ok();
                    }));
  if (st.beds().empty()) return st;
  // The items of every bed of the group in one statement.
  std::map<std::string, v1::Bed*> byID;
  // The pointers lead into st, so they are taken only after the last bed was added.
  for (auto& b : *st.mutable_beds()) byID[b.id()] = &b;
  TARVO_TRY(
      q.query(ctx,
              std::string(kItemCols) +
                  ", bi.bed_id FROM beds b JOIN bed_items bi ON bi.bed_id = b.id JOIN entries e ON e.id = bi.entry_id "
                  "WHERE b.group_id = ? AND b.deleted_at = 0 ORDER BY bi.bed_id, bi.position",
              {group}, [&](const Row& row) {
                auto it = byID.find(row.text("bed_id"));
                // When the two queries do not share a transaction, a bed could be added between
                // them; its items then have no entry in the map and are skipped.
                if (it != byID.end()) scanStoredItem(row, *it->second->add_items());
                return base::ok();
              }));
  return st;
}

// Brings a bed into the form that stateOf reads from the tables, so that both can be compared with
// sameBed. Fields not copied here are dropped. A new stored field therefore has to be added here
// as well as in kItemCols and scanStoredItem, or beds would differ for no visible reason.
v1::Bed stored(const v1::Bed& bed, std::string_view group, int64_t fallbackCreated) {
  v1::Bed b;
  b.set_id(bed.id());
  b.set_name(bed.name());
  b.set_note(bed.note());
  if (bed.has_settings()) *b.mutable_settings() = bed.settings();
  b.set_group_id(std::string(group));
  // Zero stands for no creation time: a bed with 0 and a fallback of 500 gets 500, a bed with 300
  // keeps 300.
  b.set_created_at(bed.created_at() != 0 ? bed.created_at() : fallbackCreated);
  v1::Target* t = b.mutable_target();
  *t->mutable_printer_ids() = bed.target().printer_ids();
  t->set_model(bed.target().model());
  for (const auto& in : bed.items()) {
    v1::BedItem* it = b.add_items();
    it->set_id(in.id());
    it->set_entry_id(in.entry_id());
    it->set_revision_id(in.revision_id());
    // Calling mutable_rotation without the check would create an empty rotation, which does not
    // compare as equal to an absent one. The same holds for the other guarded fields below.
    if (in.has_rotation()) *it->mutable_rotation() = in.rotation();
    it->set_engrave(in.engrave());
    it->set_engrave_choice(in.engrave_choice());
    it->set_engrave_depth(in.engrave_depth());
    it->set_supports(in.supports());
    if (in.has_support_paint()) *it->mutable_support_paint() = in.support_paint();
    if (in.has_placement()) *it->mutable_placement() = in.placement();
    it->set_color(in.color());
    it->set_color_code(in.color_code());
    *it->mutable_volumes() = in.volumes();
    *it->mutable_overrides() = in.overrides();
    it->set_supports_only_marked(in.supports_only_marked());
    it->set_uid(in.uid());
    it->set_uid_custom(in.uid_custom());
    it->set_engrave_text(in.engrave_text());
    if (in.has_engrave_place()) *it->mutable_engrave_place() = in.engrave_place();
    *it->mutable_text_marks() = in.text_marks();
    if (in.has_version_mark()) *it->mutable_version_mark() = in.version_mark();
    if (in.has_code_mark()) *it->mutable_code_mark() = in.code_mark();
    it->set_name(in.name());
  }
  return b;
}

// Works on copies, so the caller's beds stay as they are. Item names come from the entries table,
// so renaming an entry is no change to the bed.
bool sameBed(const v1::Bed& a, const v1::Bed& b) {
  v1::Bed x = a, y = b;
  for (v1::Bed* bed : {&x, &y}) {
    for (auto& it : *bed->mutable_items()) {
      it.clear_name();
      // A drawn uid may be replaced at any print, so it does not count as a difference. The
      // uid_custom flag is still compared, so swapping a custom uid for a drawn one does count.
      if (!it.uid_custom()) it.clear_uid();
    }
  }
  // Deterministic bytes are equal exactly when the messages are: fields in
  // number order, repeated ones in order, maps by key, a present empty message
  // kept apart from an absent one. Much quicker than reflection.
  return deterministic(x) == deterministic(y);
}

// Compares position by position: the same beds in another order are a different state. Two states
// without beds are the same.
bool sameState(const v1::BedGroupState& a, const v1::BedGroupState& b) {
  if (a.beds_size() != b.beds_size()) return false;
  for (int i = 0; i < a.beds_size(); i++) {
    if (!sameBed(a.beds(i), b.beds(i))) return false;
  }
  return true;
}

// A group's state is a few beds of a few hundred items: far below this, so that a
// damaged or hostile row cannot make reading it take the memory of the machine.
constexpr size_t kStateLimit = 256 << 20;

// Plain serialization is enough here, because the packed bytes are not compared themselves;
// recordVersionIn unpacks them first.
base::Result<std::string> packState(const v1::BedGroupState& s) {
  std::string raw;
  if (!s.SerializeToString(&raw)) return base::fail("store: encode a group's state");
  return base::gzip(raw);
}

base::Result<v1::BedGroupState> unpackState(std::string_view bytes) {
  // The limit applies to the unpacked size: 256 << 20 is 268,435,456 bytes. Exceeding it gets its
  // own message, while other failures are reported as damaged data.
  auto raw = base::gunzip(bytes, kStateLimit);
  if (!raw) {
    if (base::as<base::GunzipTooLarge>(raw.error())) {
      return base::failf("store: gunzip a group's state: larger than {} bytes", kStateLimit);
    }
    return base::fail("store: gunzip a group's state: damaged data");
  }
  v1::BedGroupState st;
  if (!st.ParseFromString(*raw)) return base::fail("store: read a group's state: damaged data");
  return st;
}

// Stores the live state as the next version unless it equals the newest kept one; then nothing is
// written and the result is empty. Reading the newest number, inserting and deleting old rows
// belong together, so the caller supplies the transaction.
base::Result<std::optional<v1::BedVersion>> recordVersionIn(const base::Context& ctx, Tx& t, std::string_view group,
                                                            std::string_view by, int32_t restored,
                                                            const VersionWords& words, int64_t now) {
  std::optional<v1::BedVersion> out;
  auto live = TARVO_TRY(stateOf(ctx, t, group));
  // Stays 0 if the group has no versions, as ErrNotFound is let through below. The first version
  // thus gets number 1.
  int32_t newest = 0;
  std::string packed;
  auto q = t.queryRow(ctx, "SELECT number, state FROM bed_versions WHERE group_id = ? ORDER BY number DESC LIMIT 1",
                      {group}, [&](const Row& row) {
                        newest = static_cast<int32_t>(row.integer("number"));
                        packed = row.blob("state");
                      });
  if (!q && !base::is(q.error(), ErrNotFound)) return base::fail(q.error());
  std::optional<v1::BedGroupState> before;
  if (newest == 0) {
    // A group with neither versions nor live beds gets no first version. If versions exist and all
    // beds have since been deleted, an empty state is recorded.
    if (live.beds_size() == 0) return out;
  } else {
    // If the newest state cannot be unpacked, the call fails here and no further version is added
    // on top of it.
    auto prev = TARVO_TRY(unpackState(packed));
    if (sameState(prev, live)) return out;
    // Moved only after the comparison. An empty before later tells words that this is the first
    // version.
    before = std::move(prev);
  }
  auto state = TARVO_TRY(packState(live));
  // The words are made from the two states alone: this transaction holds the
  // store's one connection, so words must not call the store.
  std::string what = words ? words(before ? &*before : nullptr, live) : std::string();
  int32_t number = newest + 1;
  TARVO_TRY(t.exec(ctx,
                   "INSERT INTO bed_versions (group_id, number, made_at, made_by, what, restored, beds, state) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {group, number, now, by, what, restored, live.beds_size(), Arg::blob(state)}));
  // Numbers rise by one, so a bound on the number keeps the right count: storing 205 deletes up to
  // 5 and leaves 6 to 205, which is 200 rows. Up to number 200 the bound is 0 or less and nothing
  // is deleted.
  TARVO_TRY(
      t.exec(ctx, "DELETE FROM bed_versions WHERE group_id = ? AND number <= ?", {group, number - kKeptVersions}));
  v1::BedVersion v;
  v.set_number(number);
  v.set_at(now);
  v.set_by(std::string(by));
  v.set_what(what);
  v.set_restored(restored);
  v.set_beds(live.beds_size());
  out = std::move(v);
  return out;
}

// Runs recordVersionIn in a transaction of its own; code already inside one has to call that
// function directly. An empty result means that nothing had changed.
base::Result<std::optional<v1::BedVersion>> BedsArea::RecordVersion(const base::Context& ctx, std::string_view group,
                                                                 std::string_view by, int32_t restored,
                                                                 const VersionWords& words) {
  std::optional<v1::BedVersion> out;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    out = TARVO_TRY(recordVersionIn(ctx, t, group, by, restored, words, Now()));
    return base::ok();
  }));
  return out;
}

// Returns the versions newest first, together with the number of the version whose content the
// newest one stands for. The state column is not selected, so listing does not load the packed
// states.
base::Result<std::pair<std::vector<v1::BedVersion>, int32_t>> BedsArea::BedVersions(const base::Context& ctx,
                                                                                 std::string_view group) {
  std::vector<v1::BedVersion> list;
  std::map<int32_t, int32_t> restoredOf;
  TARVO_TRY(db_.query(ctx,
                      "SELECT number, made_at, made_by, what, restored, beds FROM bed_versions WHERE group_id = ? "
                      "ORDER BY number DESC",
                      {group}, [&](const Row& row) {
                        v1::BedVersion v;
                        v.set_number(static_cast<int32_t>(row.integer("number")));
                        v.set_at(row.integer("made_at"));
                        v.set_by(row.text("made_by"));
                        v.set_what(row.text("what"));
                        v.set_restored(static_cast<int32_t>(row.integer("restored")));
                        v.set_beds(static_cast<int32_t>(row.integer("beds")));
                        restoredOf[v.number()] = v.restored();
                        list.push_back(std::move(v));
                        return base::ok();
                      }));
  int32_t current = list.empty() ? 0 : list.front().number();
  // Each step goes to a lower number, so the walk ends.
  for (auto it = restoredOf.find(current); it != restoredOf.end() && it->second != 0 && it->second < current;
       it = restoredOf.find(current)) {
    current = it->second;
  }
  return std::pair{std::move(list), current};
}

base::Result<v1::BedGroupState> BedsArea::VersionState(const base::Context& ctx, std::string_view group,
                                                    int32_t number) {
  std::string packed;
  auto r = db_.queryRow(ctx, "SELECT state FROM bed_versions WHERE group_id = ? AND number = ?", {group, number},
                        [&](const Row& row) { packed = row.blob("state"); });
  if (!r) {
    if (base::is(r.error(), ErrNotFound)) {
      // ChangedSince tests for ErrNotFound to recognise a version that is not kept, so this error
      // has to go on matching it.
      return base::fail(missing(fmt::format("no version {} of that set (older ones are not kept)", number)));
    }
    return base::fail(r.error());
  }
  return unpackState(packed);
}

// The two reads share no transaction. With the number read first, a change landing in between
// leaves the number older than the state, and a later ChangedSince with that number still notices
// it. The other order could pair an old state with a newer number and hide the change.
base::Result<std::pair<v1::BedGroupState, int32_t>> BedsArea::GroupState(const base::Context& ctx,
                                                                      std::string_view group) {
  int32_t newest = 0;
  // MAX over no rows is NULL, which COALESCE turns into 0, so a group without versions gives 0 and
  // not an error.
  TARVO_TRY(db_.queryRow(ctx, "SELECT COALESCE(MAX(number), 0) FROM bed_versions WHERE group_id = ?", {group},
                         [&](const Row& row) { newest = static_cast<int32_t>(row.integer(0)); }));
  auto st = TARVO_TRY(stateOf(ctx, db_, group));
  return std::pair{std::move(st), newest};
}

// Tells whether one bed differs between a version and now. It also answers true if the two cannot
// be compared, so true is no proof of a difference. That includes number 0, which GroupState gives
// for a group without versions.
base::Result<bool> BedsArea::ChangedSince(const base::Context& ctx, std::string_view group, std::string_view bedID,
                                       int32_t number) {
  auto then = VersionState(ctx, group, number);
  if (!then) {
    if (base::is(then.error(), ErrNotFound)) return true;
    return base::fail(then.error());
  }
  auto live = TARVO_TRY(stateOf(ctx, db_, group));
  auto find = [&](const v1::BedGroupState& s) -> const v1::Bed* {
    for (const auto& b : s.beds()) {
      if (b.id() == bedID) return &b;
    }
    return nullptr;
  };
  // Both pointers lead into then and live, which must outlive the comparison below.
  const v1::Bed *a = find(*then), *b = find(live);
  if (!a || !b) return true;
  return !sameBed(*a, *b);
}

// Does not look at deleted_at, so a deleted bed still gives its group as long as its row exists.
base::Result<std::string> BedsArea::GroupOf(const base::Context& ctx, std::string_view bedID) {
  std::string g;
  auto r = db_.queryRow(ctx, "SELECT group_id FROM beds WHERE id = ?", {bedID},
                        [&](const Row& row) { g = row.text("group_id"); });
  if (!r) {
    if (base::is(r.error(), ErrNotFound)) return base::fail(missing(fmt::format("no bed {}", bedID)));
    return base::fail(r.error());
  }
  return g;
}

namespace {

// The statement must take no arguments and have the group id as its first column, which is read by
// position.
base::Result<std::vector<std::string>> groups(const base::Context& ctx, Queryer& q, std::string_view sql) {
  std::vector<std::string> out;
  TARVO_TRY(q.query(ctx, sql, {}, [&](const Row& row) {
    out.push_back(row.text(0));
    return base::ok();
  }));
  return out;
}

}  // namespace

// A group drops out of this list once its last bed is deleted, even if it still has versions.
base::Result<std::vector<std::string>> BedsArea::Groups(const base::Context& ctx) {
  return groups(ctx, db_, "SELECT DISTINCT group_id FROM beds WHERE deleted_at = 0 ORDER BY group_id");
}

// Finds groups with a live bed but no version row, for which recordVersionIn would write number 1.
// Unlike in Groups, the order is not fixed.
base::Result<std::vector<std::string>> BedsArea::UnversionedGroups(const base::Context& ctx) {
  return groups(ctx, db_,
                "SELECT DISTINCT group_id FROM beds WHERE deleted_at = 0 AND group_id NOT IN "
                "(SELECT group_id FROM bed_versions)");
}

}  // namespace tarvo::store
