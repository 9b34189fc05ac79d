// The camera pictures of a simulated printer: a small software rasteriser that
// draws the printer's surroundings, the bed, the parts cut at the layer printed
// and the head, softened, vignetted, grained and encoded as JPEG.
#include <turbojpeg.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>

#include "internal/demo/demo.h"

namespace tarvo::demo {

using mesh::Vec3;

namespace {

constexpr int kW = 1280, kH = 720;

struct Rgb {
  double r = 0, g = 0, b = 0;
  Rgb mul(double f) const { return {r * f, g * f, b * f}; }
};

struct Camera {
  Vec3 eye, fwd, right, up;
  double focal = 0, cx = 0, cy = 0;
};

// fov is the vertical angle in degrees; dividing by 360 instead of 180 halves it in the same step.
// With h 720 and fov 56 the focal length is 360 / tan(28°), about 677 pixels. The view must not be
// straight up or down, since the cross product with the z axis would be zero and leave no right
// vector.
Camera newCamera(int w, int h, Vec3 eye, Vec3 target, double fov) {
  Camera c;
  c.eye = eye;
  c.fwd = target.Sub(eye).Unit();
  c.right = c.fwd.Cross({0, 0, 1}).Unit();
  c.up = c.right.Cross(c.fwd).Unit();
  c.focal = (h / 2.0) / std::tan(fov * std::numbers::pi / 360);
  c.cx = w / 2.0;
  c.cy = h / 2.0;
  return c;
}

struct Projected {
  double x, y, w;
};

// w is one over the depth along the view axis, not over the distance. It is negative behind the
// camera, which fill tests, and it changes linearly across the screen, so fill may interpolate it.
// Y is subtracted because image rows grow downwards.
Projected project(const Camera& c, Vec3 q) {
  Vec3 d = q.Sub(c.eye);
  double z = d.Dot(c.fwd);
  return {c.cx + c.focal * d.Dot(c.right) / z, c.cy - c.focal * d.Dot(c.up) / z, 1 / z};
}

// Deliberately not of unit length: its part along fwd is 1, so scaling it by a depth gives the
// point at that depth. Canvas::at and onPlane rely on this.
Vec3 ray(const Camera& c, double x, double y) {
  return c.fwd.Add(c.right.Mul((x - c.cx) / c.focal)).Add(c.up.Mul(-(y - c.cy) / c.focal));
}

struct Hit {
  Vec3 p;
  double w = 0;
  bool hit = false;
};

// Where the pixel's ray meets the horizontal plane at z0. Level or rising rays count as misses,
// and so does a plane at or above the eye, where t is not positive. w is in the same units as
// Canvas::depth.
Hit onPlane(const Camera& c, double x, double y, double z0) {
  Vec3 v = ray(c, x, y);
  if (v.Z >= 0) return {};
  double t = (z0 - c.eye.Z) / v.Z;
  return {c.eye.Add(v.Mul(t)), 1 / t, t > 0};
}

struct Light {
  Vec3 pos;
  double reach;
  // Diffuse light that falls off with distance: a surface facing the light gets 1.6 close by and
  // 0.8 at a distance of reach. A surface turned away gets 0. The test on d avoids dividing by
  // zero at the light itself.
  double lit(Vec3 q, Vec3 n) const {
    Vec3 L = pos.Sub(q);
    double d = L.Len();
    if (d != 0) L = L.Mul(1 / d);
    return 1.6 * std::max(0.0, n.Dot(L)) / (1 + d * d / (reach * reach));
  }
};

using Shader = std::function<std::pair<bool, Rgb>(double, double, double)>;

// depth holds one over the distance along the view axis, so larger is nearer and the initial 0 is
// infinitely far. cap marks pixels whose nearest part surface is a back face, which render later
// paints as the cut section.
struct Canvas {
  int w, h;
  Camera cam;
  std::vector<Rgb> pix;
  std::vector<double> depth;
  std::vector<uint8_t> cap;
  Canvas(int w_, int h_, Camera c) : w(w_), h(h_), cam(c), pix(size_t(w_) * h_), depth(size_t(w_) * h_), cap(size_t(w_) * h_) {}

  Vec3 at(double x, double y, double iw) const { return cam.eye.Add(ray(cam, x, y).Mul(1 / iw)); }

