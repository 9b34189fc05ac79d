/*
 * Tests the job side of the store against a real SQL database: rows go in through fixture helpers,
 * raw SQL or the store's own calls, then come back through the store to be compared with exact
 * values and lists. The history tests cover paging, limits, filters and text search, using walk to
 * follow a filter's pages and listed to run a HistoryQuery directly beside Jobs. Query plans are
 * checked too, so a changed index can fail a test while the results stay right. Later tests follow
 * prints to their end, external jobs, retries and uids. Raw states 5, 6 and 7 are succeeded,
 * failed and canceled.
 */
#include <random>

#include "internal/base/text.h"
#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"
#include "internal/store/history.h"

namespace tarvo::store {
namespace {

using namespace testing;

// The tests compare whole lists and exact counts, so they rely on a jobs table that holds no
// started prints when each one begins.
class Jobs : public BedStore {};

TEST_F(Jobs, HistoryPagesByStartAndLeavesOutWhatNeverPrinted) {
  // Twelve ended prints started at 1..12, plus rows that never belong in the history.
  for (int i = 1; i <= 12; i++) job("b", i % 2 ? 5 : 6, i, "print " + std::to_string(i));
  // The start time, not the state, keeps a row out: of the two canceled rows here, the one with a
  // start of 0 is missing from the history and the one started at 100 is listed. With the twelve
  // ended prints that makes 13.
  job("b", 7, 0, "canceled before it started");
  std::string startedCancel = job("b", 7, 100, "canceled while printing");
  job("b", 1, 0, "queued");
  job("b", 2, 0, "starting");

  auto all = s->Jobs(bg(), {});
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->first.size(), 13u);
  EXPECT_EQ(all->first[0].id(), startedCancel);
  EXPECT_EQ(all->second, 0);

  // next is the start of the page's last print, or 0 when nothing older remains. With a limit of
  // 12 the page runs 100, 12, 11 and so on down to 2, so next is 2; with 13 the page is exactly
  // full and next is still 0.
  struct Case {
    int limit;
    size_t want;
    int64_t next;
  } cases[] = {{0, 13, 0}, {501, 13, 0}, {13, 13, 0}, {12, 12, 2}, {5, 5, 9}, {500, 13, 0}};
  for (const auto& c : cases) {
    JobFilter f;
    f.Limit = c.limit;
    auto page = s->Jobs(bg(), f);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->first.size(), c.want) << c.limit;
    EXPECT_EQ(page->second, c.next) << c.limit;
  }
  // Walking the pages of 5 meets every print once.
  JobFilter f;
  f.Limit = 5;
  std::vector<int64_t> starts;
  // Before leaves out the print it names: the first page ends at 9 and the next begins at 8. If
  // the boundary were included, 9 would appear twice in starts.
  for (;;) {
    auto page = s->Jobs(bg(), f);
    ASSERT_TRUE(page);
    for (auto& j : page->first) starts.push_back(j.started_at());
    if (page->second == 0) break;
    f.Before = page->second;
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{100, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(Jobs, LimitsAboveOneHundredAreKeptUpToFiveHundred) {
  for (int i = 1; i <= 120; i++) job("b", 5, i);
  // A limit of 501 is not cut down to 500 but replaced by the default of 100, just as 0 is;
  // clamping it would list all 120 prints. The accepted limits 500 and 110 give 120 and 110.
  for (auto [limit, want] : std::vector<std::pair<int, size_t>>{{0, 100}, {501, 100}, {500, 120}, {110, 110}}) {
    JobFilter f;
    f.Limit = limit;
    auto page = s->Jobs(bg(), f);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->first.size(), want) << limit;
  }
}

TEST_F(Jobs, SearchTextMatchesItselfOnly) {
  // In the first two pairs the second name differs where the first has a % or an underscore. Read
  // as a LIKE wildcard, that character would match both names, so a search that forgets to escape
  // it lists one print too many.
  job("b", 5, 1, "100% infill");
  job("b", 5, 2, "1000 infill");
  job("b", 5, 3, "plate_a");
  job("b", 5, 4, "plateXa");
  job("b", 5, 5, "back\\slash");
  job("b", 5, 6, "backXslash");
  // The search for "in caps" below can only be met by this note, which shows that notes are
  // searched as well as names and that ASCII case is ignored.
  run(*s, {"UPDATE jobs SET note = 'Noted in CAPS' WHERE name = 'plateXa'"});
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"0%", {"100% infill"}},
      {"_", {"plate_a"}},
      {"e_a", {"plate_a"}},
      {"\\", {"back\\slash"}},
      {"in caps", {"plateXa"}},
      {"' OR 1=1 --", {}},
  };
  // The last text is made of SQL syntax and occurs in no print, so it has to give an empty page,
  // neither an error nor every row.
  for (const auto& c : cases) {
    JobFilter f;
    f.Text = c.text;
    auto page = s->Jobs(bg(), f);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> names;
    for (auto& j : page->first) names.push_back(j.name());
    EXPECT_EQ(names, c.want) << c.text;
  }
}

