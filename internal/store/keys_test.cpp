/*
 * Runs the slice key operations against a test store and checks both what a lookup finds and what
 * the slices table then holds. The fixture stores slices with a chosen time, key, slicer, state,
 * bed and object count, and turns a lookup into a plain id. The tests follow a key from lookup
 * through retiring and dropping to the late keying of slices stored without one, and end with the
 * beds and items tied to a slice. Raw SQL sets up states and a failure that the store's own calls
 * would not produce.
 */
#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Keys : public StoreTest {
 protected:
  // The clock starts at 5000. A test moves it by setting now, and times stamped later follow it.
  Keys() : StoreTest(5000) {}
  void create(std::string id, int64_t created, SliceKey key, v1::SliceState state = v1::SLICE_STATE_PENDING,
              std::string bed = "bed1", int objects = 1) {
    v1::Slice sl;
    sl.set_id(id);
    sl.set_name("n");
    sl.set_state(state);
    sl.set_created_at(created);
    sl.set_bed_id(bed);
    // Objects carry no item id, and a count of 0 stores a slice without objects, which
    // UnkeyedSlices has to pass over.
    for (int i = 0; i < objects; i++) sl.add_objects()->set_copies(1);
    auto r = s->CreateSlice(bg(), sl, {}, key);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // A miss and an error both come back as "", but an error also fails the test, so an expected ""
  // really means nothing was found.
  std::string found(SliceKey key) {
    auto r = s->SliceByKey(bg(), key);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r && *r ? (*r)->id() : "";
  }
};

TEST_F(Keys, FindingBySlicer) {
  create("mine", 10, {"k", "A"});
  create("theirs", 20, {"k", "B"});
  create("old", 5, {"k2", ""});
  struct Case {
    SliceKey key;
    std::string want;
  };
  // "old" has no slicer recorded, so A and Z both find it. Slicer C finds nothing under "k", since
  // both slices there name another slicer.
  for (const auto& c : std::vector<Case>{{{"k", "A"}, "mine"}, {{"k", "B"}, "theirs"}, {{"k", "C"}, ""},
                                         {{"k2", "A"}, "old"}, {{"k2", "Z"}, "old"}, {{"", "A"}, ""}, {{"-", "A"}, ""}}) {
    EXPECT_EQ(found(c.key), c.want) << c.key.Key << "/" << c.key.Slicer;
  }
  // Once adopted by A, "old" is no longer found for Z, while "theirs" keeps its slicer B.
  ASSERT_TRUE(s->AdoptSlices(bg(), "A"));
  EXPECT_EQ(found({"k2", "A"}), "old");
  EXPECT_EQ(found({"k2", "Z"}), "");
  EXPECT_EQ(rows(*s, "SELECT id, slicer FROM slices ORDER BY id"),
            (std::vector<std::string>{"mine|A", "old|A", "theirs|B"}));

  // Two made in the same millisecond: the one stored last; an unrecorded
  // slicer's newer slice beats this slicer's older one.
  create("twin1", 30, {"t", "A"});
  create("twin2", 30, {"t", "A"});
  EXPECT_EQ(found({"t", "A"}), "twin2");
  create("anyone", 40, {"t", ""});
  EXPECT_EQ(found({"t", "A"}), "anyone");

  // Retiring the newest match uncovers the next one, twin2. Retiring an unknown id succeeds
  // without changing a row.
  ASSERT_TRUE(s->RetireSlice(bg(), "anyone"));
  ASSERT_TRUE(s->RetireSlice(bg(), "nope"));
  EXPECT_EQ(found({"t", "A"}), "twin2");
}

