// Reading a mesh of about a million triangles in each format, side by side with other
// readers of the same input from the same source, and with the floor of copying it.
//
//   build/internal/mesh/tarvo_mesh_bench [--benchmark_filter=...]
//
// Like for like:
// - Read/.../memory: ours, assimp (STL, OBJ, 3MF) and lib3mf (3MF) each given the bytes in memory.
// - Read/.../file: ours and admesh (STL; it reads only files) each starting from the file's path.
// - Floor: copying the bytes a reader must look at (for 3MF the inflated model, not the
//   compressed file) into fresh memory with the same huge-page advice as our arrays
//   ("fresh"), and into memory already faulted in ("warm"): a reader can beat "fresh"
//   only by writing less than it reads.
// - Floor/numbers (ASCII STL and OBJ): every field of the text that begins like a number
//   read with the readers' own number reader (base::fromChars) and summed, nothing kept:
//   the least a reader of these formats does.
// - Floor/3mf-inflate: inflating the model part from the package in memory, in pieces,
//   with nothing done with the bytes; Floor/3mf-inflate-parse: the same with every tag
//   and attribute of the model found as it is inflated (names and values marked, nothing
//   converted or kept), the least a 3MF reader does; Floor/3mf-inflate-expat: the
//   same bytes through expat with no handlers, for scale.
// Every benchmark runs five times and reports the min and the median of those runs.
//
// The files are made once per run in $TMPDIR (or /tmp)/tarvo-mesh-bench.
#include <Model/COM/NMR_DLLInterfaces.h>
#include <admesh/stl.h>
#include <assimp/cimport.h>
#include <assimp/scene.h>
#include <expat.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "internal/base/decimal.h"
#include "internal/mesh/big.h"
#include "internal/mesh/mesh.h"

namespace {

using namespace NMR;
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
  std::string model;                        // the 3MF's model part, inflated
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

    // The writer never fails.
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
    out.model.assign(model.data(), model.size());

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

// Bytes per second of the input handled (the file, or what a floor copies), and MB its size.
void report(benchmark::State& state, Format f, const std::string* input = nullptr) {
  size_t size = (input ? *input : bytesOf(f)).size();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files().triangles));
  state.counters["MB"] = double(size) / 1e6;
}

tarvo::base::Result<size_t> ours(Format f, const std::string& b) {
  if (f == ThreeMF) {
    auto m = TARVO_TRY(tarvo::mesh::Load3MF(b));
    return m[0].Triangles.size();
  }
  auto m = TARVO_TRY(f == Obj ? tarvo::mesh::LoadOBJ(b) : tarvo::mesh::Load(b));
  return m.Triangles.size();
}

