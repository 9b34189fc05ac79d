// Triangle meshes in millimetres (Z up, the plate at z 0), the turns and poses that
// place them, their files (STL, OBJ, 3MF) and a small software renderer.
//
// A triangle's outward side is the one from which its corners run counter-clockwise.
// Meshes are values: every operation returns a new mesh and leaves its input alone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::mesh {

struct Vec3 {
  double X = 0, Y = 0, Z = 0;

  Vec3 Add(Vec3 o) const { return {X + o.X, Y + o.Y, Z + o.Z}; }
  Vec3 Sub(Vec3 o) const { return {X - o.X, Y - o.Y, Z - o.Z}; }
  Vec3 Mul(double s) const { return {X * s, Y * s, Z * s}; }
  double Dot(Vec3 o) const { return X * o.X + Y * o.Y + Z * o.Z; }
  Vec3 Cross(Vec3 o) const { return {Y * o.Z - Z * o.Y, Z * o.X - X * o.Z, X * o.Y - Y * o.X}; }
  double Len() const;
  // The zero vector stays as it is.
  Vec3 Unit() const;

  bool operator==(const Vec3&) const = default;
};

// Three corners in order; the normal is (b - a) x (c - a) made unit length.
struct Triangle : std::array<Vec3, 3> {
  Triangle() = default;
  Triangle(Vec3 a, Vec3 b, Vec3 c) : std::array<Vec3, 3>{{a, b, c}} {}

  // The zero vector for a degenerate triangle.
  Vec3 Normal() const;
  double Area() const;
};

struct Info {
  Vec3 Size;
  int64_t Triangles = 0;
  double Volume = 0;  // never negative
  bool Watertight = false;
  bool operator==(const Info&) const = default;
};

// X, Y, Z, W with W the scalar part; the identity is (0, 0, 0, 1).
struct Quat {
  double X = 0, Y = 0, Z = 0, W = 1;

  // Unit length; the identity when shorter than 1e-12.
  Quat Normalized() const;
  // The conjugate made unit length.
  Quat Inverse() const;
  // Does not normalise: callers pass unit quaternions.
  Vec3 Rotate(Vec3 v) const;
  // This turn first, r after it (the product r·q), made unit length.
  Quat Then(Quat r) const;

  bool operator==(const Quat&) const = default;
};

// The unit quaternion of a 3x3 rotation matrix given row by row (p' = M·p).
Quat QuatOf(double m00, double m01, double m02, double m10, double m11, double m12, double m20,
            double m21, double m22);

struct Mesh;

// Turn about the origin, then Move.
struct Pose {
  Quat Turn;
  Vec3 Move;

  Mesh Apply(const Mesh& m) const;
  Vec3 Point(Vec3 p) const;
  Vec3 Direction(Vec3 d) const;
  Pose Inverse() const;
};

struct Point2 {
  double X = 0, Y = 0;
  bool operator==(const Point2&) const = default;
};

// A triangle soup: no shared vertices, no normals, no colour; one contiguous array.
struct Mesh {
  std::vector<Triangle> Triangles;

  // Low and high corner; (+inf...) and (-inf...) for an empty mesh.
  std::pair<Vec3, Vec3> Bounds() const;
  // Signed: positive for a closed mesh whose triangles face outward.
  double Volume() const;
  double SurfaceArea() const;
  mesh::Info Info() const;

  Mesh Rotated(Quat q) const;
  Mesh Translated(Vec3 v) const;

  // Yaw in radians within [-pi/4, pi/4] making the footprint's axis-aligned
  // rectangle smallest; 0 for fewer than three distinct footprint points.
  double SquareYaw() const;
  Mesh Squared() const;
  // Convex hull of the corners' (X, Y), counter-clockwise from the least X.
  std::vector<Point2> FootprintHull() const;

  Pose OnBedPose(Quat q, double x, double y) const;
  Pose AsSuppliedPose(Quat q, double x, double y) const;
  Pose PlacedAtPose(Quat q, double yawDegrees, double x, double y) const;
  Mesh OnBed(Quat q, double x, double y) const;
  Mesh AsSupplied(Quat q, double x, double y) const;
  Mesh PlacedAt(Quat q, double yawDegrees, double x, double y) const;
};

// A closed box of 12 triangles from low to high, facing outward when low < high.
Mesh Box(Vec3 low, Vec3 high);

// Internal steps, exposed for the packages built on this one and for tests.
bool watertight(const Mesh& m);
Quat squareTurn(const Mesh& m);
Pose centredOn(const Mesh& turned, Quat turn, double x, double y);

// Fixed at start-up.
extern const std::map<std::string, double, std::less<>> units;  // millimetres per 3MF unit
// Constants, so that other start-up values may use them in any order.
inline constexpr Vec3 view{-11 / 28.460498941515414, -20 / 28.460498941515414,
                           17 / 28.460498941515414};  // (-11, -20, 17)/√810: toward the eye