  void fill(const Shader& shader, Vec3 a, Vec3 b, Vec3 c) {
    Projected p0 = project(cam, a), p1 = project(cam, b), p2 = project(cam, c);
    // There is no clipping: a triangle with a corner level with or behind the eye is dropped
    // whole.
    if (p0.w <= 0 || p1.w <= 0 || p2.w <= 0) return;
    double area = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
    if (std::abs(area) < 1e-9) return;
    int x0 = std::max(0, static_cast<int>(std::floor(std::min({p0.x, p1.x, p2.x}))));
    int x1 = std::min(w - 1, static_cast<int>(std::ceil(std::max({p0.x, p1.x, p2.x}))));
    int y0 = std::max(0, static_cast<int>(std::floor(std::min({p0.y, p1.y, p2.y}))));
    int y1 = std::min(h - 1, static_cast<int>(std::ceil(std::max({p0.y, p1.y, p2.y}))));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        double px = x + 0.5, py = y + 0.5;
        // Weights of the three corners at the pixel's centre. Dividing by the signed area makes
        // them positive inside the triangle for either winding, so culling is left to the caller.
        double l0 = ((p2.y - py) * (p1.x - px) - (p2.x - px) * (p1.y - py)) / area;
        double l1 = ((p0.y - py) * (p2.x - px) - (p2.y - py) * (p0.x - px)) / area;
        double l2 = 1 - l0 - l1;
        if (l0 < 0 || l1 < 0 || l2 < 0) continue;
        double iw = l0 * p0.w + l1 * p1.w + l2 * p2.w;
        size_t i = size_t(y) * w + x;
        if (iw <= depth[i]) continue;
        auto [draw, col] = shader(px, py, iw);
        // A pixel the shader refuses keeps its old depth as well as its colour, so what lies
        // behind can still be drawn there. The parts' cut depends on this.
        if (!draw) continue;
        pix[i] = col;
        depth[i] = iw;
      }
    }
  }
};

// Smooth value noise from 0 to 1: the lattice corners around the point get hashed values, blended
// with an eased weight so that no cell edges show. It depends on its arguments alone, so the
// plate's texture stays the same from picture to picture.
double noise(uint64_t seed, double x, double y, double scale) {
  double u = x / scale, v = y / scale;
  int64_t i = static_cast<int64_t>(std::floor(u)), j = static_cast<int64_t>(std::floor(v));
  double fx = u - std::floor(u), fy = v - std::floor(v);
  double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  auto value = [seed](int64_t a, int64_t b) {
    uint64_t hv = (static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(b) * 0xC2B2AE3D27D4EB4Full) ^
                  seed;
    hv ^= hv >> 31;
    hv *= 0xBF58476D1CE4E5B9ull;
    hv ^= hv >> 29;
    // The top 53 bits over 2^53, which a double holds exactly, give a value from 0 up to but not
    // including 1.
    return static_cast<double>(hv >> 11) / 9007199254740992.0;
  };
  double top = value(i, j) * (1 - sx) + value(i + 1, j) * sx;
  double bottom = value(i, j + 1) * (1 - sx) + value(i + 1, j + 1) * sx;
  return top * (1 - sy) + bottom * sy;
}

// The plate spans 0 to 256 both ways. Within 4 of an edge it has a plain border, so x = 2 or x =
// 254 gives the border colour.
Rgb plateAt(double x, double y) {
  if (std::min({x, 256 - x, y, 256 - y}) < 4) return {62, 56, 46};
  double f = 0.82 + 0.22 * noise(7, x, y, 1.1) + 0.12 * noise(11, x, y, 9);
  return Rgb{104, 88, 60}.mul(f);
}

Rgb topAt(double x, double y, double z, Rgb c) {
  if (z <= 0.8) return c.mul(0.92);
  double a = std::fmod(std::abs(x + y) / std::sqrt(2.0), 6), b = std::fmod(std::abs(x - y) / std::sqrt(2.0), 6);
  return (a < 0.6 || b < 0.6) ? c.mul(0.9) : c.mul(0.62);
}

bool a1(std::string_view model) { return model == "A1" || model == "A1 mini"; }

