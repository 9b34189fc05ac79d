// The project writer's model read by lib3mf, an outside 3MF reader. Linked only here.
#include <Model/COM/NMR_DLLInterfaces.h>
#include <gtest/gtest.h>

#include "internal/slicer/archive.h"
#include "internal/slicer/project.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

using namespace NMR;

// Writes two objects, one with a modifier volume and one with a painted triangle, then counts what
// lib3mf finds: warnings, objects with their triangles, and build items.
TEST(CrossCheck, ProjectReadsInLib3mf) {
  testkit::TempDir dir;
  std::string a = (dir / "box.3mf").string(), b = (dir / "sphere.3mf").string();
  testkit::writeFile(a, testkit::readFile(std::string(TARVO_TESTDATA) + "/box.3mf"));
  testkit::writeFile(b, testkit::readFile(std::string(TARVO_TESTDATA) + "/sphere.3mf"));
  auto sphere = mesh::LoadNamed("sphere.3mf", testkit::readFile(b));
  ASSERT_TRUE(sphere);
  // One value per triangle of the sphere. Only the first is set, so exactly one warning is
  // expected further down.
  std::vector<mesh::Paint> paint(sphere->Triangles.size(), 0);
  paint[0] = 1;
  Volumes vols;
  // The extra volume gives the box's file a second mesh, which is why it is written as two meshes
  // and an object that joins them.
  vols[a] = {{kModifierPart, "m", mesh::Box({0, 0, 0}, {1, 1, 1}), Preset()}};
  auto out = dir / "objects.3mf";
  auto st = writeObjects(out, {a, b}, {}, {{b, paint}}, vols, true);
  ASSERT_TRUE(st) << st.error().text();

  std::string bytes = testkit::readFile(out);
  PLib3MFModel* model = nullptr;
  PLib3MFModelReader* reader = nullptr;
  ASSERT_EQ(lib3mf_createmodel(&model), 0);
  ASSERT_EQ(lib3mf_model_queryreader(model, "3mf", &reader), 0);
  ASSERT_EQ(lib3mf_reader_readfrombuffer(reader, reinterpret_cast<BYTE*>(bytes.data()), bytes.size()), 0);
  DWORD warnings = 0;  // one per painted triangle
  ASSERT_EQ(lib3mf_reader_getwarningcount(reader, &warnings), 0);
  EXPECT_EQ(warnings, 1u);
  for (DWORD i = 0; i < warnings; i++) {
    DWORD code = 0;
    char text[512] = {};
    ULONG need = 0;
    ASSERT_EQ(lib3mf_reader_getwarningutf8(reader, i, &code, text, sizeof text, &need), 0);
    // The one attribute outside the core: Bambu Studio's support paint on a triangle.
    EXPECT_EQ(code, 32935u) << "lib3mf warns: " << text;
  }

  // Each written object with its triangle count, and the build.
  std::vector<std::pair<DWORD, DWORD>> objects;  // id, triangles (components: 0)
  PLib3MFModelResourceIterator* it = nullptr;
  ASSERT_EQ(lib3mf_model_getobjects(model, &it), 0);
  BOOL more = false;
  // A nonzero result ends the loop as well as the end of the list, so a failing iterator cannot
  // spin.
  while (lib3mf_resourceiterator_movenext(it, &more) == 0 && more) {
    PLib3MFModelResource* res = nullptr;
    ASSERT_EQ(lib3mf_resourceiterator_getcurrent(it, &res), 0);
    DWORD id = 0, tris = 0;
    BOOL isMesh = false;
    ASSERT_EQ(lib3mf_resource_getresourceid(res, &id), 0);
    ASSERT_EQ(lib3mf_object_ismeshobject(res, &isMesh), 0);
    // The triangle count is asked of mesh objects only; the joining object keeps 0.
    if (isMesh) {
      ASSERT_EQ(lib3mf_meshobject_gettrianglecount(res, &tris), 0);
    }
    objects.push_back({id, tris});
    // Each object fetched from the iterator is a reference of its own and is given back here.
    lib3mf_release(res);
  }
  lib3mf_release(it);
  auto box = mesh::LoadNamed("box.3mf", testkit::readFile(a));
  ASSERT_TRUE(box);
  // The box is object 1, its modifier object 2 with 12 triangles (two on each of six faces),
  // object 3 joins them, and the sphere is object 4.
  EXPECT_EQ(objects, (std::vector<std::pair<DWORD, DWORD>>{
                         {1, DWORD(box->Triangles.size())}, {2, 12}, {3, 0}, {4, DWORD(sphere->Triangles.size())}}));
  DWORD items = 0;
  PLib3MFModelBuildItemIterator* bi = nullptr;
  ASSERT_EQ(lib3mf_model_getbuilditems(model, &bi), 0);
  while (lib3mf_builditemiterator_movenext(bi, &more) == 0 && more) items++;
  lib3mf_release(bi);
  // One item for each input file: the modifier is placed through object 3 and has no item of its
  // own.
  EXPECT_EQ(items, 2u);
  lib3mf_release(reader);
  lib3mf_release(model);
}

}  // namespace
}  // namespace tarvo::slicer
