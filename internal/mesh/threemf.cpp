// 3MF packages: build items, objects, components across model parts, paint and part kinds.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/decimal.h"
#include "internal/base/text.h"
#include "internal/mesh/admit.h"
#include "internal/mesh/big.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/text.h"

namespace tarvo::mesh {

namespace {

constexpr const char* rootModel = "3D/3dmodel.model";
constexpr const char* settingsName = "Metadata/model_settings.config";
constexpr const char* relsName = "_rels/.rels";
constexpr const char* modelRelType = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";
constexpr uint64_t maxRelsBytes = uint64_t(1) << 20;
// Vertices and triangles kept while the parts are first read, before the build says
// which objects it uses. Past this, a part is read again for its used objects only, so
// that objects no item reaches cost no memory.
constexpr int64_t maxKeptUnseen = 2'000'000;
constexpr int maxDepth = 16;
// Objects reached from the build items, counted over the whole package: a few levels of
// components each naming an object many times would otherwise multiply without end.
constexpr int64_t maxReached = 1'000'000;
// Inflated bytes: per entry and over the whole package.
constexpr uint64_t maxEntryBytes = uint64_t(8) << 30;
constexpr uint64_t maxTotalBytes = uint64_t(16) << 30;
// The model settings are held whole (they are repaired and read twice).
constexpr uint64_t maxSettingsBytes = uint64_t(256) << 20;
constexpr size_t chunk = 1 << 16;

struct Component {
  std::string path, id;
  Matrix transform;
};

struct Object {
  std::string name;
  int64_t count = 0;  // triangles, kept or not
  bool kept = false;  // mesh and paint hold all of them
  Mesh mesh;
  std::shared_ptr<std::vector<std::string>> paint;
  std::vector<Component> components;
};

using Objects = std::unordered_map<std::string, Object>;

struct BuildItem {
  std::string id;
  Matrix transform;
};

struct SettingsPart {
  std::string id;
  bool shape = false;
};

// The name after a namespace prefix, as "p:path" gives "path".
std::string_view local(std::string_view s) {
  size_t c = s.find(':');
  if (c == std::string_view::npos || c == 0 || c + 1 == s.size() || s.find(':', c + 1) != std::string_view::npos) {
    return s;
  }
  return s.substr(c + 1);
}

const char* attr(const char** atts, std::string_view name) {
  for (; *atts; atts += 2) {
    if (local(atts[0]) == name) return atts[1];
  }
  return nullptr;
}

base::Error zipError(zip_error_t* ze) { return base::errorf("zip: {}", zip_error_strerror(ze)); }

// One archive entry, inflated piece by piece within the caps: never more than one byte
// beyond a cap is inflated, and an entry that says it is larger is refused at once.
class Entry {
 public:
  Entry(zip_t* za, zip_uint64_t index, std::string name, uint64_t cap, uint64_t& total)
      : za_(za), index_(index), name_(std::move(name)), cap_(cap), total_(total) {}
  ~Entry() {
    if (f_) zip_fclose(f_);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  base::Status open() {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, index_, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > cap_) return tooLarge();
    f_ = zip_fopen_index(za_, index_, 0);
    if (!f_) return base::fail(zipError(zip_get_error(za_)));
    return base::ok();
  }

  // Reads up to n bytes into buf; 0 at the end.
  base::Result<size_t> read(char* buf, size_t n) {
    n = size_t(std::min<uint64_t>({n, cap_ - read_ + 1, maxTotalBytes - total_ + 1}));
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return base::fail(zipError(zip_file_get_error(f_)));
    read_ += uint64_t(got);
    total_ += uint64_t(got);
    if (read_ > cap_) return tooLarge();
    if (total_ > maxTotalBytes) return base::failf("mesh: 3mf inflates to more than {} bytes", maxTotalBytes);
    return size_t(got);
  }

  // After a failed read of its contents: the zip's own error (a CRC that does not
  // match) when the rest of the entry shows it damaged. A damaged entry is named as
  // such whichever reader stumbled on its bytes first.
  std::optional<base::Error> damage() {
    char scratch[16384];
    for (;;) {
      auto got = read(scratch, sizeof scratch);
      if (!got) {
        if (got.error().text().starts_with("zip: ")) return got.error();
        return std::nullopt;
      }
      if (*got == 0) return std::nullopt;
    }
  }

 private:
  std::unexpected<base::Error> tooLarge() const {
    return base::failf("mesh: {} inflates to more than {} bytes", name_, cap_);
  }

  zip_t* za_;
  zip_uint64_t index_;
  std::string name_;
  uint64_t cap_;
  uint64_t& total_;
  zip_file_t* f_ = nullptr;
  uint64_t read_ = 0;
};

base::Error xmlError(XML_Parser p) {
  return base::errorf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p),
                      XML_ErrorString(XML_GetErrorCode(p)));
}

// Streams an entry through expat; the handlers report their own failure in err.
base::Status streamXML(XML_Parser p, Entry& e, std::optional<base::Error>& err, const bool& sawElement) {
  for (;;) {
    void* buf = XML_GetBuffer(p, int(chunk));
    if (!buf) return base::fail("mesh: out of memory");
    auto got = e.read(static_cast<char*>(buf), chunk);
    if (!got) return base::fail(std::move(got.error()));
    bool last = *got == 0;
    if (XML_ParseBuffer(p, int(*got), last) != XML_STATUS_OK) {
      if (err) return base::fail(*err);
      // An empty document holds nothing, which is not an error.
      if (XML_GetErrorCode(p) == XML_ERROR_NO_ELEMENTS && !sawElement) return base::ok();
      return base::fail(xmlError(p));
    }
    if (err) return base::fail(*err);
    if (last) return base::ok();
  }
}

struct XMLParser {
  XML_Parser p = XML_ParserCreate(nullptr);
  ~XMLParser() {
    if (p) XML_ParserFree(p);
  }
};

// ---- the model parts ----

// What a model part's reading keeps.
struct Keep {
  // Objects whose triangles are kept: all (null) or only these ids.
  const std::unordered_set<std::string>* only = nullptr;
  // Vertices and triangles kept so far over the package and the most it may keep; past
  // it the part keeps nothing more and drops what it kept (dropped says so).
  int64_t* kept = nullptr;
  int64_t limit = 0;
  bool dropped = false;
};

