/*
 * Checks what the store gives back about beds: filtered lists, lookups by id prefix, jobs of a
 * bed, titles, and the whole read that the narrower reads are held against. The fixture class adds
 * helpers for making beds and for listing their ids, and tests then use raw SQL to put rows into
 * states they need. Listing order is part of what is tested, so the fixture's clock is moved on
 * between beds wherever their order matters. Narrow reads, such as titles alone or the beds to
 * judge, are compared field by field with the whole read, so the two cannot drift apart.
 */
#include <thread>

#include "internal/addedby/addedby.h"
#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"

namespace tarvo::store {
namespace {

using namespace testing;

class ReadBeds : public BedStore {
 protected:
  // Gives the ids in the order the store returned them. A failed read is recorded as a test
  // failure and comes back as an empty list, so the other cases of a table still run.
  std::vector<std::string> list(const BedFilter& f) {
    auto r = s->Beds(bg(), f);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    std::vector<std::string> out;
    if (r) {
      for (auto& b : *r) out.push_back(b.id());
    }
    return out;
  }
  // Needs part("Clip") to have run first, because inserting an item fails when its revision is not
  // found.
  std::string make_bed_with_item() {
    NewBed nb;
    nb.Items = {item("Clip")};
    return bed(nb);
  }
  std::string named(const std::string& name, std::vector<std::string> tags = {}, const std::string& folder = "") {
    NewBed nb;
    nb.Name = name;
    nb.Tags = std::move(tags);
    nb.FolderID = folder;
    // Without this step two beds made in a row would share a creation time, and "newest first"
    // would have no single right answer.
    now += 1;
    return bed(nb);
  }
};

TEST_F(ReadBeds, FiltersAndOrders) {
  part("Clip");
  auto f = s->CreateFolder(bg(), "F", "");
  ASSERT_TRUE(f);
  // The declarators run left to right, so a is the oldest and d the newest of these four. Only c
  // and d are in the folder, and the tags differ in case on purpose.
  std::string a = named("a", {"PLA", "Red"}), b = named("b", {"pla"}), c = named("c", {"red", "pla"}, f->id()),
              d = named("d", {}, f->id());
  // Carries both tags and is then deleted, so the tag, id and plain listings would each show it if
  // deleted beds were not left out.
  std::string gone = named("gone", {"pla", "red"});
  ASSERT_TRUE(s->DeleteBed(bg(), gone));
  NewBed withItem;
  withItem.Items = {item("Clip")};
  now += 1;
  std::string e = bed(withItem);
  run(*s, {"UPDATE beds SET added_by = 'Alice' WHERE name = 'b'"});

  // The expected ids are in order: newest first, but oldest first once a group is asked for, so
  // the folder gives c before d. In the group list case the id of a stands for a group of its own,
  // since a bed outside a folder is its own group. The tag of 41 characters is dropped from the
  // filter rather than matching nothing, which leaves the three beds tagged pla.
  struct Case {
    std::string what;
    BedFilter f;
    std::vector<std::string> want;
  } cases[] = {
      {"everything, newest first", {}, {e, d, c, b, a}},
      {"a group, oldest first", {.GroupID = f->id()}, {c, d}},
      {"group list and group", {.GroupID = a, .GroupIDs = {f->id()}}, {a, c, d}},
      {"both tags, any case", {.Tags = {"pla", "RED"}}, {c, a}},
      {"a tag that does not clean is ignored", {.Tags = {"pla", std::string(41, 'x')}}, {c, b, a}},
      {"by part", {.EntryID = "e-Clip"}, {e}},
      {"ids", {.IDs = {a, gone, e}}, {e, a}},
      {"added by, any case, cleaned", {.AddedBy = "  alice "}, {b}},
      {"limit", {.Limit = 2}, {e, d}},
      {"quoting stays a value", {.IDs = {"' OR 1=1 --"}}, {}},
  };
  for (const auto& k : cases) EXPECT_EQ(list(k.f), k.want) << k.what;
}

TEST_F(ReadBeds, IdsStartingAPrefixAreTheLiveOnesNewestFirst) {
  named("older");
  named("newer");
  named("last");
  std::string gone = named("gone");
  ASSERT_TRUE(s->DeleteBed(bg(), gone));
  // Ids of our own choosing, one ending in the highest byte, where the key range
  // must still reach it.
  run(*s, {"UPDATE beds SET id = 'k1' WHERE name = 'older'", "UPDATE beds SET id = 'k2' WHERE name = 'newer'",
           "UPDATE beds SET id = CAST(x'6b7aff' AS TEXT) WHERE name = 'last'",
           "UPDATE beds SET id = 'k3' WHERE name = 'gone'"});
  // The same three bytes as the blob 6b7aff above. The byte ff never occurs in valid UTF-8, so the
  // SQL writes it as a blob cast to text. The bed called last is the newest, so this id leads the
  // list for "k". The prefix "k3" finds only the deleted bed, and "k10" is longer than k1 and so
  // matches nothing.
  const std::string high = "kz\xff";
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"k", {high, "k2", "k1"}}, {"k2", {"k2"}}, {"kz", {high}}, {high, {high}}, {"k3", {}}, {"l", {}}, {"k10", {}},
  };
  for (const auto& c : cases) {
    auto got = s->BedIDsStarting(bg(), c.prefix);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.prefix;
  }
}

