// Laying parts out on beds: filling a plate, spilling onto new held beds, and the
// operations Put, Arrange and Move.
#include "internal/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "internal/names/names.h"

namespace tarvo::engine {

namespace {

// Quarter turns come first, then the other multiples of 45, then the rest of the 15 degree steps.
// fill drops a turn whose shape repeats an earlier one, so the plainer angle is the one kept.
constexpr double turnOffsets[24] = {0,   90,  180, 270, 45,  135, 225, 315, 15,  30,  60,  75,
                                    105, 120, 150, 165, 195, 210, 240, 255, 285, 300, 330, 345};

// Bounds on what a bed may ask for: a plate larger than this, a gap or brim wider, or a
// place farther out is not a printer's and would make the rasters unbounded.
constexpr double maxPlate = 2000, maxRoomAround = 100, maxPlaceOff = 100000;

bool finite(double v) { return std::isfinite(v); }

std::string mmText(double x) {
  if (x == std::trunc(x)) return fmt::format("{:.0f}", x);
  return fmt::format("{:.1f}", x);
}

// Finds the item by pointer, not by ID, and does nothing if it is absent. The reference passed
// must not point into bed.Items itself, as the erase moves those elements.
void removeItem(Bed& bed, const std::shared_ptr<Item>& it) {
  auto& v = bed.Items;
  v.erase(std::remove(v.begin(), v.end(), it), v.end());
}

struct turned {
  double yaw = 0;
  std::shared_ptr<const nest::Shape> sp;
  const nest::Shape& shape() const { return *sp; }
};

}  // namespace

// Put, arrange and Move run this before they draw anything from a bed's numbers. Finiteness is
// tested on its own because a NaN compares false with every bound and would slip through.
base::Status checkBed(const Bed& bed) {
  const Room& r = bed.Room;
  if (!finite(r.W) || !finite(r.H) || !finite(r.Z) || r.W > maxPlate || r.H > maxPlate) {
    return base::failf("engine: bed {} has a plate of {} × {} mm, which cannot be laid out", bed.ID, r.W, r.H);
  }
  for (const Box& b : r.KeepOut) {
    for (double v : {b.X0, b.Y0, b.X1, b.Y1}) {
      if (!finite(v) || std::abs(v) > maxPlaceOff) return base::failf("engine: bed {} has a keep-out area out of bounds", bed.ID);
    }
  }
  if (!finite(bed.Gap) || !finite(bed.Brim) || bed.Gap > maxRoomAround || std::abs(bed.Brim) > maxRoomAround) {
    return base::failf("engine: bed {} asks for {} mm between parts and {} mm of brim, more than {} mm", bed.ID,
                       bed.Gap, bed.Brim, maxRoomAround);
  }
  for (const auto& it : bed.Items) {
    if (!it->Place) continue;
    const Place& p = *it->Place;
    if (!finite(p.X) || !finite(p.Y) || !finite(p.Yaw) || std::abs(p.X) > maxPlaceOff || std::abs(p.Y) > maxPlaceOff) {
      return base::failf("engine: item {} has a place out of bounds", it->ID);
    }
  }
  return {};
}

// Boxes that merely touch do not overlap: 0 to 10 and 10 to 20 are apart, as 10 is not below 10
// less 1e-6.
bool Box::Overlaps(const Box& o) const {
  return X0 < o.X1 - 1e-6 && o.X0 < X1 - 1e-6 && Y0 < o.Y1 - 1e-6 && o.Y0 < Y1 - 1e-6;
}

// The new bed has no items and no ID yet. Like names the bed it was made from or, when that one
// has no ID either, what that bed is itself like, so a chain of new beds still points at the same
// one.
std::shared_ptr<Bed> Bed::made() const {
  auto b = std::make_shared<Bed>();
  b->Like = ID.empty() ? Like : ID;
  b->Room = Room;
  b->Gap = Gap;
  b->Brim = Brim;
  b->Color = Color;
  b->Held = true;
  return b;
}

std::shared_ptr<Bed> Set::bed(std::string_view id) const {
  for (const auto& b : Beds) {
    if (b->ID == id) return b;
  }
  return nullptr;
}

// Copies beds and items, not just the pointers to them, so that an operation that fails halfway
// leaves the caller's set as it was.
Set Set::clone() const {
  Set out;
  for (const auto& b : Beds) {
    auto nb = std::make_shared<Bed>(*b);
    for (auto& it : nb->Items) it = std::make_shared<Item>(*it);
    out.Beds.push_back(std::move(nb));
  }
  return out;
}

// ---- Sheets ---------------------------------------------------------------------------

void sheet::block(const Box& b) {
  // Low edges round down and high edges up, so a cell the box touches only in part is blocked
  // whole: 10.2 to 20.1 mm from the origin becomes 20 to 41 in cells.
  s.Block(int64_t(std::floor(2 * (b.X0 - ox))), int64_t(std::floor(2 * (b.Y0 - oy))),
          int64_t(std::ceil(2 * (b.X1 - ox))), int64_t(std::ceil(2 * (b.Y1 - oy))));
}

// Turns a place in mm into the corner cell of the padded shape. With offset and origin 0 and a Pad
// of 4, X = 12 gives 24 - 4 = 20, on the grid; 12.1 gives 20.2, which becomes 20 with grid false.
// The 0.01 absorbs the rounding of places. fill ends with the reverse of this formula, so the two
// have to change together.
sheet::cornerAt sheet::corner(const Place& p, const nest::Shape& sh) const {
  double c = 2 * (p.X - sh.Off[0] - ox) - double(sh.Pad), d = 2 * (p.Y - sh.Off[1] - oy) - double(sh.Pad);
  double rc = std::round(c), rd = std::round(d);
  if (std::abs(c - rc) <= 0.01 && std::abs(d - rd) <= 0.01) return {int64_t(rc), int64_t(rd), true};
  return {int64_t(std::floor(c)), int64_t(std::floor(d)), false};
}

void sheet::put(const Lie& l, const Place& p, double pad) {
  std::shared_ptr<const nest::Shape> shp = e->of(l->base, cells(pad), p.Yaw);
  const nest::Shape& sh = *shp;
  cornerAt at = corner(p, sh);
  if (at.grid) {
    s.Put(at.c, at.d, sh);
  } else {
    s.PutNear(at.c, at.d, sh);
  }
}

// A place between grid points lies among four corner cells, and the shape must fit at each of
// them; testing only the lower one could miss a part less than a cell away.
bool sheet::clearOf(const Lie& l, const Place& p, double pad) {
  std::shared_ptr<const nest::Shape> shp = e->of(l->base, cells(pad), p.Yaw);
  const nest::Shape& sh = *shp;
  cornerAt at = corner(p, sh);
  if (at.grid) return s.Fits(at.c, at.d, sh);
  return s.Fits(at.c, at.d, sh) && s.Fits(at.c + 1, at.d, sh) && s.Fits(at.c, at.d + 1, sh) &&
         s.Fits(at.c + 1, at.d + 1, sh);
}

bool sheet::meets(const Box& b) const {
  return !s.Clear(int64_t(std::floor(2 * (b.X0 - ox))), int64_t(std::floor(2 * (b.Y0 - oy))),
                  int64_t(std::ceil(2 * (b.X1 - ox))), int64_t(std::ceil(2 * (b.Y1 - oy))));
}

// Two cells per mm, rounded down so that the sheet does not reach past the area; the 1e-9 saves a
// cell that floating point puts a hair below a whole number. A 256 mm square gives 512 × 512
// cells. The size is compared as doubles before the casts, so a huge area cannot overflow them.
// The sheet holds a pointer to this engine and must not outlive it.
base::Result<sheet> Engine::newSheet(const Box& area) {
  double w = std::floor(2 * area.w() + 1e-9), h = std::floor(2 * area.h() + 1e-9);
  if (!finite(w) || !finite(h) || w * h > double(nest::maxRasterCells)) {
    return base::failf("engine: a plate of {} × {} mm cannot be laid out", area.w(), area.h());
  }
  return sheet{nest::Sheet(int64_t(w), int64_t(h)), area.X0, area.Y0, this};
}

// The 16 mm border gives parts that reach over the plate's edge cells to be drawn on. Keep-out
// areas are left off, so meets on this sheet speaks of parts alone.
base::Result<sheet> Engine::partsOn(const Room& room, const std::vector<sitting>& sittings, double pad) {
  sheet sh = TARVO_TRY(newSheet(Box{-16, -16, room.W + 16, room.H + 16}));
  for (const sitting& s : sittings) sh.put(s.lie, s.at, pad);
  return sh;
}

// ---- Filling a room -------------------------------------------------------------------

namespace {

struct pass {
  struct at {
    bool placed = false;
    nest::Spot spot;
    size_t turn = 0;
  };
  std::vector<at> spots;
  size_t count = 0;
  double area = 0;
  int64_t box = 0;
};

}  // namespace

base::Result<filled> Engine::fill(const Room& room, const std::vector<sitting>& sittings,
                                  const std::vector<piece>& pieces, double margin) {
  // Lays the pieces around the fixed sittings without changing any item: spots go by the index of
  // the piece, and those without room end in left. Each shape is already widened by its margin, so
  // neighbours stand their two margins apart. Up to three orders are tried on copies of one
  // prepared sheet, and the best run is kept.
  size_t n = pieces.size();
  std::vector<int64_t> pads(n);
  for (size_t i = 0; i < n; i++) pads[i] = cells(tallRoom(*pieces[i].lie) + margin);
  Box area{0, 0, room.W, room.H};
  // A piece too large with its margin, both at its square angle and a quarter turn from it, widens
  // the sheet so that the margin may hang over the edge. With 3 mm on each side a 252 mm square
  // needs 258 on a 256 mm plate; the sheet then spans -3 to 259, for the other pieces too.
  for (size_t i = 0; i < n; i++) {
    auto [w, h] = pieces[i].lie->footprint(pieces[i].lie->square);
    double t = 2 * 0.5 * double(pads[i]);
    if ((w + t > room.W + 1e-6 || h + t > room.H + 1e-6) && (h + t > room.W + 1e-6 || w + t > room.H + 1e-6)) {
      area = Box{-margin, -margin, room.W + margin, room.H + margin};
      break;
    }
  }
  sheet prepared = TARVO_TRY(newSheet(area));
  for (const Box& b : room.KeepOut) prepared.block(b);
  for (const sitting& s : sittings) prepared.put(s.lie, s.at, tallRoom(*s.lie) + margin);
  const double ox = prepared.ox, oy = prepared.oy;

  std::vector<std::vector<turned>> turns(n);
  for (size_t i = 0; i < n; i++) {
    const Lie& l = pieces[i].lie;
    for (double off : turnOffsets) {
      double yaw = l->square + off;
      std::shared_ptr<const nest::Shape> sh = of(l->base, pads[i], yaw);
      bool same = false;
      for (const turned& t : turns[i]) {
        if (t.shape().Same(*sh)) {
          same = true;
          break;
        }
      }
      if (!same) turns[i].push_back({yaw, std::move(sh)});
    }
  }
  const int64_t freeCells = prepared.s.FreeArea();

  auto runPass = [&](const std::vector<size_t>& order) {
    pass p;
    p.spots.resize(n);
    nest::Sheet sh = prepared.s.Clone();
    int64_t free = freeCells;
    // Parts with the same base and pad that found no room. In this loop the sheet only gets
    // fuller, so a further copy would fail as well and is skipped.
    std::set<std::pair<const nest::Base*, int64_t>> failed;
    std::vector<size_t> tall;
    for (size_t i : order) {
      const Lie& l = pieces[i].lie;
      // Parts with a tall edge wait until the others have been placed and centred, as they then
      // look for a spot near the middle of the plate.
      if (tallEdge(*l) > 0) {
        tall.push_back(i);
        continue;
      }
      int64_t least = INT64_MAX;
      for (const turned& t : turns[i]) least = std::min(least, t.shape().Cells);
      std::pair<const nest::Base*, int64_t> fk{l->base.get(), pads[i]};
      if (least > free || failed.contains(fk)) continue;
      std::optional<nest::Spot> best;
      size_t bestTurn = 0;
      for (size_t k = 0; k < turns[i].size(); k++) {
        std::optional<nest::Spot> s = best ? sh.Beats(*best, turns[i][k].shape()) : sh.Best(turns[i][k].shape());
        if (s) best = s, bestTurn = k;
      }
      if (!best) {
        failed.insert(fk);
        continue;
      }
      sh.Put(best->X, best->Y, turns[i][bestTurn].shape());
      p.spots[i] = {true, *best, bestTurn};
      free -= turns[i][bestTurn].shape().Cells;
      p.area += l->base->Area;
      p.count++;
    }
    if (sittings.empty() && p.count > 0) {
      // Centre the group on the plate when nothing else stands there.
      int64_t lx = INT64_MAX, ly = INT64_MAX, rx = INT64_MIN, ty = INT64_MIN;
      for (size_t i = 0; i < n; i++) {
        if (!p.spots[i].placed) continue;
        const nest::Shape& s = turns[i][p.spots[i].turn].shape();
        lx = std::min(lx, p.spots[i].spot.X), ly = std::min(ly, p.spots[i].spot.Y);
        rx = std::max(rx, p.spots[i].spot.X + s.W), ty = std::max(ty, p.spots[i].spot.Y + s.H);
      }
      // The shift that leaves equal room on both sides, in cells: a group from 0 to 200 on a sheet
      // of 512 moves by (512 - 200) / 2 = 156.
      int64_t dx = (prepared.s.W + lx - rx) / 2 - lx, dy = (prepared.s.H + ly - ty) / 2 - ly;
      // The shift can run into a keep-out area, so both directions are tried together, then X
      // alone, then Y alone; if none fits, the group stays. The test uses prepared because on sh
      // the parts would collide with their own old cells; their distances to one another do not
      // change.
      for (auto [sx, sy] : {std::pair{dx, dy}, std::pair{dx, int64_t(0)}, std::pair{int64_t(0), dy}}) {
        bool all = true;
        for (size_t i = 0; i < n && all; i++) {
          if (!p.spots[i].placed) continue;
          all = prepared.s.Fits(p.spots[i].spot.X + sx, p.spots[i].spot.Y + sy, turns[i][p.spots[i].turn].shape());
        }
        if (!all) continue;
        for (auto& a : p.spots) {
          if (a.placed) a.spot.X += sx, a.spot.Y += sy;
        }
        break;
      }
      // The spots may have moved, so the sheet is drawn anew before tall parts are fitted and the
      // box is measured.
      sh = prepared.s.Clone();
      for (size_t i = 0; i < n; i++) {
        if (p.spots[i].placed) sh.Put(p.spots[i].spot.X, p.spots[i].spot.Y, turns[i][p.spots[i].turn].shape());
      }
    }
    for (size_t i : tall) {
      const Lie& l = pieces[i].lie;
      double e = tallEdge(*l);
      double px = (room.W / 2 - ox) * 2, py = (room.H / 2 - oy) * 2;
      std::optional<nest::Found> best;
      size_t bestTurn = 0;
      for (size_t k = 0; k < turns[i].size(); k++) {
        const nest::Shape& s = turns[i][k].shape();
        // The corner cells are bounded so that the bare part stays e mm from the plate's edges;
        // the Pad is given back because the margin does not count here. With e = 10, offset and
        // origin 0 and Pad 4, x0 is 16 and the part itself starts at cell 20, which is 10 mm.
        int64_t x0 = int64_t(std::ceil(2 * (e - ox - s.Off[0]))) - s.Pad;
        int64_t x1 = int64_t(std::floor(2 * (room.W - e - ox))) + s.Pad - s.W;
        int64_t y0 = int64_t(std::ceil(2 * (e - oy - s.Off[1]))) - s.Pad;
        int64_t y1 = int64_t(std::floor(2 * (room.H - e - oy))) + s.Pad - s.H;
        auto f = sh.Nearest(x0, y0, x1, y1, px, py, s);
        if (f && (!best || f->d2 < best->d2 - 1e-9)) best = f, bestTurn = k;
      }
      if (!best) continue;
      sh.Put(best->spot.X, best->spot.Y, turns[i][bestTurn].shape());
      p.spots[i] = {true, best->spot, bestTurn};
      p.area += l->base->Area;
      p.count++;
    }
    nest::Sheet::box b = sh.Box();
    p.box = b.placed ? (b.x1 - b.x0) * (b.y1 - b.y0) : 0;
    return p;
  };

  std::vector<std::vector<size_t>> tried;
  std::optional<pass> best;
  // Largest first: by footprint area, then by bounding rectangle, then by longer side. Equal parts
  // keep their given order, and an order seen before is skipped, as its run would come out the
  // same.
  for (int k = 0; k < 3; k++) {
    std::vector<double> key(n);
    for (size_t i = 0; i < n; i++) {
      const engine::lying& l = *pieces[i].lie;
      auto [w, h] = l.footprint(l.square);
      key[i] = k == 0 ? l.base->Area : (k == 1 ? w * h : std::max(w, h));
    }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] > key[b]; });
    if (std::find(tried.begin(), tried.end(), order) != tried.end()) continue;
    tried.push_back(order);
    pass p = runPass(order);
    // More parts win, then more area, then the tighter box; on a full tie the earlier order stays.
    bool wins = !best || p.count > best->count ||
                (p.count == best->count &&
                 (p.area > best->area + 1e-6 || (std::abs(p.area - best->area) <= 1e-6 && p.box < best->box)));
    if (wins) best = std::move(p);
  }
  filled out;
  for (size_t i = 0; i < n; i++) {
    if (!best || !best->spots[i].placed) {
      out.left.push_back(i);
      continue;
    }
    const auto& a = best->spots[i];
    const turned& t = turns[i][a.turn];
    // Back from cells to mm: corner cell 20 with Pad 4 and no offset or origin gives 0.5 * 24 =
    // 12, the place from which corner finds cell 20 again.
    out.spots[i] = spot{t.shape().Off[0] + 0.5 * double(a.spot.X + t.shape().Pad) + ox,
                        t.shape().Off[1] + 0.5 * double(a.spot.Y + t.shape().Pad) + oy, normalYaw(t.yaw)};
  }
  return out;
}

