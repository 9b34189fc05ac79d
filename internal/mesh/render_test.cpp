/*
 * Renders small meshes and judges the pixels, for the most part by which colours occur and not
 * where. A test passes meshes through render, reduces the image to a set with colorsOf, and looks
 * up a colour that shaded predicts from a base colour and a face's brightness. Facing and
 * ParseColor are tested directly, without an image. The last test also writes PNG files into the
 * build directory and decodes them again to compare them with the renderer's own pixels.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "internal/mesh/lying.h"
#include "internal/mesh/mesh.h"
#include "internal/testkit/testkit.h"

namespace tarvo::mesh {
namespace {

using Colors = std::set<std::tuple<int, int, int, int>>;

Colors colorsOf(const Image& img) {
  Colors out;
  for (int y = 0; y < img.Height; y++) {
    for (int x = 0; x < img.Width; x++) {
      Color c = img.At(x, y);
      out.insert({c.R, c.G, c.B, c.A});
    }
  }
  return out;
}

// The shaded colour of a face whose normal is n, as the renderer computes it.
std::tuple<int, int, int, int> shaded(Color c, double shade) {
  // Each channel is capped at 255 and then cut, not rounded, to a whole number. A channel that is
  // off by one makes the exact lookup in a colour set fail, so this arithmetic has to follow the
  // renderer's.
  return {int(std::min(255.0, c.R * shade)), int(std::min(255.0, c.G * shade)), int(std::min(255.0, c.B * shade)),
          255};
}
// Brightness of a face that looks straight up: its normal is (0, 0, 1), so the dot product with
// light is just light.Z.
const double topShade = 0.38 + 0.62 * light.Z;

// Puts the arguments in the order the tests vary them; zero for w, d and cut means no plate and no
// cut.
Image render(std::vector<Mesh> parts, Color part = {}, std::vector<Color> colors = {}, std::vector<Mesh> hl = {},
             double w = 0, double d = 0, double cut = 0, int size = 128) {
  return Render(parts, size, part, colors, hl, w, d, cut);
}

TEST(Render, EmptyAndSizes) {
  // A size of zero or less falls back to 512, and an image without parts is transparent
  // throughout.
  for (int size : {0, -3}) {
    Image img = render({}, {}, {}, {}, 0, 0, 0, size);
    EXPECT_EQ(img.Width, 512);
    EXPECT_EQ(img.Height, 512);
    EXPECT_EQ(colorsOf(img), (Colors{{0, 0, 0, 0}}));
  }
  // A plate needs both sizes.
  EXPECT_EQ(colorsOf(render({}, {}, {}, {}, 100, 0)), (Colors{{0, 0, 0, 0}}));
  // A triangle seen exactly edge-on draws nothing.
  Vec3 r = Vec3{-view.Y, view.X, 0}.Unit();
  // r is perpendicular to view, and the triangle spans both, so the direction of sight lies in its
  // plane and its projection shrinks to a line.
  Mesh edgeOn;
  edgeOn.Triangles = {Triangle{{0, 0, 0}, view.Mul(10), r.Mul(10)}};
  EXPECT_EQ(colorsOf(render({edgeOn})), (Colors{{0, 0, 0, 0}}));
}

TEST(Render, ColoursAndPlate) {
  Mesh part = Box({40, 40, 0}, {60, 60, 20});
  struct Case {
    const char* name;
    Color part;
    std::vector<Color> perPart;
    // Both colours are given before shading; the loop multiplies them by topShade, as the box top
    // and the plate both face up.
    Color drawn, plate;
  } cases[] = {
      {"black part", {0, 0, 0, 255}, {}, {85, 89, 94, 255}, {213, 216, 220, 255}},
      {"white part", {255, 255, 255, 255}, {}, {255, 255, 255, 255}, {58, 61, 66, 255}},
      {"no colour", {}, {}, {180, 185, 192, 255}, {58, 61, 66, 255}},
      {"own colour over no colour", {}, {{200, 100, 50, 255}}, {200, 100, 50, 255}, {58, 61, 66, 255}},
      {"pure red counts as dark", {}, {{255, 0, 0, 255}}, {187, 89, 94, 255},
       {213, 216, 220, 255}},
      {"own dark colour lightens the plate", {255, 255, 255, 255}, {{0, 0, 40, 255}}, {85, 89, 110, 255},
       {213, 216, 220, 255}},
      {"own colour of alpha 0 falls back", {10, 10, 10, 255}, {{9, 9, 9, 0}}, {89, 93, 98, 255},
       {213, 216, 220, 255}},
  };
  for (const Case& c : cases) {
    Colors got = colorsOf(render({part}, c.part, c.perPart, {}, 100, 100));
    EXPECT_TRUE(got.contains(shaded(c.drawn, topShade))) << c.name;
    EXPECT_TRUE(got.contains(shaded(c.plate, topShade))) << c.name;
    // The background stays transparent.
    EXPECT_TRUE(got.contains({0, 0, 0, 0})) << c.name;
  }
  // Pins the mixing behind the "black part" row: 0.6 is the share of the second colour, and
  // results are rounded, so 142 * 0.6 = 85.2 gives 85 and 148 * 0.6 = 88.8 gives 89.
  EXPECT_EQ(mix({0, 0, 0, 255}, {142, 148, 156, 255}, 0.6), (Color{85, 89, 94, 255}));
}

TEST(Render, ShortColourListUsesThePartColour) {
  // Two boxes but one colour in the list: the first box takes it, the second has no entry and
  // takes the part colour.
  std::vector<Mesh> parts = {Box({0, 0, 0}, {10, 10, 10}), Box({20, 0, 0}, {30, 10, 10})};
  Colors got = colorsOf(render(parts, {50, 100, 200, 255}, {{200, 100, 50, 255}}));
  EXPECT_TRUE(got.contains(shaded({200, 100, 50, 255}, topShade)));
  EXPECT_TRUE(got.contains(shaded({50, 100, 200, 255}, topShade)));
}

TEST(Render, HighlightsAndCut) {
  Mesh part = Box({0, 0, 0}, {10, 10, 10});
  const Color grey{180, 185, 192, 255};
  // Inner surfaces are drawn at a fixed brightness of 0.25, so the grey becomes (45, 46, 48). The
  // check on the uncut box shows that no outer face has this colour by chance, which gives the
  // check after the cut its meaning.
  const auto inside = shaded(grey, 0.25);
  EXPECT_FALSE(colorsOf(render({part})).contains(inside));
  // Cut at 5: the inside shows darker, and the top no longer does.
  Colors cut = colorsOf(render({part}, {}, {}, {}, 0, 0, 5));
  EXPECT_TRUE(cut.contains(inside));
  EXPECT_FALSE(cut.contains(shaded(grey, topShade)));
  // Highlighted triangles are never cut and are drawn in the signal colour.
  Mesh top;
  // Relies on Box keeping its two upward triangles at indices 2 and 3. They are lifted by 0.05 to
  // lie just above the part's own top, and at 10.05 they are well over the cut at 5.
  top.Triangles = {part.Triangles[2], part.Triangles[3]};
  for (Triangle& t : top.Triangles) {
    for (Vec3& p : t) p.Z += 0.05;
  }
  Colors hl = colorsOf(render({part}, {}, {}, {top}, 0, 0, 5));
  EXPECT_TRUE(hl.contains(shaded({255, 106, 19, 255}, topShade)));
}

// The box around the drawn pixels.
std::pair<int, int> extent(const Image& img) {
  // The bounds start inside out, so the first drawn pixel sets all four. An image with nothing
  // drawn gives negative sizes, which cannot pass for a real extent.
  int x0 = img.Width, x1 = -1, y0 = img.Height, y1 = -1;
  for (int y = 0; y < img.Height; y++) {
    for (int x = 0; x < img.Width; x++) {
      if (img.At(x, y).A == 0) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  return {x1 - x0 + 1, y1 - y0 + 1};
}

TEST(Render, LongerExtentFillsNinetyPercent) {
  // A long bar, a tiny pin and a cube away from the origin must all fill 90% of 200 pixels, so
  // neither scale nor position may matter. The tolerance allows for edges that fall between
  // pixels.
  for (Mesh m : {Box({0, 0, 0}, {100, 10, 10}), Box({0, 0, 0}, {0.1, 0.1, 2}), Box({5, 5, 5}, {6, 6, 6})}) {
    auto [w, h] = extent(render({m}, {}, {}, {}, 0, 0, 0, 200));
    EXPECT_NEAR(std::max(w, h), 180, 1.5);
  }
}

TEST(Render, Facing) {
  // The picture's rightward direction in space: horizontal and perpendicular to view.
  const Vec3 R = Vec3{-view.Y, view.X, 0}.Unit();
  struct Case {
    Vec3 facing, side;
  } cases[] = {
      {{0, 0, -1}, {1, 0, 0}}, {{1, 0, 0}, {0, 1, 0}}, {view, {0, 0, 1}}, {view.Mul(-1), {1, 0, 0}},
      {{0.3, -0.2, 0.9}, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    Mesh probe;
    // Corners 1 and 2 carry the two directions as unit vectors from the origin, so the turned
    // triangle shows where Facing sent each of them.
    probe.Triangles = {Triangle{{0, 0, 0}, c.facing.Unit(), c.side.Unit()}};
    Mesh turned = Facing(probe, c.facing, c.side);
    Vec3 f = turned.Triangles[0][1], s = turned.Triangles[0][2];
    EXPECT_NEAR(f.Dot(view), 1, 1e-9);
    // The side, seen on the picture, points right.
    Vec3 flat = s.Sub(view.Mul(s.Dot(view)));
    // A side that ends up along view has no direction on the picture, and there would be nothing
    // to normalise.
    if (flat.Len() > 1e-9) {
      EXPECT_NEAR(flat.Unit().Dot(R), 1, 1e-9);
    }
  }
  // A side along the facing direction: no second turn.
  Mesh probe;
  probe.Triangles = {Triangle{{0, 0, 0}, {0, 0, -1}, {0, 0, -2}}};
  EXPECT_NEAR(Facing(probe, {0, 0, -1}, {0, 0, -1}).Triangles[0][2].Unit().Dot(view), 1, 1e-9);
}

TEST(Render, ParseColor) {
  // Text with a wrong digit count, a non-hex digit or a doubled "#" yields the default Color. A
  // written alpha of 00 comes back as 255, while 80 stays 128.
  struct Case {
    const char* text;
    Color want;
  } cases[] = {
      {"FF8000", {255, 128, 0, 255}}, {"#ff8000ff", {255, 128, 0, 255}}, {"#FF800000", {255, 128, 0, 255}},
      {"#FF800080", {255, 128, 0, 128}}, {"#aBcDeF", {171, 205, 239, 255}}, {"#FF80", {}},
      {"#GG8000", {}}, {"", {}}, {"#", {}}, {"##FF8000", {}}, {"FF8000F", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseColor(c.text), c.want) << c.text;
}

using testkit::readFile;

TEST(Render, PNGPictures) {
  std::filesystem::path dir = std::filesystem::path(TARVO_BINARY_DIR) / "mesh-pictures";
  std::filesystem::create_directories(dir);
  auto gears = LoadNamed("cube_gears.3mf", readFile(std::string(TARVO_TESTDATA) + "/3mf/cube_gears.3mf"));
  auto torus = LoadNamed("torus.3mf", readFile(std::string(TARVO_TESTDATA) + "/3mf/torus.3mf"));
  ASSERT_TRUE(gears && torus);
  Mesh block = Box({0, 0, 0}, {30, 20, 15});
  Mesh hl;
  hl.Triangles = {block.Triangles[2], block.Triangles[3]};
  for (Triangle& t : hl.Triangles) {
    for (Vec3& p : t) p.Z += 0.05;
  }
  struct Picture {
    const char* name;
    std::vector<Mesh> parts;
    Color color;
    std::vector<Mesh> highlights;
    double plate, cut;
  } pictures[] = {
      {"gears-on-plate.png", {gears->OnBed({}, 128, 128)}, ParseColor("#2060d0"), {}, 256, 0},
      {"torus.png", {*torus}, {}, {}, 0, 0},
      {"torus-cut.png", {torus->OnBed({}, 0, 0)}, ParseColor("#000000"), {}, 0, 2},
      {"block-top-highlighted.png", {block}, ParseColor("#ffffff"), {hl}, 0, 0},
      {"block-facing-down.png", {Facing(block, {0, 0, -1}, {1, 0, 0})}, {}, {}, 0, 0},
  };
  for (const Picture& p : pictures) {
    auto png = RenderPNG(p.parts, 384, p.color, {}, p.highlights, p.plate, p.plate, p.cut);
    ASSERT_TRUE(png) << png.error().text();
    std::ofstream(dir / p.name, std::ios::binary) << *png;

    // The PNG holds exactly the rendered pixels.
    png_image pi{};
    // libpng's simplified reader requires the version to be set before the first call.
    pi.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&pi, png->data(), png->size()));
    // Has to come after the header is read, which fills in pi, and before PNG_IMAGE_SIZE, which
    // computes the buffer from it: four bytes a pixel.
    pi.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> pix(PNG_IMAGE_SIZE(pi));
    // A row stride of 0 means tightly packed rows, top row first, the layout the comparison with
    // img.Pix needs.
    ASSERT_TRUE(png_image_finish_read(&pi, nullptr, pix.data(), 0, nullptr));
    EXPECT_EQ(pi.width, 384u);
    Image img = Render(p.parts, 384, p.color, {}, p.highlights, p.plate, p.plate, p.cut);
    EXPECT_EQ(pix, img.Pix) << p.name;
  }
}

}  // namespace
}  // namespace tarvo::mesh
