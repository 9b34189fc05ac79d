/*
 * Joins a catalogue's colours with its filament presets and answers lookups between presets,
 * filament ids, colour names, codes and hex values. Table::New copies the usable colours into
 * all_; byID_ and byCode_ hold positions in it, so its order must stay as built. Presets are keyed
 * by PresetBase, which makes one entry of the same preset on several printer models. Names and
 * hexes compare with case folded, while ids and codes used as map keys must match exactly. Name
 * goes from a hex to a name; Choose and Value go from a name to a hex and refuse with a message
 * when it is unknown or ambiguous.
 */
#include "internal/filament/filament.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/text.h"

namespace tarvo::filament {

namespace {

std::string lower(std::string_view s) { return base::toLower(s); }
bool sameFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }
// A filament of several colours is represented by its first one, so the others play no part in
// matching.
std::string hexOf(const v1::FilamentColor& c) { return c.colors().empty() ? std::string() : c.colors(0); }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::string PresetBase(std::string_view name) {
  // The cut comes before the trim, so " @BBL X1C" gives an empty base, and an "@" without a space
  // before it stays in the name.
  auto at = name.find(" @");
  if (at != std::string_view::npos) name = name.substr(0, at);
  return std::string(base::trim(name));
}

std::optional<std::array<int, 3>> parse(std::string_view hex) {
  hex = base::trim(hex);
  if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  if (hex.size() < 6) return std::nullopt;
  std::array<int, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    int hi = hexVal(hex[2 * i]), lo = hexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one channel: FF is 15 * 16 + 15 = 255 and 88 is 8 * 16 + 8 = 136.
    rgb[i] = hi * 16 + lo;
  }
  return rgb;
}

std::pair<int, bool> distance(std::string_view a, std::string_view b) {
  auto x = parse(a), y = parse(b);
  // The 0 returned here would read as a perfect match, so callers must test the flag first.
  if (!x || !y) return {0, false};
  int d = 0;
  for (int i = 0; i < 3; ++i) d += ((*x)[i] - (*y)[i]) * ((*x)[i] - (*y)[i]);
  return {d, true};
}

Table Table::New(const v1::PresetCatalog* cat) {
  Table t;
  if (!cat) return t;
  for (const auto& c : cat->colors()) {
    // Skipping these means an entry of all_ has an id to group by and a first colour for hexOf.
    if (c.filament_id().empty() || c.colors().empty()) continue;
    size_t i = t.all_.size();
    t.all_.push_back(c);
    t.byID_[c.filament_id()].push_back(i);
    t.byCode_.insert_or_assign(c.code(), i);
  }
  for (const auto& m : cat->models()) {
    for (const auto& f : m.filaments()) {
      std::string b = PresetBase(f.name());
      // Done before the id check, so a preset without a filament id still has a material. The
      // first material given for a base stays.
      if (!f.material().empty()) t.presetMaterials_.try_emplace(b, base::toUpper(f.material()));
      if (f.filament_id().empty()) continue;
      // Here the last id wins, while lines_ keeps the first base of an id. If one base has id 1 on
      // one model and 9 on a later one, the base leads to 9, but both ids lead back to the base.
      t.presets_.insert_or_assign(b, f.filament_id());
      t.lines_.try_emplace(f.filament_id(), b);
      if (!f.material().empty()) t.materials_.try_emplace(f.filament_id(), base::toUpper(f.material()));
    }
  }
  return t;
}

const std::vector<size_t>* Table::idx(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &it->second;
}

