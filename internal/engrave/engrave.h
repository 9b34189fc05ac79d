// Engraving: the font uids and texts are cut in, the outlines of a text, and the
// triangulation of plane regions that the cut tiles with triangles.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::engrave {

struct Vec2 {
  double X = 0;
  double Y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

// One closed loop of a glyph, without a repeated closing point. Depth counts the other
// loops of the same glyph around it (even: material, odd: hole); Parent is the index in
// TextOutline::Loops of the smallest of them, -1 for none.
struct Loop {
  std::vector<Vec2> Pts;
  int Depth = 0;
  int Parent = -1;
};

// A text's closed outlines in millimetres: X along the text from the first glyph's
// origin, Y up from the first line's baseline. Outer loops run counter-clockwise,
// holes clockwise.
struct TextOutline {
  std::vector<Loop> Loops;
  Vec2 Min;
  Vec2 Max;

  // The sum of the loops' signed areas: holes subtract.
  double Area() const;
};

// Signed shoelace area, positive for counter-clockwise.
double signedArea(const std::vector<Vec2>& pts);

// Where the font comes from: a fixed address, and the SHA-256 of the one file accepted.
// The cache file is named by the address's last path segment.
struct FontSource {
  std::string url;
  std::string digest;  // 64 lower-case hex characters
  std::string userAgent;
  // HTTPS: trust only this PEM file (tests); empty: the system's certificates.
  std::string caFile;
};

// The build's font: Source Code Pro Bold 2.042 as published in the npm package
// source-code-pro 2.42.0 (TTF/SourceCodePro-Bold.ttf).
const FontSource& defaultFontSource();

// The user's cache folder / "glyvern" / "fonts".
base::Result<std::filesystem::path> defaultFontFolder();

// The path of a verified copy of the font, downloaded into folder when missing or wrong;
// an empty folder means defaultFontFolder(). Each download writes its own temporary file
// and renames it into place only after the digest matched, so concurrent fetches in
// several processes never show a part or a wrong file under the cache name.
base::Result<std::filesystem::path> FetchFont(const std::filesystem::path& folder);
base::Result<std::filesystem::path> FetchFont(const std::filesystem::path& folder, const FontSource& src);

// A loaded font, cheap to copy and safe to share between threads.
class Font {
 public:
  // Turns text at the given cap height (mm) into outlines. A line feed starts a new line
  // 1.7 × cap below the previous one.
  base::Result<TextOutline> Outlines(std::string_view text, double cap) const;

  // The cap height in font units (the height of "H").
  double capUnits() const;

  struct Impl;
  explicit Font(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // A glyph's loops in font units (Y up) and its advance.
  base::Result<std::pair<std::vector<std::vector<Vec2>>, double>> glyphLoops(char32_t r) const;

 private:
  std::shared_ptr<Impl> impl_;
};

base::Result<Font> ParseFont(std::string bytes);
base::Result<Font> LoadFont(const std::filesystem::path& path);

// ---- Triangulation of polygons with holes, on point indices ----

using At = std::function<Vec2(int)>;
using Tri = std::array<int, 3>;
using Seg = std::pair<Vec2, Vec2>;

// Joins every hole to the outer ring (anticlockwise; holes clockwise, inside it) by a
// bridge, rightmost hole first, and clips ears off the one ring that results. The
// triangles are anticlockwise triples of the given indices.
base::Result<std::vector<Tri>> triangulateWithHoles(const std::vector<int>& outer,
                                                    const std::vector<std::vector<int>>& holes, const At& at);
base::Result<std::pair<std::vector<int>, Seg>> bridgeHole(const std::vector<int>& ring, const std::vector<int>& hole,
                                                          const std::vector<Seg>& segments, const At& at);
base::Result<std::vector<Tri>> earClip(const std::vector<int>& ring, const At& at);
bool locallyInside(Vec2 prev, Vec2 v, Vec2 next, Vec2 p);
bool visible(const std::vector<Seg>& segments, Vec2 p, Vec2 q);
bool segsTouch(Vec2 p1, Vec2 p2, Vec2 q1, Vec2 q2);

}  // namespace tarvo::engrave