TEST_F(ReadBeds, StatesCountsAndTheLimitAfterTheStateFilter) {
  std::string held1 = named("h1"), printed = named("p"), held2 = named("h2"), failed = named("f"),
              printing = named("x"), held3 = named("h3");
  // The third argument is the start time. State 5 is a success, so this bed ends with two prints
  // counted.
  job(printed, 5, 10);
  job(printed, 5, 20);
  job(failed, 5, 10);
  job(failed, 7, 30);
  job(failed, 7, 0);  // never started: counts for nothing
  job(printing, 1);
  job(printing, 3, 40);
  // A job that never started leaves the bed held, which the first expectation below depends on.
  job(held3, 7, 0);
  BedFilter f;
  f.States = {v1::BED_STATE_HELD};
  // Newest first the beds are h3, x, f, h2, p, h1. Cutting to two before the state filter would
  // leave h3 and x, and then only h3. The filter has to come first for h2 to be found.
  f.Limit = 2;
  EXPECT_EQ(list(f), (std::vector<std::string>{held3, held2}));
  auto all = s->Beds(bg(), {});
  ASSERT_TRUE(all);
  std::map<std::string, std::string> got;
  for (auto& b : *all) {
    // State, queued count and printed count in one string. For x, "3/1/0" means a print is
    // running, one job waits and none has succeeded. For f, "5/0/1" shows the later failure
    // deciding the state while the earlier success still counts.
    got[b.name()] = fmt::format("{}/{}/{}", static_cast<int>(b.state()), b.queued(), b.printed());
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"h1", "1/0/0"},
                                                     {"h2", "1/0/0"},
                                                     {"h3", "1/0/0"},
                                                     {"p", "4/0/2"},
                                                     {"f", "5/0/1"},
                                                     {"x", "3/1/0"}}));
  (void)held1;  // made for its side effect
  auto jobs = s->JobsForBed(bg(), failed);
  ASSERT_TRUE(jobs);
  // Three jobs were made for this bed, but the one with start time 0 is left out. The latest
  // start, 30, comes first.
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].started_at(), 30);
}

TEST_F(ReadBeds, JobsForBedPutsWaitingPrintsFirst) {
  std::string b = named("b");
  std::string lastWeek = job(b, 5, 100), yesterday = job(b, 5, 200);
  // This job is waiting and has not started, yet it must be listed, and ahead of both finished
  // prints. The finished ones follow with the latest start first.
  auto q = s->Enqueue(bg(), {b, "n", 1, false, false, std::nullopt});
  ASSERT_TRUE(q);
  auto jobs = s->JobsForBed(bg(), b);
  ASSERT_TRUE(jobs);
  std::vector<std::string> ids;
  for (auto& j : *jobs) ids.push_back(j.id());
  EXPECT_EQ(ids, (std::vector<std::string>{(*q)[0].id(), yesterday, lastWeek}));
}

