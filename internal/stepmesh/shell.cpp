#include "internal/stepmesh/shell.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <tuple>

#include "internal/stepmesh/bspline.h"
#include "internal/stepmesh/cut.h"
#include "internal/stepmesh/curve.h"
#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {

void ShellMesher::prepare(int64_t id) {
  const Entity& e = f_.entity(id);
  const Part& p = e.parts.at(0);
  (void)e.head();  // checks it is an instance with parts
  shells_.push_back(readShell(p.arg(1, "its shell").ref("a solid's shell"), false));
  if (p.name == "BREP_WITH_VOIDS") {
    for (const auto& v : p.arg(2, "its voids").items("a solid's voids")) shells_.push_back(readShell(v.ref("a void"), true));
  }
  for (const auto& sh : shells_) look(sh);
  prepared_ = true;
}

void ShellMesher::solid(int64_t id) {
  if (!prepared_) prepare(id);
  cutShell(shells_.front());
  const size_t outer = st_.tris.size();
  if (shells_.size() > 1) {
    // The box of the triangles' corners from the first'th on, up to the last.
    auto box = [&](size_t first, size_t last) {
      std::pair<Vec3, Vec3> b{st_.verts[st_.tris[first]], st_.verts[st_.tris[first]]};
      for (size_t i = first; i < last; ++i) {
        const Vec3& q = st_.verts[st_.tris[i]];
        b.first = {std::min(b.first.X, q.X), std::min(b.first.Y, q.Y), std::min(b.first.Z, q.Z)};
        b.second = {std::max(b.second.X, q.X), std::max(b.second.Y, q.Y), std::max(b.second.Z, q.Z)};
      }
      return b;
    };
    const auto solidBox = outer > 0 ? box(0, outer) : std::pair<Vec3, Vec3>{};
    for (size_t k = 1; k < shells_.size(); ++k) {
      const size_t first = st_.tris.size();
      cutShell(shells_[k]);
      // A void that lies outside its solid, the solid outside it too, is a second body
      // its writer listed as a void (two lumps written as one solid): it is read as a
      // solid of its own, turned out. A void within the solid's box, as voids are, is
      // not measured further.
      if (first == st_.tris.size() || outer == 0) continue;
      const auto [lo, hi] = box(first, st_.tris.size());
      if (lo.X >= solidBox.first.X && lo.Y >= solidBox.first.Y && lo.Z >= solidBox.first.Z &&
          hi.X <= solidBox.second.X && hi.Y <= solidBox.second.Y && hi.Z <= solidBox.second.Z) {
        continue;
      }
      if (std::fabs(winding(0, outer, centroid(first))) < 0.5 &&
          std::fabs(winding(first, st_.tris.size(), centroid(0))) < 0.5) {
        for (size_t i = first; i + 2 < st_.tris.size(); i += 3) std::swap(st_.tris[i + 1], st_.tris[i + 2]);
        apart_.push_back(first);
      }
    }
  }
  checkManifold();
  // Each shell faces out and each void in; voids that swallow the whole solid (or a
  // shell as flat as a sheet) leave nothing to print.
  if (!st_.tris.empty() && !(volume(0) > 0)) fail("its shells enclose no volume");
}

