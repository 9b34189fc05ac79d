/*
 * Builds small 3MF packages as text and checks what the readers make of them: items, volumes,
 * paint, placed meshes, exact error texts and memory use. The data runs through nested helpers:
 * tetraObject gives an object, model wraps objects and build items into a document, pkg adds the
 * usual package parts, and zipOf turns them into archive bytes. Those bytes go to Read3MF, which
 * keeps an item's transform beside its volumes, to Load3MF, which applies it, or to LoadNamed,
 * which joins the items into one mesh. Calls of zipOf share one scratch file, so they have to come
 * one after another.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/mesh/admit.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/peak_test.h"

namespace tarvo::mesh {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of the entries, in order. The writer refuses two entries of one name, so
// a name ending in "#" is written with a stand-in letter and renamed in the bytes.
std::string zipOf(const Entries& entries) {
  // The archive is written through a real file at a fixed path and read back, so each call
  // replaces the previous one's file. The caller gets its own copy of the bytes and doesn't depend
  // on the file afterwards.
  std::string path = ::testing::TempDir() + "/pkg.zip";
  std::remove(path.c_str());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, body] : entries) {
    // The last argument 0 means libzip does not take ownership of the buffer. It reads the buffer
    // only in zip_close, so the bodies must outlive that call; they do, as they belong to the
    // caller's entries.
    zip_source_t* src = zip_source_buffer(za, body.data(), body.size(), 0);
    std::string n = name;
    // The last letter becomes 'Q' for now, so "confi#" goes in as "confiQ" and does not clash with
    // a real "config" entry.
    if (n.ends_with("#")) n.back() = 'Q';
    EXPECT_GE(zip_file_add(za, n.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << n;
  }
  // Closing is what writes the archive. Reading the file before this point would find no finished
  // package.
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  for (const auto& [name, body] : entries) {
    if (!name.ends_with("#")) continue;
    // Turns "confiQ" into "config". Both names have the same length, so the offsets stored in the
    // archive stay right, and the CRC covers an entry's data and not its name.
    std::string from = name.substr(0, name.size() - 1) + "Q", to = name.substr(0, name.size() - 1) + "g";
    // A name stands twice in a ZIP, in the local header and in the central directory, so the
    // search goes on after the first hit. The position need not move on, since the replaced text
    // no longer matches.
    for (size_t at = 0; (at = bytes.find(from, at)) != std::string::npos;) bytes.replace(at, from.size(), to);
  }
  return bytes;
}

// A unit tetrahedron's object (4 triangles) with extra attributes per triangle.
std::string tetraObject(const std::string& id, const std::string& name = "",
                        const std::vector<std::string>& paint = {}) {
  // The id and name are put in unescaped, so callers must pass text that is valid inside an
  // attribute.
  std::string s = "<object id=\"" + id + "\" name=\"" + name + "\" type=\"model\"><mesh><vertices>"
                  "<vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
                  "<vertex x=\"0\" y=\"1\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"1\"/></vertices><triangles>";
  // The corners are ordered so that the faces look outward. The first face, 0 2 1, has its normal
  // along -z; the tests of volume and watertightness rely on this.
  const char* tris[4] = {"v1=\"0\" v2=\"2\" v3=\"1\"", "v1=\"0\" v2=\"1\" v3=\"3\"", "v1=\"1\" v2=\"2\" v3=\"3\"",
                         "v1=\"2\" v2=\"0\" v3=\"3\""};
  for (size_t i = 0; i < 4; i++) {
    s += std::string("<triangle ") + tris[i];
    // The paint list may be shorter than four. A missing or empty entry leaves the attribute out
    // altogether, so {"1C"} paints the first triangle and the other three carry no attribute.
    if (i < paint.size() && !paint[i].empty()) s += " paint_supports=\"" + paint[i] + "\"";
    s += "/>";
  }
  return s + "</triangles></mesh></object>";
}

std::string model(const std::string& resources, const std::string& build, const std::string& unit = "millimeter") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"" + unit +
         "\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
         "xmlns:p=\"http://schemas.microsoft.com/3dmanufacturing/production/2015/06\"><resources>" +
         resources + "</resources><build>" + build + "</build></model>";
}

// There is no relationships part here, so the reader has to find the root by its usual name.
// Further entries follow the root in the given order, which matters where two of them end up with
// one name.
std::string pkg(const std::string& root, Entries more = {}) {
  Entries e{{"[Content_Types].xml", "<Types/>"}, {"3D/3dmodel.model", root}};
  e.insert(e.end(), more.begin(), more.end());
  return zipOf(e);
}

// Package relationships naming the root model.
std::string rels(const std::string& target) {
  // The target is inserted as given, with or without a leading "/", so that both forms can be
  // tried.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Target=\"" + target + "\" Id=\"rel-1\" "
         "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
}

// A success gives the text "no error", so a test that expects a refusal fails with a readable
// difference and never asks a good result for its error.
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? std::string("no error") : r.error().text();
}

// The corner tetrahedron with unit legs holds a sixth of a unit cube. The 1.0 matters: 1 / 6 in
// integers would be 0.
constexpr double tetraVolume = 1.0 / 6;

// The build names object 2 before object 1, against their order in the resources, so the test
// shows that the build's order decides.
TEST(ThreeMF, ItemsObjectsAndTransforms) {
  std::string root = model(tetraObject("1", "first") + tetraObject("2", "second"),
                           "<item objectid=\"2\" transform=\"2 0 0 0 2 0 0 0 2 10 20 30\"/>"
                           "<item objectid=\"1\" p:UUID=\"x\"/>");
  auto items = Read3MF(pkg(root));
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  const Item3MF& a = (*items)[0];
  EXPECT_EQ(a.Object, "2");
  EXPECT_EQ(a.Name, "second");
  // The twelve numbers are kept in file order: three rows of the linear part, then the move.
  EXPECT_EQ(a.Transform.M, (std::array<double, 12>{2, 0, 0, 0, 2, 0, 0, 0, 2, 10, 20, 30}));
  ASSERT_EQ(a.Volumes.size(), 1u);
  EXPECT_EQ(a.Volumes[0].ID, "2");
  EXPECT_EQ(a.Volumes[0].Mesh.Triangles.size(), 4u);
  // Paint is a null pointer, not a list of empty strings, when no triangle of the object is
  // painted.
  EXPECT_EQ(a.Volumes[0].Paint, nullptr);
  EXPECT_FALSE(a.Volumes[0].Shape);
  // An item without a transform attribute gets the identity, which is what a default Matrix is.
  EXPECT_EQ((*items)[1].Transform, Matrix{});

  auto meshes = Load3MF(pkg(root));
  ASSERT_TRUE(meshes);
  ASSERT_EQ(meshes->size(), 2u);
  // Doubling along three axes makes the volume 2 * 2 * 2 = 8 times as large. This and the bounds
  // below show that Load3MF has applied the item's transform.
  EXPECT_NEAR((*meshes)[0].Volume(), 8 * tetraVolume, 1e-12);
  EXPECT_EQ((*meshes)[0].Bounds().first, (Vec3{10, 20, 30}));
  EXPECT_TRUE((*meshes)[0].Info().Watertight);

  // By file name, every item's mesh joined in order.
  auto joined = LoadNamed("plate.3MF", pkg(root));
  // The extension is written "3MF" here, so the file kind must be recognised without regard to
  // case. Two items of four triangles give the eight below.
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->Triangles.size(), 8u);
}

// A unit has to scale vertices and moves but leave the linear part of a transform alone. Unit
// names are matched in any case, and an unknown or empty unit counts as millimetres.
TEST(ThreeMF, Units) {
  struct Case {
    std::string unit;
    double scale;
  } cases[] = {{"inch", 25.4}, {"Micron", 0.001}, {"meter", 1000}, {"furlong", 1}, {"", 1}};
  for (const Case& c : cases) {
    std::string root = model(tetraObject("1") + "<object id=\"2\"><components><component objectid=\"1\" "
                                                "transform=\"1 0 0 0 1 0 0 0 1 1 0 0\"/></components></object>",
                             "<item objectid=\"2\" transform=\"1 0 0 0 1 0 0 0 1 0 2 0\"/>", c.unit);
    auto items = Read3MF(pkg(root));
    ASSERT_TRUE(items) << items.error().text();
    const Item3MF& it = (*items)[0];
    // The item's own move of 2 along y is scaled while staying in its transform: for inches it
    // becomes 50.8.
    EXPECT_EQ(it.Transform.Move(), (Vec3{0, 2 * c.scale, 0})) << c.unit;
    auto [lo, hi] = it.Volumes[0].Mesh.Bounds();
    // The lowest corner has x = 0 in the object, so lo.X is purely the component's move of 1,
    // scaled. It shows that component moves are converted too.
    EXPECT_NEAR(lo.X, c.scale, 1e-12) << c.unit;
    // The top corner has z = 1 and nothing moves it along z. Were the linear part scaled as well,
    // inches would give 25.4 * 25.4 here and not 25.4.
    EXPECT_NEAR(hi.Z, c.scale, 1e-12) << c.unit;
  }
}

TEST(ThreeMF, ComponentsAcrossModelParts) {
  // The item's object has no mesh, only two components; one points into another part,
  // whose own component has no path and so stays in that part.
  std::string other = model(tetraObject("1") + "<object id=\"2\"><components><component objectid=\"1\" "
                                               "transform=\"1 0 0 0 1 0 0 0 1 0 0 5\"/></components></object>",
                            "<item objectid=\"1\"/>");
  // The two parts both have an object "1", so a lookup by id alone would be ambiguous: an object
  // is identified by its part and its id together.
  std::string root = model(
      tetraObject("1") +
          "<object id=\"3\" name=\"assembly\"><components>"
          "<component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 100 0 0\"/>"
          "<component p:path=\"/3D/Objects/object_1.model\" objectid=\"2\" transform=\"0 1 0 -1 0 0 0 0 1 0 0 0\"/>"
          "</components></object>",
      "<item objectid=\"3\" transform=\"1 0 0 0 1 0 0 0 1 0 0 7\"/>");
  std::string bytes = pkg(root, {{"3D/Objects/object_1.model", other}});
  auto items = Read3MF(bytes);
  ASSERT_TRUE(items) << items.error().text();
  // The other part has a build section of its own, but only the root's build makes items, so there
  // is one and not two.
  ASSERT_EQ(items->size(), 1u);
  const Item3MF& it = (*items)[0];
  // The item takes its name from the object it refers to, while a volume below takes its ID from
  // the object that holds the mesh.
  EXPECT_EQ(it.Name, "assembly");
  ASSERT_EQ(it.Volumes.size(), 2u);
  EXPECT_EQ(it.Volumes[0].ID, "1");
  // Component transforms are already applied to a volume's corners. The item's move of 7 along z
  // is not, which is why z is still 0 here.
  EXPECT_EQ(it.Volumes[0].Mesh.Bounds().first, (Vec3{100, 0, 0}));
  EXPECT_EQ(it.Volumes[1].ID, "1");  // the mesh-bearing object's id
  // Lifted by 5 in its own part, then turned a quarter about z: (1, 0, 0) goes to (0, 1, 0).
  auto [lo, hi] = it.Volumes[1].Mesh.Bounds();
  EXPECT_EQ(lo, (Vec3{-1, 0, 5}));
  // The tetrahedron's y leg turns to -x and its x leg to y, and z runs from 5 to 6 after the lift,
  // which gives the box from (-1, 0, 5) to (0, 1, 6).
  EXPECT_EQ(hi, (Vec3{0, 1, 6}));

  auto meshes = Load3MF(bytes);
  ASSERT_TRUE(meshes);
  ASSERT_EQ(meshes->size(), 1u);
  EXPECT_EQ((*meshes)[0].Triangles.size(), 8u);
  // Load3MF merges an item's volumes into one mesh and adds the item's move. The lowest z is 7,
  // from the first volume at 0 + 7; the second one starts at 5 + 7 = 12.
  EXPECT_EQ((*meshes)[0].Bounds().first, (Vec3{-1, 0, 7}));
}

TEST(ThreeMF, ObjectsReachedMoreThanOnce) {
  // Object 1 is reached three times: through a moved component, through a plain one, and directly
  // by an item. Placing it once must not disturb the mesh the other uses see.
  std::string root = model(tetraObject("1") +
                               "<object id=\"2\"><components><component objectid=\"1\" "
                               "transform=\"1 0 0 0 1 0 0 0 1 5 0 0\"/><component objectid=\"1\"/></components></object>",
                           "<item objectid=\"2\"/><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 9 0\"/>");
  auto items = Read3MF(pkg(root));
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 2u);
  ASSERT_EQ((*items)[0].Volumes.size(), 2u);
  EXPECT_EQ((*items)[0].Volumes[0].Mesh.Bounds().first, (Vec3{5, 0, 0}));
  EXPECT_EQ((*items)[0].Volumes[1].Mesh.Bounds().first, (Vec3{0, 0, 0}));
  ASSERT_EQ((*items)[1].Volumes.size(), 1u);
  // The second item's move of 9 stays in its transform, so its corners equal those of the
  // component that has no transform.
  EXPECT_EQ((*items)[1].Volumes[0].Mesh.Triangles, (*items)[0].Volumes[1].Mesh.Triangles);
  auto meshes = Load3MF(pkg(root));
  ASSERT_TRUE(meshes);
  EXPECT_EQ((*meshes)[1].Bounds().first, (Vec3{0, 9, 0}));
}

// The caller hears the build's triangles, each place of an object counted, before the
// items are made; its refusal is the reading's.
TEST(ThreeMF, TheBuildsTrianglesAreToldFirst) {
  // Object 2 places the four triangles twice and the second item places them once more, so the
  // count to be told is 8 + 4 = 12, although the file stores just four triangles.
  std::string root = model(tetraObject("1") +
                               "<object id=\"2\"><components><component objectid=\"1\"/><component objectid=\"1\"/>"
                               "</components></object>",
                           "<item objectid=\"2\"/><item objectid=\"1\"/>");
  int64_t told = 0;
  auto items = Read3MFAdmitting(pkg(root), [&](int64_t n) {
    told = n;
    return base::ok();
  });
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ(told, 12);
  ASSERT_EQ(items->size(), 2u);
  // The callback's error must come back word for word, without the "mesh: " prefix the reader puts
  // on its own messages.
  auto refused = Read3MFAdmitting(pkg(root), [](int64_t) { return base::fail("too many for me"); });
  EXPECT_EQ(errorOf(refused), "too many for me");

  // So does a whole mesh's reading, an OBJ's fans counted as their triangles.
  struct Case {
    std::string name, bytes;
    int64_t triangles;
  } cases[] = {
      {"build.3mf", pkg(root), 12},
      {"fan.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 2 1\nf 1 2 3 4 5\nf 1 2 3\n", 4},
      {"box.stl", "", 12},
  };
  // The STL case is filled in at run time from the writer. The assign keeps the bytes of a single
  // callback call, so this relies on the small box arriving in one piece.
  ASSERT_TRUE(WriteBinary(Box({0, 0, 0}, {1, 1, 1}), [&](std::string_view b) {
    cases[2].bytes.assign(b);
    return base::ok();
  }));
  for (const auto& k : cases) {
    // Starting from -1 tells a callback that was never called from one that was told zero.
    int64_t heard = -1;
    auto m = LoadNamedAdmitting(k.name, k.bytes, [&](int64_t n) {
      heard = n;
      return base::ok();
    });
    ASSERT_TRUE(m) << k.name << ": " << m.error().text();
    // In the OBJ case a face of five corners becomes 5 - 2 = 3 triangles and the plain face adds
    // one, which makes 4.
    EXPECT_EQ(heard, k.triangles) << k.name;
    EXPECT_EQ(int64_t(m->Triangles.size()), k.triangles) << k.name;
    auto no = LoadNamedAdmitting(k.name, k.bytes, [](int64_t) { return base::fail("over the budget"); });
    EXPECT_EQ(errorOf(no), "over the budget") << k.name;
  }
}

// Object 0 holds the mesh and object i has object i - 1 as its one component, so the item on top
// is the given number of component steps away from the mesh. With two levels the path is 2, 1, 0.
std::string chain(int levels) {
  std::string res = tetraObject("0");
  for (int i = 1; i <= levels; i++) {
    res += "<object id=\"" + std::to_string(i) + "\"><components><component objectid=\"" + std::to_string(i - 1) +
           "\"/></components></object>";
  }
  return model(res, "<item objectid=\"" + std::to_string(levels) + "\"/>");
}

TEST(ThreeMF, ComponentDepth) {
  // Sixteen steps are the most that are accepted and seventeen are refused, so the pair pins the
  // limit from both sides.
  auto sixteen = Read3MF(pkg(chain(16)));
  ASSERT_TRUE(sixteen) << sixteen.error().text();
  EXPECT_EQ((*sixteen)[0].Volumes.size(), 1u);
  EXPECT_EQ(errorOf(Read3MF(pkg(chain(17)))), "mesh: components nest too deep");
  // A component naming its own object never ends either.
  std::string loop = model("<object id=\"1\"><components><component objectid=\"1\"/></components></object>",
                           "<item objectid=\"1\"/>");
  EXPECT_EQ(errorOf(Read3MF(pkg(loop))), "mesh: components nest too deep");
}

TEST(ThreeMF, ComponentFanOutIsBounded) {
  // Ten levels of ten components each would reach 10^10 objects.
  std::string res = "<object id=\"0\"/>";
  // Object 0 is empty, so the build has no triangles and the limit on triangles cannot catch it.
  // The count of components has to, and it must stop the walk early. Ten levels also stay below
  // the depth limit, so that error cannot come first.
  for (int i = 1; i <= 10; i++) {
    res += "<object id=\"" + std::to_string(i) + "\"><components>";
    for (int k = 0; k < 10; k++) res += "<component objectid=\"" + std::to_string(i - 1) + "\"/>";
    res += "</components></object>";
  }
  EXPECT_EQ(errorOf(Read3MF(pkg(model(res, "<item objectid=\"10\"/>")))), "mesh: more than 1000000 components");
}

TEST(ThreeMF, Paint) {
  // Object 1 is used twice and painted on its second and fourth triangles; object 2 is painted on
  // its first alone.
  std::string root = model(tetraObject("1", "", {"", "4C", "", "8"}) + tetraObject("2", "", {"1C"}) +
                               "<object id=\"3\"><components><component objectid=\"1\"/><component objectid=\"1\"/>"
                               "<component objectid=\"2\"/></components></object>",
                           "<item objectid=\"3\"/>");
  auto items = Read3MF(pkg(root));
  ASSERT_TRUE(items) << items.error().text();
  const auto& v = (*items)[0].Volumes;
  ASSERT_EQ(v.size(), 3u);
  ASSERT_NE(v[0].Paint, nullptr);
  EXPECT_EQ(*v[0].Paint, (std::vector<std::string>{"", "4C", "", "8"}));
  EXPECT_EQ(v[0].Paint, v[1].Paint);  // shared, not copied
  // One painted triangle is enough to give the volume a whole list, with one entry per triangle
  // and empty strings for the unpainted ones.
  EXPECT_EQ(*v[2].Paint, (std::vector<std::string>{"1C", "", "", ""}));
}

std::string settings(const std::string& objects) {
  // The objects start on a line of their own. That counts for values with raw quotes, since the
  // repair works on a line that holds a single element.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n" + objects + "</config>\n";
}

TEST(ThreeMF, PartKinds) {
  // Object 9 brings in three volumes with the ids 1, 2 and 3, in that order. The cases refer to
  // them either by their place or by these ids.
  std::string root = model(tetraObject("1") + tetraObject("2") + tetraObject("3") +
                               "<object id=\"9\" name=\"x\"><components><component objectid=\"1\"/>"
                               "<component objectid=\"2\"/><component objectid=\"3\"/></components></object>",
                           "<item objectid=\"9\"/>");
  // Parts are matched by place when there are as many of them as volumes, and otherwise by id. A
  // subtype other than "normal_part" or the empty string makes the volume a shape, even an unknown
  // one such as "x". In the case of the object listed twice, the second listing has one part
  // against three volumes, so part 2 is found by id and only the second volume is a shape.
  struct Case {
    std::string name, config;
    std::vector<bool> shapes;
  } cases[] = {
      {"by position, ids ignored",
       settings("<object id=\"9\">\n<metadata key=\"name\" value=\"x\"/>\n<part id=\"7\" subtype=\"normal_part\"/>\n"
                "<part id=\"8\" subtype=\"modifier_part\"/>\n<part id=\"1\" subtype=\"\"/>\n</object>\n"),
       {false, true, false}},
      {"by id when the counts differ",
       settings("<object id=\"9\">\n<part id=\"3\" subtype=\"negative_part\"/>\n<part id=\"1\" subtype=\"normal_part\"/>"
                "\n</object>\n"),
       {false, false, true}},
      {"an object listed again replaces its parts",
       settings("<object id=\"9\"><part id=\"1\" subtype=\"modifier_part\"/><part id=\"2\" subtype=\"x\"/>"
                "<part id=\"3\" subtype=\"x\"/></object><object id=\"9\"><part id=\"2\" subtype=\"x\"/></object>"),
       {false, true, false}},
      {"another object's parts do not count",
       settings("<object id=\"1\"><part id=\"1\" subtype=\"support_blocker\"/></object>"), {false, false, false}},
      {"raw quotes in a value are repaired",
       settings("<object id=\"9\">\n  <metadata key=\"name\" value=\"a \"quoted\" name\"/>\n"
                "<part id=\"1\" subtype=\"modifier_part\"><metadata key=\"name\" value=\"m\"/></part>\n"
                "<part id=\"2\" subtype=\"normal_part\"/>\n<part id=\"3\" subtype=\"normal_part\"/>\n</object>\n"),
       {true, false, false}},
  };
  for (const Case& c : cases) {
    // An earlier settings entry of the same name is overridden by the last one.
    auto items = Read3MF(pkg(root, {{"Metadata/model_settings.confi#", "not xml <"},
                                    {"Metadata/model_settings.config", c.config}}));
    ASSERT_TRUE(items) << c.name << ": " << items.error().text();
    std::vector<bool> got;
    // Shapes are still listed among the volumes and merely flagged, so the flags can be compared
    // place by place.
    for (const Volume3MF& v : (*items)[0].Volumes) got.push_back(v.Shape);
    EXPECT_EQ(got, c.shapes) << c.name;
  }

  // With every volume a shape, the item can still be read, but loading it finds nothing to build.
  // An item made of shapes alone therefore counts as an empty plate for Load3MF.
  std::string allModifiers = settings(
      "<object id=\"9\"><part id=\"1\" subtype=\"modifier_part\"/><part id=\"2\" subtype=\"negative_part\"/>"
      "<part id=\"3\" subtype=\"support_enforcer\"/></object>");
  std::string bytes = pkg(root, {{"Metadata/model_settings.config", allModifiers}});
  auto items = Read3MF(bytes);
  ASSERT_TRUE(items);
  for (const Volume3MF& v : (*items)[0].Volumes) EXPECT_TRUE(v.Shape);
  EXPECT_EQ(errorOf(Load3MF(bytes)), "mesh: 3mf has nothing on its build plate");

  // Settings that are present but malformed fail the whole reading; they are not skipped as if
  // they were absent.
  auto bad = Read3MF(pkg(root, {{"Metadata/model_settings.config", "<config><object></config>"}}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("mesh: the 3mf's object settings cannot be read: XML syntax error"))
      << bad.error().text();
}

TEST(ThreeMF, Errors) {
  const std::string tetra = tetraObject("1");
  const std::string item = "<item objectid=\"1\"/>";
  // Several documents stop right after the bad element, so the closing tags that model adds do not
  // match. The bad vertex or triangle must be reported before that later syntax error. Two limits
  // need numbers: 1e306 metres is finite but becomes 1e309 millimetres, past the largest double,
  // and a corner at 1e200 under a factor of 1e200 lands at 1e400. For a part reached in another
  // case, the message names the entry as the archive spells it, "3D/x.MODEL".
  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"not a zip", "PK\3\4 not really", "mesh: not a 3mf: zip: Not a zip archive"},
      {"empty", "", "mesh: not a 3mf: zip: Not a zip archive"},
      {"no model", zipOf({{"a.txt", "x"}}), "mesh: 3mf has no 3D/3dmodel.model"},
      {"bad vertex", pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1\" y=\"z\" z=\"0\"/>", "")),
       "mesh: 3D/3dmodel.model: bad vertex"},
      {"missing coordinate", pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1\" y=\"1\"/>", "")),
       "mesh: 3D/3dmodel.model: bad vertex"},
      {"index out of range", pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1\" y=\"1\" z=\"1\"/>"
                                       "</vertices><triangles><triangle v1=\"0\" v2=\"0\" v3=\"1\"/>",
                                       "")),
       "mesh: 3D/3dmodel.model: bad triangle"},
      {"index not an integer", pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1\" y=\"1\" z=\"1\"/>"
                                         "</vertices><triangles><triangle v1=\"0\" v2=\"0.0\" v3=\"0\"/>",
                                         "")),
       "mesh: 3D/3dmodel.model: bad triangle"},
      {"indices count from the object's own vertices",
       pkg(model(tetra + "<object id=\"2\"><mesh><vertices><vertex x=\"1\" y=\"1\" z=\"1\"/></vertices>"
                         "<triangles><triangle v1=\"0\" v2=\"0\" v3=\"3\"/></triangles></mesh></object>",
                 item)),
       "mesh: 3D/3dmodel.model: bad triangle"},
      {"short transform", pkg(model(tetra, "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0\"/>")),
       "mesh: 3D/3dmodel.model: mesh: transform \"1 0 0 0 1 0 0 0 1 0 0\""},
      {"bad transform number",
       pkg(model(tetra + "<object id=\"2\"><components><component objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 "
                         "x\"/></components></object>",
                 item)),
       "mesh: 3D/3dmodel.model: mesh: transform \"1 0 0 0 1 0 0 0 1 0 0 x\""},
      {"no such object", pkg(model(tetra, "<item objectid=\"5\"/>")), "mesh: no object 5 in /3D/3dmodel.model"},
      {"no such part",
       pkg(model(tetra + "<object id=\"2\"><components><component p:path=\"/3D/other.model\" objectid=\"1\"/>"
                         "</components></object>",
                 "<item objectid=\"2\"/>")),
       "mesh: no object 1 in /3D/other.model"},
      {"bad part reached", pkg(model(tetra + "<object id=\"2\"><components><component p:path=\"/3D/x.model\" objectid=\"1\"/>"
                                         "</components></object>", "<item objectid=\"2\"/>"), {{"3D/x.MODEL", "<model"}}),
       "mesh: 3D/x.MODEL: XML syntax error on line 1: unclosed token"},
      {"root named by the relationships is missing",
       zipOf({{"_rels/.rels", rels("/3D/gone.model")}, {"3D/3dmodel.model", model(tetra, item)}}),
       "mesh: 3mf has no 3D/gone.model"},
      {"not finite", pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1\" y=\"NaN\" z=\"0\"/>", "")),
       "mesh: 3D/3dmodel.model: bad vertex"},
      {"infinite", pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"-inf\" y=\"1\" z=\"0\"/>", "")),
       "mesh: 3D/3dmodel.model: bad vertex"},
      {"infinite once scaled",
       pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1e306\" y=\"1\" z=\"0\"/>", "", "meter")),
       "mesh: 3D/3dmodel.model: bad vertex"},
      {"transform not finite", pkg(model(tetra, "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 nan\"/>")),
       "mesh: 3D/3dmodel.model: mesh: transform \"1 0 0 0 1 0 0 0 1 0 0 nan\""},
      {"transform infinite once scaled",
       pkg(model(tetra, "<item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 0 0 1e306\"/>", "meter")),
       "mesh: 3D/3dmodel.model: mesh: transform \"1 0 0 0 1 0 0 0 1 0 0 1e306\""},
      {"placed past the range of numbers by components",
       pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1e200\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/>"
                 "<vertex x=\"0\" y=\"0\" z=\"1\"/></vertices><triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles>"
                 "</mesh></object><object id=\"2\"><components><component objectid=\"1\" "
                 "transform=\"1e200 0 0 0 1 0 0 0 1 0 0 0\"/></components></object>",
                 "<item objectid=\"2\"/>")),
       "mesh: the transforms place a corner beyond the range of numbers"},
      {"placed past the range of numbers by the item",
       pkg(model("<object id=\"1\"><mesh><vertices><vertex x=\"1e200\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/>"
                 "<vertex x=\"0\" y=\"0\" z=\"1\"/></vertices><triangles><triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles>"
                 "</mesh></object>",
                 "<item objectid=\"1\" transform=\"1e200 0 0 0 1 0 0 0 1 0 0 0\"/>")),
       "mesh: the transforms place a corner beyond the range of numbers"},
      {"xml syntax", pkg("<model><resources><object id=\"1\"></resources></model>"),
       "mesh: 3D/3dmodel.model: XML syntax error on line 1: mismatched tag"},
      {"only the first .model check is by name",
       pkg(model(tetra, "")), "mesh: 3mf has nothing on its build plate"},
  };
  for (const Case& c : cases) {
    // Load3MF is used because it also applies the item's transform; the case placed out of range
    // by the item needs that step.
    auto r = Load3MF(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
  }
}

// Everything a reading gives, corners as exact bits, as one text to compare.
std::string described(const base::Result<std::vector<Item3MF>>& r) {
  // A refusal is described by its error text, so two readers that both refuse must also agree on
  // the wording and the line number.
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const Item3MF& it : *r) {
    out += fmt::format("item {} {:?} {}\n", it.Object, it.Name, fmt::join(it.Transform.M, " "));
    for (const Volume3MF& v : it.Volumes) {
      // A volume without paint prints "none", which keeps a null list apart from a list of empty
      // strings.
      out += fmt::format(" volume {} shape={} paint={}\n", v.ID, v.Shape,
                         v.Paint ? fmt::format("{}", fmt::join(*v.Paint, ",")) : "none");
      for (const Triangle& t : v.Mesh.Triangles) {
        // Hexadecimal floats lose no bits and show the sign of a zero, so -0 and 0 come out
        // different. Rounded decimals could hide a last-bit difference between the two number
        // parsers.
        for (const Vec3& c : t) out += fmt::format("  {:a} {:a} {:a}", c.X, c.Y, c.Z);
        out += "\n";
      }
    }
  }
  return out;
}

// Inside runs of vertices and triangles the common form of an element is read without
// expat; every other form must come out exactly as expat alone reads it: the same
// corners to the bit, the same paint, the same errors with the same line numbers.
TEST(ThreeMF, RunsReadInPlaceAgreeWithExpat) {
  // Wraps the given runs of vertices and triangles into a full document with one object and one
  // item. The text goes in unchecked, so a case can place anything inside a run.
  auto object = [](const std::string& vertices, const std::string& triangles) {
    return model("<object id=\"1\" name=\"o\"><mesh><vertices>" + vertices + "</vertices><triangles>" + triangles +
                     "</triangles></mesh></object>",
                 "<item objectid=\"1\"/>");
  };
  const std::string v3 = "<vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/>";
  const std::string t1 = "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>";
  // A grid of 2·k·k triangles, written with line breaks (CR LF where asked) inside and
  // between its tags, long enough that elements straddle the pieces it is read in.
  auto grid = [&](int k, const std::string& nl, const std::string& tail) {
    std::string v, t;
    for (int y = 0; y <= k; y++) {
      for (int x = 0; x <= k; x++) {
        // The spelling varies on purpose: double and single quotes, spaces around "=", and a line
        // break inside the tag for every third x. This mixes plain elements with unusual ones in
        // one long run.
        v += fmt::format("{}  <vertex x=\"{}.{}\"{}y='{}' z = \"-{}.5\" />", nl, x, y % 7, x % 3 ? " " : nl, y, x % 5);
      }
    }
    for (int y = 0; y < k; y++) {
      for (int x = 0; x < k; x++) {
        // A row has k + 1 vertices, so the one above a is a + k + 1. With k = 40, x = 2 and y = 1
        // the square is a = 43, b = 44, c = 85, d = 84, split along the line from a to c.
        int a = y * (k + 1) + x, b = a + 1, c = a + k + 2, d = a + k + 1;
        // Three of four squares carry a paint attribute that is present but empty, a form that
        // differs from leaving it out.
        t += fmt::format("{}<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/><triangle{}v1=\"{}\" v2=\"{}\" v3=\"{}\" paint_supports=\"{}\"/>",
                         nl, a, b, c, nl, a, c, d, x % 4 ? "" : "4C");
      }
    }
    std::string doc = object(v, t + tail);
    // The break that model puts after the XML declaration is a bare LF. For a CR LF document it
    // gets its CR here; for a plain LF document the loop condition fails at once and nothing
    // changes.
    for (size_t at = 0; (at = doc.find('\n', at)) != std::string::npos && nl == "\r\n"; at += 2) {
      if (at == 0 || doc[at - 1] != '\r') doc.insert(at, "\r");
    }
    return doc;
  };
  std::string utf16;
  for (char c : "\xEF\xBB\xBF" + object(v3, t1)) utf16 += {c, '\0'};
  struct Case {
    std::string name, doc;
  } cases[] = {
      {"plain", object(v3, t1)},
      {"comments and CDATA holding tags",
       object("<!-- <vertex x=\"9\" y=\"9\" z=\"9\"/> -->" + v3 + "<![CDATA[<vertex x=\"8\" y=\"8\" z=\"8\"/>]]>",
              "<!--<triangle v1=\"0\" v2=\"0\" v3=\"0\"/>-->" + t1)},
      {"references in values",
       object("<vertex x=\"&#49;\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"&#x31;\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"1\"/>",
              "<triangle v1=\"0\" v2=\"&#49;\" v3=\"2\"/>")},
      {"a tab in a value", object("<vertex x=\"1\t\" y=\"0\" z=\"0\"/>", "")},
      {"prefixes and single quotes",
       object("<m:vertex m:x='0' y = \"0\" z=\"0\"/><m:vertex x=\"1\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"1\" z=\"0\"/>",
              "<m:triangle m:v1=\"0\" v2=\"1\" v3=\"2\" m:paint_supports=\"8\"/>" + t1)},
      {"two prefixes of one name, the first wins",
       object("<vertex a:x=\"5\" x=\"1\" y=\"0\" z=\"0\"/>" + v3, "<triangle v1=\"0\" a:v1=\"1\" v2=\"2\" v3=\"3\"/>")},
      {"a duplicate attribute", object(v3 + "\n<vertex x=\"1\" x=\"2\" y=\"0\" z=\"0\"/>", t1)},
      {"a duplicate attribute of another name", object(v3, "<triangle v1=\"0\" v2=\"1\" v3=\"2\" a=\"1\" a=\"1\"/>")},
      {"elements written open and closed",
       object("<vertex x=\"0\" y=\"0\" z=\"0\"></vertex>" + v3, "<triangle v1=\"1\" v2=\"2\" v3=\"3\"></triangle>" + t1)},
      {"no space between attributes", object("<vertex x=\"0\"y=\"0\" z=\"0\"/>", "")},
      {"attribute defaults of a document type",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE model [<!ATTLIST vertex z CDATA \"7\">]>\n" +
           object("<vertex x=\"0\" y=\"0\"/><vertex x=\"1\" y=\"0\"/><vertex x=\"0\" y=\"1\"/>", t1).substr(39)},
      {"a byte outside ASCII", object("<vertex x=\"0\xC3\xA9\" y=\"0\" z=\"0\"/>", "")},
      {"bytes that are not UTF-8", object("<vertex x=\"0\" y=\"0\" z=\"0\xFF\"/>", "")},
      {"UTF-16", utf16},
      {"numbers in other forms",
       object("<vertex x=\"+1\" y=\"1e3\" z=\"-0\"/><vertex x=\".5\" y=\"2.\" z=\"1e-400\"/>"
              "<vertex x=\"123456789012345678\" y=\"0.1234567890123456789\" z=\"-1.5E+2\"/>",
              "<triangle v1=\"+0\" v2=\"001\" v3=\"2\"/><triangle v1=\"0\" v2=\"1\" v3=\"0000000000000000002\"/>")},
      {"a number too large", object("<vertex x=\"1e400\" y=\"0\" z=\"0\"/>", "")},
      {"an index too large", object(v3, "<triangle v1=\"0\" v2=\"1\" v3=\"99999999999999999999\"/>")},
      {"a missing coordinate", object("<vertex x=\"0\" y=\"0\"/>", "")},
      {"elements in the other run", object(v3 + t1, "<vertex x=\"0\" y=\"0\" z=\"0\"/>" + t1)},
      {"text in a run", object("junk" + v3, t1)},
      {"a grid", grid(40, "\n", "")},
      {"a grid with CR LF and a syntax error at its end", grid(40, "\r\n", "\r\n<triangle v1=\"0\" v2=\"1\" v3=\"2\">")},
      {"a grid with an index out of range at its end", grid(40, "\n", "<triangle v1=\"0\" v2=\"1\" v3=\"999999\"/>")},
      {"a cut document", object(v3, t1).substr(0, 300)},
  };
  for (const Case& c : cases) {
    std::string bytes = pkg(c.doc);
    // The expectation is the other reader's result and not a fixed text, so a case needs no
    // hand-written answer. It holds for refusals as well as for meshes.
    EXPECT_EQ(described(Read3MF(bytes)), described(read3MFByExpat(bytes))) << c.name;
  }
  // Some of these are refusals: the table holds both kinds.
  EXPECT_EQ(errorOf(Read3MF(pkg(cases[6].doc))), "mesh: 3D/3dmodel.model: XML syntax error on line 3: duplicate attribute");
  // The open triangle meets the end tag of its run.
  const std::string& crlf = cases[21].doc;
  // The expected line is counted from the document itself: one more than the line feeds before the
  // end tag. A CR LF pair counts once, since only the '\n' is counted.
  auto line = 1 + std::count(crlf.begin(), crlf.begin() + ptrdiff_t(crlf.find("</triangles>")), '\n');
  EXPECT_EQ(errorOf(Read3MF(pkg(crlf))),
            fmt::format("mesh: 3D/3dmodel.model: XML syntax error on line {}: mismatched tag", line));
  // Agreement alone would also hold if both readers refused the grid. This makes sure it is read,
  // with two triangles for each of the 40 * 40 squares.
  auto grid40 = Read3MF(pkg(cases[20].doc));
  ASSERT_TRUE(grid40) << grid40.error().text();
  EXPECT_EQ((*grid40)[0].Volumes[0].Mesh.Triangles.size(), 2u * 40 * 40);
}

// Package part names as other writers give them: the root found through the package
// relationships, names compared without regard to case.
TEST(ThreeMF, PartNamesFollowThePackagingRules) {
  // The object's name "t" serves as a mark below: finding it on the item shows that the intended
  // root was read.
  const std::string tetra = tetraObject("1", "t");
  const std::string item = "<item objectid=\"1\"/>";
  // The path is spelled "/3D/Objects/A.model", while the archive used with it has
  // "3d/objects/a.MODEL". The two differ in the case of both folders and file.
  const std::string viaOther = model("<object id=\"2\" name=\"joined\"><components><component p:path=\"/3D/Objects/A.model\" "
                                     "objectid=\"1\"/></components></object>",
                                     "<item objectid=\"2\" transform=\"1 0 0 0 1 0 0 0 1 5 0 0\"/>");
  // In the last case the usual root is broken XML, so it passes only if the relationships are
  // followed and that entry is not used as the root.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"root elsewhere", zipOf({{"_rels/.rels", rels("/3D/main.model")}, {"3D/main.model", model(tetra, item)}})},
      {"root elsewhere, relative target", zipOf({{"_rels/.rels", rels("3D/main.model")}, {"3D/main.model", model(tetra, item)}})},
      {"root named in other case", zipOf({{"_rels/.rels", rels("/3D/3dmodel.model")}, {"3d/3DModel.MODEL", model(tetra, item)}})},
      {"no relationships, root in other case", zipOf({{"3D/3DModel.model", model(tetra, item)}})},
      {"relationships in other case", zipOf({{"_RELS/.RELS", rels("/x.model")}, {"X.model", model(tetra, item)}})},
      {"relationships win over the usual name",
       zipOf({{"_rels/.rels", rels("/3D/main.model")}, {"3D/main.model", model(tetra, item)}, {"3D/3dmodel.model", "<broken"}})},
  };
  for (const Case& c : cases) {
    auto items = Read3MF(c.bytes);
    ASSERT_TRUE(items) << c.name << ": " << items.error().text();
    ASSERT_EQ(items->size(), 1u) << c.name;
    EXPECT_EQ((*items)[0].Name, "t") << c.name;
    ASSERT_EQ((*items)[0].Volumes.size(), 1u) << c.name;
    EXPECT_NEAR((*items)[0].Volumes[0].Mesh.Volume(), tetraVolume, 1e-12) << c.name;
  }
  // A component's path names its part in any case.
  auto m = Load3MF(pkg(viaOther, {{"3d/objects/a.MODEL", model(tetra, "")}}));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 1u);
  // The 5 comes from the item in the root, so the object from the other part has been joined to
  // the build correctly.
  EXPECT_EQ((*m)[0].Bounds().first, (Vec3{5, 0, 0}));
}

// What a load costs is bounded by what the build uses and makes.
TEST(ThreeMF, CostFollowsTheBuild) {
  // A grid object of 2·k·k triangles (a flat sheet: enough to weigh something).
  auto grid = [](const std::string& id, int k) {
    // The vertices go row by row with k + 1 in a row, the same layout as the grid of the agreement
    // test, but in the plain form of an element.
    std::string s = "<object id=\"" + id + "\"><mesh><vertices>";
    for (int y = 0; y <= k; y++) {
      for (int x = 0; x <= k; x++) s += fmt::format("<vertex x=\"{}\" y=\"{}\" z=\"{}\"/>", x, y, (x * y) % 3);
    }
    s += "</vertices><triangles>";
    for (int y = 0; y < k; y++) {
      for (int x = 0; x < k; x++) {
        int a = y * (k + 1) + x, b = a + 1, c = a + k + 2, d = a + k + 1;
        s += fmt::format("<triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/><triangle v1=\"{}\" v2=\"{}\" v3=\"{}\"/>", a, b, c, a, c, d);
      }
    }
    return s + "</triangles></mesh></object>";
  };

  // Parts no item reaches are never read: not even their syntax is looked at.
  auto lone = Load3MF(pkg(model(tetraObject("1"), "<item objectid=\"1\"/>"),
                          {{"3D/unused.model", "<model><resources><object id=\"1\"><mesh"}, {"3D/other.model", grid("1", 100)}}));
  ASSERT_TRUE(lone) << lone.error().text();
  EXPECT_EQ((*lone)[0].Triangles.size(), 4u);

  // Many items of one object: the joined mesh is built once, never beside its pieces.
  std::string items;
  // Twenty items share one stored object and differ only in their move along x, so the output is
  // twenty times what the file holds.
  for (int i = 0; i < 20; i++) items += fmt::format("<item objectid=\"7\" transform=\"1 0 0 0 1 0 0 0 1 {} 0 0\"/>", 80 * i);
  std::string many = pkg(model(grid("7", 70), items));
  {
    // The package is made before the measurement starts, so that building the text and the archive
    // does not count against the reader.
    testing::Peak peak;
    auto all = LoadNamed("many.3mf", many);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->Triangles.size(), 20u * 2 * 70 * 70);
    int64_t made = int64_t(all->Triangles.size() * sizeof(Triangle));
    // The result has 20 * 9800 = 196000 triangles. Holding separate pieces and the joined mesh
    // together would take about twice its size, so a quarter on top leaves room for the stored
    // object and buffers but not for a second copy.
    EXPECT_LT(peak.bytes(), made + made / 4) << "made " << made;
  }

  // A build that would pass the limit is refused before any item is made.
  std::string fanOut = "<object id=\"8\"><components>";
  // One use of object 8 places the 9800 triangles of object 7 a thousand times, which is 9.8
  // million.
  for (int i = 0; i < 1000; i++) fanOut += "<component objectid=\"7\"/>";
  fanOut += "</components></object>";
  std::string tooMany;
  // Five items would make 49 million triangles and still pass; the sixth brings 58.8 million, over
  // the limit of 50 million.
  for (int i = 0; i < 6; i++) tooMany += "<item objectid=\"8\"/>";
  tooMany = pkg(model(grid("7", 70) + fanOut, tooMany));
  {
    testing::Peak peak;
    EXPECT_EQ(errorOf(Load3MF(tooMany)), "mesh: more than 50000000 triangles");
    EXPECT_LT(peak.bytes(), 2 << 20);  // the object once (0.7 MB), never 6000 times
  }

  // Past the allowance for triangles kept unseen, objects no item uses cost nothing:
  // the part is read again for the used ones only, which come out the same.
  std::string mixed = pkg(model(grid("1", 100) + tetraObject("2", "used", {"4", "", "8"}) + grid("3", 100),
                                "<item objectid=\"2\" transform=\"2 0 0 0 2 0 0 0 2 1 1 1\"/>"));
  // Reads the package with the normal allowance first, as the reference that the second reading
  // has to match.
  auto whole = Read3MF(mixed);
  ASSERT_TRUE(whole) << whole.error().text();
  // Starts after the reference reading, so that only the reading with the small allowance is
  // measured.
  testing::Peak peak;
  // The first grid has 20000 triangles against an allowance of 1000, and it stands before the used
  // object. The build section comes after the objects, so what is needed is not yet known while
  // the grid goes by.
  auto again = read3MFKeeping(mixed, 1000);
  ASSERT_TRUE(again) << again.error().text();
  // At 0.7 MB for 9800 triangles, one unused grid would weigh about 1.4 MB, so staying under 200
  // KiB shows that neither grid was kept.
  EXPECT_LT(peak.bytes(), 200 << 10);
  ASSERT_EQ(again->size(), 1u);
  ASSERT_EQ((*again)[0].Volumes.size(), 1u);
  EXPECT_EQ((*again)[0].Volumes[0].Mesh.Triangles, (*whole)[0].Volumes[0].Mesh.Triangles);
  ASSERT_NE((*again)[0].Volumes[0].Paint, nullptr);
  // The paint must survive the second reading too, with the unpainted fourth triangle filled in as
  // an empty string.
  EXPECT_EQ(*(*again)[0].Volumes[0].Paint, (std::vector<std::string>{"4", "", "8", ""}));
}

// Sets the uncompressed size that the central directory states for an entry.
void claimSize(std::string& zip, const std::string& name, uint32_t size) {
  // Goes through the central directory headers by their signature. The local headers are left as
  // they are, and the archive is changed in place without growing, so offsets stay valid.
  for (size_t at = 0; (at = zip.find("PK\1\2", at)) != std::string::npos; at += 4) {
    // In such a header the name's length stands at byte 28 and the name itself at byte 46, after
    // the fixed fields. The uncompressed size is the four bytes at 24.
    uint16_t len;
    std::memcpy(&len, zip.data() + at + 28, 2);
    // The length limits the comparison to the header's own name, so an entry whose name merely
    // begins with the wanted one does not match.
    if (zip.compare(at + 46, len, name) == 0) std::memcpy(zip.data() + at + 24, &size, 4);
  }
}

TEST(ThreeMF, EntriesClaimingTooMuchAreRefused) {
  std::string root = model(tetraObject("1"), "<item objectid=\"1\"/>");
  std::string bytes = pkg(root, {{"Metadata/model_settings.config", settings("")}});
  // One byte more than the limit of 256 * 2^20 = 268435456. The real entry is tiny, so the refusal
  // can only come from the stated size.
  claimSize(bytes, "Metadata/model_settings.config", (256 << 20) + 1);
  EXPECT_EQ(errorOf(Read3MF(bytes)), "mesh: Metadata/model_settings.config inflates to more than 268435456 bytes");
}

// A damaged entry (its CRC does not match) is named as damaged by both readers, even
// when its bytes break the XML long before the end.
TEST(ThreeMF, ADamagedEntryIsNamedAsSuchByBothReaders) {
  std::string root = model(tetraObject("1"), "<item objectid=\"1\"/>");
  root.insert(root.find("<resources>"), "<broken <<");
  // The padding puts plenty of data after the broken tag. A CRC can be judged only once the whole
  // entry has been read, so a reader that stopped at the syntax error would report the wrong
  // cause.
  root += std::string(200000, ' ');
  std::string bytes = zipOf({{"3D/3dmodel.model", root}});
  for (const char* sig : {"PK\1\2", "PK\3\4"}) {
    // The CRC stands at byte 16 of a central directory header and at byte 14 of a local one. The
    // string_view compares the characters; comparing the pointers would not.
    const size_t crcAt = std::string_view(sig) == "PK\1\2" ? 16 : 14;
    // The same change is made in both headers, so they still agree with each other and only the
    // data fails to match. An XOR with a nonzero value is certain to alter the byte.
    for (size_t at = 0; (at = bytes.find(sig, at)) != std::string::npos; at += 4) bytes[at + crcAt] ^= 0x5a;
  }
  EXPECT_EQ(errorOf(Read3MF(bytes)), "mesh: 3D/3dmodel.model: zip: CRC error");
  EXPECT_EQ(errorOf(read3MFByExpat(bytes)), "mesh: 3D/3dmodel.model: zip: CRC error");
}

TEST(ThreeMF, LenientForms) {
  // A leading "/" on entry names, an empty root model part and a blank transform.
  std::string bytes = zipOf({{"/3D/3dmodel.model", model(tetraObject("1"), "<item objectid=\"1\" transform=\"  \"/>")},
                             {"/3D/empty.model", ""}});
  auto items = Read3MF(bytes);
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_EQ((*items)[0].Transform, Matrix{});
  // An empty root is read as a model without items, although an empty text is not valid XML. The
  // result is a success with an empty list.
  auto empty = Read3MF(zipOf({{"3D/3dmodel.model", ""}}));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST(ThreeMF, EscapeConfigValues) {
  // The value runs from the quote after value= to the last quote before "/>", and the quotes
  // between them become &quot;. For value=""" the value is a single quote and gives
  // value="&quot;". The other bytes stay, including a trailing "\r", and a line that does not fit
  // the pattern comes back unchanged.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  <metadata key=\"name\" value=\"a \"b\" c\"/>", "  <metadata key=\"name\" value=\"a &quot;b&quot; c\"/>"},
      {"<metadata key=\"n\" value=\"x\"/>\n<metadata value=\"\"\"/>\r",
       "<metadata key=\"n\" value=\"x\"/>\n<metadata value=\"&quot;\"/>\r"},
      // Two elements on the line, no space before value=, or no "/>": left alone.
      {"<metadata value=\"a\"b\"/><x/>", "<metadata value=\"a\"b\"/><x/>"},
      {"<metadata key=\"a\"value=\"b\"c\"/>", "<metadata key=\"a\"value=\"b\"c\"/>"},
      {"<metadata key=\"a\" value=\"b\"c\">", "<metadata key=\"a\" value=\"b\"c\">"},
      {"<metadatakey value=\"b\"c\"/>", "<metadatakey value=\"b\"c\"/>"},
      {"\n\n", "\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeConfigValues(c.in), c.out) << c.in;
}

TEST(ThreeMF, Matrices) {
  // An empty or blank text means the identity and not an error, the same as leaving the attribute
  // out.
  EXPECT_EQ(*parseMatrix(""), Matrix{});
  EXPECT_EQ(*parseMatrix(" \t\n"), Matrix{});
  // Thirteen numbers are refused just as eleven are in the error table. Extra numbers are not
  // ignored.
  EXPECT_EQ(errorOf(parseMatrix("1 2 3 4 5 6 7 8 9 10 11 12 13")),
            "mesh: transform \"1 2 3 4 5 6 7 8 9 10 11 12 13\"");
  // A quarter turn about z (row vectors) with a move, then a doubling with a move.
  Matrix a = *parseMatrix("0 1 0 -1 0 0 0 0 1 1 2 3");
  Matrix b = *parseMatrix("2 0 0 0 2 0 0 0 2 0 0 10");
  Vec3 p{1, 0, 0};
  // With row vectors, (1, 0, 0) picks the first row, (0, 1, 0), and the move (1, 2, 3) is added,
  // which gives (1, 3, 3).
  EXPECT_EQ(a.Apply(p), (Vec3{1, 3, 3}));
  // a.Then(b) applies a first and b second. The order matters when transforms are chained: an
  // inner component comes first, then the outer one.
  EXPECT_EQ(a.Then(b).Apply(p), b.Apply(a.Apply(p)));
  // The first move goes through the second transform: (1, 2, 3) doubles to (2, 4, 6), and adding
  // b's move of 10 along z gives (2, 4, 16).
  EXPECT_EQ(a.Then(b).Move(), (Vec3{2, 4, 16}));
}

TEST(ThreeMF, SampleFiles) {
  // Triangle counts and volumes of the consortium's samples, read with our reader; the
  // same figures from an outside reader are checked by the cross-check test.
  struct Case {
    // A count of 0 means that the number of triangles is not checked for that file; such a file
    // must still load and be watertight.
    const char* file;
    size_t triangles;
  } cases[] = {{"box.3mf", 12}, {"box_prod.3mf", 12}, {"cylinder.3mf", 0}, {"sphere.3mf", 0}};
  for (const Case& c : cases) {
    std::ifstream in(std::string(TARVO_TESTDATA) + "/3mf/" + c.file, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened leaves the stream empty, and the load below then fails with the
    // file's name in the message.
    ss << in.rdbuf();
    auto m = LoadNamed(c.file, ss.str());
    ASSERT_TRUE(m) << c.file << ": " << m.error().text();
    if (c.triangles) {
      EXPECT_EQ(m->Triangles.size(), c.triangles) << c.file;
    }
    EXPECT_TRUE(m->Info().Watertight) << c.file;
  }
}

}  // namespace
}  // namespace tarvo::mesh