TEST_F(Jobs, FiltersByPrinterStatesAndPart) {
  std::string rev = part("Bracket");
  std::string a = job("b", 5, 1), b = job("b", 6, 2), c = job("b", 5, 3);
  std::string sl = slice("b", {}, rev);
  // All three prints go to P1 first, then c moves to P2 and gets the slice. The printer filter
  // therefore leaves a and b, and the states drop a, which succeeded: the conditions narrow each
  // other.
  run(*s, {"UPDATE jobs SET printer_id = 'P1'"});
  exec(*s, "UPDATE jobs SET printer_id = 'P2', slice_id = ? WHERE id = ?", {sl, c});
  exec(*s, "INSERT INTO slice_sources (slice_id, revision_id) VALUES (?, ?)", {sl, rev});
  JobFilter f;
  f.PrinterID = "P1";
  f.States = {v1::JOB_STATE_FAILED, v1::JOB_STATE_CANCELED};
  auto page = s->Jobs(bg(), f);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->first.size(), 1u);
  EXPECT_EQ(page->first[0].id(), b);
  JobFilter byPart;
  // The part is reached from the print's slice through slice_sources to the revision that part
  // made. Only c has that slice, so a and b must stay out although they are on the same bed.
  byPart.EntryID = "e-Bracket";
  page = s->Jobs(bg(), byPart);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->first.size(), 1u);
  EXPECT_EQ(page->first[0].id(), c);
  (void)a;  // made for its side effect
}