void ShellMesher::checkManifold() const {
  // Corners that stand at the same place are one corner, whichever face made them.
  const size_t nv = st_.verts.size();
  std::vector<uint32_t> order(nv), same(nv);
  for (size_t i = 0; i < nv; ++i) order[i] = static_cast<uint32_t>(i);
  auto key = [&](uint32_t i) {
    const Vec3& p = st_.verts[i];
    return std::tuple{p.X, p.Y, p.Z};
  };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  for (size_t k = 0; k < nv; ++k) {
    same[order[k]] = k > 0 && key(order[k]) == key(order[k - 1]) ? same[order[k - 1]] : order[k];
  }
  // Every side of every triangle by its two corners; sorted, the uses of one edge lie
  // together, and a closed solid has exactly two of each.
  struct Use {
    uint64_t edge;
    uint32_t tri;
  };
  std::vector<Use> uses;
  uses.reserve(st_.tris.size());
  for (size_t i = 0; i + 2 < st_.tris.size(); i += 3) {
    for (int k = 0; k < 3; ++k) {
      uint32_t a = same[st_.tris[i + static_cast<size_t>(k)]], b = same[st_.tris[i + static_cast<size_t>((k + 1) % 3)]];
      uses.push_back({(uint64_t{std::min(a, b)} << 32) | std::max(a, b), static_cast<uint32_t>(i / 3)});
    }
  }
  std::sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) { return x.edge < y.edge; });
  size_t crowded = uses.size();
  for (size_t i = 0; i + 2 < uses.size(); ++i) {
    if (uses[i].edge == uses[i + 2].edge) {
      crowded = i;
      break;
    }
  }
  if (crowded == uses.size()) return;
  auto faceOf = [&](size_t tri) -> const FaceTris& {
    auto it = std::upper_bound(faces_.begin(), faces_.end(), 3 * tri,
                               [](size_t at, const FaceTris& f) { return at < f.first; });
    return *(it - 1);
  };
  auto onEachOther = [&](const FaceTris& a, const FaceTris& b) {
    if (&a == &b) fail("face #{} lies on itself: the solid's surface touches itself there", a.id);
    if (a.id == b.id) fail("face #{} is used twice: the solid's surface lies on itself there", a.id);
    fail("face #{} and face #{} lie on each other: the solid's surface touches itself there", std::min(a.id, b.id),
         std::max(a.id, b.id));
  };
  // Two triangles on the same three corners name the faces that lie on each other.
  std::vector<std::pair<std::array<uint32_t, 3>, uint32_t>> corners;
  corners.reserve(st_.tris.size() / 3);
  for (size_t i = 0; i + 2 < st_.tris.size(); i += 3) {
    std::array<uint32_t, 3> c{same[st_.tris[i]], same[st_.tris[i + 1]], same[st_.tris[i + 2]]};
    std::sort(c.begin(), c.end());
    corners.push_back({c, static_cast<uint32_t>(i / 3)});
  }
  std::sort(corners.begin(), corners.end());
  for (size_t i = 0; i + 1 < corners.size(); ++i) {
    if (corners[i].first == corners[i + 1].first) onEachOther(faceOf(corners[i].second), faceOf(corners[i + 1].second));
  }
  // Else two triangles at the crowded edge that lie in one plane on the same side of it
  // (faces of one plane cut along other diagonals).
  const auto ea = static_cast<uint32_t>(uses[crowded].edge >> 32);
  const Vec3 e0 = st_.verts[ea], along = st_.verts[static_cast<uint32_t>(uses[crowded].edge)].Sub(e0).Unit();
  auto across = [&](uint32_t tri) {
    Vec3 off;
    for (size_t k = 0; k < 3; ++k) {
      uint32_t c = same[st_.tris[3 * size_t{tri} + k]];
      if (c != ea && c != static_cast<uint32_t>(uses[crowded].edge)) off = st_.verts[c].Sub(e0);
    }
    return off.Sub(along.Mul(off.Dot(along))).Unit();
  };
  size_t end = crowded;
  while (end < uses.size() && uses[end].edge == uses[crowded].edge) ++end;
  for (size_t i = crowded; i < end; ++i) {
    for (size_t j = i + 1; j < end; ++j) {
      if (across(uses[i].tri).Dot(across(uses[j].tri)) > 1 - 1e-9) onEachOther(faceOf(uses[i].tri), faceOf(uses[j].tri));
    }
  }
  std::set<int64_t> around;
  for (size_t i = crowded; i < end; ++i) around.insert(faceOf(uses[i].tri).id);
  if (around.size() == 1) fail("face #{} lies on itself: the solid's surface touches itself there", *around.begin());
  fail("face #{} meets {} other faces at one edge: the solid's surface touches itself there", *around.begin(),
       around.size() - 1);
}

void ShellMesher::meshShell(int64_t id, bool isVoid) {
  const Shell sh = readShell(id, isVoid);
  look(sh);
  cutShell(sh);
}

ShellMesher::Shell ShellMesher::readShell(int64_t id, bool isVoid) {
  // Named, not bound: clang 14 (the fuzz build) cannot capture a binding.
  const auto [faces, reversedShell] = shellFaces(id);
  const bool reversed = reversedShell;
  // All faces are read before any is cut, so that every edge is split for both faces
  // along it before either cuts it.
  Shell sh;
  sh.isVoid = isVoid;
  sh.specs.reserve(faces.size());
  for (int64_t fid : faces) inFace(fid, "", [&] { sh.specs.push_back(readFace(fid, reversed)); });
  if (!curveEnds_.empty()) settleCorners(sh.specs);
  for (const auto& f : sh.specs) inFace(f.id, f.kind, [&] { follow(f); });
  return sh;
}

