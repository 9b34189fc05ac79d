/*
 * Checks the library's rules for turning files and Onshape parts into entries and revisions, and
 * what later happens to those. The free tests at the top cover pure name and path functions, with
 * a stand-alone query object that fails. The rest share a fixture that adds through the store's
 * public calls, then reads back through them or through raw SQL. Rows that belong to other areas,
 * such as jobs, slices and beds, are written by raw SQL, so those tests rely on column names and
 * on job state numbers. Steps inside a test build on one another: a later expectation often holds
 * only because an earlier step removed, failed or replaced something.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/addedby/addedby.h"
#include "internal/mesh/formats.h"
#include "internal/store/rows.h"
#include "internal/store/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

// Filters name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvo::store {
namespace {

using namespace testing;

// Only the last path segment decides the kind, without regard to case. The compound ending must be
// tried before the short one, or "box.gcode.3mf" would read as a project. A name with nothing
// before its extension, a leading dot or a trailing slash has no kind.
TEST(FileKinds, ByName) {
  struct Case {
    std::string name;
    v1::FileKind want;
  };
  for (const auto& c : std::vector<Case>{
           {"Part.STL", v1::FILE_KIND_STL},
           {"a/b/part.stl", v1::FILE_KIND_STL},
           {"box.3mf", v1::FILE_KIND_PROJECT},
           {"box.gcode.3mf", v1::FILE_KIND_SLICED},
           {"Box.GCODE.3MF", v1::FILE_KIND_SLICED},
           {"m.step", v1::FILE_KIND_STEP},
           {"m.stp", v1::FILE_KIND_STEP},
           {"m.obj", v1::FILE_KIND_OBJ},
           {"m.amf", v1::FILE_KIND_AMF},
           {"m.gltf", v1::FILE_KIND_GLTF},
           {"m.glb", v1::FILE_KIND_GLTF},
           {"m.fbx", v1::FILE_KIND_FBX},
           {".stl", v1::FILE_KIND_UNSPECIFIED},
           {"dir/.hidden.stl", v1::FILE_KIND_UNSPECIFIED},
           {"dir/x.stl/", v1::FILE_KIND_UNSPECIFIED},
           {"", v1::FILE_KIND_UNSPECIFIED},
           {"README", v1::FILE_KIND_UNSPECIFIED},
           {"x.stl.txt", v1::FILE_KIND_UNSPECIFIED},
       }) {
    EXPECT_EQ(FileKindOf(c.name), c.want) << c.name;
  }
}

// The format table's kinds are the wire's by number: every kind of the wire has its
// counterpart, and every row of the table reads as its kind here.
TEST(FileKinds, TheFormatTableIsNumberedAsTheWire) {
  using K = mesh::FileKind;
  // The table is written out by hand so that a renumbering on either side fails here; the casts
  // between the two enums elsewhere in this test depend on equal numbers.
  const std::pair<K, v1::FileKind> same[] = {
      {K::Unknown, v1::FILE_KIND_UNSPECIFIED}, {K::STL, v1::FILE_KIND_STL},   {K::Project, v1::FILE_KIND_PROJECT},
      {K::Sliced, v1::FILE_KIND_SLICED},       {K::STEP, v1::FILE_KIND_STEP}, {K::OBJ, v1::FILE_KIND_OBJ},
      {K::AMF, v1::FILE_KIND_AMF},             {K::GLTF, v1::FILE_KIND_GLTF}, {K::FBX, v1::FILE_KIND_FBX},
  };
  for (auto [m, w] : same) EXPECT_EQ(static_cast<int>(m), static_cast<int>(w)) << v1::FileKind_Name(w);
  const auto* wire = v1::FileKind_descriptor();
  // Walks the wire enum's own descriptor instead of the list above, so a kind added to the wire
  // without a pair in the list fails by name.
  for (int i = 0; i < wire->value_count(); i++) {
    auto w = static_cast<v1::FileKind>(wire->value(i)->number());
    EXPECT_TRUE(std::any_of(std::begin(same), std::end(same), [&](auto p) { return p.second == w; }))
        << wire->value(i)->name();
    // The unspecified kind is left out of the format lookup, since it stands for no file format.
    if (w != v1::FILE_KIND_UNSPECIFIED) {
      EXPECT_NE(mesh::FormatOf(static_cast<K>(w)), nullptr) << wire->value(i)->name();
    }
  }
  // The other direction: a format's extension put after an ordinary name must lead back to that
  // format's kind, so the table and the name lookup cannot drift apart.
  for (const auto& f : mesh::Formats()) {
    EXPECT_EQ(FileKindOf("a/Part" + std::string(f.extension)), static_cast<v1::FileKind>(f.kind)) << f.extension;
  }
}

// Backslashes count as separators, and empty or "." segments are dropped, so "//a//./b.stl/"
// becomes "a/b.stl". A ".." segment is refused even where it would stay inside, as in
// "a/../b.stl". Only a segment that is exactly ".." counts; "...stl" is an ordinary name. The
// error quotes the path after the backslashes were turned.
TEST(FileKinds, PathsAndNames) {
  struct Case {
    std::string in, want, err;
  };
  for (const auto& c : std::vector<Case>{
           {"a/b.stl", "a/b.stl", ""},
           {"//a//./b.stl/", "a/b.stl", ""},
           {"dev\\parts\\b.stl", "dev/parts/b.stl", ""},
           {"a/../b.stl", "", "store: path \"a/../b.stl\" leaves its folder"},
           {"a\\..\\b", "", "store: path \"a/../b\" leaves its folder"},
           {"..", "", "store: path \"..\" leaves its folder"},
           {"./", "", "store: empty path"},
           {"", "", "store: empty path"},
           {"a/...stl", "a/...stl", ""},
       }) {
    auto r = cleanPath(c.in);
    // An empty err marks a case that must succeed; otherwise want is not looked at.
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  // Trimming comes before the separators are replaced: " / " is cut to "/" and then becomes "-",
  // which is a usable name. The fallback is taken for what is blank, "." or "..".
  for (auto [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"  Bracket ", "Bracket"}, {"a/b\\c", "a-b-c"}, {"   ", "fallback"}, {".", "fallback"},
           {"..", "fallback"}, {"", "fallback"}, {" / ", "-"}}) {
    EXPECT_EQ(safeName(name, "fallback"), want) << name;
  }
  // The escape character must itself be escaped, or a backslash typed by a user would change the
  // meaning of the character after it in a LIKE pattern.
  EXPECT_EQ(likeEscape("50%_a\\b"), "50\\%\\_a\\\\b");
}

// Every statement fails.
class Broken final : public Queryer {
 public:
  base::Result<ExecResult> exec(const base::Context&, std::string_view, Args) override {
    return base::fail("disk on fire");
  }
  base::Status query(const base::Context&, std::string_view, Args,
                     const std::function<base::Status(const Row&)>&) override {
    return base::fail("disk on fire");
  }
  base::Status queryRow(const base::Context&, std::string_view, Args,
                        const std::function<void(const Row&)>&) override {
    return base::fail("disk on fire");
  }
};

// Finding a free path asks the database whether the path is taken. The failure must come back as
// an error; read as a count of zero, it would hand out a path that may already belong to another
// entry.
TEST(FileKinds, AFailingCountIsNotAFreePath) {
  Broken q;
  auto r = uniquePath(q, bg(), "f", "a.stl");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "disk on fire");
}

// Fixture with short ways to add things. Helpers that return a value use EXPECT, because gtest's
// ASSERT works only in functions returning void; on failure they return an empty result and the
// test goes on.
class Library : public StoreTest {
 protected:
  // Records the blob first, because adding a file or part is refused while its bytes are unknown.
  // It returns the hash so the call can sit inside an argument list, and it is called repeatedly
  // with one hash, so storing a known blob again must succeed.
  std::string blob(std::string sha) {
    EXPECT_TRUE(s->PutBlob(bg(), Blob{sha, 10, "x", 0, "part"}).has_value());
    return sha;
  }
  LibraryAdd upload(std::string name, std::string sha, std::string device = "", std::string path = "") {
    auto r = s->AddUpload(bg(), name, blob(sha), 10, device, path);
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().text();
    return r ? *r : LibraryAdd{};
  }
  // Document and element stay fixed, so the part id alone tells parts apart. The version is not
  // part of that identity: p1 with version "v7" lands on the same entry as p1 without one.
  v1::OnshapeRef part(std::string partId, std::string partName, std::string version = "") {
    v1::OnshapeRef o;
    o.set_document_id("d1");
    o.set_document_name("Doc");
    o.set_element_id("e1");
    o.set_element_name("Studio");
    o.set_part_id(std::move(partId));
    o.set_part_name(std::move(partName));
    o.set_version_id(std::move(version));
    return o;
  }
  LibraryAdd import(const v1::OnshapeRef& o, std::string sha, std::map<std::string, std::string> fields = {}) {
    auto r = s->ImportOnshape(bg(), o, blob(sha), 10, fields);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : LibraryAdd{};
  }
  // Reports a reading as finished. The store accepts this only for a revision that still waits, so
  // a second call for one revision needs a retry in between.
  void derive(std::string rev, bool ok) {
    v1::FinishDeriveRequest req;
    req.set_revision_id(std::move(rev));
    req.set_ok(ok);
    req.set_error(ok ? "" : "bad mesh");
    ASSERT_TRUE(s->FinishDerive(bg(), req));
  }
  // Keeps the order the store returned, so comparisons check sorting as well as filtering.
  std::vector<std::string> paths(const EntryFilter& f) {
    auto r = s->Entries(bg(), f);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(Library, UploadsAreCleanedAndRefused) {
  // A file name given with folders is cut to its last segment, so the leading ".." has no effect
  // here, while one inside an explicit path is refused below.
  auto a = upload("..\\x.stl", "h1");
  EXPECT_EQ(a.Entry.name(), "x.stl");
  EXPECT_EQ(a.Entry.path(), "x.stl");
  EXPECT_EQ(a.Entry.kind(), v1::FILE_KIND_STL);
  EXPECT_EQ(a.Revision.number(), 1);
  EXPECT_EQ(a.Revision.derive_state(), v1::DERIVE_STATE_PENDING);
  EXPECT_TRUE(a.Created);

  struct Case {
    std::string name, device, path, err;
  };
  // The device is put in front before the path is checked, hence "laptop/" in the first message.
  // Sliced files are a known kind yet refused as uploads, and the message names only the last
  // extension. A name without an extension leaves two spaces in the text.
  for (const auto& c : std::vector<Case>{
           {"x.stl", "laptop", "a/../b.stl", "store: path \"laptop/a/../b.stl\" leaves its folder"},
           {".stl", "", "", "store: tarvo does not take .stl files"},
           {"README", "", "", "store: tarvo does not take  files"},
           {"plate.gcode.3mf", "", "", "store: tarvo does not take .3mf files"},
           {"dir/", "", "", "store: tarvo does not take  files"},
       }) {
    // The bytes are stored beforehand, so a refusal can only come from the name or path.
    auto r = s->AddUpload(bg(), c.name, blob("h1"), 10, c.device, c.path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
  }
  auto nobytes = s->AddUpload(bg(), "y.stl", "never-stored", 10, "", "");
  EXPECT_EQ(nobytes.error().text(), "store: upload the file's bytes first");

  // The same relative path from two devices: two entries.
  auto d1 = upload("b.stl", "h2", " laptop ", "parts\\b.stl");
  auto d2 = upload("b.stl", "h2", "desk", "parts/b.stl");
  EXPECT_EQ(d1.Entry.path(), "laptop/parts/b.stl");
  EXPECT_EQ(d1.Entry.name(), "b.stl");
  EXPECT_NE(d1.Entry.id(), d2.Entry.id());
  // Devices become the first segment of the path, not folders of their own: after uploads with and
  // without a device there is still one folder row.
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM folders"), std::vector<std::string>{"1"});
}

TEST_F(Library, AFailingBlobLookupIsNotMissingBytes) {
  blob("h1");
  // Moving the table away makes the lookup fail although the hash was stored. Both ways of adding
  // must pass that failure on, since telling the caller to upload again would hide a database
  // error.
  run(*s, {"ALTER TABLE blobs RENAME TO blobs_away"});
  auto up = s->AddUpload(bg(), "x.stl", "h1", 10, "", "");
  ASSERT_FALSE(up.has_value());
  EXPECT_NE(up.error().text(), "store: upload the file's bytes first");
  auto on = s->ImportOnshape(bg(), part("p1", "Part"), "h1", 10, {});
  ASSERT_FALSE(on.has_value());
  EXPECT_NE(on.error().text(), "store: upload the part's bytes first");
}

TEST_F(Library, TheSameBytesAddNothingUnlessTheirReadingFailed) {
  auto first = upload("x.stl", "h1");
  // Same name and same bytes find the existing revision: Created is false and the count stays at
  // one.
  auto again = upload("x.stl", "h1");
  EXPECT_FALSE(again.Created);
  EXPECT_EQ(again.Revision.id(), first.Revision.id());
  EXPECT_EQ(again.Entry.revision_count(), 1);

  // After a failed reading, the same bytes count as a new attempt. Created is true although no
  // revision was added: the old one goes back to pending, its error is cleared, and the count is
  // still one.
  derive(first.Revision.id(), false);
  auto retried = upload("x.stl", "h1");
  EXPECT_TRUE(retried.Created);
  EXPECT_EQ(retried.Revision.derive_state(), v1::DERIVE_STATE_PENDING);
  EXPECT_EQ(retried.Revision.derive_error(), "");
  EXPECT_EQ(retried.Entry.revision_count(), 1);

  // This second result is accepted only because the upload above put the revision back to pending.
  derive(first.Revision.id(), true);
  EXPECT_FALSE(upload("x.stl", "h1").Created);

  // A removed part stays removed when other bytes come under its name.
  ASSERT_TRUE(s->RemoveEntry(bg(), first.Entry.id()));
  now = 2000;
  auto other = upload("x.stl", "h2");
  EXPECT_TRUE(other.Created);
  EXPECT_EQ(other.Revision.number(), 2);
  EXPECT_TRUE(other.Entry.gone());
  EXPECT_EQ(other.Entry.latest().id(), other.Revision.id());
  // Entries that are gone are left out unless the filter asks for them, though the new revision
  // was still recorded.
  EXPECT_TRUE(paths({}).empty());
  EXPECT_EQ(paths({.IncludeGone = true}), std::vector<std::string>{"x.stl"});
  auto revs = s->Revisions(bg(), first.Entry.id());
  ASSERT_EQ(revs->size(), 2u);
  EXPECT_EQ((*revs)[0].number(), 2);
  // An unknown entry has an empty list of revisions, which is not an error; removing one is.
  EXPECT_TRUE(s->Revisions(bg(), "nope")->empty());
  EXPECT_TRUE(base::is(s->RemoveEntry(bg(), "nope").error(), ErrNotFound));
}

TEST_F(Library, OnshapeImports) {
  EXPECT_EQ(s->ImportOnshape(bg(), v1::OnshapeRef(), blob("h1"), 1, {}).error().text(),
            "store: an Onshape part needs a document, element and part");
  EXPECT_EQ(s->ImportOnshape(bg(), part("p1", "Part"), "never", 1, {}).error().text(),
            "store: upload the part's bytes first");

  // Both parts want the path "Doc/Studio/Part.stl". The second gets " 2" before its extension,
  // while the shown name stays "Part.stl" for both: paths are unique, names need not be.
  auto a = import(part("p1", "Part"), "h1", {{"colour", "red"}, {"size", "M"}});
  auto b = import(part("p2", "Part"), "h2");
  EXPECT_EQ(a.Entry.path(), "Doc/Studio/Part.stl");
  EXPECT_EQ(b.Entry.path(), "Doc/Studio/Part 2.stl");
  EXPECT_EQ(a.Entry.name(), "Part.stl");
  EXPECT_EQ(b.Entry.name(), "Part.stl");
  EXPECT_EQ(a.Entry.onshape().part_id(), "p1");
  EXPECT_EQ(*s->EntryByOnshapeKey(bg(), "d1/e1/p1/"), a.Entry.id());
  EXPECT_TRUE(base::is(s->EntryByOnshapeKey(bg(), "d1/e1/p9/").error(), ErrNotFound));
  // A part name that cannot serve as a file name falls back to the part id. Three parts share the
  // hash h3 here and still get separate entries, since the part and not its bytes identifies an
  // entry.
  EXPECT_EQ(import(part("p3", "   "), "h3").Entry.name(), "p3.stl");
  EXPECT_EQ(import(part("p4", "."), "h3").Entry.name(), "p4.stl");
  EXPECT_EQ(import(part("p5", "a/b"), "h3").Entry.name(), "a-b.stl");

  // Same bytes, no version id: fields merged, nothing added, the check stays.
  run(*s, {"INSERT INTO part_updates (entry_id, state, wanted) VALUES ('" + a.Entry.id() + "', '{\"changed\":true}', 1)"});
  ASSERT_TRUE(s->RemoveEntry(bg(), a.Entry.id()));
  // Merging {colour: red, size: M} with {size: L, note: ""} gives three fields: the new value
  // wins, a missing one is kept and an empty one is stored. The entry stays removed and keeps its
  // old name.
  auto same = import(part("p1", "Renamed"), "h1", {{"size", "L"}, {"note", ""}});
  EXPECT_FALSE(same.Created);
  EXPECT_TRUE(same.Entry.gone());
  EXPECT_EQ(same.Entry.name(), "Part.stl");
  EXPECT_EQ(same.Revision.fields().size(), 3u);
  EXPECT_EQ(same.Revision.fields().at("size"), "L");
  EXPECT_EQ(same.Revision.fields().at("colour"), "red");
  EXPECT_EQ(same.Revision.fields().at("note"), "");
  EXPECT_TRUE(same.Entry.update().changed());

  // Another version of the same bytes: a new revision, live again, the check gone.
  auto versioned = import(part("p1", "Renamed", "v7"), "h1");
  EXPECT_TRUE(versioned.Created);
  EXPECT_EQ(versioned.Revision.number(), 2);
  EXPECT_FALSE(versioned.Entry.gone());
  // The shown name follows the part's new name, but the path stays as first given.
  EXPECT_EQ(versioned.Entry.name(), "Renamed.stl");
  EXPECT_EQ(versioned.Entry.path(), "Doc/Studio/Part.stl");
  EXPECT_FALSE(versioned.Entry.has_update());
  // Version and bytes are compared together: repeating both adds nothing, and other bytes under
  // the same version add a revision.
  EXPECT_FALSE(import(part("p1", "Renamed", "v7"), "h1").Created);
  EXPECT_TRUE(import(part("p1", "Renamed", "v7"), "h9").Created);
}

TEST_F(Library, TheFirstDeriveResultWins) {
  auto a = upload("a.stl", "h1");
  // Moves the clock so that a.stl is older than the other two and must come first when the limit
  // lets through two of three.
  now = 1500;
  auto b = upload("b.stl", "h2");
  auto c = upload("c.stl", "h3");
  auto pending = s->PendingDerives(bg(), 2);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].Name, "a.stl");
  EXPECT_EQ((*pending)[0].Kind, v1::FILE_KIND_STL);

  v1::FinishDeriveRequest req;
  req.set_revision_id(a.Revision.id());
  req.set_ok(true);
  req.mutable_mesh()->set_triangles(12);
  req.set_thumbnail_sha256("t1");
  // The finish time is what the list of failures goes by. The failure of b below is also stamped
  // 3000, so asking since 3000 finds it and since 3001 does not: the bound is inclusive.
  now = 3000;
  ASSERT_TRUE(s->FinishDerive(bg(), req));
  // The late result is refused as a whole: state, mesh and error keep what the first one wrote.
  req.set_ok(false);
  req.set_error("late");
  EXPECT_TRUE(base::is(s->FinishDerive(bg(), req).error(), ErrFinishedAlready));
  auto rev = s->Revision(bg(), a.Revision.id());
  EXPECT_EQ(rev->derive_state(), v1::DERIVE_STATE_DONE);
  EXPECT_EQ(rev->mesh().triangles(), 12);
  EXPECT_EQ(rev->derive_error(), "");
  req.set_revision_id("nope");
  EXPECT_TRUE(base::is(s->FinishDerive(bg(), req).error(), ErrNotFound));

  derive(b.Revision.id(), false);
  // Retrying applies only to a failed revision. For one that is done or pending the call succeeds
  // with false and changes nothing.
  EXPECT_FALSE(*s->RetryDerive(bg(), a.Revision.id())) << "done";
  EXPECT_FALSE(*s->RetryDerive(bg(), c.Revision.id())) << "pending";
  auto failed = s->FailedDerives(bg(), 3000);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].Error, "bad mesh");
  EXPECT_TRUE(s->FailedDerives(bg(), 3001)->empty());
  EXPECT_TRUE(*s->RetryDerive(bg(), b.Revision.id()));
  EXPECT_EQ(s->Revision(bg(), b.Revision.id())->derive_state(), v1::DERIVE_STATE_PENDING);
  EXPECT_EQ(*s->EntryIDOfRevision(bg(), b.Revision.id()), b.Entry.id());
}

TEST_F(Library, PrintCountsAndFilters) {
  auto ctx = addedby::With(bg(), "Ann");
  // Calls the store directly because the upload helper uses the plain context, and who added an
  // entry is taken from the context.
  auto hook = s->AddUpload(ctx, "hook.stl", blob("h1"), 1, "", "");
  ASSERT_TRUE(hook.has_value());
  // Other bytes under the same path, so the hook has one entry with two revisions.
  auto hook2 = upload("hook.stl", "h1b");
  auto gear = upload("50% gear.stl", "h2");
  auto plain = upload("50x_gear.stl", "h3");
  auto under = upload("a_b.stl", "h4");
  std::string h1 = hook->Revision.id(), h2 = hook2.Revision.id();
  // j1 prints both revisions of the hook (one job, counted once); j2 reaches
  // it through a printed uid; j3 was canceled after its start; j4 is queued.
  run(*s, {"INSERT INTO slices (id, name, state, created_at) VALUES ('s1', 'n', 3, 0), ('s2', 'n', 3, 0)",
           "INSERT INTO slice_sources VALUES ('s1', '" + h1 + "'), ('s1', '" + h2 + "')",
           "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES ('u1', 's2', '" + h1 + "', 0)",
           "INSERT INTO jobs (id, state, name, slice_id, started_at) VALUES ('j1', 5, 'x', 's1', 100), "
           "('j2', 6, 'x', '', 200), ('j3', 7, 'x', 's1', 900), ('j4', 1, 'x', 's1', 0)",
           "INSERT INTO job_uids VALUES ('j2', 'u1'), ('j1', 'u1')",
           "INSERT INTO entry_tags VALUES ('" + gear.Entry.id() + "', 'red', 'Red', 2), ('" + gear.Entry.id() +
               "', 'big', 'Big', 1), ('" + plain.Entry.id() + "', 'red', 'Red', 1)",
           "INSERT INTO part_updates (entry_id, state, wanted) VALUES ('" + plain.Entry.id() + "', '', 1)",
           "UPDATE entries SET onshape_key = 'd/e/p/' WHERE id = '" + under.Entry.id() + "'"});
  auto e = s->Entry(bg(), hook->Entry.id());
  ASSERT_TRUE(e.has_value()) << e.error().text();
  // j1 and j2 count, once each, although j1 reaches the hook through two revisions and a uid. j3
  // is not counted, yet its start at 900 is the last print time. j4 never started and adds to
  // neither.
  EXPECT_EQ(e->print_count(), 2);
  EXPECT_EQ(e->last_printed_at(), 900);
  EXPECT_EQ(e->revision_count(), 2);
  EXPECT_EQ(e->added_by(), "Ann");
  auto list = s->Entries(bg(), {});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[3].path(), "hook.stl");
  EXPECT_EQ((*list)[3].print_count(), 2);
  EXPECT_EQ((*list)[0].tags_size(), 2);
  // The tags were inserted with Red at position 2 before Big at position 1, so this order comes
  // from the position column and not from insertion.
  EXPECT_EQ((*list)[0].tags(0), "Big") << "tags in the order they were put on";
  EXPECT_EQ((*list)[0].print_count(), 0);

  struct Case {
    std::string name;
    EntryFilter f;
    std::vector<std::string> want;
  };
  // Text is matched literally and without case. Tags and the adder are trimmed and compared
  // without case, and an entry must carry each tag asked for: " RED " with "big" leaves only the
  // gear. Filters set together must hold together.
  std::vector<Case> cases = {
      {"all, by path without case", {}, {"50% gear.stl", "50x_gear.stl", "a_b.stl", "hook.stl"}},
      {"a percent sign is itself", {.Text = "50%"}, {"50% gear.stl"}},
      {"an underscore is itself", {.Text = "_"}, {"50x_gear.stl", "a_b.stl"}},
      {"letters ignore case", {.Text = "HOOK"}, {"hook.stl"}},
      {"a quote is only text", {.Text = "' OR 1=1 --"}, {}},
      {"every tag", {.Tags = {" RED ", "big"}}, {"50% gear.stl"}},
      {"one tag", {.Tags = {"red"}}, {"50% gear.stl", "50x_gear.stl"}},
      {"who added", {.AddedBy = "  ann "}, {"hook.stl"}},
      {"from Onshape", {.Onshape = true}, {"a_b.stl"}},
      {"with updates", {.Updates = true}, {"50x_gear.stl"}},
      {"together", {.Text = "gear", .Tags = {"red"}, .Updates = true}, {"50x_gear.stl"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(c.f), c.want) << c.name;
  EXPECT_TRUE(base::is(s->Entry(bg(), "nope").error(), ErrNotFound));

  // The entry's own row: its fields as the whole entry gives them, nothing read beyond.
  auto row = s->EntryRow(bg(), hook->Entry.id());
  ASSERT_TRUE(row.has_value()) << row.error().text();
  // Clears from the whole entry what the short reading leaves out. Comparing the full printed text
  // then catches a field that is missing as well as one that was read needlessly.
  v1::Entry own = *e;
  own.clear_latest();
  own.clear_revision_count();
  own.clear_print_count();
  own.clear_last_printed_at();
  own.clear_tags();
  own.clear_onshape();
  own.clear_update();
  EXPECT_EQ(row->DebugString(), own.DebugString());
  EXPECT_EQ(row->kind(), v1::FILE_KIND_STL);
  EXPECT_TRUE(base::is(s->EntryRow(bg(), "nope").error(), ErrNotFound));
}

TEST_F(Library, PartChecksAndLastPrints) {
  EXPECT_EQ(*s->LastPartCheck(bg()), 0);
  // Returns an optional because the store also takes an empty one, which records that an entry has
  // no check.
  auto check = [](bool changed, bool gone, int64_t at, std::string seen) {
    PartCheck c;
    c.Update.set_changed(changed);
    c.Update.set_gone(gone);
    c.Update.set_checked_at(at);
    c.Seen = std::move(seen);
    return std::optional<PartCheck>(std::move(c));
  };
  ASSERT_TRUE(s->PutPartCheck(bg(), "changed", check(true, false, 10, "m1")));
  ASSERT_TRUE(s->PutPartCheck(bg(), "gone", check(false, true, 30, "m2")));
  ASSERT_TRUE(s->PutPartCheck(bg(), "neither", check(false, false, 20, "m3")));
  ASSERT_TRUE(s->PutPartCheck(bg(), "absent", std::nullopt));
  // The wanted column is 1 when the part changed or is gone, and 0 otherwise; an empty check
  // writes a blank row. Protobuf's JSON leaves out false fields and writes 64-bit numbers as
  // strings, hence "10" in quotes.
  EXPECT_EQ(rows(*s, "SELECT entry_id, state, checked_at, wanted, seen FROM part_updates ORDER BY entry_id"),
            (std::vector<std::string>{"absent||0|0|", "changed|{\"changed\":true,\"checkedAt\":\"10\"}|10|1|m1",
                                      "gone|{\"gone\":true,\"checkedAt\":\"30\"}|30|1|m2",
                                      "neither|{\"checkedAt\":\"20\"}|20|0|m3"}));
  // The latest time, not the last one written: 30 was stored before 20.
  EXPECT_EQ(*s->LastPartCheck(bg()), 30);

  // A new check replaces the old row in full, so wanted falls back to 0 and seen becomes blank.
  ASSERT_TRUE(s->PutPartCheck(bg(), "changed", check(false, false, 40, "")));
  EXPECT_EQ(rows(*s, "SELECT checked_at, wanted, seen FROM part_updates WHERE entry_id = 'changed'"),
            std::vector<std::string>{"40|0|"});

  std::vector<std::string> ids{"gone", "never", "absent"};
  auto got = s->PartChecks(bg(), ids);
  ASSERT_TRUE(got.has_value());
  // "never" has no row and is missing from the answer, while "absent" has a blank row and comes
  // back as an empty check.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE(got->at("gone").Update.gone());
  EXPECT_EQ(got->at("gone").Seen, "m2");
  EXPECT_EQ(got->at("absent").Update.checked_at(), 0);
  run(*s, {"UPDATE part_updates SET state = '{\"changed\":true,\"checkedAt\":\"soon\"}' WHERE entry_id = 'gone'"});
  got = s->PartChecks(bg(), ids);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->at("gone").Update.changed()) << "what can be read of a damaged check";
  // The column still holds 30, so the 0 shows that the time is read from the damaged state text.
  EXPECT_EQ(got->at("gone").Update.checked_at(), 0);

  auto up = upload("x.stl", "h1");
  // Setting no fields succeeds even for an unknown revision; setting one there is an error. The
  // two calls after that merge, leaving both a and b.
  ASSERT_TRUE(s->SetRevisionFields(bg(), "nope", {}));
  EXPECT_TRUE(base::is(s->SetRevisionFields(bg(), "nope", {{"a", "b"}}).error(), ErrNotFound));
  ASSERT_TRUE(s->SetRevisionFields(bg(), up.Revision.id(), {{"a", "1"}}));
  ASSERT_TRUE(s->SetRevisionFields(bg(), up.Revision.id(), {{"b", "2"}}));
  EXPECT_EQ(s->Revision(bg(), up.Revision.id())->fields().size(), 2u);

  run(*s, {"INSERT INTO jobs (id, state, name, bed_id, started_at, ended_at) VALUES "
           "('j1', 7, 'x', 'canceled', 10, 20), ('j2', 6, 'x', 'canceled', 10, 30), "
           "('j3', 5, 'x', 'done', 10, 50), ('j4', 5, 'x', 'done', 70, 0), ('j5', 5, 'x', 'early', 40, 45)"});
  std::vector<std::string> beds{"canceled", "done", "early", "none"};
  auto last = s->LastPrinted(bg(), beds);
  ASSERT_TRUE(last.has_value());
  // Only jobs in state 5 count here, by their end or, without one, their start. For "done" that is
  // the later of 50 and 70. Beds without such a job are left out, not given a zero.
  EXPECT_EQ(*last, (std::map<std::string, int64_t>{{"done", 70}, {"early", 45}}));
}

TEST_F(Library, RegistryAnswers) {
  auto a = import(part("p1", "Bracket"), "h1");
  auto a2 = import(part("p1", "Bracket"), "h1b");
  auto b = import(part("p2", "Other"), "h2");
  auto file = upload("x.stl", "h3");
  auto known = [](std::string version, std::string code, std::string newest = "") {
    v1::PartRegistration g;
    g.set_state(v1::REGISTRY_STATE_KNOWN);
    g.set_version_mark(std::move(version));
    g.set_code_mark(std::move(code));
    g.set_newest_version(std::move(newest));
    return g;
  };
  auto show = [](const std::vector<RegistrationChange>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(fmt::format("{}|{}|{}", c.RevisionID, c.EntryID, c.Cuts));
    std::sort(out.begin(), out.end());
    return out;
  };
  v1::PartRegistration unknown;
  unknown.set_state(v1::REGISTRY_STATE_UNKNOWN);
  unknown.set_version_mark("ignored");
  std::string ra = a.Revision.id(), ra2 = a2.Revision.id(), rb = b.Revision.id();
  // Unknown revisions are skipped without failing the rest. A first answer with a version mark
  // sets Cuts; one in the unknown state is a change without it, and its marks are not stored.
  auto first = s->PutRegistrations(bg(), {{ra2, known("v1", "")}, {rb, unknown}, {"nope", known("x", "")}});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto want = std::vector<std::string>{ra2 + "|" + a.Entry.id() + "|true", rb + "|" + b.Entry.id() + "|false"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(show(*first), want);
  EXPECT_EQ(rows(*s, "SELECT version_mark, code_mark FROM revision_registry WHERE revision_id = ?", {rb}),
            std::vector<std::string>{"|"});

  EXPECT_TRUE(s->PutRegistrations(bg(), {{ra2, known("v1", "")}, {rb, unknown}})->empty()) << "nothing new";
  // Only the newest version differs, so the change is reported but Cuts stays false. A changed
  // code mark, or marks lost by going back to unknown, sets it in the steps below.
  EXPECT_EQ(show(*s->PutRegistrations(bg(), {{ra2, known("v1", "", "v2")}})),
            std::vector<std::string>{ra2 + "|" + a.Entry.id() + "|false"});
  EXPECT_EQ(show(*s->PutRegistrations(bg(), {{ra2, known("v1", "C")}})),
            std::vector<std::string>{ra2 + "|" + a.Entry.id() + "|true"});
  EXPECT_EQ(show(*s->PutRegistrations(bg(), {{ra2, unknown}})),
            std::vector<std::string>{ra2 + "|" + a.Entry.id() + "|true"});
  run(*s, {"UPDATE revision_registry SET state = 'garbage' WHERE revision_id = '" + rb + "'"});
  // The same answer was stored for this revision before, so it counts as a change only because the
  // stored one can no longer be read.
  EXPECT_EQ(s->PutRegistrations(bg(), {{rb, unknown}})->size(), 1u) << "an unreadable answer is replaced";
  EXPECT_EQ(s->Revision(bg(), ra2)->registration().state(), v1::REGISTRY_STATE_UNKNOWN);

  // In use: newest revisions of live Onshape entries, and older ones that a bed holds.
  auto inUse = [&] {
    std::vector<std::string> ids;
    auto revs = s->RevisionsInUse(bg());
    EXPECT_TRUE(revs.has_value());
    for (const auto& r : *revs) ids.push_back(r.id());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The first revision of p1 is superseded, and the uploaded file is no Onshape part, so neither
  // is listed.
  EXPECT_EQ(inUse(), sorted({ra2, rb}));
  ASSERT_TRUE(s->RemoveEntry(bg(), a.Entry.id()));
  run(*s, {"INSERT INTO beds (id, created_at, updated_at) VALUES ('bed1', 1, 1)",
           "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id) VALUES ('i1', 'bed1', 0, '" +
               a.Entry.id() + "', '" + ra + "'), ('i2', 'bed1', 1, '" + file.Entry.id() + "', '" +
               file.Revision.id() + "')"});
  // Removing the entry drops its newest revision, but the bed keeps the older one in use even
  // though its entry is gone. The uploaded file stays out although it too lies on the bed.
  EXPECT_EQ(inUse(), sorted({ra, rb}));
}

TEST_F(Library, BedsToPrintHolding) {
  auto a = upload("x.stl", "h1");
  std::string rev = a.Revision.id();
  EXPECT_TRUE(s->BedsToPrintHolding(bg(), rev)->empty());
  // bed, created, deleted, its jobs (state, started_at)
  struct Bed {
    std::string id;
    int created, deleted;
    std::vector<std::pair<int, int>> jobs;
  };
  // A waiting job brings a bed back although an earlier one was printed. A state 7 job matters
  // only if it started: "failed" is left out, "neverstarted" still counts as held. The twins share
  // a creation time to test the order of ties.
  std::vector<Bed> beds = {
      {"held", 1, 0, {}},
      {"queued", 2, 0, {{1, 0}, {5, 10}}},
      {"printing", 3, 0, {{3, 10}}},
      {"printed", 4, 0, {{5, 10}}},
      {"failed", 5, 0, {{7, 20}, {5, 10}}},
      {"deleted", 6, 9, {}},
      {"neverstarted", 7, 0, {{7, 0}}},
      {"twin1", 8, 0, {}},
      {"twin2", 8, 0, {}},
  };
  // One counter numbers both bed items and jobs, which keeps ids unique within each table.
  int n = 0;
  for (const auto& b : beds) {
    run(*s, {fmt::format("INSERT INTO beds (id, created_at, updated_at, deleted_at) VALUES ('{}', {}, 0, {})", b.id,
                         b.created, b.deleted),
             fmt::format("INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id) VALUES "
                         "('i{}', '{}', 0, '{}', '{}')",
                         n++, b.id, a.Entry.id(), rev)});
    for (auto [state, started] : b.jobs) {
      run(*s, {fmt::format("INSERT INTO jobs (id, state, name, bed_id, started_at) VALUES ('j{}', {}, 'x', '{}', {})",
                           n++, state, b.id, started)});
    }
  }
  // Ordered by creation, newest first: 8, 8, 7, 2, 1. Of the twins, the one inserted later, which
  // also has the higher id, comes first.
  EXPECT_EQ(*s->BedsToPrintHolding(bg(), rev),
            (std::vector<std::string>{"twin2", "twin1", "neverstarted", "queued", "held"}));
}

}  // namespace
}  // namespace tarvo::store
