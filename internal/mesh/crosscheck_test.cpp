// Our readers and writer against outside readers of the same files: lib3mf for the
// 3MF samples, assimp and admesh for STL files we write. Linked only into this test.
#include <Model/COM/NMR_DLLInterfaces.h>
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/mesh/mesh.h"
#include "internal/testkit/testkit.h"

namespace tarvo::mesh {
namespace {

using testkit::readFile;

// Sums up a mesh as triangle count, volume and bounding box, so two readers can be compared even
// if they list triangles in a different order.
struct Figures {
  size_t triangles = 0;
  double volume = 0;
  // An inverted box, so the first point added sets both corners.
  Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};

  void add(Vec3 a, Vec3 b, Vec3 c) {
    triangles++;
    // The signed volume of the tetrahedron from the origin to the triangle; corners (1,0,0),
    // (0,1,0), (0,0,1) give 1/6. Over a closed mesh the parts outside cancel, leaving the enclosed
    // volume. Reversing the corner order flips the sign.
    volume += a.Dot(b.Cross(c)) / 6;
    for (Vec3 p : {a, b, c}) {
      lo = {std::min(lo.X, p.X), std::min(lo.Y, p.Y), std::min(lo.Z, p.Z)};
      hi = {std::max(hi.X, p.X), std::max(hi.Y, p.Y), std::max(hi.Z, p.Z)};
    }
  }
};

// Kept out of line: inlined into the loop below, g++ 12.2 at -O2 dropped the narrowing
// of two of the three coordinates.
[[gnu::noinline]] double narrow(double v) { return float(v); }

Figures figuresOf(const Mesh& m) {
  Figures f;
  for (const Triangle& t : m.Triangles) f.add(t[0], t[1], t[2]);
  return f;
}

// The volume may differ by a relative part plus a small fixed one that keeps the check usable near
// zero: for a volume of 1000 the allowance is about 0.01.
void expectSame(const Figures& ours, const Figures& theirs, const std::string& what) {
  EXPECT_EQ(ours.triangles, theirs.triangles) << what;
  // The outside readers hold single-precision coordinates.
  EXPECT_NEAR(ours.volume, theirs.volume, 1e-5 * std::abs(theirs.volume) + 1e-6) << what;
  for (auto [a, b] : {std::pair{ours.lo, theirs.lo}, std::pair{ours.hi, theirs.hi}}) {
    EXPECT_NEAR(a.X, b.X, 1e-4) << what;
    EXPECT_NEAR(a.Y, b.Y, 1e-4) << what;
    EXPECT_NEAR(a.Z, b.Z, 1e-4) << what;
  }
}

// ---- lib3mf ----

using namespace NMR;

// A 3×4 transform (rows give x', y', z'; the last column is the move).
struct Affine {
  double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  static Affine of(const MODELTRANSFORM& t) {
    Affine a;
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 4; j++) a.m[i][j] = t.m_fFields[i][j];
    }
    return a;
  }
  Vec3 apply(Vec3 p) const {
    double v[3];
    for (int i = 0; i < 3; i++) v[i] = m[i][0] * p.X + m[i][1] * p.Y + m[i][2] * p.Z + m[i][3];
    return {v[0], v[1], v[2]};
  }
  // This applied first, then outer.
  Affine then(const Affine& outer) const {
    Affine r;
    for (int i = 0; i < 3; i++) {
      for (int j = 0; j < 4; j++) {
        // The move of the result is outer's move plus outer's 3×3 part applied to this move. If
        // this moves x by 1 and outer doubles and then moves x by 5, the result moves x by 5 + 2·1
        // = 7.
        double s = j == 3 ? outer.m[i][3] : 0;
        for (int k = 0; k < 3; k++) s += outer.m[i][k] * m[k][j];
        r.m[i][j] = s;
      }
    }
    return r;
  }
};