void ShellMesher::look(const Shell& sh) {
  for (const auto& f : sh.specs) {
    // Only a face on a surface that curves both ways enough may be too large.
    if (!f.surf || !f.surf->mayNeed(static_cast<double>(kMaxRefinePoints))) continue;
    inFace(f.id, f.kind, [&] {
      const size_t verts = st_.verts.size();
      st_.look = true;
      try {
        cutFace(f);
      } catch (const Problem& p) {
        st_.look = false;
        st_.verts.resize(verts);
        // The look refuses what the cut would; the cut says the rest for itself.
        if (refusedAtLook(p.msg())) throw;
        return;
      }
      st_.look = false;
      st_.verts.resize(verts);  // the points the look made (a meridian, a bridge) are made again
    });
  }
}

void ShellMesher::cutShell(const Shell& sh) {
  const bool isVoid = sh.isVoid;
  const auto& specs = sh.specs;
  const size_t first = st_.tris.size();
  std::vector<FaceTris> cut;
  cut.reserve(specs.size());
  for (const auto& f : specs) {
    const int64_t fid = f.id;
    size_t before = st_.tris.size();
    bool sure = false;
    inFace(f.id, f.kind, [&] { sure = cutFace(f); });
    if (st_.tris.size() > before) cut.push_back({fid, before, st_.tris.size(), sure});
  }
  settleFaces(cut);
  faces_.insert(faces_.end(), cut.begin(), cut.end());
  double v = volume(first);
  if ((!isVoid && v < 0) || (isVoid && v > 0)) {
    for (size_t i = first; i + 2 < st_.tris.size(); i += 3) std::swap(st_.tris[i + 1], st_.tris[i + 2]);
  }
}

void ShellMesher::settleCorners(const std::vector<FaceSpec>& specs) {
  // An edge from a vertex back to it along a spline that does not close: its writer
  // took the spline's two ends, within its uncertainty, for one corner. Each end is a
  // corner of its own, and every edge end at that vertex stands at the one of them its
  // curve ends nearer.
  std::vector<int64_t> shellEdges;
  for (const auto& f : specs) {
    for (const auto& bd : f.bounds) {
      for (const auto& [eid, forward] : bd.edges) shellEdges.push_back(eid);
    }
  }
  std::sort(shellEdges.begin(), shellEdges.end());
  shellEdges.erase(std::unique(shellEdges.begin(), shellEdges.end()), shellEdges.end());
  std::map<uint32_t, std::vector<std::pair<Vec3, int64_t>>> corners;  // by vertex: places, and their index or -1
  for (int64_t eid : shellEdges) {
    auto it = curveEnds_.find(eid);
    const auto& ids = edges_.at(eid);
    if (it == curveEnds_.end() || ids.front() != ids.back()) continue;
    auto [p0, p1] = it->second;
    if (!(p0.Sub(p1).Len() > kChordTol)) continue;
    auto& at = corners[ids.front()];
    if (at.empty()) at.push_back({st_.verts[ids.front()], ids.front()});
    for (Vec3 p : {p0, p1}) {
      if (p.Sub(st_.verts[ids.front()]).Len() > kChordTol) at.push_back({p, -1});
    }
  }
  if (corners.empty()) return;
  auto place = [&](uint32_t v, Vec3 p) {
    auto it = corners.find(v);
    if (it == corners.end() || !(p.Sub(st_.verts[v]).Len() > kChordTol)) return v;
    auto& [where, index] = *std::min_element(it->second.begin(), it->second.end(), [&](const auto& x, const auto& y) {
      return x.first.Sub(p).Len() < y.first.Sub(p).Len();
    });
    if (index < 0) {
      st_.expectPoints(1);
      index = st_.addVert(where);
    }
    return static_cast<uint32_t>(index);
  };
  for (int64_t eid : shellEdges) {
    auto it = curveEnds_.find(eid);
    if (it == curveEnds_.end()) continue;
    auto& ids = edges_.at(eid);
    ids.front() = place(ids.front(), it->second.first);
    ids.back() = place(ids.back(), it->second.second);
  }
}

