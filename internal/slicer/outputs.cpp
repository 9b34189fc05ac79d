/*
 * Reads results back out of a zipped plate file. Filament records come from the slice information
 * XML and are joined with temperatures found in the G-code's comment lines. Meshes are paired with
 * the placed objects by comparing boxes and then solving a one-to-one matching. Support paths come
 * from replaying the G-code moves while tracking position, extrusion and the current feature.
 * Missing slice information gives an empty list, while an unreadable archive or an impossible
 * matching is an error.
 */
#include "internal/slicer/outputs.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/slicer/sliced.h"
#include "internal/slicer/xmltree.h"

namespace tarvo::slicer {

base::Result<std::vector<UsedFilament>> ReadUsedFilaments(const std::filesystem::path& path) {
  auto bytes = base::readFile(path);
  if (!bytes) return base::fail(base::wrap(bytes.error(), "slicer: not a 3mf"));
  auto a = Archive::open(*bytes);
  if (!a) return base::fail(base::wrap(a.error(), "slicer: not a 3mf"));
  std::vector<UsedFilament> out;
  auto info = entry(*a, "Metadata/slice_info.config");
  if (!info) return out;
  auto root = parseXml(*info);
  if (!root) return out;
  auto ps = plates(*root);
  if (ps.empty()) return out;
  // Indexing the returned map adds an empty list when the key was not found, so the nozzle then
  // stays 0. The result must be copied, as here, because the map is a temporary that dies at the
  // end of this statement.
  auto temps = gcodeSettings(*a, {"nozzle_temperature"})["nozzle_temperature"];
  for (const Node* f : ps.front().filaments) {
    auto id = base::parseInt(f->attr("id"));
    // Ids count from one and index the temperature list below, so zero, negative and unreadable
    // ids are dropped.
    if (!id || *id <= 0) continue;
    UsedFilament u;
    u.ID = *id;
    u.Type = f->attr("type");
    u.Color = base::toUpper(f->attr("color"));
    u.TrayInfoIdx = f->attr("tray_info_idx");
    auto g = base::parseDouble(f->attr("used_g"));
    u.Grams = g ? *g : 0;
    // With temperatures 220,230,240,250, filament 3 takes temps[2], which is 240. An id beyond the
    // list keeps 0.
    if (uint64_t(u.ID) <= temps.size()) {
      auto t = base::parseInt(temps[size_t(u.ID - 1)]);
      if (t) u.Nozzle = *t;
    }
    out.push_back(std::move(u));
  }
  return out;
}

std::vector<std::string> settingList(std::string_view value) {
  // One semicolon anywhere makes it the separator, so "a,b";"c" gives a,b and c, with the comma
  // kept inside its piece.
  char sep = value.find(';') != std::string_view::npos ? ';' : ',';
  std::vector<std::string> out;
  size_t at = 0;
  // The last piece is stored before the loop ends, so an empty value gives one empty string and
  // not an empty list.
  for (;;) {
    size_t end = value.find(sep, at);
    std::string_view piece = base::trim(value.substr(at, end == std::string_view::npos ? end : end - at));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> gcodeSettings(const Archive& a, const std::vector<std::string>& keys) {
  std::map<std::string, std::vector<std::string>> out;
  auto i = firstNamed(a, "Metadata/plate_", ".gcode");
  if (!i) return out;
  (void)a.lines(*i, maxGcodeLine, [&](std::string_view line) {  // a cut-short read keeps what it found
    // Returning false stops the reading, so a matching line after the block's end cannot replace a
    // value.
    if (line == "; CONFIG_BLOCK_END") return false;
    if (!line.starts_with("; ")) return true;
    std::string_view rest = line.substr(2);
    size_t eq = rest.find(" = ");
    if (eq == std::string_view::npos) return true;
    std::string_view key = rest.substr(0, eq);
    for (const auto& k : keys) {
      // A repeated key overwrites the earlier value: 200 followed by 220,230 leaves 220 and 230.
      if (k == key) out[k] = settingList(rest.substr(eq + 3));
    }
    return true;
  });
  return out;
}

base::Result<Arranged> readArrangedMeshes(const std::filesystem::path& path, const std::vector<Placed>& placed) {
  auto bytes = base::readFile(path);
  if (!bytes) return base::fail(base::wrap(bytes.error(), "slicer: arranged plate"));
  auto meshes = mesh::Load3MF(*bytes);
  if (!meshes) return base::fail(base::wrap(meshes.error(), "slicer: arranged plate"));
  if (meshes->size() < placed.size()) {
    return base::failf(
        "slicer: the arranged file has {} meshes for {} placed objects: fewer meshes than objects on the plate, so "
        "they cannot be matched",
        meshes->size(), placed.size());
  }
  std::vector<std::pair<mesh::Vec3, mesh::Vec3>> boxes;
  for (const auto& m : *meshes) boxes.push_back(m.Bounds());
  std::vector<std::vector<size_t>> candidates(placed.size());
  for (size_t o = 0; o < placed.size(); o++) {
    const Placed& p = placed[o];
    double best = std::numeric_limits<double>::infinity();
    size_t closest = 0;
    for (size_t m = 0; m < boxes.size(); m++) {
      const auto& [lo, hi] = boxes[m];
      // Containment is tested in X and Y with 0.01 mm of slack: a placed box starting at 10.005
      // accepts a mesh starting at 10, one starting at 10.02 does not.
      if (lo.X >= p.MinX - 0.01 && lo.Y >= p.MinY - 0.01 && hi.X <= p.MaxX + 0.01 && hi.Y <= p.MaxY + 0.01) {
        candidates[o].push_back(m);
      }
      // The summed distance of the four box sides serves the error message alone; it does not
      // influence the matching.
      double d = std::abs(lo.X - p.MinX) + std::abs(lo.Y - p.MinY) + std::abs(hi.X - p.MaxX) + std::abs(hi.Y - p.MaxY);
      if (d < best) {
        best = d;
        closest = m;
      }
    }
    // Indexing boxes is valid here even if no distance was smaller, since the count check above
    // ensures at least one mesh per placed object.
    if (candidates[o].empty()) {
      const auto& [lo, hi] = boxes[closest];
      return base::failf(
          "slicer: arranged bounds do not match: no mesh lies in the box of placed object {} {} "
          "[{:.6f},{:.6f}]-[{:.6f},{:.6f}], closest mesh [{:.6f},{:.6f}]-[{:.6f},{:.6f}], delta {:.6f}",
          o + 1, base::quote(p.Name), p.MinX, p.MinY, p.MaxX, p.MaxY, lo.X, lo.Y, hi.X, hi.Y, best);
    }
  }
  // One to one by augmenting paths.
  constexpr size_t none = std::numeric_limits<size_t>::max();
  // holder[m] is the object that currently has mesh m, or none.
  std::vector<size_t> holder(boxes.size(), none);
  std::vector<char> visited;
  // Gives object o a mesh, moving earlier holders to another candidate where needed. If object 0
  // fits meshes 0 and 1 and object 1 fits mesh 0 alone, object 0 first takes mesh 0, then moves to
  // mesh 1 when object 1 asks.
  std::function<bool(size_t)> take = [&](size_t o) {
    for (size_t m : candidates[o]) {
      if (visited[m]) continue;
      visited[m] = 1;
      if (holder[m] == none || take(holder[m])) {
        holder[m] = o;
        return true;
      }
    }
    return false;
  };
  for (size_t o = 0; o < placed.size(); o++) {
    // The marks stop a search from going in circles, and must be cleared per object or meshes
    // tried earlier would be skipped.
    visited.assign(boxes.size(), 0);
    if (!take(o)) return base::fail("slicer: arranged meshes cannot be matched one-to-one with placed objects");
  }
  Arranged out;
  out.meshes.resize(placed.size());
  for (size_t m = 0; m < boxes.size(); m++) {
    if (holder[m] != none) out.meshes[holder[m]] = std::move((*meshes)[m]);
  }
  out.extra = int64_t(boxes.size()) - int64_t(placed.size());
  return out;
}

base::Result<std::vector<SupportPath>> ReadSupportPaths(const std::filesystem::path& path) {
  std::string bytes = TARVO_TRY(base::readFile(path));
  return ReadSupportPathsData(bytes);
}

base::Result<std::vector<SupportPath>> ReadSupportPathsData(std::string_view bytes) {
  auto a = TARVO_TRY(Archive::open(bytes));
  auto gcode = entry(a, "Metadata/plate_1.gcode");
  if (!gcode) return base::fail("slicer: support review has no plate G-code");
  return featurePaths(*gcode, [](std::string_view f) { return base::toLower(f).find("support") != std::string::npos; });
}

std::vector<SupportPath> featurePaths(std::string_view gcode, const std::function<bool(std::string_view)>& feature) {
  std::vector<SupportPath> out;
  mesh::Vec3 pos;
  bool relPos = false, relE = false, inside = false;
  double lastE = 0;
  size_t at = 0;
  while (at <= gcode.size()) {
    size_t nl = gcode.find('\n', at);
    std::string_view line = base::trim(gcode.substr(at, nl == std::string_view::npos ? nl : nl - at));
    // Moving past the end finishes the loop, so a last line without a newline is still read.
    at = nl == std::string_view::npos ? gcode.size() + 1 : nl + 1;
    // Feature markers are themselves comments, so they must be tested before comments are cut off
    // below.
    if (line.starts_with("; FEATURE: ") || line.starts_with(";TYPE:")) {
      inside = feature(line);
      continue;
    }
    line = line.substr(0, line.find(';'));
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
      size_t s = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
      if (i > s) fields.push_back(line.substr(s, i - s));
    }
    if (fields.empty()) continue;
    std::string_view cmd = fields[0];
    if (cmd == "G90" || cmd == "G91") {
      relPos = cmd == "G91";
      continue;
    }
    if (cmd == "M82" || cmd == "M83") {
      relE = cmd == "M83";
      continue;
    }
    // Commands are matched exactly, so G01, g1 and the arc G2 are skipped and leave the position
    // unchanged.
    if (cmd != "G0" && cmd != "G1" && cmd != "G92") continue;
    mesh::Vec3 next = pos;
    std::optional<double> e;
    for (size_t f = 1; f < fields.size(); f++) {
      std::string_view fld = fields[f];
      if (fld.size() < 2) continue;
      auto v = base::parseDouble(fld.substr(1));
      if (!v || !std::isfinite(*v)) continue;
      // G92 declares the current position, so its values are absolute even in relative mode.
      bool rel = relPos && cmd != "G92";
      switch (fld[0]) {
        case 'E':
          e = *v;
          break;
        case 'X':
          next.X = rel ? pos.X + *v : *v;
          break;
        case 'Y':
          next.Y = rel ? pos.Y + *v : *v;
          break;
        case 'Z':
          next.Z = rel ? pos.Z + *v : *v;
          break;
        default:
          break;
      }
    }
    double amount = 0;
    if (e) {
      // In absolute mode the extruded amount is the change since the last E value: E2 followed by
      // E2 gives 0, and a following E3 gives 1.
      amount = relE ? *e : *e - lastE;
      lastE = *e;
    }
    if (cmd == "G1" && inside && e && amount > 0 && next.Sub(pos).Len() > 0.0001) {
      out.push_back({pos, next});
    }
    // The position also follows travel moves and G92, so the next path starts where the head
    // really is.
    pos = next;
  }
  return out;
}

}  // namespace tarvo::slicer