struct ModelState {
  XML_Parser p = nullptr;
  bool root = false;
  double scale = 1;
  Keep* keep = nullptr;
  Objects objects;
  std::vector<BuildItem> items;
  Object* cur = nullptr;
  bool keeping = false;  // the current object's triangles are kept
  std::vector<Vec3> verts;
  int64_t triangles = 0;
  int64_t vertices = 0;
  bool sawElement = false;
  std::optional<base::Error> err;
  // What the fast path needs of expat's place: the element depth, the run of vertices
  // or triangles open at runDepth, the end of the last element event, and whether the
  // document has a type declaration (whose attribute defaults only expat applies).
  enum class Run { None, Vertices, Triangles };
  Run run = Run::None;
  int depth = 0, runDepth = -1;
  XML_Index lastEventEnd = -1;
  bool doctype = false;
  bool inExpat = false;  // inside a call of expat's: a failure stops it

  void stop(base::Error e) {
    if (!err) err = std::move(e);
    if (inExpat) XML_StopParser(p, XML_FALSE);
  }

  base::Result<Matrix> transform(const char* text) {
    if (!text) return Matrix{};
    auto m = TARVO_TRY(parseMatrix(text));
    for (int k = 9; k < 12; k++) {
      m.M[k] *= scale;
      if (!std::isfinite(m.M[k])) return base::failf("mesh: transform {}", base::quote(text));
    }
    return m;
  }

  // Past the package's allowance: this part keeps nothing.
  void drop() {
    keep->dropped = true;
    keeping = false;
    for (auto& [id, o] : objects) {
      o.mesh = Mesh{};
      o.paint = nullptr;
      o.kept = false;
    }
    verts = {};
  }

  // A vertex with its coordinates as given (empty optionals for missing attributes).
  // A vertex with its coordinates as given (empty optionals for missing attributes).
  void vertex(std::optional<std::string_view> x, std::optional<std::string_view> y, std::optional<std::string_view> z) {
    if (!countVertex()) return;
    std::optional<double> vx, vy, vz;
    if (x) vx = text::parseFloat(*x);
    if (y) vy = text::parseFloat(*y);
    if (z) vz = text::parseFloat(*z);
    if (!vx || !vy || !vz) return stop(base::Error("bad vertex"));
    keepVertex(*vx, *vy, *vz);
  }

  // Counts a vertex against the caps; true when its corner is kept.
  bool countVertex() {
    if (++vertices > maxVertices) {
      stop(base::errorf("more than {} vertices", maxVertices));
      return false;
    }
    if (keeping && !keep->only && ++*keep->kept > keep->limit) drop();
    return keeping;
  }

  void keepVertex(double x, double y, double z) {
    Vec3 v{x * scale, y * scale, z * scale};
    if (!std::isfinite(v.X) || !std::isfinite(v.Y) || !std::isfinite(v.Z)) return stop(base::Error("bad vertex"));
    big::push(verts, v);
  }

  void triangle(const std::optional<std::string_view> (&v)[3], std::optional<std::string_view> paint) {
    if (!countTriangle()) return;
    std::optional<int64_t> idx[3];
    for (int k = 0; k < 3; k++) {
      if (v[k]) idx[k] = text::parseInt(*v[k]);
      if (!idx[k]) return stop(base::Error("bad triangle"));
    }
    keepTriangle(*idx[0], *idx[1], *idx[2], paint);
  }

  // Counts a triangle of the current object against the caps; true when it is kept.
  bool countTriangle() {
    if (!cur) return false;
    if (++triangles > maxTriangles) {
      stop(base::errorf("more than {} triangles", maxTriangles));
      return false;
    }
    cur->count++;
    if (keeping && !keep->only && ++*keep->kept > keep->limit) drop();
    return keeping;
  }

  void keepTriangle(int64_t a, int64_t b, int64_t c, std::optional<std::string_view> paint) {
    int64_t n = int64_t(verts.size());
    if (a < 0 || a >= n || b < 0 || b >= n || c < 0 || c >= n) return stop(base::Error("bad triangle"));
    big::push(cur->mesh.Triangles, Triangle{verts[size_t(a)], verts[size_t(b)], verts[size_t(c)]});
    if (paint && !paint->empty() && !cur->paint) {
      size_t before = cur->mesh.Triangles.size() - 1;
      cur->paint = std::make_shared<std::vector<std::string>>();
      cur->paint->reserve(before + 1024);
      cur->paint->resize(before);
    }
    if (cur->paint) cur->paint->emplace_back(paint ? *paint : std::string_view());
  }

  // Where expat's last element event ended, in the bytes given to it.
  void noteEvent() { lastEventEnd = XML_GetCurrentByteIndex(p) + XML_GetCurrentByteCount(p); }

  void start(const char* name, const char** atts) {
    sawElement = true;
    depth++;
    if (err) return;
    noteEvent();
    std::string_view n = local(name);
    auto value = [&](std::string_view a) -> std::optional<std::string_view> {
      const char* v = attr(atts, a);
      if (!v) return std::nullopt;
      return std::string_view(v);
    };
    if (n == "vertex") {
      vertex(value("x"), value("y"), value("z"));
    } else if (n == "triangle") {
      const std::optional<std::string_view> v[3] = {value("v1"), value("v2"), value("v3")};
      triangle(v, value("paint_supports"));
    } else if (n == "vertices" || n == "triangles") {
      run = n == "vertices" ? Run::Vertices : Run::Triangles;
      runDepth = depth;
    } else if (n == "object") {
      const char* id = attr(atts, "id");
      const char* nm = attr(atts, "name");
      std::string key = id ? id : "";
      keeping = !keep->dropped && (!keep->only || keep->only->contains(key));
      Object& o = objects[key];
      o = Object{};
      o.kept = keeping;
      if (nm) o.name = nm;
      cur = &o;
      verts.clear();
    } else if (n == "component") {
      if (!cur) return;
      const char* t = attr(atts, "transform");
      auto m = transform(t);
      if (!m) return stop(std::move(m.error()));
      const char* path = attr(atts, "path");
      const char* id = attr(atts, "objectid");
      cur->components.push_back({path ? path : "", id ? id : "", *m});
    } else if (n == "item") {
      if (!root) return;
      auto m = transform(attr(atts, "transform"));
      if (!m) return stop(std::move(m.error()));
      const char* id = attr(atts, "objectid");
      items.push_back({id ? id : "", *m});
    } else if (n == "model") {
      const char* unit = attr(atts, "unit");
      if (!unit) return;
      auto it = units.find(base::toLower(unit));
      if (it != units.end()) scale = it->second;
    }
  }

