/*
 * Finds printer presets in a kit file, works out which settings a kit changes, and reads the
 * corners of bed areas. Read hands the bytes to Reader, which takes JSON as it is, opens zips
 * entry by entry, goes one level deeper for each, and keeps what isPrinter accepts. Diff compares
 * a kit preset with a base preset in a normal form, and Merge lays one list of settings over
 * another. Corners are parsed in Areas: ParseCorners splits typed text and has it checked there,
 * and AreaOf measures the result.
 */
#include "internal/changer/changer.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "internal/base/text.h"

namespace tarvo::changer {

namespace {

// A kit file is read from memory: these bound what one file can make us hold or do.
constexpr uint64_t kMaxEntry = 64ull << 20;
// Counts the unpacked bytes of one Read across nested zips; an inner zip adds its own size as well
// as that of its entries.
constexpr uint64_t kMaxTotal = 256ull << 20;
// The given file is depth 0, so zips open at depths 0 to 3 and one found at depth 4 is passed
// over.
constexpr int kMaxDepth = 4;
// Presets are flat; JSON nested deeper than this (or not UTF-8) is refused before it
// is decoded, as walking and printing a decoded value recurse once per level.
constexpr int kMaxNesting = 64;

// Diff passes over these keys, so a difference in one of them does not become a setting.
constexpr std::string_view kUnchanging[] = {
    "name", "inherits", "from", "version", "setting_id", "base_id", "printer_settings_id", "instantiation", "type",
    "is_custom_defined", "printer_model", "printer_variant", "inherits_group", "compatible_printers",
    "compatible_printers_condition", "upward_compatible_machine", "default_filament_profile", "default_print_profile",
    "printer_notes", "bed_custom_model", "bed_custom_texture", "thumbnail_size", "host_type"};

// "a/kit.zip/" gives "kit.zip"; an empty name or one of slashes alone gives ".".
std::string baseName(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  auto at = name.rfind('/');
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

// The result is a label for messages and for Found, not a path that gets opened: "kit.zip" and
// "./p/a.json" give "kit.zip/p/a.json".
std::string joinPath(std::string_view a, std::string_view b) {
  return std::filesystem::path(std::string(a) + "/" + std::string(b)).lexically_normal().generic_string();
}

// A key set to null counts as absent.
bool held(const Json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_null();
}

// At depth 0 the file is the one the person chose, so what is wrong with it is reported. Deeper
// down an unreadable entry is skipped, so one stray file does not spoil a bundle; an entry over
// the size limits still ends the whole read.
struct Reader {
  uint64_t total = 0;
  std::vector<Found> found;

  base::Status bytes(const std::string& name, std::string_view b, int depth) {
    // The first bytes decide, not the file's ending: this is the signature of a zip's first entry.
    if (b.size() >= 4 && b.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
      if (depth >= kMaxDepth) return {};
      return zip(name, b, depth);
    }
    std::string_view t = base::trim(b);
    if (!t.empty() && t.front() == '{') {
      if (auto st = base::checkJson(t, kMaxNesting); !st) {
        if (depth == 0) return base::failf("{} is not a Bambu Studio preset: {}", name, st.error().text());
        return {};
      }
      Json j = Json::parse(t, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        if (depth == 0) {
          // Parsed again for where it goes wrong, said in a person's words.
          size_t at = b.size();
          // The error's byte position counts from 1 within the trimmed text. If two blanks were
          // trimmed in front and the error is at byte 10, the place in the file is 2 + 10 - 1 =
          // 11, counted from 0.
          try {
            Json again = Json::parse(t);
            (void)again;  // parsed only for its error
          } catch (const Json::parse_error& e) {
            // Past the trimmed text is the end of the file.
            if (e.byte != 0 && e.byte - 1 < t.size()) at = static_cast<size_t>(t.data() - b.data()) + e.byte - 1;
          } catch (const std::exception&) {
          }
          return base::fail(base::notJson(name, b, at));
        }
        return {};
      }
      // JSON of another kind is no error here, even at depth 0; Read complains if nothing at all
      // was found.
      if (isPrinter(j)) found.push_back(Found{name, std::move(j)});
      return {};
    }
    if (depth == 0) return base::failf("{} is not a Bambu Studio preset, a preset bundle or a zip of them", name);
    return {};
  }

  base::Status zip(const std::string& name, std::string_view b, int depth) {
    zip_error_t ze;
    zip_error_init(&ze);
    // The 0 tells libzip not to free the buffer. It is not copied either, so b must outlive the
    // open archive.
    zip_source_t* src = zip_source_buffer_create(b.data(), b.size(), 0, &ze);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
    if (!za) {
      // libzip takes over the source only when the open succeeds; after a failure it is still ours
      // to free.
      if (src) zip_source_free(src);
      zip_error_fini(&ze);
      // The zip library's own words name its internals, not the file's fault.
      if (depth == 0) return base::failf("{} does not open as a zip: it is damaged, or cut short", name);
      return {};
    }
    zip_error_fini(&ze);
    struct Closer {
      zip_t* z;
      // zip_discard closes the archive without writing, and the destructor does so on every return
      // below.
      ~Closer() { zip_discard(z); }
    } closer{za};
    struct Item {
      std::string name;
      zip_uint64_t index;
      uint64_t size;
    };
    std::vector<Item> items;
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
      items.push_back({st.name, zip_uint64_t(i), (st.valid & ZIP_STAT_SIZE) ? st.size : 0});
    }
    // Sorting makes the order of found independent of the order inside the archive.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& c) { return a.name < c.name; });
    for (const auto& it : items) {
      // Folders have no content of their own, and macOS adds "__MACOSX/" and "._" entries that can
      // end in ".json" without being JSON.
      if (it.name.ends_with("/") || it.name.starts_with("__MACOSX/")) continue;
      std::string bn = baseName(it.name);
      if (bn.starts_with("._") || bn == ".DS_Store") continue;
      std::string lb = base::toLower(bn);
      if (!lb.ends_with(".json") && !lb.ends_with(".zip") && !lb.ends_with(".bbscfg")) continue;
      std::string inner = joinPath(name, it.name);
      // The first test keeps it.size at 64 MiB or less, so the sum cannot overflow. With 200 MiB
      // already read, an entry of 60 MiB is refused, as 260 is over 256.
      if (it.size > kMaxEntry || total + it.size > kMaxTotal) return base::failf("{} is too big to read", inner);
      // An entry that cannot be opened, such as an encrypted one, is skipped.
      zip_file_t* f = zip_fopen_index(za, it.index, 0);
      if (!f) continue;
      std::string data;
      data.resize(std::min<uint64_t>(it.size, kMaxEntry));
      zip_int64_t got = zip_fread(f, data.data(), data.size());
      zip_fclose(f);
      if (got < 0) continue;
      // Cut to what was really read, so the text has no padding of zero bytes.
      data.resize(size_t(got));
      total += data.size();
      TARVO_TRY(bytes(inner, data, depth + 1));
    }
    return {};
  }
};

// The plain text of a value, for comparing.
std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Numbers go through double, so 5 and 5.0 give the same text.
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) return base::gfmt(v.get<double>());
  return v.dump();
}

