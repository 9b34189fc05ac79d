// Small closed parts for the tests of lying faces, overhangs and support faces.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "internal/mesh/mesh.h"

namespace tarvo::mesh::testparts {

// Several closed meshes as one soup.
inline Mesh join(std::initializer_list<Mesh> parts) {
  Mesh out;
  for (const Mesh& p : parts) out.Triangles.insert(out.Triangles.end(), p.Triangles.begin(), p.Triangles.end());
  return out;
}

// A convex polygon in the XZ plane (counter-clockwise seen from -Y... any order; it
// is made to face outward) extruded from y 0 to depth.
inline Mesh prism(std::vector<Point2> xz, double depth) {
  // Counter-clockwise in (x, z) seen from -Y means outward normals point away from the centre.
  double area = 0;
  for (size_t i = 0; i < xz.size(); i++) {
    const Point2& a = xz[i];
    const Point2& b = xz[(i + 1) % xz.size()];
    area += a.X * b.Y - b.X * a.Y;
  }
  if (area < 0) std::reverse(xz.begin(), xz.end());
  Mesh m;
  auto P = [&](size_t i, double y) { return Vec3{xz[i % xz.size()].X, y, xz[i % xz.size()].Y}; };
  // Seen from -Y with x right and z up the polygon runs counter-clockwise; that face
  // points to -Y, so its corners go clockwise seen from +Y.
  for (size_t i = 1; i + 1 < xz.size(); i++) {
    m.Triangles.push_back(Triangle{P(0, 0), P(i + 1, 0), P(i, 0)});
    m.Triangles.push_back(Triangle{P(0, depth), P(i, depth), P(i + 1, depth)});
  }
  for (size_t i = 0; i < xz.size(); i++) {
    m.Triangles.push_back(Triangle{P(i, 0), P(i + 1, 0), P(i + 1, depth)});
    m.Triangles.push_back(Triangle{P(i, 0), P(i + 1, depth), P(i, depth)});
  }
  if (m.Volume() < 0) {
    for (Triangle& t : m.Triangles) std::swap(t[1], t[2]);
  }
  return m;
}

// An upright cylinder with its base centred at (cx, cy, 0).
inline Mesh cylinder(double r, double h, int segments, double cx = 0, double cy = 0) {
  Mesh m;
  auto at = [&](int i, double z) {
    double a = 2 * std::numbers::pi * (i % segments) / segments;
    return Vec3{cx + r * std::cos(a), cy + r * std::sin(a), z};
  };
  Vec3 lo{cx, cy, 0}, hi{cx, cy, h};
  for (int i = 0; i < segments; i++) {
    m.Triangles.push_back(Triangle{lo, at(i + 1, 0), at(i, 0)});
    m.Triangles.push_back(Triangle{hi, at(i, h), at(i + 1, h)});
    m.Triangles.push_back(Triangle{at(i, 0), at(i + 1, 0), at(i + 1, h)});
    m.Triangles.push_back(Triangle{at(i, 0), at(i + 1, h), at(i, h)});
  }
  return m;
}

// A torus lying flat, its lowest point at z 0.
inline Mesh torus(double R, double r, int n, int k) {
  Mesh m;
  auto at = [&](int i, int j) {
    double a = 2 * std::numbers::pi * (i % n) / n, b = 2 * std::numbers::pi * (j % k) / k;
    double d = R + r * std::cos(b);
    return Vec3{d * std::cos(a), d * std::sin(a), r + r * std::sin(b)};
  };
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < k; j++) {
      m.Triangles.push_back(Triangle{at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      m.Triangles.push_back(Triangle{at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  }
  if (m.Volume() < 0) {
    for (Triangle& t : m.Triangles) std::swap(t[1], t[2]);
  }
  return m;
}

// An L-bracket: a foot a × w × t and an upright t × w × a.
inline Mesh lBracket(double a, double w, double t) {
  return prism({{0, 0}, {a, 0}, {a, t}, {t, t}, {t, a}, {0, a}}, w);
}

}  // namespace tarvo::mesh::testparts