TEST_F(Keys, DroppingFinishesAndRetiresTogether) {
  create("p", 10, {"k", "A"});
  now = 7000;
  ASSERT_TRUE(s->DropSlice(bg(), "p"));
  // The stored number 4 is FAILED, and finished_at shows the clock at the drop, 7000, not the
  // creation time 10.
  EXPECT_EQ(rows(*s, "SELECT state, error, finished_at, key FROM slices WHERE id = 'p'"),
            std::vector<std::string>{"4|" + std::string(kDroppedError) + "|7000|-"});
  EXPECT_EQ(found({"k", "A"}), "");

  // A READY slice refuses to be finished again, so the drop stops before retiring: state 3 and key
  // k2 both stay.
  create("r", 10, {"k2", "A"}, v1::SLICE_STATE_READY);
  EXPECT_TRUE(base::is(s->DropSlice(bg(), "r").error(), ErrFinishedAlready));
  EXPECT_EQ(rows(*s, "SELECT state, key FROM slices WHERE id = 'r'"), std::vector<std::string>{"3|k2"});
  EXPECT_TRUE(base::is(s->DropSlice(bg(), "nope").error(), ErrNotFound));

  // When the key cannot be retired, the slice is not finished either: it
  // never stays FAILED under a key the next bed would find.
  create("q", 10, {"k3", "A"});
  // The trigger stops just the updates that set the key to '-'. Finishing therefore goes through
  // first and must be rolled back when the second statement fails.
  run(*s, {"CREATE TRIGGER no_retire BEFORE UPDATE OF key ON slices WHEN NEW.key = '-' "
           "BEGIN SELECT RAISE(ABORT, 'no retiring'); END"});
  EXPECT_FALSE(s->DropSlice(bg(), "q").has_value());
  EXPECT_EQ(rows(*s, "SELECT state, error, key FROM slices WHERE id = 'q'"), std::vector<std::string>{"1||k3"});
  run(*s, {"DROP TRIGGER no_retire"});
  ASSERT_TRUE(s->DropSlice(bg(), "q"));
  EXPECT_EQ(rows(*s, "SELECT state, key FROM slices WHERE id = 'q'"), std::vector<std::string>{"4|-"});
}

TEST_F(Keys, SlicesMadeBeforeKeys) {
  create("dropped", 1, {}, v1::SLICE_STATE_PENDING);
  // Sets the state directly, because DropSlice would retire the key as well and leave nothing for
  // UnkeyedSlices to do.
  run(*s, {"UPDATE slices SET state = 4, error = '" + std::string(kDroppedError) + "' WHERE id = 'dropped'"});
  create("failedOther", 2, {}, v1::SLICE_STATE_FAILED);
  create("waiting", 3, {});
  create("nobed", 4, {}, v1::SLICE_STATE_PENDING, "");
  create("noobjects", 5, {}, v1::SLICE_STATE_PENDING, "bed1", 0);
  create("keyed", 6, {"k", ""});
  auto got = s->UnkeyedSlices(bg());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> ids;
  // UnkeyedSlices promises no order, hence the sort before comparing.
  for (const auto& x : *got) ids.push_back(x.id() + "|" + x.bed_id() + "|" + std::to_string(x.objects_size()));
  std::sort(ids.begin(), ids.end());
  // "failedOther" stays in the list because its error is not kDroppedError. "dropped" was retired
  // by the call itself, "nobed" and "noobjects" are passed over with their key still empty, and
  // "keyed" already has one.
  EXPECT_EQ(ids, (std::vector<std::string>{"failedOther|bed1|1", "waiting|bed1|1"}));
  EXPECT_EQ(rows(*s, "SELECT id, key FROM slices ORDER BY id"),
            (std::vector<std::string>{"dropped|-", "failedOther|", "keyed|k", "nobed|", "noobjects|", "waiting|"}));

  // All three calls succeed, but only "waiting" still had an empty key to replace.
  for (auto id : {"waiting", "dropped", "keyed"}) ASSERT_TRUE(s->KeySlice(bg(), id, "new"));
  EXPECT_EQ(rows(*s, "SELECT id, key FROM slices WHERE id IN ('waiting', 'dropped', 'keyed') ORDER BY id"),
            (std::vector<std::string>{"dropped|-", "keyed|k", "waiting|new"}));

  // Adopting leaves slices without a key alone and takes retired ones.
  ASSERT_TRUE(s->AdoptSlices(bg(), "S"));
  EXPECT_EQ(rows(*s, "SELECT id FROM slices WHERE slicer = 'S' ORDER BY id"),
            (std::vector<std::string>{"dropped", "keyed", "waiting"}));
}

TEST_F(Keys, AskersAndItems) {
  create("s", 1, {"k", ""});
  // "bz" asks twice and is listed once, after "ba", although it asked first.
  for (auto bed : {"bz", "ba", "bz"}) ASSERT_TRUE(s->AddAsker(bg(), "s", bed));
  EXPECT_EQ(*s->SliceAskers(bg(), "s"), (std::vector<std::string>{"ba", "bz"}));
  EXPECT_TRUE(s->SliceAskers(bg(), "other")->empty());

  create("noitems", 1, {}, v1::SLICE_STATE_PENDING, "b", 3);
  // Three objects without item ids give three empty strings, not an empty list. Unlike the askers,
  // the items of an unknown slice are an error.
  EXPECT_EQ(*s->SliceItems(bg(), "noitems"), (std::vector<std::string>{"", "", ""}));
  EXPECT_TRUE(base::is(s->SliceItems(bg(), "nope").error(), ErrNotFound));
}

}  // namespace
}  // namespace tarvo::store
