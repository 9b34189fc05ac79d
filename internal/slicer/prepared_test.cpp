/*
 * Builds small 3MF projects in memory, packs them with writePreparedObjects into a temporary
 * folder and reads the result back to compare ids, paths, UUIDs, names and supports.
 * ProjectFixture holds the texts of one acceptable project; a test changes a field and then calls
 * bytes() to get the archive. readBack and all turn the output into entry names, entry texts and
 * lists of matched values, which the tests compare with numbers worked out by hand. The last test
 * calls preparedSupports directly, without any archive.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "internal/slicer/archive.h"
#include "internal/slicer/project.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

namespace fs = std::filesystem;

// Has the full 36 characters, the length at which uniqueUuids rewrites a value; a shorter one
// would pass through unchanged. The object, its component and the item all use it.
constexpr std::string_view kUuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// The defaults describe a project that is accepted: one self-closed item, millimeters, one
// filament. The main model's object 2 consists of a component pointing to object 1 in a second
// model file, so both id maps are exercised.
struct ProjectFixture {
  std::string build = R"(<item objectid="2" p:UUID="aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee" printable="1"/>)";
  std::string unit = R"( unit="millimeter")";
  // Turns supports on while the object below turns them off, which shows whose value wins;
  // support_type is set here alone and must be added.
  std::string projectSettings = R"x({"enable_support":"1","support_type":"tree(auto)","filament_settings_id":["PLA"]})x";
  std::string settings =
      R"(<?xml version="1.0" encoding="UTF-8"?><config><object id="2"><metadata key="name" value="Old name"/>)"
      R"(<metadata key="enable_support" value="0"/><part id="1" subtype="normal_part"/></object></config>)";
  std::string productionNs = "http://schemas.microsoft.com/3dmanufacturing/production/2015/06";

  // The archive is put together from the fields at the time of the call, so changes must be made
  // before it.
  std::string bytes() const {
    ArchiveWriter w;
    std::string model = fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?><model{} xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" )"
        R"(xmlns:p="{}"><resources>)"
        R"(<object id="2" p:UUID="{}" type="model"><components>)"
        R"(<component p:path="/3D/Objects/part.model" objectid="1" p:UUID="{}"/></components></object>)"
        R"(</resources><build>{}</build></model>)",
        unit, productionNs, kUuid, kUuid, build);
    std::string part =
        R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02">)"
        R"(<resources><object id="1" type="model"><mesh><vertices><vertex x="0" y="0" z="0"/><vertex x="1" y="0" z="0"/>)"
        R"(<vertex x="0" y="1" z="0"/></vertices><triangles><triangle v1="0" v2="1" v3="2"/></triangles></mesh></object>)"
        R"(</resources><build/></model>)";
    EXPECT_TRUE(w.put("3D/3dmodel.model", model, 8));
    EXPECT_TRUE(w.put("3D/Objects/part.model", part, 8));
    // The length is given because the data holds a zero byte, at which a plain literal would end:
    // six bytes in all. It shows that entries other than models and relationships are copied byte
    // for byte.
    EXPECT_TRUE(w.put("3D/Textures/skin.png", std::string("\x89PNG\0\1", 6), 0));
    EXPECT_TRUE(w.put("Metadata/model_settings.config", settings, 8));
    EXPECT_TRUE(w.put("Metadata/project_settings.config", projectSettings, 8));
    // Lies outside 3D/ and so must not turn up in the output; the list of names in the first test
    // would show it.
    EXPECT_TRUE(w.put("Metadata/plate_1.png", "picture", 0));
    return w.close().value();
  }
};

// WriteBinary hands over the file in pieces, which are gathered into one string.
std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// The names are kept apart from the map because a map would lose the order of the archive.
struct Written {
  std::vector<std::string> names;
  std::map<std::string, std::string> entries;
};

Written readBack(const fs::path& file) {
  Written w;
  std::string bytes = testkit::readFile(file);
  auto a = Archive::open(bytes);
  EXPECT_TRUE(a) << (a ? "" : a.error().text());
  if (!a) return w;
  w.names = a->names();
  // An entry that cannot be read becomes an empty text, so the comparison on it fails instead of
  // the helper.
  for (size_t i = 0; i < a->names().size(); ++i) w.entries[a->names()[i]] = a->readAll(i).value_or("");
  return w;
}

// The pattern needs a capturing group, as the text of the first group is what is collected. Each
// find moves rest past the match, so the values come in the order of the text.
std::vector<std::string> all(std::string_view text, std::string_view pattern) {
  re2::RE2 re(pattern);
  re2::StringPiece rest(text.data(), text.size()), m;
  std::vector<std::string> out;
  while (re2::RE2::FindAndConsume(&rest, re, &m)) out.emplace_back(m.data(), m.size());
  return out;
}

TEST(PreparedObjects, MeshThenProjectRenumberedMovedAndNamed) {
  testkit::TempDir dir;
  std::string mesh = (dir / "plain.stl").string(), project = (dir / "Bracket v2.3mf").string();
  testkit::writeFile(mesh, stlOf(mesh::Box({0, 0, 0}, {5, 5, 5})));
  testkit::writeFile(project, ProjectFixture{}.bytes());
  auto out = dir / "objects.3mf";
  auto st = writePreparedObjects(out, {mesh, project}, {}, {}, {}, true);
  ASSERT_TRUE(st) << st.error().text();
  Written w = readBack(out);
  // The order is that of the bytes in the names: "3" before "M" before "[" before "_". There is no
  // prepared_0 folder, since the mesh brings no further entries under 3D/.
  EXPECT_EQ(w.names, (std::vector<std::string>{"3D/3dmodel.model", "3D/_rels/3dmodel.model.rels",
                                                "3D/prepared_1/3D/Objects/part.model",
                                                "3D/prepared_1/3D/Textures/skin.png",
                                                "Metadata/model_settings.config", "[Content_Types].xml", "_rels/.rels"}));
  const std::string& model = w.entries["3D/3dmodel.model"];
  // The mesh is input 0 with id 1; the project's own object and its external part follow.
  EXPECT_EQ(all(model, R"x(<object id="([0-9]+)")x"), (std::vector<std::string>{"1", "2"}));
  // Id 3 is the external part: the mesh took 1 and the project's main object 2, so part 1 gets the
  // next number. The same 3 must stand in the part's own file, checked below.
  EXPECT_NE(model.find(R"(<component p:path="/3D/prepared_1/3D/Objects/part.model" objectid="3")"), std::string::npos)
      << model;
  EXPECT_EQ(all(model, R"x(<item objectid="([0-9]+)")x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_NE(model.find(R"(xmlns:p="http://schemas.microsoft.com/3dmanufacturing/production/2015/06")"),
            std::string::npos);
  EXPECT_NE(w.entries["3D/prepared_1/3D/Objects/part.model"].find(R"(<object id="3")"), std::string::npos);
  EXPECT_EQ(w.entries["3D/prepared_1/3D/Textures/skin.png"], std::string("\x89PNG\0\1", 6));
  EXPECT_NE(w.entries["3D/_rels/3dmodel.model.rels"].find(R"(Target="/3D/prepared_1/3D/Objects/part.model" Id="rel0")"),
            std::string::npos);

  const std::string& config = w.entries["Metadata/model_settings.config"];
  // The object is named after its input file; the project's tree supports are added
  // where the object does not set supports itself, and its own "0" stays.
  EXPECT_NE(config.find(R"x(<object id="2"><metadata key="support_type" value="tree(auto)"/><metadata key="name" value="Bracket v2.3mf"/><metadata key="enable_support" value="0"/>)x"),
            std::string::npos)
      << config;
  // The call passes placed as true, so a plate with both objects is expected, in the order of the
  // inputs.
  EXPECT_NE(config.find(R"(<plate><metadata key="plater_id" value="1"/><model_instance><metadata key="object_id" value="1"/>)"),
            std::string::npos);
  EXPECT_EQ(all(config, R"x(key="object_id" value="([0-9]+)")x"), (std::vector<std::string>{"1", "2"}));
  // The mesh went through a temporary 3MF named after its index 0, which must be gone by now.
  EXPECT_FALSE(fs::exists(dir / "plain-0.3mf"));
}

TEST(PreparedObjects, TheSameProjectTwiceKeepsIdsAndUuidsApart) {
  testkit::TempDir dir;
  std::string project = (dir / "p.3mf").string();
  ProjectFixture f;
  // Settings that hold no object lead to the fallback, which makes an entry from the build item.
  f.settings = R"(<config></config>)";
  testkit::writeFile(project, f.bytes());
  auto out = dir / "objects.3mf";
  auto st = writePreparedObjects(out, {project, project}, {}, {}, {}, false);
  ASSERT_TRUE(st) << st.error().text();
  Written w = readBack(out);
  const std::string& model = w.entries["3D/3dmodel.model"];
  // Each copy uses two numbers, one for the main object and one for the external part: 1 and 2 for
  // the first, 3 and 4 for the second. The items therefore name 1 and 3, and the second part is 4.
  EXPECT_EQ(all(model, R"x(<item objectid="([0-9]+)")x"), (std::vector<std::string>{"1", "3"}));
  auto uuids = all(model, R"x(<item[^>]*p:UUID="([^"]*)")x");
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_EQ(uuids[0].substr(0, 24), kUuid.substr(0, 24));
  EXPECT_EQ(uuids[1].substr(0, 24), kUuid.substr(0, 24));
  // The two differ only in the last 12 characters, which depend on the input index. Input 0 is
  // changed as well, so neither keeps the original UUID.
  EXPECT_NE(uuids[0], uuids[1]);
  EXPECT_NE(uuids[0], std::string(kUuid));
  EXPECT_TRUE(w.entries.contains("3D/prepared_0/3D/Objects/part.model"));
  EXPECT_NE(w.entries["3D/prepared_1/3D/Objects/part.model"].find(R"(<object id="4")"), std::string::npos);
  // No object settings: one per build item, named after the input.
  const std::string& config = w.entries["Metadata/model_settings.config"];
  EXPECT_EQ(all(config, R"x(<object id="([0-9]+)")x"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(all(config, R"x(key="name" value="([^"]*)")x"), (std::vector<std::string>{"p.3mf", "p.3mf"}));
  EXPECT_EQ(config.find("<plate>"), std::string::npos);
}

// Each case alters one field of an acceptable project and packs it behind an unaltered one. That
// first input is needed for the namespace case, where the conflict arises only between two inputs.
TEST(PreparedObjects, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ProjectFixture&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"two items",
       [](ProjectFixture& f) { f.build += R"(<item objectid="2"/>)"; },
       "slicer: p.3mf must contain exactly one printable build item to pack with other parts"},
      {"an item with an end tag", [](ProjectFixture& f) { f.build = R"(<item objectid="2"></item>)"; },
       "slicer: p.3mf must contain exactly one printable build item to pack with other parts"},
      {"inches", [](ProjectFixture& f) { f.unit = R"( unit="inch")"; }, "must use millimeters"},
      {"no unit", [](ProjectFixture& f) { f.unit = ""; }, ""},
      {"two filaments", [](ProjectFixture& f) { f.projectSettings = R"({"filament_settings_id":["A","B"]})"; },
       "must use one filament to pack with other parts"},
      {"one empty filament text", [](ProjectFixture& f) { f.projectSettings = R"({"filament_settings_id":""})"; },
       ""},
      {"shared meshes",
       [](ProjectFixture& f) {
         f.settings = R"(<config><object id="2"><metadata key="mesh_shared" value="1"/></object></config>)";
       },
       "slicer: shared-mesh metadata must be made independent before packing"},
      {"a prefix bound otherwise than in the input before",
       [](ProjectFixture& f) { f.productionNs = "http://example.com/other"; }, "slicer: conflicting XML namespace xmlns:p"},
      {"project settings that are no object", [](ProjectFixture& f) { f.projectSettings = "[1]"; },
       "slicer: project settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case, so that no output of an earlier case can disturb the
    // check for a missing file.
    testkit::TempDir dir;
    ProjectFixture f;
    c.change(f);
    std::string first = (dir / "first.3mf").string(), project = (dir / "p.3mf").string();
    testkit::writeFile(first, ProjectFixture{}.bytes());
    testkit::writeFile(project, f.bytes());
    auto st = writePreparedObjects(dir / "objects.3mf", {first, project}, {}, {}, {}, false);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text().find(c.want), std::string::npos) << st.error().text();
      // A refusal must come before the output is opened, so no file may exist, not even an empty
      // one.
      EXPECT_FALSE(fs::exists(dir / "objects.3mf"));
    }
  }
}

// The map yields enable_support, raft_layers, support_type; each is inserted in front of the one
// before, which gives the reverse. wall_loops has nothing to do with supports and must not appear.
TEST(PreparedObjects, SupportsAreAddedInReverseKeyOrderAheadOfTheObjectsOwn) {
  Keys keys;
  auto put = [&](std::string k, Json v) { keys[k] = std::make_shared<const Json>(std::move(v)); };
  put("enable_support", "1");
  // Given as a list, to show that its first entry becomes the value.
  put("support_type", Json::array({"tree(auto)"}));
  put("raft_layers", "2");
  put("wall_loops", "3");
  Preset project(keys);
  EXPECT_EQ(preparedSupports(R"(<object id="1"><metadata key="name" value="a"/></object>)", project),
            R"x(<object id="1"><metadata key="support_type" value="tree(auto)"/><metadata key="raft_layers" value="2"/>)x"
            R"(<metadata key="enable_support" value="1"/><metadata key="name" value="a"/></object>)");
  // The object sets enable_support itself, so only the other two keys are added and its "0" stays.
  EXPECT_EQ(preparedSupports("<object id=\"1\"><metadata key=\"enable_support\" value=\"0\"/></object>", project),
            R"x(<object id="1"><metadata key="support_type" value="tree(auto)"/><metadata key="raft_layers" value="2"/>)x"
            R"(<metadata key="enable_support" value="0"/></object>)");
  EXPECT_EQ(preparedSupports("not xml <", project), "not xml <");
}

}  // namespace
}  // namespace tarvo::slicer
