/*
 * Checks creating, deleting, marking and slicing beds by calling the store and then reading the
 * raw rows with SQL, where one row comes back as its columns joined by a bar. The BedStore fixture
 * supplies the store, the clock now and the helpers that make parts, items, beds and jobs. A part
 * has to be made before an item names it; part Clip gets the ids e-Clip and r-Clip. Time moves
 * only where a test adds to now, which is why exact times can be expected.
 */
#include "internal/addedby/addedby.h"
#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Beds : public BedStore {};

TEST_F(Beds, CreateWritesTheRowsAsTheyAreRead) {
  part("Clip");
  NewBed nb;
  nb.Name = "   ";
  nb.Note = " kept as typed ";
  nb.Target = v1::Target();
  nb.Target->set_any(true);
  nb.Tags = {"red"};
  NewBedItem it = item("Clip");
  it.Rotation = v1::Rotation();
  it.Rotation->set_w(1);
  it.Placement = v1::Placement();
  it.Placement->set_x(12.5);
  it.Overrides["wall_loops"] = "3";
  nb.Items = {it, item("Clip")};
  auto ctx = addedby::With(bg(), "Ann");
  auto id = s->CreateBed(ctx, nb);
  ASSERT_TRUE(id) << id.error().text();
  // A name of blanks is stored empty while the note keeps its spaces. A target of any printer
  // leaves both target columns empty, a new bed starts stale, and without a folder the bed is its
  // own group.
  EXPECT_EQ(one("SELECT name, note, settings, target_printers, target_model, stale, folder_id, created_at, "
                "updated_at, added_by, group_id = id, deleted_at, slice_id FROM beds"),
            "| kept as typed ||||1||1700000000000|1700000000000|Ann|1|0|");
  // Overrides travel inside the carried JSON. The second item has neither rotation nor placement,
  // so its rotation is empty, placed is 0 and place_x is 0.0.
  EXPECT_EQ(
      rows(*s,
           "SELECT position, rotation, placed, place_x, carried, text_marks, support_paint, uid, "
           "uid_custom FROM bed_items ORDER BY position"),
      (std::vector<std::string>{"0|{\"w\":1}|1|12.5|{\"overrides\":{\"wall_loops\":\"3\"}}||||0", "1||0|0.0|||||0"}));

  NewBed listed;
  listed.Target = v1::Target();
  listed.Target->add_printer_ids("P1");
  listed.Target->add_printer_ids("P\"2");
  // Setting any beside named printers does not drop the list.
  listed.Target->set_any(true);
  std::string b = bed(listed);
  EXPECT_EQ(one("SELECT target_printers FROM beds WHERE id = ?", {b}), "[\"P1\",\"P\\\"2\"]");
  EXPECT_EQ(printerIDs("[\"P1\",\"P\\\"2\"]"), (std::vector<std::string>{"P1", "P\"2"}));
  // Text that does not parse gives an empty list, not an error.
  EXPECT_TRUE(printerIDs("not json").empty());
}

TEST_F(Beds, ItemsContinueAfterTheHighestPosition) {
  part("Clip");
  NewBed nb;
  nb.Items = {item("Clip"), item("Clip"), item("Clip")};
  std::string b = bed(nb);
  // Leaves positions 0, 1 and 5. The next items must go to 6 and 7, after the highest; counting
  // the three rows would give 3 and 4, ahead of the last item.
  run(*s, {"UPDATE bed_items SET position = 5 WHERE position = 2"});
  ASSERT_TRUE(s->tx(bg(), [&](Tx& t) -> base::Status {
    TARVO_TRY(insertItems(bg(), t, b, {item("Clip"), item("Clip")}));
    return base::ok();
  }));
  EXPECT_EQ(rows(*s, "SELECT position FROM bed_items ORDER BY position"),
            (std::vector<std::string>{"0", "1", "5", "6", "7"}));
  std::string empty = bed(NewBed{});
  EXPECT_EQ(one("SELECT count(*) FROM bed_items WHERE bed_id = ?", {empty}), "0");
}

TEST_F(Beds, ARevisionOfAnotherPartRollsEverythingBack) {
  part("Clip");
  part("Bolt");
  NewBed nb;
  NewBedItem wrong = item("Clip");
  wrong.RevisionID = "r-Bolt";
  // The valid item comes first, so the failure is met with a good item already in the list.
  nb.Items = {item("Clip"), wrong};
  nb.Tags = {"t"};
  auto r = s->CreateBed(bg(), nb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store: revision r-Bolt is not of part e-Clip");
  NewBed missingRev;
  NewBedItem none = item("Clip");
  none.RevisionID = "r-none";
  missingRev.Items = {none};
  auto r2 = s->CreateBed(bg(), missingRev);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "store: revision r-none is not of part e-Clip");
  // Counts cannot be negative, so a sum of 0 means that beds, items and tags are each empty.
  EXPECT_EQ(one("SELECT (SELECT count(*) FROM beds) + (SELECT count(*) FROM bed_items) + "
                "(SELECT count(*) FROM bed_tags)"),
            "0");
  NewBed inFolder;
  inFolder.FolderID = "nope";
  auto r3 = s->CreateBed(bg(), inFolder);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text(), "no folder nope");
  EXPECT_TRUE(base::is(r3.error(), ErrNotFound));
}