TEST_F(ReadBeds, OneBedWhole) {
  part("Bracket");
  part("Clip");
  // The registry row holds text that is not JSON. The read must still succeed and show the item
  // without a registration, which is checked further down.
  run(*s, {"UPDATE revisions SET preview_sha256 = 'pv' WHERE id = 'r-Clip'",
           "UPDATE revisions SET mesh = '{\"triangles\":\"12\"}', number = 3 WHERE id = 'r-Bracket'",
           "INSERT INTO revision_registry (revision_id, state) VALUES ('r-Clip', 'not json')"});
  NewBed nb;
  nb.Items = {item("Bracket"), item("Bracket"), item("Clip")};
  nb.Tags = {"b", "a"};
  nb.Settings = v1::SliceSettings();
  nb.Settings->set_process("0.20mm");
  std::string id = bed(nb);
  std::string sl = slice(id, {}, "r-Clip");
  exec(*s, "UPDATE slices SET error = 'boom', state = 4, summary = '{\"grams\":3}' WHERE id = ?", {sl});
  // Time 0 does not match the bed's updated_at, so the slice is attached but the stale mark stays,
  // as the check on stale() expects.
  ASSERT_TRUE(s->SetBedSlice(bg(), id, sl, 0));
  auto b = s->Bed(bg(), id);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->title(), "2 \u00d7 Bracket, Clip");
  // No target was given, so both target columns are empty, and that reads back as any printer.
  EXPECT_TRUE(b->target().any());
  EXPECT_TRUE(b->stale());
  EXPECT_EQ(b->settings().process(), "0.20mm");
  EXPECT_EQ(b->slice_state(), v1::SLICE_STATE_FAILED);
  EXPECT_EQ(b->slice_error(), "boom");
  EXPECT_EQ(b->summary().grams(), 3);
  EXPECT_EQ(b->tags_size(), 2);
  EXPECT_EQ(b->tags(0), "b");
  ASSERT_EQ(b->items_size(), 3);
  EXPECT_EQ(b->items(0).revision_number(), 3);
  EXPECT_TRUE(b->items(0).has_mesh());
  EXPECT_EQ(b->items(0).preview_sha256(), "abc");  // an STL without a preview shows its own bytes
  EXPECT_EQ(b->items(2).preview_sha256(), "pv");
  EXPECT_FALSE(b->items(2).has_registration());
  EXPECT_EQ(b->group_id(), id);
  EXPECT_TRUE(base::is(s->Bed(bg(), "nope").error(), ErrNotFound));
}

TEST_F(ReadBeds, BedsDeletedDuringAListingAreLeftOut) {
  part("Clip");
  std::vector<std::string> ids;
  // Every bed gets exactly one item, which lets the loop below notice a bed that is listed without
  // its items.
  for (int i = 0; i < 60; i++) ids.push_back(make_bed_with_item());
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    for (auto& id : ids) {
      auto r = s->DeleteBed(bg(), id);
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
    }
    done = true;
  });
  int listings = 0;
  // The second condition makes sure of one listing even if the deleter finishes before this thread
  // gets going.
  while (!done || listings == 0) {
    auto r = s->Beds(bg(), {});
    ASSERT_TRUE(r) << r.error().text();
    // A bed with no items here would mean it was deleted between the reading of beds and the
    // reading of items. Such a bed must be missing from the list, not half filled.
    for (auto& b : *r) EXPECT_EQ(b.items_size(), 1);
    listings++;
  }
  deleter.join();
  auto after = s->Beds(bg(), {});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// A bed's own name wins over its items. Otherwise equal names are counted together and at most
// three are shown: A, B, C, D, D has four different names, so the rest is "1 more", not 2. Endings
// such as ".stl" and " - v2" are dropped before names are compared, which is why the last case
// counts two of Bracket.
TEST(BedTitle, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> items;
    std::string want;
  } cases[] = {
      {"Named", {"A"}, "Named"},
      {"", {}, "Empty bed"},
      {"", {"Bracket", "Bracket", "Clip"}, "2 \u00d7 Bracket, Clip"},
      {"", {"A", "B", "C", "D", "D"}, "A, B, C and 1 more"},
      {"", {"Bracket.stl", "Bracket - v2.stl"}, "2 \u00d7 Bracket"},
  };
  for (const auto& c : cases) {
    v1::Bed b;
    b.set_name(c.name);
    for (auto& n : c.items) b.add_items()->set_name(n);
    EXPECT_EQ(bedTitle(b), c.want);
  }
}

