// A mesh turned one way, computed once per mesh and rotation, and the turned shapes
// made from it.
#include <cmath>
#include <new>
#include <numbers>

#include "internal/engine/engine.h"
#include "internal/mesh/lying.h"

namespace tarvo::engine {

namespace {

bool finite(const mesh::Quat& q) {
  return std::isfinite(q.X) && std::isfinite(q.Y) && std::isfinite(q.Z) && std::isfinite(q.W);
}

}  // namespace

// The text goes both into the Refused value and into the error's message, so it is copied before
// it is moved. IsRefused finds the value by its type.
base::Error refused(std::string why) {
  Refused r{why};
  return base::Error::typed(std::move(r), std::move(why));
}

bool IsRefused(const base::Error& err) { return base::as<Refused>(err) != nullptr; }

// Width and depth of the axis-aligned box round the hull once turned by yaw degrees: a 10 by 20
// rectangle at 90 gives 20 by 10. Without the empty check the starting infinities would reach the
// result.
std::pair<double, double> lying::footprint(double yaw) const {
  if (hull.empty()) return {0, 0};
  double a = yaw * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const mesh::Point2& p : hull) {
    double x = p.X * c - p.Y * s, y = p.X * s + p.Y * c;
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return {x1 - x0, y1 - y0};
}

base::Result<Lie> lie(const mesh::Mesh& m, mesh::Quat q) {
  TARVO_TRY(mesh::checkExtent(m));
  mesh::Mesh t = m.Rotated(q);
  auto out = std::make_shared<lying>();
  out->hull = t.FootprintHull();
  out->base = TARVO_TRY(nest::BaseOf(t, out->hull));
  if (!t.Triangles.empty()) {
    auto [lo, hi] = t.Bounds();
    out->height = hi.Z - lo.Z;
  }
  out->square = t.SquareYaw() * 180 / std::numbers::pi;
  return Lie(out);
}

// Zero for a part under 40 high or under three times its narrower side, that side counted as at
// least 1; otherwise a tenth of the height, up to 10. A part 60 high on 15 by 30 passes both tests
// (60 >= 45) and gets 6, and tallEdge gives it 15.
double tallRoom(const lying& l) {
  auto [w, d] = l.footprint(l.square);
  if (l.height < 40) return 0;
  if (l.height < 3 * std::max(std::min(w, d), 1.0)) return 0;
  return std::min(10.0, l.height / 10);
}

double tallEdge(const lying& l) { return tallRoom(l) != 0 ? std::min(30.0, l.height * 0.25) : 0; }

// Brings an angle into (-180, 180]. fmod leaves it strictly between -360 and 360, so one step is
// enough: 270 becomes -90, and -180 becomes 180.
double normalYaw(double y) {
  double r = std::fmod(y, 360);
  if (r > 180) return r - 360;
  if (r <= -180) return r + 360;
  return r;
}

double round3(double v) { return std::round(v * 1000) / 1000; }

// Two cells per mm, rounded up: 1.2 gives 3. The 1e-9 keeps rounding noise just above a whole
// number from adding a cell.
int64_t cells(double mm) { return int64_t(std::ceil(2 * mm - 1e-9)); }

Engine::Engine(Meshes meshes) : meshes_(std::move(meshes)) {}

std::shared_ptr<Engine> New(Meshes meshes) { return std::make_shared<Engine>(std::move(meshes)); }

int64_t Engine::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

base::Result<mesh::Mesh> Engine::read(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    reads_++;
  }
  auto m = meshes_(id);
  if (!m) return std::unexpected(base::withCause(base::Error("read the part's mesh: " + m.error().text()), m.error()));
  return m;
}

base::Result<Lie> Engine::lying(const std::string& meshID, mesh::Quat q) {
  lieKey key{meshID, {q.X, q.Y, q.Z, q.W}};
  while (true) {
    std::unique_lock lock(mu_);
    if (auto it = lies_.find(key); it != lies_.end()) return it->second;
    if (auto it = working_.find(key); it != working_.end()) {
      std::shared_future<void> f = it->second;
      lock.unlock();
      // After waking, the loop looks again: if the computation failed, the key is in neither map
      // and a waiter computes it afresh.
      f.wait();
      continue;
    }
    std::promise<void> done;
    working_[key] = done.get_future().share();
    lock.unlock();

    // Whatever happens below, the key leaves working and its waiters wake: a waiter
    // must never wait on a computation that is gone.
    base::Result<Lie> got = base::fail("engine: turning the part failed");
    try {
      // The lambda confines TARVO_TRY's early return, so a failed read still reaches the steps
      // below.
      got = [&]() -> base::Result<Lie> {
        mesh::Mesh m = TARVO_TRY(read(meshID));
        return engine::lie(m, q);
      }();
    } catch (const std::bad_alloc&) {
      got = base::failf("engine: not enough memory to turn the part of mesh {}", meshID);
    }
    lock.lock();
    if (got) {
      if (lies_.size() > maxLies) lies_.clear();
      lies_[key] = *got;
    }
    working_.erase(key);
    lock.unlock();
    // Comes after the erase because a waiter woken sooner could find the finished entry still in
    // working_ and loop on it.
    done.set_value();
    return got;
  }
}

base::Result<Lie> Engine::lieOf(const Item& item) {
  mesh::Quat q;
  if (item.Rotation) {
    if (!finite(*item.Rotation)) return base::failf("engine: the rotation of item {} is not a number", item.ID);
    // Normalizing lets rotations that differ only in length share one cache entry.
    q = item.Rotation->Normalized();
  }
  return lying(item.Mesh, q);
}

base::Result<std::pair<Box, double>> Engine::Footprint(const Item& item) {
  Lie l = TARVO_TRY(lieOf(item));
  if (!item.Place) return std::pair<Box, double>{};
  auto [w, d] = l->footprint(item.Place->Yaw);
  const Place& p = *item.Place;
  return std::pair<Box, double>{Box{p.X, p.Y, p.X + w, p.Y + d}, l->height};
}

// Bases compare by address. The key's shared pointer keeps its base alive, so a cached address
// can't pass to another base.
bool Engine::shapeKey::operator<(const shapeKey& o) const {
  if (base.get() != o.base.get()) return std::less<const nest::Base*>()(base.get(), o.base.get());
  if (yaw != o.yaw) return yaw < o.yaw;
  return pad < o.pad;
}

std::shared_ptr<const nest::Shape> Engine::of(const std::shared_ptr<const nest::Base>& base, int64_t pad,
                                              double yaw) {
  shapeKey key{base, yaw, pad};
  {
    std::lock_guard lock(shapesMu_);
    if (auto it = shapes_.find(key); it != shapes_.end()) return it->second;
  }
  // Built outside the lock, so two threads may both make the same shape; emplace keeps the first.
  auto s = std::make_shared<const nest::Shape>(base->Turned(yaw).Padded(pad));
  std::lock_guard lock(shapesMu_);
  if (shapes_.size() > maxShapes) shapes_.clear();
  shapes_.emplace(std::move(key), s);
  return s;
}

}  // namespace tarvo::engine
