// Scripts that move data: build a database up to the script before, put in
// rows of the old form, apply the script, and look with SQL.
#include <gtest/gtest.h>

#include "internal/store/testutil.h"

namespace tarvo::store {
namespace {

using namespace testing;
using Rows = std::vector<std::string>;

// Each test calls at, fills in rows, calls apply and reads back with q. The scripts run on the
// same open store that took the old rows.
class DataMigration : public ::testing::Test {
 protected:
  // A database with every script up to before.
  Store& at(int before) {
    // The fixture keeps the store, so the returned reference is good only as long as s_ holds it.
    s_ = openAt(dir_.path(), before);
    EXPECT_TRUE(s_);
    return *s_;
  }
  // Returns void because the ASSERT macros need that. The second check reads the recorded version
  // back, so a script that ran without being written to schema_version also fails here.
  void apply(int script) {
    auto r = s_->migrateTo(script);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto v = rows(*s_, "SELECT max(version) FROM schema_version");
    ASSERT_EQ(v, Rows{std::to_string(script)});
  }
  // One string comes back per row, its columns joined by '|'. An empty text shows as nothing
  // between the bars, an SQL NULL as the word NULL.
  Rows q(std::string_view sql) { return rows(*s_, sql); }

  // Declared before s_, so it is destroyed after it: the store is gone before its directory
  // object.
  testkit::TempDir dir_;
  std::unique_ptr<Store> s_;
};

// Two entries with one revision each: r1 belongs to e1 and has file hash ha, r2 belongs to e2 and
// has hb. Tests rely on these pairs when a script has to find an entry from a revision id. The
// columns must exist from script 2 on, the earliest state this is used with.
void library(Store& s) {
  run(s, {
             "INSERT INTO folders (id, kind, name, added_at) VALUES ('f1', 1, 'parts', 1)",
             "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
             "VALUES ('e1', 'f1', 'a.stl', 'a', 1, 1, 1), ('e2', 'f1', 'b.stl', 'b', 1, 1, 1)",
             "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
             "VALUES ('r1', 'e1', 1, 'ha', 1, 1, 2), ('r2', 'e2', 1, 'hb', 1, 1, 2)",
         });
}

// A job in state 1 gives its slice's contents to a new bed, whose id is 'b' followed by the job's
// id. Jobs in other states keep their slice.
TEST_F(DataMigration, QueuedJobsBecomePrintsOfBeds_003) {
  Store& s = at(2);
  library(s);
  // s1 names a revision that does not exist between two that do, and s2 holds text that is not
  // JSON. j2 is not queued, and j3 points to a slice that does not exist.
  run(s, {
             "INSERT INTO slices (id, name, state, settings, objects, prepared_revision_id, created_at) VALUES "
             "('s1', 'x', 3, '{\"process\":\"p\"}', "
             "'{\"objects\":[{\"revisionId\":\"r1\",\"copies\":2,\"engrave\":true,"
             "\"rotation\":{\"z\":0.7,\"w\":0.7}},{\"revisionId\":\"gone\"},"
             "{\"revisionId\":\"r2\",\"engraveChoice\":3}]}', 'r1', 1), "
             "('s2', 'y', 3, '', 'not json', '', 1)",
             "INSERT INTO jobs (id, state, name, slice_id, target_printer, target_model, queued_at) VALUES "
             "('j1', 1, 'Plate', 's1', 'P1', 'X1', 5000), "
             "('j2', 5, 'Done', 's1', '', '', 10), "
             "('j3', 1, 'Lost', 'nosuch', '', '', 20), "
             "('j4', 1, 'Bad', 's2', '', '', 30)",
         });
  apply(3);
  // The bed's times come from the job's queued_at, 5000 for j1. j4 still gets a bed although its
  // objects cannot be read, while j3 gets no row here.
  EXPECT_EQ(q("SELECT id, name, settings, target_printer, target_model, prepared_revision_id, slice_id, stale, "
              "created_at, updated_at FROM beds ORDER BY id"),
            (Rows{"bj1|Plate|{\"process\":\"p\"}|P1|X1|r1|s1|0|5000|5000", "bj4|Bad|||||s2|0|30|30"}));
  // The missing revision is left out but its place is not closed up, so r2 keeps position 2.
  // Absent fields fall back to one copy, no engraving and empty rotation. The ids are new, so only
  // their length is compared.
  EXPECT_EQ(q("SELECT bed_id, position, entry_id, revision_id, follow, rotation, copies, engrave, engrave_choice, "
              "length(id) FROM bed_items ORDER BY position"),
            (Rows{"bj1|0|e1|r1|0|{\"z\":0.7,\"w\":0.7}|2|1|0|12", "bj1|2|e2|r2|0||1|0|3|12"}));
  // Queued jobs swap slice_id for bed_id, j3 too; j2 keeps s1 and has no bed.
  EXPECT_EQ(q("SELECT id, state, bed_id, slice_id FROM jobs ORDER BY id"),
            (Rows{"j1|1|bj1|", "j2|5||s1", "j3|1|bj3|", "j4|1|bj4|"}));
  EXPECT_EQ(q("SELECT id, bed_id FROM slices ORDER BY id"), (Rows{"s1|bj1", "s2|bj4"}));
}

// Items stop following once their bed's job has started. Either a started_at above zero (j1) or
// state 3 (j2) is enough; state 7 without a start time (j4) is not, nor is a job still queued
// (j3).
TEST_F(DataMigration, PrintedBedsStopFollowing_007) {
  Store& s = at(6);
  library(s);
  run(s, {
             "INSERT INTO beds (id, created_at, updated_at) VALUES ('bS', 1, 1), ('bR', 1, 1), ('bQ', 1, 1), "
             "('bC', 1, 1)",
             "INSERT INTO jobs (id, state, name, bed_id, started_at) VALUES ('j1', 7, 'x', 'bS', 100), "
             "('j2', 3, 'y', 'bR', 0), ('j3', 1, 'z', 'bQ', 0), ('j4', 7, 'w', 'bC', 0)",
             "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id) VALUES "
             "('iS', 'bS', 0, 'e1', 'r1'), ('iR', 'bR', 0, 'e1', 'r1'), ('iQ', 'bQ', 0, 'e1', 'r1'), "
             "('iC', 'bC', 0, 'e1', 'r1')",
         });
  apply(7);
  EXPECT_EQ(q("SELECT id, follow FROM bed_items ORDER BY id"), (Rows{"iC|1", "iQ|1", "iR|0", "iS|0"}));
}

// The review key is taken out of two JSON columns, and the rest of each text must survive.
TEST_F(DataMigration, ReviewsLeaveSummaries_020) {
  Store& s = at(19);
  library(s);
  run(s, {
             "INSERT INTO slices (id, name, state, summary, created_at) VALUES "
             "('s1', 'x', 3, '{\"grams\":3,\"review\":{\"a\":1}}', 1), ('s2', 'y', 3, 'not json', 1), "
             "('s3', 'z', 3, '{ \"grams\" : 4 }', 1)",
             "UPDATE revisions SET sliced = '{\"review\":[1],\"meshSha256\":\"m\"}' WHERE id = 'r1'",
         });
  apply(20);
  // s3 has no review and keeps its odd spacing, which SQLite's JSON functions would have squeezed
  // out, so the row was not rewritten. Text that is not JSON stays as it was.
  EXPECT_EQ(q("SELECT id, summary FROM slices ORDER BY id"),
            (Rows{"s1|{\"grams\":3}", "s2|not json", "s3|{ \"grams\" : 4 }"}));
  // Here review is an array rather than an object and goes just the same; r2, with nothing sliced,
  // stays empty.
  EXPECT_EQ(q("SELECT sliced FROM revisions ORDER BY id"), (Rows{"{\"meshSha256\":\"m\"}", ""}));
}

// A blob's kind follows from the column or JSON field that names its hash. Some hashes are named
// twice, to fix which kind wins.
TEST_F(DataMigration, BlobKindsFromWhatRefersToThem_012) {
  Store& s = at(11);
  library(s);
  std::string blobs = "INSERT INTO blobs (sha256, size, location, created_at) VALUES ";
  // For most names the prefix tells the expected kind: hpic for pictures, hsl for slices, htl for
  // timelapse. hnone is named nowhere and hboth by two rows of different kinds.
  const char* hashes[] = {"ha",    "hb",    "hprev", "hpic1", "hpic2", "hpic3", "hpic4", "hpic5", "hpic6", "hpic7",
                          "hpic8", "hsl1",  "hsl2",  "hsl3",  "hsl4",  "htl1",  "htl2",  "hnone", "hboth"};
  // A comma goes before each tuple but the first, so one INSERT holds the whole list.
  for (size_t i = 0; i < std::size(hashes); i++) {
    blobs += std::string(i ? "," : "") + "('" + hashes[i] + "', 1, 'loc', 1)";
  }
  // ha is both the file of r1 and the thumbnail of r2; hboth is both a slice's thumbnail and a
  // frame. The broken texts in sliced, summary and pictures must not stop the script.
  run(s, {
             blobs,
             "UPDATE revisions SET thumbnail_sha256 = 'hpic1', preview_sha256 = 'hprev', "
             "sliced = '{\"thumbnailSha256\":\"hpic2\",\"meshSha256\":\"hsl2\"}' WHERE id = 'r1'",
             "UPDATE revisions SET thumbnail_sha256 = 'ha', sliced = 'not json' WHERE id = 'r2'",
             "INSERT INTO slices (id, name, state, output_sha256, thumbnail_sha256, summary, created_at) VALUES "
             "('s1', 'x', 3, 'hsl1', 'hpic4', '{\"thumbnailSha256\":\"hpic3\",\"meshSha256\":\"hsl3\"}', 1), "
             "('s2', 'y', 3, '', 'hboth', '{', 1)",
             "INSERT INTO instances (uid, slice_id, revision_id, copy, engraved_sha256) "
             "VALUES ('u1', 's1', 'r1', 0, 'hsl4')",
             "INSERT INTO printers (id, name, first_seen_at) VALUES ('P1', 'p', 1)",
             "INSERT INTO plate_marks (id, printer_id, clear, frame_sha256, at) VALUES ('m1', 'P1', 1, 'hpic5', 1)",
             "INSERT INTO plate_asks (id, printer_id, message_id, frame_sha256, at) "
             "VALUES ('a1', 'P1', 'm', 'hpic6', 1)",
             "INSERT INTO checks (id, job_id, at, layer, percent, verdict, confidence, frame_sha256, "
             "expected_sha256) VALUES ('c1', 'j', 1, 1, 1, 1, 0.5, 'htl2', 'hpic7')",
             "INSERT INTO frames (job_id, at, layer, percent, sha256) VALUES ('j', 1, 1, 1, 'htl1'), "
             "('j', 2, 1, 1, 'hboth')",
             "INSERT INTO notifications (id, kind, title, pictures, created_at) VALUES "
             "('n1', 'k', 't', '[\"hpic8\"]', 1), ('n2', 'k', 't', 'not json', 1)",
         });
  apply(12);
  // Part wins over picture for ha, and timelapse over picture for hboth. A check's own frame
  // (htl2) is timelapse, but the expected image beside it (hpic7) is a picture. A preview counts
  // as part.
  EXPECT_EQ(q("SELECT sha256, kind FROM blobs ORDER BY sha256"),
            (Rows{"ha|part", "hb|part", "hboth|timelapse", "hnone|other", "hpic1|picture", "hpic2|picture",
                  "hpic3|picture", "hpic4|picture", "hpic5|picture", "hpic6|picture", "hpic7|picture",
                  "hpic8|picture", "hprev|part", "hsl1|slice", "hsl2|slice", "hsl3|slice", "hsl4|slice",
                  "htl1|timelapse", "htl2|timelapse"}));
}

// A bed takes process, filament and color from the project of its prepared revision. The beds
// differ in what may hold this back: a job that has started, no project, or deletion.
TEST_F(DataMigration, ProjectBedsTakeTheProjectsSettings_021) {
  Store& s = at(20);
  library(s);
  // r3 is added without a project for b3. b2 has a started job, b4 is deleted, and b5 has empty
  // settings and a project with a process only.
  run(s, {
             "UPDATE revisions SET project = '{\"process\":\"0.20mm Standard @BBL X1C\","
             "\"filaments\":[\"Bambu PLA Basic @BBL X1C\"],\"colors\":[\"#ff00aa\"]}' WHERE id = 'r1'",
             "UPDATE revisions SET project = '{\"process\":\"Fine\"}' WHERE id = 'r2'",
             "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
             "VALUES ('r3', 'e1', 2, 'hc', 1, 1, 2)",
             "INSERT INTO beds (id, settings, target_printer, target_model, prepared_revision_id, stale, created_at, "
             "updated_at, deleted_at) VALUES "
             "('b1', '{\"model\":\"X1C\",\"plateType\":\"Cool\"}', 'P1', 'X1', 'r1', 0, 1, 1, 0), "
             "('b2', 'not json', 'P2', 'X1', 'r1', 0, 1, 1, 0), "
             "('b3', '{\"model\":\"A1\"}', 'P3', '', 'r3', 0, 1, 1, 0), "
             "('b4', '{\"model\":\"A1\"}', 'P4', '', 'r1', 0, 1, 1, 9), "
             "('b5', '', '', 'P1P', 'r2', 0, 1, 1, 0)",
             "INSERT INTO jobs (id, state, name, bed_id, started_at) VALUES ('j1', 5, 'x', 'b2', 100)",
         });
  apply(21);
  // The json_valid filter keeps ->> away from text it would fail on; that b2 and b5 are listed
  // shows they now hold JSON. json_type tells a model that is still there ('text') from one taken
  // out ('-').
  EXPECT_EQ(q("SELECT id, settings ->> '$.process', settings ->> '$.filament', settings ->> '$.color', "
              "coalesce(json_type(settings, '$.model'), '-'), coalesce(settings ->> '$.plateType', '-'), "
              "target_printer, target_model, stale FROM beds WHERE json_valid(settings) ORDER BY id"),
            (Rows{
                "b1|0.20mm Standard|Bambu PLA Basic|#FF00AA|-|Cool|||1",
                "b2|0.20mm Standard @BBL X1C|Bambu PLA Basic @BBL X1C|#FF00AA|-|-|P2|X1|0",
                "b3|NULL|NULL|NULL|text|-|P3||0",
                "b4|NULL|NULL|NULL|text|-|P4||0",
                "b5|Fine|||-|-|||1",
            }));
}

TEST_F(DataMigration, QueuedJobsAreHeldWhenNoPrinterStartedByItself_022) {
  // Both cases need a database at 21, so each pass opens its own directory and store instead of
  // the fixture's.
  for (bool someAutoStart : {false, true}) {
    SCOPED_TRACE(someAutoStart);
    testkit::TempDir dir;
    auto s = openAt(dir.path(), 21);
    ASSERT_TRUE(s);
    // P1 never starts by itself; P2 does in the second pass, which shows that one such printer is
    // enough to leave the queue alone.
    ASSERT_TRUE(s->db().exec(bg(),
                             "INSERT INTO printers (id, name, first_seen_at, auto_start) "
                             "VALUES ('P1', 'a', 1, 0), ('P2', 'b', 1, ?)",
                             {someAutoStart ? 1 : 0}));
    run(*s, {
                "INSERT INTO jobs (id, state, name, queued_at) VALUES ('j1', 1, 'q', 1), ('j2', 3, 'p', 1)",
                "INSERT INTO beds (id, target_printer, created_at, updated_at) VALUES ('b1', 'P1', 1, 1), "
                "('b2', '', 1, 1)",
            });
    ASSERT_TRUE(s->migrateTo(22));
    if (someAutoStart) {
      EXPECT_EQ(rows(*s, "SELECT id, state, ended_at, ended_by, failure FROM jobs ORDER BY id"),
                (Rows{"j1|1|0||", "j2|3|0||"}));
    } else {
      // With no such printer, j1 ends in state 7 with the reason, while j2 in state 3 is
      // untouched. The end time comes from the clock, so only its sign and its being a multiple of
      // 1000 are checked.
      EXPECT_EQ(rows(*s, "SELECT id, state, ended_by, failure, ended_at > 0, ended_at % 1000 FROM jobs ORDER BY id"),
                (Rows{"j1|7|person|held again: queued prints now start by themselves, and this one waited for "
                      "a start|1|0",
                      "j2|3|||0|0"}));
    }
    // A single target becomes a JSON array of one, and no target stays empty text rather than an
    // empty array.
    EXPECT_EQ(rows(*s, "SELECT id, target_printers FROM beds ORDER BY id"), (Rows{"b1|[\"P1\"]", "b2|"}));
    EXPECT_EQ(rows(*s, "SELECT count(*) FROM pragma_table_info('printers') WHERE name = 'auto_start'"), Rows{"0"});
  }
}

// The parts queue and the beds made from it become one line: beds get a place in coming, and their
// items point to the queued parts they came from.
TEST_F(DataMigration, BedsFromThePartsQueueComeUpInOrder_024) {
  Store& s = at(23);
  library(s);
  // q1 and q2 are the same part on bA with ids and positions crossed, so matching by id would give
  // a different result. bD has a job in state 5 and bE is deleted.
  run(s, {
             "INSERT INTO bed_sets (id, name, created_at, updated_at) VALUES ('S1', 's1', 100, 1), "
             "('S2', 's2', 50, 1)",
             "INSERT INTO beds (id, set_id, created_at, updated_at, deleted_at) VALUES "
             "('bA', '', 300, 1, 0), ('bB', 'S1', 200, 1, 0), ('bC', 'S2', 400, 1, 0), ('bD', '', 100, 1, 0), "
             "('bE', 'S2', 10, 1, 5)",
             "INSERT INTO jobs (id, state, name, bed_id) VALUES ('j1', 5, 'x', 'bD')",
             "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id) VALUES "
             "('i1', 'bA', 0, 'e1', 'r1'), ('i2', 'bA', 1, 'e1', 'r1'), ('i3', 'bA', 2, 'e2', 'r2'), "
             "('i4', 'bB', 0, 'e1', 'r1'), ('i5', 'bD', 0, 'e1', 'r1')",
             "INSERT INTO queued_parts (id, entry_id, revision_id, position, bed_id, set_id, created_at) VALUES "
             "('q1', 'e1', 'r1', 1, 'bA', '', 1), ('q2', 'e1', 'r1', 0, 'bA', '', 2), "
             "('q3', 'e2', 'r2', 2, 'bA', '', 3), ('q4', 'e1', 'r1', 0, 'bB', '', 4), "
             "('q5', 'e1', 'r1', 0, 'bC', 'S2', 5), ('q6', 'e1', 'r1', 5, 'bD', '', 6), "
             "('q7', 'e1', 'r1', 0, 'bE', '', 7), ('q8', 'e1', 'r1', 0, '', '', 8)",
         });
  apply(24);
  // bA has no set and comes first. bC goes before bB although it was created later (400 against
  // 200), because its set S2 is older than S1 (50 against 100). bD and bE get 0, which means no
  // place in the line.
  EXPECT_EQ(q("SELECT id, coming, set_id FROM beds ORDER BY id"),
            (Rows{"bA|1|", "bB|3|", "bC|2|", "bD|0|", "bE|0|"}));
  // Equal parts are paired in order of position: i1 at 0 takes q2, i2 at 1 takes q1. i5 lies on a
  // bed outside the line and gets none.
  EXPECT_EQ(q("SELECT id, queued_part FROM bed_items ORDER BY id"),
            (Rows{"i1|q2", "i2|q1", "i3|q3", "i4|q4", "i5|"}));
  // S2, which q5 names as its set, is gone; S1, which no queued part names, stays.
  EXPECT_EQ(q("SELECT id FROM bed_sets ORDER BY id"), Rows{"S1"});
  // Positions are renumbered from 0 without gaps: parts of beds outside the line, then bA, bC and
  // bB in coming order, and q8, which has no bed, last.
  EXPECT_EQ(q("SELECT id, position FROM queued_parts ORDER BY position"),
            (Rows{"q7|0", "q6|1", "q2|2", "q1|3", "q3|4", "q5|5", "q4|6", "q8|7"}));
  EXPECT_EQ(q("SELECT count(*) FROM pragma_table_info('queued_parts') WHERE name IN ('bed_id', 'set_id')"),
            Rows{"0"});
}

// State 6 turns into 7 only when the printer ended the job and the failure is one of two stop
// codes, bare or after a cancel message.
TEST_F(DataMigration, StopsAtThePrinterAreStops_025) {
  Store& s = at(24);
  // The last three each miss one condition: e was ended by a person, f has the code behind another
  // message, and g is not in state 6.
  run(s, {
             "INSERT INTO jobs (id, state, name, ended_by, failure) VALUES "
             "('a', 6, 'x', 'printer', 'The task was canceled. (0300_400C)'), "
             "('b', 6, 'x', 'printer', 'Job was cancelled. (0500_400E)'), "
             "('c', 6, 'x', 'printer', '0300_400C'), "
             "('d', 6, 'x', 'printer', '0500_400E'), "
             "('e', 6, 'x', 'person', '0300_400C'), "
             "('f', 6, 'x', 'printer', 'Nozzle clog (0300_400C)'), "
             "('g', 5, 'x', 'printer', '0300_400C')",
         });
  apply(25);
  EXPECT_EQ(q("SELECT id, state, failure FROM jobs ORDER BY id"),
            (Rows{"a|7|stopped", "b|7|stopped", "c|7|stopped", "d|7|stopped", "e|6|0300_400C",
                  "f|6|Nozzle clog (0300_400C)", "g|5|0300_400C"}));
}

// Beds in the coming line are taken away with their queued jobs, copies become rows of their own,
// and sets live on as group ids.
TEST_F(DataMigration, BedsByHand_032) {
  Store& s = at(31);
  library(s);
  // bC is in the line, with one queued and one finished job. bP has a prepared revision but no
  // items, and iL asks for 1500 copies.
  run(s, {
             "INSERT INTO bed_sets (id, name, created_at, updated_at) VALUES ('S1', 's', 1, 1)",
             "INSERT INTO beds (id, set_id, prepared_revision_id, coming, created_at, updated_at) VALUES "
             "('bC', '', '', 1, 1, 1), ('bP', '', 'r1', 0, 2, 1), ('bX', '', 'r1', 0, 3, 1), "
             "('bS1', 'S1', '', 0, 4, 1), ('bS2', 'S1', '', 0, 5, 1), ('bN', '', 'nosuch', 0, 6, 1)",
             "INSERT INTO jobs (id, state, name, bed_id) VALUES ('jq', 1, 'x', 'bC'), ('jd', 5, 'y', 'bC'), "
             "('jo', 1, 'z', 'bX')",
             "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, rotation, copies, engrave, "
             "engrave_choice, supports, support_paint, engrave_depth, placed, place_x, place_y, place_yaw) VALUES "
             "('i3', 'bX', 4, 'e2', 'r2', 'R', 3, 1, 2, 2, 'SP', 0.5, 1, 10, 20, 30), "
             "('iL', 'bS1', 0, 'e1', 'r1', '', 1500, 0, 0, 0, '', 0, 0, 0, 0, 0)",
         });
  apply(32);
  EXPECT_EQ(q("SELECT id, state, ended_by, failure, ended_at > 0 FROM jobs ORDER BY id"),
            (Rows{"jd|5|||0", "jo|1|||0", "jq|7|person|its bed was taken off tarvo|1"}));
  // Beds of one set share its id as group_id; a bed without a set is a group of its own, named by
  // its own id.
  EXPECT_EQ(q("SELECT id, deleted_at > 0, group_id FROM beds ORDER BY id"),
            (Rows{"bC|1|bC", "bN|0|bN", "bP|0|bP", "bS1|0|S1", "bS2|0|S1", "bX|0|bX"}));
  // An empty bed with a prepared revision gets one item for it, with the entry looked up from r1.
  EXPECT_EQ(q("SELECT bed_id, position, entry_id, revision_id, engrave, placed FROM bed_items WHERE bed_id = 'bP'"),
            Rows{"bP|0|e1|r1|0|0"});
  // Three copies make three rows with the same options and position, but only one keeps the
  // placing, so copies do not lie on top of each other. The two unplaced rows are alike, so their
  // order does not matter.
  EXPECT_EQ(q("SELECT position, entry_id, revision_id, rotation, engrave, engrave_choice, supports, support_paint, "
              "engrave_depth, placed, place_x, place_y, place_yaw, color FROM bed_items WHERE bed_id = 'bX' "
              "ORDER BY placed DESC"),
            (Rows{"4|e2|r2|R|1|2|2|SP|0.5|1|10.0|20.0|30.0|", "4|e2|r2|R|1|2|2|SP|0.5|0|0.0|0.0|0.0|",
                  "4|e2|r2|R|1|2|2|SP|0.5|0|0.0|0.0|0.0|"}));
  // 1500 copies stop at 1001 rows, the first and 1000 more, each with an id of its own.
  EXPECT_EQ(q("SELECT count(*), count(DISTINCT id) FROM bed_items WHERE bed_id = 'bS1'"), Rows{"1001|1001"});
  EXPECT_EQ(q("SELECT count(*) FROM sqlite_schema WHERE name IN ('queued_parts', 'bed_sets', 'imports', "
              "'bom_projects', 'sync_link', 'bed_items_queued_part', 'beds_set')"),
            Rows{"0"});
  // SQLite returns one row for each broken reference, so none may be left after the tables are
  // dropped.
  EXPECT_EQ(q("PRAGMA foreign_key_check"), Rows{});
}

// Starts at 38, so the step to 41 covers whatever lies between. Only the textured value is removed
// from settings; b5 keeps its spacing, so other rows are not rewritten.
TEST_F(DataMigration, TexturedPlateIsNoLongerAChoice_041) {
  Store& s = at(38);
  run(s, {
             "INSERT INTO beds (id, settings, created_at, updated_at) VALUES "
             "('b1', '{\"plateType\":\"Textured PEI Plate\",\"process\":\"p\"}', 1, 1), "
             "('b2', '{\"plateType\":\"Cool Plate\"}', 1, 1), ('b3', 'not json', 1, 1), ('b4', '', 1, 1), "
             "('b5', '{ \"plateType\" : \"Cool Plate\" }', 1, 1)",
         });
  apply(41);
  EXPECT_EQ(q("SELECT id, settings FROM beds ORDER BY id"),
            (Rows{"b1|{\"process\":\"p\"}", "b2|{\"plateType\":\"Cool Plate\"}", "b3|not json", "b4|",
                  "b5|{ \"plateType\" : \"Cool Plate\" }"}));
}

// Two or more live beds of one group outside any folder get a folder together. bC is alone, and g4
// has only bG at the top, so neither makes one.
TEST_F(DataMigration, SetsAtTheTopBecomeFolders_044) {
  Store& s = at(41);
  // bA's name is only spaces. bD's name is wrapped in a no-break space, a tab and an ideographic
  // space, which plain trim would leave. bF is the oldest in g3 but deleted.
  run(s, {
             "INSERT INTO beds (id, name, group_id, folder_id, created_at, updated_at, deleted_at) VALUES "
             "('bA', '   ', 'g1', '', 100, 1, 0), ('bB', 'Second', 'g1', '', 200, 1, 0), "
             "('bC', 'Alone', 'bC', '', 50, 1, 0), "
             "('bD', char(160) || ' Tools' || char(9, 12288), 'g3', '', 300, 1, 0), ('bE', 'x', 'g3', '', 400, 1, 0), "
             "('bF', 'Old', 'g3', '', 50, 1, 7), "
             "('bG', 'top', 'g4', '', 1, 1, 0), ('bH', 'inside', 'g4', 'F1', 2, 1, 0)",
         });
  apply(44);
  // Name and time come from the group's oldest live bed: g3 gives Tools and 300, not bF's Old and
  // 50. A blank name gives Plates, not the next bed's name.
  EXPECT_EQ(q("SELECT name, parent_id, created_at, updated_at > 0, length(id) FROM bed_folders ORDER BY name"),
            (Rows{"Plates||100|1|12", "Tools||300|1|12"}));
  // F1 has no folder row, so coalesce shows the bare id for bH. The last column checks that
  // group_id is the folder's id, or the bed's own id outside folders.
  EXPECT_EQ(q("SELECT b.id, coalesce(f.name, b.folder_id), b.group_id = CASE WHEN b.folder_id != '' THEN "
              "b.folder_id ELSE b.id END FROM beds b LEFT JOIN bed_folders f ON f.id = b.folder_id ORDER BY b.id"),
            (Rows{"bA|Plates|1", "bB|Plates|1", "bC||1", "bD|Tools|1", "bE|Tools|1", "bF||1", "bG||1",
                  "bH|F1|1"}));
  EXPECT_EQ(q("SELECT count(*) FROM sqlite_temp_schema WHERE name = 'set_folders'"), Rows{"0"});
}

// A uid is no longer unique over all slices, only within one. Rows from before must come through
// unchanged.
TEST_F(DataMigration, CopiesAreOfOneSlice_048) {
  Store& s = at(47);
  library(s);
  run(s, {
             "INSERT INTO slices (id, name, state, created_at) VALUES ('s1', 'x', 3, 1), ('s2', 'y', 3, 1)",
             "INSERT INTO instances (uid, slice_id, revision_id, copy, engraved_sha256, mark) VALUES "
             "('u1', 's1', 'r1', 0, 'he', 'M'), ('u2', 's1', 'r2', 1, '', '')",
             "INSERT INTO jobs (id, state, name) VALUES ('j1', 5, 'x')",
             "INSERT INTO job_uids (job_id, uid) VALUES ('j1', 'u1')",
         });
  apply(48);
  EXPECT_EQ(q("SELECT uid, slice_id, revision_id, copy, engraved_sha256, mark FROM instances ORDER BY uid"),
            (Rows{"u1|s1|r1|0|he|M", "u2|s1|r2|1||"}));
  EXPECT_EQ(q("SELECT job_id, uid FROM job_uids"), Rows{"j1|u1"});
  // Both rows show the new freedom: u1 again, now under s2, and a job uid that no instance has.
  run(s, {
             "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES ('u1', 's2', 'r1', 0)",
             "INSERT INTO job_uids (job_id, uid) VALUES ('j1', 'imported')",
         });
  // In LIKE an underscore stands for any one character, so this pattern catches more than names
  // with a literal _by_.
  EXPECT_EQ(q("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%_by_%' AND name != 'printer_events_by_printer'"),
            Rows{"0"});
}

}  // namespace
}  // namespace tarvo::store
