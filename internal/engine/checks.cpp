// What the engine says about placed parts: plate checks, colours, the prime tower and
// how full a plate is.
#include <algorithm>
#include <cmath>
#include <set>
#include <utf8proc.h>

#include "internal/engine/engine.h"
#include "internal/mesh/lying.h"
#include "internal/names/names.h"

namespace tarvo::engine {

namespace {

// In mm, on each side of the tower. withTower and Check must widen by the same amount, or a fresh
// layout could be reported as standing in the tower's place.
constexpr double towerRoom = 3;

// Lower-cases one code point at a time, so that "RED" and "red" count as one color. A byte that is
// not UTF-8 is copied and skipped alone, which keeps the loop moving on broken input.
std::string folded(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // not UTF-8: the byte as it is
      out.push_back(char(*p));
      p++, left--;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t k = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), size_t(k));
    p += n, left -= n;
  }
  return out;
}

// A placed part as Check sees it. x and y are where the cover's cell (0, 0) lies on the plate in
// mm, the part's place less the cover's own offset; cells are half a millimetre wide, hence the
// factors of 2.
struct seated {
  std::shared_ptr<Item> it;
  Box box;
  double height = 0;
  nest::Shape cover;
  double x = 0, y = 0;

  // The box test comes first as the cheap way out. b is then rounded outwards to cells, and a
  // result up to 5 is let through, so that a graze of a few cells is no problem.
  bool covers(const Box& b) const {
    if (!box.Overlaps(b)) return false;
    return cover.Within(int64_t(std::floor(2 * (b.X0 - x))), int64_t(std::floor(2 * (b.Y0 - y))),
                        int64_t(std::ceil(2 * (b.X1 - x))), int64_t(std::ceil(2 * (b.Y1 - y))), 6) > 5;
  }
};

std::string onName(std::string_view a, std::string_view b) {
  std::string sa = names::Short(a), sb = names::Short(b);
  return sa == sb ? "another " + sb : sb;
}

}  // namespace

// A part without a color takes the bed's, and one with neither is not counted: on a "Red" bed, "",
// "red" and "Blue" make 2. The result is at least 1, even for no parts.
int Colors(std::string_view bedColor, const std::vector<std::string>& colors) {
  std::vector<std::string> seen;
  for (const std::string& c : colors) {
    std::string_view v = c.empty() ? bedColor : std::string_view(c);
    if (v.empty()) continue;
    std::string f = folded(v);
    if (std::find(seen.begin(), seen.end(), f) == seen.end()) seen.push_back(std::move(f));
  }
  return seen.empty() ? 1 : int(seen.size());
}

int Engine::colors(const Bed& bed, const std::vector<piece>& pieces) const {
  std::vector<std::string> cs;
  for (const auto& it : bed.Items) cs.push_back(it->Color);
  for (const piece& p : pieces) cs.push_back(p.item->Color);
  return Colors(bed.Color, cs);
}

// 30 mm deep for up to two colors and 5 mm more for each further one, so 45 mm for five.
double towerDepth(int colors) { return 30 + 5 * double(std::max(colors - 2, 0)); }

// Tries four corners 3 mm from the edges; on a 256 mm square plate with three colors the first is
// X 208 to 253, Y 218 to 253. A corner free of keep-out areas and parts wins, then one free of
// keep-out areas, then the first whatever stands there. The caller always gets a box and has to
// look for conflicts itself.
Box towerAt(const Room& room, int colors, const std::function<bool(const Box&)>& meets) {
  double d = towerDepth(colors), W = room.W, H = room.H;
  const Box cand[4] = {{W - 48, H - 3 - d, W - 3, H - 3}, {3, H - 3 - d, 48, H - 3}, {W - 48, 3, W - 3, 3 + d}, {3, 3, 48, 3 + d}};
  auto kept = [&](const Box& b) {
    for (const Box& k : room.KeepOut) {
      if (b.Overlaps(k)) return true;
    }
    return false;
  };
  for (const Box& b : cand) {
    if (!kept(b) && !meets(b)) return b;
  }
  for (const Box& b : cand) {
    if (!kept(b)) return b;
  }
  return cand[0];
}

