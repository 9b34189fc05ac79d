// tarvo:// links made from what a person has at hand.
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/cli/shell.h"

namespace tarvo::cli {
namespace {

// Pins down what Link makes of a uid, an Onshape address or a finished tarvo link, with and
// without a part id, and the exact words of its refusals. Each test walks a table through the same
// call, so a new form or limit needs only a new row. Link works on text alone, so no server or app
// is needed.
TEST(Link, Forms) {
  const std::string doc = "0123456789abcdef01234567", ws = "89abcdef0123456789abcdef", el = "fedcba9876543210fedcba98";
  const std::string studio = "/documents/" + doc + "/w/" + ws + "/e/" + el;
  struct Case {
    std::string text, part, want;
  };
  // A uid is trimmed and lowercased, and 64 characters is its longest. A tarvo link passes
  // unchanged apart from the part, which joins with "?" or, when the link has a query already,
  // with "&"; the plus in "B+c_1" is escaped as %2B. Of an Onshape path, whatever follows the last
  // recognised id is dropped.
  const Case cases[] = {
      {"G4291Y", "", "tarvo://uid/g4291y"},
      {"  ab-12  ", "", "tarvo://uid/ab-12"},
      {std::string(64, 'z'), "", "tarvo://uid/" + std::string(64, 'z')},
      {"tarvo://bed/abc", "", "tarvo://bed/abc"},
      {"tarvo://bed/abc", "JHD", "tarvo://bed/abc?part=JHD"},
      {"tarvo://onshape/documents/x?part=A", "B+c_1", "tarvo://onshape/documents/x?part=A&part=B%2Bc_1"},
      {"https://cad.onshape.com" + studio, "", "tarvo://onshape" + studio},
      {"https://cad.onshape.com" + studio + "/more/path?renderMode=0#x", "", "tarvo://onshape" + studio},
      {"https://onshape.com/documents/" + doc, "", "tarvo://onshape/documents/" + doc},
      {"https://cad.onshape.com/documents/" + doc + "/v/" + ws, "JFD", "tarvo://onshape/documents/" + doc + "/v/" + ws + "?part=JFD"},
  };
  for (const auto& c : cases) {
    auto got = Link(c.text, c.part);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Link, Refusals) {
  const std::string doc = "0123456789abcdef01234567";
  struct Case {
    std::string text, part, want;
  };
  // The rows with 65 and 41 characters are one past the limits for a uid and a part id. The
  // uppercased document id is refused because the path pattern takes only lowercase hex, unlike a
  // uid, which is lowercased first.
  const Case cases[] = {
      {std::string(65, 'a'), "", "not an Onshape address, a tarvo link or a uid: \"" + std::string(65, 'a') + "\""},
      {"has_underscore", "", "not an Onshape address, a tarvo link or a uid: \"has_underscore\""},
      {"https://evilonshape.com/documents/" + doc, "",
       "not an Onshape address, a tarvo link or a uid: \"https://evilonshape.com/documents/" + doc + "\""},
      {"https://cad.onshape.com/documents/" + base::toUpper(doc), "",
       "that Onshape address names no document: \"https://cad.onshape.com/documents/" + base::toUpper(doc) + "\""},
      {"https://cad.onshape.com/help", "", "that Onshape address names no document: \"https://cad.onshape.com/help\""},
      {"g4291y", std::string(41, 'p'),
       "not an Onshape part id: \"" + std::string(41, 'p') + "\" (tarvo onshape parts LINK lists them)"},
      {"g4291y", "a/b", "not an Onshape part id: \"a/b\" (tarvo onshape parts LINK lists them)"},
  };
  for (const auto& c : cases) {
    auto got = Link(c.text, c.part);
    // The value is streamed only when the assertion fails, which is when there is one to read.
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tarvo::cli