base::Result<std::optional<double>> Engine::closer(const Room& room, const std::vector<sitting>& sittings,
                                                   const std::vector<piece>& pieces, const Bed& bed) {
  // Looks for a gap in whole mm below the bed's at which every piece would fit, largest first,
  // down 4 mm at most and not under 2: from 6 it tries 5, 4, 3 and 2. Each try is a complete fill,
  // so parts with more area than the plate are ruled out first.
  double sum = 0;
  for (const piece& p : pieces) sum += p.lie->base->Area;
  for (const sitting& s : sittings) sum += s.lie->base->Area;
  if (sum > room.W * room.H) return std::optional<double>{};
  double g = bed.gap();
  for (double e = std::ceil(g) - 1; e >= std::max(2.0, g - 4); e -= 1) {
    filled f = TARVO_TRY(fill(room, sittings, pieces, e / 2 + bed.Brim));
    if (f.left.empty()) return std::optional<double>{e};
  }
  return std::optional<double>{};
}

// ---- Laying out -----------------------------------------------------------------------

base::Result<Engine::note> Engine::layOut(Set& set, const std::shared_ptr<Bed>& bed, std::vector<piece> pieces,
                                          const std::vector<std::shared_ptr<Bed>>& held, bool byPart) {
  // Each piece is first tried alone on the empty plate. One that fails even so would fail on a new
  // bed too, and layOutFitting would refuse the whole layout for it, so misfits are set apart.
  double m = bed->margin();
  std::vector<piece> fitting, misfits;
  for (piece& p : pieces) {
    filled f = TARVO_TRY(fill(bed->Room, {}, {p}, m));
    (f.left.empty() ? fitting : misfits).push_back(std::move(p));
  }
  // This comes before the others are laid out, because a misfit left on its bed with a place would
  // be taken for a standing part.
  for (const piece& p : misfits) {
    if (p.from) removeItem(*p.from, p.item);
  }
  note out;
  if (!fitting.empty()) out = TARVO_TRY(layOutFitting(set, bed, std::move(fitting), held, byPart));
  std::vector<std::string> messages;
  for (piece& p : misfits) {
    std::shared_ptr<Bed> target = bed;
    if (!bed->Items.empty()) {
      target = bed->made();
      set.Beds.push_back(target);
    }
    const engine::lying& l = *p.lie;
    auto [w, h] = l.footprint(l.square);
    // Centred at its square angle. A part wider than the plate gets a negative place, for example
    // 0.5 * (256 - 300) = -22.
    p.item->Place = Place{round3(0.5 * (bed->Room.W - w)), round3(0.5 * (bed->Room.H - h)), round3(l.square)};
    target->Items.push_back(p.item);
    Checked c = TARVO_TRY(Check({target}));
    auto it = c.Problems.find(p.item->ID);
    // A part that lacks only its margin can pass Check, and then there is nothing to tell.
    if (it == c.Problems.end()) continue;
    std::string msg = fmt::format("{} ({:.0f} × {:.0f} mm) does not fit on the plate ({:.0f} × {:.0f} mm): it is in the "
                                  "middle, in red, as it {}",
                                  names::Short(p.item->Name), w, h, bed->Room.W, bed->Room.H, it->second);
    if (bed->Room.Several) msg += ": choose printers it fits on, in Prints on";
    messages.push_back(msg + ".");
  }
  if (!messages.empty()) {
    std::string joined;
    for (const std::string& s : messages) joined += (joined.empty() ? "" : " ") + s;
    out.text = joined;
  }
  return out;
}

