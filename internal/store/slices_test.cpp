/*
 * Exercises how slices are stored, finished, cached, listed and searched through the store's
 * calls, with raw SQL to set up or inspect rows. Helpers build a Slice message, store it and
 * finish it, and the finish time comes from the now value that a test sets first. Cache behaviour
 * is proved with an ended context: a read that still succeeds can't have run a statement, and one
 * that fails wasn't cached. One test runs reader threads while entries are being dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <google/protobuf/util/message_differencer.h>

#include "internal/store/testutil.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
namespace {

using namespace testing;
using google::protobuf::util::MessageDifferencer;

class Slices : public StoreTest {
 protected:
  Slices() : StoreTest(1'000'000) {}

  // A context that has ended: any statement run with it fails.
  static base::Context ended() {
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    cancel();
    return ctx;
  }

  v1::SliceObject object(std::string item, std::string name, std::string version, std::string codes, int copies) {
    v1::SliceObject o;
    o.set_item_id(std::move(item));
    o.set_revision_id("rev1");
    o.set_part_name(std::move(name));
    o.set_part_version(std::move(version));
    o.set_part_codes(std::move(codes));
    o.set_copies(copies);
    return o;
  }

  // Leaves finished_at, objects and instances unset, so a slice made READY here has the state
  // alone, not a result.
  v1::Slice make(std::string id, v1::SliceState state, int64_t created, std::string bed = "bed1") {
    v1::Slice sl;
    sl.set_id(std::move(id));
    sl.set_name("Bed one");
    sl.set_state(state);
    sl.set_created_at(created);
    sl.set_bed_id(std::move(bed));
    sl.mutable_settings()->set_process("0.20mm Standard");
    return sl;
  }

  // ASSERT_TRUE returns from this helper, not from the test, which records a fatal failure and
  // runs on.
  void create(const v1::Slice& sl, SliceKey key = {}, std::vector<std::string> sources = {}) {
    auto r = s->CreateSlice(bg(), sl, sources, key);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }

  // finished_at is taken from now, so set now before the call.
  void finish(std::string id, bool ok = true) {
    v1::FinishSliceRequest req;
    req.set_slice_id(std::move(id));
    req.set_ok(ok);
    auto r = s->FinishSlice(bg(), req);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
};

TEST_F(Slices, MadeInOneTransactionAndReadBack) {
  v1::Slice sl = make("s1", v1::SLICE_STATE_PENDING, 500);
  *sl.add_objects() = object("i1", "Bracket", "v2", "", 2);
  sl.mutable_summary()->set_grams(3.5);
  // Neither the insertion order nor the uid order matches the expected read order, which is by
  // revision and then copy. slice_id is set wrong to show that CreateSlice stores its own.
  for (auto [uid, rev, copy] : {std::tuple{"bbb222", "rev2", 0}, {"aaa111", "rev1", 1}, {"ccc333", "rev1", 0}}) {
    auto* in = sl.add_instances();
    in->set_uid(uid);
    in->set_revision_id(rev);
    in->set_copy(copy);
    in->set_slice_id("someone else's");
  }
  create(sl, {"k1", "slicer1"}, {"rev1", "rev2", "rev1"});

  auto got = s->Slice(bg(), "s1");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->name(), "Bed one");
  EXPECT_EQ(got->settings().process(), "0.20mm Standard");
  EXPECT_EQ(got->objects_size(), 1);
  EXPECT_EQ(got->summary().grams(), 3.5);
  std::vector<std::string> order;
  for (const auto& in : got->instances()) order.push_back(in.revision_id() + "/" + std::to_string(in.copy()) + "/" + in.slice_id());
  EXPECT_EQ(order, (std::vector<std::string>{"rev1/0/s1", "rev1/1/s1", "rev2/0/s1"}));
  EXPECT_EQ(rows(*s, "SELECT revision_id FROM slice_sources WHERE slice_id = 's1' ORDER BY 1"),
            (std::vector<std::string>{"rev1", "rev2"}));
  EXPECT_EQ(rows(*s, "SELECT key, slicer FROM slices"), std::vector<std::string>{"k1|slicer1"});

  // Two copies with one uid: nothing of the slice stays.
  v1::Slice bad = make("s2", v1::SLICE_STATE_PENDING, 600);
  // The slice row and the first instance go in before the second uid clashes, so both have to be
  // rolled back; the sources come after the instances and aren't reached.
  for (int i = 0; i < 2; i++) {
    auto* in = bad.add_instances();
    in->set_uid("dup111");
    in->set_revision_id("rev1");
    in->set_copy(i);
  }
  EXPECT_FALSE(s->CreateSlice(bg(), bad, std::vector<std::string>{"rev9"}, {}).has_value());
  EXPECT_TRUE(rows(*s, "SELECT id FROM slices WHERE id = 's2'").empty());
  EXPECT_TRUE(rows(*s, "SELECT 1 FROM slice_sources WHERE slice_id = 's2'").empty());
  EXPECT_TRUE(base::is(s->Slice(bg(), "nope").error(), ErrNotFound));
}

TEST_F(Slices, FinishedSlicesComeFromTheCacheAsIndependentCopies) {
  // Made READY straight away, so the first read below puts it in the cache.
  v1::Slice sl = make("s1", v1::SLICE_STATE_READY, 500);
  sl.add_instances()->set_uid("aaa111");
  create(sl);
  auto first = s->Slice(bg(), "s1");
  ASSERT_TRUE(first.has_value());

  // The row changes behind the store's back and no statement can run: the
  // second read still answers, from the cache.
  run(*s, {"UPDATE slices SET name = 'changed' WHERE id = 's1'"});
  // first is the caller's own copy; writing on it mustn't show in what the cache gives out next.
  first->set_name("scribbled");
  first->mutable_instances(0)->set_uid("scribbled");
  auto second = s->Slice(ended(), "s1");
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->name(), "Bed one");
  EXPECT_EQ(second->instances(0).uid(), "aaa111");
  auto items = s->SliceItems(ended(), "s1");
  ASSERT_TRUE(items.has_value());

  // Waiting slices are read afresh every time.
  for (auto st : {v1::SLICE_STATE_PENDING, v1::SLICE_STATE_SLICING}) {
    std::string id = "w" + std::to_string(st);
    create(make(id, st, 600));
    ASSERT_TRUE(s->Slice(bg(), id).has_value());
    EXPECT_FALSE(s->Slice(ended(), id).has_value()) << id;
    run(*s, {"UPDATE slices SET name = 'renamed' WHERE state IN (1, 2)"});
    EXPECT_EQ(s->Slice(bg(), id)->name(), "renamed");
  }

  // A state written through the store drops the entry.
  ASSERT_TRUE(s->SetSliceState(bg(), "s1", v1::SLICE_STATE_FAILED));
  // The name written by raw SQL shows up at last, which proves that the row was read again.
  EXPECT_EQ(s->Slice(bg(), "s1")->name(), "changed");
}

TEST_F(Slices, TheCacheEmptiesWholeWhenFull) {
  ASSERT_TRUE(s->tx(bg(), [&](Tx& t) -> base::Status {
    // 4097 rows, s0000 to s4096: one more than kFinishedCap, so this number has to move with it.
    // State 3 is READY, a state that gets cached.
    for (int i = 0; i <= 4096; i++) {
      TARVO_TRY(t.exec(bg(), "INSERT INTO slices (id, name, state, created_at) VALUES (?, 'n', 3, ?)",
                       {fmt::format("s{:04}", i), i}));
    }
    return base::ok();
  }));
  // Fills the cache to exactly 4096 entries; the first and last are still there.
  for (int i = 0; i < 4096; i++) ASSERT_TRUE(s->Slice(bg(), fmt::format("s{:04}", i)).has_value());
  EXPECT_TRUE(s->Slice(ended(), "s0000").has_value());
  EXPECT_TRUE(s->Slice(ended(), "s4095").has_value());
  // This read finds the cache full and replaces it, so from here s4096 is the sole entry and the
  // older ones need a statement.
  ASSERT_TRUE(s->Slice(bg(), "s4096").has_value());
  EXPECT_TRUE(s->Slice(ended(), "s4096").has_value());
  EXPECT_FALSE(s->Slice(ended(), "s0000").has_value());
  EXPECT_FALSE(s->Slice(ended(), "s4095").has_value());
}

TEST_F(Slices, PartBadgesMerge) {
  struct Case {
    std::string name;
    std::vector<v1::SliceObject> objects;
    std::vector<std::string> want;  // name|version|codes|copies
  };
  // In the first case 2 + 1 + 1 makes 4, since a count of 0 is taken as 1, and so is -2 in the
  // third. In the fourth, the second Q v2 adds its 5 to the first badge, which keeps its place
  // ahead of P.
  std::vector<Case> cases = {
      {"same part three times", {object("a", "P", "v1", "c", 2), object("b", "P", "v1", "c", 0), object("c", "P", "v1", "c", 1)}, {"P|v1|c|4"}},
      {"neither version nor codes", {object("a", "P", "", "", 3)}, {}},
      {"codes alone count", {object("a", "P", "", "c9", -2)}, {"P||c9|1"}},
      {"a differing mark is its own badge, in first-seen order",
       {object("a", "Q", "v2", "", 1), object("b", "P", "v1", "", 1), object("c", "Q", "v3", "", 1), object("d", "Q", "v2", "", 5)},
       {"Q|v2||6", "P|v1||1", "Q|v3||1"}},
      {"names compare exactly", {object("a", "p", "v1", "", 1), object("b", "P", "v1", "", 1)}, {"p|v1||1", "P|v1||1"}},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<v1::SliceObject> objs(c.objects.begin(), c.objects.end());
    std::vector<std::string> got;
    for (const auto& b : partBadges(objs)) {
      got.push_back(fmt::format("{}|{}|{}|{}", b.name(), b.version_mark(), b.code_mark(), b.copies()));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Slices, TheFirstResultStands) {
  v1::Slice sl = make("s1", v1::SLICE_STATE_SLICING, 500);
  *sl.add_objects() = object("i1", "Bracket", "v2", "AB", 2);
  *sl.add_objects() = object("i2", "Plain", "", "", 1);
  for (auto uid : {"aaa111", "bbb222"}) {
    auto* in = sl.add_instances();
    in->set_uid(uid);
    in->set_revision_id("rev1");
  }
  create(sl);
  // Reading while the slice is being sliced mustn't leave an entry that hides the result stored
  // later.
  ASSERT_TRUE(s->Slice(bg(), "s1").has_value());

  v1::FinishSliceRequest req;
  req.set_slice_id("s1");
  req.set_ok(true);
  req.set_output_sha256("out1");
  req.set_warning("thin walls");
  req.mutable_summary()->set_grams(12);
  // Must not survive: the badges are built from the stored objects.
  auto* fake = req.mutable_summary()->add_parts();
  fake->set_name("made up by the worker");
  auto* c1 = req.add_copies();
  c1->set_uid("aaa111");
  c1->set_engraved_sha256("eng1");
  c1->mutable_mark()->set_face("top");
  req.add_copies()->set_uid("zzz999");  // not in this slice
  now = 2000;
  ASSERT_TRUE(s->FinishSlice(bg(), req));

  auto got = s->Slice(bg(), "s1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->state(), v1::SLICE_STATE_READY);
  EXPECT_EQ(got->finished_at(), 2000);
  EXPECT_EQ(got->warning(), "thin walls");
  // Bracket has marks and gets a badge for its 2 copies; Plain has neither version nor codes and
  // gets none.
  ASSERT_EQ(got->summary().parts_size(), 1);
  EXPECT_EQ(got->summary().parts(0).name(), "Bracket");
  EXPECT_EQ(got->summary().parts(0).copies(), 2);
  EXPECT_EQ(got->instances(0).engraved_sha256(), "eng1");
  EXPECT_EQ(got->instances(0).mark().face(), "top");
  EXPECT_EQ(got->instances(1).engraved_sha256(), "");

  // With ok unset this would be a failure, but the slice is already READY and the refusal comes
  // before any write.
  v1::FinishSliceRequest late;
  late.set_slice_id("s1");
  late.set_error("too late");
  late.add_copies()->set_uid("bbb222");
  now = 3000;
  EXPECT_TRUE(base::is(s->FinishSlice(bg(), late).error(), ErrFinishedAlready));
  auto again = s->Slice(bg(), "s1");
  // The refused call still dropped the cached entry, so again is read from the row and the
  // comparison covers what is stored.
  EXPECT_TRUE(MessageDifferencer::Equals(*got, *again));
  EXPECT_EQ(rows(*s, "SELECT state, error, finished_at FROM slices"), std::vector<std::string>{"3||2000"});

  late.set_slice_id("nope");
  EXPECT_TRUE(base::is(s->FinishSlice(bg(), late).error(), ErrNotFound));
}

TEST_F(Slices, AFailedResultKeepsItsSummary) {
  for (bool withSummary : {true, false}) {
    std::string id = withSummary ? "with" : "without";
    v1::Slice sl = make(id, v1::SLICE_STATE_PENDING, 500);
    *sl.add_objects() = object("i1", "Bracket", "v2", "", 1);
    create(sl);
    v1::FinishSliceRequest req;
    req.set_slice_id(id);
    req.set_error("no room");
    if (withSummary) req.mutable_summary()->set_material("PLA");
    ASSERT_TRUE(s->FinishSlice(bg(), req));
    auto got = s->Slice(bg(), id);
    EXPECT_EQ(got->state(), v1::SLICE_STATE_FAILED);
    EXPECT_EQ(got->error(), "no room");
    EXPECT_EQ(got->has_summary(), withSummary);
    // The badge is built for a failed result too, given a summary to hold it.
    EXPECT_EQ(got->summary().parts_size(), withSummary ? 1 : 0);
  }
  EXPECT_EQ(rows(*s, "SELECT summary FROM slices WHERE id = 'without'"), std::vector<std::string>{""});
}

TEST_F(Slices, RequeueOnlyFromSlicing) {
  struct Case {
    v1::SliceState from;
    bool changed;
    v1::SliceState after;
  };
  // Each row starts a slice in one state; only SLICING moves, and the others keep their state with
  // a false result, not an error.
  for (auto c : {Case{v1::SLICE_STATE_SLICING, true, v1::SLICE_STATE_PENDING},
                 Case{v1::SLICE_STATE_PENDING, false, v1::SLICE_STATE_PENDING},
                 Case{v1::SLICE_STATE_READY, false, v1::SLICE_STATE_READY},
                 Case{v1::SLICE_STATE_FAILED, false, v1::SLICE_STATE_FAILED}}) {
    std::string id = "s" + std::to_string(c.from);
    create(make(id, c.from, 1));
    auto r = s->RequeueSlice(bg(), id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.changed) << id;
    EXPECT_EQ(s->Slice(bg(), id)->state(), c.after) << id;
  }
  EXPECT_FALSE(*s->RequeueSlice(bg(), "nope"));
  // SetSliceState doesn't count the rows it changed, so an unknown id succeeds here.
  EXPECT_TRUE(s->SetSliceState(bg(), "nope", v1::SLICE_STATE_SLICING).has_value());
}

TEST_F(Slices, StatesListOldestFirstWithoutTheCache) {
  // An ended context does no harm, as an empty list of states returns before the query.
  EXPECT_TRUE(s->SlicesInState(ended(), {}).has_value());
  create(make("b", v1::SLICE_STATE_PENDING, 20));
  create(make("a", v1::SLICE_STATE_SLICING, 10));
  create(make("c", v1::SLICE_STATE_READY, 5));
  v1::Slice d = make("d", v1::SLICE_STATE_PENDING, 30);
  d.add_instances()->set_uid("ddd444");
  create(d);
  std::vector<v1::SliceState> want = {v1::SLICE_STATE_PENDING, v1::SLICE_STATE_SLICING};
  auto got = s->SlicesInState(bg(), want);
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> ids;
  for (const auto& x : *got) ids.push_back(x.id() + ":" + std::to_string(x.instances_size()));
  // Sorted by created_at, 10, 20, 30, against the order of creation; d:1 shows that instances are
  // filled in too.
  EXPECT_EQ(ids, (std::vector<std::string>{"a:0", "b:0", "d:1"}));
}

TEST_F(Slices, ReadersAndWritersShareTheCache) {
  // Readers copy cached slices while a writer fills and drops entries; each
  // copy must be whole whatever the writer does meanwhile.
  for (int i = 0; i < 20; i++) {
    v1::Slice sl = make(fmt::format("s{:02}", i), v1::SLICE_STATE_READY, i);
    for (int c = 0; c < 5; c++) {
      auto* in = sl.add_instances();
      in->set_uid(fmt::format("u{:02}{}", i, c));
      in->set_copy(c);
    }
    create(sl);
  }
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      for (int k = 0; k < 300; k++) {
        // 7 and 20 share no factor, so each reader goes through all 20 slices every 20 steps; t
        // shifts the start, so the readers ask for different ids at the same k.
        std::string id = fmt::format("s{:02}", (k * 7 + t) % 20);
        auto got = s->Slice(bg(), id);
        if (!got || got->id() != id || got->instances_size() != 5) bad = true;
      }
    });
  }
  // The main thread is the writer: 300 calls drop each slice 15 times, and the readers' misses
  // fill the cache again.
  for (int k = 0; k < 300; k++) s->forgetSlice(fmt::format("s{:02}", k % 20));
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad.load());
}

// Rows of the neighbouring tables the slice reads join against.
void library(Store& s) {
  // The three rows form a chain from revision to entry to folder; rev1 is the revision the copies
  // below name, and Hook and thumb1 come back in the search results.
  run(s, {"INSERT INTO folders (id, kind, name, added_at) VALUES ('f', 1, 'parts', 0)",
          "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
          "VALUES ('e1', 'f', 'Hook.stl', 'Hook', 1, 0, 0)",
          "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, thumbnail_sha256, derive_state) "
          "VALUES ('rev1', 'e1', 1, 'h', 1, 0, 'thumb1', 2)"});
}

TEST_F(Slices, OffBedFailedAndDurations) {
  // live belongs to newer, gone and dead are deleted, and b1 and b0 both point at f1.
  run(*s, {"INSERT INTO beds (id, slice_id, created_at, updated_at, deleted_at) VALUES "
           "('live', 'newer', 0, 0, 0), ('gone', '', 0, 0, 5), ('b1', 'f1', 0, 0, 0), ('b0', 'f1', 0, 0, 0), "
           "('dead', 'f2', 0, 0, 7)"});
  // p1 sits on a deleted bed and p2 on one that newer has taken over. newer is on its own bed, r1
  // is finished and nobed names no bed, so these three stay out.
  create(make("p1", v1::SLICE_STATE_PENDING, 1, "gone"));
  create(make("p2", v1::SLICE_STATE_SLICING, 2, "live"));
  create(make("newer", v1::SLICE_STATE_PENDING, 3, "live"));
  create(make("r1", v1::SLICE_STATE_READY, 4, "gone"));
  create(make("nobed", v1::SLICE_STATE_PENDING, 5, ""));
  auto off = s->OffBedSlices(bg());
  ASSERT_TRUE(off.has_value());
  std::vector<std::string> got;
  for (const auto& o : *off) got.push_back(fmt::format("{}|{}|{}", o.ID, o.BedID, o.BedGone));
  EXPECT_EQ(got, (std::vector<std::string>{"p1|gone|true", "p2|live|false"}));

  // f1 hangs on two live beds, f2 on a deleted one and f0 on none, so f1 alone is listed although
  // all three finished at 50 or later.
  for (auto [id, at] : {std::pair{"f1", 100}, {"f2", 200}, {"f0", 50}}) {
    v1::Slice f = make(id, v1::SLICE_STATE_PENDING, 1);
    create(f);
    now = at;
    finish(id, false);
  }
  auto failed = s->FailedSlices(bg(), 50);
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].ID, "f1");
  // The smaller of b0 and b1, and not the bed1 that the slice's own bed_id holds.
  EXPECT_EQ((*failed)[0].BedID, "b0");
  EXPECT_EQ((*failed)[0].At, 100);
  EXPECT_TRUE(s->FailedSlices(bg(), 101)->empty());

  // Durations: newest first, at most n, the longest counted, the instant not.
  struct D {
    const char* id;
    int64_t created, finished;
  };
  // Lengths are 0, 900000, 900001, 500 and 100 ms. d1 is the instant one, and d3 is 1 ms over the
  // limit; by finish time the rest run d2 (901000), d5 (4100), d4 (3500).
  for (auto d : {D{"d1", 1000, 1000}, D{"d2", 1000, 1000 + 900'000}, D{"d3", 2000, 2000 + 900'001}, D{"d4", 3000, 3500},
                 D{"d5", 4000, 4100}}) {
    create(make(d.id, v1::SLICE_STATE_PENDING, d.created, "bd"));
    now = d.finished;
    finish(d.id);
  }
  // The limit is cut down to whole milliseconds, 900000, so the odd 999 microseconds don't let d3
  // in.
  auto durs = s->SliceDurations(bg(), "bd", 5, std::chrono::minutes(15) + std::chrono::microseconds(999));
  ASSERT_TRUE(durs.has_value());
  EXPECT_EQ(*durs, (std::vector<int64_t>{900'000, 100, 500}));
  EXPECT_EQ(*s->SliceDurations(bg(), "bd", 1, std::chrono::minutes(15)), std::vector<int64_t>{900'000});
}

TEST_F(Slices, InstancesAndTheUidSearch) {
  library(*s);
  auto withCopies = [&](std::string id, int64_t created, std::vector<std::pair<std::string, int>> copies) {
    v1::Slice sl = make(id, v1::SLICE_STATE_READY, created);
    for (auto& [uid, copy] : copies) {
      auto* in = sl.add_instances();
      in->set_uid(uid);
      in->set_revision_id("rev1");
      in->set_copy(copy);
    }
    create(sl);
  };
  // a1zzzz is in all three slices; xa1yyy and qqa1qq have a1 inside, and A1cccc differs in case
  // and must not match.
  withCopies("old", 10, {{"a1zzzz", 0}, {"xa1yyy", 1}});
  withCopies("mid", 20, {{"a1zzzz", 0}});
  withCopies("new", 30, {{"a1zzzz", 2}, {"qqa1qq", 0}, {"A1cccc", 0}});
  // Both jobs print old; j2 started later, so its printer, state and time are expected in the
  // search.
  run(*s, {"INSERT INTO jobs (id, state, name, slice_id, printer_id, started_at) VALUES "
           "('j1', 6, 'x', 'old', 'P1', 100), ('j2', 5, 'x', 'old', 'P2', 200)"});

  auto in = s->Instance(bg(), "a1zzzz");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->slice_id(), "old");
  EXPECT_EQ(s->Instance(bg(), "qqa1qq")->slice_id(), "new");
  EXPECT_TRUE(base::is(s->Instance(bg(), "none00").error(), ErrNotFound));

  auto found = s->SearchUids(bg(), "a1", 30);
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> got;
  for (const auto& m : *found) {
    got.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", m.uid(), m.slice_id(), m.copy(), m.name(),
                              m.thumbnail_sha256(), m.printer_id(), static_cast<int>(m.state()), m.printed_at()));
  }
  // qqa1qq belongs to a slice with no job, hence the blank printer and zeros.
  EXPECT_EQ(got, (std::vector<std::string>{"a1zzzz|old|0|Hook|thumb1|P2|5|200", "qqa1qq|new|0|Hook|thumb1||0|0",
                                           "xa1yyy|old|1|Hook|thumb1|P2|5|200"}))
      << "the uid that begins with the text first, one row per uid, the latest start names the print, case counts";
  EXPECT_EQ(s->SearchUids(bg(), "a1", 1)->size(), 1u);
  // The percent sign is a LIKE wildcard; it has to be taken literally, and no uid contains one.
  EXPECT_TRUE(s->SearchUids(bg(), "%", 30)->empty());

  EXPECT_TRUE(*s->UidTaken(bg(), "qqa1qq"));
  EXPECT_FALSE(*s->UidTaken(bg(), "free00"));
}

}  // namespace
}  // namespace tarvo::store