// Adds an object's triangles to f, with a carrying the object's coordinates to those of the build.
// Components are followed recursively, so nested assemblies are flattened. It returns void because
// ASSERT needs that, which is why the figures go out through f.
void walk(PLib3MFModelObjectResource* obj, const Affine& a, Figures& f) {
  BOOL isMesh = false, isComponents = false;
  ASSERT_EQ(lib3mf_object_ismeshobject(obj, &isMesh), 0);
  ASSERT_EQ(lib3mf_object_iscomponentsobject(obj, &isComponents), 0);
  if (isMesh) {
    DWORD nv = 0, nt = 0;
    ASSERT_EQ(lib3mf_meshobject_getvertexcount(obj, &nv), 0);
    ASSERT_EQ(lib3mf_meshobject_gettrianglecount(obj, &nt), 0);
    std::vector<MODELMESHVERTEX> v(nv);
    std::vector<MODELMESHTRIANGLE> t(nt);
    // An empty vector's data() may be null, so lib3mf is not asked to fill a buffer of no
    // elements.
    if (nv) {
      ASSERT_EQ(lib3mf_meshobject_getvertices(obj, v.data(), nv, nullptr), 0);
    }
    if (nt) {
      ASSERT_EQ(lib3mf_meshobject_gettriangleindices(obj, t.data(), nt, nullptr), 0);
    }
    // Moves each corner as it is used; the coordinates are widened to double first, so the
    // transform adds no single-precision rounding.
    auto corner = [&](DWORD i) {
      const float* p = v[i].m_fPosition;
      return a.apply({p[0], p[1], p[2]});
    };
    for (const MODELMESHTRIANGLE& tri : t) f.add(corner(tri.m_nIndices[0]), corner(tri.m_nIndices[1]), corner(tri.m_nIndices[2]));
  }
  if (isComponents) {
    DWORD n = 0;
    ASSERT_EQ(lib3mf_componentsobject_getcomponentcount(obj, &n), 0);
    for (DWORD i = 0; i < n; i++) {
      PLib3MFModelComponent* c = nullptr;
      PLib3MFModelObjectResource* child = nullptr;
      MODELTRANSFORM t;
      ASSERT_EQ(lib3mf_componentsobject_getcomponent(obj, i, &c), 0);
      ASSERT_EQ(lib3mf_component_getobjectresource(c, &child), 0);
      ASSERT_EQ(lib3mf_component_gettransform(c, &t), 0);
      // The component's own transform comes first, then everything above it. The other order would
      // go wrong as soon as a parent turns or scales.
      walk(child, Affine::of(t).then(a), f);
      // The handles are given back only after the walk below has finished with the child.
      lib3mf_release(child);
      lib3mf_release(c);
    }
  }
}

// Takes the bytes by value because the reader wants a non-const pointer. The checks are EXPECT,
// since ASSERT cannot be used in a function that returns a value.
Figures lib3mfFigures(std::string bytes) {
  Figures f;
  PLib3MFModel* model = nullptr;
  PLib3MFModelReader* reader = nullptr;
  PLib3MFModelBuildItemIterator* items = nullptr;
  EXPECT_EQ(lib3mf_createmodel(&model), 0);
  EXPECT_EQ(lib3mf_model_queryreader(model, "3mf", &reader), 0);
  EXPECT_EQ(lib3mf_reader_readfrombuffer(reader, reinterpret_cast<BYTE*>(bytes.data()), bytes.size()), 0);
  EXPECT_EQ(lib3mf_model_getbuilditems(model, &items), 0);
  BOOL more = false;
  // Ends when lib3mf reports no further item, and also when the call itself fails, so an error
  // cannot loop forever.
  while (lib3mf_builditemiterator_movenext(items, &more) == 0 && more) {
    PLib3MFModelBuildItem* item = nullptr;
    PLib3MFModelObjectResource* obj = nullptr;
    MODELTRANSFORM t;
    EXPECT_EQ(lib3mf_builditemiterator_getcurrent(items, &item), 0);
    EXPECT_EQ(lib3mf_builditem_getobjectresource(item, &obj), 0);
    EXPECT_EQ(lib3mf_builditem_getobjecttransform(item, &t), 0);
    // The build item's transform is the outermost one, so the walk starts with it.
    walk(obj, Affine::of(t), f);
    lib3mf_release(obj);
    lib3mf_release(item);
  }
  lib3mf_release(items);
  lib3mf_release(reader);
  lib3mf_release(model);
  return f;
}

const char* samples[] = {"box.3mf",   "box_prod.3mf", "cube_gears.3mf", "cylinder.3mf", "heartgears.3mf",
                         "rhombicuboctahedron_color.3mf", "sphere.3mf", "torus.3mf"};

TEST(CrossCheck, SampleFilesAgreeWithLib3mf) {
  for (const char* name : samples) {
    std::string bytes = readFile(std::string(TARVO_TESTDATA) + "/3mf/" + name);
    auto ours = LoadNamed(name, bytes);
    ASSERT_TRUE(ours) << name << ": " << ours.error().text();
    Figures theirs = lib3mfFigures(bytes);
    // Without triangles on their side the comparison would say nothing about our reader.
    ASSERT_GT(theirs.triangles, 0u) << name;
    expectSame(figuresOf(*ours), theirs, name);
  }
}

// ---- STL through assimp and admesh ----

Figures assimpFigures(const std::string& path, std::vector<Triangle>* corners) {
  Figures f;
  // With no post-processing flags assimp is not asked to join or reorder anything, which the exact
  // corner comparison in the test relies on.
  const aiScene* scene = aiImportFile(path.c_str(), 0);
  EXPECT_NE(scene, nullptr) << aiGetErrorString();
  // EXPECT does not stop the function, so a null scene has to be turned away here before it is
  // used.
  if (!scene) return f;
  for (unsigned mi = 0; mi < scene->mNumMeshes; mi++) {
    const aiMesh* m = scene->mMeshes[mi];
    for (unsigned fi = 0; fi < m->mNumFaces; fi++) {
      const aiFace& face = m->mFaces[fi];
      EXPECT_EQ(face.mNumIndices, 3u);
      Vec3 p[3];
      for (int k = 0; k < 3; k++) {
        const aiVector3D& v = m->mVertices[face.mIndices[k]];
        p[k] = {v.x, v.y, v.z};
      }
      f.add(p[0], p[1], p[2]);
      // Kept in the order read, since the caller compares this list with ours triangle by
      // triangle.
      corners->push_back(Triangle{p[0], p[1], p[2]});
    }
  }
  // The scene and its arrays belong to assimp; by now everything needed has been copied out.
  aiReleaseImport(scene);
  return f;
}