inline constexpr Vec3 light{-3 / 5.385164807134504, -2 / 5.385164807134504,
                            4 / 5.385164807134504};  // (-3, -2, 4)/√29: toward the light
inline constexpr double overhangCos = -0.7071684852014807;  // -cos(44.995°)

// ---- Files -------------------------------------------------------------------------

// Limits of every reader.
inline constexpr int64_t maxTriangles = 50'000'000;
inline constexpr int64_t maxVertices = 3 * maxTriangles;
inline constexpr size_t maxLine = 1 << 20;

// Reads a mesh, choosing the reader by the name's extension (.stl, .obj, .3mf).
base::Result<Mesh> LoadNamed(std::string_view name, std::string_view bytes);
// Whether the name is a kind of file that must be turned into a mesh elsewhere first.
bool Converted(std::string_view name);
// Binary or ASCII STL.
base::Result<Mesh> Load(std::string_view bytes);
base::Result<Mesh> LoadOBJ(std::string_view bytes);

// Where WriteBinary puts its bytes: one call with the whole file.
using Sink = std::function<base::Status(std::string_view)>;
// Binary STL: the 80-byte header "tarvo" and zeros, the count, 50 bytes per triangle.
base::Status WriteBinary(const Mesh& m, const Sink& sink);
// The same bytes in pieces of about chunkBytes, so that a large mesh is never held
// twice over.
base::Status WriteBinaryChunked(const Mesh& m, const Sink& sink, size_t chunkBytes = size_t(1) << 20);

base::Result<Mesh> parseBinary(std::string_view bytes, uint32_t n);
base::Result<Mesh> parseASCII(std::string_view bytes);

// ---- 3MF ---------------------------------------------------------------------------

// Twelve numbers in 3MF order (row vectors: p' = p·M, the last row the translation).
struct Matrix {
  std::array<double, 12> M{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

  Vec3 Apply(Vec3 p) const;
  Vec3 Move() const { return {M[9], M[10], M[11]}; }
  // This first, b after it.
  Matrix Then(const Matrix& b) const;
  bool operator==(const Matrix&) const = default;
};

struct Volume3MF {
  std::string ID;
  mesh::Mesh Mesh;
  // One raw "paint_supports" value per triangle; null when nothing is painted.
  // Shared with every other volume of the same object.
  std::shared_ptr<const std::vector<std::string>> Paint;
  bool Shape = false;  // not a normal part (modifier, negative volume, ...)
};

struct Item3MF {
  std::string Object;
  std::string Name;
  Matrix Transform;
  std::vector<Volume3MF> Volumes;
};

base::Result<std::vector<Item3MF>> Read3MF(std::string_view bytes);
// One placed mesh per build item holding a normal part.
base::Result<std::vector<Mesh>> Load3MF(std::string_view bytes);
// The same meshes joined into one, built without holding them apart as well.
base::Result<Mesh> Load3MFJoined(std::string_view bytes);
// Read3MF keeping at most that many triangles before the build says which objects it
// uses (more are read again, for the used objects only); for tests.
base::Result<std::vector<Item3MF>> read3MFKeeping(std::string_view bytes, int64_t keptUnseen);
// Read3MF with every element of the model parts read by expat; for tests, which hold
// the usual reading to the same results.
base::Result<std::vector<Item3MF>> read3MFByExpat(std::string_view bytes);
// Escapes raw double quotes inside single-line metadata values.
std::string EscapeConfigValues(std::string_view text);
base::Result<Matrix> parseMatrix(std::string_view text);

// ---- Pictures ------------------------------------------------------------------------

// Non-premultiplied 8-bit RGBA.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

struct Image {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Pix;  // RGBA rows, top first

  Color At(int x, int y) const {
    const uint8_t* p = &Pix[(size_t(y) * size_t(Width) + size_t(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// A size × size picture (512 when size < 1) of the parts from a fixed three-quarter
// view; partColor alpha 0 means no colour given; plate drawn when both sizes > 0;
// parts cut at cutHeight when it is > 0.
Image Render(std::span<const Mesh> parts, int size, Color partColor, std::span<const Color> colors,
             std::span<const Mesh> highlights, double plateWidth, double plateDepth, double cutHeight);
base::Result<std::string> RenderPNG(std::span<const Mesh> parts, int size, Color partColor,
                                    std::span<const Color> colors, std::span<const Mesh> highlights,
                                    double plateWidth, double plateDepth, double cutHeight);
// Turns m so that facing points at the eye and side, once turned, points right.
Mesh Facing(const Mesh& m, Vec3 facing, Vec3 side);
// "#RRGGBB" or "#RRGGBBAA", "#" optional; anything else is the all-zero colour.
Color ParseColor(std::string_view text);
Color mix(Color a, Color b, double t);

}  // namespace tarvo::mesh
