// The preset catalogue: what an installation's system presets can slice for.
#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/slicer/presets.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::slicer {

namespace fs = std::filesystem;

// Catalog adds these five to each model in this order without consulting the presets; which of
// them a model starts with comes separately, from its default_bed_type.
const std::string_view kPlateTypes[5] = {"Textured PEI Plate", "Cool Plate", "Engineering Plate", "High Temp Plate",
                                          "Supertack Plate"};

namespace {

// A missing key and a key holding a null pointer both give nullptr, so callers need one test. The
// pointer refers to a value owned through k and must not be kept longer than that value.
const Json* find(const Keys& k, std::string_view key) {
  auto it = k.find(key);
  return it == k.end() || !it->second ? nullptr : it->second.get();
}

// A value of another JSON kind reads as empty, the same as a missing key.
std::string text(const Keys& k, std::string_view key) {
  const Json* v = find(k, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a string can match: a JSON boolean true is not the text "true".
bool isText(const Keys& k, std::string_view key, std::string_view want) {
  const Json* v = find(k, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// The string elements of a list, or the one non-empty string.
std::vector<std::string> strings(const Keys& k, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = find(k, key);
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  } else if (v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out.push_back(v->get<std::string>());
  }
  return out;
}

// A number read from a string value (or the first string of a list); 0 when it is none.
double number(const Keys& k, std::string_view key) {
  std::string s = Preset(k).Get(key);
  auto d = base::parseDouble(s);
  // An infinity or NaN becomes 0 as well. A NaN let through would break the ordering that the
  // sorts by nozzle and layer height in Catalog depend on.
  return d && std::isfinite(*d) ? *d : 0.0;
}

// A number outside 32 bits gives 0 instead of being cut down, so "3000000000" reads as 0, just as
// a text such as "hot" does.
int32_t whole(const Keys& k, std::string_view key) {
  auto n = base::parseInt(Preset(k).Get(key));
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return 0;
  return static_cast<int32_t>(*n);
}

// Compact JSON of the whole tree, keys in byte order at every level, fed to SHA-256.
std::string fingerprint(const Profiles& p) {
  // Only p.presets is hashed, so a change to the colour table leaves the result alone. The text is
  // fed in piece by piece and never stands in memory whole.
  base::Sha256 h;
  h.update("{");
  // Each of the three levels has its own flag, which puts a comma before all elements but the
  // first. One preset with one key gives {"machine":{"X 0.2":{"type":"machine"}}}.
  bool firstKind = true;
  for (const auto& [kind, presets] : p.presets) {
    if (!firstKind) h.update(",");
    firstKind = false;
    h.update(Json(kind).dump());
    h.update(":{");
    bool firstPreset = true;
    for (const auto& [name, keys] : presets) {
      if (!firstPreset) h.update(",");
      firstPreset = false;
      h.update(Json(name).dump());
      h.update(":{");
      bool firstKey = true;
      for (const auto& [k, v] : keys) {
        if (!firstKey) h.update(",");
        firstKey = false;
        h.update(Json(k).dump());
        h.update(":");
        // Indent -1 keeps the text compact. The replace handler writes U+FFFD for invalid UTF-8,
        // where the default handler would throw.
        h.update(v->dump(-1, ' ', false, Json::error_handler_t::replace));
      }
      h.update("}");
    }
    h.update("}");
  }
  h.update("}");
  return h.finishHex();
}

// The distinct nozzles of this model's machine presets that a raw preset names as compatible.
std::vector<double> nozzlesFor(const Keys& raw, const std::map<std::string, double, std::less<>>& machines) {
  // The set sorts and drops repeats: a list of "X 0.6", "X 0.2", "X 0.6" gives 0.2, 0.6. An empty
  // result tells Catalog that the preset is not for this model.
  std::set<double> found;
  for (const auto& name : strings(raw, "compatible_printers"))
    if (auto it = machines.find(name); it != machines.end()) found.insert(it->second);
  return {found.begin(), found.end()};
}

}  // namespace

// Works in passes that depend on each other: the model presets, then the machines that attach to
// them by model name, then the processes and filaments that attach to the machines by name. Models
// left without a machine are dropped at the end.
v1::PresetCatalog Profiles::Catalog() const {
  v1::PresetCatalog cat;
  for (const auto& c : colors) *cat.add_colors() = c;
  cat.set_source_fingerprint(fingerprint(*this));

  const auto& machines = kind("machine");
  std::map<std::string, v1::PrinterModel, std::less<>> models;  // by short name
  std::map<std::string, std::string, std::less<>> codeOfModelName;  // Bambu Studio model name → model_id
  for (const auto& [name, raw] : machines) {
    if (!isText(raw, "type", "machine_model")) continue;
    std::string code = text(raw, "model_id");
    // Recorded even when modelOfCode does not know the code. A machine of such a model then finds
    // nothing in models and is skipped.
    codeOfModelName.emplace(name, code);
    auto shortName = modelOfCode(code);
    if (shortName.empty()) continue;
    // When several model presets map to one short name, the code comes from the first and the
    // default plate type from the last.
    auto [it, made] = models.try_emplace(std::string(shortName));
    if (made) {
      it->second.set_model(std::string(shortName));
      it->second.set_code(code);
    }
    it->second.set_default_plate_type(text(raw, "default_bed_type"));
  }

  for (const auto& [name, raw] : machines) {
    // Both keys are read from the raw preset, so an "instantiation" set only in an ancestor does
    // not make a preset selectable.
    if (!isText(raw, "type", "machine") || !isText(raw, "instantiation", "true")) continue;
    auto resolved = flatten("machine", name);
    if (!resolved) continue;
    // The model name may stand only in an ancestor, which is why the flattened preset is asked and
    // not the raw one.
    auto code = codeOfModelName.find(text(*resolved, "printer_model"));
    if (code == codeOfModelName.end()) continue;
    auto model = models.find(modelOfCode(code->second));
    if (model == models.end()) continue;
    auto& pm = model->second;
    auto* m = pm.add_machines();
    m->set_name(name);
    m->set_nozzle(number(*resolved, "nozzle_diameter"));
    // The bed is described by the 0.4 mm machine alone; a model without one keeps a bed size of 0.
    if (m->nozzle() == 0.4) {
      auto [x, y] = areaSize(strings(*resolved, "printable_area"));
      pm.set_bed_x(x);
      pm.set_bed_y(y);
      // A second 0.4 mm machine of the model replaces the values of the first. Without the clear
      // its points would be appended to the earlier ones.
      pm.clear_exclude_area();
      for (auto& c : strings(*resolved, "bed_exclude_area")) pm.add_exclude_area(std::move(c));
      pm.set_bed_z(number(*resolved, "printable_height"));
    }
  }

  for (auto& [shortName, pm] : models) {
    // Holds this model's machines only, so a process or filament made for another model's machines
    // gets no nozzles below and is left out.
    std::map<std::string, double, std::less<>> nozzleOf;
    for (auto& m : *pm.mutable_machines()) {
      nozzleOf.emplace(m.name(), m.nozzle());
      auto r = flatten("machine", m.name());
      if (!r) continue;
      m.set_default_process(text(*r, "default_print_profile"));
      m.set_default_filament(strings(*r, "default_filament_profile").empty()
                                 ? std::string()
                                 : strings(*r, "default_filament_profile").front());
      m.set_end_gcode(Preset(*r).Get("machine_end_gcode"));
    }
    for (const auto& [name, raw] : kind("process")) {
      auto nozzles = nozzlesFor(raw, nozzleOf);
      // The nozzles come from the raw preset's own list; a compatible_printers list that is merely
      // inherited does not count.
      if (nozzles.empty() || !isText(raw, "instantiation", "true")) continue;
      auto r = flatten("process", name);
      if (!r) continue;
      auto* p = pm.add_processes();
      p->set_name(name);
      p->set_layer_height(number(*r, "layer_height"));
      for (double n : nozzles) p->add_nozzles(n);
      p->set_support_threshold_angle(number(*r, "support_threshold_angle"));
    }
    for (const auto& [name, raw] : kind("filament")) {
      auto nozzles = nozzlesFor(raw, nozzleOf);
      if (nozzles.empty() || !isText(raw, "instantiation", "true")) continue;
      auto r = flatten("filament", name);
      if (!r) continue;
      // The keys move into fp here, so the lines below read fp.keys() and no longer *r.
      Preset fp(std::move(*r));
      auto* f = pm.add_filaments();
      f->set_name(name);
      f->set_material(fp.Get("filament_type"));
      f->set_vendor(fp.Get("filament_vendor"));
      f->set_filament_id(fp.Get("filament_id"));
      for (double n : nozzles) f->add_nozzles(n);
      f->set_nozzle_min(whole(fp.keys(), "nozzle_temperature_range_low"));
      f->set_nozzle_max(whole(fp.keys(), "nozzle_temperature_range_high"));
    }
    for (auto t : kPlateTypes) pm.add_plate_types(std::string(t));
    auto& ms = *pm.mutable_machines();
    // The sort is stable, so machines with equal nozzles stay in the order in which they were
    // added.
    std::stable_sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) { return a.nozzle() < b.nozzle(); });
    auto& ps = *pm.mutable_processes();
    std::stable_sort(ps.begin(), ps.end(), [](const auto& a, const auto& b) {
      // The name decides between equal heights: "a" and "b" at 0.2 come out as a, b.
      if (a.layer_height() != b.layer_height()) return a.layer_height() < b.layer_height();
      return a.name() < b.name();
    });
    // Within this block fs is the filament list and hides the namespace alias.
    auto& fs = *pm.mutable_filaments();
    std::stable_sort(fs.begin(), fs.end(), [](const auto& a, const auto& b) {
      bool ab = a.vendor() == "Bambu Lab", bb = b.vendor() == "Bambu Lab";
      // The vendor is compared before the name, so "Z bambu" from Bambu Lab stands ahead of "A
      // generic".
      if (ab != bb) return ab;
      return a.name() < b.name();
    });
  }
  // The map is in byte order of the short name already.
  for (auto& [shortName, pm] : models)
    if (pm.machines_size() > 0) *cat.add_models() = std::move(pm);
  return cat;
}

// Gives the bed model and the bed texture of the first model preset that maps to this short name.
// Either path is empty when vendorFile refuses its name, and both are when no preset matches.
std::pair<fs::path, fs::path> Profiles::BedFilesOf(std::string_view model) const {
  for (const auto& [name, raw] : kind("machine")) {
    if (!isText(raw, "type", "machine_model")) continue;
    auto m = modelOfCode(text(raw, "model_id"));
    // The empty test keeps a request for an empty model name from matching a preset whose code is
    // unknown.
    if (m.empty() || m != model) continue;
    return {vendorFile(text(raw, "bed_model")), vendorFile(text(raw, "bed_texture"))};
  }
  return {};
}

fs::path Profiles::vendorFile(std::string_view name) const {
  // A value from a preset is data: only a bare file name of the vendor folder is taken.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return {};
  fs::path p = root / std::string(name);
  std::error_code ec;
  // The error_code form does not throw. A missing file and a folder, such as "machine", both end
  // in an empty path.
  if (!fs::is_regular_file(p, ec)) return {};
  return p;
}

}  // namespace tarvo::slicer
