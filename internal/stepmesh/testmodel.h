// Small STEP texts for the reader's tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/stepmesh/geom.h"

namespace tarvo::stepmesh {

inline std::string stepFile(std::string_view data) {
  return "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n" + std::string(data) + "\nENDSEC;\nEND-ISO-10303-21;\n";
}

// A closed cylinder of radius r from z0 to z0 + h, the way CAD writes it: one seam edge
// used both ways by the side face. Entities #b ..; the shell is #b+40. flip: every
// face declares the wrong sense.
inline std::string cylinder(int b, double r, double z0, double h, bool flip) {
  const char* t = flip ? ".F." : ".T.";
  const char* f = flip ? ".T." : ".F.";
  auto n = [&](int i) { return b + i; };
  return fmt::format(
      "#{0}=CARTESIAN_POINT('',(0.,0.,{z0}));\n#{1}=DIRECTION('',(0.,0.,1.));\n#{2}=DIRECTION('',(1.,0.,0.));\n"
      "#{3}=AXIS2_PLACEMENT_3D('',#{0},#{1},#{2});\n#{4}=CARTESIAN_POINT('',(0.,0.,{z1}));\n"
      "#{5}=AXIS2_PLACEMENT_3D('',#{4},#{1},#{2});\n#{6}=CARTESIAN_POINT('',({r},0.,{z0}));\n#{7}=VERTEX_POINT('',#{6});\n"
      "#{8}=CARTESIAN_POINT('',({r},0.,{z1}));\n#{9}=VERTEX_POINT('',#{8});\n#{10}=CIRCLE('',#{3},{r});\n"
      "#{11}=CIRCLE('',#{5},{r});\n#{12}=EDGE_CURVE('',#{7},#{7},#{10},.T.);\n#{13}=EDGE_CURVE('',#{9},#{9},#{11},.T.);\n"
      "#{14}=VECTOR('',#{1},1.);\n#{15}=LINE('',#{6},#{14});\n#{16}=EDGE_CURVE('',#{7},#{9},#{15},.T.);\n"
      "#{17}=CYLINDRICAL_SURFACE('',#{3},{r});\n#{18}=PLANE('',#{3});\n#{19}=PLANE('',#{5});\n"
      "#{20}=ORIENTED_EDGE('',*,*,#{12},.T.);\n#{21}=ORIENTED_EDGE('',*,*,#{16},.T.);\n"
      "#{22}=ORIENTED_EDGE('',*,*,#{13},.F.);\n#{23}=ORIENTED_EDGE('',*,*,#{16},.F.);\n"
      "#{24}=EDGE_LOOP('',(#{20},#{21},#{22},#{23}));\n#{25}=FACE_OUTER_BOUND('',#{24},.T.);\n"
      "#{26}=ADVANCED_FACE('',(#{25}),#{17},{t});\n"
      "#{27}=ORIENTED_EDGE('',*,*,#{12},.F.);\n#{28}=EDGE_LOOP('',(#{27}));\n#{29}=FACE_OUTER_BOUND('',#{28},.T.);\n"
      "#{30}=ADVANCED_FACE('',(#{29}),#{18},{f});\n"
      "#{31}=ORIENTED_EDGE('',*,*,#{13},.T.);\n#{32}=EDGE_LOOP('',(#{31}));\n#{33}=FACE_OUTER_BOUND('',#{32},.T.);\n"
      "#{34}=ADVANCED_FACE('',(#{33}),#{19},{t});\n"
      "#{40}=CLOSED_SHELL('',(#{26},#{30},#{34}));\n",
      n(0), n(1), n(2), n(3), n(4), n(5), n(6), n(7), n(8), n(9), n(10), n(11), n(12), n(13), n(14), n(15), n(16), n(17),
      n(18), n(19), n(20), n(21), n(22), n(23), n(24), n(25), n(26), n(27), n(28), n(29), n(30), n(31), n(32), n(33),
      n(34), n(35), n(36), n(37), n(38), n(39), n(40), fmt::arg("z0", z0), fmt::arg("z1", z0 + h), fmt::arg("r", r),
      fmt::arg("t", t), fmt::arg("f", f));
}

// STEP text for a shape a test makes, written instance by instance: each call adds one
// (or the few it needs) and gives its number. The numbers are exact to the last digit.
class StepText {
 public:
  int add(std::string_view body) {
    text_ += fmt::format("#{}={};\n", ++last_, body);
    return last_;
  }
  static std::string num(double x) { return fmt::format("{:.17g}", x); }
  static std::string refs(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids) out += fmt::format("{}#{}", out.empty() ? "" : ",", id);
    return "(" + out + ")";
  }
  int point(Vec3 p) { return add(fmt::format("CARTESIAN_POINT('',({},{},{}))", num(p.X), num(p.Y), num(p.Z))); }
  int direction(Vec3 d) { return add(fmt::format("DIRECTION('',({},{},{}))", num(d.X), num(d.Y), num(d.Z))); }
  // A frame at o with its z along z and its x along x (x need not be square to z).
  int frame(Vec3 o, Vec3 z, Vec3 x) {
    return add(fmt::format("AXIS2_PLACEMENT_3D('',#{},#{},#{})", point(o), direction(z), direction(x)));
  }
  int vertex(Vec3 p) { return add(fmt::format("VERTEX_POINT('',#{})", point(p))); }
  int circle(int frame, double r) { return add(fmt::format("CIRCLE('',#{},{})", frame, num(r))); }
  int line(Vec3 o, Vec3 d) {
    int v = add(fmt::format("VECTOR('',#{},1.)", direction(d)));
    return add(fmt::format("LINE('',#{},#{})", point(o), v));
  }
  // A B-spline curve through the control points, rational where weights are given.
  int splineCurve(int degree, const std::vector<Vec3>& pts, const std::vector<double>& weights,
                  const std::vector<int>& mults, const std::vector<double>& knots) {
    std::vector<int> ids;
    for (Vec3 p : pts) ids.push_back(point(p));
    std::string knotText = fmt::format("({}),({})", counts(mults), numbers(knots));
    if (weights.empty()) {
      return add(fmt::format("B_SPLINE_CURVE_WITH_KNOTS('',{},{},.UNSPECIFIED.,.F.,.F.,{},.UNSPECIFIED.)", degree,
                             refs(ids), knotText));
    }
    return add(fmt::format("(BOUNDED_CURVE()B_SPLINE_CURVE({},{},.UNSPECIFIED.,.F.,.F.)B_SPLINE_CURVE_WITH_KNOTS({},"
                           ".UNSPECIFIED.)CURVE()GEOMETRIC_REPRESENTATION_ITEM()RATIONAL_B_SPLINE_CURVE(({}))"
                           "REPRESENTATION_ITEM(''))",
                           degree, refs(ids), knotText, numbers(weights)));
  }
  // A rational B-spline surface over a grid of control points, rows along u.
  int splineSurface(int du, int dv, const std::vector<std::vector<Vec3>>& pts,
                    const std::vector<std::vector<double>>& weights, const std::vector<int>& mu,
                    const std::vector<double>& ku, const std::vector<int>& mv, const std::vector<double>& kv) {
    std::string grid, w;
    for (size_t i = 0; i < pts.size(); ++i) {
      std::vector<int> row;
      for (Vec3 p : pts[i]) row.push_back(point(p));
      grid += (i > 0 ? "," : "") + refs(row);
      w += (i > 0 ? ",(" : "(") + numbers(weights[i]) + ")";
    }
    return add(fmt::format("(BOUNDED_SURFACE()B_SPLINE_SURFACE({},{},({}),.UNSPECIFIED.,.F.,.F.,.F.)"
                           "B_SPLINE_SURFACE_WITH_KNOTS(({}),({}),({}),({}),.UNSPECIFIED.)"
                           "GEOMETRIC_REPRESENTATION_ITEM()RATIONAL_B_SPLINE_SURFACE(({}))REPRESENTATION_ITEM('')"
                           "SURFACE())",
                           du, dv, grid, counts(mu), counts(mv), numbers(ku), numbers(kv), w));
  }
  int edge(int from, int to, int curve, bool sense = true) {
    return add(fmt::format("EDGE_CURVE('',#{},#{},#{},{})", from, to, curve, sense ? ".T." : ".F."));
  }
  // A loop of edges, each run forward or against its sense.
  int loop(const std::vector<std::pair<int, bool>>& edges) {
    std::vector<int> ids;
    for (auto [e, forward] : edges) ids.push_back(add(fmt::format("ORIENTED_EDGE('',*,*,#{},{})", e, forward ? ".T." : ".F.")));
    return add(fmt::format("EDGE_LOOP('',{})", refs(ids)));
  }
  int vertexLoop(int vertex) { return add(fmt::format("VERTEX_LOOP('',#{})", vertex)); }
  int face(const std::vector<int>& loops, int surface, bool sense = true) {
    std::vector<int> bounds;
    const char* orientation = hollow ? ".F." : ".T.";
    for (int l : loops) bounds.push_back(add(fmt::format("FACE_BOUND('',#{},{})", l, orientation)));
    return add(fmt::format("ADVANCED_FACE('',{},#{},{})", refs(bounds), surface, sense != hollow ? ".T." : ".F."));
  }
  // Faces from here on are written facing the other way, their bounds run the other way
  // round too: each keeps its place, and a shell of them faces in, as a hollow's does.
  bool hollow = false;
  // The data written so far (stepFile makes it a file).
  const std::string& text() const { return text_; }
  // The data of one solid closed by the faces.
  std::string solid(const std::vector<int>& faces) {
    int shell = add(fmt::format("CLOSED_SHELL('',{})", refs(faces)));
    add(fmt::format("MANIFOLD_SOLID_BREP('',#{})", shell));
    return text_;
  }

 private:
  static std::string counts(const std::vector<int>& xs) {
    std::string out;
    for (int x : xs) out += fmt::format("{}{}", out.empty() ? "" : ",", x);
    return out;
  }
  static std::string numbers(const std::vector<double>& xs) {
    std::string out;
    for (double x : xs) out += (out.empty() ? "" : ",") + num(x);
    return out;
  }
  std::string text_;
  int last_ = 0;
};

}  // namespace tarvo::stepmesh