base::Result<Room> Engine::withTower(const Room& room, int colors, const std::vector<sitting>& sittings, double gap) {
  if (colors < 2) return room;
  // Only parts that already stand can push the tower to another corner; the parts about to be laid
  // out then keep out of the corner chosen here.
  sheet sh = TARVO_TRY(partsOn(room, sittings, gap / 2));
  Room out = room;
  // The plate check finds parts within 3 mm of the tower; parts laid out keep that room
  // (and their own margin on top of it), so that a layout never fails its own check.
  Box t = towerAt(room, colors, [&](const Box& b) { return sh.meets(b); });
  out.KeepOut.push_back(Box{t.X0 - towerRoom, t.Y0 - towerRoom, t.X1 + towerRoom, t.Y1 + towerRoom});
  return out;
}

base::Result<std::vector<sitting>> Engine::placed(const Bed& bed) {
  std::vector<sitting> out;
  for (const auto& it : bed.Items) {
    if (it->Place) out.push_back({TARVO_TRY(lieOf(*it)), *it->Place});
  }
  return out;
}

// Unplaced items count towards the colors but cannot block a corner. A bed in one color has no
// tower and gives an empty optional.
base::Result<std::optional<Box>> Engine::Tower(const Bed& bed) {
  TARVO_TRY(checkBed(bed));
  int count = colors(bed, {});
  if (count < 2) return std::optional<Box>{};
  std::vector<sitting> sittings = TARVO_TRY(placed(bed));
  sheet sh = TARVO_TRY(partsOn(bed.Room, sittings, bed.gap() / 2));
  return std::optional<Box>{towerAt(bed.Room, count, [&](const Box& b) { return sh.meets(b); })};
}

base::Status Engine::TowerClear(const Bed& bed, const Box& box) {
  TARVO_TRY(checkBed(bed));
  for (const auto& it : bed.Items) {
    if (!it->Place) continue;
    Lie l = TARVO_TRY(lieOf(*it));
    // One sheet for each part, where Tower draws one for all, because the message has to name the
    // part in the way.
    sheet sh = TARVO_TRY(partsOn(bed.Room, {{l, *it->Place}}, bed.gap() / 2));
    if (sh.meets(box)) {
      return std::unexpected(refused(fmt::format(
          "{} stands where the prime tower goes (a bed in {} colors wipes on one): arrange the bed, or move it off "
          "the corner",
          names::Short(it->Name), colors(bed, {}))));
    }
  }
  return {};
}

base::Result<double> Engine::Fill(const Bed& bed, std::optional<Box> box) {
  TARVO_TRY(checkBed(bed));
  const Room& r = bed.Room;
  if (r.W <= 0 || r.H <= 0) return 0.0;
  double free = r.W * r.H;
  auto takeOff = [&](const Box& b) {
    double a = std::min(b.X1, r.W) - std::max(b.X0, 0.0), c = std::min(b.Y1, r.H) - std::max(b.Y0, 0.0);
    if (a > 0 && c > 0) free -= a * c;
  };
  for (const Box& b : r.KeepOut) takeOff(b);
  if (box) takeOff(*box);
  // Areas that overlap each other are taken off twice, so free could reach zero or less; a quarter
  // of the plate is the least it is allowed to be as the divisor.
  free = std::max(free, r.W * r.H / 4);
  double used = 0;
  for (const auto& it : bed.Items) {
    if (it->Place) used += TARVO_TRY(lieOf(*it))->base->Area;
  }
  // Rounds to a whole percent: 0.456 becomes 46.1, then 46, then 0.46.
  return std::trunc(used / free * 100 + 0.5) / 100;
}