void ShellMesher::settleFaces(const std::vector<FaceTris>& faces) {
  // Every side of every triangle: the edge between its two vertices, the face, and
  // whether it runs from the lower index to the higher. Sorted by edge, the uses of one
  // edge lie together.
  struct Use {
    uint64_t edge;
    uint32_t face;
    bool up;
  };
  std::vector<Use> uses;
  size_t total = 0;
  for (const auto& f : faces) total += f.last - f.first;
  uses.reserve(total);
  for (size_t fi = 0; fi < faces.size(); ++fi) {
    for (size_t i = faces[fi].first; i < faces[fi].last; i += 3) {
      for (int k = 0; k < 3; ++k) {
        uint32_t a = st_.tris[i + static_cast<size_t>(k)], b = st_.tris[i + static_cast<size_t>((k + 1) % 3)];
        uses.push_back({(uint64_t{std::min(a, b)} << 32) | std::max(a, b), static_cast<uint32_t>(fi), a < b});
      }
    }
  }
  std::sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) { return x.edge < y.edge; });
  auto eachEdge = [&](auto&& f) {
    for (size_t i = 0; i < uses.size();) {
      size_t j = i + 1;
      while (j < uses.size() && uses[j].edge == uses[i].edge) ++j;
      f(i, j);
      i = j;
    }
  };
  // Faces that meet along an edge agree when they run along it in opposite directions;
  // a face whose neighbours it disagrees with is turned whole. Within each connected
  // group of faces the turn that changes fewer triangles wins.
  std::vector<std::vector<std::pair<uint32_t, bool>>> next(faces.size());  // neighbour, whether they disagree
  eachEdge([&](size_t i, size_t j) {
    if (j - i == 2 && uses[i].face != uses[i + 1].face) {
      bool disagree = uses[i].up == uses[i + 1].up;
      next[uses[i].face].push_back({uses[i + 1].face, disagree});
      next[uses[i + 1].face].push_back({uses[i].face, disagree});
    }
  });
  // A face whose sense and bounds agree is sure of its facing and is never turned: its
  // group faces its way, and a sure face that faces against the group's other sure
  // faces (more of their triangles) is refused, where the file says two things. Only a
  // group with no sure face is settled by the turn that changes fewer triangles.
  std::vector<int8_t> turn(faces.size(), -1);
  for (size_t root = 0; root < faces.size(); ++root) {
    if (turn[root] >= 0) continue;
    std::vector<size_t> group{root};
    turn[root] = 0;
    for (size_t g = 0; g < group.size(); ++g) {
      size_t f = group[g];
      for (auto [o, disagree] : next[f]) {
        int8_t want = static_cast<int8_t>(turn[f] ^ (disagree ? 1 : 0));
        if (turn[o] < 0) {
          turn[o] = want;
          group.push_back(o);
        } else if (turn[o] != want) {
          fail("the faces around face #{} cannot all face the same way, so the solid has no inside", faces[f].id);
        }
      }
    }
    size_t turned = 0, kept = 0, sureTurned = 0, sureKept = 0;
    for (size_t f : group) {
      const size_t n = faces[f].last - faces[f].first;
      (turn[f] ? turned : kept) += n;
      if (faces[f].sure) (turn[f] ? sureTurned : sureKept) += n;
    }
    if (sureTurned > 0 && sureKept > 0) {
      const bool wrong = sureTurned <= sureKept;  // the side with fewer triangles
      for (size_t f : group) {
        if (faces[f].sure && static_cast<bool>(turn[f]) == wrong) {
          fail("face #{} faces the other way from the faces around it, though its sense and its bounds agree, so the "
               "solid has no inside",
               faces[f].id);
        }
      }
    }
    if (sureKept + sureTurned > 0 ? sureTurned > 0 : turned > kept) {
      for (size_t f : group) turn[f] ^= 1;
    }
  }
  for (size_t fi = 0; fi < faces.size(); ++fi) {
    if (!turn[fi]) continue;
    for (size_t i = faces[fi].first; i < faces[fi].last; i += 3) std::swap(st_.tris[i + 1], st_.tris[i + 2]);
  }
  // Every edge is now used as often one way as the other, or the surface is open.
  eachEdge([&](size_t i, size_t j) {
    size_t ups = 0;
    for (size_t k = i; k < j; ++k) ups += uses[k].up != static_cast<bool>(turn[uses[k].face]) ? 1 : 0;
    if (2 * ups != j - i) fail("face #{} does not meet the faces around it: the solid's surface is open there", faces[uses[i].face].id);
  });
}

std::pair<std::vector<int64_t>, bool> ShellMesher::shellFaces(int64_t id, int depth) {
  if (depth > kMaxShellNesting) fail("the STEP file has shells that orient one another in a loop (#{})", id);
  const Entity& e = f_.entity(id);
  if (const Part* o = e.part("ORIENTED_CLOSED_SHELL")) {
    auto r = shellFaces(o->arg(2, "its shell").ref("a shell"), depth + 1);
    if (!o->arg(3, "its orientation").truth()) r.second = !r.second;
    return r;
  }
  if (!e.is("CLOSED_SHELL") && !e.is("OPEN_SHELL")) {
    fail("the STEP file has a {} where a shell should be (#{})", e.head(), id);
  }
  std::vector<int64_t> faces;
  for (const auto& v : e.parts.front().arg(1, "its faces").items("a shell's faces")) {
    faces.push_back(v.ref("a shell's face"));
  }
  return {std::move(faces), false};
}