std::string Table::lookup(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) const {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string Table::IDOfPreset(std::string_view preset) const { return lookup(presets_, PresetBase(preset)); }
std::string Table::PresetOf(std::string_view id) const { return lookup(lines_, id); }
std::string Table::Material(std::string_view id) const { return lookup(materials_, id); }
std::string Table::MaterialOf(std::string_view preset) const { return lookup(presetMaterials_, PresetBase(preset)); }

std::optional<v1::FilamentColor> Table::ByCode(std::string_view code) const {
  auto it = byCode_.find(code);
  if (it == byCode_.end()) return std::nullopt;
  return all_[it->second];
}

std::vector<v1::FilamentColor> Table::Colors(std::string_view id) const {
  std::vector<v1::FilamentColor> out;
  if (const auto* ix = idx(id))
    for (size_t i : *ix) out.push_back(all_[i]);
  return out;
}

std::vector<std::string> Table::Materials() const {
  std::set<std::string> s;
  for (const auto& [b, m] : presetMaterials_) s.insert(m);
  return {s.begin(), s.end()};
}

std::vector<std::string> Table::Filaments() const {
  std::set<std::string> s;
  for (const auto& c : all_) s.insert(c.filament());
  return {s.begin(), s.end()};
}

std::pair<std::string, std::string> Table::Move(std::string_view id, std::string_view hex,
                                                std::string_view code) const {
  // The given code survives just when the table is empty. An unknown filament keeps the hex and
  // loses the code, a known one supplies its own code for the hex, and a known one without that
  // hex gives two empty strings.
  if (hex.empty()) return {};
  if (all_.empty()) return {std::string(hex), std::string(code)};
  const auto* ix = idx(id);
  if (!ix) return {std::string(hex), ""};
  for (size_t i : *ix)
    if (sameFold(hexOf(all_[i]), hex)) return {base::toUpper(hexOf(all_[i])), all_[i].code()};
  return {};
}

std::pair<std::optional<v1::FilamentColor>, bool> Table::Strays(std::string_view preset, std::string_view code) const {
  if (code.empty()) return {std::nullopt, false};
  auto c = ByCode(code);
  if (!c) return {std::nullopt, false};
  // The material is reached through the filament id, so a preset without an id counts as unknown
  // and is not reported as differing, though the colour is still returned.
  std::string mine = Material(IDOfPreset(preset));
  std::string theirs = Material(c->filament_id());
  if (mine.empty() || theirs.empty()) return {c, false};
  return {c, mine != theirs};
}

Named Table::Name(std::string_view id, std::string_view line, std::string_view hex) const {
  std::vector<size_t> cand;
  if (const auto* ix = idx(id)) cand = *ix;
  // The line name is a fallback for an id that has no colours; otherwise it is ignored.
  if (cand.empty() && !line.empty())
    for (size_t i = 0; i < all_.size(); ++i)
      if (sameFold(all_[i].filament(), line)) cand.push_back(i);
  if (cand.empty()) return {};
  Named n;
  n.Filament = all_[cand[0]].filament();
  for (size_t i : cand)
    if (sameFold(hexOf(all_[i]), hex)) return {n.Filament, all_[i].name(), all_[i].code()};
  // The comparison is strict, so a squared distance of 1600, one channel off by 40, is still named
  // and 1601 is not. On a tie the earlier colour stays. Code is left empty, since a near colour is
  // not the same product.
  int best = 1601;
  for (size_t i : cand) {
    auto [d, ok] = distance(hexOf(all_[i]), hex);
    if (ok && d < best) {
      best = d;
      n.Color = all_[i].name();
    }
  }
  return n;
}

std::vector<v1::FilamentColor> Table::Find(std::string_view filter, std::string_view query) const {
  auto ws = words(lower(query));
  std::vector<v1::FilamentColor> out;
  for (const auto& c : all_) {
    if (!filter.empty() && !sameFold(c.filament_id(), filter) && !sameFold(c.filament(), filter)) continue;
    std::string n = lower(c.name());
    // The words may stand in any order and inside longer words. An empty query has no words, so it
    // passes each name.
    if (std::all_of(ws.begin(), ws.end(), [&](const std::string& w) { return n.find(w) != std::string::npos; }))
      out.push_back(c);
  }
  return out;
}

std::string Table::LineID(std::string_view text) const {
  text = base::trim(text);
  for (const auto& c : all_)
    if (sameFold(c.filament_id(), text) || sameFold(c.filament(), text)) return c.filament_id();
  // Reaches filaments that have a preset but no colours in the table.
  for (const auto& [b, id] : presets_)
    if (sameFold(b, text) || sameFold(id, text)) return id;
  return {};
}

base::Result<Chosen> Table::Choose(std::string_view id, std::string_view rawName) const {
  std::string_view name = base::trim(rawName);
  const auto* ix = idx(id);
  if (!ix || ix->empty()) return base::fail("that filament has no Bambu colors to name: give #RRGGBB");
  for (size_t i : *ix)
    if (sameFold(all_[i].name(), name)) return Chosen{base::toUpper(hexOf(all_[i])), all_[i].code(), std::string(id)};
  std::string line = all_[(*ix)[0]].filament();
  std::string material = Material(id);
  std::vector<size_t> siblings;
  for (size_t i = 0; i < all_.size(); ++i) {
    const auto& c = all_[i];
    if (c.filament_id() == id || !sameFold(c.name(), name)) continue;
    // An unknown material must not match another unknown one, or unrelated filaments would count
    // as siblings.
    std::string m = Material(c.filament_id());
    if (!m.empty() && m == material) siblings.push_back(i);
  }
  // The id returned is the sibling's, not the one asked for, so the caller has to take the
  // filament from the result.
  if (siblings.size() == 1) {
    const auto& c = all_[siblings[0]];
    return Chosen{base::toUpper(hexOf(c)), c.code(), c.filament_id()};
  }
  if (siblings.size() > 1) {
    std::vector<std::string> each;
    for (size_t i : siblings) each.push_back(all_[i].filament() + " " + all_[i].name());
    return base::failf("{} has no color named {}, and several of the same material do ({}): name the filament with --filament",
                       line, name, join(each, ", "));
  }
  std::vector<std::string> near;
  for (const auto& c : Find(id, name)) {
    if (near.size() == 5) break;
    near.push_back(c.name());
  }
  if (!near.empty()) return base::failf("{} has no color named {}; near it: {}", line, name, join(near, ", "));
  return base::failf("{} has no color named {} (tarvo colors \"{}\" lists them)", line, name, line);
}

base::Result<std::string> Table::Value(std::string_view rawName) const {
  std::string_view name = base::trim(rawName);
  std::vector<std::string> hexes, entries;
  for (const auto& c : all_) {
    if (!sameFold(c.name(), name)) continue;
    std::string h = base::toUpper(hexOf(c));
    // Lines that share a name and a hex are no conflict; the message lists the first line found
    // for each hex.
    if (std::find(hexes.begin(), hexes.end(), h) != hexes.end()) continue;
    hexes.push_back(h);
    entries.push_back(c.filament() + " " + h);
  }
  if (hexes.empty()) return base::failf("no Bambu color is named {} (tarvo colors lists them)", name);
  if (hexes.size() == 1) return hexes[0];
  return base::failf("{} is more than one color ({}): give #RRGGBB", name, join(entries, ", "));
}

}  // namespace tarvo::filament
