// Reading a mesh of about a million triangles in each format, side by side with assimp
// and admesh reading the same bytes, and with plain copies of those bytes.
//
//   build/internal/mesh/tarvo_mesh_bench [--benchmark_filter=...]
//
// The files are made once per run in $TMPDIR (or /tmp)/tarvo-mesh-bench.
#include <admesh/stl.h>
#include <assimp/cimport.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "internal/mesh/big.h"
#include "internal/mesh/mesh.h"

namespace {

using tarvo::mesh::Mesh;
using tarvo::mesh::Vec3;

constexpr int ringSteps = 1000, tubeSteps = 500;  // 1,000,000 triangles, 500,000 corners

Vec3 torusPoint(int i, int j) {
  double u = 2 * std::numbers::pi * (i % ringSteps) / ringSteps;
  double v = 2 * std::numbers::pi * (j % tubeSteps) / tubeSteps;
  double r = 30 + 10 * std::cos(v);
  return {r * std::cos(u) + 50, r * std::sin(u) + 50, 10 * std::sin(v) + 10};
}

int torusIndex(int i, int j) { return (i % ringSteps) * tubeSteps + (j % tubeSteps); }

struct Files {
  std::filesystem::path dir;
  std::string binary, ascii, obj, threemf;  // the bytes of each file
  size_t triangles = 0;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s(std::filesystem::file_size(p), '\0');
  in.read(s.data(), std::streamsize(s.size()));
  return s;
}

void writeFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

const Files& files() {
  static const Files f = [] {
    Files out;
    const char* tmp = std::getenv("TMPDIR");
    out.dir = std::filesystem::path(tmp ? tmp : "/tmp") / "tarvo-mesh-bench";
    std::filesystem::create_directories(out.dir);

    Mesh m;
    m.Triangles.reserve(size_t(2) * ringSteps * tubeSteps);
    for (int i = 0; i < ringSteps; i++) {
      for (int j = 0; j < tubeSteps; j++) {
        Vec3 a = torusPoint(i, j), b = torusPoint(i + 1, j), c = torusPoint(i + 1, j + 1), d = torusPoint(i, j + 1);
        m.Triangles.push_back({a, b, c});
        m.Triangles.push_back({a, c, d});
      }
    }
    out.triangles = m.Triangles.size();

    (void)tarvo::mesh::WriteBinary(m, [&](std::string_view b) {
      out.binary.assign(b);
      return tarvo::base::ok();
    });

    fmt::memory_buffer a;
    fmt::format_to(std::back_inserter(a), "solid torus\n");
    for (const auto& t : m.Triangles) {
      Vec3 n = t.Normal();
      fmt::format_to(std::back_inserter(a), "  facet normal {:e} {:e} {:e}\n    outer loop\n", n.X, n.Y, n.Z);
      for (const Vec3& p : t) fmt::format_to(std::back_inserter(a), "      vertex {:e} {:e} {:e}\n", p.X, p.Y, p.Z);
      fmt::format_to(std::back_inserter(a), "    endloop\n  endfacet\n");
    }
    fmt::format_to(std::back_inserter(a), "endsolid torus\n");
    out.ascii.assign(a.data(), a.size());

    fmt::memory_buffer o, model;
    fmt::format_to(std::back_inserter(model),
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xml:lang=\"en-US\" "
                   "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n <resources>\n"
                   "  <object id=\"1\" name=\"torus\" type=\"model\">\n   <mesh>\n    <vertices>\n");
    for (int i = 0; i < ringSteps; i++) {
      for (int j = 0; j < tubeSteps; j++) {
        Vec3 p = torusPoint(i, j);
        fmt::format_to(std::back_inserter(o), "v {:.6f} {:.6f} {:.6f}\n", p.X, p.Y, p.Z);
        fmt::format_to(std::back_inserter(model), "     <vertex x=\"{:.6f}\" y=\"{:.6f}\" z=\"{:.6f}\" />\n", p.X,
                       p.Y, p.Z);
      }
    }
    fmt::format_to(std::back_inserter(model), "    </vertices>\n    <triangles>\n");
    for (int i = 0; i < ringSteps; i++) {
      for (int j = 0; j < tubeSteps; j++) {
        int a0 = torusIndex(i, j), b0 = torusIndex(i + 1, j), c0 = torusIndex(i + 1, j + 1), d0 = torusIndex(i, j + 1);
        fmt::format_to(std::back_inserter(o), "f {} {} {}\nf {} {} {}\n", a0 + 1, b0 + 1, c0 + 1, a0 + 1, c0 + 1,
                       d0 + 1);
        fmt::format_to(std::back_inserter(model),
                       "     <triangle v1=\"{}\" v2=\"{}\" v3=\"{}\" />\n     <triangle v1=\"{}\" v2=\"{}\" v3=\"{}\" />\n",
                       a0, b0, c0, a0, c0, d0);
      }
    }
    fmt::format_to(std::back_inserter(model),
                   "    </triangles>\n   </mesh>\n  </object>\n </resources>\n <build>\n  <item objectid=\"1\" />\n"
                   " </build>\n</model>\n");
    out.obj.assign(o.data(), o.size());

    std::filesystem::path p3 = out.dir / "torus.3mf";
    std::filesystem::remove(p3);
    int err = 0;
    zip_t* za = zip_open(p3.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    const std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
        "content-types\"><Default Extension=\"rels\" ContentType=\"application/"
        "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"model\" "
        "ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
        "2006/relationships\"><Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
        "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
    zip_file_add(za, "[Content_Types].xml", zip_source_buffer(za, types.data(), types.size(), 0), 0);
    zip_file_add(za, "_rels/.rels", zip_source_buffer(za, rels.data(), rels.size(), 0), 0);
    zip_file_add(za, "3D/3dmodel.model", zip_source_buffer(za, model.data(), model.size(), 0), 0);
    zip_close(za);
    out.threemf = readFile(p3);

    writeFile(out.dir / "torus-binary.stl", out.binary);
    writeFile(out.dir / "torus-ascii.stl", out.ascii);
    writeFile(out.dir / "torus.obj", out.obj);
    return out;
  }();
  return f;
}

enum Format { Binary, Ascii, Obj, ThreeMF };
const char* names[] = {"torus-binary.stl", "torus-ascii.stl", "torus.obj", "torus.3mf"};
const char* hints[] = {"stl", "stl", "obj", "3mf"};

const std::string& bytesOf(Format f) {
  const Files& fs = files();
  switch (f) {
    case Binary: return fs.binary;
    case Ascii: return fs.ascii;
    case Obj: return fs.obj;
    default: return fs.threemf;
  }
}

void report(benchmark::State& state, Format f) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesOf(f).size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files().triangles));
  state.counters["MB"] = double(bytesOf(f).size()) / 1e6;
}