Vec3 ShellMesher::centroid(size_t tri) const {
  return st_.verts[st_.tris[tri]].Add(st_.verts[st_.tris[tri + 1]]).Add(st_.verts[st_.tris[tri + 2]]).Mul(1.0 / 3);
}

double ShellMesher::winding(size_t first, size_t last, Vec3 p) const {
  // The solid angle each triangle spans seen from p (Van Oosterom and Strackee), summed:
  // a whole turn round p inside a closed shell, none outside it.
  double sum = 0;
  for (size_t i = first; i + 2 < last; i += 3) {
    Vec3 a = st_.verts[st_.tris[i]].Sub(p), b = st_.verts[st_.tris[i + 1]].Sub(p), c = st_.verts[st_.tris[i + 2]].Sub(p);
    double la = a.Len(), lb = b.Len(), lc = c.Len();
    double den = la * lb * lc + a.Dot(b) * lc + a.Dot(c) * lb + b.Dot(c) * la;
    sum += 2 * std::atan2(a.Dot(b.Cross(c)), den);
  }
  return sum / (4 * kPi);
}

double ShellMesher::volume(size_t first) const {
  if (first + 2 >= st_.tris.size()) return 0;
  Vec3 p0 = st_.verts[st_.tris[first]];
  double v = 0;
  for (size_t i = first; i + 2 < st_.tris.size(); i += 3) {
    Vec3 a = st_.verts[st_.tris[i]].Sub(p0), b = st_.verts[st_.tris[i + 1]].Sub(p0),
         c = st_.verts[st_.tris[i + 2]].Sub(p0);
    v += a.Dot(b.Cross(c));
  }
  return v / 6;
}

template <class F>
void ShellMesher::inFace(int64_t id, const std::string& kind, F&& step) {
  try {
    step();
  } catch (const Problem& p) {
    if (std::string_view(p.msg()).starts_with("face #")) throw;
    fail("face #{}{}: {}", id, kind.empty() ? "" : " (on a " + kind + ")", p.msg());
  }
}

void ShellMesher::face(int64_t id, bool reversed) {
  FaceSpec f;
  f.id = id;
  inFace(id, "", [&] { f = readFace(id, reversed); });
  inFace(id, f.kind, [&] {
    follow(f);
    cutFace(f);
  });
}

ShellMesher::FaceSpec ShellMesher::readFace(int64_t id, bool reversed) {
  FaceSpec f;
  f.id = id;
  const Entity& e = f_.entity(id);
  const std::string& head = e.head();
  const Part& p = e.parts.front();
  bool sense = true;
  if (head == "FACE") {
  } else if (head == "ADVANCED_FACE" || head == "FACE_SURFACE") {
    auto [s, k] = b_.surface(p.arg(2, "its surface").ref("a face's surface"));
    if (!s) fail("face #{} is on a {} of a kind tarvo cannot read yet", id, k);
    f.surf = std::move(s);
    f.kind = k;
    sense = p.arg(3, "its sense").truth();
  } else {
    fail("the STEP file has a {} where a face should be (#{})", head, id);
  }
  f.sense = sense != reversed;
  try {
    // A face its shell turns over runs its bounds the other way round as well: it keeps
    // its place on the surface, only its normal turns (which side of an outline through
    // a pole the face lies on is read from the two together).
    for (const auto& v : p.arg(1, "its bounds").items("a face's bounds")) {
      f.bounds.push_back(readBound(v.ref("a face's bound")));
      f.bounds.back().orientation = f.bounds.back().orientation != reversed;
    }
  } catch (const Problem& pr) {
    // A failure in the bounds names the surface the face is on.
    fail("face #{}{}: {}", id, f.kind.empty() ? "" : " (on a " + f.kind + ")", pr.msg());
  }
  return f;
}

void ShellMesher::follow(const FaceSpec& f) {
  // A plane's parameters are straight in space: its chords are the edges' own.
  if (!f.surf || dynamic_cast<const Plane*>(f.surf.get()) != nullptr) return;
  for (const auto& b : f.bounds) {
    for (const auto& [eid, forward] : b.edges) followEdge(*f.surf, eid);
  }
}

