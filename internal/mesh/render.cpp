// A software renderer: a fixed three-quarter view, flat shading, twice-resolution
// sampling reduced by a 2×2 box filter.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/base/text.h"
#include "internal/mesh/big.h"
#include "internal/mesh/lying.h"
#include "internal/mesh/mesh.h"

namespace tarvo::mesh {

namespace {

constexpr Color defaultPart{180, 185, 192, 255};
constexpr Color highlight{255, 106, 19, 255};
constexpr Color darkPlate{58, 61, 66, 255};
constexpr Color lightPlate{213, 216, 220, 255};
constexpr Color lightenTarget{142, 148, 156, 255};

double luminance(Color c) { return 0.299 * c.R + 0.587 * c.G + 0.114 * c.B; }

// Borrows its mesh, so the plate and the caller's meshes must outlive the list of layers.
struct Layer {
  const Mesh* m;
  Color color;
  bool cut;
};

// The picture's rightward and upward directions.
Vec3 rightDir() { return Vec3{-view.Y, view.X, 0}.Unit(); }
// Perpendicular to both the view and the rightward direction. The view vector points towards the
// viewer, so a larger product with it means nearer.
Vec3 upDir() { return view.Cross(rightDir()).Unit(); }

}  // namespace

// t runs from 0 for a to 1 for b, and adding 0.5 rounds to the nearest value. Black mixed 0.6 of
// the way to lightenTarget gives 85, 89, 94. The result is opaque whatever the inputs' alpha.
Color mix(Color a, Color b, double t) {
  auto ch = [t](uint8_t x, uint8_t y) { return uint8_t(int(x + t * (double(y) - double(x)) + 0.5)); };
  return {ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B), 255};
}

// Reads six or eight hex digits with an optional leading #. Any other length, or a character that
// is not a hex digit, gives a default Color.
Color ParseColor(std::string_view s) {
  if (s.starts_with("#")) s.remove_prefix(1);
  if (s.size() != 6 && s.size() != 8) return {};
  uint8_t v[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = base::hexDigit(s[i]), lo = base::hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return {};
    v[i / 2] = uint8_t(hi * 16 + lo);
  }
  // Render takes alpha 0 to mean that no colour was given, so a written alpha of 00 becomes
  // opaque.
  if (v[3] == 0) v[3] = 255;
  return {v[0], v[1], v[2], v[3]};
}

