/*
 * Checks the comparison with a table of pairs and with a sort of mixed names.
 */
#include "internal/natural/natural.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarvo::natural {
namespace {

TEST(Compare, Table) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"part2", "part10", -1},
      {"9", "10", -1},
      {"Part", "part", 0},
      {"a01", "a1", 0},
      {"", "a", -1},
      {"", "", 0},
      {"a", "", 1},
      {"a000", "a0", 0},
      {"a2b", "a2a", 1},
      {"x99999999999999999999999", "x100000000000000000000000", -1},  // longer than any integer
      {"\u00c9cole", "\u00e9cole", 0},
      {"a", "B", -1},
      {"ab", "a1", 1},  // 'b' (0x62) after '1' (0x31)
      {"\xff", "\xef\xbf\xbd", 0},  // a byte that does not decode reads as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, as a sort needs a consistent order.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Compare, SortsPlates) {
  std::vector<std::string> v = {"plate 10", "Plate 2", "plate 1", "plate 01b", "plate"};
  // The sort is stable, so names that compare equal would keep their input order. "plate 01b"
  // follows "plate 1" because the numbers tie and it still has a character left.
  std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return Compare(x, y) < 0; });
  EXPECT_EQ(v, (std::vector<std::string>{"plate", "plate 1", "plate 01b", "Plate 2", "plate 10"}));
}

}  // namespace
}  // namespace tarvo::natural