void ShellMesher::followEdge(const Surface& s, int64_t id) {
  std::vector<uint32_t>& ids = edges_.at(id);
  const Curve& c = *edgeCurves_.at(id);
  const double pu = s.periods().first, pv = s.periods().second;  // captured below
  std::optional<UV> hint;
  std::unordered_map<uint32_t, std::optional<UV>> uvs;
  auto uvOf = [&](uint32_t i) -> std::optional<UV> {
    if (auto it = uvs.find(i); it != uvs.end()) return it->second;
    std::optional<UV> q;
    if (!s.poleAt(st_.verts[i])) q = hint = s.invert(st_.verts[i], hint);
    uvs.emplace(i, q);
    return q;
  };
  std::vector<Vec3> poles;
  if (pu > 0) {
    for (double v : s.poleVs()) poles.push_back(s.at(0, v));
  }
  std::vector<uint32_t> out{ids.front()};
  // Splits a-b while the surface at the middle of its parameters lies off its chord. A
  // chord across a pole has no middle in the parameters: where the edge runs through
  // the pole (or by it, within the tolerance) it is split at its point nearest the pole,
  // so that the face's outline in its parameters goes up to the pole and away from it
  // where the edge does, instead of round it at the height of its two samples.
  auto split = [&](auto& self, uint32_t a, uint32_t b, int depth) -> void {
    auto qa = uvOf(a), qb = uvOf(b);
    const Vec3 pa = st_.verts[a], pb = st_.verts[b];
    const Vec3* nearPole = nullptr;
    for (const Vec3& p : poles) {
      if (chordPasses(p, pa, pb)) nearPole = &p;
    }
    if (nearPole != nullptr && depth < kMaxFollowDepth) {
      Vec3 on = c.at(c.param(*nearPole));
      if (on.Sub(pa).Len() > 1e-6 && on.Sub(pb).Len() > 1e-6 && on.Sub(*nearPole).Len() <= kChordTol &&
          distToSegment(on, pa, pb) <= 2 * kChordTol) {
        st_.expectPoints(1);
        uint32_t mid = st_.addVert(on);
        self(self, a, mid, depth + 1);
        self(self, mid, b, depth + 1);
        return;
      }
    }
    if (qa && qb && nearPole == nullptr && depth < kMaxFollowDepth) {
      UV m{(qa->u + shiftTowards(qb->u, qa->u, pu)) / 2, (qa->v + shiftTowards(qb->v, qa->v, pv)) / 2};
      Vec3 chord = pa.Add(pb).Mul(0.5);
      if (s.at(m.u, m.v).Sub(chord).Len() > 2 * kChordTol) {
        Vec3 on = c.at(c.param(chord));
        // An edge that itself strays from the face's surface (a file written loose)
        // gains nothing by more points.
        UV qm = s.invert(on, *qa);
        if (on.Sub(pa).Len() > 1e-6 && on.Sub(pb).Len() > 1e-6 && s.at(qm.u, qm.v).Sub(on).Len() <= kChordTol) {
          st_.expectPoints(1);
          uint32_t mid = st_.addVert(on);
          uvs.emplace(mid, qm);
          self(self, a, mid, depth + 1);
          self(self, mid, b, depth + 1);
          return;
        }
      }
    }
    out.push_back(b);
  };
  for (size_t i = 0; i + 1 < ids.size(); ++i) split(split, ids[i], ids[i + 1], 0);
  ids = std::move(out);
}

namespace {

// Whether the triangles from `first` on run along every side of the loops the way the
// loop runs, and along at least one: a side the loops run both ways (a seam) says
// nothing, nor one no triangle has.
bool followsBounds(const std::vector<uint32_t>& tris, size_t first, const std::vector<std::vector<uint32_t>>& loops) {
  auto key = [](uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; };
  std::vector<uint64_t> sides;
  for (size_t i = first; i + 2 < tris.size(); i += 3) {
    for (size_t k = 0; k < 3; ++k) sides.push_back(key(tris[i + k], tris[i + (k + 1) % 3]));
  }
  std::vector<uint64_t> bounds;
  for (const auto& l : loops) {
    for (size_t i = 0; i < l.size(); ++i) bounds.push_back(key(l[i], l[(i + 1) % l.size()]));
  }
  std::sort(sides.begin(), sides.end());
  std::sort(bounds.begin(), bounds.end());
  auto has = [](const std::vector<uint64_t>& v, uint64_t k) { return std::binary_search(v.begin(), v.end(), k); };
  bool along = false;
  for (uint64_t b : bounds) {
    const uint64_t back = key(static_cast<uint32_t>(b), static_cast<uint32_t>(b >> 32));
    if (has(bounds, back)) continue;
    if (has(sides, back)) return false;
    along = along || has(sides, b);
  }
  return along;
}

}  // namespace

