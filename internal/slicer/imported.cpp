/*
 * Turns the bytes of a Bambu Studio 3MF project into plates of objects with their settings,
 * supports, paint and places. ReadBeds drives it: the mesh reader gives the build items, the
 * project settings fill the result, and the model settings say which item stands on which plate.
 * Objects are converted last, because they are compared with the project's settings and placed by
 * its bed size. Things noticed but not carried over are listed as text in Unkept, while a plate
 * naming an item the build lacks, or an object with nothing to print, fails the whole read.
 */
#include "internal/slicer/imported.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/mesh/admit.h"
#include "internal/slicer/archive.h"
#include "internal/slicer/xmltree.h"

namespace tarvo::slicer {

namespace {

// Bounds of what a person's project may hold before it is read further.
constexpr uint64_t kMaxSettingsBytes = uint64_t(64) << 20;
constexpr size_t kMaxBuildItems = 10'000;
// plateOrigin may try plates times plates cells for one object, so this bound also holds that
// search to a million.
constexpr size_t kMaxPlates = 1'000;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The first pair with the key wins. A missing key and an empty value look the same to the caller.
std::string valueOf(const Pairs& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (k == key) return v;
  }
  return "";
}

// A text where a text is expected; anything else is empty.
std::string textAt(const Preset& p, std::string_view key) {
  const Json* v = p.value(key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// A list where a list is expected: its texts in order, or a non-empty text alone.
std::vector<std::string> listAt(const Preset& p, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = p.value(key);
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  } else if (v->is_string() && !v->get<std::string>().empty()) {
    out.push_back(v->get<std::string>());
  }
  return out;
}

// Keeps "no number" apart from 0. The result has 64 bits, so callers check the range before they
// narrow it.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto v = base::parseInt(s);
  if (!v) return std::nullopt;
  return *v;
}

// Looks at direct children only, so the metadata inside a plate's model_instance does not mix with
// the plate's own.
Pairs metadataOf(const Node& n) {
  Pairs out;
  for (const Node& c : n.children) {
    if (c.name == "metadata") out.emplace_back(c.attr("key"), c.attr("value"));
  }
  return out;
}

// Both lists, and the parts inside an object, keep the order of the file; Imported::object may
// pair parts with volumes by position.
struct ModelConfig {
  std::vector<ConfigObject> objects;
  std::vector<ConfigPlate> plates;
};

// Elements with other names are passed over without an error.
ModelConfig readModelConfig(const Node& root) {
  ModelConfig c;
  for (const Node& n : root.children) {
    if (n.name == "object") {
      ConfigObject o;
      o.id = std::string(n.attr("id"));
      o.metadata = metadataOf(n);
      for (const Node& p : n.children) {
        if (p.name == "part") o.parts.push_back({std::string(p.attr("id")), std::string(p.attr("subtype")), metadataOf(p)});
      }
      c.objects.push_back(std::move(o));
    } else if (n.name == "plate") {
      ConfigPlate p;
      p.metadata = metadataOf(n);
      for (const Node& i : n.children) {
        if (i.name == "model_instance") p.instances.push_back(metadataOf(i));
      }
      c.plates.push_back(std::move(p));
    }
  }
  return c;
}

// A "Metadata" entry by name without regard to case; none when missing or unreadable.
std::optional<std::string> metadataEntry(const Archive& a, std::string_view name) {
  for (size_t i = 0; i < a.names().size(); ++i) {
    if (base::toLower(a.names()[i]) != base::toLower(name)) continue;
    // An entry that inflates past 64 MiB fails here and then counts as missing. The first entry
    // that matches decides, and a later one of the same name is not tried.
    auto r = a.readAll(i, kMaxSettingsBytes);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  return std::nullopt;
}

// Rounds to a multiple of unit: 12.3456 with unit 0.001 gives 12.346.
double round(double v, double unit) { return std::round(v / unit) * unit; }

// Keys that describe a part and do not set how it prints. Imported::object keeps them out of the
// settings of a modifier or support volume.
const std::set<std::string, std::less<>>& partNonSettings() {
  static const std::set<std::string, std::less<>> keys = {
      "name",           "matrix",           "extruder",         "face_count",      "volume_type",     "source_file",
      "source_object_id", "source_volume_id", "source_offset_x", "source_offset_y", "source_offset_z"};
  return keys;
}

}  // namespace

// The percent sign is required: "15%" gives 15, while "15", "%" and a number outside 32 bits give
// 0.
int32_t percentOf(std::string_view text) {
  if (text.empty() || text.back() != '%') return 0;
  auto v = wholeNumber(text.substr(0, text.size() - 1));
  return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int32_t>(*v) : 0;
}

// Splits a type such as "tree(manual)" at the bracket: "tree" sets Tree and "manual" sets Painted.
// "normal(auto)" sets neither.
ImportedSupports supportsOf(std::string_view enable, std::string_view type) {
  ImportedSupports s;
  s.On = enable == "1" || enable == "true";
  std::string_view t = type;
  if (t.ends_with(")")) t.remove_suffix(1);
  auto open = t.find('(');
  // Without a bracket the whole text is the first half and the second is empty.
  std::string_view before = t.substr(0, open), after = open == std::string_view::npos ? "" : t.substr(open + 1);
  s.Tree = before == "tree";
  s.Painted = after == "manual";
  return s;
}

// Takes the largest x and the largest y, measured from 0: "0x0", "200x0", "200x190", "0x190" give
// 200 by 190. Points that do not parse are skipped. With none left the size is 0 by 0, for which
// plateOrigin finds no plate.
std::pair<double, double> bedOf(const std::vector<std::string>& points) {
  double w = 0, d = 0;
  for (const auto& p : points) {
    auto x = p.find('x');
    if (x == std::string::npos) continue;
    auto a = base::parseDouble(std::string_view(p).substr(0, x));
    auto b = base::parseDouble(std::string_view(p).substr(x + 1));
    if (!a || !b) continue;
    w = std::max(w, *a);
    d = std::max(d, *b);
  }
  return {w, d};
}

// Adds readable lines about changed filament and printer presets. With one filament, the elements
// "a;b" and "c" give a filament line with "a, b" and a printer line with "c".
void unkeptPresets(const std::vector<std::string>& elements, size_t filaments, std::vector<std::string>& unkept) {
  auto keysOf = [](auto begin, auto end) {
    // The set drops a key that several filaments changed and puts the names in order.
    std::set<std::string> keys;
    for (auto it = begin; it != end; ++it) {
      size_t at = 0;
      while (at <= it->size()) {
        size_t semi = it->find(';', at);
        std::string k = it->substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        if (!k.empty()) keys.insert(k);
        if (semi == std::string::npos) break;
        at = semi + 1;
      }
    }
    return fmt::format("{}", fmt::join(keys, ", "));
  };
  if (keysOf(elements.begin(), elements.end()).empty()) return;
  // One element for each filament and a last one for the printer. With any other count they cannot
  // be told apart, so the last line reports them together.
  if (elements.size() == filaments + 1) {
    std::string f = keysOf(elements.begin(), elements.end() - 1), p = keysOf(elements.end() - 1, elements.end());
    if (!f.empty()) unkept.push_back("changes to the filament preset: " + f);
    if (!p.empty()) unkept.push_back("changes to the printer preset: " + p);
    return;
  }
  unkept.push_back("changes to the printer and filament presets: " + keysOf(elements.begin(), elements.end()));
}

// Fills the fields from Settings, which must be set before. The filament list has to be complete
// before unkeptPresets is called at the end, because its size tells how the changed keys are
// divided.
void Imported::readSettings() {
  const Preset& s = Settings;
  Model = textAt(s, "printer_model");
  Machine = textAt(s, "printer_settings_id");
  Process = textAt(s, "print_settings_id");
  PlateType = textAt(s, "curr_bed_type");
  auto names = listAt(s, "filament_settings_id"), types = listAt(s, "filament_type"),
       colors = listAt(s, "filament_colour");
  static const re2::RE2 colour("^#[0-9A-Fa-f]{6}([0-9A-Fa-f]{2})?$");
  // The three lists may differ in length. The longest sets the number of filaments, and a field
  // whose list is too short keeps its default.
  size_t n = std::max({names.size(), types.size(), colors.size()});
  for (size_t i = 0; i < n; ++i) {
    ImportedFilament f;
    if (i < names.size()) f.Preset = names[i];
    if (i < types.size()) f.Type = types[i];
    // Seven characters keep the red, green and blue and drop an alpha pair: "#ff8000cc" becomes
    // "#FF8000". A text that is no such colour leaves Color unset.
    if (i < colors.size() && re2::RE2::FullMatch(colors[i], colour)) f.Color = base::toUpper(colors[i].substr(0, 7));
    Filaments.push_back(std::move(f));
  }
  Infill = percentOf(textAt(s, "sparse_infill_density"));
  auto walls = wholeNumber(textAt(s, "wall_loops"));
  Walls = walls && *walls >= 0 && *walls <= INT32_MAX ? static_cast<int32_t>(*walls) : 0;
  std::string brim = textAt(s, "brim_type");
  if (brim == "no_brim") {
    Brim = false;
  } else if (brim == "outer_only") {
    // Any brim type not named in this chain leaves Brim as it was and adds no note.
    Brim = true;
  } else if (brim == "brim_ears" || brim == "inner_only" || brim == "outer_and_inner") {
    std::string words = brim;
    std::replace(words.begin(), words.end(), '_', ' ');
    Unkept.push_back("brim " + words);
  }
  Supports = supportsOf(textAt(s, "enable_support"), textAt(s, "support_type"));
  std::tie(Width, Depth) = bedOf(listAt(s, "printable_area"));
  auto changed = listAt(s, "different_settings_to_system");
  if (changed.empty()) return;
  Overrides.clear();
  // These keys were already read into fields of their own above, so they are not repeated in
  // Overrides.
  static const std::set<std::string, std::less<>> carried = {"enable_support", "support_type",
                                                             "sparse_infill_density", "wall_loops", "brim_type"};
  // The first element is a list of keys separated by semicolons. It holds names only, so the
  // values are looked up in Settings.
  std::string_view first = changed[0];
  size_t at = 0;
  while (at <= first.size()) {
    size_t semi = first.find(';', at);
    std::string key(first.substr(at, semi == std::string_view::npos ? std::string_view::npos : semi - at));
    // Moved on before the tests below, so that each continue goes to the next key. After the last
    // key at lies past the end, which stops the loop.
    at = semi == std::string_view::npos ? first.size() + 1 : semi + 1;
    if (key.empty()) continue;
    const Json* v = s.value(key);
    if (!v) continue;
    if (!v->is_string()) {
      // Overrides holds texts only, so a changed value of any other JSON kind is noted and not
      // carried.
      Unkept.push_back(key + " (a list)");
    } else if (!carried.contains(key)) {
      Overrides[key] = v->get<std::string>();
    }
  }
  unkeptPresets({changed.begin() + 1, changed.end()}, Filaments.size(), Unkept);
}

// Plates lie in a grid with ceil(sqrt(plates)) columns, 1.2 bed sizes apart, with rows going
// towards negative y. Of 5 plates on a 256 by 256 bed, plate 4 (counted from 0) is in column 1,
// row 1, so its origin is 307.2, -307.2.
PlateAt plateOrigin(int plate, int plates, double x, double y, double width, double depth) {
  // Written as negations so that a NaN size is refused too.
  if (!(width > 0) || !(depth > 0) || plates < 1) return {};
  int c = static_cast<int>(std::ceil(std::sqrt(double(plates))));
  auto tryCell = [&](int col, int row) -> std::optional<PlateAt> {
    double ox = col * 1.2 * width, oy = -row * 1.2 * depth;
    double px = x - ox, py = y - oy;
    // The point may lie up to 1 outside an edge, so a small rounding difference does not lose the
    // plate.
    if (px >= -1 && px <= width + 1 && py >= -1 && py <= depth + 1) return PlateAt{true, ox, oy};
    return std::nullopt;
  };
  // The plate's own cell goes first. Otherwise the first cell that holds the point wins, searched
  // row by row over a square wide enough for any number of columns these plates could be laid out
  // in.
  if (auto own = tryCell(plate % c, plate / c)) return *own;
  for (int row = 0; row < plates; ++row) {
    for (int col = 0; col < plates; ++col) {
      if (auto at = tryCell(col, row)) return *at;
    }
  }
  return {};
}

// The point is a column vector: each row of m gives one coordinate of the result.
mesh::Vec3 apply(mesh::Vec3 p, const Matrix3& m) {
  return {m[0][0] * p.X + m[0][1] * p.Y + m[0][2] * p.Z, m[1][0] * p.X + m[1][1] * p.Y + m[1][2] * p.Z,
          m[2][0] * p.X + m[2][1] * p.Y + m[2][2] * p.Z};
}

mesh::Mesh transformed(const mesh::Mesh& m, const Matrix3& t) {
  double det = t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) - t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
               t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0]);
  mesh::Mesh out;
  out.Triangles.reserve(m.Triangles.size());
  for (const auto& tri : m.Triangles) {
    mesh::Triangle n{apply(tri[0], t), apply(tri[1], t), apply(tri[2], t)};
    // A negative determinant mirrors the mesh and would turn its faces inside out; swapping two
    // corners restores their direction. The number and order of triangles do not change, so paint
    // indices stay valid.
    if (det < 0) std::swap(n[1], n[2]);
    out.Triangles.push_back(n);
  }
  return out;
}

