// Listing beds, moving a job in a long queue and saving a group of beds, each
// beside the bare cost of SQLite doing the same reads or writes in one query.
#include <benchmark/benchmark.h>

#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace {

using tarvo::base::Context;
using namespace tarvo::store;
using tarvo::v1::Bed;

// A store on a temporary directory holding one folder, one part and one revision, which the beds
// and items of the benchmarks refer to. Members are destroyed in reverse order, so the store goes
// before the directory it lives in; keep dir declared ahead of s.
struct Fixture {
  tarvo::testkit::TempDir dir;
  std::unique_ptr<Store> s;
  Context ctx = Context::background();

  // Must succeed before s is used, since s is null until then. The inserts run in order and stop
  // at the first failure: the part names its folder, the revision names its part. The fixed ids e
  // and r are the ones bed() and the bare save write into items.
  bool open() {
    auto r = Store::Open(dir.path().string());
    if (!r) return false;
    s = std::move(*r);
    return s->db().exec(ctx, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'L', 0)") &&
           s->db().exec(ctx,
                        "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                        "VALUES ('e', 'lib', 'p', 'Clip', 1, 0, 0)") &&
           s->db().exec(ctx,
                        "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                        "VALUES ('r', 'e', 1, 'x', 1, 0, 2)");
  }
  // Builds the bed in memory; CreateBed writes it. Item i is placed at x = i, so three items stand
  // at 0, 1 and 2.
  NewBed bed(int items, const std::string& folder = "") {
    NewBed nb;
    nb.FolderID = folder;
    nb.Tags = {"pla"};
    for (int i = 0; i < items; i++) {
      NewBedItem it;
      it.EntryID = "e";
      it.RevisionID = "r";
      it.Placement = tarvo::v1::Placement();
      it.Placement->set_x(i);
      nb.Items.push_back(it);
    }
    return nb;
  }
};

// Every column the listing reads, for every bed and item, in one query.
constexpr const char* kBareListing =
    "SELECT b.id, b.name, b.settings, b.target_printers, b.target_model, b.slice_id, b.stale, b.note, b.group_id, "
    "b.folder_id, b.created_at, b.updated_at, b.added_by, bi.id, bi.entry_id, bi.revision_id, bi.rotation, "
    "bi.engrave, bi.placed, bi.place_x, bi.place_y, bi.carried, bi.uid, bi.text_marks, e.name, r.number, r.mesh "
    "FROM beds b JOIN bed_items bi ON bi.bed_id = b.id JOIN entries e ON e.id = bi.entry_id "
    "JOIN revisions r ON r.id = bi.revision_id WHERE b.deleted_at = 0 ORDER BY b.created_at DESC, bi.position";

// Fills the store with 2,000 beds of 10 items, 20,000 item rows. A failure is reported through
// state alone: the caller carries on, but its timed loop does not start once the state is marked
// as skipped.
void listingFixture(Fixture& f, benchmark::State& state) {
  if (!f.open()) return state.SkipWithError("open");
  for (int i = 0; i < 2000; i++) {
    if (!f.s->CreateBed(f.ctx, f.bed(10))) return state.SkipWithError("bed");
  }
}

void BM_ListBeds2000x10(benchmark::State& state) {
  Fixture f;
  listingFixture(f, state);
  for (auto _ : state) {
    // The default filter names no ids, tags or states and has Limit 0. The size check makes sure
    // that this still lists each of the 2,000 beds, so a shortened list cannot pass for a fast
    // one.
    auto r = f.s->Beds(f.ctx, {});
    if (!r || r->size() != 2000) state.SkipWithError("list");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListBeds2000x10)->Unit(benchmark::kMillisecond);

void BM_ListBeds2000x10_BareSQL(benchmark::State& state) {
  Fixture f;
  listingFixture(f, state);
  for (auto _ : state) {
    size_t bytes = 0;
    // Each column is fetched as text and its length added up, so that the measured time includes
    // taking the values out of SQLite and not just stepping over the 20,000 rows.
    auto r = f.s->db().query(f.ctx, kBareListing, {}, [&](const Row& row) {
      for (int c = 0; c < row.columns(); c++) bytes += row.text(c).size();
      return tarvo::base::ok();
    });
    if (!r) state.SkipWithError("query");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListBeds2000x10_BareSQL)->Unit(benchmark::kMillisecond);

// Returns the job ids in the order Enqueue gives them. An empty list means that a step failed and
// state already carries the error, so callers just return.
std::vector<std::string> queueFixture(Fixture& f, benchmark::State& state) {
  if (!f.open()) {
    state.SkipWithError("open");
    return {};
  }
  // One call queues 1,000 copies, neither for later nor at the front. No bed row with id b is
  // made.
  auto r = f.s->Enqueue(f.ctx, {"b", "n", 1000, false, false, std::nullopt});
  if (!r) {
    state.SkipWithError("enqueue");
    return {};
  }
  std::vector<std::string> ids;
  for (auto& j : *r) ids.push_back(j.id());
  return ids;
}

// A job from the middle of a queue of 1,000 to the front and back again.
void BM_MoveJobIn1000(benchmark::State& state) {
  Fixture f;
  auto ids = queueFixture(f, state);
  if (ids.empty()) return;
  // 500 jobs stand ahead of this one. The reference stays good because ids is not changed after
  // this.
  const std::string& mid = ids[500];
  bool front = true;
  for (auto _ : state) {
    // Moving before ids[0] takes the job from position 500 to 0, and moving before ids[501] takes
    // it back to 500. Two passes restore the order, so each pass has a real move to make;
    // repeating one direction would leave nothing to shift after the first.
    auto r = front ? f.s->MoveJob(f.ctx, mid, ids[0], false) : f.s->MoveJob(f.ctx, mid, ids[501], false);
    if (!r) state.SkipWithError(r.error().text().c_str());
    front = !front;
  }
}
BENCHMARK(BM_MoveJobIn1000)->Unit(benchmark::kMicrosecond);

void BM_MoveJobIn1000_BareSQL(benchmark::State& state) {
  Fixture f;
  auto ids = queueFixture(f, state);
  if (ids.empty()) return;
  const std::string& mid = ids[500];
  bool front = true;
  for (auto _ : state) {
    // The same 501 rows change, in one statement inside one transaction.
    auto r = f.s->tx(f.ctx, [&](Tx& t) -> tarvo::base::Status {
      // To the front, the job at 500 becomes 0 and those at 0 to 499 become 1 to 500. Back again,
      // the job at 0 becomes 500 and those at 1 to 500 become 0 to 499. Jobs from position 501 on
      // keep their places both ways.
      TARVO_TRY(front ? t.exec(f.ctx,
                               "UPDATE jobs SET position = CASE WHEN id = ? THEN 0 ELSE position + 1 END "
                               "WHERE state = 1 AND position <= 500",
                               {mid})
                      : t.exec(f.ctx,
                               "UPDATE jobs SET position = CASE WHEN id = ? THEN 500 ELSE position - 1 END "
                               "WHERE state = 1 AND position <= 500",
                               {mid}));
      return tarvo::base::ok();
    });
    if (!r) state.SkipWithError(r.error().text().c_str());
    front = !front;
  }
}
BENCHMARK(BM_MoveJobIn1000_BareSQL)->Unit(benchmark::kMicrosecond);

// Makes twenty beds of twenty items in one folder and returns the folder's id, which the callers
// use as the group's id. An empty string means that the store or folder could not be made; a
// failed bed only marks the state.
std::string groupFixture(Fixture& f, benchmark::State& state) {
  if (!f.open()) {
    state.SkipWithError("open");
    return "";
  }
  auto folder = f.s->CreateFolder(f.ctx, "F", "");
  if (!folder) {
    state.SkipWithError("folder");
    return "";
  }
  for (int i = 0; i < 20; i++) {
    if (!f.s->CreateBed(f.ctx, f.bed(20, folder->id()))) state.SkipWithError("bed");
  }
  return folder->id();
}

// Every item of every bed moved: twenty beds and 400 items rewritten.
void BM_SaveGroup20x20(benchmark::State& state) {
  Fixture f;
  std::string g = groupFixture(f, state);
  if (g.empty()) return;
  auto st = f.s->GroupState(f.ctx, g);
  if (!st) return state.SkipWithError("state");
  // Copies the beds out of the state read, so the loop can edit them without touching st. Version
  // stays 0 in this benchmark, which passes no SaveVersions.
  GroupSave gs{g, 0, {st->first.beds().begin(), st->first.beds().end()}};
  double shift = 0;
  for (auto _ : state) {
    // A new y on each pass, 1 then 2 and so on, keeps the group different from what is stored.
    // With a fixed value the second save would find nothing changed.
    shift += 1;
    for (auto& b : gs.Beds) {
      for (auto& it : *b.mutable_items()) it.mutable_placement()->set_y(shift);
    }
    auto r = f.s->SaveGroups(f.ctx, {gs});
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_SaveGroup20x20)->Unit(benchmark::kMillisecond);

// The save as the bed service makes it: at the version read, with the new
// version recorded (state packed and compressed) in the same transaction.
void BM_SaveGroup20x20WithVersion(benchmark::State& state) {
  Fixture f;
  std::string g = groupFixture(f, state);
  if (g.empty()) return;
  auto st = f.s->GroupState(f.ctx, g);
  if (!st) return state.SkipWithError("state");
  GroupSave gs{g, 0, {st->first.beds().begin(), st->first.beds().end()}};
  // The nullptr leaves Words an empty std::function.
  SaveVersions versions{"bench", nullptr};
  double shift = 0;
  for (auto _ : state) {
    shift += 1;
    for (auto& b : gs.Beds) {
      for (auto& it : *b.mutable_items()) it.mutable_placement()->set_y(shift);
    }
    auto r = f.s->SaveGroups(f.ctx, {gs}, &versions);
    // One group was saved, so one entry is expected, and it must hold a version because shift
    // changed the group. The next line dereferences it.
    if (!r || r->Versions.size() != 1 || !r->Versions[0]) return state.SkipWithError("save");
    // The next save has to name the version just made. Left at the old number, it would be refused
    // as a second save at a version already passed.
    gs.Version = r->Versions[0]->number();
  }
}
BENCHMARK(BM_SaveGroup20x20WithVersion)->Unit(benchmark::kMillisecond);

void BM_SaveGroup20x20_BareSQL(benchmark::State& state) {
  Fixture f;
  std::string g = groupFixture(f, state);
  if (g.empty()) return;
  // What a save reads and writes: the group read whole, every item row of it
  // deleted and written again, every bed row updated; one statement each.
  std::string rowsJson = "[";
  // Collects one JSON array per item, giving text like [[id,bed,0],[id,bed,1]]. This is done once,
  // outside the timing; it stays valid for each pass because the rows are written back with the
  // same ids, beds and positions.
  auto r0 = f.s->db().query(f.ctx,
                            "SELECT json_array(bi.id, bi.bed_id, bi.position) FROM bed_items bi JOIN beds b "
                            "ON b.id = bi.bed_id WHERE b.group_id = ?",
                            {g}, [&](const Row& row) {
                              // The string is just the opening bracket before the first row, so
                              // only later rows get a comma in front.
                              if (rowsJson.size() > 1) rowsJson += ",";
                              rowsJson += row.text(0);
                              return tarvo::base::ok();
                            });
  if (!r0) return state.SkipWithError("rows");
  rowsJson += "]";
  double shift = 0;
  for (auto _ : state) {
    shift += 1;
    auto r = f.s->tx(f.ctx, [&](Tx& t) -> tarvo::base::Status {
      // The save reads the group whole before it writes.
      size_t bytes = 0;
      TARVO_TRY(t.query(f.ctx,
                        "SELECT b.id, b.name, b.note, b.settings, b.target_printers, b.target_model, b.created_at, "
                        "bi.id, bi.entry_id, bi.revision_id, bi.rotation, bi.engrave, bi.engrave_choice, "
                        "bi.engrave_depth, bi.supports, bi.support_paint, bi.placed, bi.place_x, bi.place_y, "
                        "bi.place_yaw, bi.color, bi.color_code, bi.carried, bi.supports_only_marked, bi.uid, "
                        "bi.uid_custom, bi.engrave_text, bi.engrave_place, bi.text_marks, bi.version_mark, "
                        "bi.code_mark, e.name FROM beds b JOIN bed_items bi ON bi.bed_id = b.id "
                        "JOIN entries e ON e.id = bi.entry_id WHERE b.group_id = ? AND b.deleted_at = 0 "
                        "ORDER BY b.created_at, bi.position",
                        {g}, [&](const Row& row) {
                          for (int c = 0; c < row.columns(); c++) bytes += row.text(c).size();
                          return tarvo::base::ok();
                        }));
      benchmark::DoNotOptimize(bytes);
      // Has to come before the insert, which puts the same item ids back.
      TARVO_TRY(t.exec(f.ctx, "DELETE FROM bed_items WHERE bed_id IN (SELECT id FROM beds WHERE group_id = ?)", {g}));
      // json_each yields one row per inner array, with id, bed and position at indexes 0, 1 and 2.
      // Position also serves as place_x, matching the fixture's x = i. The first argument, shift,
      // goes to place_y and the second is the JSON text, so their order matters.
      TARVO_TRY(t.exec(f.ctx,
                       "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, rotation, engrave, "
                       "engrave_choice, engrave_depth, supports, support_paint, placed, place_x, place_y, place_yaw, "
                       "color, color_code, carried, supports_only_marked, uid, uid_custom, engrave_text, "
                       "engrave_place, text_marks, version_mark, code_mark) "
                       "SELECT p.value ->> 0, p.value ->> 1, p.value ->> 2, 'e', 'r', '', 0, 0, 0, 0, '', 1, "
                       "p.value ->> 2, ?, 0, '', '', '', 0, '', 0, '', '', '', '', '' FROM json_each(?) p",
                       {shift, rowsJson}));
      // Writing shift as updated_at gives the bed rows a new value on each pass.
      TARVO_TRY(t.exec(f.ctx,
                       "UPDATE beds SET name = '', note = '', settings = '', target_printers = '', target_model = '', "
                       "stale = 1, updated_at = ?, folder_id = group_id, deleted_at = 0 WHERE group_id = ?",
                       {shift, g}));
      return tarvo::base::ok();
    });
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_SaveGroup20x20_BareSQL)->Unit(benchmark::kMillisecond);

}  // namespace
// Defines main, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();
