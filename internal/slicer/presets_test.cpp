/*
 * Tests the loading, resolving, editing and writing of presets. The RealTree tests share one set
 * of profiles, loaded once from the real resources, and check it against the files themselves. The
 * Tree tests write small preset files into a temporary folder and load them, to pin down limits,
 * merge order, skipped files and error texts. The remaining tests build a Preset or a printer
 * model in memory, or write to a temporary folder, and check single functions.
 */
#include "internal/slicer/presets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/slicer/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::slicer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

fs::path realRoot() { return testutil::realResources() / "profiles" / "BBL"; }

// The static is filled on first use and then shared, so tests must treat it as read-only, which
// the const reference enforces.
const Profiles& real() {
  static const Profiles p = [] {
    auto r = LoadProfiles(realRoot());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
    // return a Profiles. After a failure the tests run on an empty one and fail by themselves.
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : Profiles{};
  }();
  return p;
}

// ---- the real tree ----

TEST(RealTree, EveryPresetResolvesThroughItsChain) {
  const auto& p = real();
  size_t n = 0;
  for (auto k : kKinds) {
    ASSERT_FALSE(p.kind(k).empty()) << k;
    for (const auto& [name, raw] : p.kind(k)) {
      // Parents and templates are stored under their own names too, so they are resolved here as
      // well, not just the presets a user would pick.
      auto r = p.Load(k, name);
      // Has to be an ASSERT: the lines below dereference r.
      ASSERT_TRUE(r) << k << " " << name << ": " << r.error().text();
      EXPECT_FALSE(r->has("inherits")) << name;
      EXPECT_FALSE(r->has("include")) << name;
      EXPECT_EQ(r->Get("name"), name);
      EXPECT_EQ(r->Get("from"), "system");
      ++n;
    }
  }
  // Pins the size of the resource subset, so a file that is silently skipped on loading shows up
  // here; adding or removing a preset file means changing this number.
  EXPECT_EQ(n, 68u);  // every .json file of the subset but the colour table
}

TEST(RealTree, LoadTakesParentsIncludesAndIds) {
  const auto& p = real();
  // P2S takes its G-code from six included templates and the rest from its parents.
  auto m = p.Load("machine", "Bambu Lab P2S 0.4 nozzle");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Get("printer_settings_id"), "Bambu Lab P2S 0.4 nozzle");
  EXPECT_TRUE(m->value("printer_settings_id")->is_string());
  EXPECT_THAT(m->Get("machine_end_gcode"), ::testing::HasSubstr("M"));
  auto tmpl = p.flatten("machine", "Bambu Lab P2S 0.4 nozzle template machine_end_gcode");
  ASSERT_TRUE(tmpl);
  // Equality with the template's value shows that the include was merged and that nothing in the
  // machine preset's own keys replaced it.
  EXPECT_EQ(*m->value("machine_end_gcode"), *tmpl->at("machine_end_gcode"));
  EXPECT_EQ(m->Get("printer_model"), "Bambu Lab P2S");
  // A key only the common parent sets.
  auto common = p.flatten("machine", "fdm_machine_common");
  ASSERT_TRUE(common);
  EXPECT_EQ(*m->value("gcode_flavor"), *common->at("gcode_flavor"));

  auto proc = p.Load("process", "0.20mm Standard @BBL X1C");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->Get("print_settings_id"), "0.20mm Standard @BBL X1C");
  EXPECT_EQ(proc->Get("layer_height"), "0.2");

  auto f = p.Load("filament", "Bambu PLA Basic @BBL X1C");
  ASSERT_TRUE(f) << f.error().text();
  // Compared as raw JSON because Get would return the same text for a plain string and for a list
  // of one.
  EXPECT_EQ(*f->value("filament_settings_id"), Json::array({"Bambu PLA Basic @BBL X1C"}));
  EXPECT_EQ(f->Get("filament_type"), "PLA");
  EXPECT_EQ(f->Get("filament_id"), "GFA00");
}

TEST(RealTree, ColoursInTheFilesOrder) {
  const auto& p = real();
  // The file's own entries that have an id, an English name and a full hex.
  auto doc = Json::parse(testkit::readFile(realRoot() / "filament" / "filaments_color_codes.json"));
  // The expected list is worked out from the raw JSON, without readColors, so that the two can
  // disagree. It keeps file order, and the comparison below therefore checks order as well.
  std::vector<std::string> want;
  for (const auto& e : doc["data"])
    if (e.contains("fila_id") && e["fila_color_name"].contains("en") && !e["fila_color"].empty() &&
        e["fila_color"][0].get<std::string>().size() >= 7)
      want.push_back(e["fila_color_code"].get<std::string>() + " " + e["fila_color_name"]["en"].get<std::string>());
  std::vector<std::string> got;
  for (const auto& c : p.colors) got.push_back(c.code() + " " + c.name());
  EXPECT_EQ(got, want);
  ASSERT_GE(p.colors.size(), 3u);
  EXPECT_EQ(p.colors[0].filament_id(), "GFA00");
  EXPECT_EQ(p.colors[0].filament(), "PLA Basic");
  EXPECT_EQ(p.colors[0].name(), "Orange");
  EXPECT_THAT(p.colors[0].colors(), ElementsAre("#FF6A13"));  // the file says #FF6A13FF
}