  void end(const char* name) {
    if (depth == runDepth) {
      run = Run::None;
      runDepth = -1;
    }
    depth--;
    noteEvent();
    if (local(name) == "object") {
      cur = nullptr;
      keeping = false;
    }
  }

  // Inside a run of vertices or triangles with nothing of expat's pending: the next
  // bytes may be read without it.
  bool atRun(XML_Index fed) const { return run != Run::None && depth == runDepth && lastEventEnd == fed && !doctype; }
};

// ---- the fast path through runs of vertices and triangles ----
//
// Expat reads every element at a few hundred nanoseconds; a million-triangle model is
// one and a half million of them in two runs. Inside <vertices> and <triangles> the
// common form of an element (an empty element with ASCII names and plain values) is
// read here instead, its numbers parsed where they lie, and expat is given only the
// rest. Anything else there (a comment, an end tag, an entity, a byte outside printable
// ASCII, a duplicate attribute) goes back to expat from its first byte, so that the
// document is checked exactly as expat checks it, and what expat never sees are only
// elements it would have taken as they are.

// Character classes of the fast path: name start, name, white space, plain value.
constexpr uint8_t cStart = 1, cName = 2, cSpace = 4, cPlain = 8, cColon = 16;
constexpr std::array<uint8_t, 256> classes = [] {
  std::array<uint8_t, 256> c{};
  for (int i = 0x20; i < 0x7f; i++) c[size_t(i)] = cPlain;
  for (char x : {'<', '&', '"', '\''}) c[size_t(uint8_t(x))] = 0;
  for (int i = 'a'; i <= 'z'; i++) c[size_t(i)] |= cStart | cName;
  for (int i = 'A'; i <= 'Z'; i++) c[size_t(i)] |= cStart | cName;
  for (int i = '0'; i <= '9'; i++) c[size_t(i)] |= cName;
  for (char x : {'_', ':'}) c[size_t(uint8_t(x))] |= cStart | cName;
  c[size_t(':')] |= cColon;
  for (char x : {'.', '-'}) c[size_t(uint8_t(x))] |= cName;
  for (char x : {' ', '\t', '\n', '\r'}) c[size_t(uint8_t(x))] = cSpace;
  return c;
}();
inline bool is(char ch, uint8_t cls) { return classes[uint8_t(ch)] & cls; }

enum class Scan { Element, More, Other };

// Skips white space from p, counting line breaks as expat does (a lone CR is one, CR LF
// is one); false when the bytes end before it can tell. The byte after the bytes read is
// a 0, which ends every loop of the fast path without a bound check.
inline bool skipSpace(const char*& p, const char* e, int64_t& lines) {
  for (;; p++) {
    char c = *p;
    if (c == ' ') continue;
    if (c == '\n') {
      lines++;
    } else if (c == '\r') {
      if (p + 1 == e) return false;
      if (p[1] != '\n') lines++;
    } else if (c != '\t') {
      break;
    }
  }
  return p < e;
}

// Short names compared in place (a call to memcmp costs more than these few bytes).
inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A name of the fast path's characters from p, and its local part (as local() gives it).
inline const char* scanName(const char* p, std::string_view& ln) {
  const char* n0 = p;
  uint8_t all = 0;
  while (classes[uint8_t(*p)] & cName) all |= classes[uint8_t(*p++)];
  ln = std::string_view(n0, size_t(p - n0));
  if (all & cColon) ln = local(ln);
  return p;
}

// An element of a run as the fast path reads it: its numbers (three coordinates or
// three indices) and its paint.
struct Fields {
  double coords[3];
  int64_t indices[3];
  std::optional<std::string_view> paint;
};

// Attribute values end at their quote; the byte after the bytes read is a 0, which
// belongs to no class, so that the loops below stop there without a bound check.

// A coordinate read in place: the decimal forms parseFloat takes, finite and in range,
// up to the value's quote; else false, and the element is left to expat.
inline bool coordinate(const char*& p, const char* e, char q, double& out) {
  if (*p == '+') return false;
  auto [end, ec] = base::fromChars(p, e, out);
  if (ec != std::errc() || end == e || *end != q || !std::isfinite(out)) return false;
  p = end;
  return true;
}

// A vertex index read in place: plain decimal digits, at most 18 of them.
inline bool index(const char*& p, const char* e, char q, int64_t& out) {
  uint64_t n = 0;
  int count = base::addDigits(p, e, n);
  if (count == 0 || count > 18 || p == e || *p != q) return false;
  out = int64_t(n);
  return true;
}

