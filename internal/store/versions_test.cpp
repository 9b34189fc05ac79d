/*
 * Tests how a store keeps versions of a bed group: recording, pruning, comparing and reading back,
 * and the packed form of a state. Most tests change rows with direct SQL or store calls, then
 * record again and check whether a new number appeared. Numbers run on from the first recorded
 * version, so the expected strings depend on the order of the steps before them.
 */
#include "internal/store/bedfixture_test.h"

namespace tarvo::store {
namespace {

using namespace testing;

// The bed is made without a folder, so its own id is also its group id. That is why bed_ is passed
// below where a group is asked for as well as where a bed is.
class Versions : public BedStore {
 protected:
  void SetUp() override {
    BedStore::SetUp();
    part("Clip");
    NewBed nb;
    nb.Items = {item("Clip", true)};
    bed_ = bed(nb);
  }
  // Records a version; "" when nothing was recorded, else "number/what".
  std::string record(int32_t restored = 0) {
    // The result has three outcomes: an error, success with an empty optional (nothing changed),
    // or the version. The callback writes the version's text and gets a null before for a group's
    // first version, hence "none->1".
    auto v = s->RecordVersion(
        bg(), bed_, "ann", restored, [](const v1::BedGroupState* before, const v1::BedGroupState& now) {
          return fmt::format("{}->{}", before ? std::to_string(before->beds_size()) : "none", now.beds_size());
        });
    // An error also ends in "", so this check is what keeps it from passing as "nothing recorded".
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    if (!v || !v->has_value()) return "";
    return std::to_string((*v)->number()) + "/" + (*v)->what();
  }
  // Changes a field that versions do compare, so the next record() makes a new version if text
  // differs from the last one.
  void note(const std::string& text) {
    ASSERT_TRUE(s->db().exec(bg(), "UPDATE beds SET note = ? WHERE id = ?", {text, bed_}));
  }
  std::string bed_;
};

TEST_F(Versions, RecordsOnlyChanges) {
  // A group with no beds and no versions is not an error; there is just nothing to record.
  auto empty = s->RecordVersion(bg(), "no-such-group", "ann", 0, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(record(), "1/none->1");
  EXPECT_EQ(record(), "");
  // Library names and drawn uids are not part of what a version compares.
  run(*s, {"UPDATE entries SET name = 'Renamed'", "UPDATE bed_items SET uid = 'zz9999'"});
  EXPECT_EQ(record(), "");
  // With uid_custom set, the uid counts in the comparison. The flag stays set, so the next change
  // of uid alone makes version 3.
  run(*s, {"UPDATE bed_items SET uid = 'mine01', uid_custom = 1"});
  EXPECT_EQ(record(), "2/1->1");
  run(*s, {"UPDATE bed_items SET uid = 'mine02'"});
  EXPECT_EQ(record(), "3/1->1");
  // An emptied group that already has versions still gets one, with 0 beds, unlike the unknown
  // group above.
  ASSERT_TRUE(s->DeleteBed(bg(), bed_));
  EXPECT_EQ(record(), "4/1->0");
  auto list = s->BedVersions(bg(), bed_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->first.size(), 4u);
  // The list runs newest first.
  EXPECT_EQ(list->first[0].number(), 4);
  EXPECT_EQ(list->first[0].beds(), 0);
  EXPECT_EQ(list->first[0].by(), "ann");
  EXPECT_EQ(list->first[0].at(), now);
  EXPECT_EQ(list->second, 4);
  // Version 3 was taken before the bed was deleted. It holds the entry's name too, although a
  // change of name alone records nothing.
  auto st = s->VersionState(bg(), bed_, 3);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->beds_size(), 1);
  EXPECT_EQ(st->beds(0).items(0).uid(), "mine02");
  EXPECT_EQ(st->beds(0).items(0).name(), "Renamed");
  EXPECT_TRUE(st->beds(0).has_target());
}

TEST_F(Versions, KeepsTheNewestTwoHundred) {
  for (int i = 1; i <= 250; i++) {
    note("n" + std::to_string(i));
    ASSERT_EQ(record(), std::to_string(i) + (i == 1 ? "/none->1" : "/1->1"));
    // The 201st version pushes out number 1. Numbers are not reused, so after 250 the kept range
    // is 250 - 200 + 1 = 51 to 250.
    if (i == 201) {
      EXPECT_EQ(one("SELECT MIN(number) || '-' || MAX(number) FROM bed_versions"), "2-201");
    }
  }
  EXPECT_EQ(one("SELECT MIN(number) || '-' || MAX(number) || '/' || count(*) FROM bed_versions"), "51-250/200");
  // 1 and 50 were pruned and 999 was never made; the error is the same for them.
  for (int n : {1, 50, 999}) {
    auto st = s->VersionState(bg(), bed_, n);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), fmt::format("no version {} of that set (older ones are not kept)", n));
    EXPECT_TRUE(base::is(st.error(), ErrNotFound));
  }
}

