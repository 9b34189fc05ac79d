// The schema that the scripts build, compared with the table definitions
// written down in testdata/schema.txt.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "internal/store/enumsql.h"
#include "internal/store/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
namespace {

using namespace testing;
using Blocks = std::map<std::string, std::vector<std::string>>;

// Reads the reference into one list of lines per table. "T name" opens a table and the lines after
// it belong to that table, kept whole with their leading letter so that they compare directly with
// what dump builds.
Blocks readReference() {
  std::ifstream in(std::string(TARVO_TESTDATA) + "/schema.txt");
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // With no file the result is empty and the table comparison fails as well.
  EXPECT_TRUE(in.good());
  Blocks b;
  std::string line, table;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("T ")) {
      table = line.substr(2);
      // Indexing alone creates the entry, so a table with no lines under it still counts as
      // expected.
      b[table];
      continue;
    }
    b[table].push_back(line);
  }
  return b;
}

// Turns each run of spaces, newlines and tabs into one space and drops those at both ends, so the
// layout of a script does not matter: "gone =\n   0 " becomes "gone = 0".
std::string collapse(std::string s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') {
      blank = true;
      continue;
    }
    // The space is written only once another character follows, which is why trailing blanks
    // vanish.
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// What SQLite reports of every table, in the reference's form.
Blocks dump(Store& s) {
  Blocks b;
  for (const auto& t : rows(s, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
    auto& lines = b[t];
    // table_xinfo, unlike table_info, also reports generated and hidden columns. Ordering by cid
    // keeps the declared order, which is part of the comparison.
    for (const auto& c : rows(s,
                              "SELECT name, type, \"notnull\", coalesce(dflt_value, '-'), pk, hidden "
                              "FROM pragma_table_xinfo(?) ORDER BY cid",
                              {t})) {
      lines.push_back("C " + c);
    }
    std::vector<std::string> idx;
    for (const auto& row : rows(s, "SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", {t})) {
      std::vector<std::string> f;
      std::stringstream ss(row);
      // A row arrives as text joined with '|', so it is split back: f[0] is the name, f[1] unique,
      // f[2] origin and f[3] partial. The order must match the SELECT above.
      for (std::string x; std::getline(ss, x, '|');) f.push_back(x);
      std::string cols;
      // key = 1 leaves out the columns SQLite adds to an index itself, such as the rowid. An
      // indexed expression has no name and shows as '?'.
      for (const auto& k : rows(s,
                                "SELECT coalesce(name, '?'), \"desc\" FROM pragma_index_xinfo(?) "
                                "WHERE key = 1 ORDER BY seqno",
                                {f[0]})) {
        auto bar = k.find('|');
        if (!cols.empty()) cols += ",";
        // "created_at|1" becomes "created_at DESC" and "name|0" becomes "name".
        cols += k.substr(0, bar) + (k.substr(bar + 1) == "1" ? " DESC" : "");
      }
      std::string where = "-";
      if (f[3] == "1") {
        auto sql = rows(s, "SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ?", {f[0]});
        if (!sql.empty()) {
          auto at = sql[0].rfind(" WHERE ");
          if (at != std::string::npos) where = collapse(sql[0].substr(at + 7));
        }
      }
      // SQLite makes up the names of indexes behind UNIQUE and PRIMARY KEY, with the table and a
      // number in them, so they are all written as "auto".
      std::string name = f[0].starts_with("sqlite_autoindex_") ? "auto" : f[0];
      idx.push_back("I " + name + "|" + f[1] + "|" + f[2] + "|" + f[3] + "|" + cols + "|" + where);
    }
    // Sorted because the order in which SQLite lists indexes says nothing about the schema.
    std::sort(idx.begin(), idx.end());
    lines.insert(lines.end(), idx.begin(), idx.end());
    std::vector<std::string> fks;
    for (const auto& fk : rows(s, "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)", {t})) {
      fks.push_back("F " + fk);
    }
    std::sort(fks.begin(), fks.end());
    lines.insert(lines.end(), fks.begin(), fks.end());
  }
  return b;
}

// Brings the reference into the order dump produces: columns as written, then sorted indexes, then
// sorted references. In each table block the C lines must come first, since everything from the
// first other line on is sorted.
Blocks sortedReference() {
  Blocks ref = readReference();
  for (auto& [t, lines] : ref) {
    // Columns keep their order; indexes and references are compared as sets.
    auto firstOther = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return !l.starts_with("C "); });
    std::sort(firstOther, lines.end(), [](const std::string& a, const std::string& b) {
      if (a[0] != b[0]) return a[0] == 'I';
      return a < b;
    });
  }
  return ref;
}

