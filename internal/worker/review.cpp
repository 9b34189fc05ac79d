/*
 * Finds the overhangs of a sliced plate that its support paths do not hold, and reports them as a
 * review message with geometry to draw. The support paths are indexed by grid cell, each mesh is
 * analysed with a callback that asks this index whether a point is held, and similar regions are
 * merged into counted findings. The same paths are then turned into polylines and shared out among
 * the parts. The numbers from readSupports are needed before the review, and keepGeometry runs
 * after it to store the geometry. The index points at the caller's paths, which must outlive it.
 */
#include "internal/worker/review.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/text.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

namespace {

// Limits both the steps along one path and the index entries of all paths together.
constexpr int64_t kMaxSamples = 8'000'000;
// Counted over all lines. Past it supportLines returns an empty list, not a shortened one.
constexpr size_t kMaxLinePoints = 600'000;

// Cells are 0.2 mm high and 1 mm on each side. floor keeps cells even across zero: -0.5 falls in
// cell -1, where a plain cast would give 0.
int64_t cellZ(double z) { return static_cast<int64_t>(std::floor(z / 0.2)); }
int64_t cellXY(double v) { return static_cast<int64_t>(std::floor(v)); }

double flatLength(const slicer::SupportPath& p) { return std::hypot(p.End.X - p.Start.X, p.End.Y - p.Start.Y); }

}  // namespace

// Text that is no number, or a value that is infinite, zero or negative, gives the fallback; a
// setting of 0 therefore reads as the fallback too.
double processMillimetres(const slicer::Preset& p, std::string_view key, double fallback) {
  std::string text = p.Get(key);
  auto v = base::parseDouble(text);
  if (!v || !std::isfinite(*v) || *v <= 0) return fallback;
  return *v;
}

// Reach is how far sideways a path may be from a point and still hold it. With the fallbacks it is
// 0.5 × 2.5 + 0.35 + 0.42 = 2.02 mm; for tree supports the spacing rises to 5, giving 3.27 mm.
SupportNumbers readSupports(const slicer::Preset& process, bool tree) {
  double spacing = processMillimetres(process, "support_base_pattern_spacing", 2.5);
  std::string type = process.Get("support_type");
  if (tree || (type.size() >= 4 && type.starts_with("tree"))) {
    spacing = std::max(spacing, processMillimetres(process, "tree_support_branch_distance", 5));
  }
  double reach = 0.5 * spacing + processMillimetres(process, "support_object_xy_distance", 0.35) +
                 processMillimetres(process, "support_line_width", 0.42);
  reach = std::clamp(reach, 0.6, 4.0);
  return {processMillimetres(process, "layer_height", 0.2), processMillimetres(process, "support_top_z_distance", 0.2),
          reach};
}

base::Result<IndexedSupports> IndexedSupports::of(const std::vector<slicer::SupportPath>& paths) {
  IndexedSupports s;
  s.paths_ = &paths;
  int64_t entries = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& p = paths[i];
    // Only level paths are indexed, which is why holds can take End.Z as the height of a whole
    // path.
    if (std::abs(p.Start.Z - p.End.Z) > 0.001) continue;
    double len = flatLength(p);
    double want = std::ceil(len * 2);
    // The negated test also refuses NaN, and it must come before the cast, since converting a
    // double that does not fit is undefined. Steps are at most half a millimetre: 3.2 mm gives 7
    // steps and 8 samples.
    if (!(want <= double(kMaxSamples))) return base::fail("Support paths exceed the analysis limit");
    int64_t n = static_cast<int64_t>(want);
    std::optional<Key> last;
    for (int64_t k = 0; k <= n; ++k) {
      double t = n == 0 ? 0 : double(k) / double(n);
      Key key{cellXY(p.Start.X + (p.End.X - p.Start.X) * t), cellXY(p.Start.Y + (p.End.Y - p.Start.Y) * t),
              cellZ(p.Start.Z + (p.End.Z - p.Start.Z) * t)};
      // Neighbouring samples often share a cell; skipping repeats keeps a path from being listed
      // there for each of them.
      if (last && *last == key) continue;
      last = key;
      s.cells_[key].push_back(static_cast<uint32_t>(i));
      if (++entries > kMaxSamples) return base::fail("Support paths exceed the analysis limit");
    }
  }
  return s;
}

