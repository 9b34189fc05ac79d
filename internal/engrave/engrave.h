// Engraving: the font uids and texts are cut in, the outlines of a text, and the
// triangulation of plane regions that the cut tiles with triangles.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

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

// For a holder that keeps its own copy (the server, a slicing worker): the path of a
// verified copy in folder. One already there is used; else a verified copy in the
// default cache folder (where setup puts one) is copied in, so that a computer without
// internet engraves all the same; only then is the font downloaded into folder.
base::Result<std::filesystem::path> OwnFont(const std::filesystem::path& folder,
                                            const FontSource& src = defaultFontSource());

// A font that could not be had, in a person's words: the folder a verified copy was
// looked for in, the fetch's failure in short ("no such host", "connection refused"),
// and the way out. why, the fetch's own error, stays its cause.
base::Error NoFont(const std::filesystem::path& folder, const FontSource& src, const base::Error& why);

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

// ---- Placement: where on a part a text can be sunk ----

using mesh::Vec3;

// Where and how deep a text is cut: the text's origin (the start of its first baseline)
// on a flat face, its frame (U along the lines, V up the letters, U × V = Normal), its
// letter height, pocket depth and the wall of material behind it.
struct Placement {
  Vec3 Origin;
  Vec3 U;
  Vec3 V;
  Vec3 Normal;
  double CapHeight = 0;
  double Depth = 0;
  double Wall = 0;
  double Width = 0;
  double Height = 0;
  Vec2 Offset;  // the outline's Min corner, in text coordinates
  double Area = 0;
  std::string Note;
  // The mesh triangles of the face; the cut refuses a placement without them.
  std::vector<int> tris;

  // The deepest pocket that leaves enough material behind: max(0, Wall - 0.6).
  double MaxDepth() const;
  // The same place cut depth deep, or a DepthError.
  base::Result<Placement> WithDepth(double depth) const;
  // A rectangular frame of 8 triangles around the text, lifted along the normal, for previews.
  mesh::Mesh Outline(double pad, double lift) const;
};

// A choice of place beyond the list of places.
struct ChoiceError {
  int Choice = 0;
  int Count = 0;
  std::string Error() const;
};

// A pocket depth the place cannot take.
struct DepthError {
  double Depth = 0;
  double Wall = 0;
  std::string Face;
  std::string Error() const;
  double MaxDepth() const { return Wall - 0.6; }
};

base::Error choiceError(int choice, int count);
base::Error depthError(DepthError e);

// The places for text on the mesh (posed as it lies on the plate), best first; limit > 0
// keeps only that many. An empty list without error: the text fits nowhere.
base::Result<std::vector<Placement>> Placements(const mesh::Mesh& m, std::string_view text, const Font* font,
                                                int limit);

// Sinks a placed text into the mesh as a pocket Depth deep: the face's triangles around
// the text are removed and tiled again. Closed wherever the input was. text must be the
// text the placement was made for.
base::Result<mesh::Mesh> Cut(const mesh::Mesh& m, std::string_view text, const Font* font, const Placement& p);

// ---- Checks and marks ----

// A mark's place as it is stored and sent: the lower-left corner of the text's box on
// the face, the direction of the lines, the face's outward normal and the letter height.
// It means something only with the pose of the mesh it was taken on.
struct Frame {
  Vec3 Origin;
  Vec3 U;
  Vec3 Normal;
  double CapHeight = 0;

  // Carried through a pose, as the mesh is.
  Frame Laid(const mesh::Pose& pose) const;
};

Frame FrameOf(const Placement& p);

// One text to cut: at a frame, or at the automatic place Choice (an index into
// Placements); Depth > 0 asks for that pocket depth.
struct Mark {
  std::string Text;
  std::optional<Frame> At;
  int Choice = 0;
  double Depth = 0;
};

// What happened to one mark: its placement when cut, how many automatic places the part
// offered (marks without At), and the first error met.
struct MarkResult {
  engrave::Placement Placement;
  int Choices = 0;
  std::optional<base::Error> Err;
};

// A text that does not fit; the text is Why itself.
struct FitError {
  std::string Why;
  std::string Error() const { return Why; }
};
base::Error fitError(std::string why);

// Not a refusal: the part has no face that takes the text.
extern const base::Error ErrNoFace;  // "no face is big enough"

// A failure that is the person's to mend: a FitError, ChoiceError or DepthError,
// also when wrapped.
bool Refused(const base::Error& err);

base::Status CheckText(std::string_view text);
base::Status CheckSize(double cap);

base::Result<Placement> PlaceAt(const mesh::Mesh& m, std::string_view text, const Font* font, const Frame& frame);
base::Result<Placement> PlaceOn(const mesh::Mesh& m, std::string_view text, const Font* font, Vec3 point,
                                Vec3 normal);
// Cuts the marks with a frame first, then the others, each into the mesh as the marks
// before it left it; one result per mark, in the marks' order.
std::pair<mesh::Mesh, std::vector<MarkResult>> CutMarks(const mesh::Mesh& m, const std::vector<Mark>& marks,
                                                        const Font* font);

// Internal steps, shared with the cut and the checks.

// A rune as %q prints one: 'A', '\t', 'é'.
std::string runeQuote(char32_t r);
struct Facet {
  std::vector<int> tris;
  Vec3 normal;
  double offset = 0;
  double area = 0;
  bool isBed = false;
  std::string label;
};
using Corners = std::array<int, 3>;
std::pair<std::vector<Vec3>, std::vector<Corners>> weld(const std::vector<mesh::Triangle>& tris);
std::vector<Facet> facets(const std::vector<mesh::Triangle>& tris, const std::vector<Vec3>& verts,
                          const std::vector<Corners>& corners, int limit);
std::pair<Vec3, Vec3> faceFrame(Vec3 n);
std::string faceLabel(bool isBed, Vec3 n);
bool pointInTri2(Vec2 p, Vec2 a, Vec2 b, Vec2 c);
bool segIntersectsRect(Vec2 p, Vec2 q, Vec2 min, Vec2 max);
std::pair<bool, double> nearestHit(const mesh::Mesh& m, Vec3 origin, Vec3 dir);
double wallThickness(const mesh::Mesh& m, const Placement& p, const TextOutline& o);
std::vector<Facet> facetsAt(const mesh::Mesh& m, const std::vector<Vec3>& verts, const std::vector<Corners>& corners,
                            Vec3 point, Vec3 normal);
// The face's fit test and the first fitting place on a face (see placement.cpp).
bool fitsOnFace(const std::vector<Vec3>& verts, const std::vector<Corners>& corners, const Facet& f, Vec3 u, Vec3 v,
                double x, double y, double w, double h, double margin);
std::optional<Placement> firstFit(const mesh::Mesh& m, const std::vector<Vec3>& verts,
                                  const std::vector<Corners>& corners, const Facet& f,
                                  const std::array<const TextOutline*, 2>& outlines);
bool pocketIn(const mesh::Mesh& m, Placement& p, const TextOutline& o, const std::string& label);

}  // namespace tarvo::engrave