// Reads one empty element of a run at s, which is at a "<": "vertex" with x, y and z,
// or "triangle" with v1, v2, v3 and perhaps paint_supports (any one prefix on each name,
// the first of a local name wins). More when the bytes end before it does, Other when
// it is not of the common form.
Scan scanElement(const char*& s, const char* e, bool vertex, Fields& f, int64_t& lines) {
  std::string_view want = vertex ? "vertex" : "triangle", ln;
  const char* p;
  if (std::memcmp(s + 1, want.data(), want.size()) == 0 && !is(s[1 + want.size()], cName)) {
    p = s + 1 + want.size();  // the name as it mostly is
  } else {
    p = scanName(s + 1, ln);
    if (p == e) return Scan::More;
    if (p == s + 1 || !is(s[1], cStart) || !same(ln, want)) return Scan::Other;
  }
  f.paint.reset();
  unsigned got = 0;  // bit k: number k read
  const char* seen[8];  // the other attributes' names, for duplicates
  size_t seenSize[8];
  int nseen = 0;
  int64_t l = 0;
  for (;;) {
    const char* before = p;
    if (!skipSpace(p, e, l)) return Scan::More;
    if (*p == '/') {
      if (p + 1 == e) return Scan::More;
      if (p[1] != '>' || got != 7) return Scan::Other;
      s = p + 2;
      lines += l;
      return Scan::Element;
    }
    if (p == before || !is(*p, cStart)) return Scan::Other;
    const char* a0 = p;
    if (vertex ? uint8_t(p[0] - 'x') < 3 && p[1] == '=' : p[0] == 'v' && uint8_t(p[1] - '1') < 3 && p[2] == '=') {
      p += vertex ? 1 : 2;  // x y z, v1 v2 v3 as they mostly are
      ln = std::string_view(a0, size_t(p - a0));
    } else {
      p = scanName(p, ln);
    }
    std::string_view name(a0, size_t(p - a0));
    if (!skipSpace(p, e, l)) return Scan::More;
    if (*p != '=') return Scan::Other;
    p++;
    if (!skipSpace(p, e, l)) return Scan::More;
    char q = *p;
    if (q != '"' && q != '\'') return Scan::Other;
    p++;
    // Which number this is, if any: x y z, or v1 v2 v3. A second attribute of one of
    // these local names is left to expat (a duplicate is its error; of two prefixes, the
    // first wins there). Other names are checked for duplicates among themselves.
    int k = -1;
    if (vertex && ln.size() == 1 && ln[0] >= 'x' && ln[0] <= 'z') {
      k = ln[0] - 'x';
    } else if (!vertex && ln.size() == 2 && ln[0] == 'v' && ln[1] >= '1' && ln[1] <= '3') {
      k = ln[1] - '1';
    }
    if (k >= 0) {
      if (got & (1u << k)) return Scan::Other;
      const char* v = p;
      bool ok = vertex ? coordinate(v, e, q, f.coords[k]) : index(v, e, q, f.indices[k]);
      if (!ok) {
        // Cut off by the end of the bytes read, or not a plain number.
        while (is(*v, cPlain)) v++;
        return v == e ? Scan::More : Scan::Other;
      }
      got |= 1u << k;
      p = v + 1;
      continue;
    }
    if (nseen == 8) return Scan::Other;
    for (int i = 0; i < nseen; i++) {
      if (same(std::string_view(seen[i], seenSize[i]), name)) return Scan::Other;
    }
    seen[nseen] = name.data();
    seenSize[nseen++] = name.size();
    const char* v0 = p;
    while (is(*p, cPlain)) p++;
    if (p == e) return Scan::More;
    if (*p != q) return Scan::Other;
    if (!vertex && !f.paint && same(ln, "paint_supports")) f.paint = std::string_view(v0, size_t(p - v0));
    p++;
  }
}

// Streams a model part: inflated piece by piece, each piece read by the fast path or
// given to expat.
class ModelReader {
 public:
  ModelReader(Entry& e, XML_Parser p, ModelState& st, bool fast) : e_(e), p_(p), st_(st), fast_(fast) {
    buf_.resize(bufSize + padding);
    buf_[0] = 0;
  }

  base::Status run() {
    for (;;) {
      if (pos_ == end_) {
        bool more = TARVO_TRY(fill());
        if (!more) return feed(0, true);
      }
      if (inRun_) {
        TARVO_TRY(runFast());
      } else {
        TARVO_TRY(runExpat());
      }
      if (done_) return base::ok();
    }
  }

 private:
  static constexpr size_t bufSize = chunk;
  // After the bytes read: the 0 that stops the fast path's loops, and room for it to
  // look a few bytes ahead.
  static constexpr size_t padding = 16;

