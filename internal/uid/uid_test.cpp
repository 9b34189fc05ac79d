/*
 * Checks ID and New by drawing many values and looking at length, alphabet and spread, since a
 * single draw would prove little.
 */
#include "internal/uid/uid.h"

#include <gtest/gtest.h>

#include <set>

namespace tarvo::uid {
namespace {

TEST(ID, TwelveLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string id = ID();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(New, NeverAllDigitsAndEveryCharacterEverywhere) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::set<char> at[6];
  // About 1 in 2200 raw draws, (10/36)^6, is all digits, so 20000 uids should pass some nine
  // redraws; each character is expected about 555 times per position.
  for (int i = 0; i < 20000; i++) {
    std::string u = New();
    ASSERT_EQ(u.size(), 6u);
    ASSERT_EQ(u.find_first_not_of(alphabet), std::string::npos) << u;
    ASSERT_NE(u.find_first_not_of("0123456789"), std::string::npos) << u;
    for (int p = 0; p < 6; p++) at[p].insert(u[p]);
  }
  for (int p = 0; p < 6; p++) EXPECT_EQ(at[p].size(), 36u) << "position " << p;
}

}  // namespace
}  // namespace tarvo::uid
