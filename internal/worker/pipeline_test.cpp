// The slice pipeline and derive work through the stand-in slicer, and the pipeline's
// sentences.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/slicer/archive.h"
#include "internal/slicer/sliced.h"
#include "internal/worker/fake_test.h"

namespace tarvo::worker {
namespace {

namespace fs = std::filesystem;

// Fills in the settings half of a request; the caller adds the objects. The lower-case colour and
// the bed name with a colon and a space are there to be changed on the way: the first test expects
// #FF8800 in the summary and Bed-two-parts in the file name.
v1::SliceWork x1cWork(const std::string& id) {
  v1::SliceWork w;
  w.set_slice_id(id);
  auto* s = w.mutable_settings();
  s->set_model("X1C");
  s->set_process("0.20mm Standard @BBL X1C");
  s->set_filament("Bambu PLA Basic @BBL X1C");
  s->set_color("#ff8800");
  s->set_supports(v1::SUPPORTS_OFF);
  w.set_name("Bed: two parts");
  return w;
}

// One worker with a fake agent and a temporary folder of its own. Members are destroyed in reverse
// order, so the worker goes first, while the agent and folder it was made with still exist; keep w
// declared last.
struct Fixture {
  FakeAgent a;
  testkit::TempDir dir;
  std::unique_ptr<Worker> w;
  Fixture() {
    // The font has to be in the folder before the worker is used, or copies go unmarked. Tests
    // about a missing font build their worker by hand instead of using this fixture.
    seedFont(dir.path());
    w = makeWorker(a, dir.path());
  }
  // Adds an object whose file the agent serves, with one uid per copy; an empty uid asks for a
  // copy without one. Item and revision ids are made from the file name, so "table.stl" gives
  // "item-table.stl" and "rev-table.stl". The returned pointer belongs to work and lets a test add
  // a placement, a volume or a version line.
  v1::SliceWorkObject* object(v1::SliceWork& work, const std::string& name, const mesh::Mesh& m,
                              std::vector<std::string> uids) {
    auto* o = work.add_objects();
    *o->mutable_file() = a.serve(name, stlOf(m));
    for (const auto& u : uids) o->add_uids(u);
    o->set_item_id("item-" + name);
    o->set_revision_id("rev-" + name);
    return o;
  }
  // Returns a copy of the stored bytes, taken under the agent's lock, so it must not be called
  // while a.mu is already held. An unknown hash gives an empty string, and the contains check
  // keeps operator[] from adding an entry for it.
  std::string blob(const std::string& sha) {
    std::lock_guard<std::mutex> g(a.mu);
    return a.blobs.contains(sha) ? a.blobs[sha] : "";
  }
};

TEST(Pipeline, CopiesAreCutPerUidAndReachTheSlicerAsObjectsOfTheirOwn) {
  Fixture f;
  ASSERT_TRUE(f.w);
  v1::SliceWork work = x1cWork("slice1");
  f.object(work, "Bracket v2.stl", mesh::Box({0, 0, 0}, {30, 20, 10}), {"k3x9zq", "m2p8wd"});
  // The table is the second object and its one copy has no uid, so the plate holds three objects
  // while only two copies are reported. In the sliced file it goes by table-2-1.stl, where the
  // bracket copies carry their uids.
  f.object(work, "table.stl", table(), {""});
  std::vector<std::string> steps;
  // Each step is copied into a string, because a string_view need not stay valid after the
  // callback returns.
  auto r = f.w->doSlice(base::Context::background(), work, [&](std::string_view s) { steps.emplace_back(s); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(steps, (std::vector<std::string>{"profiles", "preparing", "slicing", "previews", "review", "saving"}));
  EXPECT_EQ(r.slice_id(), "slice1");

  // Each uid's copy is engraved, stored under the uid's name and reported with its mark.
  ASSERT_EQ(r.copies_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& c = r.copies(i);
    EXPECT_EQ(c.uid(), i == 0 ? "k3x9zq" : "m2p8wd");
    auto cut = mesh::Load(f.blob(c.engraved_sha256()));
    ASSERT_TRUE(cut) << c.uid();
    // A plain box has 12 triangles, two to a face, so more than 12 shows that the engraving
    // changed the mesh.
    EXPECT_GT(cut->Triangles.size(), 12u);
    EXPECT_GT(c.mark().cap_height(), 0);
    EXPECT_FALSE(c.mark().face().empty());
  }
  {
    // The lock sits in a block of its own because blob() locks the same mutex further down, and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> g(f.a.mu);
    // The list is compared in order, so it fixes the sequence as well as the names: engraved
    // copies, sliced file, picture, plate mesh, and the review geometry last.
    EXPECT_EQ(f.a.uploads, (std::vector<std::string>{"slice Bracket-v2-k3x9zq.stl", "slice Bracket-v2-m2p8wd.stl",
                                                      "slice Bed-two-parts.gcode.3mf", "picture plate.png",
                                                      "slice plate.stl", "slice review.pb"}));
  }

  // The finished file: the printer's code, both pictures, and one object per copy.
  std::string file = f.blob(r.output_sha256());
  auto sliced = slicer::ReadSliced(file);
  ASSERT_TRUE(sliced) << sliced.error().text();
  EXPECT_EQ(sliced->PrinterModelID, "BL-P001");
  ASSERT_TRUE(sliced->PlatePicture);
  EXPECT_EQ(*sliced->PlatePicture, f.blob(r.thumbnail_sha256()));
  auto archive = slicer::Archive::open(file);
  ASSERT_TRUE(archive);
  EXPECT_TRUE(slicer::entry(*archive, "Metadata/plate_1_small.png"));
  // A missing entry becomes an empty string, so the searches below fail with the name they wanted
  // instead of reading an empty optional.
  std::string info = slicer::entry(*archive, "Metadata/slice_info.config").value_or("");
  for (const char* name : {"Bracket-v2-k3x9zq.stl", "Bracket-v2-m2p8wd.stl", "table-2-1.stl"}) {
    EXPECT_NE(info.find(name), std::string::npos) << name << "\n" << info;
  }

  const auto& sum = r.summary();
  EXPECT_EQ(sum.model(), "X1C");
  EXPECT_EQ(sum.material(), "PLA");
  EXPECT_EQ(sum.color(), "#FF8800");
  EXPECT_GT(sum.estimate_seconds(), 0);
  EXPECT_GT(sum.grams(), 0);
  EXPECT_EQ(sum.thumbnail_sha256(), r.thumbnail_sha256());
  auto plate = mesh::Load(f.blob(sum.mesh_sha256()));
  ASSERT_TRUE(plate);
  // 36 is three times the 12 triangles of a plain box; the marks cut into two of the copies add
  // more.
  EXPECT_GT(plate->Triangles.size(), 36u);

  // Supports are off: the table's top prints in the air, and the review says where.
  const auto& review = sum.review();
  EXPECT_TRUE(review.complete()) << review.error();
  EXPECT_TRUE(review.supports_read());
  ASSERT_GE(review.findings_size(), 1);
  // These ids are the ones Fixture::object gave the request, so a finding leads back to the item
  // and revision asked for, not to the file name used inside the sliced plate.
  EXPECT_EQ(review.findings(0).object_id(), "item-table.stl");
  EXPECT_EQ(review.findings(0).revision_id(), "rev-table.stl");
  EXPECT_NEAR(review.findings(0).min_z_mm(), 10, 0.5);
  v1::ReviewGeometry g;
  ASSERT_TRUE(g.ParseFromString(f.blob(review.geometry_sha256())));
  // Both lists are filled in the same loop of reviewOverhangs, so a finding and its drawn cells
  // share an index.
  EXPECT_EQ(g.findings_size(), review.findings_size());
  EXPECT_TRUE(fs::is_empty(f.dir / "jobs"));
}

// A copy without a uid still carries its part's lines; without any line it goes uncut.
TEST(Pipeline, ACopyWithoutAUidIsCutWithItsLines) {
  Fixture f;
  ASSERT_TRUE(f.w);
  // The box is the same in both runs, so the triangle count alone tells them apart: more than 12
  // once the version line is cut, exactly 12 when nothing is.
  for (bool lined : {true, false}) {
    v1::SliceWork work = x1cWork(lined ? "lined" : "plain");
    auto* o = f.object(work, "Peg.stl", mesh::Box({0, 0, 0}, {30, 20, 10}), {""});
    if (lined) {
      o->mutable_version_line()->set_text("V3");
      o->mutable_version_line()->set_mode(v1::PART_MARK_MODE_APART);
    }
    auto r = f.w->doSlice(base::Context::background(), work);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.copies_size(), 0) << "only a copy with a uid is reported";
    auto plate = mesh::Load(f.blob(r.summary().mesh_sha256()));
    ASSERT_TRUE(plate);
    if (lined) {
      EXPECT_GT(plate->Triangles.size(), 12u) << "the version is cut";
    } else {
      EXPECT_EQ(plate->Triangles.size(), 12u);
    }
  }
}

// Every case starts from a request with valid settings, which make then fills in or spoils, and
// runs on a fresh fixture so that no stored file or folder carries over. The last check of each
// round is that a failure, like a success, leaves the jobs folder empty.
TEST(Pipeline, FailuresAreSentencesAndLeaveNoJobFolder) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, v1::SliceWork&)> make;
    std::string want;
    std::string env;  // NAME=value for the stand-in
  } cases[] = {
      {"mixed placement",
       [](Fixture& f, v1::SliceWork& w) {
         f.object(w, "a.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""})->mutable_placement()->set_x(50);
         f.object(w, "b.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""});
       },
       "some parts are placed and some are not: place every one, or none", ""},
      {"a placed part with two copies",
       [](Fixture& f, v1::SliceWork& w) {
         // The expected sentence says Clip, not "Clip - left": only the part of the name before
         // the separator is shown. The "Beam: long.stl" case does the same with a colon.
         auto* o = f.object(w, "Clip - left.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {"aaaaaa", "bbbbbb"});
         o->mutable_placement()->set_x(50);
       },
       "Clip: a placed part is one copy", ""},
      {"a shape of no known kind",
       [](Fixture& f, v1::SliceWork& w) {
         auto* o = f.object(w, "a.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""});
         // The kind is left unset, so the worker sees the default value of the enum, whose name
         // the sentence quotes.
         auto* v = o->add_volumes();
         v->set_name("blocker");
         *v->mutable_file() = f.a.serve("v.stl", stlOf(mesh::Box({0, 0, 0}, {1, 1, 1})));
       },
       "a: a shape of a kind this client does not know (VOLUME_KIND_UNSPECIFIED)", ""},
      {"a slice id that is no id", [](Fixture&, v1::SliceWork& w) { w.set_slice_id("../../x"); },
       "the slice id \"../../x\" is not of the form the server gives", ""},
      {"a uid that is no uid",
       [](Fixture& f, v1::SliceWork& w) { f.object(w, "a.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {"../up"}); },
       "a: the copy uid \"../up\" is not of the form the server gives", ""},
      {"a model without presets", [](Fixture&, v1::SliceWork& w) { w.mutable_settings()->set_model("Z9"); },
       "no presets for a Z9", ""},
      {"a filament not asked for",
       [](Fixture& f, v1::SliceWork& w) { f.object(w, "a.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""}); },
       "the sliced file prints with filament 3, and only 1 were asked for", "SLICERSTUB_FILAMENTS=1,3"},
      {"a part too large for the plate",
       [](Fixture& f, v1::SliceWork& w) { f.object(w, "Beam: long.stl", mesh::Box({0, 0, 0}, {400, 300, 5}), {""}); },
       "the parts do not fit on the plate: Beam is 400.0 × 300.0 mm squared", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.w);
    v1::SliceWork work = x1cWork("s1");
    c.make(f, work);
    std::string var, value;
    if (!c.env.empty()) {
      // Splits at the first equals sign: SLICERSTUB_FILAMENTS=1,3 gives that name and the value
      // "1,3".
      var = c.env.substr(0, c.env.find('='));
      value = c.env.substr(c.env.find('=') + 1);
      ::setenv(var.c_str(), value.c_str(), 1);
    }
    auto r = f.w->doSlice(base::Context::background(), work);
    // The environment belongs to the whole process, so the variable is cleared straight after the
    // slice and before the next case can see it.
    if (!var.empty()) ::unsetenv(var.c_str());
    EXPECT_FALSE(r.ok());
    // Matched as a substring, so a case may pin only the telling part of a longer sentence, as the
    // plate-size case does.
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_empty(f.dir / "jobs"));
  }
}

// The agent refuses one upload, chosen by name. The result is then an error, yet it still carries
// the 64 hex digits of the finished file's SHA-256, and the error text has to contain 507.
TEST(Pipeline, AFailedStoreStillNamesTheFile) {
  Fixture f;
  ASSERT_TRUE(f.w);
  v1::SliceWork work = x1cWork("s1");
  f.object(work, "a.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""});
  f.a.failUploadName = "Bed-two-parts.gcode.3mf";
  auto r = f.w->doSlice(base::Context::background(), work);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.output_sha256().size(), 64u);
  EXPECT_NE(r.error().find("507"), std::string::npos) << r.error();
}

TEST(Pipeline, PlacedPartsStayWhereTheyWerePut) {
  Fixture f;
  ASSERT_TRUE(f.w);
  v1::SliceWork work = x1cWork("s1");
  // The two placements are 60 mm apart in x. With sides of at most 10 and 20 mm the parts stay
  // clear of each other, even with b turned by 90 degrees, so this bed has to be accepted.
  auto* a = f.object(work, "a.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""});
  a->mutable_placement()->set_x(60);
  a->mutable_placement()->set_y(70);
  auto* b = f.object(work, "b.stl", mesh::Box({0, 0, 0}, {20, 10, 5}), {""});
  b->mutable_placement()->set_x(120);
  b->mutable_placement()->set_y(70);
  b->mutable_placement()->set_yaw_degrees(90);
  auto r = f.w->doSlice(base::Context::background(), work);
  ASSERT_TRUE(r.ok()) << r.error();

  // Two parts on one spot are refused before the slicer runs.
  v1::SliceWork clash = x1cWork("s2");
  auto* c = f.object(clash, "c.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""});
  c->mutable_placement()->set_x(60);
  c->mutable_placement()->set_y(70);
  auto* d = f.object(clash, "d.stl", mesh::Box({0, 0, 0}, {10, 10, 10}), {""});
  // Two 10 mm cubes placed 5 mm apart in x and in y overlap by 5 mm each way. The wording of the
  // refusal is left open; there only has to be one.
  d->mutable_placement()->set_x(65);
  d->mutable_placement()->set_y(75);
  r = f.w->doSlice(base::Context::background(), clash);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

// Built without Fixture, which would seed the font. Two parts with two copies each make four
// copies that lose their marks for the same reason.
TEST(Pipeline, WithoutTheFontCopiesGoUnmarkedWithAWarning) {
  FakeAgent a;
  testkit::TempDir dir;
  Options o;
  engrave::FontSource nowhere;
  // Port 1 on the local machine is not expected to have a listener, so the fetch fails quickly and
  // the test needs no network.
  nowhere.url = "http://127.0.0.1:1/font.ttf";
  nowhere.digest = std::string(64, '0');
  o.font = nowhere;
  auto w = makeWorker(a, dir.path(), base::Logger([](std::string_view) {}), o);
  ASSERT_TRUE(w);
  v1::SliceWork work = x1cWork("s1");
  auto* obj = work.add_objects();
  *obj->mutable_file() = a.serve("Peg.stl", stlOf(mesh::Box({0, 0, 0}, {20, 20, 10})));
  obj->add_uids("k3x9zq");
  obj->add_uids("m2p8wd");
  auto* hook = work.add_objects();
  *hook->mutable_file() = a.serve("Hook.stl", stlOf(mesh::Box({0, 0, 0}, {10, 30, 8})));
  hook->add_uids("q7z2bn");
  hook->add_uids("v4tt0x");
  auto r = w->doSlice(base::Context::background(), work);
  ASSERT_TRUE(r.ok()) << r.error();
  // A missing font costs the marks, not the slice: the result is ok, no copy is reported, and the
  // reason goes into the warning rather than the error.
  EXPECT_EQ(r.copies_size(), 0);
  // One reason for every copy, said once with the parts it left unmarked.
  EXPECT_TRUE(r.warning().starts_with("Peg, Hook: no marks: no verified copy of the engraver's font in ")) << r.warning();
  EXPECT_TRUE(r.warning().ends_with(": scripts/setup puts it there, or a network lets it be fetched")) << r.warning();
  // The search starts one character past the first hit, so finding nothing shows that the four
  // copies share a single sentence.
  EXPECT_EQ(r.warning().find("no marks", r.warning().find("no marks") + 1), std::string::npos) << r.warning();
}

// A worker that could not have the font for one slice asks again for the next: once
// the default cache folder holds a verified copy, copies are marked again.
TEST(Pipeline, AFontMissingForOneSliceIsAskedForAgainByTheNext) {
  // This has to run before XDG_CACHE_HOME is changed below, because from then on the default cache
  // is an empty folder.
  const std::string bytes = testkit::readFile(*engrave::FetchFont(""));  // the copy setup placed
  testkit::TempDir cache;
  // Declared after cache, so the override ends before the folder it points to is removed.
  testkit::ScopedEnv xdg("XDG_CACHE_HOME", cache.path().c_str());
  FakeAgent a;
  testkit::TempDir dir;
  Options o;
  // Only the url is replaced. The digest stays that of the real font, so the bytes written into
  // the cache later can pass the check.
  engrave::FontSource offline = engrave::defaultFontSource();
  offline.url = "http://127.0.0.1:1/SourceCodePro-Bold.ttf";
  o.font = offline;
  auto w = makeWorker(a, dir.path(), base::Logger([](std::string_view) {}), o);
  ASSERT_TRUE(w);
  // Both calls go through the same worker. A fresh worker for the second slice would pass even if
  // a failed lookup were remembered for good.
  auto slice = [&](const std::string& id) {
    v1::SliceWork work = x1cWork(id);
    auto* obj = work.add_objects();
    *obj->mutable_file() = a.serve("Peg.stl", stlOf(mesh::Box({0, 0, 0}, {20, 20, 10})));
    obj->add_uids("k3x9zq");
    obj->add_uids("m2p8wd");
    return w->doSlice(base::Context::background(), work);
  };
  auto unmarked = slice("s1");
  ASSERT_TRUE(unmarked.ok()) << unmarked.error();
  EXPECT_EQ(unmarked.copies_size(), 0);
  EXPECT_TRUE(unmarked.warning().starts_with("Peg: no marks: no verified copy of the engraver's font in " +
                                             (cache / "glyvern" / "fonts").string() +
                                             ", and fetching it from 127.0.0.1 failed (connection refused)"))
      << unmarked.warning();

  // Written into the folder the warning named. The url still refuses connections, so only this
  // copy can bring the marks back.
  testkit::writeFile(cache / "glyvern" / "fonts" / "SourceCodePro-Bold.ttf", bytes);
  auto marked = slice("s2");
  ASSERT_TRUE(marked.ok()) << marked.error();
  EXPECT_EQ(marked.copies_size(), 2);
  EXPECT_EQ(marked.warning(), "");
}

TEST(Sentences, FitAndLeftOff) {
  Plate plate{256, 256, {}};
  // The four sizes are width and depth when squared, then width and depth as supplied, as the
  // expected sentence shows. Beam is over 256 mm both ways and gets named; Small fits and is left
  // out.
  std::vector<PoseRecord> poses = {{"Beam - long", 400, 300, 300, 400, false}, {"Small", 10, 10, 10, 10, false}};
  v1::SliceSettings s;
  auto e = fitError(base::Error("[error] no object fully inside the plate"), s, plate, poses);
  EXPECT_EQ(e.text(),
            "the parts do not fit on the plate: Beam is 400.0 × 300.0 mm squared to the plate's axes and 300.0 × 400.0 "
            "mm as supplied; the plate is 256 × 256 mm; each part was tried squared and as supplied, and neither is "
            "turned further");
  // An excluded bed area changes the sentence in two places: it lists the kept-clear points, and
  // it ends with the advice to split the bed or change printer.
  auto* m = s.add_machine();
  m->set_key("bed_exclude_area");
  m->add_values("0x0");
  m->add_values("20x0");
  // The slicer's message is recognised without its "[error]" prefix and its last words too. With
  // no poses given, no part is named.
  e = fitError(base::Error("no object fully inside"), s, plate, {});
  EXPECT_EQ(e.text(),
            "the parts do not fit on the plate; the plate is 256 × 256 mm outside the areas a plate changer keeps clear "
            "(0x0, 20x0); each part was tried squared and as supplied, and neither is turned further; split the bed, or "
            "print it on a printer without a plate changer");
  // Without a prime tower in the settings the conflict text passes through unchanged; once x0 is
  // set, the same text is explained by the tower.
  EXPECT_EQ(fitError(base::Error("G-code conflicts detected"), s, plate, {}).text(), "G-code conflicts detected");
  s.mutable_prime_tower()->set_x0(1);
  EXPECT_TRUE(fitError(base::Error("G-code conflicts detected"), s, plate, {}).text().starts_with(
      "a part stands too near the prime tower"));

  // Each pair is the file name on the plate and the name shown to people. Four copies of one part
  // have to be counted together under "Peg".
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"p-1-1.stl", "Peg: small"}, {"p-1-2.stl", "Peg: small"}, {"p-1-3.stl", "Peg: small"}, {"p-1-4.stl", "Peg: small"}};
  struct {
    int64_t extra;
    std::string tail;
  } cases[] = {{1, "it put 1 of them on additional plates and dropped the other 1"},
               {0, "it placed none of them anywhere"},
               {2, "it put all of them on additional plates"}};
  for (const auto& c : cases) {
    // Copies 1 and 3 are on the plate, so 2 of 4 are left off. The last argument says how many of
    // those went to additional plates: 1 leaves 1 dropped, 0 means none was placed, and 2 accounts
    // for both.
    EXPECT_EQ(leftOff(inputs, {"p-1-1.stl", "p-1-3.stl"}, c.extra).text(),
              "not everything fits on the plate: 2 of 4 copies; left off: Peg (2 of 4 copies); the arranger had no "
              "room, " + c.tail);
  }
}

// The defaults let the checkPrinted cases give only an id and a type; grams and nozzle matter to
// summaryFilament.
slicer::UsedFilament used(int64_t id, std::string type, double grams = 0, int64_t nozzle = 0) {
  slicer::UsedFilament u;
  u.ID = id;
  u.Type = std::move(type);
  u.Grams = grams;
  u.Nozzle = nozzle;
  return u;
}

TEST(Filaments, CheckedAgainstTheSlotsAndSummed) {
  slicer::Preset pla;
  pla.Set("filament_type", "PLA");
  pla.Set("filament_settings_id", "Bambu PLA Basic @BBL X1C");
  // Two PLA slots, numbered from 1, so both 0 and 3 are out of range. The cases also show that
  // types are compared without regard to case and that an empty type is accepted.
  std::vector<slicer::Preset> two = {pla, pla};
  struct {
    std::vector<slicer::UsedFilament> used;
    std::string want;
  } cases[] = {
      {{used(3, "PLA")}, "the sliced file prints with filament 3, and only 2 were asked for"},
      {{used(0, "PLA")}, "the sliced file prints with filament 0, and only 2 were asked for"},
      {{used(1, "pla")}, ""},
      {{used(2, "")}, ""},
      {{used(1, "PLA"), used(2, "PETG")}, "the sliced file prints filament 2 as PETG, but the bed asked for PLA (Bambu PLA Basic @BBL X1C)"},
  };
  for (const auto& c : cases) {
    auto st = checkPrinted(c.used, two);
    EXPECT_EQ(st ? "" : st.error().text(), c.want);
  }
  v1::SliceFilament asked;
  asked.set_color("#112233");
  std::vector<slicer::UsedFilament> printed = {used(1, "PLA-CF", 12.5, 230)};
  // Filament 1 is in the printed list, so the values of the file win over the preset: PLA-CF
  // instead of PLA, with its own grams and nozzle temperature.
  auto one = summaryFilament(asked, pla, printed, 1);
  EXPECT_EQ(one.material(), "PLA-CF");
  EXPECT_EQ(one.grams(), 12.5);
  EXPECT_EQ(one.nozzle_celsius(), 230);
  EXPECT_FALSE(one.unused());
  // The printed list has entries but none for filament 3, which is what makes it unused.
  auto three = summaryFilament(asked, pla, printed, 3);
  EXPECT_TRUE(three.unused());
  EXPECT_EQ(three.grams(), 0);
  // An empty list says nothing about use, so the filament is not called unused. Its material falls
  // back to the preset and its colour to the request.
  auto none = summaryFilament(asked, pla, {}, 2);
  EXPECT_FALSE(none.unused());
  EXPECT_EQ(none.material(), "PLA");
  EXPECT_EQ(none.color(), "#112233");
}

TEST(Derive, FactsPictureAndPreview) {
  Fixture f;
  ASSERT_TRUE(f.w);
  auto ctx = base::Context::background();
  v1::DeriveWork stl;
  stl.set_revision_id("r1");
  *stl.mutable_file() = f.a.serve("cube.stl", stlOf(mesh::Box({0, 0, 0}, {10, 20, 30})));
  stl.set_kind(v1::FILE_KIND_STL);
  auto r = f.w->doDerive(ctx, stl);
  ASSERT_TRUE(r.ok()) << r.error();
  // An STL is its own preview: the hash is that of the input, and the thumbnail is the only
  // upload.
  EXPECT_EQ(r.preview_sha256(), stl.file().sha256());
  EXPECT_EQ(r.mesh().y(), 20);
  EXPECT_EQ(r.mesh().triangles(), 12);
  // 10 × 20 × 30 mm makes 6000 cubic millimetres.
  EXPECT_NEAR(r.mesh().volume(), 6000, 1e-6);
  EXPECT_TRUE(r.mesh().watertight());
  // A PNG file begins with one non-text byte followed by the letters PNG, so the comparison starts
  // at offset 1.
  EXPECT_EQ(f.blob(r.thumbnail_sha256()).substr(1, 3), "PNG");
  {
    std::lock_guard<std::mutex> g(f.a.mu);
    EXPECT_EQ(f.a.uploads, (std::vector<std::string>{"picture thumbnail.png"}));
  }

  // An OBJ does not serve as its own preview here: a mesh is stored for it, and loading that back
  // has to give the one face.
  v1::DeriveWork obj;
  obj.set_revision_id("r2");
  *obj.mutable_file() = f.a.serve("tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  obj.set_kind(v1::FILE_KIND_OBJ);
  r = f.w->doDerive(ctx, obj);
  ASSERT_TRUE(r.ok()) << r.error();
  auto preview = mesh::Load(f.blob(r.preview_sha256()));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->Triangles.size(), 1u);

  // A STEP file named in capitals is read by the STEP reader, never converted (this one
  // holds no solid, and says so).
  v1::DeriveWork step;
  step.set_revision_id("r5");
  *step.mutable_file() =
      f.a.serve("CUBE.STEP", testkit::readFile(std::string(TARVO_SOURCE_DIR) + "/internal/stepmesh/testdata/step/cube.step"));
  step.set_kind(v1::FILE_KIND_STEP);
  r = f.w->doDerive(ctx, step);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the STEP file has no solids (it holds no solid bodies at all)");

  // The content is not a real glTF file, so the conversion has to fail, and the failed job must
  // still clear its folder.
  v1::DeriveWork glb;
  glb.set_revision_id("r3");
  *glb.mutable_file() = f.a.serve("My Part.GLB", "glTF not really");
  glb.set_kind(v1::FILE_KIND_GLTF);
  r = f.w->doDerive(ctx, glb);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("Bambu Studio could not read it")) << r.error();
  EXPECT_TRUE(fs::is_empty(f.dir / "jobs"));

  // The agent was given no file for this url, so the download fails. The result must then hold
  // neither mesh facts nor a thumbnail hash that a caller could take for real.
  v1::DeriveWork gone;
  gone.set_revision_id("r4");
  gone.mutable_file()->set_sha256(std::string(64, '0'));
  gone.mutable_file()->set_url("/blobs/none");
  gone.mutable_file()->set_name("gone.stl");
  r = f.w->doDerive(ctx, gone);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.has_mesh());
  EXPECT_TRUE(r.thumbnail_sha256().empty());
}

}  // namespace
}  // namespace tarvo::worker
