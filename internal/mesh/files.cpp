// STL and OBJ files, and the table of formats that chooses a reader by file name.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "internal/base/decimal.h"
#include "internal/base/text.h"
#include "internal/mesh/admit.h"
#include "internal/mesh/big.h"
#include "internal/mesh/formats.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/text.h"

namespace tarvo::mesh {

namespace {

uint32_t le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

float leFloat(const char* p) { return std::bit_cast<float>(le32(p)); }

void putFloat(char* p, double v) {
  uint32_t u = std::bit_cast<uint32_t>(float(v));
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  std::memcpy(p, &u, 4);
}

base::Error tooMany() { return base::errorf("mesh: more than {} triangles", maxTriangles); }

base::Error utf16() { return base::Error("mesh: the file is UTF-16 text: save it as UTF-8"); }

}  // namespace

namespace {

base::Result<Mesh> readSTL(std::string_view bytes, const Admit& admit) {
  auto m = TARVO_TRY(Load(bytes));
  // Its bytes held its triangles already: admitted once read.
  if (admit) TARVO_TRY(admit(int64_t(m.Triangles.size())));
  return m;
}

constexpr Format kFormats[] = {
    // A sliced project reads as the 3MF it is, but is printed, never taken as a part.
    {".gcode.3mf", FileKind::Sliced, false, Reader::Here, load3MFJoined, false},
    {".3mf", FileKind::Project, true, Reader::Here, load3MFJoined, false},
    {".stl", FileKind::STL, true, Reader::Here, readSTL, true},
    {".obj", FileKind::OBJ, true, Reader::Here, loadOBJ, false},
    {".step", FileKind::STEP, true, Reader::Step, nullptr, false},
    {".stp", FileKind::STEP, true, Reader::Step, nullptr, false},
    {".amf", FileKind::AMF, true, Reader::Slicer, nullptr, false},
    {".gltf", FileKind::GLTF, true, Reader::Slicer, nullptr, false},
    {".glb", FileKind::GLTF, true, Reader::Slicer, nullptr, false},
    {".fbx", FileKind::FBX, true, Reader::Slicer, nullptr, false},
};

}  // namespace

std::span<const Format> Formats() { return kFormats; }

const Format* FormatOf(std::string_view name) {
  std::string lower = base::toLower(name);
  for (const Format& f : kFormats) {
    if (lower.ends_with(f.extension)) return &f;
  }
  return nullptr;
}

const Format* FormatOf(FileKind kind) {
  for (const Format& f : kFormats) {
    if (f.kind == kind) return &f;
  }
  return nullptr;
}

bool IsPart(FileKind kind) {
  const Format* f = FormatOf(kind);
  return f && f->part;
}

base::Result<Mesh> LoadNamedAdmitting(std::string_view name, std::string_view bytes,
                                      const std::function<base::Status(int64_t)>& admit) {
  const Format* f = FormatOf(name);
  if (!f || !f->read) return base::failf("mesh: cannot read {}", name);
  return f->read(bytes, admit);
}

base::Result<Mesh> LoadNamed(std::string_view name, std::string_view bytes) {
  return LoadNamedAdmitting(name, bytes, nullptr);
}

bool Converted(std::string_view name) {
  const Format* f = FormatOf(name);
  return f && f->reader != Reader::Here;
}

base::Result<Mesh> Load(std::string_view bytes) {
  if (bytes.size() >= 84) {
    uint32_t n = le32(bytes.data() + 80);
    if (n >= 1 && n <= maxTriangles && bytes.size() == 84 + 50 * uint64_t(n)) return parseBinary(bytes, n);
  }
  if (text::isUTF16(bytes)) return base::fail(utf16());
  std::string_view body = text::withoutBOM(bytes);
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && body.size() - i >= 5 && body.substr(i, 5) == "solid") {
    return parseASCII(bytes);
  }
  return base::fail("mesh: not an STL file");
}

base::Result<Mesh> parseBinary(std::string_view bytes, uint32_t n) {
  if (n > maxTriangles || bytes.size() < 84 + 50 * uint64_t(n)) return base::fail("mesh: not an STL file");
  Mesh m;
  big::reserve(m.Triangles, n);
  const char* p = bytes.data() + 84;
  for (uint32_t i = 0; i < n; i++, p += 50) {
    Vec3 c[3];
    for (int k = 0; k < 3; k++) {
      const char* f = p + 12 + 12 * k;
      c[k] = {leFloat(f), leFloat(f + 4), leFloat(f + 8)};
      if (!std::isfinite(c[k].X) || !std::isfinite(c[k].Y) || !std::isfinite(c[k].Z)) {
        return base::failf("mesh: a corner of triangle {} is not a finite number", uint64_t(i) + 1);
      }
    }
    m.Triangles.push_back(Triangle{c[0], c[1], c[2]});
  }
  return m;
}

