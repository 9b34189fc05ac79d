/*
 * Tests saving and restoring groups of beds against a real database. Most tests follow the path of
 * an editor: make beds, read the group with its version, change the copy, save it, then look at
 * the rows. The clock, now, moves only when a test or the make helper moves it, so the times in
 * the rows tell which beds a save wrote. Refused saves are checked for their text and for having
 * changed nothing.
 */
#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Groups : public BedStore {
 protected:
  // The items in these tests refer to the parts Clip and Bolt, so both are made first.
  void SetUp() override {
    BedStore::SetUp();
    part("Clip");
    part("Bolt");
  }
  std::string make(const std::string& name, std::vector<NewBedItem> items, const std::string& folder = "",
                   std::vector<std::string> tags = {}) {
    NewBed nb;
    nb.Name = name;
    nb.Items = std::move(items);
    nb.FolderID = folder;
    nb.Tags = std::move(tags);
    // Each bed gets a later time than the one before, so the beds of a group have a definite order
    // and tests can rely on Beds[0] being the first one made.
    now += 1;
    return bed(nb);
  }
  // The group as the editor reads it: its live beds and newest version.
  GroupSave read(const std::string& g) {
    auto st = s->GroupState(bg(), g);
    EXPECT_TRUE(st);
    GroupSave gs;
    gs.GroupID = g;
    gs.Version = st ? st->second : 0;
    if (st) gs.Beds.assign(st->first.beds().begin(), st->first.beds().end());
    return gs;
  }
  base::Result<SavedGroups> save(std::vector<GroupSave> saves) { return s->SaveGroups(bg(), saves); }
  // Stale mark, time of change and time of deletion in one text, such as 1/150/0 for a live, stale
  // bed changed at 150.
  std::string row(const std::string& bedID) {
    return one("SELECT stale || '/' || updated_at || '/' || deleted_at FROM beds WHERE id = ?", {bedID});
  }
  void version(const std::string& g) { ASSERT_TRUE(s->RecordVersion(bg(), g, "", 0, nullptr)); }
};

TEST_F(Groups, VersionCheckOnlyWhileTheGroupHasLiveBeds) {
  std::string a = make("a", {item("Clip")});
  version(a);
  GroupSave gs = read(a);
  // The newest version is 1, so a save that claims 0 is refused while the bed is live.
  gs.Version = 0;
  gs.Beds[0].set_note("changed");
  auto r = save({gs});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrBedsChanged));
  EXPECT_EQ(r.error().text(), "the beds have changed since: read them again");
  EXPECT_EQ(one("SELECT note FROM beds WHERE id = ?", {a}), "");
  ASSERT_TRUE(s->DeleteBed(bg(), a));
  // The same save passes once the bed is deleted, because the group has no live beds. The bed
  // returns in its old row with the new note.
  auto ok = save({gs});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(one("SELECT note, deleted_at FROM beds WHERE id = ?", {a}), "changed|0");
}

// The version is recorded inside the save: the next save at the version both
// writers read is refused, and nothing of it is written.
TEST_F(Groups, ASaveWithItsVersionRefusesTheSecondWriter) {
  std::string a = make("a", {item("Clip")});
  version(a);
  // Both writers read version 1. The first save records version 2, so the second, still at 1, no
  // longer matches.
  GroupSave first = read(a), second = read(a);
  first.Beds[0].set_note("first");
  second.Beds[0].set_note("second");
  // Called with no earlier state, this would say new. The group has version 1 already, so the test
  // expects changed.
  SaveVersions v{"ann", [](const v1::BedGroupState* before, const v1::BedGroupState&) {
                   return std::string(before ? "changed" : "new");
                 }};
  auto r = s->SaveGroups(bg(), {first}, &v);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Versions.size(), 1u);
  ASSERT_TRUE(r->Versions[0]);
  EXPECT_EQ(r->Versions[0]->number(), 2);
  EXPECT_EQ(r->Versions[0]->what(), "changed");
  auto again = s->SaveGroups(bg(), {second}, &v);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::is(again.error(), ErrBedsChanged));
  EXPECT_EQ(one("SELECT note FROM beds WHERE id = ?", {a}), "first");
  // Saving what is stored already records nothing.
  auto same = s->SaveGroups(bg(), {read(a)}, &v);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Versions[0]);
}

