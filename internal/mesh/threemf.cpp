// 3MF packages: build items, objects, components across model parts, paint and part kinds.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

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
std::string_view local(const char* name) {
  std::string_view s(name);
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

  void stop(base::Error e) {
    if (!err) err = std::move(e);
    XML_StopParser(p, XML_FALSE);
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

  void start(const char* name, const char** atts) {
    sawElement = true;
    if (err) return;
    std::string_view n = local(name);
    if (n == "vertex") {
      if (++vertices > maxVertices) return stop(base::errorf("more than {} vertices", maxVertices));
      if (keeping && !keep->only && ++*keep->kept > keep->limit) drop();
      if (!keeping) return;
      const char *x = attr(atts, "x"), *y = attr(atts, "y"), *z = attr(atts, "z");
      std::optional<double> vx, vy, vz;
      if (x) vx = text::parseFloat(x);
      if (y) vy = text::parseFloat(y);
      if (z) vz = text::parseFloat(z);
      if (!vx || !vy || !vz) return stop(base::Error("bad vertex"));
      Vec3 v{*vx * scale, *vy * scale, *vz * scale};
      if (!std::isfinite(v.X) || !std::isfinite(v.Y) || !std::isfinite(v.Z)) return stop(base::Error("bad vertex"));
      big::push(verts, v);
    } else if (n == "triangle") {
      if (!cur) return;
      if (++triangles > maxTriangles) return stop(base::errorf("more than {} triangles", maxTriangles));
      cur->count++;
      if (keeping && !keep->only && ++*keep->kept > keep->limit) drop();
      if (!keeping) return;
      int64_t idx[3];
      const char* names[3] = {"v1", "v2", "v3"};
      for (int k = 0; k < 3; k++) {
        const char* v = attr(atts, names[k]);
        std::optional<int64_t> i;
        if (v) i = text::parseInt(v);
        if (!i || *i < 0 || *i >= int64_t(verts.size())) return stop(base::Error("bad triangle"));
        idx[k] = *i;
      }
      big::push(cur->mesh.Triangles, Triangle{verts[size_t(idx[0])], verts[size_t(idx[1])], verts[size_t(idx[2])]});
      const char* paint = attr(atts, "paint_supports");
      if (paint && *paint && !cur->paint) {
        size_t before = cur->mesh.Triangles.size() - 1;
        cur->paint = std::make_shared<std::vector<std::string>>();
        cur->paint->reserve(before + 1024);
        cur->paint->resize(before);
      }
      if (cur->paint) cur->paint->emplace_back(paint ? paint : "");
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
    if (local(name) == "object") {
      cur = nullptr;
      keeping = false;
    }
  }
};

base::Status parseModel(Entry& e, bool root, Keep& keep, Objects& objects, std::vector<BuildItem>& items) {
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
  TARVO_TRY(streamXML(xp.p, e, st.err, st.sawElement));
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
  if (auto s = parseModel(e, root, keep, part.objects, items); !s) {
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
    if (auto s = parseModel(e, false, keep, again, items); !s) {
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
