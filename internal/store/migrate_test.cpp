// The script runner's edge cases.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/store/beds.h"
#include "internal/store/history.h"
#include "internal/store/testutil.h"

namespace tarvo::store {
namespace {

using namespace testing;

// Runs schema scripts against temporary folders and checks what each opening leaves behind:
// recorded versions, tables and migrated data. Some tests hand their own scripts to
// Store::openWith; others use the built-in ones, up to a target number where one is given, and
// call migrate() for the rest. versions() and tables() read the state back as text, so
// expectations are lists of strings. After a failed opening the folder is opened again with just
// the scripts that were applied, so the look itself adds nothing.
std::vector<std::string> versions(Store& s) { return rows(s, "SELECT version FROM schema_version ORDER BY version"); }

// SQLite's internal tables are left out, while schema_version is not, so it belongs in every
// expected list. Sorting by name makes the result independent of the order of creation.
std::vector<std::string> tables(Store& s) {
  return rows(s, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

TEST(Migrate, AScriptWithoutANumberStopsAfterThoseBefore) {
  testkit::TempDir dir;
  // Listed out of order on purpose: by name they run as 001_a, 002_b, notes, zz_last. The run
  // stops at notes.sql, so zz_last is not reached and its table must not exist.
  const Script scripts[] = {
      {"schema/002_b.sql", "CREATE TABLE b (x INTEGER NOT NULL);"},
      {"schema/notes.sql", "CREATE TABLE notes (x INTEGER NOT NULL);"},
      {"schema/001_a.sql", "CREATE TABLE a (x INTEGER NOT NULL);"},
      {"schema/zz_last.sql", "CREATE TABLE zz (x INTEGER NOT NULL);"},
  };
  auto s = Store::openWith(dir.path().string(), scripts);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "store: schema file notes.sql is not numbered");
  {
    // The scripts before it in name order stay applied.
    const Script applied[] = {scripts[0], scripts[2]};
    auto look = Store::openWith(dir.path().string(), applied);
    ASSERT_TRUE(look.has_value());
    EXPECT_EQ(versions(**look), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(tables(**look), (std::vector<std::string>{"a", "b", "schema_version"}));
  }

  const Script good[] = {scripts[0], scripts[2]};
  // Both scripts are already recorded and must not run again; a second CREATE TABLE a would fail,
  // since it has no IF NOT EXISTS.
  auto again = Store::openWith(dir.path().string(), good);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(versions(**again), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(tables(**again), (std::vector<std::string>{"a", "b", "schema_version"}));
}

TEST(Migrate, AScriptFailingInItsThirdStatementLeavesNoTrace) {
  testkit::TempDir dir;
  // The first two statements of 002 succeed by themselves, so just a rollback of the whole script
  // can remove the table half and the row in a. 001 was committed before it and stays; 003 is not
  // reached.
  const Script scripts[] = {
      {"schema/001_a.sql", "CREATE TABLE a (x INTEGER NOT NULL);"},
      {"schema/002_bad.sql",
       "CREATE TABLE half (x INTEGER NOT NULL);\n"
       "INSERT INTO a (x) VALUES (1);\n"
       "INSERT INTO nosuch (x) VALUES (1);\n"},
      {"schema/003_c.sql", "CREATE TABLE c (x INTEGER NOT NULL);"},
  };
  auto s = Store::openWith(dir.path().string(), scripts);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "store: apply 002_bad.sql: no such table: nosuch");
  // The engine's own error stays reachable behind the wrapped text, with its code and its message
  // without the "store: apply" prefix.
  auto* engine = base::as<EngineError>(s.error());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->code, 1);  // SQLITE_ERROR
  EXPECT_EQ(engine->message, "no such table: nosuch");
  {
    // Only the first script is passed, because handing over the failing one again would make this
    // opening fail too.
    auto look = Store::openWith(dir.path().string(), std::span(scripts, 1));
    ASSERT_TRUE(look.has_value());
    EXPECT_EQ(versions(**look), std::vector<std::string>{"1"});
    EXPECT_EQ(tables(**look), (std::vector<std::string>{"a", "schema_version"}));
    EXPECT_EQ(rows(**look, "SELECT count(*) FROM a"), std::vector<std::string>{"0"});
  }

  // The next opening starts again at the failed script.
  const Script mended[] = {scripts[0], {"schema/002_bad.sql", "CREATE TABLE half (x INTEGER NOT NULL);"},
                           scripts[2]};
  // Creating half works here just because the failed run left no such table. Script 003, held back
  // by the failure, now follows as version 3.
  auto again = Store::openWith(dir.path().string(), mended);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(versions(**again), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(rows(**again, "SELECT count(*) FROM a"), std::vector<std::string>{"0"});
}

TEST(Migrate, AMissingNumberInTheMiddleRunsAtTheNextOpening) {
  testkit::TempDir dir;
  std::vector<Script> without;
  // Leaves out script 38 alone, so the first opening records 52 of the 53 versions, including
  // numbers above 38.
  for (const auto& sc : builtinScripts()) {
    if (!std::string_view(sc.name).starts_with("schema/038_")) without.push_back(sc);
  }
  {
    auto s = Store::openWith(dir.path().string(), without);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto v = versions(**s);
    EXPECT_EQ(std::find(v.begin(), v.end(), "38"), v.end());
    EXPECT_EQ(v.size(), 52u);
  }
  // A runner that compared only with the highest recorded number would pass over 38 here. It has
  // to look for each script's own number, which brings the count from 52 to 53.
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(versions(*s).size(), 53u);
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM pragma_table_info('slices') WHERE name IN ('key', 'slicer')"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM pragma_table_info('slices') WHERE name = 'variant'"),
            std::vector<std::string>{"0"});
}

// A store with a history gets each bed's count of successes when it is opened by
// this version, and so does one that kept an earlier count of its own (it is made
// afresh from the history, not added to).
TEST(Migrate, BedsGetTheirCountOfSuccessesFromTheirHistory) {
  for (bool earlier : {false, true}) {
    testkit::TempDir dir;
    // Stopping at 58 gives a store without bed_printed, so jobs can be put in as old history
    // before migrate() builds the count.
    auto s = openAt(dir.path(), 58);
    ASSERT_TRUE(s);
    // Two successes for b1 (j1, j2) and one for b2 (j4) are to be counted. j3 is in state 6 and j5
    // has no bed, so neither may show up in the result.
    run(*s, {"INSERT INTO jobs (id, state, name, bed_id) VALUES ('j1', 5, 'j', 'b1'), ('j2', 5, 'j', 'b1'), "
             "('j3', 6, 'j', 'b1'), ('j4', 5, 'j', 'b2'), ('j5', 5, 'j', '')"});
    if (earlier) {
      // The old figures disagree with the jobs: b1 must end as 2, not 7 or 9, and b3 must vanish
      // since no job names it.
      run(*s, {"CREATE TABLE bed_printed (bed_id TEXT PRIMARY KEY, printed INTEGER NOT NULL) WITHOUT ROWID",
               "INSERT INTO bed_printed VALUES ('b1', 7), ('b3', 1)",
               "CREATE TRIGGER bed_printed_insert AFTER INSERT ON jobs BEGIN "
               "UPDATE bed_printed SET printed = printed + 1; END"});
    }
    ASSERT_TRUE(s->migrate());
    EXPECT_EQ(rows(*s, "SELECT bed_id || '=' || printed FROM bed_printed ORDER BY bed_id"),
              (std::vector<std::string>{"b1=2", "b2=1"}))
        << earlier;
  }
}

// A store with a history gets the index of its prints' searched texts when it is
// opened by this version: a search of its old prints finds them by the index.
TEST(Migrate, OldPrintsAreFoundByTheTextIndex) {
  testkit::TempDir dir;
  auto s = openAt(dir.path(), 59);
  ASSERT_TRUE(s);
  // Each of the first three jobs holds the word in a different column: j1 in the name, j2 inside
  // "gearbox" in the note, j3 in the plate type. j4 has it nowhere.
  run(*s, {"INSERT INTO jobs (id, state, name, note, build_plate_type, started_at) VALUES "
           "('j1', 5, 'Gear', '', '', 1), ('j2', 6, 'Hook', 'for the gearbox', '', 2), "
           "('j3', 5, 'Clip', '', 'Gear plate', 3), ('j4', 5, 'Clip', '', '', 4)"});
  ASSERT_TRUE(s->migrate());
  JobFilter f;
  // Upper case on purpose: the stored texts say "Gear" and "gearbox", so the search must ignore
  // case.
  f.Text = "GEAR";
  HistoryQuery byIndex(f, true);
  std::vector<std::string> ids;
  ASSERT_TRUE(s->db().query(bg(), byIndex.sql, byIndex.args, [&](const Row& row) {
    ids.push_back(row.text("id"));
    return base::ok();
  }));
  // Newest start first: j3 started at 3, j2 at 2, j1 at 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"j3", "j2", "j1"}));
  // j4 has its key row too, though the search does not match it.
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM job_text_keys"), std::vector<std::string>{"4"});
}

TEST(Migrate, ATargetStopsEarlyAndTheRestFollowsLater) {
  testkit::TempDir dir;
  {
    auto s = openAt(dir.path(), 20);
    ASSERT_TRUE(s);
    auto v = versions(*s);
    ASSERT_EQ(v.size(), 20u);
    // Versions sort as numbers; as text, "9" would come after "20".
    EXPECT_EQ(v.back(), "20");
    EXPECT_EQ(rows(*s, "SELECT count(*) FROM sqlite_schema WHERE name = 'queued_parts'"),
              std::vector<std::string>{"0"});
    // Called without a target on the store that is still open, it runs what the target held back.
    ASSERT_TRUE(s->migrate());
    EXPECT_EQ(versions(*s).size(), 53u);
  }
}

TEST(Migrate, RepeatedNumbersBothRunAndAreBothRecorded) {
  testkit::TempDir dir;
  const Script scripts[] = {
      {"schema/001_a.sql", "CREATE TABLE a (x INTEGER NOT NULL);"},
      {"schema/001_b.sql", "CREATE TABLE b (x INTEGER NOT NULL);"},
  };
  auto s = Store::openWith(dir.path().string(), scripts);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Version 1 stands twice, so schema_version cannot hold version as a unique key, and the second
  // script must not be skipped because its number has just been recorded.
  EXPECT_EQ(versions(**s), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(tables(**s), (std::vector<std::string>{"a", "b", "schema_version"}));
}

TEST(Migrate, TwoOpeningAFreshFolderAtOnceApplyEachScriptOnce) {
  // A command run beside a server that is starting: two connections migrate one folder.
  for (int round = 0; round < 8; round++) {
    testkit::TempDir dir;
    std::atomic<int> ready = 0;
    // Each caller counts itself in and spins until the other has arrived, so that both openings
    // start as close together as possible.
    auto open = [&] {
      ready++;
      while (ready < 2) std::this_thread::yield();
      return Store::Open(dir.path().string());
    };
    // The async policy is required: a deferred call would start only at get(), while open() on
    // this thread waited for it without end.
    auto other = std::async(std::launch::async, open);
    auto s = open();
    auto t = other.get();
    ASSERT_TRUE(s.has_value()) << "round " << round << ": " << s.error().text();
    ASSERT_TRUE(t.has_value()) << "round " << round << ": " << t.error().text();
    // The total and the distinct count must agree; a script applied by both connections would make
    // the first number larger.
    EXPECT_EQ(rows(**s, "SELECT count(*), count(DISTINCT version) FROM schema_version"),
              std::vector<std::string>{"53|53"});
  }
}

}  // namespace
}  // namespace tarvo::store