// Seeded from the time, so the grain differs between encodings of the same canvas.
base::Result<std::string> encode(const Canvas& c) {
  Pcg rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()), 1);
  std::vector<uint8_t> out(size_t(c.w) * c.h * 3);
  // Coordinates past the border are clamped, so the blur repeats the edge pixels there.
  auto px = [&](int x, int y) -> const Rgb& {
    x = std::clamp(x, 0, c.w - 1);
    y = std::clamp(y, 0, c.h - 1);
    return c.pix[size_t(y) * c.w + x];
  };
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      Rgb m;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          // The nine weights add up to 4 + 4 * 2 + 4 * 1 = 16, which the division below takes out
          // again.
          double wgt = (dx == 0 && dy == 0) ? 4 : (dx == 0 || dy == 0) ? 2 : 1;
          const Rgb& p = px(x + dx, y + dy);
          m.r += p.r * wgt;
          m.g += p.g * wgt;
          m.b += p.b * wgt;
        }
      }
      m = m.mul(1.0 / 16);
      double nx = (x - c.w / 2.0) / (c.w / 2.0), ny = (y - c.h / 2.0) / (c.h / 2.0);
      // Darkens towards the corners, where nx and ny are both about 1 and v falls to 0.72.
      double v = 1 - 0.14 * (nx * nx + ny * ny);
      // One random value serves all three channels, so the grain changes brightness and not hue,
      // by at most 3.5 levels.
      double e = rng.uniform() - 0.5;
      // Converting a double outside the byte's range would be undefined, hence the clamp first.
      auto clampByte = [](double d) { return static_cast<uint8_t>(std::clamp(d, 0.0, 255.0)); };
      uint8_t* o = &out[(size_t(y) * c.w + x) * 3];
      o[0] = clampByte(m.r * v + 7 * e);
      o[1] = clampByte(m.g * v * 1.01 + 7 * e);
      o[2] = clampByte(m.b * v * 0.97 + 7 * e);
    }
  }
  tjhandle h = tjInitCompress();
  if (!h) return base::fail("demo: the JPEG encoder cannot start");
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With jpeg null the library allocates the buffer, which is why tjFree has to release it. The
  // pitch of 0 means tightly packed rows.
  int rc = tjCompress2(h, out.data(), c.w, 0, c.h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0);
  std::string bytes;
  if (rc == 0) bytes.assign(reinterpret_cast<char*>(jpeg), size);
  // The message is copied before tjDestroy, because it belongs to the handle.
  std::string why = rc == 0 ? "" : tjGetErrorStr2(h);
  if (jpeg) tjFree(jpeg);
  tjDestroy(h);
  if (rc != 0) return base::failf("demo: JPEG: {}", why);
  return bytes;
}

}  // namespace

// Picture takes scenes with equal keys as the same picture. The rounding lets tiny changes of the
// head or the cut reuse the last frame.
std::string Scene::key() const {
  std::string headText = head ? fmt::format("{:.0f},{:.0f},{:.1f}", head->X, head->Y, head->Z) : "parked";
  return fmt::format("{}|{:.2f}|{}|{{{} {} {} {}}}", parts.size(), cut, headText, int(color.R), int(color.G), int(color.B), int(color.A));
}