  // Moves what is left to the front and reads more after it; false at the end.
  base::Result<bool> fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    size_t got = TARVO_TRY(e_.read(buf_.data() + end_, bufSize - end_));
    if (got == 0) eof_ = true;
    end_ += got;
    buf_[end_] = 0;  // the stop for the fast path's loops
    return got > 0;
  }

  // Gives expat the next n bytes.
  base::Status feed(size_t n, bool last) {
    st_.inExpat = true;
    XML_Status r = XML_Parse(p_, buf_.data() + pos_, int(n), last);
    st_.inExpat = false;
    pos_ += n;
    fed_ += XML_Index(n);
    if (last) done_ = true;
    if (r != XML_STATUS_OK) {
      if (st_.err) return base::fail(*st_.err);
      // An empty document holds nothing, which is not an error.
      if (XML_GetErrorCode(p_) == XML_ERROR_NO_ELEMENTS && !st_.sawElement) return base::ok();
      return base::fail(base::errorf("XML syntax error on line {}: {}", int64_t(XML_GetCurrentLineNumber(p_)) + lines_,
                                     XML_ErrorString(XML_GetErrorCode(p_))));
    }
    if (st_.err) return base::fail(*st_.err);
    return base::ok();
  }

  // Gives expat the bytes up to a point worth looking at again: just after the start
  // tag of a run, or inside a run just after the next ">"; ends in the fast path where
  // expat has finished an element there.
  base::Status runExpat() {
    const char* b = buf_.data() + pos_;
    const char* e = buf_.data() + end_;
    if (!fast_ || st_.doctype) return feed(end_ - pos_, false);
    if (st_.run != ModelState::Run::None && st_.depth == st_.runDepth) {
      const void* gt = std::memchr(b, '>', size_t(e - b));
      if (!gt) return feed(end_ - pos_, false);
      TARVO_TRY(feed(size_t(static_cast<const char*>(gt) + 1 - b), false));
      inRun_ = st_.atRun(fed_);
      return base::ok();
    }
    for (const char* q = b; q < e;) {
      const char* lt = static_cast<const char*>(std::memchr(q, '<', size_t(e - q)));
      if (!lt) break;
      const char* n = lt + 1;
      while (n < e && is(*n, cName)) n++;
      if (n == e) {
        // The name runs past the bytes read: look again with more, unless that is
        // more than a name can sensibly be.
        if (size_t(e - lt) > bufSize / 2) break;
        return lt == b ? more() : feed(size_t(lt - b), false);
      }
      std::string_view name = local(std::string_view(lt + 1, size_t(n - lt - 1)));
      if ((name == "vertices" || name == "triangles") && (is(*n, cSpace) || *n == '>' || *n == '/')) {
        const void* gt = std::memchr(n, '>', size_t(e - n));
        if (!gt) {
          if (size_t(e - lt) > bufSize / 2) break;
          return lt == b ? more() : feed(size_t(lt - b), false);
        }
        TARVO_TRY(feed(size_t(static_cast<const char*>(gt) + 1 - b), false));
        inRun_ = st_.atRun(fed_);
        return base::ok();
      }
      q = n;
    }
    return feed(end_ - pos_, false);
  }

  // The bytes left start a tag that needs more of them: read more, or at the end give
  // them to expat.
  base::Status more() {
    bool got = TARVO_TRY(fill());
    if (!got) return feed(end_ - pos_, true);
    return base::ok();
  }

  // Reads elements of the run until something is not of the common form.
  base::Status runFast() {
    bool vertices = st_.run == ModelState::Run::Vertices;
    Fields f;
    for (;;) {
      const char* p = buf_.data() + pos_;
      const char* e = buf_.data() + end_;
      int64_t l = 0;
      Scan got = Scan::More;
      if (skipSpace(p, e, l)) got = *p == '<' ? scanElement(p, e, vertices, f, l) : Scan::Other;
      if (got == Scan::Other) {
        // Expat takes it from here, the white space before it already read.
        lines_ += l;
        pos_ = size_t(p - buf_.data());
        inRun_ = false;
        return base::ok();
      }
      if (got == Scan::More) {
        // The element (or the white space) goes on past the bytes read.
        if (end_ - pos_ > bufSize / 2) {
          inRun_ = false;
          return base::ok();
        }
        bool more = TARVO_TRY(fill());
        if (!more) {
          inRun_ = false;
          return base::ok();
        }
        continue;
      }
      lines_ += l;
      pos_ = size_t(p - buf_.data());
      if (vertices) {
        if (st_.countVertex()) st_.keepVertex(f.coords[0], f.coords[1], f.coords[2]);
      } else {
        if (st_.countTriangle()) st_.keepTriangle(f.indices[0], f.indices[1], f.indices[2], f.paint);
      }
      if (st_.err) return base::fail(*st_.err);
    }
  }

  Entry& e_;
  XML_Parser p_;
  ModelState& st_;
  bool fast_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false, done_ = false, inRun_ = false;
  XML_Index fed_ = 0;  // bytes given to expat
  int64_t lines_ = 0;  // line breaks read by the fast path
};

base::Status parseModel(Entry& e, bool root, Keep& keep, bool fast, Objects& objects, std::vector<BuildItem>& items) {
  XMLParser xp;
  if (!xp.p) return base::fail("mesh: out of memory");
  ModelState st;
  st.p = xp.p;
  st.root = root;
  st.keep = &keep;
  XML_SetUserData(xp.p, &st);
  XML_SetElementHandler(
      xp.p, [](void* u, const char* n, const char** a) { static_cast<ModelState*>(u)->start(n, a); },
      [](void* u, const char* n) { static_cast<ModelState*>(u)->end(n); });
  XML_SetStartDoctypeDeclHandler(xp.p, [](void* u, const char*, const char*, const char*, int) {
    static_cast<ModelState*>(u)->doctype = true;
  });
  ModelReader r(e, xp.p, st, fast);
  TARVO_TRY(r.run());
  objects = std::move(st.objects);
  items = std::move(st.items);
  return base::ok();
}

// ---- the package relationships ----

// The root model named by the package relationships, without its leading "/"; empty
// when they name none.
struct RelsState {
  bool sawElement = false;
  std::string target;
  void start(const char* name, const char** atts) {
    sawElement = true;
    if (!target.empty() || local(name) != "Relationship") return;
    const char* type = attr(atts, "Type");
    const char* t = attr(atts, "Target");
    if (!type || !t || std::string_view(type) != modelRelType) return;
    target = t;
    while (target.starts_with("/")) target.erase(0, 1);
  }
};

base::Result<std::string> parseRels(Entry& e) {
  XMLParser xp;
  if (!xp.p) return base::fail("mesh: out of memory");
  RelsState st;
  XML_SetUserData(xp.p, &st);
  XML_SetElementHandler(
      xp.p, [](void* u, const char* n, const char** a) { static_cast<RelsState*>(u)->start(n, a); },
      [](void*, const char*) {});
  std::optional<base::Error> none;
  auto s = streamXML(xp.p, e, none, st.sawElement);
  if (!s) return base::fail(std::move(s.error()));
  return st.target;
}

// ---- the model settings ----

struct SettingsState {
  int depth = 0;
  std::string object;  // the current object's id, while inside one
  bool inObject = false;
  bool sawElement = false;
  std::unordered_map<std::string, std::vector<SettingsPart>> parts;

  void start(const char* name, const char** atts) {
    sawElement = true;
    depth++;
    std::string_view n = local(name);
    if (depth == 2 && n == "object") {
      const char* id = attr(atts, "id");
      object = id ? id : "";
      inObject = true;
      parts[object].clear();  // a repeated object id lists its parts anew
    } else if (depth == 3 && inObject && n == "part") {
      const char* id = attr(atts, "id");
      const char* sub = attr(atts, "subtype");
      std::string_view st = sub ? sub : "";
      parts[object].push_back({id ? id : "", !st.empty() && st != "normal_part"});
    }
  }
  void end() {
    if (depth == 2) inObject = false;
    depth--;
  }
};