// The titles read alone are the titles of the beds read whole, for every way a
// title is made; a deleted bed and an unknown id have none.
// The kept count of a bed's successes is the count of its succeeded jobs through
// every way a job row changes, and a bed's printed figure is that count.
TEST_F(ReadBeds, TheKeptCountOfSuccessesFollowsTheJobs) {
  const std::string a = named("a"), b = named("b");
  auto kept = [&] {
    // Zero counts are skipped because a bed whose successes have gone may still have a row here,
    // while the grouped count of jobs gives no row for it.
    return rows(*s, "SELECT bed_id || '=' || printed FROM bed_printed WHERE printed != 0 ORDER BY bed_id");
  };
  auto counted = [&] {
    return rows(*s, "SELECT bed_id || '=' || COUNT(*) FROM jobs WHERE state = 5 AND bed_id != '' "
                    "GROUP BY bed_id ORDER BY bed_id");
  };
  const std::string j1 = job(a, v1::JOB_STATE_SUCCEEDED, 10), j2 = job(a, v1::JOB_STATE_QUEUED),
                    j3 = job(b, v1::JOB_STATE_FAILED, 20);
  job("", v1::JOB_STATE_SUCCEEDED, 30);  // a print of no bed
  // The order matters, as each change builds on the one before. From a=1 the counts go to a=2,
  // then a=2 and b=1, then a=1 and b=1. Moving j2 leaves b=2 alone, the percent change alters
  // nothing, and the deletion leaves b=1, the figure checked at the end.
  const std::vector<std::string> changes = {
      "UPDATE jobs SET state = 5, started_at = 40 WHERE id = '" + j2 + "'",
      "UPDATE jobs SET state = 5 WHERE id = '" + j3 + "'",
      "UPDATE jobs SET state = 6 WHERE id = '" + j1 + "'",
      "UPDATE jobs SET bed_id = '" + b + "' WHERE id = '" + j2 + "'",
      "UPDATE jobs SET percent = 50 WHERE id = '" + j3 + "'",
      "DELETE FROM jobs WHERE id = '" + j3 + "'",
  };
  EXPECT_EQ(kept(), counted());
  for (const auto& c : changes) {
    // Applied one at a time, so a mismatch names the statement that caused it.
    run(*s, {c});
    EXPECT_EQ(kept(), counted()) << c;
  }
  auto got = s->Bed(bg(), b);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->printed(), 1);
  EXPECT_EQ(got->state(), v1::BED_STATE_PRINTED);
}

