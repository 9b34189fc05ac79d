/*
 * Runs the uid functions against a store and reads the outcome back with SQL. Every test starts
 * with bed a_, whose one item has the custom uid held01, and an empty bed b_. Slices and jobs are
 * then added, because the answers depend on whether a uid is held by an item, sits in a slice, or
 * sits in a slice with a job. Where a bed should be touched, the test first clears stale and moves
 * the clock, so that the change can be seen.
 */
#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Uids : public BedStore {
 protected:
  void SetUp() override {
    BedStore::SetUp();
    rev_ = part("Clip");
    NewBed nb;
    NewBedItem it = item("Clip", true);
    it.Uid = "held01";
    it.UidCustom = true;
    nb.Items = {it};
    a_ = bed(nb);
    b_ = bed(NewBed{});
    itemA_ = one("SELECT id FROM bed_items WHERE bed_id = ?", {a_});
  }
  // The item id "new-item" matches no row, so no holder is left out of the count. A failed query
  // also gives false, but the EXPECT_TRUE above reports it, so an expected false cannot hide an
  // error.
  bool freeFor(const std::string& bed, const std::string& u) {
    auto r = uidFree(bg(), s->db(), bed, "new-item", u);
    EXPECT_TRUE(r);
    return r && *r;
  }
  std::string rev_, a_, b_, itemA_;
};

TEST_F(Uids, FreeKeptAndReserved) {
  EXPECT_FALSE(freeFor(b_, "held01"));                              // another item holds it
  EXPECT_TRUE(*uidFree(bg(), s->db(), a_, itemA_, "held01"));       // its own
  slice(a_, {"slc001"}, rev_);
  EXPECT_TRUE(freeFor(a_, "slc001"));   // only an unprinted slice of the same bed
  EXPECT_FALSE(freeFor(b_, "slc001"));  // of another bed
  // The same uid is refused to b_ just above; uidKept accepts it because the slice has no job yet.
  EXPECT_TRUE(*uidKept(bg(), s->db(), "x", "slc001"));
  std::string printed = slice(a_, {"prt001"}, rev_);
  // Adding the job is what turns both answers for prt001 to false, even for the bed that owns the
  // slice.
  job(a_, 5, 1, "p", printed);
  EXPECT_FALSE(freeFor(a_, "prt001"));
  EXPECT_FALSE(*uidKept(bg(), s->db(), "x", "prt001"));

  // The same taken uid is asked for twice: as a custom one it fails, as a plain one it is replaced
  // by a draw.
  auto taken = reserveUid(bg(), s->db(), b_, "i", "held01", true);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::is(taken.error(), ErrUidTaken));
  auto drawn = reserveUid(bg(), s->db(), b_, "i", "held01", false);
  ASSERT_TRUE(drawn);
  EXPECT_NE(drawn->first, "held01");
  EXPECT_FALSE(drawn->second);
  auto kept = reserveUid(bg(), s->db(), a_, "i", "slc001", true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::pair<std::string, bool>{"slc001", true}));
}

TEST_F(Uids, HoldersListItemsThenSlicesNewestFirst) {
  NewBed nb;
  NewBedItem it = item("Clip", true);
  nb.Items = {it};
  std::string c = bed(nb);
  std::string u = one("SELECT uid FROM bed_items WHERE bed_id = ?", {c});
  // The last arguments put the slices in time order. They lie in different beds, since holders are
  // looked up across beds.
  std::string older = slice(b_, {u}, rev_, 1), newer = slice(a_, {u}, rev_, 2);
  job(a_, 5, 1, "p", newer);
  // An id that no item has, so the item itself is listed too: one item and two slices make 3.
  auto h = s->UidHolders(bg(), u, "someone-else");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].BedID, c);
  EXPECT_EQ((*h)[0].Part, "Clip");
  EXPECT_EQ((*h)[1].SliceID, newer);
  EXPECT_TRUE((*h)[1].Printed);
  EXPECT_EQ((*h)[2].SliceID, older);
  EXPECT_FALSE((*h)[2].Printed);
  std::string ownItem = one("SELECT id FROM bed_items WHERE bed_id = ?", {c});
  // Naming the item that holds the uid removes just its own row and leaves both slices.
  auto mine = s->UidHolders(bg(), u, ownItem);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 2u);
}