base::Result<std::unordered_map<std::string, std::vector<SettingsPart>>> parseSettings(std::string_view text) {
  XMLParser xp;
  if (!xp.p) return base::fail("mesh: out of memory");
  SettingsState st;
  XML_SetUserData(xp.p, &st);
  XML_SetElementHandler(
      xp.p, [](void* u, const char* n, const char** a) { static_cast<SettingsState*>(u)->start(n, a); },
      [](void* u, const char*) { static_cast<SettingsState*>(u)->end(); });
  // Fed in pieces, since expat takes an int length.
  size_t off = 0;
  do {
    size_t n = std::min(text.size() - off, size_t(1) << 30);
    bool last = off + n == text.size();
    if (XML_Parse(xp.p, text.data() + off, int(n), last) != XML_STATUS_OK) {
      if (XML_GetErrorCode(xp.p) == XML_ERROR_NO_ELEMENTS && !st.sawElement) return std::move(st.parts);
      return base::fail(xmlError(xp.p));
    }
    off += n;
  } while (off < text.size());
  return std::move(st.parts);
}

// ---- the package ----

// Part names compare without regard to ASCII case, as the packaging rules say: the key
// of a name (with or without its leading "/") is "/" and the name in lower case.
std::string partKey(std::string_view name) {
  if (name.starts_with("/")) name.remove_prefix(1);
  return "/" + base::toLower(name);
}

struct Part {
  zip_uint64_t index = 0;
  std::string name;  // as in the archive, without a leading "/"
  bool read = false;
  Objects objects;
};

struct Package {
  zip_t* za = nullptr;
  int64_t keepLimit = maxKeptUnseen;
  bool fast = true;  // runs of vertices and triangles read without expat
  std::unordered_map<std::string, Part> parts;  // the model parts by key
  std::string rootKey;
  std::vector<BuildItem> items;
  uint64_t total = 0;  // bytes inflated by the first reading
  int64_t kept = 0;    // triangles kept by the first reading
  int64_t reached = 0;
  int64_t triangles = 0;
  // How often each mesh-bearing object is reached: the last use takes its triangles
  // instead of copying them.
  std::unordered_map<const Object*, int64_t> uses;
};

// Reads a model part (once): only parts the build reaches are ever inflated.
base::Status readPart(Package& pkg, Part& part) {
  if (part.read) return base::ok();
  part.read = true;
  Entry e(pkg.za, part.index, part.name, maxEntryBytes, pkg.total);
  TARVO_TRY(e.open());
  Keep keep{nullptr, &pkg.kept, pkg.keepLimit, false};
  bool root = partKey(part.name) == pkg.rootKey;
  std::vector<BuildItem> items;
  if (auto s = parseModel(e, root, keep, pkg.fast, part.objects, items); !s) {
    if (auto d = e.damage()) return base::fail(base::wrap(std::move(*d), "mesh: {}", part.name));
    return base::fail(base::wrap(std::move(s.error()), "mesh: {}", part.name));
  }
  if (root) pkg.items = std::move(items);
  return base::ok();
}

base::Result<Object*> find(Package& pkg, const std::string& path, const std::string& id) {
  auto f = pkg.parts.find(partKey(path));
  if (f == pkg.parts.end()) return base::failf("mesh: no object {} in {}", id, path);
  TARVO_TRY(readPart(pkg, f->second));
  auto it = f->second.objects.find(id);
  if (it == f->second.objects.end()) return base::failf("mesh: no object {} in {}", id, path);
  return &it->second;
}

// Walks what an item reaches, counting the triangles the build will make, before any
// is copied.
base::Status visit(Package& pkg, const std::string& path, const std::string& id, int depth) {
  if (depth > maxDepth) return base::fail("mesh: components nest too deep");
  if (++pkg.reached > maxReached) return base::failf("mesh: more than {} components", maxReached);
  const Object* o = TARVO_TRY(find(pkg, path, id));
  if (o->count > 0) {
    pkg.triangles += o->count;
    if (pkg.triangles > maxTriangles) return base::failf("mesh: more than {} triangles", maxTriangles);
    pkg.uses[o]++;
  }
  for (const Component& c : o->components) TARVO_TRY(visit(pkg, c.path.empty() ? path : c.path, c.id, depth + 1));
  return base::ok();
}

// Reads again each part that kept nothing, keeping the triangles of its used objects
// only; frees the triangles of objects no item uses.
base::Status keepUsed(Package& pkg) {
  uint64_t total = 0;
  for (auto& [key, part] : pkg.parts) {
    std::unordered_set<std::string> used;
    for (auto& [id, o] : part.objects) {
      if (!pkg.uses.contains(&o)) {
        o.mesh = Mesh{};
        o.paint = nullptr;
      } else if (!o.kept) {
        used.insert(id);
      }
    }
    if (used.empty()) continue;
    Entry e(pkg.za, part.index, part.name, maxEntryBytes, total);
    TARVO_TRY(e.open());
    Keep keep{&used, nullptr, 0, false};
    Objects again;
    std::vector<BuildItem> items;
    if (auto s = parseModel(e, false, keep, pkg.fast, again, items); !s) {
      if (auto d = e.damage()) return base::fail(base::wrap(std::move(*d), "mesh: {}", part.name));
      return base::fail(base::wrap(std::move(s.error()), "mesh: {}", part.name));
    }
    for (const std::string& id : used) {
      Object& o = part.objects[id];
      Object& fresh = again[id];
      o.mesh = std::move(fresh.mesh);
      o.paint = std::move(fresh.paint);
      o.kept = true;
    }
  }
  return base::ok();
}

// Corners are finite when read, but transforms can take them past the largest double.
bool finite(const Triangle& t) {
  for (const Vec3& p : t) {
    if (!std::isfinite(p.X) || !std::isfinite(p.Y) || !std::isfinite(p.Z)) return false;
  }
  return true;
}

base::Error notFinite() { return base::Error("mesh: the transforms place a corner beyond the range of numbers"); }