base::Result<std::string> render(const Scene& s) {
  const bool small = a1(s.model);
  Camera cam = small ? newCamera(kW, kH, {-55, 70, 175}, {150, 132, 0}, 56)
                     : newCamera(kW, kH, {18, -22, 205}, {134, 150, 0}, 55);
  Canvas cv(kW, kH, cam);
  for (int y = 0; y < kH; ++y) {
    double t = y / 720.0;
    Rgb top = s.enclosed ? Rgb{34, 35, 38} : Rgb{156, 151, 142};
    Rgb bot = s.enclosed ? Rgb{20, 20, 22} : Rgb{98, 95, 90};
    Rgb c{top.r * (1 - t) + bot.r * t, top.g * (1 - t) + bot.g * t, top.b * (1 - t) + bot.b * t};
    std::fill(cv.pix.begin() + size_t(y) * kW, cv.pix.begin() + size_t(y + 1) * kW, c);
  }
  Light light = s.enclosed ? Light{{60, -30, 300}, 420} : Light{{128, -200, 600}, 900};

  // Draws the faces turned towards the eye or, with inside set, those turned away: the far walls
  // of a room seen from within. Their normals are flipped so that the light falls on the inner
  // side.
  auto box = [&](Vec3 lo, Vec3 hi, Rgb col, double ambient, bool inside) {
    mesh::Mesh b = mesh::Box(lo, hi);
    for (const auto& tri : b.Triangles) {
      Vec3 n = tri.Normal();
      Vec3 c = tri[0].Add(tri[1]).Add(tri[2]).Mul(1.0 / 3);
      bool facing = n.Dot(cam.eye.Sub(c)) > 0;
      if (inside) {
        if (facing) continue;
        n = n.Mul(-1);
      } else if (!facing) {
        continue;
      }
      cv.fill([&, n](double x, double y, double w) { return std::pair{true, col.mul(ambient + light.lit(cv.at(x, y, w), n))}; },
              tri[0], tri[1], tri[2]);
    }
  };

  if (s.enclosed) {
    // The larger printers' eye at (18, -22, 205) lies within this box, so its walls have to be
    // drawn from the inside.
    box({-34, -80, -90}, {290, 300, 330}, {42, 43, 46}, 0.22, true);
  } else {
    box({-40, -30, -70}, {296, 286, -28}, small ? Rgb{205, 206, 208} : Rgb{48, 49, 52}, 0.35, false);
  }
  box({-6, -6, -9}, {262, 262, -1.2}, {26, 26, 28}, 0.3, false);

  // The build plate: its top textured, its edges plain.
  for (const auto& tri : mesh::Box({0, 0, -1.2}, {256, 256, -0.05}).Triangles) {
    Vec3 n = tri.Normal();
    Vec3 c = tri[0].Add(tri[1]).Add(tri[2]).Mul(1.0 / 3);
    if (n.Dot(cam.eye.Sub(c)) <= 0) continue;
    // Tells the sides from the top by the normal; the bottom never gets here, as the eye is above
    // the plate.
    if (n.Z < 0.9) {
      cv.fill([&, n](double x, double y, double w) {
        return std::pair{true, Rgb{40, 38, 34}.mul(0.3 + light.lit(cv.at(x, y, w), n))};
      }, tri[0], tri[1], tri[2]);
    } else {
      // The top face lies at -0.05, so part surfaces at z 0 win the depth test against it. The
      // texture is still looked up on the plane at 0.
      cv.fill([&](double x, double y, double) {
        Hit h = onPlane(cam, x, y, 0);
        if (!h.hit) return std::pair{false, Rgb{}};
        return std::pair{true, plateAt(h.p.X, h.p.Y).mul(light.lit(h.p, {0, 0, 1}) + 0.28)};
      }, tri[0], tri[1], tri[2]);
    }
  }

  Rgb C{double(s.color.R), double(s.color.G), double(s.color.B)};
  // Very dark filament is lifted to a dark grey, as pure black times any light stays black and
  // would show no shape.
  if (0.299 * C.r + 0.587 * C.g + 0.114 * C.b < 40) C = {40, 40, 42};
  for (const auto& part : s.parts) {
    for (const auto& tri : part.Triangles) {
      // A cut of 0 means the whole part. Triangles wholly above the cut are skipped here; those
      // crossing it are trimmed pixel by pixel in the shader.
      if (s.cut > 0 && std::min({tri[0].Z, tri[1].Z, tri[2].Z}) > s.cut) continue;
      Vec3 n = tri.Normal();
      Vec3 c = tri[0].Add(tri[1]).Add(tri[2]).Mul(1.0 / 3);
      bool front = n.Dot(cam.eye.Sub(c)) > 0;
      // Back faces matter just for a cut part, where they are seen through the open top.
      if (!front && s.cut <= 0) continue;
      // Light and highlight are worked out once at the triangle's centre, so each triangle has one
      // flat colour.
      double k = light.lit(c, n) + 0.3;
      double spec = 0;
      if (front) {
        Vec3 V = cam.eye.Sub(c).Unit(), L = light.pos.Sub(c).Unit();
        Vec3 R = n.Mul(2 * n.Dot(L)).Sub(L);
        spec = 60 * std::pow(std::max(0.0, R.Dot(V)), 18);
      }
      Rgb col{k * C.r + spec, k * C.g + spec, k * C.b + spec};
      cv.fill([&, front, col](double x, double y, double w) {
        // The tolerance keeps surfaces lying exactly at the cut from being lost to rounding.
        if (s.cut > 0 && cv.at(x, y, w).Z > s.cut + 0.01) return std::pair{false, Rgb{}};
        size_t i = size_t(y) * kW + size_t(x);
        // Reached after the depth test, so the mark follows the nearest surface: a nearer front
        // face clears what a back face set.
        cv.cap[i] = front ? 0 : 1;
        return std::pair{true, col};
      }, tri[0], tri[1], tri[2]);
    }
  }
  // A marked pixel looks into the open part, so it is painted as the section plane at the cut
  // height. Its depth becomes the plane's, because the head is drawn afterwards and must be hidden
  // or shown against the section, not the inner wall behind it.
  if (s.cut > 0) {
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        size_t i = size_t(y) * kW + x;
        if (!cv.cap[i]) continue;
        Hit h = onPlane(cam, x + 0.5, y + 0.5, s.cut);
        if (!h.hit) continue;
        cv.pix[i] = topAt(h.p.X, h.p.Y, s.cut, C).mul(light.lit(h.p, {0, 0, 1}) + 0.3);
        cv.depth[i] = h.w;
      }
    }
  }
  if (s.head) {
    double x = s.head->X, y = s.head->Y, z = s.head->Z;
    box({x - 2, y - 2, z}, {x + 2, y + 2, z + 4}, {176, 138, 62}, 0.45, false);
    if (small) {
      box({x - 8, y - 18, z + 4}, {x + 26, y + 18, z + 44}, {40, 41, 44}, 0.3, false);
      box({x - 9, y - 15, z + 10}, {x - 8, y + 15, z + 40}, {70, 72, 76}, 0.3, false);
    } else {
      box({x - 18, y - 8, z + 4}, {x + 18, y + 26, z + 44}, {40, 41, 44}, 0.3, false);
      box({x - 15, y - 9, z + 10}, {x + 15, y - 8, z + 40}, {70, 72, 76}, 0.3, false);
      box({-30, y + 10, z + 32}, {286, y + 18, z + 40}, {24, 24, 26}, 0.3, false);
    }
  }
  return encode(cv);
}