// The table names are compared as sets first, so a missing or extra table is reported by name;
// then each shared table is compared line by line.
void expectFinalSchema(Store& s) {
  Blocks ref = sortedReference();
  Blocks got = dump(s);
  std::set<std::string> refTables, gotTables;
  for (const auto& [t, _] : ref) refTables.insert(t);
  for (const auto& [t, _] : got) gotTables.insert(t);
  EXPECT_EQ(gotTables, refTables);
  for (const auto& [t, lines] : ref) {
    // A table that is absent has already failed the set comparison, so its lines are not reported
    // again.
    if (!got.contains(t)) continue;
    EXPECT_EQ(got[t], lines) << "table " << t;
  }
}

// The versions a new database must record: 1 to 60 without the seven skipped numbers, which makes
// 53, the same count the script test expects. A new script changes both places.
const std::vector<std::string> kAllVersions = [] {
  std::vector<std::string> v;
  for (int n = 1; n <= 60; n++) {
    if (n == 35 || n == 39 || n == 40 || n == 42 || n == 43 || n == 46 || n == 49) continue;
    v.push_back(std::to_string(n));
  }
  return v;
}();

TEST(Schema, NewDatabaseHasTheFinalTables) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  expectFinalSchema(*s);
  EXPECT_EQ(rows(*s, "SELECT version FROM schema_version ORDER BY version"), kAllVersions);
  EXPECT_EQ(rows(*s, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(rows(*s, "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(rows(*s, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite keeps this setting per connection, so it is read through the store's own connection;
  // the refusals tested further down depend on it.
  EXPECT_EQ(rows(*s, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows(*s, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
}

TEST(Schema, ScriptsAreNumberedOnceAndWellNamed) {
  auto scripts = builtinScripts();
  EXPECT_EQ(scripts.size(), 53u);
  std::set<std::string> numbers;
  for (const auto& sc : scripts) {
    std::string_view n = sc.name;
    // ASSERT, because cutting off the prefix and suffix below is only defined when the name is
    // long enough to hold them.
    ASSERT_TRUE(n.starts_with("schema/") && n.ends_with(".sql")) << n;
    n.remove_prefix(7);
    n.remove_suffix(4);
    // More than four characters guarantees that n[0] to n[3] exist and that a word follows.
    // "schema/007_bed_tags.sql" leaves "007_bed_tags": three digits, '_' and the words "bed_tags".
    ASSERT_GT(n.size(), 4u) << sc.name;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(n[i] >= '0' && n[i] <= '9') << sc.name;
    EXPECT_EQ(n[3], '_') << sc.name;
    std::string_view words = n.substr(4);
    EXPECT_FALSE(words.starts_with("_") || words.ends_with("_")) << sc.name;
    for (char c : words) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9')) << sc.name;
    // insert reports false in second when the number is already in the set.
    EXPECT_TRUE(numbers.insert(std::string(n.substr(0, 3))).second) << "repeated number in " << sc.name;
    EXPECT_FALSE(sc.text.empty()) << sc.name;
  }
}

// The schema's references and keys refuse what they should.
TEST(Schema, ConstraintsRefuse) {
  testkit::TempDir dir;
  auto s = openAt(dir.path());
  ASSERT_TRUE(s);
  // Parents for the statements below, so that each fails for its one intended reason. The rows
  // also show what is allowed: e1 and e2 share a path in different folders, and p2 and p3 both lie
  // on no printer.
  run(*s, {
              "INSERT INTO printers (id, name, first_seen_at) VALUES ('P1', 'one', 1), ('P2', 'two', 1)",
              "INSERT INTO folders (id, kind, name, added_at) VALUES ('f1', 1, 'parts', 1), ('f2', 1, 'more', 1)",
              "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
              "VALUES ('e1', 'f1', 'a.stl', 'a', 1, 1, 1), ('e2', 'f2', 'a.stl', 'a', 1, 1, 1)",
              "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
              "VALUES ('r1', 'e1', 1, 'h', 1, 1, 1)",
              "INSERT INTO slices (id, name, state, created_at) VALUES ('s1', 'x', 1, 1)",
              "INSERT INTO jobs (id, state, name) VALUES ('j1', 1, 'x')",
              "INSERT INTO beds (id, created_at, updated_at) VALUES ('b1', 1, 1)",
              "INSERT INTO build_plates (id, type, printer_id, created_at) VALUES ('p1', 'T', 'P1', 1), "
              "('p2', 'T', '', 1), ('p3', 'T', '', 1)",
              "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES ('u1', 's1', 'r1', 0)",
              "INSERT INTO tokens (id, name, role, secret_sha256, created_at) VALUES ('t1', 'n', 'app', 'x', 1)",
          });
  // Most name a parent that does not exist. The others repeat something that must be unique: a
  // second plate on P1, uid u1 again in slice s1, path a.stl again in folder f1, and the token
  // name n. A refused insert leaves no row, so ids such as 'i' can be used again.
  const char* refused[] = {
      "INSERT INTO build_plates (id, type, printer_id, created_at) VALUES ('p4', 'T', 'P1', 1)",
      "INSERT INTO changer_kinds (id, name, sort, updated_at) VALUES ('k', 'k', 1, 1)",  // fine; next refuses
      "INSERT INTO printer_changers (printer_id, kind_id, set_at) VALUES ('P1', 'nokind', 1)",
      "INSERT INTO plate_marks (id, printer_id, clear, at) VALUES ('m', 'nobody', 1, 1)",
      "INSERT INTO job_uids (job_id, uid) VALUES ('nojob', 'u1')",
      "INSERT INTO slice_sources (slice_id, revision_id) VALUES ('noslice', 'r1')",
      "INSERT INTO slice_askers (slice_id, bed_id) VALUES ('noslice', 'b1')",
      "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES ('u2', 'noslice', 'r1', 0)",
      "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES ('u1', 's1', 'r1', 1)",
      "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id) VALUES ('i', 'nobed', 0, 'e1', 'r1')",
      "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id) VALUES ('i', 'b1', 0, 'noentry', 'r1')",
      "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id) VALUES ('i', 'b1', 0, 'e1', 'norev')",
      "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
      "VALUES ('e3', 'f1', 'a.stl', 'a', 1, 1, 1)",
      "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
      "VALUES ('e4', 'nofolder', 'b.stl', 'b', 1, 1, 1)",
      "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
      "VALUES ('r2', 'noentry', 1, 'h', 1, 1, 1)",
      "INSERT INTO tokens (id, name, role, secret_sha256, created_at) VALUES ('t2', 'n', 'app', 'y', 1)",
  };
  for (const char* sql : refused) {
    auto r = s->db().exec(bg(), sql);
    // The one statement expected to succeed is picked out by its table name. It adds kind 'k', so
    // the next insert is refused for naming 'nokind', not for an empty table.
    if (std::string_view(sql).find("changer_kinds") != std::string_view::npos) {
      EXPECT_TRUE(r.has_value()) << sql;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << sql;
    auto* e = base::as<EngineError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().text();
    // Checking the code keeps a misspelled column or table from passing as a refusal, since SQLite
    // reports those with another code.
    EXPECT_EQ(e->code, 19) << sql << ": " << r.error().text();  // SQLITE_CONSTRAINT
  }
  // Not declared references, and the same uid in another slice, are taken.
  run(*s, {
              "INSERT INTO slices (id, name, state, created_at) VALUES ('s2', 'y', 1, 1)",
              "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES ('u1', 's2', 'gone', 0)",
              "INSERT INTO bed_tags (bed_id, key, tag, added_at) VALUES ('nobed', 'k', 'K', 1)",
              "INSERT INTO frames (job_id, at, layer, percent, sha256) VALUES ('nojob', 1, 1, 1, 'h')",
              "INSERT INTO part_updates (entry_id, state) VALUES ('noentry', '')",
          });
  // A bed's group is its folder, else itself, without a write to the column.
  EXPECT_EQ(rows(*s, "SELECT group_id FROM beds WHERE id = 'b1'"), std::vector<std::string>{"b1"});
  // Only folder_id is written, yet group_id must follow from "b1" to "F9".
  run(*s, {"UPDATE beds SET folder_id = 'F9' WHERE id = 'b1'"});
  EXPECT_EQ(rows(*s, "SELECT group_id FROM beds WHERE id = 'b1'"), std::vector<std::string>{"F9"});
}

// Constant SQL text made from enum values: zero, one and many digits, signs, lists.
static_assert(sqltext::num<0>().view() == "0");
// Checked while compiling, so a wrong digit, sign or separator stops the build.
static_assert(sqltext::num<7>().view() == "7");
static_assert(sqltext::num<1205>().view() == "1205");
static_assert(sqltext::num<-42>().view() == "-42");
static_assert(sqltext::list<v1::JOB_STATE_SUCCEEDED, v1::JOB_STATE_FAILED, v1::JOB_STATE_CANCELED>().view() ==
              "5, 6, 7");
// Fixed text can be joined on either side of a number, and the '?' stays in place for a bound
// argument.
static_assert(("a = " + sqltext::num<v1::DERIVE_STATE_PENDING>() + " LIMIT ?").view() == "a = 1 LIMIT ?");

}  // namespace
}  // namespace tarvo::store

