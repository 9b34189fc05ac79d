// Cutting one face into triangles in its surface's parameter plane, over the boundary
// vertices it shares with its neighbours: outlines are mapped back to parameters and
// unwrapped across the periods, an outline round the surface is closed at a pole or
// joined to its partner by a bridge, and the flattened outlines are triangulated with
// interior points where the surface curves. One orientation decision per face.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/stepmesh/store.h"
#include "internal/stepmesh/surface.h"

namespace tarvo::stepmesh {

struct UVPoint {
  double u = 0, v = 0;
  uint32_t id = 0;
};

struct Unwrapped {
  std::vector<UVPoint> pts;
  int windU = 0, windV = 0;
};

// What the first look at a face finds that its cut would find again, kept from the one
// for the other and taken once: its outlines in the surface's parameters (a spline's
// found point by point, half the time of some files) by surface, loop and sense, and the
// inside samples of each piece it is cut in by surface, box and outline. A surface is
// the face's own and whether its parameters are swapped (the look and the cut each swap
// them with an object of their own).
struct Looked {
  std::map<std::tuple<const Surface*, bool, uint64_t, int>, Unwrapped> outlines;
  std::map<std::tuple<const Surface*, bool, std::array<double, 4>, uint32_t, size_t>, std::vector<UV>> samples;
};

// At most this many points are added to one face by refining. The faces of real parts
// take a few thousand; a surface whose triangles keep straying however many are added
// (a spline whose weights fold it far from its outline) would otherwise take minutes to
// refuse.
inline constexpr size_t kMaxRefinePoints = 100000;

// x moved by whole periods to lie nearest target (unchanged when not periodic).
double shiftTowards(double x, double target, double period);
// +1 when the u and v derivatives' cross product points along the normal at (u, v).
int handedness(const Surface& s, double u, double v);
// The surface with its parameters swapped, as the cut takes one whose outlines go round
// it along v or that pinches where u ends.
std::unique_ptr<Surface> transposed(const Surface& s);
// The orientation of the surface's parameter frame for a face's outlines.
int leftSign(const Surface& s, const Store& st, const std::vector<std::vector<uint32_t>>& loops);
// One outline in parameters, each point moved by whole periods next to its predecessor;
// e is the face's orientation sign.
// An outline that leaves a pole where it arrived goes once round the pole on the face's
// side; turnBack takes the other way round (for a file whose outline runs against its
// face's sense).
Unwrapped unwrap(const Surface& s, const Store& st, const std::vector<uint32_t>& loop, int e, bool turnBack = false);
// An outline once round the surface, closed down a meridian at the pole (its v) clear of
// the outline and of the face's holes.
std::vector<UVPoint> closeAtPole(const Surface& s, Store& st, const std::vector<UVPoint>& pts, int wind, double pole,
                                 const std::vector<std::vector<UVPoint>>& holes);
// Two outlines round the surface in opposite senses joined into one along a bridge.
std::vector<UVPoint> bridgeLoops(const Surface& s, Store& st, const std::vector<UVPoint>& a, int windA,
                                 const std::vector<UVPoint>& b);
// A face that covers a closed surface whole (a sphere from pole to pole, a torus round
// both ways), as a grid of its parameters with vertices of its own.
void wholeGrid(const Surface& s, Store& st, bool sense);
// Whether a refusal of the first look at a face (Store::look) stands, as the cut would
// give it: the face, or the file, is too large to cut within the tolerance, or its
// outline lands off its surface or crosses itself in every plane it may be cut in.
bool refusedAtLook(std::string_view msg);
// Triangulates one face and emits its triangles. loops: outlines of more than 2 vertex
// indices, closed implicitly; sense: the face's outer side is where the normal points;
// holds: the points of the face's vertex loops, checked to lie on the side of the
// outlines that their orientation keeps (the face is refused where one does not).
void cut(const Surface& s, Store& st, const std::vector<std::vector<uint32_t>>& loops, bool sense,
         const std::vector<Vec3>& holds = {});

}  // namespace tarvo::stepmesh