TEST_F(Beds, UidsOfNewItems) {
  part("Clip");
  NewBed nb;
  NewBedItem chosen = item("Clip", true);
  chosen.Uid = "mine01";
  chosen.UidCustom = true;
  NewBedItem plain = item("Clip");
  plain.Uid = "ignored";
  plain.UidCustom = true;
  // The first two get drawn uids that differ, the third keeps its chosen one, and the plain item
  // loses both its uid and its custom mark.
  nb.Items = {item("Clip", true), item("Clip", true), chosen, plain};
  bed(nb);
  auto got = rows(*s, "SELECT uid, uid_custom FROM bed_items ORDER BY position");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0], got[1]);
  // Six characters of uid plus the bar and the 0 of uid_custom.
  EXPECT_EQ(got[0].size(), 8u);
  EXPECT_EQ(got[0].substr(6), "|0");
  EXPECT_EQ(got[2], "mine01|1");
  EXPECT_EQ(got[3], "|0");

  // The same chosen uid for another bed: a drawn one, no error.
  NewBed other;
  other.Items = {chosen};
  std::string b = bed(other);
  std::string taken = one("SELECT uid || '|' || uid_custom FROM bed_items WHERE bed_id = ?", {b});
  EXPECT_NE(taken.substr(0, 6), "mine01");
  EXPECT_EQ(taken.substr(6), "|0");
}

// Four jobs are queued, alternating between the two beds, and a fifth is put in state 3. Deleting
// bed b ends its two queued jobs in state 7 and leaves the fifth as it was.
TEST_F(Beds, DeleteCancelsQueuedPrintsOnly) {
  std::string b = bed(NewBed{}), other = bed(NewBed{});
  auto ready = s->Enqueue(bg(), {b, "n", 1, false, false, std::nullopt});
  auto keep = s->Enqueue(bg(), {other, "n", 1, false, false, std::nullopt});
  auto later = s->Enqueue(bg(), {b, "n", 1, true, false, std::nullopt});
  auto keep2 = s->Enqueue(bg(), {other, "n", 1, true, false, std::nullopt});
  ASSERT_TRUE(ready && keep && later && keep2);
  std::string printing = job(b, 3, 5);
  std::string updated = one("SELECT updated_at FROM beds WHERE id = ?", {b});
  now += 7;
  ASSERT_TRUE(s->DeleteBed(bg(), b));
  EXPECT_EQ(
      rows(*s, "SELECT state || '/' || ended_by || '/' || ended_at FROM jobs WHERE bed_id = ? ORDER BY rowid", {b}),
      (std::vector<std::string>{"7/person/1700000000007", "7/person/1700000000007", "3//0"}));
  // The other bed's jobs close the gaps and take positions 0 and 1, keeping their order and their
  // later marks.
  EXPECT_EQ(rows(*s, "SELECT id || ':' || position || ':' || later FROM jobs WHERE state = 1 ORDER BY position"),
            (std::vector<std::string>{(*keep)[0].id() + ":0:0", (*keep2)[0].id() + ":1:1"}));
  // Deleting sets deleted_at to the moved clock but leaves updated_at alone.
  EXPECT_EQ(one("SELECT updated_at || '/' || deleted_at FROM beds WHERE id = ?", {b}),
            updated + "/1700000000007");
  EXPECT_TRUE(base::is(s->DeleteBed(bg(), b).error(), ErrNotFound));
  EXPECT_TRUE(base::is(s->DeleteBed(bg(), "nope").error(), ErrNotFound));
  (void)printing;  // made for its side effect
}

TEST_F(Beds, StaleMarksAndSlices) {
  std::string a = bed(NewBed{});
  now += 10;
  std::string b = bed(NewBed{});
  now += 10;
  std::string c = bed(NewBed{});
  std::string d = bed(NewBed{});
  ASSERT_TRUE(s->DeleteBed(bg(), d));
  // With a made at T, b at T+10 and c at T+20, the limit is T+19, so a and b come back, oldest
  // first, and c is too recent.
  auto stale = s->StaleBeds(bg(), now - 1);
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->size(), 2u);
  EXPECT_EQ((*stale)[0].ID, a);
  EXPECT_EQ((*stale)[1].ID, b);

  int64_t seen = (*stale)[0].UpdatedAt;
  now += 10;
  ASSERT_TRUE(s->MarkBedStale(bg(), a));  // changed after the pass read it
  // Marking a stale moved its updated_at past seen. The slice is still stored, but the bed stays
  // stale and so remains due another.
  ASSERT_TRUE(s->SetBedSlice(bg(), a, "s1", seen));
  EXPECT_EQ(one("SELECT slice_id, stale FROM beds WHERE id = ?", {a}), "s1|1");
  // Nothing changed b since it was read, so the time matches and the stale mark is cleared.
  ASSERT_TRUE(s->SetBedSlice(bg(), b, "s2", (*stale)[1].UpdatedAt));
  EXPECT_EQ(one("SELECT slice_id, stale FROM beds WHERE id = ?", {b}), "s2|0");
  // An unknown bed is no error here, unlike in MarkBedStale below.
  ASSERT_TRUE(s->SetBedSlice(bg(), "nope", "s3", 0));
  EXPECT_TRUE(base::is(s->MarkBedStale(bg(), d).error(), ErrNotFound));
  (void)c;  // made for its side effect
}

}  // namespace
}  // namespace tarvo::store
