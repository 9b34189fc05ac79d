/*
 * Loads a tree of JSON presets into memory and resolves single presets from it. LoadProfiles walks
 * one folder per kind, parses the .json files, keys them by their "name" and then reads the colour
 * table. Load calls flatten, which merges parents, includes and own keys into a fresh map, and
 * returns that as a Preset to edit and write. Values travel as shared pointers to const JSON, so
 * merging copies pointers, and an edit swaps a pointer in one Preset without touching the loaded
 * data.
 */
#include "internal/slicer/presets.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::slicer {

namespace fs = std::filesystem;

namespace {

// Bounds on what one installation may make us read: preset files are small, and a
// tree linked into itself must not walk for ever.
constexpr size_t kMaxFileBytes = 64u << 20;
// The kind's own folder is depth 0, so 32 levels below it are read and a 33rd fails the load.
constexpr int kMaxFolderDepth = 32;
constexpr size_t kMaxFiles = 200000;
constexpr int kMaxAncestors = 20;

// kind() returns a reference, so its answer for an unknown kind has to outlive the call.
const std::map<std::string, Keys, std::less<>> kNoPresets;

// Moves the top-level values out of obj, so anything needed from obj must be copied first. No
// pointer made here is null, and flatten dereferences them on that ground.
Keys keysOf(Json&& obj) {
  Keys keys;
  for (auto& [k, v] : obj.items()) keys.emplace(k, std::make_shared<const Json>(std::move(v)));
  return keys;
}

// Files of a kind's folder, in lexical order of names at every level.
base::Status walk(const fs::path& dir, int depth, size_t& seen, std::vector<fs::path>& out) {
  if (depth > kMaxFolderDepth) return base::failf("{}: folders nested too deep", dir.string());
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return base::failf("open {}: {}", dir.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::failf("read {}: {}", dir.string(), ec.message());
    // The count is shared by the whole recursion and includes folders and files of other suffixes,
    // not just presets.
    if (++seen > kMaxFiles) return base::failf("{}: more than {} files", dir.string(), kMaxFiles);
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end, so the loop stops and the error has to be
  // caught here.
  if (ec) return base::failf("read {}: {}", dir.string(), ec.message());
  // Directory order is unspecified. Sorting makes it repeatable which of two files with the same
  // "name" is loaded last and so wins.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) {
      TARVO_TRY(walk(e.path(), depth + 1, seen, out));
      continue;
    }
    if (e.path().filename().string().ends_with(".json")) out.push_back(e.path());
  }
  return {};
}

base::Result<std::string> readBounded(const fs::path& p) {
  std::error_code ec;
  // A size that can't be had is not a failure yet: the read is still tried and decides the result.
  auto size = fs::file_size(p, ec);
  if (!ec && size > kMaxFileBytes) return base::failf("{}: larger than {} bytes", p.string(), kMaxFileBytes);
  return base::readFile(p);
}

// A missing folder gives no presets and no error. A file that can't be read fails the whole kind,
// while one that isn't a named JSON object is skipped.
base::Status loadKind(const fs::path& dir, std::map<std::string, Keys, std::less<>>& into) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  std::vector<fs::path> files;
  size_t seen = 0;
  TARVO_TRY(walk(dir, 0, seen, files));
  for (const auto& f : files) {
    auto bytes = TARVO_TRY(readBounded(f));
    // Nesting is checked before parsing: a deep file would overflow the parser's stack.
    if (!base::checkJson(bytes)) continue;
    Json obj = Json::parse(bytes, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) continue;  // not a preset: passed over
    auto name = obj.find("name");
    if (name == obj.end() || !name->is_string()) continue;
    // Copied before keysOf moves the values out of obj, which would empty the string behind this
    // iterator.
    std::string n = name->get<std::string>();
    into.insert_or_assign(std::move(n), keysOf(std::move(obj)));
  }
  return {};
}

