/*
 * Runs one sample flag set through its printed help, its defaults, the accepted forms and the
 * errors. Serve defines a flag of each type and keeps the references FlagSet returns, so a test
 * parses a word list and then reads the results as plain members. Its parse captures what goes to
 * the error stream, and the tests compare that text with kUsage. Parsing changes the set, so each
 * word list gets a new Serve.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

// fs has to stay the first member: members are initialised in the order they are declared, and the
// references below are made by calling it. They point at values inside fs, so they hold for as
// long as the Serve does.
struct Serve {
  FlagSet fs{"serve"};
  std::string& data = fs.string("data", "", "the server's data directory");
  std::string& listen = fs.string("listen", "127.0.0.1:7850", "address to listen on");
  std::string& with = fs.string("with-dir", "", "the `dir` to use");
  bool& v = fs.boolean("v", false, "verbose");
  bool& color = fs.boolean("color", true, "colour the output");
  int64_t& n = fs.integer("n", 3, "how many\nat most");
  double& ratio = fs.number("ratio", 0.5, "a ratio");
  std::chrono::nanoseconds& timeout = fs.duration("timeout", 15min, "how long to wait");
  std::chrono::nanoseconds& grace = fs.duration("grace", 0s, "grace period");

  // Parses args, giving the result and what was printed.
  std::pair<ParseResult, std::string> parse(const std::vector<std::string>& args) {
    // FlagSet prints to a FILE*, so a temporary file stands in for stderr and is read back
    // afterwards.
    std::FILE* f = std::tmpfile();
    ParseResult r = fs.parse(args, f);
    std::string out;
    // Going back to the start is also what C requires between writing a stream and reading it.
    std::rewind(f);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return {r, out};
  }
};

// The list is sorted by name, not by order of definition. A default that is empty, false or zero
// is left out, as for data, v and grace. The one-letter switch has its text on the same line after
// a tab, and a newline in a text is indented like the first line, as for n.
constexpr std::string_view kUsage =
    "Usage of serve:\n"
    "  -color\n"
    "    \tcolour the output (default true)\n"
    "  -data string\n"
    "    \tthe server's data directory\n"
    "  -grace duration\n"
    "    \tgrace period\n"
    "  -listen string\n"
    "    \taddress to listen on (default \"127.0.0.1:7850\")\n"
    "  -n int\n"
    "    \thow many\n"
    "    \tat most (default 3)\n"
    "  -ratio float\n"
    "    \ta ratio (default 0.5)\n"
    "  -timeout duration\n"
    "    \thow long to wait (default 15m0s)\n"
    "  -v\tverbose\n"
    "  -with-dir dir\n"
    "    \tthe dir to use\n";

TEST(Flags, UsageAsGoPrintsIt) {
  Serve s;
  EXPECT_EQ(s.fs.usage(), kUsage);
  // In the third list -data takes x before -help ends the parse, and the list printed must still
  // show the original defaults.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-data", "x", "-help", "-v"}}) {
    Serve t;
    auto [r, out] = t.parse(args);
    EXPECT_EQ(r, ParseResult::Help);
    EXPECT_EQ(out, kUsage);
  }
}

TEST(Flags, Defaults) {
  Serve s;
  EXPECT_EQ(s.listen, "127.0.0.1:7850");
  EXPECT_EQ(s.n, 3);
  EXPECT_EQ(s.timeout, 15min);
  EXPECT_TRUE(s.color);
  auto [r, out] = s.parse({});
  EXPECT_EQ(r, ParseResult::Ok);
  EXPECT_EQ(out, "");
  // A flag that holds its default does not count as set.
  EXPECT_FALSE(s.fs.isSet("listen"));
}

TEST(Flags, ParsesAsGo) {
  Serve s;
  // One list mixes one and two dashes, values after '=' and in the next word, a hexadecimal
  // integer (0x10 is 16) and an exponent (1e3 is 1000).
  auto [r, out] = s.parse({"-data", "/srv/x", "-listen=:1", "--n", "0x10", "-v", "--timeout=1h30m", "-ratio", "1e3",
                           "-color=false", "word", "-grace", "5s"});
  ASSERT_EQ(r, ParseResult::Ok) << out;
  EXPECT_EQ(s.data, "/srv/x");
  EXPECT_EQ(s.listen, ":1");
  EXPECT_EQ(s.n, 16);
  EXPECT_TRUE(s.v);
  EXPECT_EQ(s.timeout, 90min);
  EXPECT_EQ(s.ratio, 1000);
  EXPECT_FALSE(s.color);
  // Reading stops at the first word that is not a flag.
  EXPECT_EQ(s.fs.args(), (std::vector<std::string>{"word", "-grace", "5s"}));
  // "-grace" came after "word", so it is left among the rest and the flag keeps its default.
  EXPECT_EQ(s.grace, 0s);
  EXPECT_TRUE(s.fs.isSet("data"));
  EXPECT_TRUE(s.fs.isSet("color"));
  EXPECT_FALSE(s.fs.isSet("grace"));
  EXPECT_FALSE(s.fs.isSet("nope"));
}

TEST(Flags, EdgeCases) {
  // v and data are the values expected after the parse; where a case leaves a flag alone, that is
  // Serve's default.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool v;
    std::string data;
  };
  const Case cases[] = {
      {{"-v", "false"}, {"false"}, true, ""},         // a switch never takes the next word
      {{"-v=false"}, {}, false, ""},
      {{"-v=1", "-data="}, {}, true, ""},
      {{"--", "-v"}, {"-v"}, false, ""},               // "--" ends the flags and is dropped
      {{"-", "-v"}, {"-", "-v"}, false, ""},           // "-" alone is a word
      {{"-data", "-v"}, {}, false, "-v"},              // a value may look like a flag
      {{"-data=a=b"}, {}, false, "a=b"},
      {{"x", "-nope"}, {"x", "-nope"}, false, ""},     // never read past the first word
  };
  for (const auto& c : cases) {
    Serve s;
    auto [r, out] = s.parse(c.args);
    // Names the case by its first word if a check below fails; front() needs args not to be empty,
    // which holds for the whole table.
    SCOPED_TRACE(c.args.front());
    ASSERT_EQ(r, ParseResult::Ok) << out;
    EXPECT_EQ(s.fs.args(), c.rest);
    EXPECT_EQ(s.v, c.v);
    EXPECT_EQ(s.data, c.data);
  }
}

TEST(Flags, BadFlagsPrintTheErrorAndTheList) {
  // The name is reported with one dash and without its value, however it was typed: "--x=1" gives
  // "-x". Twenty nines exceed the int64_t maximum of 9223372036854775807, which is a range error
  // and not a parse error. The duration "5" fails because it has no unit.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -n: value out of range)"},
      {{"-ratio=fast"}, R"(invalid value "fast" for flag -ratio: parse error)"},
      {{"-timeout", "5"}, R"(invalid value "5" for flag -timeout: parse error)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-data"}, "flag needs an argument: -data"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, want] : cases) {
    Serve s;
    auto [r, out] = s.parse(args);
    EXPECT_EQ(r, ParseResult::Bad) << want;
    // The error comes first on its own line, then the full list.
    EXPECT_EQ(out, want + "\n" + std::string(kUsage));
  }
}

}  // namespace
}  // namespace tarvo::base
