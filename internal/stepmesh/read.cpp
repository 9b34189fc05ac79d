#include "internal/stepmesh/read.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "internal/stepmesh/assembly.h"
#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/shell.h"

namespace tarvo::stepmesh {

std::string noSolids(const File& f) {
  std::string names;
  for (std::string_view kind :
       {"SHELL_BASED_SURFACE_MODEL", "MANIFOLD_SURFACE_SHAPE_REPRESENTATION", "GEOMETRIC_CURVE_SET", "GEOMETRIC_SET",
        "EDGE_BASED_WIREFRAME_MODEL", "TRIANGULATED_FACE", "TESSELLATED_SOLID", "TESSELLATED_SHELL"}) {
    if (f.byType(kind).empty()) continue;
    if (!names.empty()) names += ", ";
    names += kind;
  }
  if (names.empty()) return "the STEP file has no solids (it holds no solid bodies at all)";
  return fmt::format("the STEP file has no solids (it holds only {}, which tarvo does not read)", names);
}

std::vector<mesh::Mesh> readParts(std::string bytes) {
  File f = scan(std::move(bytes));
  Assembly as(f);
  as.readReps();
  as.readLinks();
  std::vector<Instance> inst = as.instances();

  std::set<int64_t> held;
  for (const auto& [id, rep] : as.reps()) held.insert(rep.solids.begin(), rep.solids.end());
  std::vector<int64_t> loose;
  for (std::string_view kind : {"MANIFOLD_SOLID_BREP", "BREP_WITH_VOIDS", "FACETED_BREP"}) {
    for (int64_t id : f.byType(kind)) {
      if (!held.contains(id)) loose.push_back(id);
    }
  }
  std::sort(loose.begin(), loose.end());
  loose.erase(std::unique(loose.begin(), loose.end()), loose.end());
  for (int64_t id : loose) inst.push_back({id, 0, Xform{}});
  if (inst.empty()) fail(noSolids(f));

  Budget budget;
  // Every face of the file is looked at before any is cut, so that a file one face of
  // which is too large for the tolerance is refused at once, not after its other faces
  // are cut.
  std::map<int64_t, std::unique_ptr<ShellMesher>> prepared;
  for (const auto& in : inst) {
    if (prepared.contains(in.solid)) continue;
    Builder& b = in.rep != 0 ? *as.reps().at(in.rep).b : as.builderFor(0);
    auto m = std::make_unique<ShellMesher>(f, b, budget);
    try {
      m->prepare(in.solid);
    } catch (const Problem& p) {
      fail("solid #{}: {}", in.solid, p.msg());
    }
    prepared.emplace(in.solid, std::move(m));
  }
  std::map<int64_t, CutSolid> cut;
  std::vector<mesh::Mesh> out;
  size_t placed = 0;
  for (const auto& in : inst) {
    auto it = cut.find(in.solid);
    if (it == cut.end()) {
      auto m = std::move(prepared.at(in.solid));
      try {
        m->solid(in.solid);
      } catch (const Problem& p) {
        fail("solid #{}: {}", in.solid, p.msg());
      }
      it = cut.emplace(in.solid, m->take()).first;
    }
    const CutSolid& s = it->second;
    placed += s.tris.size() / 3;
    if (placed > kMaxPlacedTriangles) {
      fail("the assembly places more than {} triangles, more than tarvo holds", kMaxPlacedTriangles);
    }
    std::vector<Vec3> pts;
    pts.reserve(s.verts.size());
    for (Vec3 v : s.verts) {
      Vec3 w = in.xf.apply(v);
      // Finite numbers scaled by a unit or moved by a placement can still overflow.
      if (!std::isfinite(w.X) || !std::isfinite(w.Y) || !std::isfinite(w.Z)) {
        fail("solid #{} lies too far out to be read", in.solid);
      }
      pts.push_back(w);
    }
    const bool mirror = in.xf.det() < 0;
    // One part for each body: the solid, then any void its writer put outside it.
    std::vector<size_t> starts{0};
    starts.insert(starts.end(), s.apart.begin(), s.apart.end());
    starts.push_back(s.tris.size());
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      mesh::Mesh msh;
      msh.Triangles.reserve((starts[k + 1] - starts[k]) / 3);
      for (size_t i = starts[k]; i + 2 < starts[k + 1]; i += 3) {
        Vec3 a = pts[s.tris[i]], b = pts[s.tris[i + 1]], c = pts[s.tris[i + 2]];
        msh.Triangles.emplace_back(a, mirror ? c : b, mirror ? b : c);
      }
      out.push_back(std::move(msh));
    }
  }
  return out;
}

base::Result<mesh::Mesh> Read(std::string bytes) {
  try {
    auto parts = readParts(std::move(bytes));
    mesh::Mesh all;
    size_t n = 0;
    for (const auto& p : parts) n += p.Triangles.size();
    all.Triangles.reserve(n);
    for (auto& p : parts) {
      all.Triangles.insert(all.Triangles.end(), p.Triangles.begin(), p.Triangles.end());
      std::vector<mesh::Triangle>().swap(p.Triangles);  // one copy at a time, not two
    }
    // An empty mesh would pass for a part with nothing in it; it is a refusal.
    if (all.Triangles.empty()) return std::unexpected(base::Error("the STEP file's solids have no faces to cut"));
    return all;
  } catch (const Problem& p) {
    return std::unexpected(base::Error(p.msg()));
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(fmt::format("the STEP file could not be read ({})", e.what())));
  }
}

}  // namespace tarvo::stepmesh