base::Result<Engine::note> Engine::layOutFitting(Set& set, const std::shared_ptr<Bed>& bed, std::vector<piece> pieces,
                                                 const std::vector<std::shared_ptr<Bed>>& held, bool byPart) {
  // Goes through bed, then the held beds, then new ones, and puts on each what fits of the pieces
  // still left. A round that places nothing moves on to the next target.
  double m = bed->margin();
  // The pieces are still listed on their old beds with their old places; this set keeps them from
  // blocking their own new layout.
  std::set<const Item*> moving;
  for (const piece& p : pieces) moving.insert(p.item.get());
  std::vector<std::shared_ptr<Bed>> targets{bed};
  // Only beds that this layout empties are removed at the end, so a held bed that was empty before
  // stays.
  std::vector<bool> hadItems{true};
  for (const auto& h : held) {
    targets.push_back(h);
    hadItems.push_back(!h->Items.empty());
  }
  note out;
  bool noted = false;
  for (size_t next = 0; !pieces.empty(); next++) {
    std::shared_ptr<Bed> target;
    bool fresh = false;
    if (next < targets.size()) {
      target = targets[next];
    } else {
      target = bed->made();
      fresh = true;
    }
    std::vector<sitting> sittings;
    std::vector<std::string> colours;
    for (const auto& it : target->Items) {
      if (moving.contains(it.get())) continue;
      colours.push_back(it->Color);
      if (!it->Place) continue;
      sittings.push_back({TARVO_TRY(lieOf(*it)), *it->Place});
    }
    // By part, a bed takes only pieces of the part that the first piece belongs to: with A, A, B,
    // this round lays both A and B waits.
    std::vector<piece> now, later;
    for (piece& p : pieces) {
      (!byPart || p.item->Part == pieces.front().item->Part ? now : later).push_back(p);
    }
    for (const piece& p : now) colours.push_back(p.item->Color);
    int count = Colors(bed->Color, colours);
    // The tower's corner is taken out of the room before filling, for the colors that stay here
    // together with those about to come.
    Room room = TARVO_TRY(withTower(bed->Room, count, sittings, bed->gap()));
    filled f = TARVO_TRY(fill(room, sittings, now, m));
    // Without this, new beds that can take nothing would be made without end. A bed whose own
    // pieces are moving still lists them, so it is passed over for the next target instead.
    if (f.spots.empty() && target->Items.empty()) return std::unexpected(refused("the parts do not fit on the plate"));
    if (!f.left.empty() && !noted) {
      std::optional<double> e = TARVO_TRY(closer(room, sittings, now, *bed));
      if (e) {
        out.text = fmt::format(
            "A plate fewer would do with {} mm between parts instead of {}: set the bed's room between parts to {} "
            "mm and arrange it again.",
            mmText(*e), mmText(bed->gap()), mmText(*e));
        out.closer = *e;
        noted = true;
      }
    }
    if (fresh && !f.spots.empty()) set.Beds.push_back(target);
    for (const auto& [i, s] : f.spots) {
      piece& p = now[i];
      p.item->Place = Place{round3(s.x), round3(s.y), round3(s.yaw)};
      if (p.from != target) {
        if (p.from) removeItem(*p.from, p.item);
        target->Items.push_back(p.item);
        p.from = target;
      }
    }
    // Leftovers go before the pieces that waited, so a part split over two beds is finished before
    // the next part starts.
    std::vector<piece> remaining;
    for (size_t i : f.left) remaining.push_back(now[i]);
    for (piece& p : later) remaining.push_back(std::move(p));
    pieces = std::move(remaining);
  }
  // Starts at 1: the bed that was asked for stays even when empty.
  for (size_t i = 1; i < targets.size(); i++) {
    if (hadItems[i] && targets[i]->Items.empty()) {
      auto& b = set.Beds;
      b.erase(std::remove(b.begin(), b.end(), targets[i]), b.end());
    }
  }
  return out;
}