// Splits the linear part into a rotation R and a remainder S, with S applied first and then R. The
// rows r0, r1, r2 are where the x, y and z axes go. Gram-Schmidt on them gives the columns of R,
// and S holds the rows' components along those columns. The shift in m[9] to m[11] is not looked
// at.
base::Result<Split> splitTransform(const std::array<double, 12>& m) {
  mesh::Vec3 r0{m[0], m[1], m[2]}, r1{m[3], m[4], m[5]}, r2{m[6], m[7], m[8]};
  if (r0.Len() < 1e-9 || r1.Len() < 1e-9 || r2.Len() < 1e-9) return base::fail("its place scales it to nothing");
  mesh::Vec3 u = r0.Mul(1 / r0.Len());
  mesh::Vec3 vp = r1.Sub(u.Mul(u.Dot(r1)));
  // Nothing is left of r1 once its share along u is gone, so x and y fall on one line and no
  // second axis can be formed.
  if (vp.Len() < 1e-9) return base::fail("its place flattens it");
  mesh::Vec3 v = vp.Mul(1 / vp.Len());
  // The cross product makes R a proper rotation, so a mirror ends up in S: a scale of 2, 2, -1
  // gives R as identity and S with 2, 2, -1 on its diagonal.
  mesh::Vec3 w = u.Cross(v);
  Split s;
  const mesh::Vec3 b[3] = {u, v, w}, r[3] = {r0, r1, r2};
  for (int i = 0; i < 3; ++i) {
    s.R[0][i] = b[i].X;
    s.R[1][i] = b[i].Y;
    s.R[2][i] = b[i].Z;
    for (int j = 0; j < 3; ++j) s.S[i][j] = b[i].Dot(r[j]);
  }
  return s;
}