TEST_F(Versions, TheCurrentVersionFollowsRestores) {
  // Inserting rows directly allows histories that start above 1, as pruning leaves them.
  auto put = [&](std::string group, std::vector<std::pair<int, int>> rows_) {
    for (auto [n, restored] : rows_) {
      ASSERT_TRUE(s->db().exec(bg(),
                               "INSERT INTO bed_versions (group_id, number, made_at, restored, state) "
                               "VALUES (?, ?, 0, ?, x'')",
                               {group, n, restored}));
    }
  };
  // In g1, version 5 restored 3 and 3 restored 1, which restored nothing, so the current version
  // is 1. In g2, version 6 restored 1, whose row is absent, and the answer is still 1. g3 has no
  // versions and gives 0.
  put("g1", {{1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 3}});
  put("g2", {{2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 1}});
  struct Case {
    std::string group;
    int32_t want;
  } cases[] = {{"g1", 1}, {"g2", 1}, {"g3", 0}};
  for (const auto& c : cases) {
    auto v = s->BedVersions(bg(), c.group);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->second, c.want) << c.group;
  }
}

TEST_F(Versions, ChangedSince) {
  ASSERT_EQ(record(), "1/none->1");
  struct Step {
    std::string what;
    std::function<void()> change;
    bool changed;
  } steps[] = {
      {"nothing", [] {}, false},
      {"item name", [&] { run(*s, {"UPDATE entries SET name = 'Other'"}); }, false},
      {"placement", [&] { run(*s, {"UPDATE bed_items SET placed = 1, place_x = 3"}); }, true},
  };
  // The changes add up and each step is compared with version 1, so a step that counts as a change
  // has to come last.
  for (const auto& step : steps) {
    step.change();
    auto c = s->ChangedSince(bg(), bed_, bed_, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, step.changed) << step.what;
  }
  // A version that is not stored answers "changed" rather than failing, and so does a bed id the
  // group does not have.
  auto notStored = s->ChangedSince(bg(), bed_, bed_, 7);
  ASSERT_TRUE(notStored);
  EXPECT_TRUE(*notStored);
  auto otherBed = s->ChangedSince(bg(), bed_, "someone", 1);
  ASSERT_TRUE(otherBed);
  EXPECT_TRUE(*otherBed);
  // Puts the placement back first, so that the deletion is what makes the next answer true.
  run(*s, {"UPDATE bed_items SET placed = 0, place_x = 0"});
  ASSERT_TRUE(s->DeleteBed(bg(), bed_));
  auto gone = s->ChangedSince(bg(), bed_, bed_, 1);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  // A gzip header cut short cannot be unpacked. Both calls need the stored state to compare with,
  // so they fail instead of guessing an answer.
  run(*s, {"UPDATE bed_versions SET state = x'1f8b0800'"});
  EXPECT_FALSE(s->ChangedSince(bg(), bed_, bed_, 1));
  EXPECT_FALSE(s->RecordVersion(bg(), bed_, "x", 0, nullptr));
}