// The ids a history statement lists, as the store reads them.
std::vector<std::string> listed(Store& st, const HistoryQuery& hq) {
  std::vector<std::string> ids;
  auto r = st.db().query(bg(), hq.sql, hq.args, [&](const Row& row) {
    ids.push_back(row.text("id"));
    return base::ok();
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  // The statement may return more rows than the page holds, so the surplus is cut before the ids
  // are compared with a page from Jobs.
  if (static_cast<int>(ids.size()) > hq.limit) ids.resize(static_cast<size_t>(hq.limit));
  return ids;
}

// The ids of every page of the history from the filter's first, page after page.
std::vector<std::string> walk(Store& st, JobFilter f) {
  std::vector<std::string> ids;
  for (;;) {
    auto page = st.Jobs(bg(), f);
    EXPECT_TRUE(page) << (page ? "" : page.error().text());
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded by
    // the EXPECT above and the ids read so far are returned. Without this return the loop would
    // read a page that is not there.
    if (!page) return ids;
    for (const auto& j : page->first) ids.push_back(j.id());
    if (page->second == 0) return ids;
    // f is this function's own copy, so moving Before leaves the caller's filter as it was.
    f.Before = page->second;
  }
}

// A search answers what the LIKE over every print answers, in each searched
// column, for texts the index holds and for the short ones it cannot, as the
// prints' texts change.
TEST_F(Jobs, SearchByTheTextIndexListsWhatTheLikeLists) {
  // Each searched column has a row that only it can answer for. 'wild' would match "50%_" if those
  // characters acted as wildcards, and 'queued' is named Gear but has a start of 0, so no search
  // for gear may list it.
  run(*s, {"INSERT INTO jobs (id, state, name, note, build_plate_name, build_plate_side_name, build_plate_type, "
           "started_at) VALUES "
           "('gear', 5, 'Gear housing', '', '', '', '', 1), "
           "('note', 6, 'x', 'Printed for ÉCOLE', '', '', '', 2), "
           "('plate', 5, 'y', '', 'Textured PEI', '', '', 3), "
           "('side', 5, 'y', '', '', 'Side B', '', 4), "
           "('type', 7, 'y', '', '', '', 'Smooth \"cool\" plate', 5), "
           "('marks', 5, '50%_off ''quoted''', '', '', '', '', 6), "
           "('umlaut', 5, 'ÄÖÜ gear', '', '', '', '', 7), "
           "('lower', 5, 'äöü straße', '', '', '', '', 8), "
           "('wild', 5, '50x off', '', '', '', '', 9), "
           "('queued', 1, 'Gear', '', '', '', '', 0)"});
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Each text is answered by Jobs, by the LIKE alone and, when long enough, by the index, and all
  // must give the same ids in the same order. An ASSERT in here leaves only the lambda: the rest
  // of that call's cases are skipped but the test goes on.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      JobFilter f;
      f.Text = c.text;
      auto got = s->Jobs(bg(), f);
      ASSERT_TRUE(got) << got.error().text();
      std::vector<std::string> ids;
      for (const auto& j : got->first) ids.push_back(j.id());
      EXPECT_EQ(ids, c.want) << c.text;
      EXPECT_EQ(listed(*s, HistoryQuery(f, false)), c.want) << c.text << " (the LIKE alone)";
      // The length counts characters, not bytes. "ße" is two characters but three bytes in UTF-8,
      // so a byte count would send it to an index that cannot find texts this short.
      if (base::runeCount(c.text) >= 3) {
        EXPECT_EQ(listed(*s, HistoryQuery(f, true)), c.want) << c.text;
      }
    }
  };
  check({
      {"gear", {"umlaut", "gear"}},
      {"AR HOUSING", {"gear"}},
      {"ÉCOLE", {"note"}},
      {"école", {}},  // LIKE folds the ASCII letters only; the index folds É too
      {"pei", {"plate"}},
      {"side b", {"side"}},
      {"\"cool\"", {"type"}},
      {"50%_", {"marks"}},
      {"%_o", {"marks"}},
      {"'quoted'", {"marks"}},
      {"ÄÖÜ", {"umlaut"}},
      {"äöü", {"lower"}},
      {"ße", {"lower"}},
      {"e", {"lower", "umlaut", "marks", "type", "side", "plate", "note", "gear"}},
      {"ge", {"umlaut", "gear"}},
      {"sprocket", {}},
  });
  // Changed, removed and added texts: the index follows each.
  ASSERT_TRUE(s->SetJobNote(bg(), "gear", "reprinted after the sprocket broke"));
  // These changes go straight to the table, past the store's methods, so the index has to follow
  // the rows themselves.
  run(*s, {"UPDATE jobs SET name = 'Bracket', build_plate_type = 'Cool plate' WHERE id = 'umlaut'",
           "DELETE FROM jobs WHERE id = 'plate'",
           "INSERT INTO jobs (id, state, name, started_at) VALUES ('new', 5, 'Gear again', 10)"});
  // "gear" loses 'umlaut' to its new name and gains 'new'. "cool plate" finds 'umlaut' but not
  // 'type', whose text has a quotation mark between the two words.
  check({
      {"sprocket", {"gear"}},
      {"gear", {"new", "gear"}},
      {"ÄÖÜ", {}},
      {"cool plate", {"umlaut"}},
      {"bracket", {"umlaut"}},
      {"pei", {}},
  });
  // A text in more prints than the index is asked of is looked for among the
  // newest: the same page either way.
  run(*s, {"WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 400) "
           "INSERT INTO jobs (id, state, name, started_at) SELECT 'bulk' || n, 5, 'gear ' || n, 100 + n FROM k"});
  // The three texts occur in 402, 111 and 1 started prints. For "gear 1" that is 1, 10 to 19 and
  // 100 to 199. The first two overflow the default page of 100, so it also matters which matches
  // are kept.
  for (std::string text : {"gear", "gear 1", "gear 399"}) {
    JobFilter f;
    f.Text = text;
    auto got = s->Jobs(bg(), f);
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& j : got->first) ids.push_back(j.id());
    // Two empty lists would agree with each other, so the page must hold something before the
    // comparison proves anything.
    EXPECT_FALSE(ids.empty()) << text;
    EXPECT_EQ(ids, listed(*s, HistoryQuery(f, false))) << text;
  }
}