TEST(RealTree, ModelNamed) {
  const auto& p = real();
  EXPECT_EQ(p.ModelNamed("Bambu Lab P1S"), "P1S");
  EXPECT_EQ(p.ModelNamed("Bambu Lab X1 Carbon"), "X1C");
  EXPECT_EQ(p.ModelNamed("Bambu Lab A1 mini"), "A1 mini");
  EXPECT_EQ(p.ModelNamed("Bambu Lab H2D"), "H2D");
  EXPECT_EQ(p.ModelNamed("Bambu Lab Z9"), "");
  EXPECT_EQ(p.ModelNamed("Bambu Lab P1S 0.4 nozzle"), "");  // a machine preset, not a model
}

// ---- hand-made trees for the edge cases ----

class Tree : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // The BBL folder isn't created until a preset is added.
  fs::path root() const { return dir.path() / "BBL"; }
  void add(std::string_view kind, std::string_view file, std::string_view json) {
    testutil::preset(root(), kind, file, json);
  }
  // For trees that should load; tests that expect loading to fail call LoadProfiles directly.
  Profiles load() {
    auto r = LoadProfiles(root());
    EXPECT_TRUE(r) << r.error().text();
    return r ? std::move(*r) : Profiles{};
  }
  // A chain m0 inherits m1 ... inherits m<n>.
  void chain(int ancestors) {
    // Writes one file more than there are ancestors: chain(20) makes m0 to m20, and m20 has no
    // "inherits".
    for (int i = 0; i <= ancestors; ++i) {
      Json j = {{"name", "m" + std::to_string(i)}, {"type", "machine"}};
      if (i < ancestors) j["inherits"] = "m" + std::to_string(i + 1);
      add("machine", "m" + std::to_string(i) + ".json", j.dump());
    }
  }
};