std::string str(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The length 9 is repeated in the header's extern declaration; change both together.
const ModelCode kModelCodes[9] = {
    {"A1", "N2S"},   {"A1 mini", "N1"}, {"P1P", "C11"}, {"P1S", "C12"}, {"X1C", "BL-P001"},
    {"X1", "BL-P002"}, {"X1E", "C13"},  {"H2D", "O1D"}, {"P2S", "N7"},
};

std::string_view modelOfCode(std::string_view code) {
  for (const auto& m : kModelCodes)
    if (m.code == code) return m.model;
  return {};
}

// ---- Preset ----

void Preset::Set(std::string_view key, std::string_view value) {
  auto it = keys_.find(key);
  Json v = std::string(value);
  // A list of any length becomes a list of one: Set("k", "0.6") on ["0.4", "0.4"] leaves ["0.6"].
  // An absent key or a number becomes a plain string.
  if (it != keys_.end() && it->second && it->second->is_array()) v = Json::array({std::string(value)});
  put(std::string(key), std::move(v));
}

std::string Preset::Get(std::string_view key) const {
  const Json* v = value(key);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array() && !v->empty() && v->front().is_string()) return v->front().get<std::string>();
  return {};
}

// The pointer belongs to this Preset's map: don't keep it past a put, Set or erase of the same
// key.
const Json* Preset::value(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() || !it->second ? nullptr : it->second.get();
}

void Preset::put(std::string key, Json value) {
  keys_.insert_or_assign(std::move(key), std::make_shared<const Json>(std::move(value)));
}

void Preset::erase(std::string_view key) {
  auto it = keys_.find(key);
  if (it != keys_.end()) keys_.erase(it);
}

Json Preset::json() const {
  Json out = Json::object();
  for (const auto& [k, v] : keys_) out[k] = v ? *v : Json();
  return out;
}

base::Status Preset::Write(const fs::path& path) const {
  std::string text;
  // With the replace handler, invalid UTF-8 in a value is written as U+FFFD instead of making dump
  // throw.
  try {
    // nlohmann keeps object keys in a std::map: byte order at every level.
    text = json().dump(1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::failf("slicer: encode {}: {}", path.string(), e.what());
  }
  text += '\n';
  return base::writeFileAtomic(path, text, 0644);
}

// ---- Profiles ----

const std::map<std::string, Keys, std::less<>>& Profiles::kind(std::string_view k) const {
  auto it = presets.find(k);
  return it == presets.end() ? kNoPresets : it->second;
}

// Builds the result from weakest to strongest: the resolved parent, then the includes in list
// order, then the preset's own keys, each overwriting what came before. Errors name the preset
// where the chain broke, which may be an ancestor of the one asked for.
base::Result<Keys> Profiles::flatten(std::string_view kindName, std::string_view name, int depth) const {
  // This is also what ends a cycle: the preset asked for has depth 0, so 20 ancestors pass and the
  // call at depth 21 fails.
  if (depth > kMaxAncestors) return base::failf("slicer: {} {} inherits too deep", kindName, base::quote(name));
  const auto& all = kind(kindName);
  auto it = all.find(name);
  if (it == all.end()) return base::failf("slicer: no {} preset {}", kindName, base::quote(name));
  const Keys& raw = it->second;
  Keys out;
  if (auto p = raw.find("inherits"); p != raw.end() && p->second->is_string() && !p->second->get_ref<const std::string&>().empty())
    out = TARVO_TRY(flatten(kindName, p->second->get_ref<const std::string&>(), depth + 1));
  std::vector<std::string> includes;
  if (auto inc = raw.find("include"); inc != raw.end()) {
    const Json& v = *inc->second;
    if (v.is_array()) {
      for (const auto& e : v)
        if (e.is_string()) includes.push_back(e.get<std::string>());
    } else if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      includes.push_back(v.get<std::string>());
    }
  }
  // An include is merged as stored, without following its own parent or includes, so it can't
  // start a cycle.
  for (const auto& inc : includes) {
    auto in = all.find(inc);
    if (in == all.end())
      return base::failf("slicer: {} {} includes missing {}", kindName, base::quote(name), base::quote(inc));
    for (const auto& [k, v] : in->second) out.insert_or_assign(k, v);
  }
  for (const auto& [k, v] : raw) out.insert_or_assign(k, v);
  // Own keys and included presets may have brought these two back in; the chain is already merged,
  // so the result must not name it again.
  out.erase("inherits");
  out.erase("include");
  out.insert_or_assign("name", std::make_shared<const Json>(std::string(name)));
  return out;
}

base::Result<Preset> Profiles::Load(std::string_view kindName, std::string_view name) const {
  Preset p(TARVO_TRY(flatten(kindName, name, 0)));
  p.put("from", "system");
  // The id key differs by kind, and for a filament it is a list of one rather than a plain string.
  if (kindName == "machine") p.put("printer_settings_id", std::string(name));
  else if (kindName == "process") p.put("print_settings_id", std::string(name));
  else if (kindName == "filament") p.put("filament_settings_id", Json::array({std::string(name)}));
  return p;
}

