// Best faces per mesh, and turning items onto them.
#include <cmath>
#include <set>

#include "internal/engine/engine.h"
#include "internal/mesh/lying.h"

namespace tarvo::engine {

namespace {

// Nine decimals trim the noise of the face computation: 0.7071067811865476 becomes 0.707106781.
// The result is no longer exactly of unit length, so Orient normalizes it before measuring.
double round9(double v) { return std::round(v * 1e9) / 1e9; }

}  // namespace

// Remembers the answer per mesh, including "no face", so a mesh without one is not searched again.
// A failed read or search returns early and is not remembered.
base::Result<std::optional<mesh::Quat>> Engine::BestFace(const std::string& meshID) {
  {
    std::lock_guard lock(mu_);
    if (auto it = faces_.find(meshID); it != faces_.end()) return it->second;
  }
  mesh::Mesh m = TARVO_TRY(read(meshID));
  std::vector<mesh::Face> faces = TARVO_TRY(mesh::Faces(m, 1));
  std::optional<mesh::Quat> q;
  if (!faces.empty()) {
    const mesh::Quat& r = faces[0].Rotation;
    q = mesh::Quat{round9(r.X), round9(r.Y), round9(r.Z), round9(r.W)};
  }
  std::lock_guard lock(mu_);
  if (faces_.size() > maxFaces) faces_.clear();
  faces_[meshID] = q;
  return q;
}

// A trial that leaves the bed as it is: named items are to be placed afresh, other placed items
// stay as obstacles, and unplaced items not named are ignored. Room for the tower is taken off
// before filling, by the colours of both groups.
base::Result<bool> Engine::fitsOn(const Bed& bed, const std::vector<std::string>& ids) {
  std::set<std::string> named(ids.begin(), ids.end());
  std::vector<std::string> colours;
  std::vector<piece> pieces;
  std::vector<sitting> sittings;
  for (const auto& it : bed.Items) {
    bool isNamed = named.contains(it->ID);
    if (!it->Place && !isNamed) continue;
    colours.push_back(it->Color);
    Lie l = TARVO_TRY(lieOf(*it));
    if (isNamed) {
      pieces.push_back({it, nullptr, l});
    } else {
      sittings.push_back({l, *it->Place});
    }
  }
  int count = Colors(bed.Color, colours);
  Room room = TARVO_TRY(withTower(bed.Room, count, sittings, bed.gap()));
  filled f = TARVO_TRY(fill(room, sittings, pieces, bed.margin()));
  return f.left.empty();
}

base::Result<Laid> Engine::Orient(const Set& in, std::string_view bedID, const std::vector<std::string>& ids) {
  // All changes go to a clone, so a refusal halfway leaves the caller's set as it was.
  Set set = in.clone();
  std::shared_ptr<Bed> bed = set.bed(bedID);
  if (!bed) return std::unexpected(refused("no such bed in the set"));
  TARVO_TRY(checkBed(*bed));
  std::set<std::string> named(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    bool on = false;
    for (const auto& it : bed->Items) on = on || it->ID == id;
    if (!on) return std::unexpected(refused("an item named is not on the bed"));
  }
  std::vector<std::shared_ptr<Item>> turned;
  for (const auto& it : bed->Items) {
    if (!ids.empty() && !named.contains(it->ID)) continue;
    std::optional<mesh::Quat> q = TARVO_TRY(BestFace(it->Mesh));
    if (!q) continue;
    if (!ids.empty() && it->Place) {
      // The old footprint must be taken before Rotation changes below, as it gives the centre the
      // turned item is to keep.
      Lie before = TARVO_TRY(lieOf(*it));
      auto [w, d] = before->footprint(it->Place->Yaw);
      double cx = it->Place->X + w / 2, cy = it->Place->Y + d / 2;
      Lie after = TARVO_TRY(lying(it->Mesh, q->Normalized()));
      auto [w2, d2] = after->footprint(after->square);
      // Keeps the centre unless that would leave the bed: a centre at 30 with a new width of 100
      // gives -20, which is raised to 0.
      it->Place = Place{round3(std::max(0.0, std::min(bed->Room.W - w2, cx - w2 / 2))),
                        round3(std::max(0.0, std::min(bed->Room.H - d2, cy - d2 / 2))),
                        round3(normalYaw(after->square))};
    }
    it->Rotation = *q;
    turned.push_back(it);
  }
  if (ids.empty()) return arrange(std::move(set), bedID, {}, false, false);
  std::vector<std::string> collected;
  for (const auto& it : bed->Items) {
    if (!it->Place || std::find(turned.begin(), turned.end(), it) == turned.end()) continue;
    // Other turned items count as well, at their new places, so two that now overlap are both
    // collected.
    std::vector<sitting> others;
    for (const auto& o : bed->Items) {
      if (o != it && o->Place) others.push_back({TARVO_TRY(lieOf(*o)), *o->Place});
    }
    sheet sh = TARVO_TRY(partsOn(bed->Room, others, 0));
    for (const Box& k : bed->Room.KeepOut) sh.block(k);
    Lie l = TARVO_TRY(lieOf(*it));
    if (!sh.clearOf(l, *it->Place, 0)) collected.push_back(it->ID);
  }
  if (collected.empty()) return Laid{std::move(set), "", 0};
  std::vector<std::string> all;
  for (const auto& it : bed->Items) all.push_back(it->ID);
  // The collected items are first tried in the space left by the rest. Just when that fails and
  // the whole bed would fit afresh is everything arranged again.
  bool some = TARVO_TRY(fitsOn(*bed, collected));
  if (!some) {
    bool whole = TARVO_TRY(fitsOn(*bed, all));
    if (whole) return arrange(std::move(set), bedID, {}, false, false);
  }
  return arrange(std::move(set), bedID, collected, false, false);
}

}  // namespace tarvo::engine