TEST_F(Groups, AFailingGroupLeavesEveryGroupUnsaved) {
  std::string a = make("a", {item("Clip")}), b = make("b", {item("Clip")});
  GroupSave ga = read(a), gb = read(b);
  ga.Beds[0].set_note("x");
  // The second group holds the same bed twice. The first group has been written by the time this
  // is found, so its empty note below shows that the whole transaction was undone.
  gb.Beds.push_back(gb.Beds[0]);
  auto r = save({ga, gb});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store: bed " + b + " is given twice");
  EXPECT_EQ(one("SELECT note FROM beds WHERE id = ?", {a}), "");

  GroupSave twice = read(a);
  v1::Bed other = twice.Beds[0];
  other.set_id("new-bed");
  twice.Beds.push_back(other);  // the same item id on two changed beds
  // The note makes the first bed count as changed, since only the items of changed beds are
  // compared. The other bed is changed because its id is new.
  twice.Beds[0].set_note("y");
  auto r2 = save({twice});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), "store: item " + twice.Beds[0].items(0).id() + " is given twice");
}

TEST_F(Groups, RemovingAPrintingBedIsRefused) {
  auto f = s->CreateFolder(bg(), "F", "");
  // The second bed has no name, so the refusal shows its title, which comes from its only item,
  // Bolt.
  std::string keep = make("", {item("Clip"), item("Clip")}, f->id()), paused = make("", {item("Bolt")}, f->id()),
              queued = make("q", {}, f->id());
  std::string pj = job(paused, 4, 5);
  GroupSave gs = read(f->id());
  // Keeps only the first bed, so the save would remove both the paused and the queued one.
  gs.Beds = {gs.Beds[0]};
  auto r = save({gs});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Bolt is printing: stop the print first");
  ASSERT_NE(base::as<Printing>(r.error()), nullptr);
  EXPECT_EQ(base::as<Printing>(r.error())->Title, "Bolt");

  // With the print ended nothing holds that bed any more; the other bed has only queued work,
  // which does not stop a removal.
  ASSERT_TRUE(s->EndJob(bg(), pj, v1::JOB_STATE_SUCCEEDED, "", "printer"));
  auto q = s->Enqueue(bg(), {queued, "q", 2, false, false, std::nullopt});
  ASSERT_TRUE(q);
  now += 100;
  auto ok = save({gs});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Saved, std::vector<std::string>{f->id()});
  // DISTINCT folds the queued jobs into one row, so a single value means that they all ended in
  // the same way.
  EXPECT_EQ(rows(*s, "SELECT DISTINCT state || '/' || ended_by FROM jobs WHERE bed_id = ?", {queued}),
            std::vector<std::string>{"7/person"});
  // Removal sets both times to now and leaves the stale mark at 1.
  EXPECT_EQ(row(queued), "1/" + std::to_string(now) + "/" + std::to_string(now));
  EXPECT_EQ(one("SELECT count(*) FROM bed_items WHERE bed_id IN (?, ?)", {paused, queued}), "0");
  EXPECT_EQ(one("SELECT updated_at FROM bed_folders WHERE id = ?", {f->id()}), std::to_string(now));
  (void)keep;  // made for its side effect
}

// A started, a printing and a paused job must each keep the bed from being removed. Every round
// uses a folder of its own, so the rounds do not meet.
TEST_F(Groups, EveryRunningStateHoldsTheBed) {
  for (int state : {2, 3, 4}) {
    auto f = s->CreateFolder(bg(), "F", "");
    std::string stay = make("stay", {}, f->id()), busy = make("busy " + std::to_string(state), {}, f->id());
    job(busy, state, state == 2 ? 0 : 5);
    GroupSave gs = read(f->id());
    gs.Beds = {gs.Beds[0]};
    auto r = save({gs});
    ASSERT_FALSE(r) << state;
    EXPECT_EQ(r.error().text(), "busy " + std::to_string(state) + " is printing: stop the print first");
    EXPECT_EQ(one("SELECT deleted_at FROM beds WHERE id = ?", {busy}), "0");
    (void)stay;  // made for its side effect
  }
}