TEST_F(ReadBeds, TitlesReadAloneAreThoseOfTheWholeBed) {
  for (auto n : {"Bracket", "Clip", "A", "B", "C"}) part(n);
  auto with = [&](const std::string& name, std::vector<std::string> items) {
    NewBed nb;
    nb.Name = name;
    for (const auto& i : items) nb.Items.push_back(item(i));
    return bed(nb);
  };
  // One bed for each form a title takes: its own name, an empty bed, a repeated item, and more
  // names than a title shows.
  std::vector<std::string> ids = {with("Named", {"Clip"}), with("", {}), with("", {"Clip", "Bracket", "Clip"}),
                                  with("", {"A", "B", "C", "Bracket", "Clip"})};
  std::string gone = with("Gone", {"Clip"});
  ASSERT_TRUE(s->DeleteBed(bg(), gone));
  auto asked = ids;
  asked.push_back(gone);
  asked.push_back("no-such-bed");
  auto titles = s->BedTitles(bg(), asked);
  ASSERT_TRUE(titles) << titles.error().text();
  std::map<std::string, std::string, std::less<>> whole;
  for (const auto& id : ids) {
    auto b = s->Bed(bg(), id);
    ASSERT_TRUE(b) << b.error().text();
    whole[id] = b->title();
  }
  // Comparing whole maps also proves that the deleted and the unknown id have no entry at all, not
  // an empty title.
  EXPECT_EQ(*titles, whole);
  EXPECT_EQ(whole[ids[2]], "2 \u00d7 Clip, Bracket");
  auto none = s->BedTitles(bg(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The queue judges from this read: every field it carries is the whole read's.
TEST_F(ReadBeds, BedsToJudgeCarryWhatTheWholeBedHas) {
  for (auto n : {"Bracket", "Clip"}) part(n);
  auto with = [&](const std::string& name, std::vector<std::string> items) {
    NewBed nb;
    nb.Name = name;
    for (const auto& i : items) nb.Items.push_back(item(i));
    return nb;
  };
  NewBed set = with("", {"Clip", "Bracket", "Clip"});
  set.Settings = v1::SliceSettings();
  set.Settings->set_model("X1C");
  set.Settings->set_plate_type("Textured PEI Plate");
  set.Settings->set_color("#FF0000");
  set.Settings->set_color_code("A06-R1");
  set.Target = v1::Target();
  set.Target->add_printer_ids("P2");
  set.Target->add_printer_ids("P1");
  NewBed byModel = with("Named", {"Clip"});
  byModel.Target = v1::Target();
  byModel.Target->set_model("P1S");
  std::vector<std::string> ids = {bed(set), bed(byModel), bed(with("", {})), bed(with("Plain", {"Bracket"}))};
  // Gives one bed a slice id, so that the comparison of slice ids below is not only between empty
  // values.
  run(*s, {"UPDATE beds SET slice_id = 'sl1', stale = 1 WHERE id = '" + ids[1] + "'"});
  std::string gone = bed(with("Gone", {"Clip"}));
  ASSERT_TRUE(s->DeleteBed(bg(), gone));
  auto asked = ids;
  asked.push_back(gone);
  asked.push_back("no-such-bed");
  std::sort(asked.begin(), asked.end());

  auto judged = s->BedsToJudge(bg(), asked);
  ASSERT_TRUE(judged) << judged.error().text();
  std::map<std::string, v1::Bed> byID;
  // emplace reports false when the id is already there, which catches a bed returned twice, for
  // instance once per item. No order is expected of the result.
  for (const auto& b : *judged) EXPECT_TRUE(byID.emplace(b.id(), b).second) << "twice: " << b.id();
  ASSERT_EQ(byID.size(), ids.size());
  for (const auto& id : ids) {
    auto whole = s->Bed(bg(), id);
    ASSERT_TRUE(whole) << whole.error().text();
    ASSERT_TRUE(byID.contains(id)) << id;
    const v1::Bed& b = byID[id];
    EXPECT_EQ(b.title(), whole->title()) << id;
    ASSERT_EQ(b.items_size(), whole->items_size()) << id;
    for (int i = 0; i < b.items_size(); i++) EXPECT_EQ(b.items(i).name(), whole->items(i).name()) << id;
    // Comparing the serialized bytes covers every field of the message, including ones this test
    // does not set.
    EXPECT_EQ(b.settings().SerializeAsString(), whole->settings().SerializeAsString()) << id;
    EXPECT_EQ(b.target().SerializeAsString(), whole->target().SerializeAsString()) << id;
    EXPECT_EQ(b.slice_id(), whole->slice_id()) << id;
    EXPECT_EQ(b.stale(), whole->stale()) << id;
    EXPECT_EQ(b.updated_at(), whole->updated_at()) << id;
  }
  EXPECT_EQ(byID[ids[0]].settings().plate_type(), "Textured PEI Plate");
  EXPECT_EQ(byID[ids[0]].target().printer_ids_size(), 2);
  EXPECT_TRUE(byID[ids[1]].stale());
  EXPECT_EQ(byID[ids[2]].items_size(), 0);
  auto none = s->BedsToJudge(bg(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ReadBeds, PrintingVersionAndWhetherTheBedChangedSince) {
  part("Clip");
  NewBed nb;
  nb.Items = {item("Clip")};
  std::string id = bed(nb);
  for (int i = 0; i < 3; i++) {
    exec(*s, "UPDATE beds SET note = ? WHERE id = ?", {std::to_string(i), id});
    // The note differs each time round, so each call records a new version and the bed ends at
    // version 3.
    ASSERT_TRUE(s->RecordVersion(bg(), id, "", 0, nullptr));
  }
  std::string j = job(id, 3, 5);
  exec(*s, "UPDATE jobs SET bed_version = 3 WHERE id = ?", {j});
  auto b = s->Bed(bg(), id);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->printing_version(), 3);
  EXPECT_FALSE(b->printing_earlier());
  EXPECT_EQ(b->version(), 3);
  // Changes the bed after the version being printed, so the print is now of an earlier bed.
  run(*s, {"UPDATE bed_items SET placed = 1"});
  b = s->Bed(bg(), id);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->printing_earlier());
  // The bed is put back as it was printed, but the version's record is gone. With nothing left to
  // compare against, the print counts as being of an earlier bed.
  run(*s, {"UPDATE bed_items SET placed = 0", "DELETE FROM bed_versions WHERE number = 3"});
  b = s->Bed(bg(), id);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->printing_earlier());
}

TEST_F(ReadBeds, CopyDrawsNewUids) {
  part("Clip");
  NewBed nb;
  nb.Name = "Original";
  nb.Tags = {"t"};
  NewBedItem it = item("Clip", true);
  // A chosen uid can belong to one item only, so the copy must get another and lose the custom
  // mark, while the original keeps "mine01".
  it.Uid = "mine01";
  it.UidCustom = true;
  nb.Items = {it};
  std::string id = bed(nb);
  auto copy = s->CopyBed(addedby::With(bg(), "Bob"), id);
  ASSERT_TRUE(copy) << copy.error().text();
  auto b = s->Bed(bg(), *copy);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name(), "Original");
  EXPECT_EQ(b->added_by(), "Bob");
  EXPECT_EQ(b->tags_size(), 1);
  ASSERT_EQ(b->items_size(), 1);
  EXPECT_NE(b->items(0).uid(), "mine01");
  EXPECT_FALSE(b->items(0).uid_custom());
  EXPECT_EQ(one("SELECT uid FROM bed_items WHERE bed_id = ?", {id}), "mine01");
  EXPECT_TRUE(base::is(s->CopyBed(bg(), "nope").error(), ErrNotFound));
}

}  // namespace
}  // namespace tarvo::store