// The volumes of what visit walked, in the same order.
base::Status gather(Package& pkg, const std::string& path, const std::string& id, const Matrix& a,
                    std::vector<Volume3MF>& out) {
  Object* o = &pkg.parts[partKey(path)].objects[id];
  if (pkg.uses.contains(o)) {
    Volume3MF v;
    v.ID = id;
    v.Paint = o->paint;
    bool ok = true;
    if (--pkg.uses[o] == 0) {
      v.Mesh = std::move(o->mesh);
      if (a != Matrix{}) {
        for (Triangle& t : v.Mesh.Triangles) {
          t = Triangle{a.Apply(t[0]), a.Apply(t[1]), a.Apply(t[2])};
          ok = ok && finite(t);
        }
      }
    } else {
      big::reserve(v.Mesh.Triangles, o->mesh.Triangles.size());
      for (const Triangle& t : o->mesh.Triangles) {
        v.Mesh.Triangles.push_back(Triangle{a.Apply(t[0]), a.Apply(t[1]), a.Apply(t[2])});
        ok = ok && finite(v.Mesh.Triangles.back());
      }
    }
    if (!ok) return base::fail(notFinite());
    out.push_back(std::move(v));
  }
  for (const Component& c : o->components) {
    TARVO_TRY(gather(pkg, c.path.empty() ? path : c.path, c.id, c.transform.Then(a), out));
  }
  return base::ok();
}

struct Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

}  // namespace

Vec3 Matrix::Apply(Vec3 p) const {
  return {M[0] * p.X + M[3] * p.Y + M[6] * p.Z + M[9], M[1] * p.X + M[4] * p.Y + M[7] * p.Z + M[10],
          M[2] * p.X + M[5] * p.Y + M[8] * p.Z + M[11]};
}

Matrix Matrix::Then(const Matrix& b) const {
  Matrix r;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 3; j++) {
      double s = i == 3 ? b.M[9 + j] : 0;
      for (int k = 0; k < 3; k++) s += M[i * 3 + k] * b.M[k * 3 + j];
      r.M[i * 3 + j] = s;
    }
  }
  return r;
}

base::Result<Matrix> parseMatrix(std::string_view s) {
  Matrix m;
  text::Fields fields(s);
  std::string_view f;
  int n = 0;
  while (fields.next(f)) {
    std::optional<double> v;
    if (n < 12) v = text::parseFloat(f);
    if (!v) return base::failf("mesh: transform {}", base::quote(s));
    m.M[n++] = *v;
  }
  if (n == 0) return Matrix{};
  if (n != 12) return base::failf("mesh: transform {}", base::quote(s));
  return m;
}

std::string EscapeConfigValues(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    std::string line(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    size_t b = line.find_first_not_of(" \t\r\n\v\f");
    size_t e = line.find_last_not_of(" \t\r\n\v\f");
    std::string_view trimmed = b == std::string::npos ? std::string_view() : std::string_view(line).substr(b, e - b + 1);
    if (trimmed.starts_with("<metadata ") && std::count(line.begin(), line.end(), '<') == 1) {
      size_t mark = line.find(" value=\"");
      size_t end = line.rfind("\"/>");
      if (mark != std::string::npos && end != std::string::npos && end >= mark + 8) {
        std::string fixed = line.substr(0, mark + 8);
        for (size_t i = mark + 8; i < end; i++) {
          if (line[i] == '"') {
            fixed += "&quot;";
          } else {
            fixed += line[i];
          }
        }
        fixed += line.substr(end);
        line = std::move(fixed);
      }
    }
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

namespace {

// A package read up to its items: the objects they use are kept, the build's size is
// known, and each item's volumes are made only when asked for.
struct Opened {
  Package pkg;
  std::string rootPath;
  std::vector<Item3MF> items;  // without volumes yet
  std::unordered_map<std::string, std::vector<SettingsPart>> kinds;
};

base::Status open3MF(std::string_view bytes, Opened& o) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    auto e = base::withCause(base::errorf("mesh: not a 3mf: {}", zip_error_strerror(&ze)), zipError(&ze));
    zip_error_fini(&ze);
    return base::fail(e);
  }
  Archive ar;
  // The reader would take no bytes at all for an empty archive; an empty file is not one.
  if (bytes.size() < 22) {
    zip_error_set(&ze, ZIP_ER_NOZIP, 0);
  } else {
    ar.za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  }
  if (!ar.za) {
    zip_source_free(src);
    base::Error cause = zipError(&ze);
    zip_error_fini(&ze);
    return base::fail(base::withCause(base::errorf("mesh: not a 3mf: {}", cause.text()), cause));
  }
  zip_error_fini(&ze);

  Package& pkg = o.pkg;
  pkg.za = ar.za;
  std::optional<zip_uint64_t> settings, rels;
  const std::string settingsKey = partKey(settingsName), relsKey = partKey(relsName);
  zip_int64_t count = zip_get_num_entries(ar.za, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    const char* raw = zip_get_name(ar.za, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!raw) return base::fail(zipError(zip_get_error(ar.za)));
    std::string name(raw);
    if (name.starts_with("/")) name.erase(0, 1);
    std::string key = partKey(name);
    if (key == settingsKey) settings = zip_uint64_t(i);
    if (key == relsKey) rels = zip_uint64_t(i);
    if (!key.ends_with(".model")) continue;
    Part& part = pkg.parts[key];
    part.index = zip_uint64_t(i);
    part.name = name;
  }

  // The root model is the one the package relationships name; without them, the usual name.
  std::string rootName = rootModel;
  if (rels) {
    uint64_t relsTotal = 0;
    Entry e(ar.za, *rels, relsName, maxRelsBytes, relsTotal);
    TARVO_TRY(e.open());
    auto target = parseRels(e);
    if (!target) return base::fail(base::wrap(std::move(target.error()), "mesh: {}", relsName));
    if (!target->empty()) rootName = *target;
  }
  pkg.rootKey = partKey(rootName);
  auto root = pkg.parts.find(pkg.rootKey);
  if (root == pkg.parts.end()) return base::failf("mesh: 3mf has no {}", rootName);
  TARVO_TRY(readPart(pkg, root->second));
  o.rootPath = "/" + root->second.name;

  for (const BuildItem& b : pkg.items) {
    Item3MF item;
    item.Object = b.id;
    item.Transform = b.transform;
    if (auto it = root->second.objects.find(b.id); it != root->second.objects.end()) item.Name = it->second.name;
    o.items.push_back(std::move(item));
  }
  for (const BuildItem& b : pkg.items) TARVO_TRY(visit(pkg, o.rootPath, b.id, 0));
  TARVO_TRY(keepUsed(pkg));

  if (settings) {
    uint64_t total = 0;
    Entry e(ar.za, *settings, settingsName, maxSettingsBytes, total);
    TARVO_TRY(e.open());
    std::string text;
    std::vector<char> buf(chunk);
    for (;;) {
      size_t got = TARVO_TRY(e.read(buf.data(), buf.size()));
      if (got == 0) break;
      text.append(buf.data(), got);
    }
    auto parsed = parseSettings(text);
    if (!parsed) parsed = parseSettings(EscapeConfigValues(text));
    if (!parsed) return base::fail(base::wrap(std::move(parsed.error()), "mesh: the 3mf's object settings cannot be read"));
    o.kinds = std::move(*parsed);
  }
  pkg.za = nullptr;
  return base::ok();
}

// Makes item i's volumes, with their kinds.
base::Status fill(Opened& o, size_t i) {
  Item3MF& item = o.items[i];
  TARVO_TRY(gather(o.pkg, o.rootPath, o.pkg.items[i].id, Matrix{}, item.Volumes));
  auto it = o.kinds.find(item.Object);
  if (it == o.kinds.end()) return base::ok();
  const std::vector<SettingsPart>& parts = it->second;
  if (parts.size() == item.Volumes.size()) {
    for (size_t k = 0; k < parts.size(); k++) item.Volumes[k].Shape = parts[k].shape;
  } else {
    for (Volume3MF& v : item.Volumes) {
      for (const SettingsPart& p : parts) {
        if (p.id == v.ID) {
          v.Shape = p.shape;
          break;
        }
      }
    }
  }
  return base::ok();
}

// Item i's normal parts, placed, appended to m; the item's volumes are freed.
base::Status place(Opened& o, size_t i, Mesh& m) {
  TARVO_TRY(fill(o, i));
  Item3MF& item = o.items[i];
  const Matrix& a = item.Transform;
  size_t n = 0, parts = 0;
  for (const Volume3MF& v : item.Volumes) {
    if (v.Shape || v.Mesh.Triangles.empty()) continue;
    n += v.Mesh.Triangles.size();
    parts++;
  }
  if (parts == 1 && m.Triangles.empty() && m.Triangles.capacity() < n) {
    // The volumes are ours: the one part's triangles are moved, not copied.
    for (Volume3MF& v : item.Volumes) {
      if (!v.Shape && !v.Mesh.Triangles.empty()) m = std::move(v.Mesh);
    }
    if (a != Matrix{}) {
      bool ok = true;
      for (Triangle& t : m.Triangles) {
        t = Triangle{a.Apply(t[0]), a.Apply(t[1]), a.Apply(t[2])};
        ok = ok && finite(t);
      }
      if (!ok) return base::fail(notFinite());
    }
  } else if (parts > 0) {
    if (m.Triangles.capacity() < m.Triangles.size() + n) big::reserve(m.Triangles, m.Triangles.size() + n);
    bool ok = true;
    for (const Volume3MF& v : item.Volumes) {
      if (v.Shape) continue;
      for (const Triangle& t : v.Mesh.Triangles) {
        m.Triangles.push_back(Triangle{a.Apply(t[0]), a.Apply(t[1]), a.Apply(t[2])});
        ok = ok && finite(m.Triangles.back());
      }
    }
    if (!ok) return base::fail(notFinite());
  }
  item.Volumes.clear();
  item.Volumes.shrink_to_fit();
  return base::ok();
}

}  // namespace