TEST_F(Groups, ASingleBedSavedAsTwoGetsAFolder) {
  // The folder's name follows from the bed: Plates when it is empty and unnamed, the count and
  // part when it has only items, otherwise the bed's own name.
  struct Case {
    std::string name;
    std::vector<NewBedItem> items;
    std::string folder;
  } cases[] = {
      {"", {}, "Plates"},
      {"", {item("Clip"), item("Clip")}, "2 \u00d7 Clip"},
      {"Jig", {}, "Jig"},
  };
  for (const auto& c : cases) {
    std::string a = make(c.name, c.items);
    GroupSave gs = read(a);
    v1::Bed extra;
    // The clock makes the id differ in every round.
    extra.set_id("second-" + std::to_string(now));
    extra.set_name("second");
    gs.Beds.push_back(extra);
    // A large step, so the creation time checked below can only come from the save.
    now += 1000;
    auto r = save({gs});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->Saved.size(), 1u);
    std::string folder = r->Saved[0];
    // The group was known by the bed's id before; now it has the id of the new folder.
    EXPECT_NE(folder, a);
    // The columns are joined with a bar, and the empty parent after it means that the folder is at
    // the top.
    EXPECT_EQ(one("SELECT name, parent_id FROM bed_folders WHERE id = ?", {folder}), c.folder + "|");
    EXPECT_EQ(rows(*s, "SELECT group_id FROM beds WHERE id IN (?, ?)", {a, extra.id()}),
              (std::vector<std::string>{folder, folder}));
    EXPECT_EQ(one("SELECT created_at FROM beds WHERE id = ?", {extra.id()}), std::to_string(now));
    EXPECT_TRUE(r->Others.empty());
  }
}

TEST_F(Groups, WhatCountsAsAChangeAndWhatMarksStale) {
  v1::SliceSettings settings;
  settings.set_process("0.2");
  NewBedItem engraved = item("Clip", true);
  std::string a = make("a", {engraved, item("Bolt")});
  // Starts with stored settings, so that the part gap case changes a field of existing settings
  // and does not add settings to a bed without any.
  ASSERT_TRUE(s->db().exec(bg(), "UPDATE beds SET settings = ?, stale = 0 WHERE id = ?", {Store::encode(settings), a}));
  std::string before = row(a);
  std::string items = one("SELECT group_concat(id || uid, ',') FROM bed_items WHERE bed_id = ?", {a});
  // Two separate questions for each change: whether the bed's row is written at all, and whether
  // its slice is out of date afterwards. A name or note is written without marking the bed, while
  // a moved item does both.
  struct Case {
    std::string what;
    std::function<void(v1::Bed&)> change;
    bool rewritten, stale;
  } cases[] = {
      {"nothing", [](v1::Bed&) {}, false, false},
      {"an item's name", [](v1::Bed& b) { b.mutable_items(0)->set_name("Renamed"); }, false, false},
      {"a drawn uid", [](v1::Bed& b) { b.mutable_items(0)->set_uid("zzzzzz"); }, false, false},
      {"the note", [](v1::Bed& b) { b.set_note("n"); }, true, false},
      {"the name", [](v1::Bed& b) { b.set_name("other"); }, true, false},
      {"the part gap", [](v1::Bed& b) { b.mutable_settings()->set_part_gap(4); }, true, false},
      {"a placement", [](v1::Bed& b) { b.mutable_items(1)->mutable_placement()->set_x(9); }, true, true},
  };
  for (const auto& c : cases) {
    // Clears the mark before each round, so that a stale bed can only come from the change being
    // tested. Earlier changes stay in the bed, as each round reads it afresh.
    run(*s, {"UPDATE beds SET stale = 0"});
    std::string was = row(a);
    now += 10;
    GroupSave gs = read(a);
    c.change(gs.Beds[0]);
    auto r = save({gs});
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->Saved, std::vector<std::string>{a});
    // A written bed has the time of this round; one that was not written must still have exactly
    // its earlier row.
    std::string want = c.rewritten ? (c.stale ? "1/" : "0/") + std::to_string(now) + "/0" : was;
    EXPECT_EQ(row(a), want) << c.what;
    // The engraved item keeps its uid through every rewrite.
    EXPECT_EQ(one("SELECT group_concat(id || uid, ',') FROM bed_items WHERE bed_id = ?", {a}), items) << c.what;
  }
  (void)before;  // made for its side effect
}