TEST_F(Uids, RenewAndPutBack) {
  auto none = s->RenewUids(bg(), a_, {"other1"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::string before = one("SELECT updated_at FROM beds WHERE id = ?", {a_});
  // Cleared so that the 1 read further down can only come from the renewal.
  run(*s, {"UPDATE beds SET stale = 0"});
  std::string printed = slice(a_, {"held01"}, rev_);
  job(a_, 3, 1, "p", printed);
  now += 100;
  auto renewed = s->RenewUids(bg(), a_, {"held01"});
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_TRUE(*renewed);
  std::string fresh = one("SELECT uid FROM bed_items WHERE id = ?", {itemA_});
  EXPECT_NE(fresh, "held01");
  EXPECT_EQ(one("SELECT uid_custom FROM bed_items WHERE id = ?", {itemA_}), "0");
  EXPECT_EQ(one("SELECT stale, updated_at FROM beds WHERE id = ?", {a_}), "1|" + std::to_string(now));
  EXPECT_NE(before, std::to_string(now));

  // Put back: this bed's printed slice does not count; another bed's slice does.
  slice(b_, {"elsewh"}, rev_);
  NewBed two;
  two.Items = {item("Clip", true)};
  std::string c = bed(two);
  std::string itemC = one("SELECT id FROM bed_items WHERE bed_id = ?", {c});
  // Written straight to the table to get an engraved item without a uid.
  ASSERT_TRUE(s->db().exec(bg(),
                           "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, engrave) "
                           "VALUES ('second', ?, 1, 'e-Clip', 'r-Clip', 1)",
                           {c}));
  std::string cPrinted = slice(c, {"cprint"}, rev_);
  job(c, 5, 1, "p", cPrinted);
  // One call covers three cases: cprint is accepted although its slice has a job, elsewh is
  // refused because of the slice in b_, and itemA_ is skipped because it lies in another bed.
  auto put = s->SetUids(bg(), c, {{itemC, "cprint"}, {"second", "elsewh"}, {itemA_, "zzz999"}});
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_TRUE(*put);
  EXPECT_EQ(one("SELECT uid FROM bed_items WHERE id = ?", {itemC}), "cprint");
  EXPECT_EQ(one("SELECT uid FROM bed_items WHERE id = 'second'"), "");
  EXPECT_EQ(one("SELECT uid FROM bed_items WHERE id = ?", {itemA_}), fresh);  // not of this bed

  ASSERT_TRUE(s->DeleteBed(bg(), c));
  // The item row outlives its bed, so the call gets as far as writing and then fails; the check
  // below shows that the write was undone.
  auto dead = s->SetUids(bg(), c, {{itemC, "qqq111"}});
  ASSERT_FALSE(dead);
  EXPECT_TRUE(base::is(dead.error(), ErrNotFound));
  EXPECT_EQ(one("SELECT uid FROM bed_items WHERE id = ?", {itemC}), "cprint");
}

TEST_F(Uids, ReserveMissing) {
  // Two engraved items lack a uid, and the third is not engraved and must stay without one.
  ASSERT_TRUE(s->db().exec(bg(),
                           "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, engrave) VALUES "
                           "('m1', ?, 5, 'e-Clip', 'r-Clip', 1), ('m2', ?, 6, 'e-Clip', 'r-Clip', 1), "
                           "('plain', ?, 7, 'e-Clip', 'r-Clip', 0)",
                           {b_, b_, b_}));
  std::string dead = bed(NewBed{});
  ASSERT_TRUE(s->db().exec(bg(),
                           "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, engrave) "
                           "VALUES ('d1', ?, 0, 'e-Clip', 'r-Clip', 1)",
                           {dead}));
  ASSERT_TRUE(s->DeleteBed(bg(), dead));
  // The queued job is what makes the call touch b_. Stale is cleared after queuing, so the 1 at
  // the end comes from filling in the uids.
  ASSERT_TRUE(s->Enqueue(bg(), {b_, "n", 1, false, false, std::nullopt}));
  run(*s, {"UPDATE beds SET stale = 0"});
  now += 9;
  auto n = s->ReserveMissingUids(bg());
  ASSERT_TRUE(n) << n.error().text();
  // m1 and m2 share a bed, so two filled items count as one bed, and the deleted bed adds nothing.
  EXPECT_EQ(*n, 1);
  auto got = rows(*s, "SELECT uid FROM bed_items WHERE id IN ('m1', 'm2')");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(got[0].size(), 6u);
  EXPECT_EQ(one("SELECT uid FROM bed_items WHERE id = 'plain'"), "");
  EXPECT_EQ(one("SELECT uid FROM bed_items WHERE id = 'd1'"), "");
  EXPECT_EQ(one("SELECT stale, updated_at FROM beds WHERE id = ?", {b_}), "1|" + std::to_string(now));
}

}  // namespace
}  // namespace tarvo::store