// Each chain is broken in its own way, yet load() succeeds, because chains are followed only when
// a preset is asked for.
TEST_F(Tree, ResolveFailures) {
  add("machine", "loop.json", R"({"name":"loop","inherits":"loop"})");
  add("machine", "a.json", R"({"name":"a","inherits":"b"})");
  add("machine", "b.json", R"({"name":"b","inherits":"a"})");
  add("machine", "orphan.json", R"({"name":"orphan","inherits":"nobody"})");
  // "loop" is present and included as stored, so its endless chain does no harm here and the error
  // is about "gone".
  add("machine", "inc.json", R"({"name":"inc","include":["loop","gone"]})");
  auto p = load();
  struct Case {
    std::string name, want;
  } cases[] = {
      {"loop", R"(slicer: machine "loop" inherits too deep)"},
      // "a" and "b" alternate: the 22nd step from "a" is "b", and from "b" it is "a".
      {"a", R"(slicer: machine "b" inherits too deep)"},
      {"b", R"(slicer: machine "a" inherits too deep)"},
      {"orphan", R"(slicer: no machine preset "nobody")"},
      {"inc", R"(slicer: machine "inc" includes missing "gone")"},
      {"absent", R"(slicer: no machine preset "absent")"},
  };
  for (const auto& c : cases) {
    auto r = p.Load("machine", c.name);
    ASSERT_FALSE(r) << c.name;
    // The whole text is compared, since it must name the preset where the chain broke: for
    // "orphan" that is the missing parent, for "a" the preset reached at depth 21.
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

// The last preset, m20, is resolved at depth 20, which is exactly the limit.
TEST_F(Tree, TwentyAncestorsResolve) {
  chain(20);
  EXPECT_TRUE(load().flatten("machine", "m0"));
}

// One ancestor more puts m21 at depth 21, past the limit, and the error names m21 and not m0.
TEST_F(Tree, TwentyOneAncestorsFailAtTheTwentySecondStep) {
  chain(21);
  // The temporary Profiles is gone after this line, but r doesn't depend on it: the keys are
  // copies and the values are shared pointers.
  auto r = load().flatten("machine", "m0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(slicer: machine "m21" inherits too deep)");
}

TEST_F(Tree, OwnValueThenIncludeThenParent) {
  add("machine", "p.json", R"({"name":"P","k":"p","only_p":"p","from_pp":"x","inherits":"PP"})");
  add("machine", "pp.json", R"({"name":"PP","deep":"pp"})");
  // Q names a parent that doesn't exist. Resolving Q itself would fail, so X and Y succeed only if
  // includes are taken unresolved.
  add("machine", "q.json", R"({"name":"Q","k":"q","j":"q","inherits":"PP2"})");
  // The 7 in the include list isn't a string and must be ignored. For "k" the merge runs "p" from
  // P, "q" from Q and finally "x" from X.
  add("machine", "x.json", R"({"name":"X","k":"x","inherits":"P","include":["Q",7]})");
  add("machine", "y.json", R"({"name":"Y","inherits":"P","include":"Q"})");
  // An empty include means none, not a missing preset called "".
  add("machine", "z.json", R"({"name":"Z","inherits":"P","include":""})");
  auto p = load();
  auto x = p.Load("machine", "X");
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(x->Get("k"), "x");       // its own
  EXPECT_EQ(x->Get("j"), "q");       // the include's
  EXPECT_EQ(x->Get("only_p"), "p");  // the parent's
  EXPECT_EQ(x->Get("deep"), "pp");   // with what the parent inherits
  auto y = p.Load("machine", "Y");  // Q's own parent is missing, yet Q is taken as stored
  ASSERT_TRUE(y) << y.error().text();
  // Y has no "k" of its own, so the include's "q" must beat the parent's "p".
  EXPECT_EQ(y->Get("k"), "q");
  auto z = p.Load("machine", "Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Get("k"), "p");
}

// Of all the machine files only "same" may remain; the others fail on suffix case, syntax, the
// type of "name", not being an object, or nesting.
TEST_F(Tree, WhatIsReadAndWhatIsPassedOver) {
  add("machine", "a/one.json", R"({"name":"same","v":"first"})");
  add("machine", "b/one.json", R"({"name":"same","v":"second"})");  // later in lexical path order
  add("machine", "upper.JSON", R"({"name":"upper"})");
  add("machine", "broken.json", R"({"name":"broken",)");
  add("machine", "nameless.json", R"({"name":3})");
  add("machine", "list.json", R"([1,2])");
  // Nested far deeper than any preset: passed over before the parser could overflow.
  add("machine", "deep.json", R"({"name":"deep","a":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
  add("process", "p.json", R"({"name":"p"})");
  // Entries 1 and 5 survive. Entry 2 has no id, 3 has no English name, and 4 has only a colour
  // that is too short. Entry 1 also has a short colour, "#12", which is dropped without losing the
  // entry.
  add("filament", "filaments_color_codes.json", R"({"data":[
    {"fila_id":"GFA00","fila_type":"PLA Basic","fila_color_code":"1","fila_color_name":{"en":"Orange"},"fila_color":["#ff8800ff","#12"]},
    {"fila_type":"PLA Basic","fila_color_code":"2","fila_color_name":{"en":"No id"},"fila_color":["#FFFFFF"]},
    {"fila_id":"GFA00","fila_color_code":"3","fila_color_name":{"de":"Rot"},"fila_color":["#FF0000"]},
    {"fila_id":"GFA00","fila_color_code":"4","fila_color_name":{"en":"Short"},"fila_color":["#FFF"]},
    {"fila_id":"GFA01","fila_type":"PLA Matte","fila_color_code":"5","fila_color_name":{"en":"Duo"},"fila_color":["#000000","#FFFFFF"]}]})");
  auto p = load();
  std::vector<std::string> names;
  for (const auto& [n, raw] : p.kind("machine")) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("same"));
  auto same = p.Load("machine", "same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Get("v"), "second");
  EXPECT_EQ(p.kind("process").size(), 1u);
  EXPECT_TRUE(p.kind("filament").empty());  // the colour table has no "name"
  ASSERT_EQ(p.colors.size(), 2u);
  EXPECT_EQ(p.colors[0].code(), "1");
  EXPECT_THAT(p.colors[0].colors(), ElementsAre("#FF8800"));
  EXPECT_THAT(p.colors[1].colors(), ElementsAre("#000000", "#FFFFFF"));
}

// Moves one tree through three states: no machine presets, an unreadable subfolder, and then a
// loadable tree.
TEST_F(Tree, LoadFailures) {
  add("process", "p.json", R"({"name":"p"})");
  auto r = LoadProfiles(root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: no machine presets under " + root().string());

  add("machine", "m.json", R"({"name":"m"})");
  fs::create_directories(root() / "filament" / "locked");
  // The folder still shows up in its parent's listing but can't be opened, which makes walk fail
  // one level down and shows that the error is passed up and wrapped.
  fs::permissions(root() / "filament" / "locked", fs::perms::none);
  if (::geteuid() != 0) {  // root reads any folder
    r = LoadProfiles(root());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), ::testing::StartsWith("slicer: read filament presets: "));
  }
  // Access is given back so that the last load can open the folder; left locked, it would fail
  // that load again for any user but root.
  fs::permissions(root() / "filament" / "locked", fs::perms::owner_all);
  EXPECT_TRUE(LoadProfiles(root()));  // no colour table: none, and no error
}

// ---- Preset ----

TEST(Preset, SetKeepsTheFormGetTakesTheFirst) {
  Preset p;
  p.put("list", Json::array({"0.4"}));
  p.put("plain", "2");
  p.put("pair", Json::array({"a", "b"}));
  p.put("empty", Json::array());
  p.put("num", 3);
  p.Set("list", "0.6");
  p.Set("plain", "3");
  p.Set("new", "x");
  EXPECT_EQ(*p.value("list"), Json::array({"0.6"}));
  EXPECT_EQ(*p.value("plain"), Json("3"));
  EXPECT_EQ(*p.value("new"), Json("x"));
  EXPECT_EQ(p.Get("pair"), "a");
  EXPECT_EQ(p.Get("empty"), "");
  EXPECT_EQ(p.Get("num"), "");
  EXPECT_EQ(p.Get("missing"), "");
}

// Two Load results share their value pointers with the profiles, so a Set that changed the JSON in
// place would show up in b.
TEST(Preset, ChangesNeverReachTheLoadedPresets) {
  const auto& pr = real();
  auto a = pr.Load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
  ASSERT_TRUE(a);
  std::string before = a->Get("nozzle_diameter");
  a->Set("nozzle_diameter", "0.8");
  auto b = pr.Load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Get("nozzle_diameter"), before);
  EXPECT_EQ(a->Get("nozzle_diameter"), "0.8");
}