TEST_F(Groups, NewBedsGetTimesAndTheLastBedsTags) {
  auto f = s->CreateFolder(bg(), "F", "");
  // The two beds carry different tags, so the new beds' tags show which one they were copied from.
  std::string first = make("first", {}, f->id(), {"one"}), last = make("last", {}, f->id(), {"two", "three"});
  GroupSave gs = read(f->id());
  gs.Beds = {gs.Beds[0]};  // the last bed is removed in the same save
  for (std::string id : {"n1", "n2"}) {
    v1::Bed b;
    b.set_id(id);
    gs.Beds.push_back(b);
  }
  now += 50;
  ASSERT_TRUE(save({gs}));
  // The first new bed is created at now and the second at now + 1, in the order they were given,
  // and both start stale.
  EXPECT_EQ(rows(*s, "SELECT id || '@' || created_at || '/' || stale FROM beds WHERE id IN ('n1', 'n2') ORDER BY id"),
            (std::vector<std::string>{"n1@" + std::to_string(now) + "/1", "n2@" + std::to_string(now + 1) + "/1"}));
  auto tags = bedTags.of(bg(), s->db(), {"n1", "n2"});
  ASSERT_TRUE(tags);
  // These are the tags of the bed that the same save deletes, not those of the one that stays.
  EXPECT_EQ((*tags)["n1"], (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ((*tags)["n2"], (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(one("SELECT deleted_at FROM beds WHERE id = ?", {last}), std::to_string(now));
  (void)first;  // made for its side effect
}

TEST_F(Groups, AnItemTakenFromAnotherGroupMarksItsBedChanged) {
  std::string giver = make("giver", {item("Clip"), item("Bolt")}), taker = make("taker", {});
  // Clears the marks that new beds start with, so that a mark after the save comes from the save.
  run(*s, {"UPDATE beds SET stale = 0"});
  std::string giverBefore = row(giver);
  GroupSave gs = read(taker);
  GroupSave from = read(giver);
  *gs.Beds[0].add_items() = from.Beds[0].items(0);
  now += 30;
  auto r = save({gs});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Saved, std::vector<std::string>{taker});
  EXPECT_EQ(r->Others, std::vector<std::string>{giver});
  EXPECT_EQ(one("SELECT bed_id FROM bed_items WHERE id = ?", {from.Beds[0].items(0).id()}), taker);
  EXPECT_EQ(one("SELECT count(*) FROM bed_items WHERE bed_id = ?", {giver}), "1");
  // The giver no longer holds that copy: its slice is out of date.
  EXPECT_NE(row(giver), giverBefore);
  EXPECT_EQ(row(giver), "1/" + std::to_string(now) + "/0");
  auto stale = s->StaleBeds(bg(), now);
  ASSERT_TRUE(stale);
  // The taker is stale because it gained an item, the giver because it lost one.
  EXPECT_EQ(stale->size(), 2u);
}

TEST_F(Groups, RestoreBringsBedsBackAndKeepsTheKeepSet) {
  auto f = s->CreateFolder(bg(), "F", "");
  std::string a = make("a", {item("Clip")}, f->id()), b = make("b", {item("Bolt")}, f->id());
  // Version 1 holds a and b; the beds made or deleted after this are what the restores have to
  // deal with.
  version(f->id());
  auto v1state = s->VersionState(bg(), f->id(), 1);
  ASSERT_TRUE(v1state);
  ASSERT_TRUE(s->DeleteBed(bg(), b));
  // Without its item rows, b can only get its Bolt back from the version's state.
  run(*s, {"DELETE FROM bed_items WHERE bed_id = '" + b + "'"});
  std::string c = make("c", {}, f->id());
  v1::BedGroupState onlyA;
  *onlyA.add_beds() = v1state->beds(0);
  // The bed c is not in version 1 and would be deleted, but the keep set holds it.
  ASSERT_TRUE(s->RestoreGroup(bg(), f->id(), *v1state, {c}));
  EXPECT_EQ(one("SELECT deleted_at FROM beds WHERE id = ?", {b}), "0");
  EXPECT_EQ(one("SELECT count(*) FROM bed_items WHERE bed_id = ?", {b}), "1");
  EXPECT_EQ(one("SELECT deleted_at FROM beds WHERE id = ?", {c}), "0");
  // With an empty keep set, both b and c go, and only a stays live.
  ASSERT_TRUE(s->RestoreGroup(bg(), f->id(), onlyA, {}));
  EXPECT_EQ(rows(*s, "SELECT name FROM beds WHERE deleted_at = 0"), std::vector<std::string>{"a"});

  v1::BedGroupState ghost = *v1state;
  // An id that never had a row, unlike b above, which was deleted but could be brought back. A
  // restore refuses it instead of inserting it.
  ghost.mutable_beds(1)->set_id("vanished");
  auto r = s->RestoreGroup(bg(), f->id(), ghost, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bed vanished of that version is gone");
  EXPECT_TRUE(base::is(r.error(), ErrNotFound));
  (void)a;  // made for its side effect
}

}  // namespace
}  // namespace tarvo::store