// Items with a place are taken as they stand, checked for bounds but not for overlaps; the others
// are laid out around them and may spill onto new beds. The placed ones join the bed before layOut
// runs, so they block their space wherever they come in the list.
base::Result<Laid> Engine::Put(const Set& in, std::string_view bedID, const std::vector<Item>& items) {
  Set set = in.clone();
  std::shared_ptr<Bed> bed = set.bed(bedID);
  if (!bed) return std::unexpected(refused("no such bed in the set"));
  TARVO_TRY(checkBed(*bed));
  if (bed->Items.size() + items.size() > maxItems) {
    return std::unexpected(refused(fmt::format("a bed holds at most {} parts", maxItems)));
  }
  std::vector<piece> pieces;
  for (const Item& it : items) {
    auto copy = std::make_shared<Item>(it);
    if (copy->Place) {
      Bed probe;
      probe.Items.push_back(copy);
      TARVO_TRY(checkBed(probe));
      bed->Items.push_back(copy);
      continue;
    }
    pieces.push_back({copy, nullptr, TARVO_TRY(lieOf(*copy))});
  }
  // Moving the set hands over its list of pointers, so bed still refers to the bed inside out.Set.
  Laid out{std::move(set), "", 0};
  if (!pieces.empty()) {
    note n = TARVO_TRY(layOut(out.Set, bed, std::move(pieces), {}, false));
    out.Note = n.text;
    out.Closer = n.closer;
  }
  return out;
}

