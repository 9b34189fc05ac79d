/*
 * Checks SideName against a table of plates and sides, and On with a side unset and a side given.
 */
#include "internal/buildplate/buildplate.h"

#include <gtest/gtest.h>

namespace tarvo::buildplate {
namespace {

v1::BuildPlate plate(std::string first, std::string second) {
  v1::BuildPlate p;
  p.set_id("p1");
  p.set_type("Textured PEI Plate");
  p.set_name("A");
  p.set_first_side(first);
  p.set_second_side(second);
  p.set_printer_id("P1");
  // The plate's own side_up is the second side, so the test of On below shows that an unset
  // argument gives the first side regardless of this field.
  p.set_side_up(v1::BUILD_PLATE_SIDE_SECOND);
  return p;
}

TEST(SideName, Table) {
  const auto named = plate("Smooth", "  Rough  ");
  const auto unnamed = plate("", " \t");
  struct Case {
    const v1::BuildPlate* p;
    // Kept as an int so that 3, which is neither of the named sides, can be tried too.
    int side;
    std::string want;
  } cases[] = {
      {&named, 1, "Smooth"},
      {&named, 2, "Rough"},
      {&named, 0, ""},
      {&named, 3, ""},
      {&unnamed, 1, "first side"},
      {&unnamed, 2, "second side"},
      {nullptr, 1, "first side"},
      {nullptr, 2, "second side"},
      {nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    // The side is printed on failure to help find the row.
    EXPECT_EQ(SideName(c.p, static_cast<v1::BuildPlateSide>(c.side)), c.want) << c.side;
  }
}

TEST(On, FirstSideWhenUnsetAndSinceLeftZero) {
  const auto p = plate("Smooth", "Rough");
  auto on = On(p, v1::BUILD_PLATE_SIDE_UNSPECIFIED);
  EXPECT_EQ(on.id(), "p1");
  EXPECT_EQ(on.type(), "Textured PEI Plate");
  EXPECT_EQ(on.name(), "A");
  EXPECT_EQ(on.side(), v1::BUILD_PLATE_SIDE_FIRST);
  EXPECT_EQ(on.side_name(), "Smooth");
  EXPECT_EQ(on.since(), 0);
  auto second = On(p, v1::BUILD_PLATE_SIDE_SECOND);
  EXPECT_EQ(second.side(), v1::BUILD_PLATE_SIDE_SECOND);
  EXPECT_EQ(second.side_name(), "Rough");
}

}  // namespace
}  // namespace tarvo::buildplate
