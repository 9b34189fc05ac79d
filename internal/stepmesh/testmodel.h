// Small STEP texts for the reader's tests.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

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

}  // namespace tarvo::stepmesh