// admesh prints the facet count, the box and the volume of what it read.
Figures admeshFigures(const std::string& path) {
  Figures f;
  // Error output is joined to the normal output, so a failing run shows admesh's message in the
  // test report.
  FILE* p = popen(("admesh '" + path + "' 2>&1").c_str(), "r");
  EXPECT_NE(p, nullptr) << "admesh is needed for this test";
  if (!p) return f;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  // Finds the key, skips to the next digit or minus sign and lets stod stop where the number ends:
  // "Min X = -1.5, Max" gives -1.5. The first place the key appears in the output is the one used.
  auto number = [&](const std::string& key) -> double {
    size_t at = out.find(key);
    EXPECT_NE(at, std::string::npos) << key << " missing in\n" << out;
    if (at == std::string::npos) return NAN;
    at = out.find_first_of("-0123456789", at + key.size());
    return std::stod(out.substr(at, 32));
  };
  f.triangles = size_t(number("Number of facets"));
  f.lo = {number("Min X ="), number("Min Y ="), number("Min Z =")};
  f.hi = {number("Max X ="), number("Max Y ="), number("Max Z =")};
  // The spaces before the colon are part of the search text and must match what admesh prints.
  f.volume = number("Volume   :");
  return f;
}

// Writes each mesh as a binary STL, reads it back with our own reader, then has assimp and admesh
// read the same file. The outside figures are held against the mesh read back, not the original,
// so the narrowing to single precision is not counted as a difference.
TEST(CrossCheck, WrittenSTLReadsTheSameOutside) {
  std::filesystem::path dir = std::filesystem::path(TARVO_BINARY_DIR) / "mesh-crosscheck";
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, Mesh>> meshes;
  meshes.push_back({"box", Box({-1.5, 2, 0.25}, {10, 20.5, 30})});
  for (const char* name : {"sphere.3mf", "cube_gears.3mf", "torus.3mf"}) {
    auto m = LoadNamed(name, readFile(std::string(TARVO_TESTDATA) + "/3mf/" + name));
    ASSERT_TRUE(m);
    meshes.push_back({name, *m});
  }
  for (const auto& [name, m] : meshes) {
    std::string path = (dir / (name + ".stl")).string();
    std::string bytes;
    ASSERT_TRUE(WriteBinary(m, [&](std::string_view b) {
      // assign replaces what was there, so this counts on the writer handing over the whole file
      // in one call.
      bytes.assign(b);
      return base::ok();
    }));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the outside readers open it.
    std::ofstream(path, std::ios::binary) << bytes;
    auto back = Load(bytes);
    ASSERT_TRUE(back) << name;
    // Read back: every corner is the original narrowed to single precision.
    ASSERT_EQ(back->Triangles.size(), m.Triangles.size());
    for (size_t i = 0; i < m.Triangles.size(); i++) {
      for (int k = 0; k < 3; k++) {
        const Vec3& a = m.Triangles[i][k];
        Vec3 narrowed{narrow(a.X), narrow(a.Y), narrow(a.Z)};
        // Exact comparison is right here, as both sides have been narrowed the same way. ASSERT
        // stops at the first difference instead of reporting thousands.
        ASSERT_EQ(back->Triangles[i][k], narrowed) << name << " " << i;
      }
    }
    std::vector<Triangle> theirCorners;
    Figures viaAssimp = assimpFigures(path, &theirCorners);
    expectSame(figuresOf(*back), viaAssimp, name + " (assimp)");
    // Exact again: both readers take the same single-precision values from the file, and widening
    // them to double loses nothing.
    EXPECT_EQ(theirCorners, back->Triangles) << name;
    Figures viaAdmesh = admeshFigures(path);
    EXPECT_EQ(viaAdmesh.triangles, back->Triangles.size()) << name;
    for (auto [a, b] : {std::pair{viaAdmesh.lo, figuresOf(*back).lo}, std::pair{viaAdmesh.hi, figuresOf(*back).hi}}) {
      EXPECT_NEAR(a.X, b.X, 1e-5) << name;
      EXPECT_NEAR(a.Y, b.Y, 1e-5) << name;
      EXPECT_NEAR(a.Z, b.Z, 1e-5) << name;
    }
    // admesh's volume is of the closed shapes it repairs to; ours of the triangles.
    if (back->Info().Watertight) {
      EXPECT_NEAR(viaAdmesh.volume, back->Volume(), 1e-5 * std::abs(back->Volume()) + 1e-5) << name;
    }
  }
}

}  // namespace
}  // namespace tarvo::mesh