int ShellMesher::profileHalf(const FaceSpec& f, const Sphere& s) const {
  // The face's seam, an edge its bounds run both ways, lies on the circle where the
  // revolution starts, on the half the face is swept from.
  std::map<int64_t, int> uses;  // by edge: 1 forward, 2 backward, 3 both
  for (const auto& b : f.bounds) {
    for (const auto& [eid, forward] : b.edges) uses[eid] |= forward ? 1 : 2;
  }
  for (const auto& [eid, how] : uses) {
    if (how != 3) continue;
    const auto& pts = edges_.at(eid);
    int side = 0;
    for (uint32_t i : pts) {
      const Vec3 off = st_.verts[i].Sub(s.pl.o);
      if (std::fabs(off.Dot(s.profile->plane)) > kChordTol) {
        side = 0;  // off the circle's plane: not the revolution's seam
        break;
      }
      const double along = off.Dot(s.profile->side);
      if (std::fabs(along) > 0.1 * s.r) side = along > 0 ? 1 : -1;
    }
    if (side != 0) return side;
  }
  return 0;
}

bool ShellMesher::cutFace(const FaceSpec& f) {
  std::vector<std::vector<uint32_t>> loops;
  std::vector<Vec3> holds;  // where a vertex loop puts a point of the face (a pole it reaches)
  for (const auto& b : f.bounds) {
    auto l = indices(b);
    if (l.size() > 2) loops.push_back(std::move(l));
    if (b.vertex) holds.push_back(st_.verts[*b.vertex]);
  }
  if (loops.empty()) {
    if (f.surf) wholeSurface(*f.surf, f.sense);
    return false;
  }
  // A FACE's plane is taken from its outline, so its bounds alone say how it faces.
  std::shared_ptr<const Surface> surf = f.surf;
  if (!surf) {
    std::vector<Vec3> pts;
    for (uint32_t i : loops.front()) pts.push_back(st_.verts[i]);
    surf = std::make_shared<Plane>(newellPlane(pts));
  }
  if (const auto* sphere = dynamic_cast<const Sphere*>(surf.get()); sphere != nullptr && sphere->profile) {
    if (profileHalf(f, *sphere) < 0) surf = std::make_shared<Sphere>(sphere->pl, sphere->r, !sphere->in);
  }
  const size_t first = st_.tris.size();
  cut(*surf, st_, loops, f.sense, holds);
  return f.surf != nullptr && !st_.look && followsBounds(st_.tris, first, loops);
}

void ShellMesher::wholeSurface(const Surface& s, bool sense) {
  // A face with no edges at all covers a closed surface whole (CAD writes a full sphere
  // or torus so).
  wholeGrid(s, st_, sense);
}

std::vector<uint32_t> ShellMesher::loop(int64_t id) { return indices(readBound(id)); }

ShellMesher::Bound ShellMesher::readBound(int64_t id) {
  const Entity& e = f_.entity(id);
  if (!e.head().starts_with("FACE_")) fail("the STEP file has a {} where a face bound should be (#{})", e.head(), id);
  const Part& bound = e.parts.front();
  int64_t loopId = bound.arg(1, "its loop").ref("a face bound's loop");
  Bound out;
  out.orientation = bound.arg(2, "its orientation").truth();
  const Entity& le = f_.entity(loopId);
  if (const Part* el = le.part("EDGE_LOOP")) {
    for (const auto& item : el->arg(1, "its edges").items("a loop's edges")) {
      int64_t oid = item.ref("a loop's edge");
      const Entity& oe = f_.entity(oid);
      const Part* op = oe.part("ORIENTED_EDGE");
      if (op == nullptr) fail("the STEP file has a {} in a loop where an oriented edge should be (#{})", oe.head(), oid);
      int64_t eid = op->arg(3, "its edge").ref("an oriented edge's edge");
      bool forward = op->arg(4, "its orientation").truth();
      (void)edge(eid);  // meshed once here, read by id later
      out.edges.push_back({eid, forward});
    }
  } else if (const Part* pl = le.part("POLY_LOOP")) {
    for (const auto& item : pl->arg(1, "its points").items("a loop's points")) {
      out.points.push_back(polyPoint(item.ref("a loop's point")));
    }
  } else if (const Part* vl = le.part("VERTEX_LOOP")) {
    out.vertex = vertex(vl->arg(1, "its vertex").ref("a vertex loop's vertex"));
  } else {
    fail("the STEP file has a {} as the outline of a face, which tarvo cannot read yet", le.head());
  }
  return out;
}