// A part's page is the newest of its prints found through its slices and through
// the uids of its copies, with every other condition, page after page.
TEST_F(Jobs, APartsPagesAreTheNewestOfItsSlicesAndItsUids) {
  std::string rev = part("Bracket"), other = part("Hook");
  std::string s1 = slice("b", {"u1"}, rev), s2 = slice("b", {}, rev), s3 = slice("b", {}, other);
  exec(*s, "INSERT INTO slice_sources (slice_id, revision_id) VALUES (?, ?), (?, ?), (?, ?)",
       {s1, rev, s2, rev, s3, other});
  std::vector<std::string> want;  // the part's succeeded prints, newest first
  for (int t = 30; t >= 1; t--) {
    // Every third print fails and every fifth is tied to the part by uid alone. Of the rest, every
    // seventh belongs to the other part, and the others alternate between the part's two slices,
    // so each source has gaps that another fills.
    const int state = t % 3 ? 5 : 6;
    std::string id;
    if (t % 5 == 0) {
      id = job("", state, t);  // printed elsewhere, naming a copy's uid
      exec(*s, "INSERT INTO job_uids (job_id, uid) VALUES (?, 'u1')", {id});
    } else {
      id = job("b", state, t, "j", t % 7 == 0 ? s3 : (t % 2 ? s1 : s2));
      // A print of the other part is left out of want whatever its state.
      if (t % 7 == 0) continue;
    }
    if (state == 5) want.push_back(id);
  }
  JobFilter f;
  f.EntryID = "e-Bracket";
  f.States = {v1::JOB_STATE_SUCCEEDED};
  f.Limit = 4;
  // want holds 17 prints, read in five pages of at most 4. The first page is 29, 26, 25 and 23,
  // where 25 comes from the uid and the others from slices, so the sources have to be merged by
  // start before the page is cut.
  EXPECT_EQ(walk(*s, f), want);
}

// Prints of several states page as one list, newest first, each print once.
TEST_F(Jobs, SeveralStatesPageAsOneList) {
  std::vector<std::string> want;
  for (int t = 20; t >= 1; t--) {
    const int state = 5 + t % 3;  // succeeded, failed, canceled in turn
    std::string id = job("b", state, t);
    if (state != 5) want.push_back(id);
  }
  JobFilter f;
  f.States = {v1::JOB_STATE_CANCELED, v1::JOB_STATE_FAILED};
  // The wanted states alternate by start: 20 is canceled, 19 failed, 17 canceled. A page of 3
  // therefore mixes them, and listing one state after the other would give the wrong order.
  f.Limit = 3;
  EXPECT_EQ(walk(*s, f), want);
}

