/*
 * Reads facts back out of a sliced 3mf and gives a fresh one its final form. ReadSliced takes the
 * first plate's figures from the slice info and adds names and support words from the project
 * settings, where a missing or broken entry only leaves fields empty. LayerHeights and FreesPlate
 * go through the plate's G-code line by line. Finish rebuilds the archive in memory with another
 * printer model code and new pictures, then replaces the file.
 */
#include "internal/slicer/sliced.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tarvo::slicer {

namespace {

constexpr std::string_view sliceInfo = "Metadata/slice_info.config";
constexpr std::string_view projectSettings = "Metadata/project_settings.config";
constexpr std::string_view modelSettings = "Metadata/model_settings.config";

// The project settings as a JSON object; none when missing, and an error when present
// but not an object.
std::optional<base::Result<nlohmann::json>> projectJson(const Archive& a) {
  auto text = entry(a, projectSettings);
  if (!text) return std::nullopt;
  // With exceptions turned off, broken JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Result<nlohmann::json>(base::fail("not a JSON object"));
  return base::Result<nlohmann::json>(std::move(j));
}

// Leaves out as it was when the text is no whole number, so callers set their own fallback.
bool wholeNumber(std::string_view s, int64_t& out) {
  auto r = base::parseInt(s);
  if (!r) return false;
  out = *r;
  return true;
}

}  // namespace

// The filaments are pointers into root, so the parsed tree has to outlive the returned plates.
std::vector<SliceInfoPlate> plates(const Node& root) {
  std::vector<SliceInfoPlate> out;
  for (const Node& p : root.children) {
    if (p.name != "plate") continue;
    SliceInfoPlate sp;
    for (const Node& c : p.children) {
      if (c.name == "metadata") sp.metadata.emplace_back(c.attr("key"), c.attr("value"));
      if (c.name == "filament") sp.filaments.push_back(&c);
    }
    out.push_back(std::move(sp));
  }
  return out;
}

base::Result<SlicedFile> ReadSliced(std::string_view bytes) {
  auto a = Archive::open(bytes);
  if (!a) return base::fail(base::wrap(a.error(), "slicer: not a 3mf"));
  auto info = entry(*a, sliceInfo);
  if (!info) return base::fail("slicer: the 3mf is not sliced");
  auto root = parseXml(*info);
  if (!root) return base::fail(base::wrap(root.error(), "slicer: slice info"));
  auto ps = plates(*root);
  if (ps.empty()) return base::fail("slicer: the 3mf has no sliced plate");
  const SliceInfoPlate& p = ps.front();
  SlicedFile f;
  for (const auto& [k, v] : p.metadata) {
    if (k == "index") {
      if (!wholeNumber(v, f.PlateIndex)) f.PlateIndex = 0;
    } else if (k == "weight") {
      auto g = base::parseDouble(v);
      f.Grams = g ? *g : 0;
    } else if (k == "prediction") {
      if (!wholeNumber(v, f.Seconds)) f.Seconds = 0;
    } else if (k == "printer_model_id") {
      f.PrinterModelID = v;
    }
  }
  if (!p.filaments.empty()) {
    f.FilamentType = p.filaments[0]->attr("type");
    f.Color = p.filaments[0]->attr("color");
    // The plate's weight is missing, unreadable or zero: the filaments' own weights are added up,
    // so 12.5 and 3.25 give 15.75. Unreadable ones are left out.
    if (f.Grams == 0) {
      for (const Node* fl : p.filaments) {
        auto g = base::parseDouble(fl->attr("used_g"));
        if (g) f.Grams += *g;
      }
    }
  }
  // Zero stands for a missing or unreadable index. It has to become 1 before the picture's name is
  // built from it.
  if (f.PlateIndex == 0) f.PlateIndex = 1;
  f.PlatePicture = entry(*a, fmt::format("Metadata/plate_{}.png", f.PlateIndex));
  f.SupportWords = supportsIn(*a);
  // Needs both checks: the first for an entry that exists, the second for one that parsed.
  // Otherwise these fields stay empty and the call still succeeds.
  if (auto j = projectJson(*a); j && *j) {
    const auto& o = **j;
    if (auto it = o.find("print_settings_id"); it != o.end() && it->is_string()) f.Process = it->get<std::string>();
    if (auto it = o.find("filament_settings_id"); it != o.end()) {
      if (it->is_array()) {
        std::vector<std::string> names;
        for (const auto& e : *it) {
          if (e.is_string()) names.push_back(e.get<std::string>());
        }
        f.Filaments = fmt::format("{}", fmt::join(names, ", "));
      } else if (it->is_string()) {
        f.Filaments = it->get<std::string>();
      }
    }
  }
  return f;
}

