// 3MF packages: build items, objects, components across model parts, paint and part kinds.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/mesh/big.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/text.h"

namespace tarvo::mesh {

namespace {

constexpr const char* rootModel = "3D/3dmodel.model";
constexpr const char* settingsName = "Metadata/model_settings.config";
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

struct ModelState {
  XML_Parser p = nullptr;
  bool root = false;
  double scale = 1;
  Objects objects;
  std::vector<BuildItem> items;
  Object* cur = nullptr;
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
    for (int k = 9; k < 12; k++) m.M[k] *= scale;
    return m;
  }

  void start(const char* name, const char** atts) {
    sawElement = true;
    if (err) return;
    std::string_view n = local(name);
    if (n == "vertex") {
      const char *x = attr(atts, "x"), *y = attr(atts, "y"), *z = attr(atts, "z");
      std::optional<double> vx, vy, vz;
      if (x) vx = text::parseFloat(x);
      if (y) vy = text::parseFloat(y);
      if (z) vz = text::parseFloat(z);
      if (!vx || !vy || !vz) return stop(base::Error("bad vertex"));
      if (++vertices > maxVertices) return stop(base::errorf("more than {} vertices", maxVertices));
      big::push(verts, Vec3{*vx * scale, *vy * scale, *vz * scale});
    } else if (n == "triangle") {
      if (!cur) return;
      int64_t idx[3];
      const char* names[3] = {"v1", "v2", "v3"};
      for (int k = 0; k < 3; k++) {
        const char* v = attr(atts, names[k]);
        std::optional<int64_t> i;
        if (v) i = text::parseInt(v);
        if (!i || *i < 0 || *i >= int64_t(verts.size())) return stop(base::Error("bad triangle"));
        idx[k] = *i;
      }
      if (++triangles > maxTriangles) return stop(base::errorf("more than {} triangles", maxTriangles));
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
      Object& o = objects[id ? id : ""];
      o = Object{};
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
    if (local(name) == "object") cur = nullptr;
  }
};

base::Status parseModel(Entry& e, bool root, Objects& objects, std::vector<BuildItem>& items) {
  XMLParser xp;
  if (!xp.p) return base::fail("mesh: out of memory");
  ModelState st;
  st.p = xp.p;
  st.root = root;
  XML_SetUserData(xp.p, &st);
  XML_SetElementHandler(
      xp.p, [](void* u, const char* n, const char** a) { static_cast<ModelState*>(u)->start(n, a); },
      [](void* u, const char* n) { static_cast<ModelState*>(u)->end(n); });
  TARVO_TRY(streamXML(xp.p, e, st.err, st.sawElement));
  objects = std::move(st.objects);
  items = std::move(st.items);
  return base::ok();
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

struct Package {
  std::unordered_map<std::string, Objects> files;  // by "/" + entry name
  std::vector<BuildItem> items;
  int64_t reached = 0;
  int64_t triangles = 0;
  // How often each mesh-bearing object is reached: the last use takes its triangles
  // instead of copying them.
  std::unordered_map<const Object*, int64_t> uses;
};

Object* find(Package& pkg, const std::string& path, const std::string& id) {
  auto f = pkg.files.find(path);
  if (f == pkg.files.end()) return nullptr;
  auto it = f->second.find(id);
  return it == f->second.end() ? nullptr : &it->second;
}

// Walks what an item reaches, checking every limit before any triangle is copied.
base::Status visit(Package& pkg, const std::string& path, const std::string& id, int depth) {
  if (depth > maxDepth) return base::fail("mesh: components nest too deep");
  if (++pkg.reached > maxReached) return base::failf("mesh: more than {} components", maxReached);
  const Object* o = find(pkg, path, id);
  if (!o) return base::failf("mesh: no object {} in {}", id, path);
  if (!o->mesh.Triangles.empty()) {
    pkg.triangles += int64_t(o->mesh.Triangles.size());
    if (pkg.triangles > maxTriangles) return base::failf("mesh: more than {} triangles", maxTriangles);
    pkg.uses[o]++;
  }
  for (const Component& c : o->components) {
    TARVO_TRY(visit(pkg, c.path.empty() ? path : c.path, c.id, depth + 1));
  }
  return base::ok();
}

// The volumes of what visit walked, in the same order.
void gather(Package& pkg, const std::string& path, const std::string& id, const Matrix& a,
            std::vector<Volume3MF>& out) {
  Object* o = find(pkg, path, id);
  if (pkg.uses.contains(o)) {
    Volume3MF v;
    v.ID = id;
    v.Paint = o->paint;
    if (--pkg.uses[o] == 0) {
      v.Mesh = std::move(o->mesh);
      if (a != Matrix{}) {
        for (Triangle& t : v.Mesh.Triangles) t = Triangle{a.Apply(t[0]), a.Apply(t[1]), a.Apply(t[2])};
      }
    } else {
      big::reserve(v.Mesh.Triangles, o->mesh.Triangles.size());
      for (const Triangle& t : o->mesh.Triangles) {
        v.Mesh.Triangles.push_back(Triangle{a.Apply(t[0]), a.Apply(t[1]), a.Apply(t[2])});
      }
    }
    out.push_back(std::move(v));
  }
  for (const Component& c : o->components) gather(pkg, c.path.empty() ? path : c.path, c.id, c.transform.Then(a), out);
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

base::Result<std::vector<Item3MF>> Read3MF(std::string_view bytes) {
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

  Package pkg;
  uint64_t total = 0;
  bool haveRoot = false;
  std::optional<zip_uint64_t> settings;
  std::string settingsEntry;
  zip_int64_t count = zip_get_num_entries(ar.za, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    const char* raw = zip_get_name(ar.za, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!raw) return base::fail(zipError(zip_get_error(ar.za)));
    std::string name(raw);
    if (name.starts_with("/")) name.erase(0, 1);
    if (name == settingsName) settings = zip_uint64_t(i);
    std::string low = base::toLower(name);
    if (!low.ends_with(".model")) continue;
    bool root = name == rootModel;
    Entry e(ar.za, zip_uint64_t(i), name, maxEntryBytes, total);
    if (auto s = e.open(); !s) return base::fail(std::move(s.error()));
    Objects objects;
    std::vector<BuildItem> items;
    if (auto s = parseModel(e, root, objects, items); !s) {
      return base::fail(base::wrap(std::move(s.error()), "mesh: {}", name));
    }
    pkg.files["/" + name] = std::move(objects);
    if (root) {
      pkg.items = std::move(items);
      haveRoot = true;
    }
  }
  if (!haveRoot) return base::failf("mesh: 3mf has no {}", rootModel);

  std::vector<Item3MF> out;
  out.reserve(pkg.items.size());
  const std::string rootPath = std::string("/") + rootModel;
  const Objects& rootObjects = pkg.files[rootPath];
  for (const BuildItem& b : pkg.items) {
    Item3MF item;
    item.Object = b.id;
    item.Transform = b.transform;
    if (auto it = rootObjects.find(b.id); it != rootObjects.end()) item.Name = it->second.name;
    out.push_back(std::move(item));
  }
  for (const BuildItem& b : pkg.items) {
    if (auto s = visit(pkg, rootPath, b.id, 0); !s) return base::fail(std::move(s.error()));
  }
  for (size_t i = 0; i < pkg.items.size(); i++) gather(pkg, rootPath, pkg.items[i].id, Matrix{}, out[i].Volumes);

  std::unordered_map<std::string, std::vector<SettingsPart>> kinds;
  if (settings) {
    Entry e(ar.za, *settings, settingsName, maxSettingsBytes, total);
    if (auto s = e.open(); !s) return base::fail(std::move(s.error()));
    std::string text;
    std::vector<char> buf(chunk);
    for (;;) {
      auto got = e.read(buf.data(), buf.size());
      if (!got) return base::fail(std::move(got.error()));
      if (*got == 0) break;
      text.append(buf.data(), *got);
    }
    auto parsed = parseSettings(text);
    if (!parsed) parsed = parseSettings(EscapeConfigValues(text));
    if (!parsed) return base::fail(base::wrap(std::move(parsed.error()), "mesh: the 3mf's object settings cannot be read"));
    kinds = std::move(*parsed);
  }
  for (Item3MF& item : out) {
    auto it = kinds.find(item.Object);
    if (it == kinds.end()) continue;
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
  }
  return out;
}

base::Result<std::vector<Mesh>> Load3MF(std::string_view bytes) {
  auto items = Read3MF(bytes);
  if (!items) return base::fail(std::move(items.error()));
  std::vector<Mesh> out;
  for (Item3MF& item : *items) {
    size_t n = 0, parts = 0;
    for (const Volume3MF& v : item.Volumes) {
      if (v.Shape || v.Mesh.Triangles.empty()) continue;
      n += v.Mesh.Triangles.size();
      parts++;
    }
    if (n == 0) continue;
    Mesh m;
    if (parts == 1) {
      // The volumes are ours: the one part's triangles are moved, not copied.
      for (Volume3MF& v : item.Volumes) {
        if (!v.Shape && !v.Mesh.Triangles.empty()) m = std::move(v.Mesh);
      }
    } else {
      big::reserve(m.Triangles, n);
      for (const Volume3MF& v : item.Volumes) {
        if (!v.Shape) m.Triangles.insert(m.Triangles.end(), v.Mesh.Triangles.begin(), v.Mesh.Triangles.end());
      }
    }
    if (item.Transform != Matrix{}) {
      for (Triangle& t : m.Triangles) t = Triangle{item.Transform.Apply(t[0]), item.Transform.Apply(t[1]), item.Transform.Apply(t[2])};
    }
    out.push_back(std::move(m));
  }
  if (out.empty()) return base::fail("mesh: 3mf has nothing on its build plate");
  return out;
}

}  // namespace tarvo::mesh