base::Result<std::vector<Item3MF>> Read3MF(std::string_view bytes) { return read3MFKeeping(bytes, maxKeptUnseen); }

base::Result<std::vector<Item3MF>> read3MFKeeping(std::string_view bytes, int64_t keptUnseen) {
  Opened o;
  o.pkg.keepLimit = keptUnseen;
  TARVO_TRY(open3MF(bytes, o));
  for (size_t i = 0; i < o.items.size(); i++) TARVO_TRY(fill(o, i));
  return std::move(o.items);
}

base::Result<std::vector<Item3MF>> read3MFByExpat(std::string_view bytes) {
  Opened o;
  o.pkg.fast = false;
  TARVO_TRY(open3MF(bytes, o));
  for (size_t i = 0; i < o.items.size(); i++) TARVO_TRY(fill(o, i));
  return std::move(o.items);
}

base::Result<std::vector<Item3MF>> Read3MFAdmitting(std::string_view bytes,
                                                    const std::function<base::Status(int64_t)>& admit) {
  Opened o;
  TARVO_TRY(open3MF(bytes, o));
  TARVO_TRY(admit(o.pkg.triangles));
  for (size_t i = 0; i < o.items.size(); i++) TARVO_TRY(fill(o, i));
  return std::move(o.items);
}

base::Result<std::vector<Mesh>> Load3MF(std::string_view bytes) {
  Opened o;
  TARVO_TRY(open3MF(bytes, o));
  std::vector<Mesh> out;
  for (size_t i = 0; i < o.items.size(); i++) {
    Mesh m;
    TARVO_TRY(place(o, i, m));
    if (!m.Triangles.empty()) out.push_back(std::move(m));
  }
  if (out.empty()) return base::fail("mesh: 3mf has nothing on its build plate");
  return out;
}

base::Result<Mesh> Load3MFJoined(std::string_view bytes) { return load3MFJoined(bytes, nullptr); }

base::Result<Mesh> load3MFJoined(std::string_view bytes, const std::function<base::Status(int64_t)>& admit) {
  Opened o;
  TARVO_TRY(open3MF(bytes, o));
  if (admit) TARVO_TRY(admit(o.pkg.triangles));
  // Room for every triangle the build makes (modifiers included, so at most that),
  // filled item by item: no item's mesh is ever held beside the joined one.
  Mesh all;
  if (o.items.size() > 1) big::reserve(all.Triangles, size_t(o.pkg.triangles));
  for (size_t i = 0; i < o.items.size(); i++) TARVO_TRY(place(o, i, all));
  if (all.Triangles.empty()) return base::fail("mesh: 3mf has nothing on its build plate");
  return all;
}

}  // namespace tarvo::mesh
