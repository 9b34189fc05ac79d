// The usage text's layout, and what run does before it needs a server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/cli/shell.h"
#include "internal/testkit/testkit.h"

namespace tarvo::cli {
namespace {

// Runs one command with its output caught in memory and returns that text. The status lands in st
// only when a caller passes one; nothing is asserted here, so a failure goes unnoticed otherwise.
std::string runOut(const std::vector<std::string>& words, base::Status* st = nullptr) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  auto r = run("9.9.9-test", words, f);
  // open_memstream settles buf and len only on a flush or close, so the stream is closed before
  // the string is built; the buffer is then ours to free.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  if (st) *st = r;
  return out;
}

TEST(Usage, SynopsesAndTheirExplanationsLineUp) {
  const std::string text = usage();
  ASSERT_TRUE(text.starts_with("tarvo: the print queue, from a shell.\n"));
  std::istringstream in(text);
  int synopses = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_LE(base::runeCount(line), 80u) << line;
    if (line.starts_with("  tarvo ")) {
      ++synopses;
      // Alone on its line, or its explanation starting at the 39th character.
      auto gap = line.find("  ", 2);
      // The search starts at 2 to pass over the indent, so the first double blank after it ends
      // the synopsis. Index 38 is the 39th character; a synopsis must therefore keep to single
      // blanks inside.
      if (gap != std::string::npos) {
        EXPECT_EQ(line.find_first_not_of(' ', gap), 38u) << line;
      }
    } else if (line.starts_with("  ")) {
      // starts_with comes first, so line[38] is read only when the line has at least 38
      // characters.
      EXPECT_TRUE(line.starts_with(std::string(38, ' ')) && line[38] != ' ') << "a continuation: " << line;
    }
  }
  // Without this, a usage text with its indent changed would match no synopsis and pass unchecked.
  EXPECT_GT(synopses, 0);
}

TEST(Run, HelpPrintsTheUsageAndNothingElse) {
  for (auto words : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
    base::Status st;
    EXPECT_EQ(runOut(words, &st), usage());
    EXPECT_TRUE(st);
  }
}

// Help after a command word prints that command's own entries of the usage text,
// wherever -h or --help stands, and runs nothing: no server is asked.
TEST(Run, HelpOfACommandPrintsItsOwnLines) {
  ::setenv("TARVO_SERVER", "http://127.0.0.1:1", 1);
  ::setenv("TARVO_TOKEN", "x", 1);
  // The cut runs from the printers entry up to the filaments entry, so it holds only while
  // filaments comes directly after printers in the usage text.
  const std::string printers = usage().substr(usage().find("  tarvo printers  "),
                                              usage().find("  tarvo filaments") - usage().find("  tarvo printers  "));
  // The words cover a flag standing where --in expects its value, arguments between command words,
  // and resume, whose entry begins with pause.
  struct Case {
    std::vector<std::string> words;
    std::string first, last;  // its first and last lines; every line between is the command's
  } cases[] = {
      {{"printers", "--help"}, "  tarvo printers  ", "prints stay in history.\n"},
      {{"help", "printers", "--json"}, "  tarvo printers  ", "prints stay in history.\n"},
      {{"folder", "new", "-h"}, "  tarvo folder new NAME [--in FOLDER]\n", "Makes a folder.\n"},
      {{"folder", "new", "--in", "-h"}, "  tarvo folder new NAME", "Makes a folder.\n"},
      {{"bed", "b1", "item", "2", "--depth", "9", "--help"}, "  tarvo bed BED item ITEM  ", "takes the paint off.\n"},
      {{"stop", "B1", "--failed", "x", "-h"}, "  tarvo stop PRINTER", "failed, saying why.\n"},
      {{"resume", "-h"}, "  tarvo pause PRINTER", "goes on with it.\n"},
      {{"help", "jog"}, "  tarvo jog PRINTER", "negative goes the other way).\n"},
  };
  for (const auto& c : cases) {
    base::Status st;
    const std::string out = runOut(c.words, &st);
    EXPECT_TRUE(st) << testing::PrintToString(c.words) << (st ? "" : st.error().text());
    EXPECT_TRUE(out.starts_with(c.first)) << testing::PrintToString(c.words) << out;
    EXPECT_TRUE(out.ends_with(c.last)) << testing::PrintToString(c.words) << out;
    // The first and last lines alone would let a long run of entries through; the size bound and
    // the search for one unbroken piece of the usage text narrow that.
    EXPECT_LT(out.size(), usage().size() / 4) << testing::PrintToString(c.words);
    EXPECT_NE(usage().find(out), std::string::npos) << "not lines of the usage text, in order: " << out;
  }
  base::Status st;
  EXPECT_EQ(runOut({"printers", "-h"}, &st), printers);
  EXPECT_EQ(runOut({"help", "frob"}, &st), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no command \"frob\": tarvo help lists them");
}

TEST(Run, CommandsWithoutAServerRunFirst) {
  ::unsetenv("TARVO_SERVER");
  ::setenv("TARVO_TOKEN", "x", 1);
  base::Status st;
  // TARVO_SERVER is unset here, so link succeeds only if it runs before the connection settings
  // are looked at.
  EXPECT_EQ(runOut({"link", "ABC-1", "--json"}, &st), "tarvo://uid/abc-1\n");
  EXPECT_TRUE(st);
  // Any other word needs the connection first, a known one or not.
  runOut({"nosuchword"}, &st);
  ASSERT_FALSE(st);
  // The missing setting is reported ahead of the unknown word; once both variables are set, the
  // same word gets the "no command" error with the version runOut passed in.
  EXPECT_EQ(st.error().text(), "set both TARVO_SERVER and TARVO_TOKEN");
  ::setenv("TARVO_SERVER", "http://127.0.0.1:1", 1);
  runOut({"nosuchword"}, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "no command \"nosuchword\": tarvo help lists them. This is tarvo 9.9.9-test; a newer tarvo may have it "
            "(open the app, Settings, Updates, Update tarvo, then try again)");
  // Words match exactly.
  runOut({"Printers"}, &st);
  EXPECT_TRUE(!st && st.error().text().starts_with("no command \"Printers\"")) << st.error().text();
  ::unsetenv("TARVO_SERVER");
  ::unsetenv("TARVO_TOKEN");
}

}  // namespace
}  // namespace tarvo::cli