// Brings texts that differ only in line endings, trailing blanks or the way a corner is written to
// one form.
std::string tidy(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A carriage return is dropped only in front of a line feed; one standing alone stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  // Blanks and tabs at the end of each line, then line feeds at the end.
  std::string lines;
  size_t start = 0;
  while (true) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines += line;
    if (nl == std::string::npos) break;
    lines += '\n';
    start = nl + 1;
  }
  while (!lines.empty() && lines.back() == '\n') lines.pop_back();
  static const RE2 pair(R"(-?[0-9]+(?:\.[0-9]+)?,-?[0-9]+(?:\.[0-9]+)?)");
  // A single pair such as "10,20" becomes "10x20", so both spellings of a corner compare equal.
  // "10,20,30" is no pair and stays.
  if (RE2::FullMatch(lines, pair)) lines[lines.find(',')] = 'x';
  return lines;
}

// Makes a single value and a list comparable. Repeats at the end are dropped, so ["0.4", "0.4"]
// equals "0.4" and [a, b, b] equals [a, b].
std::vector<std::string> normal(const Json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_array())
    for (const auto& e : *v) out.push_back(tidy(plain(e)));
  else
    out.push_back(tidy(plain(*v)));
  while (out.size() > 1 && out.back() == out[out.size() - 2]) out.pop_back();
  // One empty text means the same as no value, so a missing key, "" and [""] all compare equal.
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

}  // namespace

const std::vector<ChangerKit>& Kits() {
  static const std::vector<ChangerKit> kits = {
      {"infinity-flow-a1", "Infinity Flow Bed Swap 2.0 (A1)", {"A1"}, v1::CHANGER_SORT_STACK, "Bambu Lab A1",
       {"infinity flow", "bed swap"}},
      {"infinity-flow-a1-mini", "Infinity Flow Bed Swap 2.0 (A1 mini)", {"A1 mini"}, v1::CHANGER_SORT_STACK,
       "Bambu Lab A1 mini", {"infinity flow", "bed swap"}},
      {"auto-clear-p1s", "P1S Auto Clear 2.0", {"P1S"}, v1::CHANGER_SORT_CLEARER, "Bambu Lab P1S", {"bed clear"}},
      {"custom", "Custom", {}, v1::CHANGER_SORT_STACK, "", {}},
  };
  return kits;
}