base::Result<std::shared_ptr<const nest::Base>> Engine::coverOf(const Item& item) {
  mesh::Quat q;
  if (item.Rotation) {
    if (!std::isfinite(item.Rotation->X + item.Rotation->Y + item.Rotation->Z + item.Rotation->W)) {
      return base::failf("engine: the rotation of item {} is not a number", item.ID);
    }
    q = item.Rotation->Normalized();
  }
  lieKey key{item.Mesh, {q.X, q.Y, q.Z, q.W}};
  {
    std::lock_guard lock(mu_);
    if (auto it = covers_.find(key); it != covers_.end()) return it->second;
  }
  // The mesh is read and its cover built without the lock, so slow work does not hold up other
  // threads. Two of them can build the same cover; the later store then replaces the earlier.
  mesh::Mesh m = TARVO_TRY(read(item.Mesh));
  TARVO_TRY(mesh::checkExtent(m));
  mesh::Mesh t = m.Rotated(q);
  std::shared_ptr<const nest::Base> b = TARVO_TRY(nest::CoverOf(t, t.FootprintHull()));
  std::lock_guard lock(mu_);
  if (covers_.size() > maxCovers) covers_.clear();
  covers_[key] = b;
  return b;
}

// Seats the placed parts of each bed, tests each against plate, keep-out areas, tower and height,
// and last against one another. An item keeps the first problem found, so the order of the tests
// decides which one is told.
base::Result<Checked> Engine::Check(const std::vector<std::shared_ptr<Bed>>& beds) {
  Checked out;
  for (const auto& bed : beds) {
    TARVO_TRY(checkBed(*bed));
    std::vector<seated> ss;
    for (const auto& it : bed->Items) {
      if (!it->Place) continue;
      seated s;
      s.it = it;
      std::tie(s.box, s.height) = TARVO_TRY(Footprint(*it));
      std::shared_ptr<const nest::Base> c = TARVO_TRY(coverOf(*it));
      s.cover = *of(c, 0, it->Place->Yaw);
      s.x = it->Place->X - s.cover.Off[0];
      s.y = it->Place->Y - s.cover.Off[1];
      ss.push_back(std::move(s));
    }
    std::optional<Box> tower = TARVO_TRY(Tower(*bed));
    if (tower) out.Towers[bed->ID] = *tower;
    const Room& r = bed->Room;
    std::set<const Item*> troubled;
    auto report = [&](const seated& s, std::string why) {
      if (troubled.insert(s.it.get()).second) out.Problems[s.it->ID] = std::move(why);
    };
    for (const seated& s : ss) {
      // 0.01 mm of slack keeps a part laid right at the edge from being reported over rounding. A
      // part that fails here still takes part in the pair test below.
      if (s.box.X0 < -0.01 || s.box.Y0 < -0.01 || s.box.X1 > r.W + 0.01 || s.box.Y1 > r.H + 0.01) {
        report(s, "is off the plate");
        continue;
      }
      bool kept = false;
      for (const Box& k : r.KeepOut) kept = kept || s.covers(k);
      if (kept) {
        report(s, "is in an area the printer keeps clear");
        continue;
      }
      if (tower && s.covers(Box{tower->X0 - towerRoom, tower->Y0 - towerRoom, tower->X1 + towerRoom,
                                tower->Y1 + towerRoom})) {
        report(s, "is where the prime tower stands");
        continue;
      }
      // A Z of 0 or less sets no height limit.
      if (r.Z > 0 && s.height > r.Z + 0.01) report(s, fmt::format("stands {:.0f} mm, taller than the printer takes", s.height));
    }
    for (size_t i = 0; i < ss.size(); i++) {
      for (size_t j = i + 1; j < ss.size(); j++) {
        const seated &a = ss[i], &b = ss[j];
        if (!a.box.Overlaps(b.box)) continue;
        // How far b's cover lies from a's, in half-millimetre cells.
        int64_t dx = int64_t(std::round(2 * (b.x - a.x))), dy = int64_t(std::round(2 * (b.y - a.y)));
        if (a.cover.Shares(b.cover, dx, dy, 6) <= 5) continue;
        report(a, "is on " + onName(a.it->Name, b.it->Name));
        report(b, "is on " + onName(b.it->Name, a.it->Name));
      }
    }
  }
  return out;
}

}  // namespace tarvo::engine