void BM_Tarvo(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = bytesOf(f);
  for (auto _ : state) {
    auto n = ours(f, b);
    if (!n) state.SkipWithError(n.error().text().c_str());
    else if (*n != files().triangles) state.SkipWithError("wrong triangle count");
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

// lib3mf reads the package into its model; the corners and indices are then taken out,
// as a caller needs them (ours gives its triangles ready to use).
void BM_Lib3mf(benchmark::State& state) {
  const std::string& b = bytesOf(ThreeMF);
  std::vector<BYTE> input(b.begin(), b.end());
  for (auto _ : state) {
    PLib3MFModel* model = nullptr;
    PLib3MFModelReader* reader = nullptr;
    PLib3MFModelResourceIterator* it = nullptr;
    size_t n = 0;
    bool ok = lib3mf_createmodel(&model) == 0 && lib3mf_model_queryreader(model, "3mf", &reader) == 0 &&
              lib3mf_reader_readfrombuffer(reader, input.data(), input.size()) == 0 &&
              lib3mf_model_getmeshobjects(model, &it) == 0;
    BOOL more = false;
    while (ok && lib3mf_resourceiterator_movenext(it, &more) == 0 && more) {
      PLib3MFModelResource* r = nullptr;
      DWORD nv = 0, nt = 0;
      ok = lib3mf_resourceiterator_getcurrent(it, &r) == 0 && lib3mf_meshobject_getvertexcount(r, &nv) == 0 &&
           lib3mf_meshobject_gettrianglecount(r, &nt) == 0;
      if (ok) {
        std::vector<MODELMESHVERTEX> v(nv);
        std::vector<MODELMESHTRIANGLE> t(nt);
        ok = lib3mf_meshobject_getvertices(r, v.data(), nv, nullptr) == 0 &&
             lib3mf_meshobject_gettriangleindices(r, t.data(), nt, nullptr) == 0;
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(t.data());
        n += nt;
      }
      if (r) lib3mf_release(r);
    }
    if (it) lib3mf_release(it);
    if (reader) lib3mf_release(reader);
    if (model) lib3mf_release(model);
    if (!ok || n != files().triangles) state.SkipWithError("lib3mf failed");
  }
  report(state, ThreeMF);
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
    auto n = ours(f, b);
    if (!n || *n != files().triangles) state.SkipWithError("read failed");
  }
  report(state, f);
}

// What a reader must look at: the file's bytes, or for 3MF the model inside it.
const std::string& inputOf(Format f) { return f == ThreeMF ? files().model : bytesOf(f); }

// The floor: the input copied into fresh memory advised for huge pages, as our readers'
// arrays are; each round faults its pages in anew, as each read does.
void BM_FloorFresh(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = inputOf(f);
  for (auto _ : state) {
    std::vector<char> copy;
    tarvo::mesh::big::reserve(copy, b.size());
    copy.insert(copy.end(), b.begin(), b.end());
    benchmark::DoNotOptimize(copy.data());
  }
  report(state, f, &b);
}

// The same copy into memory faulted in before the rounds: the bare copying.
void BM_FloorWarm(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = inputOf(f);
  std::vector<char> copy;
  tarvo::mesh::big::reserve(copy, b.size());
  copy.resize(b.size());
  for (auto _ : state) {
    std::copy(b.begin(), b.end(), copy.begin());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  report(state, f, &b);
}

// Every field that begins like a number read as one.
void BM_FloorNumbers(benchmark::State& state) {
  Format f = Format(state.range(0));
  const std::string& b = bytesOf(f);
  for (auto _ : state) {
    const char* p = b.data();
    const char* e = p + b.size();
    double sum = 0;
    size_t n = 0;
    while (p != e) {
      char c = *p;
      if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
        double v = 0;
        p = tarvo::base::fromChars(p, e, v).ptr;
        sum += v;
        n++;
      }
      while (p != e && *p != ' ' && *p != '\n') p++;
      while (p != e && (*p == ' ' || *p == '\n')) p++;
    }
    if (n < 3 * files().triangles) state.SkipWithError("found too few numbers");
    benchmark::DoNotOptimize(sum);
  }
  report(state, f);
}

// The model part of the 3MF inflated piece by piece, each piece handed to use(); the
// bytes inflated.
template <class Use>
size_t inflateModel(const std::string& b, Use use) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(b.data(), b.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  size_t total = 0;
  if (za) {
    zip_file_t* f = zip_fopen(za, "3D/3dmodel.model", 0);
    std::vector<char> buf(size_t(1) << 18);
    for (zip_int64_t got; f && (got = zip_fread(f, buf.data(), buf.size())) > 0;) {
      use(buf.data(), size_t(got));
      total += size_t(got);
    }
    if (f) zip_fclose(f);
    zip_discard(za);
  } else {
    zip_source_free(src);
  }
  zip_error_fini(&ze);
  return total;
}

// Finds the tags and attributes of a piece of XML, carrying a tag cut at the piece's end
// over to the next: what any reader of the model must do at the least.
struct Tags {
  std::string carry;
  size_t tags = 0, attributes = 0;

  void piece(const char* data, size_t n) {
    std::string_view s(data, n);
    if (!carry.empty()) {
      size_t gt = s.find('>');
      carry.append(s.substr(0, gt == std::string_view::npos ? s.size() : gt + 1));
      if (gt == std::string_view::npos) return;
      tag(carry);
      carry.clear();
      s.remove_prefix(gt + 1);
    }
    for (;;) {
      size_t lt = s.find('<');
      if (lt == std::string_view::npos) return;
      size_t gt = s.find('>', lt);
      if (gt == std::string_view::npos) {
        carry.assign(s.substr(lt));
        return;
      }
      tag(s.substr(lt, gt + 1 - lt));
      s.remove_prefix(gt + 1);
    }
  }

  void tag(std::string_view t) {
    tags++;
    // Each attribute is a name, "=" and a quoted value.
    for (size_t i = 0; (i = t.find('=', i)) != std::string_view::npos;) {
      char q = i + 1 < t.size() ? t[i + 1] : 0;
      size_t end = t.find(q, i + 2);
      if (end == std::string_view::npos) break;
      attributes++;
      i = end + 1;
    }
  }
};

void BM_FloorInflate(benchmark::State& state) {
  const std::string& b = bytesOf(ThreeMF);
  for (auto _ : state) {
    size_t n = inflateModel(b, [](const char* d, size_t) { benchmark::DoNotOptimize(d); });
    if (n != files().model.size()) state.SkipWithError("inflated the wrong size");
  }
  report(state, ThreeMF);
}

void BM_FloorInflateParse(benchmark::State& state) {
  const std::string& b = bytesOf(ThreeMF);
  for (auto _ : state) {
    Tags t;
    inflateModel(b, [&](const char* d, size_t n) { t.piece(d, n); });
    // The model's tags: the elements of the torus and the few around them.
    if (t.tags < 3 * files().triangles / 2) state.SkipWithError("found too few tags");
    benchmark::DoNotOptimize(t.attributes);
  }
  report(state, ThreeMF);
}

void BM_FloorInflateExpat(benchmark::State& state) {
  const std::string& b = bytesOf(ThreeMF);
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    bool ok = true;
    inflateModel(b, [&](const char* d, size_t n) { ok = ok && XML_Parse(p, d, int(n), false) == XML_STATUS_OK; });
    ok = ok && XML_Parse(p, nullptr, 0, true) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!ok) state.SkipWithError("expat refused the model");
  }
  report(state, ThreeMF);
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