namespace {

// Three plain numbers at p, each after blanks within its line (p moved past them).
bool threeInPlace(const char*& p, const char* e, double (&c)[3]) {
  for (double& v : c) {
    text::skipBlank(p, e);
    if (p == e || !text::quickFloat(p, e, v)) return false;
  }
  return true;
}

// Whether the line that began at start ends at p, after blanks, within the longest a
// line may be; p is then where the next one begins.
bool lineEnd(const char* start, const char*& p, const char* e) {
  text::skipBlank(p, e);
  if (p != e && *p != '\n') return false;
  if (size_t(p - start) > maxLine) return false;  // Lines says what is wrong with it
  if (p != e) p++;
  return true;
}

}  // namespace

base::Result<Mesh> parseASCII(std::string_view bytes) {
  Mesh m;
  // Room at once for as many facets as files mostly hold in these bytes (a facet
  // takes about 250): growing by doubling copies every triangle over again.
  big::reserve(m.Triangles, size_t(std::min<int64_t>(maxTriangles, int64_t(bytes.size() / 200) + 1)));
  text::Lines lines(bytes);
  std::string_view line;
  Vec3 corners[3];
  int count = 0;
  auto vertex = [&](double x, double y, double z) {
    if (count < 3) corners[count] = {x, y, z};
    // A run of vertex lines longer than an int could count is a broken facet anyway.
    if (count < 1'000'000'000) count++;
  };
  // The triangle an endfacet line closes; false where the facet is none or one too many.
  auto endfacet = [&] {
    if (count != 3 || int64_t(m.Triangles.size()) >= maxTriangles) return false;
    big::push(m.Triangles, Triangle{corners[0], corners[1], corners[2]});
    count = 0;
    return true;
  };
  auto facetError = [&] {
    return count != 3 ? base::failf("mesh: facet with {} vertices", count) : base::fail(tooMany());
  };
  for (;;) {
    if (lines.byLineFeed()) {
      // Lines read in place, their ends found by reading them: the common vertex line
      // (three plain numbers, then nothing), and every line but a vertex line, of which
      // only endfacet counts. Any other vertex line, and a line too long, are Lines'.
      const char* start = lines.here();
      const char* p = start;
      const char* e = lines.end();
      if (p == e) break;
      text::skipBlank(p, e);
      const char* first = p;
      if (text::startsWord(p, e, "vertex")) {
        double c[3];
        if (threeInPlace(p += 6, e, c) && lineEnd(start, p, e)) {
          vertex(c[0], c[1], c[2]);
          lines.pass(p);
          continue;
        }
      } else if (text::lineIs(start, p, e, "outer loop") || text::lineIs(start, p, e, "endloop") ||
                 text::lineIs(start, p, e, "endfacet") || text::passLine(start, p, e)) {
        if (text::startsWord(first, e, "endfacet") && !endfacet()) return facetError();
        lines.pass(p);
        continue;
      }
    }
    if (!lines.next(line)) break;
    // Only vertex and endfacet lines count; the rest are passed over by their first word.
    const char* p = line.data();
    const char* e = p + line.size();
    text::skipSpace(p, e);
    if (text::startsWord(p, e, "vertex")) {
      text::Fields fields(line);
      std::string_view f[5];
      int nf = 0;
      while (nf < 5 && fields.next(f[nf])) nf++;
      if (nf != 4) continue;
      auto x = text::parseFloat(f[1]), y = text::parseFloat(f[2]), z = text::parseFloat(f[3]);
      if (!x || !y || !z) return base::failf("mesh: bad vertex line {}", base::quote(line));
      vertex(*x, *y, *z);
    } else if (text::startsWord(p, e, "endfacet") && !endfacet()) {
      return facetError();
    }
  }
  if (lines.error()) return base::fail(*lines.error());
  if (m.Triangles.empty()) return base::fail("mesh: no facets");
  return m;
}

namespace {

// The vertices and triangles an OBJ text will make if every face reads, found before
// anything is kept: a file over the limits is refused having cost one pass, and the
// arrays are allocated once at their size.
struct OBJCounts {
  int64_t vertices = 0, triangles = 0;
};

// The fields after a face's key, up to its line's end: each begins where a blank
// ends, which is counted without a branch (p starts at a blank, or at the end).
int64_t faceRefs(const char*& p, const char* e) {
  int64_t refs = 0;
  bool blank = true;
  for (; p != e && *p != '\n'; p++) {
    bool b = text::isSpace(*p);
    refs += blank && !b;
    blank = b;
  }
  return refs;
}

OBJCounts countOBJ(std::string_view bytes) {
  OBJCounts c;
  text::Lines lines(bytes);
  std::string_view line;
  for (;;) {
    if (lines.byLineFeed()) {
      // Every line counted in place, its end found by counting (a face) or looked for
      // (the rest); a line too long is Lines'.
      const char* start = lines.here();
      const char* p = start;
      const char* e = lines.end();
      if (p == e) break;
      text::skipBlank(p, e);
      if (text::startsWord(p, e, "f")) {
        int64_t refs = faceRefs(++p, e);
        if (lineEnd(start, p, e)) {
          if (refs >= 3) c.triangles += refs - 2;
          lines.pass(p);
          continue;
        }
      } else {
        bool vertex = text::startsWord(p, e, "v");
        if (text::passLine(start, p, e)) {
          c.vertices += vertex;
          lines.pass(p);
          continue;
        }
      }
    }
    if (!lines.next(line)) break;
    const char* p = line.data();
    const char* e = p + line.size();
    text::skipSpace(p, e);
    if (text::startsWord(p, e, "v")) {
      c.vertices++;
    } else if (text::startsWord(p, e, "f")) {
      int64_t refs = 0;
      for (p++;; refs++) {
        text::skipSpace(p, e);
        if (p == e) break;
        text::word(p, e);
      }
      if (refs >= 3) c.triangles += refs - 2;
    }
  }
  return c;
}

}  // namespace

base::Result<Mesh> LoadOBJ(std::string_view bytes) { return loadOBJ(bytes, nullptr); }

base::Result<Mesh> loadOBJ(std::string_view bytes, const std::function<base::Status(int64_t)>& admit) {
  if (text::isUTF16(bytes)) return base::fail(utf16());
  Mesh m;
  std::vector<Vec3> verts;
  // A face line of r references takes at least 2r + 1 bytes for its r - 2 triangles,
  // and a vertex line at least 2 but for the last: a text of at most twice the triangle
  // limit can pass neither limit. Unless the triangles are to be admitted first, such a
  // text is not counted: its arrays are given room for what files mostly hold in their
  // bytes (no more than a vertex in 64 and a triangle in 32) and grow by doubling past it.
  static_assert(maxTriangles < maxVertices);
  if (admit || bytes.size() > 2 * uint64_t(maxTriangles)) {
    OBJCounts counts = countOBJ(bytes);
    if (counts.triangles > maxTriangles) return base::fail(tooMany());
    if (counts.vertices > maxVertices) return base::failf("mesh: more than {} vertices", maxVertices);
    if (admit) TARVO_TRY(admit(counts.triangles));
    big::reserve(verts, size_t(counts.vertices));
    big::reserve(m.Triangles, size_t(counts.triangles));
  } else {
    big::reserve(verts, bytes.size() / 64 + 1);
    big::reserve(m.Triangles, bytes.size() / 32 + 1);
  }
  std::vector<uint32_t> refs;
  std::vector<std::string_view> words;
  text::Lines lines(bytes);
  std::string_view line;
  // Where a face in place would go; an index of 0 or past the vertices read, or any
  // other form, is read field by field, which says what is wrong with it.
  auto faceInPlace = [&](const char*& p, const char* e) {
    refs.clear();
    for (;;) {
      text::skipBlank(p, e);
      if (p == e || *p == '\n') return true;
      uint64_t k = 0;
      int n = base::addDigitsWide(p, e, k);
      if (n == 0 || n > 18 || k == 0 || k > verts.size() || (p != e && !text::isSpace(*p) && *p != '/')) return false;
      text::word(p, e);  // its "/texture/normal"
      refs.push_back(uint32_t(k - 1));
    }
  };
  // False past the limits: the face's triangles, the vertex.
  auto fan = [&] [[gnu::always_inline]] {
    size_t n = refs.size();
    if (n == 3 && int64_t(m.Triangles.size()) < maxTriangles) {
      big::push(m.Triangles, Triangle{verts[refs[0]], verts[refs[1]], verts[refs[2]]});
      return true;
    }
    for (size_t i = 2; i < n; i++) {
      if (int64_t(m.Triangles.size()) >= maxTriangles) return false;
      big::push(m.Triangles, Triangle{verts[refs[0]], verts[refs[i - 1]], verts[refs[i]]});
    }
    return true;
  };
  auto addVertex = [&](double x, double y, double z) {
    if (int64_t(verts.size()) >= maxVertices) return false;
    big::push(verts, Vec3{x, y, z});
    return true;
  };
  auto tooManyVertices = [] { return base::failf("mesh: more than {} vertices", maxVertices); };
  for (;;) {
    if (lines.byLineFeed()) {
      // Vertex and face lines of the common forms read in place, their ends found by
      // reading them; a vertex's fields after its three numbers are not looked at.
      const char* start = lines.here();
      const char* p = start;
      const char* e = lines.end();
      text::skipBlank(p, e);
      double c[3];
      if (text::startsWord(p, e, "v") && threeInPlace(++p, e, c)) {
        text::skipBlank(p, e);
        if (p != e && *p != '\n') p = std::find(p, e, '\n');
        if (lineEnd(start, p, e)) {
          if (!addVertex(c[0], c[1], c[2])) return tooManyVertices();
          lines.pass(p);
          continue;
        }
      } else if (text::startsWord(p, e, "f") && faceInPlace(++p, e) && lineEnd(start, p, e)) {
        if (!fan()) return base::fail(tooMany());
        lines.pass(p);
        continue;
      }
    }
    if (!lines.next(line)) break;
    const char* p = line.data();
    const char* e = p + line.size();
    text::skipSpace(p, e);
    // The fields after the key, for the lines not read in place.
    auto rest = [&] {
      text::Fields fields(line);
      std::string_view key;
      (void)fields.next(key);  // the key, found already
      return fields;
    };
    if (text::startsWord(p, e, "v")) {
      text::Fields fields = rest();
      std::string_view f[3];
      int nf = 0;
      while (nf < 3 && fields.next(f[nf])) nf++;
      if (nf < 3) return base::failf("mesh: bad vertex {}", base::quote(line));
      auto x = text::parseFloat(f[0]), y = text::parseFloat(f[1]), z = text::parseFloat(f[2]);
      if (!x || !y || !z) return base::failf("mesh: bad vertex {}", base::quote(line));
      if (!addVertex(*x, *y, *z)) return tooManyVertices();
    } else if (text::startsWord(p, e, "f")) {
      // Fewer than three references: not a face, whatever they hold.
      words.clear();
      text::Fields fields = rest();
      std::string_view ref;
      while (fields.next(ref)) words.push_back(ref);
      if (words.size() < 3) continue;
      refs.clear();
      for (std::string_view w : words) {
        std::string_view num = w.substr(0, w.find('/'));
        auto k = text::parseInt(num);
        if (!k) {
          // The slow parser again, for its error: the cause keeps ErrSyntax or ErrRange.
          base::Error cause = base::parseInt(num).error();
          return base::fail(base::withCause(base::errorf("mesh: bad face {}: {}", base::quote(line), cause.text()), cause));
        }
        int64_t n = int64_t(verts.size());
        int64_t idx = *k > 0 ? *k - 1 : n + *k;
        if (*k == 0 || idx < 0 || idx >= n) {
          return base::fail(base::withCause(
              base::errorf("mesh: bad face {}: vertex {} out of range", base::quote(line), num),
              base::errorf("vertex {} out of range", num)));
        }
        refs.push_back(uint32_t(idx));
      }
      if (!fan()) return base::fail(tooMany());
    }
  }
  if (lines.error()) return base::fail(*lines.error());
  if (m.Triangles.empty()) return base::fail("mesh: no faces");
  return m;
}

namespace {

void putHeader(char* p, size_t n) {
  std::memset(p, 0, 84);
  std::memcpy(p, "tarvo", 5);
  uint32_t count = uint32_t(n);
  if constexpr (std::endian::native == std::endian::big) count = std::byteswap(count);
  std::memcpy(p + 80, &count, 4);
}

void putTriangle(char* p, const Triangle& t) {
  Vec3 nrm = t.Normal();
  const Vec3 v[4] = {nrm, t[0], t[1], t[2]};
  for (int k = 0; k < 4; k++) {
    putFloat(p + 12 * k, v[k].X);
    putFloat(p + 12 * k + 4, v[k].Y);
    putFloat(p + 12 * k + 8, v[k].Z);
  }
  std::memset(p + 48, 0, 2);
}

}  // namespace

base::Status WriteBinary(const Mesh& m, const Sink& sink) {
  size_t n = m.Triangles.size();
  std::string out(84 + 50 * n, '\0');
  putHeader(out.data(), n);
  char* p = out.data() + 84;
  for (const Triangle& t : m.Triangles) {
    putTriangle(p, t);
    p += 50;
  }
  return sink(out);
}

base::Status WriteBinaryChunked(const Mesh& m, const Sink& sink, size_t chunkBytes) {
  const size_t perChunk = std::max<size_t>(1, chunkBytes / 50);
  std::string buf(84, '\0');
  putHeader(buf.data(), m.Triangles.size());
  TARVO_TRY(sink(buf));
  for (size_t at = 0; at < m.Triangles.size(); at += perChunk) {
    size_t k = std::min(perChunk, m.Triangles.size() - at);
    buf.assign(50 * k, '\0');
    for (size_t i = 0; i < k; i++) putTriangle(buf.data() + 50 * i, m.Triangles[at + i]);
    TARVO_TRY(sink(buf));
  }
  return base::ok();
}

}  // namespace tarvo::mesh