// Only entries whose "type" is "machine_model" count, so the name of a nozzle-specific machine
// preset gives an empty string, as does a code that isn't in kModelCodes.
std::string Profiles::ModelNamed(std::string_view printerModel) const {
  for (const auto& [name, raw] : kind("machine")) {
    auto t = raw.find("type");
    if (t == raw.end() || !t->second->is_string() || t->second->get_ref<const std::string&>() != "machine_model")
      continue;
    if (name != printerModel) continue;
    auto id = raw.find("model_id");
    if (id == raw.end() || !id->second->is_string()) return {};
    return std::string(modelOfCode(id->second->get_ref<const std::string&>()));
  }
  return {};
}

Profiles::Profiles() = default;
Profiles::Profiles(const Profiles&) = default;
Profiles::Profiles(Profiles&&) noexcept = default;
Profiles& Profiles::operator=(const Profiles&) = default;
Profiles& Profiles::operator=(Profiles&&) noexcept = default;
Profiles::~Profiles() = default;

base::Result<Profiles> LoadProfiles(const fs::path& root) {
  Profiles p;
  p.root = root;
  for (auto k : kKinds) {
    // Indexing creates the entry even when the folder is missing, so all three kinds end up
    // present.
    auto& into = p.presets[std::string(k)];
    if (auto st = loadKind(root / k, into); !st)
      return base::fail(base::wrap(st.error(), "slicer: read {} presets", k));
  }
  // Only machines are required; empty process or filament kinds load without complaint.
  if (p.presets["machine"].empty()) return base::failf("slicer: no machine presets under {}", root.string());
  p.colors = readColors(root / "filament" / "filaments_color_codes.json");
  return p;
}

std::vector<v1::FilamentColor> readColors(const fs::path& file) {
  std::vector<v1::FilamentColor> out;
  auto bytes = readBounded(file);
  if (!bytes || !base::checkJson(*bytes)) return out;
  Json doc = Json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return out;
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    v1::FilamentColor c;
    c.set_filament_id(str(e, "fila_id"));
    c.set_filament(str(e, "fila_type"));
    c.set_code(str(e, "fila_color_code"));
    if (auto n = e.find("fila_color_name"); n != e.end() && n->is_object()) c.set_name(str(*n, "en"));
    if (auto cs = e.find("fila_color"); cs != e.end() && cs->is_array()) {
      for (const auto& v : *cs) {
        if (!v.is_string()) continue;
        const auto& s = v.get_ref<const std::string&>();
        // Seven characters are "#" and six digits, so "#ff8800ff" is kept as "#FF8800", while
        // "#FFF" is dropped.
        if (s.size() < 7) continue;
        c.add_colors(base::toUpper(s.substr(0, 7)));
      }
    }
    // An entry needs an id, an English name and at least one usable colour; its type and code may
    // be empty.
    if (c.filament_id().empty() || c.name().empty() || c.colors().empty()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// The first machine in list order wins, and diameters are compared exactly, with no tolerance.
base::Result<std::string> MachineFor(const v1::PrinterModel& model, double nozzle) {
  if (nozzle == 0) nozzle = 0.4;
  for (const auto& m : model.machines())
    if (m.nozzle() == nozzle) return m.name();
  return base::failf("slicer: no {} preset for a {:.1f} mm nozzle", model.model(), nozzle);
}

// Takes the largest coordinates, not the span between corners, and starts from 0, so negative
// values never show. Each half counts by itself: "12.5x" gives X 12.5 and leaves Y alone.
std::pair<double, double> areaSize(const std::vector<std::string>& corners) {
  double x = 0, y = 0;
  for (const auto& c : corners) {
    auto at = c.find('x');
    if (at == std::string::npos) continue;
    auto px = base::parseDouble(std::string_view(c).substr(0, at));
    auto py = base::parseDouble(std::string_view(c).substr(at + 1));
    // "inf" and "nan" parse as numbers, but no bed is endless.
    if (px && std::isfinite(*px)) x = std::max(x, *px);
    if (py && std::isfinite(*py)) y = std::max(y, *py);
  }
  return {x, y};
}

}  // namespace tarvo::slicer