TEST(Preset, WriteSortedOneSpaceMode0644) {
  testkit::TempDir dir;
  Preset p;
  p.put("b", Json::array({"1"}));
  // The inner keys are given as z, y to show that nested objects are sorted too. The value checks
  // that a quote and a line end are escaped while "é" stays as it is.
  p.put("a", Json{{"z", 1}, {"y", "é\"\n"}});
  // A umask of 077 would reduce a newly created 0644 file to 0600, so the mode check below passes
  // only if Write sets the mode regardless of the umask. The umask belongs to the whole process
  // and is put back straight after the write.
  auto old = ::umask(077);
  auto st = p.Write(dir / "p.json");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testkit::readFile(dir / "p.json"), "{\n \"a\": {\n  \"y\": \"é\\\"\\n\",\n  \"z\": 1\n },\n \"b\": [\n  \"1\"\n ]\n}\n");
  struct stat s{};
  ASSERT_EQ(::stat((dir / "p.json").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0644u);
  // Bambu Studio reads back what was written: the real X1C machine preset survives a round trip.
  auto m = real().Load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Write(dir / "m.json"));
  EXPECT_EQ(Json::parse(testkit::readFile(dir / "m.json")), m->json());
  // Write doesn't create missing parent folders; it returns an error.
  EXPECT_FALSE(p.Write(dir / "no" / "such" / "folder.json"));
}

// ---- small lookups ----

TEST(Lookups, AreaSize) {
  // The cases cover no corners, a normal bed, an empty half, text without an "x", and numbers that
  // aren't finite. In the last, "infx5" gives only Y 5 and "2xnan" only X 2.
  struct Case {
    std::vector<std::string> corners;
    double x, y;
  } cases[] = {
      {{}, 0, 0},
      {{"0x0", "180x0", "180x180", "0x180"}, 180, 180},
      {{"0x0", "12.5x"}, 12.5, 0},
      {{"no corner", "3x4"}, 3, 4},
      {{"infx5", "2xnan"}, 2, 5},
  };
  for (const auto& c : cases) {
    auto [x, y] = areaSize(c.corners);
    EXPECT_EQ(x, c.x) << ::testing::PrintToString(c.corners);
    EXPECT_EQ(y, c.y) << ::testing::PrintToString(c.corners);
  }
}

// Two machines have a 0.4 nozzle, so asking for 0 checks both the default and that the first in
// the list wins.
TEST(Lookups, MachineFor) {
  v1::PrinterModel m;
  m.set_model("X1C");
  for (auto [n, d] : {std::pair{"a 0.2", 0.2}, {"a 0.4", 0.4}, {"b 0.4", 0.4}}) {
    auto* x = m.add_machines();
    x->set_name(n);
    x->set_nozzle(d);
  }
  EXPECT_EQ(MachineFor(m, 0).value(), "a 0.4");
  EXPECT_EQ(MachineFor(m, 0.2).value(), "a 0.2");
  auto r = MachineFor(m, 0.6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: no X1C preset for a 0.6 mm nozzle");
}

}  // namespace
}  // namespace tarvo::slicer