void BM_Tarvo(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = bytesOf(f);
  for (auto _ : state) {
    size_t n = 0;
    if (f == ThreeMF) {
      auto m = tarvo::mesh::Load3MF(b);
      if (!m) state.SkipWithError(m.error().text().c_str());
      else n = (*m)[0].Triangles.size();
    } else {
      auto m = f == Obj ? tarvo::mesh::LoadOBJ(b) : tarvo::mesh::Load(b);
      if (!m) state.SkipWithError(m.error().text().c_str());
      else n = m->Triangles.size();
    }
    if (n != files().triangles) state.SkipWithError("wrong triangle count");
    benchmark::DoNotOptimize(n);
  }
  report(state, f);
}

void BM_Assimp(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = bytesOf(f);
  for (auto _ : state) {
    const aiScene* s = aiImportFileFromMemory(b.data(), unsigned(b.size()), 0, hints[f]);
    if (!s) {
      state.SkipWithError(aiGetErrorString());
      break;
    }
    size_t n = 0;
    for (unsigned i = 0; i < s->mNumMeshes; i++) n += s->mMeshes[i]->mNumFaces;
    if (n != files().triangles) state.SkipWithError("wrong triangle count");
    aiReleaseImport(s);
  }
  report(state, f);
}

// admesh reads STL only, and only from a file.
void BM_Admesh(benchmark::State& state) {
  Format f = Format(state.range(0));
  std::string path = (files().dir / names[f]).string();
  for (auto _ : state) {
    stl_file stl{};
    stl_open(&stl, path.data());
    if (stl.error || size_t(stl.stats.number_of_facets) != files().triangles) state.SkipWithError("admesh failed");
    stl_close(&stl);
  }
  report(state, f);
}