std::string str(const Json& preset, std::string_view key) {
  auto it = preset.find(key);
  return it != preset.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::string Found::Name() const { return str(Preset, "name"); }
std::string Found::Inherits() const { return str(Preset, "inherits"); }
std::string Found::PrinterModel() const { return str(Preset, "printer_model"); }
std::string Found::Variant() const { return str(Preset, "printer_variant"); }

// The model must match and every keyword must occur in the name, both regardless of case. The two
// Infinity Flow kits share their keywords, so the model tells them apart. "Custom" has no keywords
// and is not recognised.
std::optional<ChangerKit> Recognize(std::string_view presetName, std::string_view printerModel) {
  std::string n = base::toLower(presetName);
  for (const auto& k : Kits()) {
    if (k.Keywords.empty() || base::toLower(k.PrinterModel) != base::toLower(printerModel)) continue;
    if (std::all_of(k.Keywords.begin(), k.Keywords.end(),
                    [&](std::string_view w) { return n.find(w) != std::string::npos; }))
      return k;
  }
  return std::nullopt;
}

// "Auto Clear" is a clearer; "Swap and Clear", or a name with neither word, is a stack.
v1::ChangerSort SortOf(std::string_view kitName) {
  std::string n = base::toLower(kitName);
  return n.find("clear") != std::string::npos && n.find("swap") == std::string::npos ? v1::CHANGER_SORT_CLEARER
                                                                                    : v1::CHANGER_SORT_STACK;
}

// A type that is a non-empty string decides alone. Without one the keys decide, and a filament or
// print id rules a preset out even if it also names a printer model.
bool isPrinter(const Json& p) {
  auto t = p.find("type");
  if (t != p.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
    return t->get_ref<const std::string&>() == "machine";
  if (held(p, "filament_settings_id") || held(p, "print_settings_id")) return false;
  return held(p, "printer_model") || held(p, "printer_settings_id") || held(p, "machine_end_gcode");
}

base::Result<std::vector<Found>> Read(std::string_view name, std::string_view bytes) {
  // Messages and labels carry the file's name without its folders.
  std::string bn = baseName(name);
  Reader r;
  TARVO_TRY(r.bytes(bn, bytes, 0));
  if (r.found.empty())
    return base::failf(
        "{} holds no Bambu Studio printer preset: use the kit's own preset file, or export the printer preset from "
        "Bambu Studio",
        bn);
  return std::move(r.found);
}

bool unchangingKey(std::string_view key) {
  return std::find(std::begin(kUnchanging), std::end(kUnchanging), key) != std::end(kUnchanging);
}

bool same(const Json* a, const Json* b) { return normal(a) == normal(b); }

// Takes a string or a list of strings; a number, an object or a mixed list gives nothing. The list
// flag keeps ["a"] apart from "a".
std::optional<v1::PresetSetting> FromValue(std::string_view key, const Json& value) {
  v1::PresetSetting s;
  s.set_key(std::string(key));
  if (value.is_string()) {
    s.add_values(value.get<std::string>());
    return s;
  }
  if (!value.is_array()) return std::nullopt;
  for (const auto& e : value) {
    if (!e.is_string()) return std::nullopt;
    s.add_values(e.get<std::string>());
  }
  s.set_list(true);
  return s;
}

// Walks the kit's keys alone, so a key found only in base yields nothing. A base of "0.4" and a
// kit of ["0.4", "0.4"] are the same and give no setting; a changed value that FromValue cannot
// express is left out.
std::vector<v1::PresetSetting> Diff(const Json& base, const Json& kit) {
  std::vector<v1::PresetSetting> out;
  if (!kit.is_object()) return out;
  for (const auto& [k, v] : kit.items()) {  // nlohmann keeps keys in byte order
    if (unchangingKey(k) || k.starts_with("print_host") || k.starts_with("printhost_")) continue;
    const Json* b = nullptr;
    if (base.is_object())
      if (auto it = base.find(k); it != base.end()) b = &*it;
    if (same(b, &v)) continue;
    if (auto s = FromValue(k, v)) out.push_back(std::move(*s));
  }
  return out;
}

// The second list wins: a=1, b=2 merged with b=3 gives a=1, b=3. The map leaves the result sorted
// by key, one setting for each.
std::vector<v1::PresetSetting> Merge(const std::vector<v1::PresetSetting>& first,
                                     const std::vector<v1::PresetSetting>& second) {
  std::map<std::string, v1::PresetSetting> by;
  for (const auto& s : first) by.insert_or_assign(s.key(), s);
  for (const auto& s : second) by.insert_or_assign(s.key(), s);
  std::vector<v1::PresetSetting> out;
  for (auto& [k, s] : by) out.push_back(std::move(s));
  return out;
}

base::Result<std::vector<std::vector<Point>>> Areas(const std::vector<std::string>& corners) {
  static const RE2 corner(R"(\s*(-?[0-9]+(?:\.[0-9]+)?)\s*[x,]\s*(-?[0-9]+(?:\.[0-9]+)?)\s*)");
  std::vector<Point> pts;
  for (const auto& c : corners) {
    std::string xs, ys;
    if (!RE2::FullMatch(c, corner, &xs, &ys)) return base::failf("{} is not a corner: write it XxY, in mm", base::quote(c));
    pts.push_back({base::parseDouble(xs).value_or(0), base::parseDouble(ys).value_or(0)});
  }
  std::vector<std::vector<Point>> out;
  if (pts.empty()) return out;
  if (pts.size() < 3) return base::fail("an area needs at least three corners");
  // A count divisible by four is read as separate four-cornered areas, so 8 corners are two areas;
  // 3, 5 or 6 corners are one outline.
  if (pts.size() % 4 == 0) {
    for (size_t i = 0; i < pts.size(); i += 4) out.emplace_back(pts.begin() + long(i), pts.begin() + long(i) + 4);
  } else {
    out.push_back(pts);
  }
  return out;
}

// Corners that do not parse give 0.
double AreaOf(const std::vector<std::string>& corners) {
  auto areas = Areas(corners);
  if (!areas) return 0;
  double total = 0;
  for (const auto& a : *areas) {
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto& p = a[i];
      const auto& q = a[(i + 1) % a.size()];
      // The shoelace sum: for 0x0, 10x0, 10x20, 0x20 the terms are 0, 200, 200 and 0, and half of
      // 400 is 200 square mm. The absolute value is taken for each area, so the direction of the
      // corners does not matter.
      s += p.X * q.Y - q.X * p.Y;
    }
    total += std::abs(s) / 2;
  }
  return total;
}

// Accepts "0x0, 10x0, 10x5" as well as plain numbers, "0,0 10,0 10,5", which are joined in pairs.
// Empty text gives an empty list.
base::Result<std::vector<std::string>> ParseCorners(std::string_view text) {
  std::vector<std::string> pieces;
  std::string field;
  auto flush = [&] {
    size_t start = 0;
    while (true) {
      size_t comma = field.find(',', start);
      auto piece = base::trim(std::string_view(field).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) pieces.emplace_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    field.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ';') flush();
    else field += c;
  }
  flush();
  // One x anywhere means that the pieces are whole corners; otherwise they are single numbers.
  bool anyX = std::any_of(pieces.begin(), pieces.end(),
                          [](const std::string& p) { return p.find_first_of("xX") != std::string::npos; });
  std::vector<std::string> corners;
  if (!pieces.empty() && !anyX) {
    if (pieces.size() % 2) return base::fail("corners come in pairs: X then Y");
    for (size_t i = 0; i < pieces.size(); i += 2) corners.push_back(pieces[i] + "x" + pieces[i + 1]);
  } else {
    corners = pieces;
  }
  for (auto& c : corners) {
    // Areas accepts a small x only, so "10X5" must be lowered before the check.
    c = base::toLower(c);
    std::erase(c, ' ');
  }
  // Called for its error; the areas themselves are not needed here.
  TARVO_TRY(Areas(corners));
  return corners;
}

bool Fits(const std::vector<std::string>& models, std::string_view printerModel) {
  // An empty list of models sets no limit.
  if (models.empty()) return true;
  return std::any_of(models.begin(), models.end(),
                     [&](const std::string& m) { return base::toLower(m) == base::toLower(printerModel); });
}

std::optional<v1::PresetSetting> Setting(const std::vector<v1::PresetSetting>& settings, std::string_view key) {
  for (const auto& s : settings)
    if (s.key() == key) return s;
  return std::nullopt;
}

// An absent setting and one without values both give an empty text.
std::string Text(const std::optional<v1::PresetSetting>& s) {
  if (!s) return {};
  std::string out;
  for (int i = 0; i < s->values_size(); ++i) {
    if (i) out += ",";
    out += s->values(i);
  }
  return out;
}

}  // namespace tarvo::changer
