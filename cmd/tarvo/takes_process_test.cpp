// What a coding agent types into the shell: one of a command's flags written with one
// dash, or a word a command does not take, is refused before any server is asked, with
// nothing on standard output.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cmd/tarvo/shell_process.h"
#include "internal/testkit/testkit.h"

namespace tarvo {
namespace {

TEST(ShellTakes, WhatACommandDoesNotTakeIsRefusedBeforeAnyServer) {
  testkit::TempDir dir;
  testkit::ProcessOptions o;
  // No way to a server at all: a refusal here comes before the connection is looked for.
  o.env = {{"HOME", dir.path().string()}};
  o.unset = testkit::outside();
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"printers", "-json"}, "tarvo printers has no flag -json: it has --json; tarvo help lists what it takes"},
      {{"clear", "Sim 1", "-not"}, "tarvo clear has no flag -not: it has --not; tarvo help lists what it takes"},
      {{"printers", "extra", "words"}, "tarvo printers [WORD] has no word \"words\": tarvo help lists what it takes"},
      {{"history", "--limt", "2"}, "tarvo history has no flag --limt: it has --limit; tarvo help lists what it takes"},
      {{"clear", "Sim 1", "not"}, "tarvo clear PRINTER has no word \"not\": tarvo help lists what it takes"},
      {{"jog", "Sim 1", "X", "-0.5", "more"},
       "tarvo jog PRINTER AXIS MM has no word \"more\": tarvo help lists what it takes"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = testkit::runProcess(argv, o);
    const std::string line = fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, "tarvo: " + c.err + "\n") << line;
  }
  // What it takes goes on to the connection, which is missing here: a word of the
  // listings, and names that begin with a dash.
  for (std::vector<std::string> words : {std::vector<std::string>{"printers", "--json"},
                                         {"printers", "all"},
                                         {"buildplates", "list"},
                                         {"printers", "-x"},
                                         {"folder", "new", "-Drafts"},
                                         {"bed", "new", "-odd.stl"},
                                         {"bed", "b1", "tag", "add", "-urgent"},
                                         {"jog", "Sim 1", "X", "-0.5"},
                                         {"log", "Sim 1", "--before", "-x"}}) {
    words.insert(words.begin(), testkit::tarvoBin());
    auto r = testkit::runProcess(words, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarvo: sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN\n") << words[1];
  }
}

}  // namespace
}  // namespace tarvo