// Each filter of the history reads a page from where it finds its prints: no
// scan of the history, and no sort of more than a page.
TEST_F(Jobs, HistoryFiltersReadAPageNotTheHistory) {
  auto with = [](auto set) {
    JobFilter f;
    set(f);
    return f;
  };
  struct Case {
    std::string name;
    JobFilter f;
    bool byTextIndex;
    // Pieces of text that must all occur in the plan. An empty list pins no index, but the checks
    // made for every case in the loop still apply.
    std::vector<std::string> want;
  } cases[] = {
      {"a page", {}, false, {"SCAN j USING INDEX jobs_started"}},
      {"by state", with([](auto& f) { f.States = {v1::JOB_STATE_FAILED}; }), false,
       {"SEARCH j USING INDEX jobs_state_started (state=?)"}},
      {"by states", with([](auto& f) { f.States = {v1::JOB_STATE_FAILED, v1::JOB_STATE_CANCELED}; }), false,
       {"SEARCH j USING INDEX jobs_state_started (state=?)"}},
      {"by states of a printer", with([](auto& f) {
         f.States = {v1::JOB_STATE_FAILED, v1::JOB_STATE_CANCELED};
         f.PrinterID = "P1";
       }),
       false, {}},
      {"by part", with([](auto& f) { f.EntryID = "e"; }), false,
       {"SEARCH j USING INDEX jobs_slice_started (slice_id=?)", "SEARCH ju USING INDEX job_uids_uid (uid=?)"}},
      {"by failed part", with([](auto& f) {
         f.EntryID = "e";
         f.States = {v1::JOB_STATE_FAILED};
       }),
       false, {"SEARCH j USING INDEX jobs_slice_started (slice_id=?)"}},
      {"by text", with([](auto& f) { f.Text = "gear"; }), true, {"SCAN t VIRTUAL TABLE"}},
      {"by text and printer", with([](auto& f) {
         f.Text = "gear";
         f.PrinterID = "P1";
       }),
       true, {"SCAN t VIRTUAL TABLE"}},
  };
  for (const auto& c : cases) {
    HistoryQuery hq(c.f, c.byTextIndex);
    std::string plan;
    // EXPLAIN QUERY PLAN describes the statement without running it. Column 3, counting from 0, is
    // SQLite's readable detail, and the steps are joined by newlines so that one search covers the
    // whole plan.
    auto r = s->db().query(bg(), "EXPLAIN QUERY PLAN " + hq.sql, hq.args, [&](const Row& row) {
      plan += row.text(3) + "\n";
      return base::ok();
    });
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // The page read in full: its rows by id.
    EXPECT_NE(plan.find("SEARCH j USING INDEX sqlite_autoindex_jobs_1 (id=?)"), std::string::npos) << c.name << plan;
    for (const auto& w : c.want) EXPECT_NE(plan.find(w), std::string::npos) << c.name << ":\n" << plan;
    // The unfiltered page is exempt because walking jobs_started in order is itself reported as a
    // SCAN of j. As a plain text search, the check below also catches a scan of ju, the table of
    // uids.
    if (c.name != "a page") {
      EXPECT_EQ(plan.find("SCAN j"), std::string::npos) << c.name << ":\n" << plan;
    }
  }
}

TEST_F(Jobs, PrintLifeAndMarkingFailed) {
  std::string id = job("", 2);
  ASSERT_TRUE(s->db().exec(bg(), "UPDATE jobs SET failure = 'old' WHERE id = ?", {id}));
  ASSERT_TRUE(s->JobPrinting(bg(), id, 500, "t1", "sub"));
  // The second report must not move the start: started_at stays 500, not 900.
  ASSERT_TRUE(s->JobPrinting(bg(), id, 900, "t2", "sub2"));
  ASSERT_TRUE(s->JobProgress(bg(), id, v1::JOB_STATE_PAUSED, 40, 7, 100));
  auto j = s->Job(bg(), id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->started_at(), 500);
  EXPECT_EQ(j->failure(), "");
  EXPECT_EQ(j->state(), v1::JOB_STATE_PAUSED);
  EXPECT_EQ(j->percent(), 40);
  EXPECT_FALSE(j->target().any());  // no bed row

  // Not ended yet: refused with the person's sentence, nothing changes.
  auto early = s->MarkFailed(bg(), id, "warped");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "store: only a finished print can be marked failed");
  EXPECT_FALSE(s->MarkFailed(bg(), "nope", "x"));

  ASSERT_TRUE(s->EndJob(bg(), id, v1::JOB_STATE_FAILED, "nozzle", "printer"));
  // A failed print keeps the progress it last reported, here 40 percent and layer 7, unlike the
  // succeeded one further down, which is filled up to the end.
  EXPECT_EQ(one("SELECT percent, layer, ended_at FROM jobs WHERE id = ?", {id}), "40|7|1700000000000");
  // The clock moves so that a fresh end time would show. Marking an ended print failed replaces
  // the reason and who ended it, but keeps ended_at; a reason of blanks becomes "marked failed".
  now += 1000;
  auto failed = s->MarkFailed(bg(), id, "   ");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure(), "marked failed");
  EXPECT_EQ(failed->ended_at(), 1700000000000);
  EXPECT_EQ(failed->ended_by(), "person");

  // A finished print printed every layer, whatever the last report it sent before said.
  std::string ok = job("", 2);
  ASSERT_TRUE(s->JobProgress(bg(), ok, v1::JOB_STATE_PRINTING, 53, 8, 15));
  ASSERT_TRUE(s->EndJob(bg(), ok, v1::JOB_STATE_SUCCEEDED, "", "printer"));
  EXPECT_EQ(one("SELECT percent, layer, total_layers FROM jobs WHERE id = ?", {ok}), "100|15|15");
  // One that never reported its layers keeps none.
  std::string quiet = job("", 3);
  ASSERT_TRUE(s->EndJob(bg(), quiet, v1::JOB_STATE_SUCCEEDED, "", "printer"));
  EXPECT_EQ(one("SELECT percent, layer, total_layers FROM jobs WHERE id = ?", {quiet}), "100|0|0");
}