base::Result<Laid> Engine::Arrange(const Set& in, std::string_view bedID, const std::vector<std::string>& ids,
                                   bool byPart, bool allHeld) {
  return arrange(in.clone(), bedID, ids, byPart, allHeld);
}

// With ids, only those items move, the rest stand as obstacles, and byPart is dropped. Without,
// the whole bed is laid anew, joined by the other held beds when it is held itself and allHeld or
// byPart is set.
base::Result<Laid> Engine::arrange(Set set, std::string_view bedID, const std::vector<std::string>& ids, bool byPart,
                                   bool allHeld) {
  std::shared_ptr<Bed> bed = set.bed(bedID);
  if (!bed) return std::unexpected(refused("no such bed in the set"));
  if (!ids.empty()) byPart = false;
  std::vector<std::shared_ptr<Bed>> beds{bed};
  if (ids.empty() && (allHeld || byPart) && bed->Held) {
    for (const auto& b : set.Beds) {
      if (b != bed && b->Held) beds.push_back(b);
    }
  }
  for (const auto& b : beds) TARVO_TRY(checkBed(*b));
  std::set<std::string> named(ids.begin(), ids.end());
  std::vector<piece> pieces;
  for (const auto& b : beds) {
    for (const auto& it : b->Items) {
      if (!ids.empty() && !named.contains(it->ID)) continue;
      pieces.push_back({it, b, TARVO_TRY(lieOf(*it))});
    }
  }
  if (!ids.empty() && pieces.size() != named.size()) return std::unexpected(refused("an item named is not on the bed"));
  if (pieces.empty()) return Laid{std::move(set), "", 0};
  if (byPart) {
    // Parts keep the order of their first piece: B, A, B becomes B, B, A. layOutFitting takes the
    // first piece's part for each bed and so follows this order.
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < pieces.size(); i++) first.try_emplace(pieces[i].item->Part, i);
    std::stable_sort(pieces.begin(), pieces.end(),
                     [&](const piece& a, const piece& b) { return first[a.item->Part] < first[b.item->Part]; });
  }
  std::vector<std::shared_ptr<Bed>> held(beds.begin() + 1, beds.end());
  note n = TARVO_TRY(layOut(set, bed, std::move(pieces), held, byPart));
  return Laid{std::move(set), n.text, n.closer};
}

