/*
 * Runs the folder calls of the store against a real database and checks both their results and the
 * rows they leave behind. The fixture's clock, now, is moved forward by hand between steps, so an
 * exact updated_at shows which call touched a folder. Most checks read the tables directly, since
 * the results do not show deleted rows or untouched times.
 */
#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Folders : public BedStore {
 protected:
  // Gives an empty id when the creation fails; the failure is recorded, but the test goes on.
  std::string folder(const std::string& name, const std::string& parent = "") {
    auto f = s->CreateFolder(bg(), name, parent);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? f->id() : "";
  }
  // The time as text, so it is compared with std::to_string(now).
  std::string updated(const std::string& id) { return one("SELECT updated_at FROM bed_folders WHERE id = ?", {id}); }
};

TEST_F(Folders, CreateRenameAndTheirMissingTexts) {
  std::string top = folder("  Jigs ");
  now += 5;
  std::string inner = folder("Inner", top);
  // Creating a folder inside another touches the outer one, five ticks after it was made.
  EXPECT_EQ(updated(top), std::to_string(now));
  auto f = s->Folder(bg(), top);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name(), "Jigs");
  now += 5;
  auto renamed = s->RenameFolder(bg(), inner, " New\t");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name(), "New");
  EXPECT_EQ(renamed->updated_at(), now);
  EXPECT_EQ(updated(top), std::to_string(now - 5));  // the parent is not touched by a rename

  ASSERT_TRUE(s->DeleteFolder(bg(), inner));
  // The calls run while the array is filled, after the deletion above, so all four meet a deleted
  // folder and must give the same text.
  struct Case {
    std::string what;
    base::Error err;
  } cases[] = {
      {"create under deleted", s->CreateFolder(bg(), "x", inner).error()},
      {"rename deleted", s->RenameFolder(bg(), inner, "x").error()},
      {"read deleted", s->Folder(bg(), inner).error()},
      {"delete deleted", s->DeleteFolder(bg(), inner).error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), "no folder " + inner) << c.what;
    EXPECT_TRUE(base::is(c.err, ErrNotFound)) << c.what;
  }
  // The top is no folder row, so it cannot be deleted, and the text ends with the empty id.
  auto top0 = s->DeleteFolder(bg(), "");
  ASSERT_FALSE(top0);
  EXPECT_EQ(top0.error().text(), "no folder ");
  auto all = s->Folders(bg());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
}

TEST_F(Folders, MovesRefuseLoopsAndTouchBothEnds) {
  // A holds B and B holds C, so the folders above C, with C itself, are C, B and A. Moving A into
  // A or into C therefore meets A in that set.
  std::string a = folder("A"), b = folder("B", a), c = folder("C", b), x = folder("X"), y = folder("Y");
  for (auto [target, what] : std::vector<std::pair<std::string, std::string>>{{a, "itself"}, {c, "below"}}) {
    auto r = s->MoveToFolder(bg(), target, {}, {a});
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(base::is(r.error(), ErrFolderLoop)) << what;
    EXPECT_EQ(r.error().text(), "a folder cannot go into itself or into a folder inside it");
  }
  ASSERT_TRUE(s->MoveToFolder(bg(), "", {}, {b}));
  EXPECT_EQ(one("SELECT parent_id FROM bed_folders WHERE id = ?", {b}), "");

  NewBed nb;
  nb.FolderID = x;
  std::string bedID = bed(nb);
  // The bed's time and stale mark are kept to show below that a move changes neither.
  std::string before = one("SELECT updated_at || '/' || stale FROM beds WHERE id = ?", {bedID});
  auto same = s->MoveToFolder(bg(), x, {bedID}, {});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  now += 100;
  // The same bed is given twice but is moved and reported once.
  auto moved = s->MoveToFolder(bg(), y, {bedID, bedID}, {});
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, std::vector<std::string>{bedID});
  // Both the folder the bed left and the one it entered get the time of the move.
  EXPECT_EQ(updated(x), std::to_string(now));
  EXPECT_EQ(updated(y), std::to_string(now));
  EXPECT_EQ(one("SELECT updated_at || '/' || stale FROM beds WHERE id = ?", {bedID}), before);
  EXPECT_EQ(one("SELECT group_id FROM beds WHERE id = ?", {bedID}), y);

  std::string live = bed(NewBed{}), dead = bed(NewBed{});
  ASSERT_TRUE(s->DeleteBed(bg(), dead));
  // The live bed comes first and passes its check, but the dead one fails the whole call before
  // anything is written, so the live bed stays at the top.
  auto r = s->MoveToFolder(bg(), x, {live, dead}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no bed " + dead);
  EXPECT_EQ(one("SELECT folder_id FROM beds WHERE id = ?", {live}), "");
}

TEST_F(Folders, DeletingMovesEverythingUpOneLevel) {
  std::string p = folder("P"), f = folder("F", p), sub = folder("Sub", f);
  NewBed nb;
  nb.FolderID = f;
  // One bed in F is deleted before the folder is, to show that its row moves up to P as well.
  std::string live = bed(nb), dead = bed(nb);
  ASSERT_TRUE(s->DeleteBed(bg(), dead));
  now += 50;
  ASSERT_TRUE(s->DeleteFolder(bg(), f));
  EXPECT_EQ(one("SELECT parent_id || '/' || updated_at FROM bed_folders WHERE id = ?", {sub}),
            p + "/" + std::to_string(now));
  EXPECT_EQ(rows(*s, "SELECT folder_id FROM beds ORDER BY rowid"), (std::vector<std::string>{p, p}));
  EXPECT_EQ(updated(p), std::to_string(now));
  auto spots = s->BedSpots(bg());
  ASSERT_TRUE(spots);
  // BedSpots leaves out the deleted bed even though its row now names P.
  ASSERT_EQ(spots->size(), 1u);
  EXPECT_EQ((*spots)[0].ID, live);
  EXPECT_EQ((*spots)[0].FolderID, p);
}

TEST_F(Folders, DepthLimitAndDamagedTrees) {
  // 1001 folders deep counting the target is accepted; one more is refused.
  std::string parent;
  std::vector<std::string> chain;
  // Writes the rows directly, because CreateFolder draws its own ids and refuses a parent that
  // does not exist yet, which the loop below needs.
  auto add = [&](const std::string& id, const std::string& par) {
    ASSERT_TRUE(s->db().exec(bg(),
                             "INSERT INTO bed_folders (id, name, parent_id, created_at, updated_at) "
                             "VALUES (?, 'f', ?, 0, 0)",
                             {id, par}));
  };
  // f0 is at the top and f1001 is the deepest, with 1002 folders from it up to f0.
  for (int i = 0; i < 1002; i++) {
    std::string id = "f" + std::to_string(i);
    add(id, parent);
    chain.push_back(id);
    parent = id;
  }
  std::string extra = folder("moving");
  EXPECT_TRUE(s->MoveToFolder(bg(), chain[1000], {}, {extra}));
  // The walk has gathered the 1001 folders f1001 to f1 when it reaches f0, which is over the limit
  // of 1000, so the error names f0.
  auto deep = s->MoveToFolder(bg(), chain[1001], {}, {extra});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "store: folder f0 is inside itself");
  // Each is the other's parent. The walk from loop1 goes to loop2 and back to loop1, which it then
  // finds in its set.
  add("loop1", "loop2");
  add("loop2", "loop1");
  auto loop = s->MoveToFolder(bg(), "loop1", {}, {extra});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "store: folder loop1 is inside itself");
}

}  // namespace
}  // namespace tarvo::store