// Reads the plate and the print state, so Picture calls it with mu_ held. Without a plate the
// scene has no parts and no head.
Scene Printer::scene(Time t) const {
  Scene s;
  s.model = spec_.Model;
  s.enclosed = enclosed(spec_.Model);
  if (!plate_) return s;
  s.color = plate_->color;
  const int n = plate_->layers();
  // Layers count from 1. Without a recorded height the layers are taken as equally thick: layer 5
  // of 10 on a plate 20 high is at 10.
  auto heightOf = [&](int layer) {
    if (static_cast<int>(plate_->layerZ.size()) >= layer && layer >= 1) return plate_->layerZ[size_t(layer - 1)];
    return plate_->top * layer / n;
  };
  const std::string& g = st_.Gcode;
  if (g == "PREPARE") {
    s.head = mesh::Vec3{128, 128, 6};
  } else if (g == "RUNNING" || g == "PAUSE") {
    // Progress is negative while preparing, and a print paused then also comes here; the clamps
    // show it at layer 1. Otherwise 0.251 of 100 layers gives layer 26.
    double p = std::clamp(progress(t), 0.0, 1.0);
    int L = std::clamp(static_cast<int>(std::ceil(p * n)), 1, n);
    s.parts = plate_->parts;
    s.cut = heightOf(L);
    const auto& part = plate_->parts[size_t(L) % plate_->parts.size()];
    auto [lo, hi] = part.Bounds();
    // Part and position, from 0.3 to 0.7 across it, follow from the layer number alone. The head
    // thus stays put within a layer, and the key with it, so the cached frame is reused.
    double f = 0.3 + 0.4 * std::abs(std::sin(static_cast<double>(L)));
    if (a1(spec_.Model)) {
      s.head = mesh::Vec3{hi.X, lo.Y + f * (hi.Y - lo.Y), s.cut + 0.2};
    } else {
      s.head = mesh::Vec3{lo.X + f * (hi.X - lo.X), hi.Y, s.cut + 0.2};
    }
  } else if (st_.OnPlate) {
    s.parts = plate_->parts;
    // A print that ended early stays cut at the layer it reached; a finished one is shown whole.
    if (st_.Done < 1) s.cut = heightOf(std::clamp(static_cast<int>(std::ceil(st_.Done * n)), 1, n));
  }
  return s;
}

// The lock is held to take the scene and again to store the frame, but not while rendering, so
// commands need not wait for it. Two callers may render at once, and the later one's frame is
// kept. A failed render leaves the cached frame alone.
base::Result<std::string> Printer::Picture() {
  Scene s;
  std::string key;
  {
    std::lock_guard g(mu_);
    const Time now = clock_.Now();
    advance(now);
    s = scene(now);
    key = s.key();
    if (!frameJpeg_.empty() && key == frameKey_) return frameJpeg_;
  }
  auto jpeg = TARVO_TRY(render(s));
  std::lock_guard g(mu_);
  frameKey_ = key;
  frameJpeg_ = jpeg;
  return jpeg;
}

}  // namespace tarvo::demo