Image Render(std::span<const Mesh> parts, int size, Color partColor, std::span<const Color> colors,
             std::span<const Mesh> highlights, double plateWidth, double plateDepth, double cutHeight) {
  if (size < 1) size = 512;
  Image img;
  img.Width = img.Height = size;
  img.Pix.assign(size_t(size) * size_t(size) * 4, 0);

  // Dark parts are lightened so that their shading shows, over a light plate.
  Color base = partColor.A == 0 ? defaultPart : partColor;
  Color plateColor = darkPlate;
  if (luminance(base) < 80) {
    base = mix(base, lightenTarget, 0.6);
    plateColor = lightPlate;
  }
  std::vector<Color> partColors(parts.size(), base);
  for (size_t i = 0; i < parts.size() && i < colors.size(); i++) {
    Color c = colors[i];
    // Falls back to the colour as passed in, not to base, which may already be lightened and would
    // otherwise be treated twice.
    if (c.A == 0) c = partColor.A == 0 ? defaultPart : partColor;
    if (luminance(c) < 80) {
      c = mix(c, lightenTarget, 0.6);
      // One dark part is enough to switch the plate to its light colour for the whole picture.
      plateColor = lightPlate;
    }
    partColors[i] = c;
  }

  Mesh plate;
  std::vector<Layer> layers;
  if (plateWidth > 0 && plateDepth > 0) {
    // The plate's top is at z 0, where parts stand, and its 1 mm thickness lies below.
    plate = Box({0, 0, -1}, {plateWidth, plateDepth, 0});
    layers.push_back({&plate, plateColor, false});
  }
  for (size_t i = 0; i < parts.size(); i++) layers.push_back({&parts[i], partColors[i], cutHeight > 0});
  for (const Mesh& h : highlights) layers.push_back({&h, highlight, false});

  const Vec3 R = rightDir(), U = upDir(), V = view, L = light;
  constexpr double inf = std::numeric_limits<double>::infinity();
  double r0 = inf, r1 = -inf, u0 = inf, u1 = -inf;
  bool any = false;
  for (const Layer& l : layers) {
    for (const Triangle& t : l.m->Triangles) {
      for (const Vec3& p : t) {
        double r = p.Dot(R), u = p.Dot(U);
        r0 = std::min(r0, r), r1 = std::max(r1, r), u0 = std::min(u0, u), u1 = std::max(u1, u);
        any = true;
      }
    }
  }
  // With nothing to draw the image stays fully transparent.
  if (!any) return img;

  const int S = 2 * size;
  double span = std::max(r1 - r0, u1 - u0);
  if (!(span > 0)) span = 1;
  // The larger extent fills 90% of the picture, leaving 5% on each side. At size 512, S is 1024,
  // and a 100 mm span gives 9.216 samples per mm.
  const double scale = 0.9 * S / span;
  const double midR = (r0 + r1) / 2, midU = (u0 + u1) / 2;
  const size_t cells = size_t(S) * size_t(S);
  std::vector<float> depth;
  big::reserve(depth, cells);
  depth.assign(cells, -std::numeric_limits<float>::infinity());
  std::vector<Color> color;
  big::reserve(color, cells);
  color.assign(cells, Color{});

  for (const Layer& l : layers) {
    for (const Triangle& t : l.m->Triangles) {
      Vec3 n = t.Normal();
      bool facing = n.Dot(V) > 0;
      // Faces turned away are hidden by the front ones, except in a cut part, where the open top
      // shows the inner walls. Those get a flat, dark shade.
      if (!facing && !l.cut) continue;
      // Drops triangles wholly above the cut; those crossing it are trimmed sample by sample
      // below.
      if (l.cut && std::min({t[0].Z, t[1].Z, t[2].Z}) > cutHeight) continue;
      double shade = facing ? 0.38 + 0.62 * std::max(0.0, n.Dot(L)) : 0.25;
      auto ch = [shade](uint8_t c) { return uint8_t(std::min(255.0, c * shade)); };
      Color px{ch(l.color.R), ch(l.color.G), ch(l.color.B), 255};

      double x[3], y[3], d[3];
      bool finite = true;
      for (int k = 0; k < 3; k++) {
        x[k] = (t[k].Dot(R) - midR) * scale + S / 2.0;
        // Rows count downward while U points up, hence the subtraction.
        y[k] = S / 2.0 - (t[k].Dot(U) - midU) * scale;
        d[k] = t[k].Dot(V);
        finite = finite && std::isfinite(x[k]) && std::isfinite(y[k]) && std::isfinite(d[k]);
      }
      // Converting a non-finite value to int below would be undefined.
      if (!finite) continue;
      double A = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
      if (std::abs(A) < 1e-12) continue;
      // Clamped while still a double, so that a far-off coordinate cannot overflow the int.
      auto lowEdge = [](double v) { return int(std::max(0.0, std::floor(v))); };
      auto highEdge = [S](double v) { return int(std::min(std::ceil(v), double(S - 1))); };
      int ylo = lowEdge(std::min({y[0], y[1], y[2]})), yhi = highEdge(std::max({y[0], y[1], y[2]}));
      int xlo = lowEdge(std::min({x[0], x[1], x[2]})), xhi = highEdge(std::max({x[0], x[1], x[2]}));
      for (int row = ylo; row <= yhi; row++) {
        double py = row + 0.5;
        for (int col = xlo; col <= xhi; col++) {
          double pxx = col + 0.5;
          // Dividing by the signed area makes the weights positive inside the triangle for either
          // winding, which the back faces of a cut part need.
          double w0 = ((x[1] - pxx) * (y[2] - py) - (x[2] - pxx) * (y[1] - py)) / A;
          double w1 = ((x[2] - pxx) * (y[0] - py) - (x[0] - pxx) * (y[2] - py)) / A;
          double w2 = 1 - w0 - w1;
          if (w0 < 0 || w1 < 0 || w2 < 0) continue;
          if (l.cut && w0 * t[0].Z + w1 * t[1].Z + w2 * t[2].Z > cutHeight) continue;
          float z = float(w0 * d[0] + w1 * d[1] + w2 * d[2]);
          size_t at = size_t(row) * size_t(S) + size_t(col);
          // At equal depth the earlier layer stays, in the order plate, parts, highlights.
          if (z > depth[at]) {
            depth[at] = z;
            color[at] = px;
          }
        }
      }
    }
  }

  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      unsigned r = 0, g = 0, b = 0, n = 0;
      for (int dy = 0; dy < 2; dy++) {
        for (int dx = 0; dx < 2; dx++) {
          const Color& c = color[size_t(2 * y + dy) * size_t(S) + size_t(2 * x + dx)];
          // Empty samples are left out of the colour average, so outlines do not darken; coverage
          // goes into alpha instead. Two of four samples filled give 2 × 255 / 4 = 127.
          if (c.A == 0) continue;
          r += c.R, g += c.G, b += c.B, n++;
        }
      }
      if (n == 0) continue;
      uint8_t* p = &img.Pix[(size_t(y) * size_t(size) + size_t(x)) * 4];
      p[0] = uint8_t(r / n), p[1] = uint8_t(g / n), p[2] = uint8_t(b / n), p[3] = uint8_t(n * 255 / 4);
    }
  }
  return img;
}

base::Result<std::string> RenderPNG(std::span<const Mesh> parts, int size, Color partColor,
                                    std::span<const Color> colors, std::span<const Mesh> highlights,
                                    double plateWidth, double plateDepth, double cutHeight) {
  Image img = Render(parts, size, partColor, colors, highlights, plateWidth, plateDepth, cutHeight);
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = png_uint_32(img.Width);
  pi.height = png_uint_32(img.Height);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t len = 0;
  // With no buffer libpng only reports the size needed; the second call writes into a string of
  // that length, and the final resize trims it to the bytes written.
  if (!png_image_write_to_memory(&pi, nullptr, &len, 0, img.Pix.data(), 0, nullptr)) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return base::failf("mesh: png: {}", msg);
  }
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &len, 0, img.Pix.data(), 0, nullptr)) {
    std::string msg = pi.message;
    png_image_free(&pi);
    return base::failf("mesh: png: {}", msg);
  }
  out.resize(len);
  return out;
}

// Works in two turns: the first brings the facing direction onto the view, the second spins about
// the view until side points right. The spin leaves the first result in place because its axis is
// the view itself.
Mesh Facing(const Mesh& m, Vec3 facing, Vec3 side) {
  Quat t1 = Turn(facing, view);
  Mesh turned = m.Rotated(t1);
  Vec3 r = t1.Rotate(side);
  Vec3 R = rightDir();
  // The signed angle from the turned side to the picture's right, measured about the view. If side
  // already points right, the cross product is zero, theta is 0 and the quaternion below is the
  // identity.
  double theta = std::atan2(view.Dot(r.Cross(R)), r.Dot(R));
  Quat about{view.X * std::sin(theta / 2), view.Y * std::sin(theta / 2), view.Z * std::sin(theta / 2),
             std::cos(theta / 2)};
  return turned.Rotated(about);
}

}  // namespace tarvo::mesh