// Takes a type apart at its bracket: "tree(auto)" loses the ")" and splits into tree and auto,
// giving "tree, automatic"; "normal(manual)" gives "normal, painted only". A type without a
// bracket, or with another mode, gives its kind alone, and an empty type gives "on".
std::string supportWord(bool on, std::string_view type) {
  if (!on) return "off";
  if (type.ends_with(')')) type.remove_suffix(1);
  size_t open = type.find('(');
  std::string_view kind = type.substr(0, open);
  std::string_view mode = open == std::string_view::npos ? std::string_view() : type.substr(open + 1);
  if (kind.empty()) return "on";
  if (mode == "auto") return fmt::format("{}, automatic", kind);
  if (mode == "manual") return fmt::format("{}, painted only", kind);
  return std::string(kind);
}

// Looks for the paint attribute in the text of each model under 3D/ and stops at the first hit. A
// model that cannot be read counts as unpainted.
bool painted(const Archive& a) {
  for (size_t i = 0; i < a.names().size(); i++) {
    const std::string& n = a.names()[i];
    if (!n.starts_with("3D/") || !n.ends_with(".model")) continue;
    auto text = a.readAll(i);
    if (text && text->find("paint_supports=\"") != std::string::npos) return true;
  }
  return false;
}

// Describes the supports in words, grouping the objects that share a setting. Empty means unknown:
// the project settings are missing, broken or without enable_support. Objects start from the
// project's values and their own metadata replaces these. Two groups read like "tree, automatic
// for a.stl; off for b.stl".
std::string supportsIn(const Archive& a) {
  auto j = projectJson(a);
  if (!j || !*j) return "";
  const auto& o = **j;
  auto en = o.find("enable_support");
  if (en == o.end()) return "";
  bool projectOn = en->is_string() && en->get<std::string>() == "1";
  std::string projectType;
  if (auto t = o.find("support_type"); t != o.end() && t->is_string()) projectType = t->get<std::string>();

  struct Look {
    bool on;
    std::string type;
    bool operator==(const Look&) const = default;
  };
  // A list and not a map, so that groups appear in the order in which the file first names them.
  std::vector<std::pair<Look, std::vector<std::string>>> groups;
  if (auto cfg = entry(a, modelSettings)) {
    if (auto root = parseXml(*cfg)) {
      int number = 0;
      for (const Node& obj : root->children) {
        if (obj.name != "object") continue;
        // Counts named objects too, so a nameless third object is called "object 3".
        number++;
        std::string name = fmt::format("object {}", number);
        Look look{projectOn, projectType};
        for (const Node& m : obj.children) {
          if (m.name != "metadata") continue;
          std::string_view k = m.attr("key"), v = m.attr("value");
          if (k == "name" && !v.empty()) name = v;
          if (k == "support_type") look.type = v;
          if (k == "enable_support") look.on = v == "1";
        }
        // The type has no meaning with supports off; clearing it puts all such objects in one
        // group.
        if (!look.on) look.type.clear();
        auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == look; });
        if (g == groups.end()) {
          groups.push_back({look, {name}});
        } else {
          g->second.push_back(name);
        }
      }
    }
  }
  std::string words;
  // With one group, or no objects at all, the words hold for the whole plate and need no names.
  if (groups.size() <= 1) {
    Look look = groups.empty() ? Look{projectOn, projectType} : groups[0].first;
    words = supportWord(look.on, look.type);
  } else {
    std::vector<std::string> parts;
    for (const auto& [look, names] : groups) {
      parts.push_back(fmt::format("{} for {}", supportWord(look.on, look.type), fmt::join(names, ", ")));
    }
    words = fmt::format("{}", fmt::join(parts, "; "));
  }
  if (painted(a)) words += ", with supports painted by hand";
  return words;
}

// Heights come in the order of the file: a line "; Z_HEIGHT: 0.4" adds 0.4. Lines whose number
// does not parse are skipped, and the result is empty when the archive or its G-code is missing.
std::vector<double> LayerHeights(std::string_view bytes) {
  std::vector<double> out;
  auto a = Archive::open(bytes);
  if (!a) return out;
  auto i = firstNamed(*a, "Metadata/plate_", ".gcode");
  if (!i) return out;
  constexpr std::string_view prefix = "; Z_HEIGHT:";
  (void)a->lines(*i, maxGcodeLine, [&](std::string_view line) {  // a cut-short read keeps what it found
    if (line.starts_with(prefix)) {
      auto z = base::parseDouble(base::trim(line.substr(prefix.size())));
      if (z) out.push_back(*z);
    }
    return true;
  });
  return out;
}