// Reads one triangle's paint as a tree of hex digits and reports which kinds occur anywhere in it.
// The low two bits of a digit, when not 0, announce that many children plus one; otherwise the
// digit is a leaf with its state in the high two bits. "4" is a leaf of state 1 (supports) and "8"
// one of state 2 (against). "08403" starts at its 3 with four children, 0, 4, 8 and 0, and so sets
// both.
PaintKinds paintOf(std::string_view text) {
  if (text.empty() || text.size() > 1'048'576) return {};
  PaintKinds k;
  size_t pos = text.size();  // digits are taken from the end
  auto digit = [&]() -> std::optional<int> {
    if (pos == 0) return std::nullopt;
    char c = text[--pos];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
  };
  // An explicit stack: a text from outside may not nest the reader's own calls deep.
  std::vector<std::pair<int, int>> stack = {{0, 1}};  // (depth, nodes left at that depth)
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.second == 0) {
      stack.pop_back();
      continue;
    }
    --top.second;
    // Copied out, and the count lowered above, before push_back below may move the stack's storage
    // and leave top dangling.
    int depth = top.first;
    auto d = digit();
    // A text that ends early, holds another character or nests deeper than 24 counts as no paint
    // at all, even if painted leaves were already seen.
    if (!d || depth > 24) return {};
    if ((*d & 3) != 0) {
      stack.push_back({depth + 1, (*d & 3) + 1});
      continue;
    }
    int state = *d >> 2;
    if (state == 3) {
      auto more = digit();
      if (!more) return {};
      // State 3 means that the next digit holds the real state, counted from 3, so such a leaf is
      // never state 1 or 2.
      state = *more + 3;
    }
    if (state == 1) k.supports = true;
    if (state == 2) k.against = true;
  }
  return k;
}