// Makes no new bed. Places are taken as given; without them fill finds room around what stands,
// and one item left over refuses the whole move. The work is done on a copy, so a refusal leaves
// the caller's set unchanged.
base::Result<Laid> Engine::Move(const Set& in, std::string_view fromBed, const std::vector<std::string>& ids,
                                std::string_view toBed, const std::vector<Place>& places) {
  Set set = in.clone();
  std::shared_ptr<Bed> from = set.bed(fromBed), to = set.bed(toBed);
  if (!from || !to) return std::unexpected(refused("no such bed in the set"));
  if (from == to) return std::unexpected(refused("they are on that bed already"));
  if (!places.empty() && places.size() != ids.size()) return std::unexpected(refused("give each item a place, or none"));
  if (to->Items.size() + ids.size() > maxItems) {
    return std::unexpected(refused(fmt::format("a bed holds at most {} parts", maxItems)));
  }
  TARVO_TRY(checkBed(*from));
  TARVO_TRY(checkBed(*to));
  std::vector<piece> pieces;
  for (size_t k = 0; k < ids.size(); k++) {
    std::shared_ptr<Item> found;
    for (const auto& it : from->Items) {
      if (it->ID == ids[k]) {
        found = it;
        break;
      }
    }
    if (!found) return std::unexpected(refused("an item named is not on the bed"));
    if (!places.empty()) {
      const Place& p = places[k];
      // checkBed ran before these places came in, so they are held to the same bounds here.
      if (!finite(p.X) || !finite(p.Y) || !finite(p.Yaw) || std::abs(p.X) > maxPlaceOff ||
          std::abs(p.Y) > maxPlaceOff) {
        return base::failf("engine: item {} has a place out of bounds", found->ID);
      }
      found->Place = p;
      removeItem(*from, found);
      to->Items.push_back(found);
      continue;
    }
    pieces.push_back({found, from, TARVO_TRY(lieOf(*found))});
  }
  if (!pieces.empty()) {
    std::vector<sitting> sittings = TARVO_TRY(placed(*to));
    Room room = TARVO_TRY(withTower(to->Room, colors(*to, pieces), sittings, to->gap()));
    filled f = TARVO_TRY(fill(room, sittings, pieces, to->margin()));
    if (!f.left.empty()) {
      return std::unexpected(refused(fmt::format("that plate has no room for {}: arrange it, or give each a place",
                                                 names::Short(pieces[f.left.front()].item->Name))));
    }
    for (const auto& [i, s] : f.spots) {
      piece& p = pieces[i];
      p.item->Place = Place{round3(s.x), round3(s.y), round3(s.yaw)};
      removeItem(*from, p.item);
      to->Items.push_back(p.item);
    }
  }
  return Laid{std::move(set), "", 0};
}

}  // namespace tarvo::engine
