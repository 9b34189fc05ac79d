// The program as a process: the first word's dispatch, exit statuses and the fixed texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <sstream>

#include "internal/testkit/testkit.h"

namespace {

using tarvo::testkit::ProcessOptions;
using tarvo::testkit::ProcessResult;
using tarvo::testkit::runProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the built program with args as its command line and returns its status and both output
// streams. The two asset variables are unset for the child, added to whatever the caller unsets,
// so that a byte store configured in the tester's own environment cannot change what serve
// answers.
ProcessResult tarvo(std::vector<std::string> args, ProcessOptions opts = {}) {
  args.insert(args.begin(), tarvo::testkit::tarvoBin());
  opts.unset.insert(opts.unset.end(), {"TARVO_ASSETS_URL", "TARVO_ASSETS_KEY"});
  return runProcess(args, opts);
}

// An empty command line reaches the branch of run that writes the shell's help to standard error
// and returns 2 without going through finish.
TEST(Entry, NoArgumentsPrintsHelpOnStandardErrorWithStatusTwo) {
  auto r = tarvo({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("tarvo: the print queue, from a shell.\n"));
  // main adds one newline after the help text, so the blank line expected here also needs that
  // text to end with a newline of its own.
  EXPECT_THAT(r.err, ::testing::EndsWith("\n\nRunning the server and agents: tarvo admin\n"));
}

TEST(Entry, VersionIsReleaseAndRevision) {
  auto r = tarvo({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(RE2::FullMatch(r.out, R"(\d+\.\d+\.\d+-([0-9a-f]{7}|unknown)\n)")) << r.out;
  // With -json (or --json) the same text as JSON, indented as the shell's --json.
  for (const char* flag : {"-json", "--json"}) {
    auto j = tarvo({"version", flag});
    EXPECT_EQ(j.status, 0) << j.err;
    // The plain output ends with a newline that is not part of the version: "1.2.3-unknown\n" must
    // appear in the JSON as "1.2.3-unknown".
    EXPECT_EQ(j.out, "{\n  \"version\": \"" + r.out.substr(0, r.out.size() - 1) + "\"\n}\n");
  }
  auto bad = tarvo({"version", "--jsno"});
  EXPECT_EQ(bad.status, 2);
  // The flag was given with two hyphens, but the message names it with one. Its status 2 is the
  // ExitStatus that parseFlags returns for a bad flag, to which finish adds no line.
  EXPECT_THAT(bad.err, HasSubstr("flag provided but not defined: -jsno"));
  EXPECT_EQ(bad.out, "");
}

// What the run modes' usage says is not in this build is not, and everything else it
// lists answers its flags (-h), or does its whole job.
TEST(Entry, AdminSaysNotBuiltOfWhatIsNotBuiltAlone) {
  // Maps the start of a synopsis to arguments that try that mode without leaving it running. The
  // search below does not stop at its first match, so no key may be another key followed by a
  // space and more. service is tried with install itself, not -h.
  const std::map<std::string, std::vector<std::string>> runs = {
      {"tarvo host", {"host", "-h"}},
      {"tarvo serve", {"serve", "-h"}},
      {"tarvo agent -config", {"agent", "-h"}},
      {"tarvo agent -onshape", {"agent", "-onshape", "-h"}},
      {"tarvo cloud", {"cloud", "-h"}},
      {"tarvo client enroll", {"client", "enroll", "-h"}},
      {"tarvo client run", {"client", "run", "-h"}},
      {"tarvo service", {"service", "install"}},
      {"tarvo demo", {"demo", "-h"}},
      {"tarvo token mint", {"token", "mint", "-h"}},
      {"tarvo token list", {"token", "list", "-h"}},
      {"tarvo token revoke", {"token", "revoke", "-h"}},
      {"tarvo check-colors", {"check-colors", "-h"}},
      {"tarvo version", {"version"}},
  };
  auto admin = tarvo({"admin"});
  ASSERT_EQ(admin.status, 0);
  // Each entry: its synopsis lines, then the lines that explain them.
  struct Entry {
    std::vector<std::string> synopses;
    std::string text;
  };
  std::vector<Entry> entries;
  std::istringstream in(admin.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  tarvo ")) {
      // A synopsis opens a new entry only when the last one already has its explanation; synopsis
      // lines that follow each other directly share one entry and the text after them.
      if (entries.empty() || !entries.back().text.empty()) entries.emplace_back();
      entries.back().synopses.push_back(line.substr(2));
    } else if (line.starts_with("      ") && !entries.empty()) {
      // One of the six leading spaces is kept, so that joined lines stay apart: "      Not in" and
      // "      this build" give " Not in this build", which the search below still finds.
      entries.back().text += line.substr(5);
    }
  }
  ASSERT_FALSE(entries.empty()) << admin.out;
  size_t checked = 0;
  for (const auto& e : entries) {
    const bool saysNotBuilt = e.text.find("Not in this build") != std::string::npos;
    for (const auto& synopsis : e.synopses) {
      SCOPED_TRACE(synopsis);
      const std::vector<std::string>* run = nullptr;
      for (const auto& [start, words] : runs) {
        // The space after start demands a whole word: "tarvo host -data DIR" belongs to "tarvo
        // host", while "tarvo hosts" would not.
        if (synopsis == start || synopsis.starts_with(start + " ")) run = &words;
      }
      // Must end the test here, since run is dereferenced on the next line.
      ASSERT_NE(run, nullptr) << "a mode this test does not know how to run";
      auto r = tarvo(*run);
      // Holds both ways: a mode that fails must be described as not built, and one described so
      // must fail.
      EXPECT_EQ(r.status != 0, saysNotBuilt) << r.out << r.err;
      ++checked;
    }
  }
  // Every synopsis found a run above, so a differing count means that the usage lost a line, or
  // that two lines share one run.
  EXPECT_EQ(checked, runs.size());
}

TEST(Entry, AdminPrintsEveryRunMode) {
  auto r = tarvo({"admin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* form : {"tarvo host -data DIR [-listen ADDR] [-with-app]", "tarvo serve -data DIR -listen ADDR [-blobs DIR]",
                           "tarvo agent -config FILE", "tarvo agent -onshape", "tarvo cloud -data DIR [-listen ADDR]",
                           "tarvo client enroll -data DIR", "tarvo client run -data DIR", "tarvo service install | uninstall",
                           "tarvo demo -data DIR", "tarvo token mint NAME app|agent -data DIR", "tarvo token list -data DIR",
                           "tarvo token revoke NAME -data DIR", "tarvo check-colors -data DIR", "tarvo version",
                           "tarvo help"}) {
    EXPECT_THAT(r.out, HasSubstr(form));
  }
}

TEST(Entry, FailuresAndTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error
  };
  // Only the sentence up to the download address is compared, because the address is a build-time
  // constant; the check further down covers the closing bracket.
  const std::string serviceSentence =
      "tarvo: tarvo runs as a service on Linux; on a Mac or Windows, the app runs it from sign-in (download it from ";
  const Case cases[] = {
      {{"service"}, 1, "tarvo: service needs install or uninstall\n"},
      {{"service", "start"}, 1, "tarvo: service needs install or uninstall\n"},
      {{"serve"}, 1, "tarvo: serve needs -data\n"},
      {{"serve", "--listen=127.0.0.1:1"}, 1, "tarvo: serve needs -data\n"},
      {{"agent"}, 1, "tarvo: agent needs -config, or -onshape\n"},
      {{"host"}, 1, "tarvo: host needs -data\n"},
      {{"check-colors"}, 1, "tarvo: check-colors needs -data\n"},
  };
  // Standard error is compared whole, so a usage list or a log line printed beside the sentence
  // fails the case too. The messages name args[0], so no row may be empty.
  for (const auto& c : cases) {
    auto r = tarvo(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  for (const char* word : {"install", "uninstall"}) {
    auto r = tarvo({"service", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, StartsWith(serviceSentence));
    EXPECT_THAT(r.err, ::testing::EndsWith(")\n"));
  }
}

TEST(Entry, ServeNeedsAByteStoreBeforeAnythingElse) {
  tarvo::testkit::TempDir dir;
  // With -blobs absent and both variables unset by the helper, serve has no byte store to choose.
  // -data is given so that the earlier refusal, "serve needs -data", does not answer instead.
  auto r = tarvo({"serve", "-data", (dir / "d").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvo: serve needs -blobs, or TARVO_ASSETS_URL and TARVO_ASSETS_KEY\n");
}

TEST(Entry, ModeFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inErr;
  };
  const Case cases[] = {
      {{"serve", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"serve", "--data"}, 2, "flag needs an argument: -data"},
      {{"agent", "-onshape=maybe"}, 2, "invalid boolean value \"maybe\" for -onshape"},
      {{"serve", "-h"}, 0, "Usage of serve:"},
      {{"agent", "-help"}, 0, "-config string"},
  };
  // Asking for help succeeds with status 0, yet its flag list is expected on standard error like
  // the complaints, leaving standard output empty. Each row needs a second argument, which the
  // messages print.
  for (const auto& c : cases) {
    auto r = tarvo(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_THAT(r.err, HasSubstr(c.inErr)) << c.args[1];
    EXPECT_EQ(r.out, "");
  }
}

TEST(Entry, OtherWordsGoToTheShellClient) {
  auto help = tarvo({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("tarvo: the print queue, from a shell.\n"));
  EXPECT_THAT(help.out, ::testing::Not(HasSubstr("tarvo admin")));

  // One slash after the colon is no extension origin but a shell word (known once a
  // way to a server is set, which no unknown word calls).
  ProcessOptions server;
  server.env = {{"TARVO_SERVER", "http://127.0.0.1:1"}, {"TARVO_TOKEN", "t"}};
  auto word = tarvo({"chrome-extension:/abc"}, server);
  EXPECT_EQ(word.status, 1);
  EXPECT_THAT(word.err, StartsWith("tarvo: no command \"chrome-extension:/abc\": tarvo help lists them. This is tarvo "));

  // The extension's host: the browser closing its side at once ends it quietly; a
  // frame cut inside its length ends it with the failure after "tarvo:".
  auto host = tarvo({"chrome-extension://abcdefgh/"});
  EXPECT_EQ(host.status, 0) << host.err;
  EXPECT_EQ(host.out, "");
  ProcessOptions cut;
  // The explicit size keeps the zero byte, at which a plain C string would end. A native messaging
  // frame starts with a four-byte length, so the input stops halfway through it.
  cut.input = std::string("\x05\x00", 2);
  auto broken = tarvo({"chrome-extension://abcdefgh/"}, cut);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "tarvo: unexpected EOF\n");
}

}  // namespace