base::Result<Preset> ProjectSettings(std::string_view bytes) {
  auto a = Archive::open(bytes);
  if (!a) return base::fail(base::wrapText(a.error(), "slicer: not a 3mf"));
  auto text = metadataEntry(*a, "Metadata/project_settings.config");
  if (!text) return base::fail("slicer: the 3mf has no Bambu Studio settings: save it from Bambu Studio");
  if (auto st = base::checkJson(*text); !st) {
    return base::fail(base::wrapText(st.error(), "slicer: the project's settings cannot be read"));
  }
  // With exceptions off, a parse error comes back as a discarded value, which the next test turns
  // into an error.
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::fail("slicer: the project's settings cannot be read: not a JSON object");
  }
  Keys keys;
  // The values are moved out one by one into shared constants; j is not to be read after this.
  for (auto& [k, v] : j.items()) keys[k] = std::make_shared<const Json>(std::move(v));
  return Preset(std::move(keys));
}

// Builds one object from its build item and the settings the project holds for it. Uses Settings,
// Supports, Width and Depth, so readSettings must have run first. plate counts from 0.
base::Result<ImportedObject> Imported::object(const ConfigObject* config, int plate, int plates,
                                              const mesh::Item3MF& item) const {
  // Stands in for an item without settings, so the code below needs no null tests: it has no
  // metadata and no parts.
  static const ConfigObject none;
  const ConfigObject& c = config ? *config : none;
  ImportedObject o;
  o.Name = valueOf(c.metadata, "name");
  if (o.Name.empty()) o.Name = item.Name;
  // The last resort after the project's name and the item's own, so that errors and lists have
  // something to show.
  if (o.Name.empty()) o.Name = "part " + item.Object;
  if (auto e = wholeNumber(valueOf(c.metadata, "extruder")); e && *e > 0 && *e <= INT32_MAX) {
    o.Filament = static_cast<int32_t>(*e);
  }
  if (item.Volumes.size() == 1 && c.parts.size() > 1) {
    o.Unkept.push_back("parts it has that this file does not tell apart, so all of it is one part");
  }
  std::vector<std::string> paint;
  // With equal counts, parts and volumes are paired by position. Otherwise the ids are matched,
  // and a volume that matches no part counts as a normal one.
  bool byPosition = c.parts.size() == item.Volumes.size();
  for (size_t i = 0; i < item.Volumes.size(); ++i) {
    const mesh::Volume3MF& v = item.Volumes[i];
    const ConfigPart* part = nullptr;
    if (byPosition) {
      part = &c.parts[i];
    } else {
      for (const auto& p : c.parts) {
        if (p.id == v.ID) {
          part = &p;
          break;
        }
      }
    }
    // A non-empty subtype means that part is set, so the branches below may use it without a test.
    std::string subtype = part ? part->subtype : "";
    if (subtype.empty() || subtype == "normal_part") {
      if (v.Paint) {
        // Fills the gap left by earlier volumes without paint, and must come before this volume's
        // triangles are added. After 12 unpainted triangles, the paint of the next volume starts
        // at index 12.
        paint.resize(o.Mesh.Triangles.size());
        paint.insert(paint.end(), v.Paint->begin(), v.Paint->end());
      }
      o.Mesh.Triangles.insert(o.Mesh.Triangles.end(), v.Mesh.Triangles.begin(), v.Mesh.Triangles.end());
    } else if (subtype == kSupportEnforcer || subtype == kSupportBlocker || subtype == kModifierPart ||
               subtype == kNegativePart) {
      Volume vol;
      vol.Kind = subtype;
      vol.Name = valueOf(part->metadata, "name");
      vol.Mesh = v.Mesh;
      for (const auto& [k, val] : part->metadata) {
        if (!k.empty() && !partNonSettings().contains(k)) vol.Settings.Set(k, val);
      }
      o.Volumes.push_back(std::move(vol));
    } else {
      std::string name = valueOf(part->metadata, "name");
      o.Unkept.push_back("a volume of kind " + subtype + (name.empty() ? "" : " (" + name + ")"));
    }
  }
  // An object made only of modifiers or support volumes ends here, before its bounds are taken
  // from an empty mesh.
  if (o.Mesh.Triangles.empty()) return base::failf("{} has nothing to print", o.Name);

  std::optional<std::string> enable, type;
  // A value equal to the project's own is no override. Only texts can compare equal, so a setting
  // the project holds as a list always counts as changed.
  auto unchanged = [&](const std::string& k, const std::string& v) {
    const Json* p = Settings.value(k);
    return p && p->is_string() && p->get<std::string>() == v;
  };
  for (const auto& [k, v] : c.metadata) {
    if (k == "enable_support" && !unchanged(k, v)) {
      enable = v;
    } else if (k == "support_type" && !unchanged(k, v)) {
      type = v;
    } else if (k.empty() || k == "name" || k == "extruder" || k == "face_count" || k == "enable_support" ||
               k == "support_type" || unchanged(k, v)) {
      continue;
    } else if (Settings.has(k)) {
      // The project knows this key, so the value can stand as an override; an unknown key is only
      // noted.
      o.Overrides[k] = v;
    } else {
      o.Unkept.push_back(k + " " + v);
    }
  }
  if (enable || type) {
    // Starts from the project's supports and changes only what the object states. An object with
    // just enable_support "0" turns supports off and keeps the project's tree setting.
    ImportedSupports s = Supports;
    if (enable) s.On = *enable == "1" || *enable == "true";
    if (type) {
      auto t = supportsOf("", *type);
      s.Tree = t.Tree;
      s.Painted = t.Painted;
    }
    o.Supports = s;
  }
  // The paint list is shorter than the mesh when the last volumes have none, hence both bounds.
  for (size_t j = 0; j < paint.size() && j < o.Mesh.Triangles.size(); ++j) {
    auto k = paintOf(paint[j]);
    // A triangle with both kinds of paint counts as painted for supports and not as blocked.
    if (k.supports) {
      o.Painted.push_back(static_cast<int32_t>(j));
    } else if (k.against) {
      o.Blocked.push_back(static_cast<int32_t>(j));
    }
  }
  const auto& m = item.Transform.M;
  auto split = splitTransform(m);
  if (!split) return base::fail(base::wrapText(split.error(), o.Name));
  bool shaped = false;
  for (int i = 0; i < 3; ++i) {
    // Differences up to 1e-6 are taken as rounding, so an object that is only turned keeps its
    // mesh as read.
    for (int j = 0; j < 3; ++j) shaped = shaped || std::abs(split->S[i][j] - (i == j ? 1 : 0)) > 1e-6;
  }
  if (shaped) {
    // Scale, shear and mirroring go into the points themselves, since Rotation and Yaw can express
    // turns only. The extra volumes get the same change to stay in line with the mesh.
    o.Mesh = transformed(o.Mesh, split->S);
    for (auto& v : o.Volumes) v.Mesh = transformed(v.Mesh, split->S);
  }
  const Matrix3& R = split->R;
  // The turn about z is taken from where R sends the x axis, and T is what remains of R once it is
  // undone. An object turned 30 degrees flat on the plate gives Yaw 30 and T as identity.
  double theta = std::atan2(R[1][0], R[0][0]);
  double c0 = std::cos(-theta), s0 = std::sin(-theta);
  Matrix3 T;
  for (int j = 0; j < 3; ++j) {
    T[0][j] = c0 * R[0][j] - s0 * R[1][j];
    T[1][j] = s0 * R[0][j] + c0 * R[1][j];
    T[2][j] = R[2][j];
  }
  mesh::Quat q = mesh::QuatOf(T[0][0], T[0][1], T[0][2], T[1][0], T[1][1], T[1][2], T[2][0], T[2][1], T[2][2]);
  // Rounding leaves tiny parts in the quaternion of an upright object; they are dropped so that it
  // equals the identity exactly.
  o.Rotation = (std::abs(q.X) < 1e-7 && std::abs(q.Y) < 1e-7 && std::abs(q.Z) < 1e-7) ? mesh::Quat{} : q;
  o.Yaw = round(theta * 180 / M_PI, 0.01);
  // The mesh already holds S, so turning it by R gives its real extent around the item's origin.
  // The extra volumes do not count.
  double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  for (const auto& t : o.Mesh.Triangles) {
    for (const auto& p : t) {
      auto r = apply(p, R);
      minX = std::min(minX, r.X);
      maxX = std::max(maxX, r.X);
      minY = std::min(minY, r.Y);
      maxY = std::max(maxY, r.Y);
    }
  }
  // The plate is found by the middle of the footprint, since the item's origin may lie outside the
  // object.
  auto at = plateOrigin(plate, plates, m[9] + (minX + maxX) / 2, m[10] + (minY + maxY) / 2, Width, Depth);
  if (at.found) {
    o.Placed = true;
    // X and Y are the lowest corner of the footprint, measured from the plate's origin. With m[9]
    // at 407.2, minX at -10 and the plate at 307.2, X is 90.
    o.X = round(m[9] + minX - at.x, 0.001);
    o.Y = round(m[10] + minY - at.y, 0.001);
  }
  return o;
}

