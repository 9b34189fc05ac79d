/*
 * Writes meshes as binary STL files into a temporary folder, has writeObjects build a project from
 * them and reads the package's entries back as text. The expectations are largely exact strings,
 * so a change of attribute order, id numbering or number format fails here even where the XML
 * would mean the same. The large case also hands the package to Python, which must be on the PATH,
 * and to mesh::Load3MF, so that the writer is measured by readers that know nothing of those
 * strings.
 */
#include "internal/slicer/project.h"

#include <gtest/gtest.h>

#include "internal/slicer/archive.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

namespace fs = std::filesystem;

// Appends each piece the callback gets, so it does not matter in how many pieces the writer
// delivers the file.
std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// A package that does not open or an entry that is missing records a failure and yields an empty
// string. The test goes on from there, since gtest's ASSERT macros cannot be used in a function
// that returns a value.
std::string entryOf(const fs::path& file, std::string_view name) {
  std::string bytes = testkit::readFile(file);
  auto a = Archive::open(bytes);
  EXPECT_TRUE(a) << a.error().text();
  if (!a) return "";
  auto e = entry(*a, name);
  EXPECT_TRUE(e) << name;
  return e.value_or("");
}

// Tab, line feed and carriage return must become references: an XML parser turns the bare
// characters into spaces inside an attribute.
TEST(XmlText, Escapes) {
  EXPECT_EQ(xmlText("A&B \"q\" 'a' <t>\t\n\r"), "A&amp;B &#34;q&#34; &#39;a&#39; &lt;t&gt;&#x9;&#xA;&#xD;");
  // The literal is split after \xff because the b that follows would be read as a further hex
  // digit. The stray byte and U+0001 each become one U+FFFD, while the é stays.
  EXPECT_EQ(xmlText(std::string("a\xff") + "b\x01 é"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD é");
  EXPECT_EQ(g9(0.1), "0.1");
  EXPECT_EQ(g9(1e-7), "1e-07");
  EXPECT_EQ(g9(123.456789012), "123.456789");
}

// Ids are given in writing order: the mesh of the first input is 1, its two volumes are 2 and 3,
// and the object joining them is 4. The second input has no volumes, so its mesh, 5, is itself the
// object to build.
TEST(WriteObjects, NumbersPaintAndPlate) {
  testkit::TempDir dir;
  std::string a = (dir / "A&B.stl").string(), b = (dir / "b.stl").string();
  testkit::writeFile(a, stlOf(mesh::Box({0, 0, 0}, {10, 10, 10})));
  testkit::writeFile(b, stlOf(mesh::Box({0, 0, 0}, {0.1, 1e-7, 2})));
  Preset over;
  // A list is written as its first entry, here 3, and the bare number 5 below as an empty value;
  // the settings string further down pins both.
  over.put("wall_loops", nlohmann::json::array({"3", "4"}));
  over.put("brim_width", nlohmann::json(5));
  // One value for each triangle: six faces of two triangles make 12.
  std::vector<mesh::Paint> paint(12, 0);
  paint[1] = 1;
  paint[2] = 2;
  Volumes vols;
  // Volumes, overrides and paint are all keyed by the input's full path, exactly as it stands in
  // the list of inputs.
  vols[a] = {{kSupportEnforcer, "up", mesh::Box({1, 1, 1}, {2, 2, 2}), Preset()},
             {kNegativePart, "hole", mesh::Box({3, 3, 3}, {4, 4, 4}), over}};
  auto out = dir / "objects.3mf";
  auto st = writeObjects(out, {a, b}, {{a, over}}, {{a, paint}}, vols, true);
  ASSERT_TRUE(st) << st.error().text();

  std::string model = entryOf(out, "3D/3dmodel.model");
  EXPECT_TRUE(model.starts_with(
      R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources><object id="1" type="model" name="A&amp;B.stl"><mesh><vertices>)"));
  EXPECT_NE(model.find(R"(<object id="4" type="model" name="A&amp;B.stl"><components><component objectid="1"/><component objectid="2"/><component objectid="3"/></components></object><object id="5" type="model" name="b.stl">)"),
            std::string::npos);
  EXPECT_TRUE(model.ends_with(R"(</resources><build><item objectid="4"/><item objectid="5"/></build></model>)"));
  // STL corners are single precision: written with nine digits they keep their exact value.
  EXPECT_NE(model.find(R"(<vertex x="0.100000001" y="1.00000001e-07" z="2"/>)"), std::string::npos);
  // Paint on the second and third triangles only; a box has 8 corners.
  size_t first = model.find("<object id=\"1\"");
  // Cut down to the first object, as the other meshes have vertices too. The STL repeats the
  // corners, 12 times 3 or 36 in all, and the count of 8 shows that equal ones were merged.
  std::string one = model.substr(first, model.find("</object>", first) - first);
  size_t vertices = 0;
  for (size_t at = one.find("<vertex "); at != std::string::npos; at = one.find("<vertex ", at + 1)) vertices++;
  EXPECT_EQ(vertices, 8u);
  EXPECT_NE(one.find(R"(paint_supports="4"/>)"), std::string::npos);
  EXPECT_NE(one.find(R"(paint_supports="8"/>)"), std::string::npos);
  size_t painted = 0;
  for (size_t at = one.find("paint_supports"); at != std::string::npos; at = one.find("paint_supports", at + 1)) painted++;
  EXPECT_EQ(painted, 2u);

  std::string settings = entryOf(out, "Metadata/model_settings.config");
  // The plate names the built objects 4 and 5, not the meshes 1 to 3. The override shows twice
  // because it was given both to the input and to its second volume.
  EXPECT_EQ(settings,
            R"(<?xml version="1.0" encoding="UTF-8"?><config>)"
            R"(<object id="4"><metadata key="name" value="A&amp;B.stl"/><metadata key="brim_width" value=""/><metadata key="wall_loops" value="3"/>)"
            R"(<part id="1" subtype="normal_part"><metadata key="name" value="A&amp;B.stl"/></part>)"
            R"(<part id="2" subtype="support_enforcer"><metadata key="name" value="up"/></part>)"
            R"(<part id="3" subtype="negative_part"><metadata key="name" value="hole"/><metadata key="brim_width" value=""/><metadata key="wall_loops" value="3"/></part></object>)"
            R"(<object id="5"><metadata key="name" value="b.stl"/><part id="5" subtype="normal_part"><metadata key="name" value="b.stl"/></part></object>)"
            R"(<plate><metadata key="plater_id" value="1"/><metadata key="plater_name" value=""/><metadata key="locked" value="false"/>)"
            R"(<model_instance><metadata key="object_id" value="4"/><metadata key="instance_id" value="0"/></model_instance>)"
            R"(<model_instance><metadata key="object_id" value="5"/><metadata key="instance_id" value="0"/></model_instance>)"
            R"(</plate></config>)");

  // A second reader of the whole package: Python's zipfile and XML parser.
  auto r = testkit::runProcess(
      {"/usr/bin/env", "python3", "-c",
       "import sys, zipfile, xml.etree.ElementTree as ET\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "print(z.namelist())\n"
       "ns = '{http://schemas.microsoft.com/3dmanufacturing/core/2015/02}'\n"
       "m = ET.fromstring(z.read('3D/3dmodel.model'))\n"
       "print([(o.get('id'), o.get('name'), len(o.findall(f'.//{ns}triangle'))) for o in m.iter(ns + 'object')])\n"
       "ET.fromstring(z.read('[Content_Types].xml')); ET.fromstring(z.read('_rels/.rels'))\n"
       "c = ET.fromstring(z.read('Metadata/model_settings.config'))\n"
       "print([p.get('subtype') for p in c.iter('part')])",
       out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Object 4 counts no triangles because it holds only references to its components.
  EXPECT_EQ(r.out,
            "['[Content_Types].xml', '_rels/.rels', '3D/3dmodel.model', 'Metadata/model_settings.config']\n"
            "[('1', 'A&B.stl', 12), ('2', 'up', 12), ('3', 'hole', 12), ('4', 'A&B.stl', 0), ('5', 'b.stl', 12)]\n"
            "['normal_part', 'support_enforcer', 'negative_part', 'normal_part']\n");

  // Our own mesh reader takes the model back: the normal parts only.
  auto meshes = mesh::Load3MF(testkit::readFile(out));
  ASSERT_TRUE(meshes) << meshes.error().text();
  EXPECT_EQ(meshes->size(), 2u);
}

// A paint list must match the triangle count exactly, and the message names the file without its
// folder. For the STEP file just the refusal is checked, not its wording.
TEST(WriteObjects, Refusals) {
  testkit::TempDir dir;
  std::string a = (dir / "a.stl").string();
  testkit::writeFile(a, stlOf(mesh::Box({0, 0, 0}, {1, 1, 1})));
  auto st = writeObjects(dir / "o.3mf", {a}, {}, {{a, std::vector<mesh::Paint>(11, 0)}}, {}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "slicer: a.stl has 12 triangles and supports painted on 11");
  testkit::writeFile(dir / "a.step", "x");
  st = writeObjects(dir / "o.3mf", {(dir / "a.step").string()}, {}, {}, {}, false);
  ASSERT_FALSE(st);
  // Without placed parts there is no plate.
  st = writeObjects(dir / "o.3mf", {a}, {}, {}, {}, false);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(entryOf(dir / "o.3mf", "Metadata/model_settings.config").find("<plate>"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::slicer