TEST_F(Jobs, MarkFailedPassesOnDatabaseFailures) {
  // The print has succeeded, so MarkFailed has no ground of its own to refuse it and the error can
  // only come from the trigger.
  std::string id = job("", 5, 10);
  // A trigger makes the update itself fail: that is not "not finished".
  run(*s, {"CREATE TRIGGER no_fail BEFORE UPDATE OF state ON jobs BEGIN SELECT RAISE(ABORT, 'disk says no'); END"});
  auto r = s->MarkFailed(bg(), id, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk says no");
  EXPECT_NE(base::as<EngineError>(r.error()), nullptr);
}

TEST_F(Jobs, ExternalJobsNotesTimelapsesSettingsSamples) {
  auto ext = s->ExternalJob(bg(), "P1", "benchy", "benchy", "42", 777);
  ASSERT_TRUE(ext) << ext.error().text();
  EXPECT_EQ(ext->state(), v1::JOB_STATE_PRINTING);
  EXPECT_TRUE(ext->external());
  EXPECT_EQ(ext->attempt(), 1);
  EXPECT_FALSE(ext->target().any());
  auto a = s->ActiveJob(bg(), ext->id());
  ASSERT_TRUE(a);
  // A print that retries nothing is the head of its own chain.
  EXPECT_EQ(a->Chain, ext->id());
  EXPECT_EQ(a->TaskID, "42");

  EXPECT_TRUE(base::is(s->SetJobNote(bg(), "nope", "x").error(), ErrNotFound));
  ASSERT_TRUE(s->SetJobNote(bg(), ext->id(), "fine"));
  v1::Timelapse tl;
  tl.set_sha256("ff");
  tl.set_name("v.mp4");
  tl.set_size(9);
  tl.set_printer_path("/timelapse/v.mp4");
  EXPECT_TRUE(base::is(s->SetJobTimelapse(bg(), "nope", tl).error(), ErrNotFound));
  ASSERT_TRUE(s->SetJobTimelapse(bg(), ext->id(), tl));

  // Having no settings stored is a success with an empty optional, not an error, so callers need
  // to check both levels before reading the map.
  auto none = s->ExternalSettings(bg(), ext->id());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(s->SetExternalSettings(bg(), ext->id(), {{"layer_height", "0.2"}}));
  auto some = s->ExternalSettings(bg(), ext->id());
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ((**some).at("layer_height"), "0.2");

  // The later sample is stored first, so the order read back shows that Samples sorts by time and
  // not by insertion.
  v1::Sample s1, s2;
  s1.set_at(20);
  s1.set_percent(5);
  s1.set_nozzle(220.5);
  s1.set_remaining_minutes(30);
  s2.set_at(10);
  ASSERT_TRUE(s->AddSample(bg(), ext->id(), s1));
  ASSERT_TRUE(s->AddSample(bg(), ext->id(), s2));
  auto samples = s->Samples(bg(), ext->id());
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ((*samples)[0].at(), 10);
  EXPECT_EQ((*samples)[1].nozzle(), 220.5);
  EXPECT_EQ((*samples)[1].remaining_minutes(), 30);

  auto j = s->Job(bg(), ext->id());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->note(), "fine");
  EXPECT_EQ(j->timelapse().printer_path(), "/timelapse/v.mp4");
  EXPECT_TRUE(base::is(s->Job(bg(), "nope").error(), ErrNotFound));
}