void BM_TarvoFromFile(benchmark::State& state) {
  Format f = Format(state.range(0));
  std::filesystem::path path = files().dir / names[f];
  for (auto _ : state) {
    std::string b = readFile(path);
    auto m = f == ThreeMF ? tarvo::mesh::LoadNamed(names[f], b) : (f == Obj ? tarvo::mesh::LoadOBJ(b) : tarvo::mesh::Load(b));
    if (!m || m->Triangles.size() != files().triangles) state.SkipWithError("read failed");
  }
  report(state, f);
}

// The floor: the file's bytes copied into a new string, from memory and from the file.
void BM_CopyBytes(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = bytesOf(f);
  for (auto _ : state) {
    std::string copy = b;
    benchmark::DoNotOptimize(copy.data());
  }
  report(state, f);
}

// The same copy into memory advised for huge pages, as the readers' arrays are.
void BM_CopyBytesAdvised(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = bytesOf(f);
  for (auto _ : state) {
    std::vector<char> copy;
    tarvo::mesh::big::reserve(copy, b.size());
    copy.insert(copy.end(), b.begin(), b.end());
    benchmark::DoNotOptimize(copy.data());
  }
  report(state, f);
}

void BM_ReadFile(benchmark::State& state) {
  Format f = Format(state.range(0));
  std::filesystem::path path = files().dir / names[f];
  for (auto _ : state) {
    std::string b = readFile(path);
    benchmark::DoNotOptimize(b.data());
  }
  report(state, f);
}

// A picture of the million-triangle part, at the sizes the library and plates ask for.
void BM_Render(benchmark::State& state) {
  static const Mesh torus = *tarvo::mesh::Load(files().binary);
  for (auto _ : state) {
    auto png = tarvo::mesh::RenderPNG({&torus, 1}, int(state.range(0)), {}, {}, {}, 256, 256, 0);
    if (!png) state.SkipWithError(png.error().text().c_str());
    benchmark::DoNotOptimize(png);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(torus.Triangles.size()));
}
// The facts of the million-triangle part, the closedness test above all.
void BM_Info(benchmark::State& state) {
  static const Mesh torus = *tarvo::mesh::Load(files().binary);
  for (auto _ : state) {
    auto info = torus.Info();
    if (!info.Watertight) state.SkipWithError("the torus is closed");
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(torus.Triangles.size()));
}
BENCHMARK(BM_Info)->Unit(benchmark::kMillisecond);

// The footprint's hull and the squaring turn, which placing every part asks for.
void BM_SquareYaw(benchmark::State& state) {
  static const Mesh torus = *tarvo::mesh::Load(files().binary);
  for (auto _ : state) benchmark::DoNotOptimize(torus.SquareYaw());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(torus.Triangles.size()));
}
BENCHMARK(BM_SquareYaw)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Render)->ArgName("size")->Arg(384)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

void formats(benchmark::internal::Benchmark* b) {
  b->ArgName("format")->Arg(Binary)->Arg(Ascii)->Arg(Obj)->Arg(ThreeMF)->Unit(benchmark::kMillisecond);
}
void stlOnly(benchmark::internal::Benchmark* b) {
  b->ArgName("format")->Arg(Binary)->Arg(Ascii)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CopyBytes)->Apply(formats);
BENCHMARK(BM_CopyBytesAdvised)->Apply(formats);
BENCHMARK(BM_ReadFile)->Apply(formats);
BENCHMARK(BM_Tarvo)->Apply(formats);
BENCHMARK(BM_TarvoFromFile)->Apply(formats);
BENCHMARK(BM_Assimp)->Apply(formats);
BENCHMARK(BM_Admesh)->Apply(stlOnly);

}  // namespace

BENCHMARK_MAIN();