TEST_F(Versions, GroupsAndGroupOf) {
  auto f = s->CreateFolder(bg(), "F", "");
  ASSERT_TRUE(f);
  NewBed inF;
  inF.FolderID = f->id();
  std::string a = bed(inF), b = bed(inF);
  // This folder's only bed gets deleted, so Groups leaves the folder out, yet GroupOf still finds
  // it through the deleted bed.
  auto gone = s->CreateFolder(bg(), "G", "");
  inF.FolderID = gone->id();
  std::string dead = bed(inF);
  ASSERT_TRUE(s->DeleteBed(bg(), dead));
  auto g = s->Groups(bg());
  ASSERT_TRUE(g);
  std::vector<std::string> want = {bed_, f->id()};
  // Ids are generated, so the expected list is sorted to match the order Groups returns.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*g, want);
  auto of = s->GroupOf(bg(), dead);
  ASSERT_TRUE(of);
  EXPECT_EQ(*of, gone->id());
  auto unknown = s->GroupOf(bg(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no bed nope");
  EXPECT_TRUE(base::is(unknown.error(), ErrNotFound));
  ASSERT_EQ(record(), "1/none->1");
  auto un = s->UnversionedGroups(bg());
  ASSERT_TRUE(un);
  // Only bed_'s group was recorded above. The folder with the deleted bed has no version either,
  // but is not listed.
  EXPECT_EQ(*un, std::vector<std::string>{f->id()});
  auto gs = s->GroupState(bg(), f->id());
  ASSERT_TRUE(gs);
  // The second value is 0 while the group has no version.
  EXPECT_EQ(gs->second, 0);
  ASSERT_EQ(gs->first.beds_size(), 2);
  EXPECT_EQ(gs->first.beds(0).id(), a);
  EXPECT_EQ(gs->first.beds(1).group_id(), f->id());
  (void)b;  // made for its side effect
}

TEST_F(Versions, AnItemWithoutItsEntryIsLeftOut) {
  run(*s, {"PRAGMA foreign_keys = OFF", "UPDATE bed_items SET entry_id = 'e-missing'", "PRAGMA foreign_keys = ON"});
  auto st = s->GroupState(bg(), bed_);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->first.beds_size(), 1);
  EXPECT_EQ(st->first.beds(0).items_size(), 0);
}

TEST(StoredForm, KeepsOnlyTheStoredFieldsAndPacksBack) {
  v1::Bed b;
  b.set_id("b");
  b.set_title("dropped");
  b.set_stale(true);
  b.mutable_target()->set_any(true);
  auto* it = b.add_items();
  it->set_id("i");
  it->set_revision_number(4);
  it->set_name("Clip");
  // Touching the mutable accessor makes the placement present though empty, which the stored form
  // has to preserve.
  it->mutable_placement();
  auto s = stored(b, "g", 77);
  EXPECT_EQ(s.title(), "");
  EXPECT_FALSE(s.stale());
  EXPECT_TRUE(s.has_target());
  // The target stays present but its any flag is cleared.
  EXPECT_FALSE(s.target().any());
  EXPECT_EQ(s.created_at(), 77);
  EXPECT_EQ(s.group_id(), "g");
  EXPECT_EQ(s.items(0).revision_number(), 0);
  EXPECT_EQ(s.items(0).name(), "Clip");
  EXPECT_TRUE(s.items(0).has_placement());
  v1::Bed noPlace = s;
  noPlace.mutable_items(0)->clear_placement();
  EXPECT_FALSE(sameBed(s, noPlace));  // a present empty message differs from an absent one
  v1::BedGroupState st;
  *st.add_beds() = s;
  auto packed = packState(st);
  ASSERT_TRUE(packed);
  // These two bytes open a gzip stream.
  EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");
  auto back = unpackState(*packed);
  ASSERT_TRUE(back);
  EXPECT_TRUE(sameState(st, *back));
  EXPECT_FALSE(unpackState("not gzip"));
}

}  // namespace
}  // namespace tarvo::store