TEST_F(Jobs, ReadingFillsTargetSummaryPlateMarkAndBuildPlate) {
  part("Clip");
  NewBed nb;
  nb.Target = v1::Target();
  nb.Target->add_printer_ids("P1");
  nb.Target->add_printer_ids("P2");
  std::string b = bed(nb);
  // A bed without a target reads as any printer. That differs from a job with no bed row, whose
  // target has any unset, as other tests here check.
  std::string anyBed = bed(NewBed{});
  std::string bedSlice = slice(b, {}, "r-Clip");
  run(*s,
      {"INSERT INTO printers (id, name, first_seen_at) VALUES ('P1', 'one', 0)",
       "INSERT INTO plate_marks (id, printer_id, clear, said_by, how, at) VALUES ('pm', 'P1', 1, 'ann', 'eye', 5)"});
  exec(*s, "UPDATE slices SET summary = '{\"grams\":12}' WHERE id = ?", {bedSlice});
  // This makes bedSlice the bed's current slice. Its 12 grams are what the job is expected to
  // show, since the job's own slice has no summary.
  exec(*s, "UPDATE beds SET slice_id = ? WHERE id = ?", {bedSlice, b});
  std::string own = slice(b, {}, "r-Clip");
  std::string j1 = job(b, 2, 0, "j", own);  // own slice without a summary: the bed's current one shows
  exec(*s,
       "UPDATE jobs SET plate_mark_id = 'pm', build_plate_type = 'Textured PEI', build_plate_id = 'bp', "
       "build_plate_side = 2, build_plate_side_name = 'back' WHERE id = ?",
       {j1});
  std::string j2 = job(anyBed, 1);
  auto a = s->Job(bg(), j1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->target().printer_ids_size(), 2);
  EXPECT_FALSE(a->target().any());
  EXPECT_EQ(a->slice().grams(), 12);
  EXPECT_TRUE(a->plate_mark().clear());
  EXPECT_EQ(a->plate_mark().by(), "ann");
  EXPECT_EQ(a->build_plate().side(), v1::BUILD_PLATE_SIDE_SECOND);
  EXPECT_EQ(a->build_plate().side_name(), "back");
  auto b2 = s->Job(bg(), j2);
  ASSERT_TRUE(b2);
  EXPECT_TRUE(b2->target().any());
  EXPECT_FALSE(b2->has_slice());
  EXPECT_FALSE(b2->has_plate_mark());
  EXPECT_FALSE(b2->has_build_plate());
}

TEST_F(Jobs, AttemptsAndUids) {
  std::string rev = part("Clip");
  auto first = s->Enqueue(bg(), {"b", "n", 1, false, false, std::nullopt});
  ASSERT_TRUE(first);
  v1::Job origin = (*first)[0];
  auto retry = s->Enqueue(bg(), {"b", "n", 1, false, false, origin});
  ASSERT_TRUE(retry);
  // Each retry names the attempt just before it in retry_of, while Attempts finds all three by the
  // id of the first. The last therefore has attempt 3 and points at the second, not at the origin.
  auto again = s->Enqueue(bg(), {"b", "n", 1, false, false, (*retry)[0]});
  ASSERT_TRUE(again);
  auto chain = s->Attempts(bg(), origin.id());
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].id(), origin.id());
  EXPECT_EQ((*chain)[2].attempt(), 3);
  EXPECT_EQ((*chain)[2].retry_of(), (*retry)[0].id());

  // The job being retried is not in the store. The new one still counts on from the given attempt,
  // 4 to 5, but begins a chain under its own id because there is no stored chain to join.
  v1::Job ghost;
  ghost.set_id("gone");
  ghost.set_attempt(4);
  auto orphan = s->Enqueue(bg(), {"b", "n", 1, false, false, ghost});
  ASSERT_TRUE(orphan);
  auto oa = s->ActiveJob(bg(), (*orphan)[0].id());
  ASSERT_TRUE(oa);
  EXPECT_EQ(oa->Chain, (*orphan)[0].id());
  EXPECT_EQ((*orphan)[0].attempt(), 5);

  std::string sl = slice("b", {"abc123"}, rev);
  std::string printed = job("b", 5, 10, "p", sl);
  std::string ext = job("", 5, 20);
  // The start time of 20 picks out ext. It holds the uid through job_uids, while printed holds it
  // through its slice, and JobsForUid has to find both, newest first.
  run(*s, {"INSERT INTO job_uids (job_id, uid) SELECT id, 'abc123' FROM jobs WHERE started_at = 20"});
  auto holders = s->JobsForUid(bg(), "abc123");
  ASSERT_TRUE(holders);
  ASSERT_EQ(holders->size(), 2u);
  EXPECT_EQ((*holders)[0].id(), ext);
  EXPECT_EQ((*holders)[1].id(), printed);
}

}  // namespace
}  // namespace tarvo::store
