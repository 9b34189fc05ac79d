/*
 * Works out the plate a bed is laid out on and turns stored beds into the layout engine's form.
 * Sizes and keep-out areas come from the catalogue model and the plate changers: roomOf joins them
 * for one model, rooms gathers them for a target, and room folds the result into one that fits
 * all. bedPlate and enginePlate both start from room and take their brim from printsWith and
 * brimRoom, so the drawn plate and the engine's plate agree. Tower, clearance and fill questions
 * go through enginePlate. Until makeLayoutEngine has run, the overloads without an engine argument
 * find no tower and pass every tower check.
 */
#include "internal/server/room/room.h"

#include <algorithm>
#include <limits>

#include "internal/base/codes.h"
#include "internal/changer/changer.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/room/materials.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Side in millimetres of the square plate assumed when no model is given, the catalogue does not
// know it, or its size is not positive.
constexpr double kUnknownSide = 256;

// Each area is reduced to its bounding box, so a slanted shape keeps out more than it covers: 0x0,
// 30x5 and 10x40 give the box from 0,0 to 30,40.
std::vector<engine::Box> boxesOf(const std::vector<std::string>& corners) {
  std::vector<engine::Box> out;
  auto areas = changer::Areas(corners);
  if (!areas) return out;  // corners that do not read keep nothing out
  for (const auto& a : *areas) {
    // Starts inside out, so the first point sets all four sides and later ones can only widen the
    // box.
    engine::Box b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto& p : a) {
      b.X0 = std::min(b.X0, p.X);
      b.Y0 = std::min(b.Y0, p.Y);
      b.X1 = std::max(b.X1, p.X);
      b.Y1 = std::max(b.Y1, p.Y);
    }
    out.push_back(b);
  }
  return out;
}