std::vector<uint32_t> ShellMesher::indices(const Bound& b) {
  std::vector<uint32_t> out = b.points;
  for (const auto& [eid, forward] : b.edges) {
    const auto& pts = edges_.at(eid);
    if (forward) {
      out.insert(out.end(), pts.begin(), pts.end() - 1);
    } else {
      out.insert(out.end(), pts.rbegin(), pts.rend() - 1);
    }
  }
  if (!b.orientation) std::reverse(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > 1 && out.back() == out.front()) out.pop_back();
  return out;
}

const std::vector<uint32_t>& ShellMesher::edge(int64_t id) {
  if (auto it = edges_.find(id); it != edges_.end()) return it->second;
  const Entity& e = f_.entity(id);
  const Part* p = e.part("EDGE_CURVE");
  if (p == nullptr) fail("the STEP file has a {} where an edge should be (#{})", e.head(), id);
  uint32_t a = vertex(p->arg(1, "its start").ref("an edge's start"));
  uint32_t b = vertex(p->arg(2, "its end").ref("an edge's end"));
  auto c = b_.curve(p->arg(3, "its curve").ref("an edge's curve"));
  bool sense = p->arg(4, "its sense").truth();
  Vec3 pa = st_.verts[a], pb = st_.verts[b];
  bool closed = a == b || pa.Sub(pb).Len() < kSamePoint;
  // A circle is sampled as finely as the tolerance needs, when the file's budget holds
  // that many points (a part in a large unit is refused before any is made); other
  // curves stop at the runs' limits.
  size_t most = kMaxRunPoints;
  if (c->kind() == CurveKind::Circle) {
    double need = circleSegments(static_cast<const Circle&>(*c), sense, closed, pa, pb);
    st_.expectPoints(static_cast<int64_t>(std::min(need, 1e15)));
    most = static_cast<size_t>(need);
  }
  std::vector<uint32_t> ids{a};
  // A point that stands where the one before it does (on a spline whose last span stays
  // at its end) adds nothing to the edge, and one face would take it for the same point
  // where the other cuts a sliver to it.
  std::vector<Vec3> inner;
  for (Vec3 q : edgeInterior(*c, sense, closed, pa, pb, most)) {
    if (q.Sub(inner.empty() ? pa : inner.back()).Len() > kSamePoint) inner.push_back(q);
  }
  while (!inner.empty() && inner.back().Sub(pb).Len() <= kSamePoint) inner.pop_back();
  for (Vec3 q : inner) ids.push_back(st_.addVert(q));
  st_.expectPoints(0);
  ids.push_back(b);
  // A spline carries its own ends: where one lies off its vertex, it is kept for
  // settleCorners.
  if (c->kind() == CurveKind::BSpline) {
    const auto& bs = static_cast<const BSplineCurve&>(*c);
    auto [lo, hi] = bs.domain();
    const Vec3 first = bs.at(sense ? lo : hi), last = bs.at(sense ? hi : lo);
    // An open edge ends where its vertex stands on the curve: at one of its ends, as
    // nearly always, or else where the vertex projects to it.
    auto endAt = [&](Vec3 v) {
      if (!(first.Sub(v).Len() > kChordTol) || !(last.Sub(v).Len() > kChordTol)) return v;
      return bs.at(bs.param(v));
    };
    Vec3 p0 = closed ? first : endAt(pa), p1 = closed ? last : endAt(pb);
    if (p0.Sub(pa).Len() > kChordTol || p1.Sub(pb).Len() > kChordTol) curveEnds_.emplace(id, std::pair{p0, p1});
  }
  edgeCurves_.emplace(id, std::move(c));
  return edges_.emplace(id, std::move(ids)).first->second;
}

uint32_t ShellMesher::vertex(int64_t id) {
  if (auto it = vertices_.find(id); it != vertices_.end()) return it->second;
  const Entity& e = f_.entity(id);
  const Part* p = e.part("VERTEX_POINT");
  if (p == nullptr) fail("the STEP file has a {} where a vertex should be (#{})", e.head(), id);
  uint32_t i = st_.addVert(b_.point(p->arg(1, "its point").ref("a vertex's point")));
  vertices_.emplace(id, i);
  return i;
}

uint32_t ShellMesher::polyPoint(int64_t id) {
  Vec3 p = b_.point(id);
  auto key = std::make_tuple(p.X, p.Y, p.Z);
  if (auto it = polyPoints_.find(key); it != polyPoints_.end()) return it->second;
  uint32_t i = st_.addVert(p);
  polyPoints_.emplace(key, i);
  return i;
}

}  // namespace tarvo::stepmesh
