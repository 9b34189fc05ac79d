/*
 * Checks both name functions against tables of inputs and expected results, and prints the input
 * of a failing row.
 */
#include "internal/names/names.h"

#include <gtest/gtest.h>

namespace tarvo::names {
namespace {

// "a.3mf.stl" loses one extension only, while "plate.gcode.3mf" loses both parts because they
// count as a single format.
TEST(Bare, CutsOneKnownExtension) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Bracket.STL", "Bracket"},
      {"plate.gcode.3mf", "plate"},
      {"a.3mf.stl", "a.3mf"},
      {"readme", "readme"},
      {"Arm.Step", "Arm"},
      {"x.stp", "x"},
      {"model.GLB", "model"},
      {"archive.zip", "archive.zip"},
      {".stl", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Bare(c.in), c.want) << c.in;
}

// A hyphen without blanks does not separate, so "x-y - z" gives "x-y". In the row of 46 c's, the
// 47th character is the blank, which is dropped before the ellipsis is added.
TEST(Short, CutsAtTheFirstSeparatorAndAtFortyEight) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Bracket B - left.stl", "Bracket B"},
      {"Arm: upper.step", "Arm"},
      {": arm", ": arm"},
      {"x-y - z", "x-y"},
      {"Lid \u2013 top", "Lid"},
      {"Lid \u2014 top - x", "Lid"},
      {"  padded name  .stl", "padded name"},
      {"trailing.stl  ", "trailing.stl"},  // the extension is cut before trimming
      {sixty, std::string(47, 'a') + "\u2026"},
      {std::string(48, 'b'), std::string(48, 'b')},
      // Blanks before the cut go, and characters count as code points.
      {std::string(46, 'c') + " " + "dddd", std::string(46, 'c') + "\u2026"},
      {std::string(48, 'x') + "\u00e9", std::string(47, 'x') + "\u2026"},
      {std::string(47, 'x') + "\u00e9", std::string(47, 'x') + "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Short(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvo::names