// True if a path lies no more than t below p, with 0.001 mm of slack above, and within r of it
// sideways. The cells only narrow the search; height and distance are then checked exactly.
bool IndexedSupports::holds(mesh::Vec3 p, double t, double r) const {
  if (!paths_ || paths_->empty() || !(t > 0)) return false;
  for (int64_t z = cellZ(p.Z - t); z <= cellZ(p.Z); ++z) {
    for (int64_t x = cellXY(p.X - r); x <= cellXY(p.X + r); ++x) {
      for (int64_t y = cellXY(p.Y - r); y <= cellXY(p.Y + r); ++y) {
        auto it = cells_.find(Key{x, y, z});
        if (it == cells_.end()) continue;
        for (uint32_t i : it->second) {
          const auto& s = (*paths_)[i];
          if (!(s.End.Z >= p.Z - t && s.End.Z <= p.Z + 0.001)) continue;
          double len = flatLength(s);
          if (!(len > 0)) continue;
          double dx = s.End.X - s.Start.X, dy = s.End.Y - s.Start.Y;
          // u is the nearest place along the path, clamped so that beyond an end the distance is
          // to that end. Zero-length paths were skipped above, as they would divide by zero.
          double u = std::clamp(((p.X - s.Start.X) * dx + (p.Y - s.Start.Y) * dy) / (len * len), 0.0, 1.0);
          double d = std::hypot(p.X - (s.Start.X + u * dx), p.Y - (s.Start.Y + u * dy));
          if (d <= r) return true;
        }
      }
    }
  }
  return false;
}

// Merges a region into an earlier finding of the same item and name if their lowest points differ
// by at most 0.5 mm and their areas by at most a tenth of the larger. Areas 100 and 91 merge, 100
// and 89 do not. The first region's numbers stay; the samples of all are appended.
void addPatch(std::vector<Finding>& findings, const ReviewObject& o, const mesh::OverhangRegion& r, double cell) {
  auto pointsOf = [&](std::vector<float>& out) {
    for (const auto& s : r.Samples) {
      out.push_back(float(s.X));
      out.push_back(float(s.Y));
      out.push_back(float(s.Z));
    }
  };
  for (auto& f : findings) {
    if (f.object.itemID != o.itemID || f.object.name != o.name) continue;
    if (std::abs(f.region.MinZMM - r.MinZMM) > 0.5) continue;
    if (std::abs(f.region.AreaMM2 - r.AreaMM2) > 0.1 * std::max(f.region.AreaMM2, r.AreaMM2)) continue;
    ++f.count;
    pointsOf(f.cells);
    return;
  }
  Finding f{o, r, 1, cell, {}};
  pointsOf(f.cells);
  findings.push_back(std::move(f));
}

// Joins paths that start where the one before ended, so three chained paths give one line of 4
// points instead of 6. The order of the paths matters.
std::vector<v1::Polyline> supportLines(const std::vector<slicer::SupportPath>& paths) {
  std::vector<v1::Polyline> out;
  size_t points = 0;
  const slicer::SupportPath* prev = nullptr;
  auto add = [&](v1::Polyline& l, mesh::Vec3 p) {
    l.add_points(float(p.X));
    l.add_points(float(p.Y));
    l.add_points(float(p.Z));
    return ++points <= kMaxLinePoints;
  };
  for (const auto& p : paths) {
    bool fresh = !prev || std::sqrt(std::pow(p.Start.X - prev->End.X, 2) + std::pow(p.Start.Y - prev->End.Y, 2) +
                                     std::pow(p.Start.Z - prev->End.Z, 2)) > 0.0001;
    if (fresh) {
      out.emplace_back();
      if (!add(out.back(), p.Start)) return {};
    }
    if (!add(out.back(), p.End)) return {};
    prev = &p;
  }
  return out;
}

std::vector<v1::ItemSupport> supportsByPart(const std::vector<mesh::Mesh>& meshes, const std::vector<std::string>& names,
                                            const std::map<std::string, ReviewObject>& objects,
                                            const std::vector<slicer::SupportPath>& paths) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<v1::ItemSupport> items;
  std::map<std::string, size_t> byItem;
  struct Foot {
    double x0, y0, x1, y1;
    size_t owner;
  };
  std::vector<Foot> feet;
  for (size_t i = 0; i < meshes.size() && i < names.size(); ++i) {
    auto it = objects.find(names[i]);
    if (it == objects.end()) continue;
    // items.size() is the index the new entry is about to get, so the push must follow directly.
    // Further copies of an item find the first one's entry.
    auto [pos, fresh] = byItem.try_emplace(it->second.itemID, items.size());
    if (fresh) {
      v1::ItemSupport s;
      s.set_object_id(it->second.itemID);
      s.set_name(it->second.name);
      // The box starts inside out, so the first path sets both ends.
      s.set_min_x_mm(inf);
      s.set_min_y_mm(inf);
      s.set_min_z_mm(inf);
      s.set_max_x_mm(-inf);
      s.set_max_y_mm(-inf);
      s.set_max_z_mm(-inf);
      items.push_back(std::move(s));
    }
    auto [lo, hi] = meshes[i].Bounds();
    feet.push_back({lo.X, lo.Y, hi.X, hi.Y, pos->second});
  }
  for (const auto& p : paths) {
    double mx = (p.Start.X + p.End.X) / 2, my = (p.Start.Y + p.End.Y) / 2;
    const Foot* best = nullptr;
    double bestD = inf, bestC = inf;
    for (const auto& f : feet) {
      // Distance from the path's midpoint to the footprint, 0 when inside. With x from 0 to 10, a
      // midpoint at 13 gives 3. Equal distances go to the nearer centre.
      double dx = std::max({f.x0 - mx, 0.0, mx - f.x1}), dy = std::max({f.y0 - my, 0.0, my - f.y1});
      double d = std::hypot(dx, dy);
      double c = std::hypot(mx - (f.x0 + f.x1) / 2, my - (f.y0 + f.y1) / 2);
      if (d < bestD || (d == bestD && c < bestC)) {
        best = &f;
        bestD = d;
        bestC = c;
      }
    }
    if (!best || bestD > 10) continue;
    auto& s = items[best->owner];
    for (const auto& q : {p.Start, p.End}) {
      s.set_min_x_mm(std::min(s.min_x_mm(), q.X));
      s.set_max_x_mm(std::max(s.max_x_mm(), q.X));
      s.set_min_y_mm(std::min(s.min_y_mm(), q.Y));
      s.set_max_y_mm(std::max(s.max_y_mm(), q.Y));
      s.set_min_z_mm(std::min(s.min_z_mm(), q.Z));
      s.set_max_z_mm(std::max(s.max_z_mm(), q.Z));
    }
    s.set_moves(s.moves() + 1);
  }
  // An item without paths still has infinite bounds and must not be returned.
  std::erase_if(items, [](const v1::ItemSupport& s) { return s.moves() == 0; });
  return items;
}