// The footprint's hull and the squaring turn, which placing every part asks for.
void BM_SquareYaw(benchmark::State& state) {
  static const Mesh torus = *tarvo::mesh::Load(files().binary);
  for (auto _ : state) benchmark::DoNotOptimize(torus.SquareYaw());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(torus.Triangles.size()));
}



// Five runs of each, reported as their min and median (and the mean and spread the
// library adds), so that one disturbed run shows as such.
void repeated(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}
void formats(benchmark::internal::Benchmark* b) {
  b->ArgName("format")->Arg(Binary)->Arg(Ascii)->Arg(Obj)->Arg(ThreeMF)->Apply(repeated);
}
void stlOnly(benchmark::internal::Benchmark* b) { b->ArgName("format")->Arg(Binary)->Arg(Ascii)->Apply(repeated); }
void threemfOnly(benchmark::internal::Benchmark* b) { b->ArgName("format")->Arg(ThreeMF)->Apply(repeated); }

BENCHMARK(BM_Info)->Apply(repeated);
BENCHMARK(BM_SquareYaw)->Apply(repeated);
BENCHMARK(BM_Render)->ArgName("size")->Arg(384)->Arg(512)->Arg(1024)->Apply(repeated);

BENCHMARK(BM_FloorFresh)->Name("Floor/fresh")->Apply(formats);
BENCHMARK(BM_FloorWarm)->Name("Floor/warm")->Apply(formats);
BENCHMARK(BM_FloorNumbers)->Name("Floor/numbers")->ArgName("format")->Arg(Ascii)->Arg(Obj)->Apply(repeated);
BENCHMARK(BM_FloorInflate)->Name("Floor/3mf-inflate")->Apply(repeated);
BENCHMARK(BM_FloorInflateParse)->Name("Floor/3mf-inflate-parse")->Apply(repeated);
BENCHMARK(BM_FloorInflateExpat)->Name("Floor/3mf-inflate-expat")->Apply(repeated);
BENCHMARK(BM_Tarvo)->Name("Read/tarvo/memory")->Apply(formats);
BENCHMARK(BM_Assimp)->Name("Read/assimp/memory")->Apply(formats);
BENCHMARK(BM_Lib3mf)->Name("Read/lib3mf/memory")->Apply(threemfOnly);
BENCHMARK(BM_ReadFile)->Name("Read/file-bytes-only/file")->Apply(formats);
BENCHMARK(BM_TarvoFromFile)->Name("Read/tarvo/file")->Apply(formats);
BENCHMARK(BM_Admesh)->Name("Read/admesh/file")->Apply(stlOnly);

}  // namespace

BENCHMARK_MAIN();
