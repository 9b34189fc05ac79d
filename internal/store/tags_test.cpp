/*
 * Checks tag cleaning on plain strings, then tag changes, counts and lookups against a real store.
 * The store tests move the fixture's now between writes, because the age of a tag decides both its
 * place in a list and which spelling is shown. Several of them read the tables directly, to prove
 * that a refused change left nothing behind or that a tag change did not touch the bed.
 */
#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"

namespace tarvo::store {
namespace {

using namespace testing;

TEST(CleanTag, Cases) {
  // These strings sit on both sides of the limit: 40 runes pass and 41 fail. The accented one has
  // 40 runes in more than 40 bytes, so a limit on bytes would refuse it.
  std::string forty(40, 'a'), fortyOne(41, 'b'), accented;
  for (int i = 0; i < 40; i++) accented += "é";
  // An empty err marks a case that must succeed. U+0085 counts as a space while U+0090 is refused,
  // and the quoted case shows that a quote mark counts as a rune, though the message escapes it.
  struct Case {
    std::string in, tag, key, err;
  } cases[] = {
      {"  Red\t\tPLA \n", "Red PLA", "red pla", ""},
      {"a\u00a0\u2003b", "a b", "a b", ""},
      {"x\u0085y", "x y", "x y", ""},
      {"ÄRGER", "ÄRGER", "ärger", ""},
      {forty, forty, forty, ""},
      {accented, accented, accented, ""},
      {"ring\x07", "", "", "a tag is plain words, not control characters"},
      {"c\u0090", "", "", "a tag is plain words, not control characters"},
      {" \t ", "", "", "a tag has at least one character"},
      {"", "", "", "a tag has at least one character"},
      {fortyOne, "", "", "a tag is at most 40 characters; \"" + fortyOne + "\" is 41"},
      {"\"" + forty, "", "", "a tag is at most 40 characters; \"\\\"" + forty + "\" is 41"},
  };
  for (const auto& c : cases) {
    auto r = CleanTag(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_NE(base::as<BadTag>(r.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(r->first, c.tag);
    EXPECT_EQ(r->second, c.key);
  }
  auto list = CleanTags({"Red", "red", " RED", "blue"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"Red", "blue"}));
  // One control character fails the whole list, though "ok" is fine.
  EXPECT_FALSE(CleanTags({"ok", "\x01"}));
  // The 41-rune tag is dropped without an error, and the repeated key stays.
  EXPECT_EQ(tagKeys({"A", std::string(41, 'x'), "a"}), (std::vector<std::string>{"a", "a"}));
}

class Tags : public BedStore {};

TEST_F(Tags, ChangeTagsKeepsFirstFormsAndRollsBackWhole) {
  NewBed nb;
  nb.Tags = {"red", "PLA"};
  std::string a = bed(nb), b = bed(NewBed{});
  // Joins both columns into one string, so a change to either shows up in the comparison below.
  std::string updated = one("SELECT updated_at || stale FROM beds WHERE id = ?", {a});
  now += 10;
  // Bed a already has "red" and keeps that spelling, while b had none and takes "Red". The removal
  // of "pla" finds "PLA" by its key.
  auto r = s->ChangeTags(bg(), {a, b}, {}, {"Red", "big"}, {"pla"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[a], (std::vector<std::string>{"red", "big"}));
  EXPECT_EQ((*r)[b], (std::vector<std::string>{"Red", "big"}));
  EXPECT_EQ(one("SELECT updated_at || stale FROM beds WHERE id = ?", {a}), updated);  // tags are not content

  std::vector<std::string> many;
  for (int i = 0; i < 31; i++) many.push_back("t" + std::to_string(i));
  // Bed b comes first and would reach 2 + 31 = 33 tags, so the call fails there.
  auto tooMany = s->ChangeTags(bg(), {b, a}, {}, many, {});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "a bed carries at most 30 tags");
  EXPECT_NE(base::as<BadTag>(tooMany.error()), nullptr);
  // Two tags on each bed, as before the refused call: the inserts were rolled back.
  EXPECT_EQ(one("SELECT count(*) FROM bed_tags"), "4");

  ASSERT_TRUE(s->DeleteBed(bg(), b));
  auto gone = s->ChangeTags(bg(), {b}, {}, {"x"}, {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), ErrNotFound));
  EXPECT_EQ(gone.error().text(), "no bed " + b);
  part("Clip");
  run(*s, {"UPDATE entries SET gone = 1"});
  auto gonePart = s->ChangeTags(bg(), {}, {"e-Clip"}, {"x"}, {});
  ASSERT_FALSE(gonePart);
  EXPECT_EQ(gonePart.error().text(), "no part e-Clip");
}

TEST_F(Tags, CountsOnlyLiveOwnersAndSortsWithoutCase) {
  part("Clip");
  part("Gone");
  // Writes the rows directly so that "BETA" gets time 1, older than the bed's "beta", and a
  // deleted part has a tag that must not be counted.
  run(*s, {"UPDATE entries SET added_by = 'bob' WHERE id = 'e-Clip'", "UPDATE entries SET gone = 1 WHERE id = 'e-Gone'",
           "INSERT INTO entry_tags (entry_id, key, tag, added_at) VALUES ('e-Clip', 'beta', 'BETA', 1)",
           "INSERT INTO entry_tags (entry_id, key, tag, added_at) VALUES ('e-Gone', 'ghost', 'ghost', 1)"});
  now = 5;
  NewBed nb;
  nb.Tags = {"Alpha", "beta", "alpha-2"};
  std::string a = bed(nb);
  now = 6;
  NewBed nb2;
  nb2.Tags = {"alpha"};
  nb2.Name = "x";
  std::string b = bed(nb2);
  NewBed dead;
  dead.Tags = {"only-dead"};
  std::string d = bed(dead);
  ASSERT_TRUE(s->DeleteBed(bg(), d));
  // The first update also names the deleted bed, yet Bob is expected with one bed only.
  run(*s, {"UPDATE beds SET added_by = 'Bob'", "UPDATE beds SET added_by = 'alice' WHERE id = '" + b + "'"});
  auto r = s->Tags(bg());
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> got;
  for (auto& t : r->first) got.push_back(t.Tag + "/" + std::to_string(t.Beds) + "/" + std::to_string(t.Parts));
  // "Alpha" from time 5 wins over "alpha" from time 6, and "BETA" comes from the part. The tags
  // "ghost" and "only-dead" are absent because their owners are gone.
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha/2/0", "alpha-2/1/0", "BETA/1/1"}));
  got.clear();
  for (auto& t : r->second) got.push_back(t.Tag + "/" + std::to_string(t.Beds) + "/" + std::to_string(t.Parts));
  // The part says "bob" and the bed "Bob": they count as one name, shown in the bed's spelling.
  EXPECT_EQ(got, (std::vector<std::string>{"alice/1/0", "Bob/1/1"}));

  // Reading with no ids does not look at the owners, so the deleted bed's tag is still found.
  auto all = bedTags.of(bg(), s->db(), {});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[d], std::vector<std::string>{"only-dead"});
}

TEST_F(Tags, PuttingAKeyAgainChangesNothing) {
  NewBed nb;
  nb.Tags = {"red", "blue"};
  std::string a = bed(nb);
  now += 5;
  ASSERT_TRUE(s->ChangeTags(bg(), {a}, {}, {"Red", "green"}, {}));
  auto t = bedTags.of(bg(), s->db(), {a});
  ASSERT_TRUE(t);
  // "Red" neither respells "red" nor moves it to the end; only "green" is new.
  EXPECT_EQ((*t)[a], (std::vector<std::string>{"red", "blue", "green"}));
  // The 50-rune tag is too long and drops out, which leaves two conditions with two arguments in
  // step.
  auto [conds, args] = bedTags.carrying("id", {"RED", std::string(50, 'z'), "Blue"});
  EXPECT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0], "id IN (SELECT bed_id FROM bed_tags WHERE key = ?)");
  EXPECT_EQ(args, (std::vector<std::string>{"red", "blue"}));
}

}  // namespace
}  // namespace tarvo::store