// The same read with a check that admits everything.
base::Result<Imported> ReadBeds(std::string_view bytes) {
  return ReadBeds(bytes, [](int64_t) { return base::ok(); });
}

base::Result<Imported> ReadBeds(std::string_view bytes, const std::function<base::Status(int64_t)>& admit) {
  auto a = Archive::open(bytes);
  if (!a) return base::fail(base::wrapText(a.error(), "not a 3MF file"));
  auto items = TARVO_TRY(mesh::Read3MFAdmitting(bytes, admit));
  if (items.size() > kMaxBuildItems) {
    return base::failf("the project holds {} objects in its build; at most {} are read", items.size(), kMaxBuildItems);
  }
  Imported im;
  // A 3MF without this entry is still read, with the settings left at their defaults. When it is
  // there, ProjectSettings reads it again from the bytes, and settings that do not parse fail the
  // whole read.
  if (metadataEntry(*a, "Metadata/project_settings.config")) {
    im.Settings = TARVO_TRY(ProjectSettings(bytes));
    im.readSettings();
  }
  ModelConfig config;
  if (auto text = metadataEntry(*a, "Metadata/model_settings.config")) {
    auto root = parseXml(*text);
    // Tried only after the text as it stands fails to parse. If this fails as well, its error is
    // the one reported.
    if (!root) root = parseXml(mesh::EscapeConfigValues(*text));
    if (!root) return base::fail(base::wrapText(root.error(), "the project's object settings cannot be read"));
    config = readModelConfig(*root);
  }
  if (config.plates.size() > kMaxPlates) {
    return base::failf("the project has {} plates; at most {} are read", config.plates.size(), kMaxPlates);
  }
  if (metadataEntry(*a, "Metadata/layer_heights_profile.txt")) im.Unkept.push_back("variable layer height");
  if (metadataEntry(*a, "Metadata/custom_gcode_per_layer.xml")) im.Unkept.push_back("G-code added at layers");

  std::map<std::string, const ConfigObject*> objects;
  // The map points into config.objects, so that list must not change from here on. Of two objects
  // with one id the first counts.
  for (const auto& o : config.objects) objects.try_emplace(o.id, &o);
  // Lists the build items of each object id in build order. A plate names one by object_id and
  // instance_id: with items 0 and 2 under id "3", instance 1 is item 2.
  std::map<std::string, std::vector<size_t>> byObject;
  for (size_t i = 0; i < items.size(); ++i) byObject[items[i].Object].push_back(i);
  struct Placement {
    int plate;
    size_t item;
  };
  std::vector<Placement> placements;
  std::vector<std::string> names;
  int plates = 1;
  if (!config.plates.empty()) {
    plates = static_cast<int>(config.plates.size());
    for (int p = 0; p < plates; ++p) {
      names.push_back(valueOf(config.plates[size_t(p)].metadata, "plater_name"));
      for (const auto& inst : config.plates[size_t(p)].instances) {
        auto list = byObject.find(valueOf(inst, "object_id"));
        auto k = wholeNumber(valueOf(inst, "instance_id"));
        // The range is tested before the cast and the lookup below, so a negative or too large
        // instance becomes an error and not a bad index.
        if (list == byObject.end() || !k || *k < 0 || *k >= int64_t(list->second.size())) {
          return base::failf("plate {} holds an object the build does not have", p + 1);
        }
        placements.push_back({p, list->second[size_t(*k)]});
      }
    }
    if (placements.size() < items.size()) {
      im.Unkept.push_back(fmt::format("{} objects that were not on any plate", items.size() - placements.size()));
    }
  } else {
    // Without a plate list everything goes onto one plate with no name.
    names.emplace_back();
    for (size_t i = 0; i < items.size(); ++i) placements.push_back({0, i});
  }
  std::vector<ImportedPlate> all(names.size());
  for (size_t p = 0; p < names.size(); ++p) {
    // Numbers are given before empty plates are dropped, so the third plate stays number 3 when
    // the second is empty.
    all[p].Number = static_cast<int32_t>(p + 1);
    all[p].Name = names[p];
  }
  for (const auto& pl : placements) {
    const auto& item = items[pl.item];
    auto it = objects.find(item.Object);
    // An item whose id has no settings is passed with nullptr and read with defaults. The first
    // object that fails ends the whole read.
    auto o = im.object(it == objects.end() ? nullptr : it->second, pl.plate, plates, item);
    if (!o) return base::fail(o.error());
    all[size_t(pl.plate)].Objects.push_back(std::move(*o));
  }
  for (auto& p : all) {
    if (!p.Objects.empty()) im.Plates.push_back(std::move(p));
  }
  if (im.Plates.empty()) return base::fail("the project has nothing on its plates");
  return im;
}

}  // namespace tarvo::slicer