// What a room needs of a catalogue model, copied under the server lock (the
// model's preset lists are large).
struct PlateFacts {
  double x = 0, y = 0, z = 0;
  std::vector<std::string> exclude;
};
// Gives none for an empty model, for a catalogue that is not there and for a model it does not
// list. Takes the server lock itself and returns copies that stay valid after it is released.
std::optional<PlateFacts> plateFacts(const ServerMutex& srvLock, BedSettings& bedSettings, std::string_view model) {
  if (model.empty()) return std::nullopt;
  base::MutexLock lock(srvLock.mu());
  const auto& cat = bedSettings.presetsLocked();
  if (!cat) return std::nullopt;
  for (const auto& m : cat->models()) {
    if (m.model() == model) {
      return PlateFacts{m.bed_x(), m.bed_y(), m.bed_z(), {m.exclude_area().begin(), m.exclude_area().end()}};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Room::keepOut(const v1::Target& target, std::string_view model) {
  // A changer's areas are its kind's with the printer's own over them.
  return u_.changers.keepOut(target, model).value_or(std::vector<std::string>{});
}

engine::Room Room::roomOf(const v1::Target& target, std::string_view model) {
  auto m = plateFacts(u_.lock, u_.bedSettings, model);
  engine::Room r;
  r.W = r.H = kUnknownSide;
  // Both sides must be known; one missing side puts the whole plate back to the assumed square.
  if (m && m->x > 0 && m->y > 0) {
    r.W = m->x;
    r.H = m->y;
  }
  auto corners = keepOut(target, model);
  // The changers' corners replace the model's own areas and are not added to them. The test is on
  // the text, before it is read: corners that turn out unreadable still count as given, so the
  // model's areas do not come back.
  if (corners.empty() && m) corners = m->exclude;
  r.KeepOut = boxesOf(corners);
  return r;
}

std::vector<engine::Room> Room::rooms(const v1::Target& target, std::string_view model) {
  if (!model.empty()) return {roomOf(target, model)};
  std::vector<engine::Room> out;
  for (const auto& m : u_.bedSettings.targetModels(target)) out.push_back(roomOf(target, m));
  // Keeps the list from being empty, which room relies on when it takes the first element.
  if (out.empty()) out.push_back(roomOf(target, ""));
  return out;
}

engine::Room Room::room(const v1::Target& target, std::string_view model) {
  auto all = rooms(target, model);
  engine::Room r = all[0];
  // Width and depth shrink separately, so plates of 180 by 300 and 256 by 200 would give 180 by
  // 200, a size neither model has. Keep-out boxes are collected from all models, and only exact
  // repeats are dropped.
  for (size_t i = 1; i < all.size(); ++i) {
    r.W = std::min(r.W, all[i].W);
    r.H = std::min(r.H, all[i].H);
    for (const auto& b : all[i].KeepOut) {
      if (std::find(r.KeepOut.begin(), r.KeepOut.end(), b) == r.KeepOut.end()) r.KeepOut.push_back(b);
    }
  }
  r.Several = all.size() > 1;
  return r;
}

v1::Plate Room::bedPlate(const v1::Bed& bed) {
  const std::string model = bed.has_settings() ? bed.settings().model() : std::string();
  auto r = room(bed.target(), model);
  v1::Plate p;
  p.set_width(r.W);
  p.set_depth(r.H);
  auto prints = printsWith(bed.has_settings() ? &bed.settings() : nullptr);
  p.set_brim(brimRoom(&prints, bed.items()));
  std::vector<std::string> models;
  // The named model is listed alone unless the target is spread; a bed that names none lists the
  // models its target reaches.
  if (model.empty() || u_.bedSettings.spread(bed.target())) {
    models = u_.bedSettings.targetModels(bed.target());
  } else {
    models = {model};
  }
  double height = 0;
  for (const auto& m : models) {
    p.add_models(m);
    auto f = plateFacts(u_.lock, u_.bedSettings, m);
    // The lowest known height wins, so 180 and 250 give 180. Models with no known height are
    // passed over, and 0 is left when none has one.
    if (f && f->z > 0 && (height == 0 || f->z < height)) height = f->z;
  }
  p.set_height(height);
  for (const auto& b : r.KeepOut) {
    auto* k = p.add_keep_out();
    k->set_x0(b.X0);
    k->set_y0(b.Y0);
    k->set_x1(b.X1);
    k->set_y1(b.Y1);
  }
  return p;
}

engine::Bed Room::enginePlate(const v1::Bed& bed) {
  engine::Bed out;
  out.ID = bed.id();
  const v1::SliceSettings* st = bed.has_settings() ? &bed.settings() : nullptr;
  out.Room = room(bed.target(), st ? st->model() : std::string());
  out.Room.Z = 0;
  // A gap of 0 means none was chosen; the engine's bed then answers with its own default through
  // gap().
  out.Gap = st ? st->part_gap() : 0;
  auto prints = printsWith(st);
  out.Brim = brimRoom(&prints, bed.items());
  out.Color = st ? st->color() : std::string();
  out.Held = bed.state() == v1::BED_STATE_HELD;
  for (const auto& it : bed.items()) {
    auto item = std::make_shared<engine::Item>();
    item->ID = it.id();
    item->Part = it.entry_id();
    item->Mesh = it.revision_id();
    item->Name = it.name();
    item->Color = it.color();
    // Rotation and placement are set only when the stored item has them. A placement at 0,0 is a
    // real position, so an unplaced item must stay without one and not get zeros.
    if (it.has_rotation()) {
      item->Rotation = mesh::Quat{it.rotation().x(), it.rotation().y(), it.rotation().z(), it.rotation().w()};
    }
    if (it.has_placement()) {
      item->Place = engine::Place{it.placement().x(), it.placement().y(), it.placement().yaw_degrees()};
    }
    out.Items.push_back(std::move(item));
  }
  return out;
}

std::optional<v1::KeepOut> Room::towerOf(engine::Engine& e, const v1::Bed& bed) {
  auto t = e.Tower(enginePlate(bed));
  // The outer check is for an engine error, the inner one for a bed that has no tower. Callers see
  // the same empty answer for both.
  if (!t || !*t) return std::nullopt;
  v1::KeepOut k;
  k.set_x0((*t)->X0);
  k.set_y0((*t)->Y0);
  k.set_x1((*t)->X1);
  k.set_y1((*t)->Y1);
  return k;
}

base::Status Room::towerClear(engine::Engine& e, const v1::Bed& bed, const std::optional<v1::KeepOut>& box) {
  if (!box) return base::ok();
  auto st = e.TowerClear(enginePlate(bed), engine::Box{box->x0(), box->y0(), box->x1(), box->y1()});
  // Only a refusal about the layout becomes a failed precondition, keeping the engine's sentence.
  // Other engine errors pass through with their own code.
  if (!st && engine::IsRefused(st.error())) {
    return base::fail(base::precondition(st.error().text()));
  }
  return st;
}

void Room::measure(engine::Engine& e, v1::Bed& bed) {
  if (!bed.has_plate()) return;
  std::optional<engine::Box> box;
  // The tower is read from the bed's plate and not worked out again, so it has to be filled in
  // before measuring if it is to be passed to the engine.
  if (bed.plate().has_prime_tower()) {
    const auto& t = bed.plate().prime_tower();
    box = engine::Box{t.x0(), t.y0(), t.x1(), t.y1()};
  }
  if (auto f = e.Fill(enginePlate(bed), box)) bed.set_fill(*f);
}

std::optional<v1::KeepOut> Room::towerOf(const v1::Bed& bed) {
  auto e = layoutEngine();
  if (!e) return std::nullopt;
  return towerOf(*e, bed);
}

base::Status Room::towerClear(const v1::Bed& bed, const std::optional<v1::KeepOut>& box) {
  auto e = layoutEngine();
  // With no engine there is nothing to ask, so the bed passes.
  if (!e || !box) return base::ok();
  return towerClear(*e, bed, box);
}

void Room::makeLayoutEngine(std::function<base::Result<mesh::Mesh>(const std::string& revisionId)> meshes) {
  engine_ = engine::New(std::move(meshes));
}

}  // namespace tarvo::server