// names[i] has to belong to meshes[i]. A problem with one mesh marks the review incomplete and the
// rest go on, while a failed index ends it at once.
std::pair<v1::SliceReview, std::optional<v1::ReviewGeometry>> reviewOverhangs(
    const std::vector<mesh::Mesh>& meshes, const std::vector<std::string>& names,
    const std::map<std::string, ReviewObject>& objects, const std::vector<slicer::SupportPath>& paths,
    const SupportNumbers& n) {
  v1::SliceReview review;
  review.set_complete(true);
  if (meshes.empty() || names.size() != meshes.size()) {
    review.set_complete(false);
    review.set_error("The sliced objects could not be matched to their geometry");
    return {review, std::nullopt};
  }
  auto index = IndexedSupports::of(paths);
  if (!index) {
    review.set_complete(false);
    review.set_error(index.error().text());
    return {review, std::nullopt};
  }
  // How far below a point its support may lie: a 0.2 mm layer and 0.2 mm gap give 0.5 mm.
  double t = std::min(1.5 * n.layer + n.topDistance, 0.8);
  std::vector<Finding> findings;
  std::vector<std::string> problems;
  for (size_t i = 0; i < meshes.size(); ++i) {
    auto it = objects.find(names[i]);
    if (it == objects.end()) {
      review.set_complete(false);
      problems.push_back(names[i] + ": source identity is missing");
      continue;
    }
    auto held = [&](mesh::Vec3 p) { return index->holds(p, t, n.reach); };
    double layer = std::min(n.layer, 1.0);
    auto r = mesh::AnalyzeOverhangs(meshes[i], 0, held, 0, layer);
    if (!r) {
      review.set_complete(false);
      problems.push_back(names[i] + ": " + r.error().text());
      continue;
    }
    for (const auto& region : r->Regions) addPatch(findings, it->second, region, r->Spacing);
  }
  review.set_error(fmt::format("{}", fmt::join(problems, "; ")));
  v1::ReviewGeometry g;
  for (const auto& f : findings) {
    auto* o = review.add_findings();
    o->set_object_id(f.object.itemID);
    o->set_revision_id(f.object.revisionID);
    o->set_name(f.object.name);
    o->set_area_mm2(f.region.AreaMM2);
    o->set_min_z_mm(f.region.MinZMM);
    o->set_count(f.count);
    auto* p = g.add_findings();
    p->set_cell_mm(f.cell);
    p->mutable_cells()->Add(f.cells.begin(), f.cells.end());
  }
  for (auto& l : supportLines(paths)) *g.add_supports() = std::move(l);
  for (auto& s : supportsByPart(meshes, names, objects, paths)) *review.add_item_supports() = std::move(s);
  // Says that the paths were read, which holds even if single meshes failed and complete is false.
  review.set_supports_read(true);
  if (g.findings_size() == 0 && g.supports_size() == 0) return {review, std::nullopt};
  return {review, g};
}

base::Status keepGeometry(Worker& w, const base::Context& ctx, v1::SliceReview& review,
                          const std::optional<v1::ReviewGeometry>& geometry) {
  if (!geometry) return {};
  std::string bytes;
  geometry->SerializeToString(&bytes);
  auto [sha, st] = w.put(ctx, "review.pb", "slice", bytes);
  // Set before the status is returned, so the review carries the hash from put whatever the
  // outcome.
  review.set_geometry_sha256(sha);
  return st;
}

}  // namespace tarvo::worker
