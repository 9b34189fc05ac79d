/*
 * Pins the cleaning rules, the order in which environment variables are consulted, and how the
 * text travels on a context. The first two tests run tables of input and expected text; the others
 * call the functions directly. Each expected value is the exact final string, so changing a limit
 * or label breaks a case here.
 */
#include "internal/addedby/addedby.h"

#include <gtest/gtest.h>

namespace tarvo::addedby {
namespace {

TEST(Clean, Table) {
  const std::string fifty(50, 'w');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ann\t\n  Lee", "Ann Lee"},
      {"  Ann  ", "Ann"},
      {fifty, std::string(40, 'w')},
      {std::string(39, 'x') + " more letters", std::string(39, 'x')},
      {"a\x01" "b", "a b"},
      {"a\u0085b\u00a0c\u3000d", "a b c d"},
      {"a\u0090b", "a b"},  // C1 control
      {"\u00e9" + std::string(45, 'e'), "\u00e9" + std::string(39, 'e')},  // counts code points
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// A blank TARVO_BY falls through to the next source. Flag values match exactly, so "True" yields
// nothing, while a CODEX_ name counts even without "=".
TEST(FromEnv, Table) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{"TARVO_BY=  Ann   Lee "}, "Ann Lee"},
      {{"TARVO_BY=   ", "GITHUB_ACTIONS=true"}, "GitHub Actions"},
      {{"GITHUB_ACTIONS=True"}, ""},
      {{"CLAUDECODE=true"}, ""},
      {{"CLAUDECODE=1"}, "agent"},
      {{"CODEX_HOME="}, "agent"},
      {{"CODEX_HOME"}, "agent"},
      {{"CODEX=1"}, ""},
      {{"TARVO_BY=first", "TARVO_BY=second"}, "second"},
      {{"TARVO_BY=ci bot", "GITHUB_ACTIONS=true"}, "ci bot"},
      {{"PATH=/bin", "HOME=/root"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FromEnv(c.env), c.want) << testing::PrintToString(c.env);
}

TEST(FromRequest, CleansTheHeader) {
  EXPECT_EQ(FromRequest(""), "");
  // Carriage return and line feed fold into one blank, keeping the result on one line.
  EXPECT_EQ(FromRequest(" Ann\r\nX-Evil: 1"), "Ann X-Evil: 1");
}

}  // namespace
}  // namespace tarvo::addedby

namespace tarvo::addedby {
namespace {

TEST(Context, CarriesTheCleanedText) {
  auto bg = base::Context::background();
  EXPECT_EQ(FromContext(bg), "");
  auto ctx = With(bg, "  Ann\tLee ");
  EXPECT_EQ(FromContext(ctx), "Ann Lee");
  // A derived context still finds the text, and a later With on it takes precedence.
  auto [child, cancel] = base::Context::withCancel(ctx);
  EXPECT_EQ(FromContext(child), "Ann Lee");
  EXPECT_EQ(FromContext(With(child, "Bo")), "Bo");
  cancel();
}

}  // namespace
}  // namespace tarvo::addedby