bool FreesPlate(std::string_view bytes) {
  auto a = Archive::open(bytes);
  if (!a) return false;
  auto i = firstNamed(*a, "Metadata/plate_", ".gcode");
  if (!i) return false;
  bool found = false;
  (void)a->lines(*i, maxMarkerLine, [&](std::string_view line) {  // an unread rest has no marker
    // Returning false ends the reading at the first marker, so a later line cannot reset found.
    found = line.starts_with(changerMarker);
    return !found;
  });
  return found;
}

namespace {

// Every printer_model_id metadata element's value replaced by code, the other bytes kept.
std::string withModelCode(std::string_view info, std::string_view code) {
  constexpr std::string_view open = "<metadata";
  // Matches only this order of attributes with double quotes; a tag written in another way is
  // copied unchanged.
  constexpr std::string_view keyed = "key=\"printer_model_id\" value=\"";
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t m = info.find(open, at);
    if (m == std::string_view::npos) break;
    size_t tagEnd = info.find('>', m);
    if (tagEnd == std::string_view::npos) break;
    std::string_view tag = info.substr(m, tagEnd - m);
    size_t k = tag.find(keyed);
    size_t valueAt = k == std::string_view::npos ? 0 : m + k + keyed.size();
    size_t valueEnd = k == std::string_view::npos ? std::string_view::npos : info.find('"', valueAt);
    // Asks for a blank before the key, so that a longer attribute name ending in "key" does not
    // match.
    bool blankBefore = k != std::string_view::npos && k > 0 && (tag[k - 1] == ' ' || tag[k - 1] == '\t' || tag[k - 1] == '\n');
    // A closing quote beyond tagEnd means the value does not end inside this tag. The tag is then
    // copied as it is, and the search goes on from its end.
    if (!blankBefore || valueEnd == std::string_view::npos || valueEnd > tagEnd) {
      out.append(info.substr(at, tagEnd - at));
      at = tagEnd;
      continue;
    }
    out.append(info.substr(at, valueAt - at));
    out.append(code);
    // Continues at the closing quote, which is copied with the next stretch.
    at = valueEnd;
  }
  out.append(info.substr(at));
  return out;
}

}  // namespace

// Leaves the file at path untouched until the final rename, so any earlier failure keeps the old
// one. A picture that is not given leaves the archive's own in place.
base::Status Finish(const std::filesystem::path& path, std::string_view modelCode,
                    const std::optional<std::string>& picture, const std::optional<std::string>& small) {
  std::string bytes = TARVO_TRY(base::readFile(path));
  auto a = Archive::open(bytes);
  if (!a) return base::fail(base::wrap(a.error(), "slicer: not a 3mf"));
  ArchiveWriter w;
  bool hasInfo = false;
  for (size_t i = 0; i < a->names().size(); i++) {
    const std::string& name = a->names()[i];
    std::string data = TARVO_TRY(a->readAll(i));
    // Dropped here and put back after the loop, so that the archive holds each name once.
    if (picture && name == "Metadata/plate_1.png") continue;
    if (small && name == "Metadata/plate_1_small.png") continue;
    if (name == sliceInfo) {
      hasInfo = true;
      data = withModelCode(data, modelCode);
    }
    // Keeps each entry's own compression method; the new pictures below use method 0, which in a
    // ZIP is stored without compression.
    TARVO_TRY(w.put(name, data, a->method(i)));
  }
  if (picture) TARVO_TRY(w.put("Metadata/plate_1.png", *picture, 0));
  if (small) TARVO_TRY(w.put("Metadata/plate_1_small.png", *small, 0));
  std::string out = TARVO_TRY(w.close());
  if (!hasInfo) return base::fail("slicer: the 3mf has no slice info");
  auto tmp = path;
  tmp += ".tmp";
  // The temporary file lies in the same folder, so the rename stays within one file system and a
  // reader finds either the old file or the complete new one.
  TARVO_TRY(base::writeFileAtomic(tmp, out, 0644));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return base::failf("rename {} {}: {}", tmp.string(), path.string(), ec.message());
  return base::ok();
}

}  // namespace tarvo::slicer
