// The command line's parser and readers, and the output words every command uses.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <utility>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/cli.h"
#include "internal/cli/shell.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

using Flags = std::map<std::string, std::vector<std::string>, std::less<>>;

TEST(Parse, WordsAndFlags) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> words;
    Flags flags;
    bool help = false;
  };
  const Case cases[] = {
      {{"a", "--copies", "3", "b"}, {"a", "b"}, {{"copies", {"3"}}}},
      {{"--copies=3", "--copies", "5"}, {}, {{"copies", {"3", "5"}}}},
      {{"--tag", "x", "--tag=y"}, {}, {{"tag", {"x", "y"}}}},
      // A valued flag takes the next word whatever it is; a boolean one never does.
      {{"--name", "--orient"}, {}, {{"name", {"--orient"}}}},
      {{"--orient", "word"}, {"word"}, {{"orient", {""}}}},
      {{"--json=false", "--json"}, {}, {{"json", {"false", ""}}}},
      // Only "=" splits, at its first place.
      {{"--note=a=b"}, {}, {{"note", {"a=b"}}}},
      // Given last without a value, a valued flag has the empty value.
      {{"x", "--copies"}, {"x"}, {{"copies", {""}}}},
      // A single dash and one character are positional.
      {{"-x", "-", "-7"}, {"-x", "-", "-7"}, {}},
      {{"--=v"}, {}, {{"", {"v"}}}},
      // -h and --help anywhere ask for help, where a value would be too.
      {{"new", "-h"}, {"new"}, {}, true},
      {{"--help", "x"}, {"x"}, {}, true},
      {{"--help=yes"}, {}, {}, true},
      {{"rename", "--name", "-h"}, {"rename"}, {}, true},
      // "--" ends the flags: every word after it is a word as typed, "-h" too.
      {{"new", "--", "-h", "--json", "--"}, {"new", "-h", "--json", "--"}, {}},
      {{"--tag", "--", "x"}, {"x"}, {{"tag", {""}}}},
  };
  for (const auto& c : cases) {
    Args a = parse(c.in);
    EXPECT_EQ(a.words, c.words) << testing::PrintToString(c.in);
    EXPECT_EQ(a.flags, c.flags) << testing::PrintToString(c.in);
    EXPECT_EQ(a.help, c.help) << testing::PrintToString(c.in);
  }
}

// A word or a flag's value that is no UTF-8 is refused before anything is sent,
// naming which, as it is shown.
TEST(Parse, TextThatIsNotUtf8IsRefusedByName) {
  const std::string why = "is not UTF-8 text: tarvo takes names and texts as UTF-8 (the terminal may use another "
                          "character set)";
  struct Case {
    std::vector<std::string> in;
    std::string err;
  } cases[] = {
      {{"new", "Drafts \xc3\xa9"}, ""},
      {{"new", "nb9\xff\xfe"}, "the word \"nb9\\xff\\xfe\" " + why},
      {{"B1", "--note", "ok", "--note", "\xc3("}, "--note \"\\xc3(\" " + why},
      {{"--as=\xed\xa0\x80"}, "--as \"\\xed\\xa0\\x80\" " + why},
      {{"--x\xff", "v"}, "the flag --\"x\\xff\" " + why},
  };
  for (const auto& c : cases) {
    auto st = checkText(parse(c.in));
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << testing::PrintToString(c.in);
  }
}

TEST(Parse, BooleanFlagsAreTheFixedTwentyFour) {
  int n = 0;
  for (auto f : {"json", "any", "orient", "front", "group", "clear", "queued", "not-queued", "printed", "first", "last",
                 "ready", "later", "retry", "not", "none", "ask", "raw", "by-part", "every-plate", "codes", "updates",
                 "no-exports", "all"}) {
    EXPECT_TRUE(isBoolFlag(f)) << f;
    ++n;
  }
  EXPECT_EQ(n, 24);
  for (auto f : {"name", "copies", "tag", "printer", "model", "JSON", "json "}) EXPECT_FALSE(isBoolFlag(f)) << f;
}

// A count is read whole, whatever its size, and refused with its bounds.
TEST(Readers, CountsWithinTheirBounds) {
  struct Case {
    std::string value;
    int64_t want;
    std::string error;
  } cases[] = {
      {"1", 1, ""},
      {" 200 ", 200, ""},
      {"+7", 7, ""},
      {"0", 0, "--copies is at least 1"},
      {"-1", 0, "--copies is at least 1"},
      {"201", 0, "--copies is at most 200: a bed holds at most 200 parts"},
      {"2147483648", 0, "--copies is at most 200: a bed holds at most 200 parts"},
      {"99999999999999999999", 0, "--copies is at most 200: a bed holds at most 200 parts"},
      {"-99999999999999999999", 0, "--copies is at least 1"},
      {"2x", 0, "--copies takes a number from 1 to 200"},
      {"1e3", 0, "--copies takes a number from 1 to 200"},
      {"", 0, "--copies takes a number from 1 to 200"},
      {"-", 0, "--copies takes a number from 1 to 200"},
  };
  for (const auto& c : cases) {
    auto n = parse({"--copies", c.value}).count("copies", 1, 200, "a bed holds at most 200 parts");
    if (c.error.empty()) {
      ASSERT_TRUE(n) << c.value << ": " << n.error().text();
      EXPECT_EQ(*n, c.want) << c.value;
    } else {
      ASSERT_FALSE(n) << c.value;
      EXPECT_EQ(n.error().text(), c.error) << c.value;
    }
  }
  EXPECT_EQ(*parse({}).count("limit", 1, 500), 1);
  EXPECT_EQ(parse({"--limit=501"}).count("limit", 1, 500).error().text(), "--limit is at most 500");
  // Without a bound, a number too long for any number is the largest.
  constexpr int64_t any = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(*parse({"--limit=99999999999999999999"}).count("limit", 1, any), any);
  EXPECT_EQ(parse({"--limit=-99999999999999999999"}).count("limit", 1, any).error().text(), "--limit is at least 1");
}

TEST(Readers, ValuesAndTheirErrors) {
  Args a = parse({"first", "--copies", "3", "--copies", "5", "--neg=-4", "--bad", "x", "--empty=", "--json=0",
                  "--on", "YES", "--off=no", "--odd", "maybe", "--shown=On", "--ready", "second"});
  EXPECT_EQ(*a.number("copies"), 5);
  EXPECT_EQ(*a.number("neg"), -4);
  EXPECT_EQ(*a.number("absent"), 0);
  EXPECT_EQ(a.number("bad").error().text(), "--bad takes a number");
  EXPECT_EQ(a.number("empty").error().text(), "--empty takes a number");

  EXPECT_FALSE(a.flag("json"));
  EXPECT_TRUE(a.flag("ready"));
  EXPECT_TRUE(a.flag("on"));
  EXPECT_FALSE(a.flag("absent"));

  auto on = a.onOff("on");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->on && on->given);
  EXPECT_TRUE(a.onOff("shown")->on);
  auto off = a.onOff("off");
  EXPECT_TRUE(!off->on && off->given);
  auto absent = a.onOff("absent");
  EXPECT_TRUE(!absent->on && !absent->given);
  EXPECT_EQ(a.onOff("odd").error().text(), "--odd is on or off");
  EXPECT_EQ(a.onOff("ready").error().text(), "--ready is on or off");

  EXPECT_EQ(*a.arg(1, "bed"), "second") << testing::PrintToString(a.words);
  EXPECT_EQ(a.arg(2, "bed").error().text(), "say which bed");
  Args sub = a.after(1);
  EXPECT_EQ(sub.words, std::vector<std::string>{"second"});
  EXPECT_EQ(sub.flags, a.flags);
}

// Each command takes its own flags and --json; any other is refused by name, the first
// given, before anything runs, with the flag it resembles when there is one.
TEST(CheckTakes, EachCommandTakesItsOwnFlags) {
  struct Case {
    std::vector<std::string> line;  // the command word first
    std::string err;                // "" when taken
  };
  const Case cases[] = {
      {{"printers", "--bogus"}, "tarvo printers has no flag --bogus: tarvo help lists what it takes"},
      {{"history", "--limt", "2"}, "tarvo history has no flag --limt: it has --limit; tarvo help lists what it takes"},
      {{"history", "--limit", "2", "--printer=Birch", "--json"}, ""},
      {{"bed", "b1", "set", "--infil", "30"},
       "tarvo bed BED set has no flag --infil: it has --infill; tarvo help lists what it takes"},
      {{"bed", "b1", "set", "--infill", "30", "--any"}, ""},
      // A flag of another verb of the same command is no flag of this one.
      {{"bed", "b1", "set", "--in", "/"}, "tarvo bed BED set has no flag --in: tarvo help lists what it takes"},
      {{"bed", "new", "a.stl", "--in", "/", "--copies", "2", "--printer", "X"}, ""},
      {{"bed", "b1", "--picture", "p.png"}, ""},
      {{"bed", "b1", "item", "2", "--uid-text", "x", "--code-mark", "apart"}, ""},
      {{"bed", "b1", "item", "2", "paint", "--enforce", "1", "--color", "red"},
       "tarvo bed BED item ITEM paint has no flag --color: tarvo help lists what it takes"},
      // Written-out words win over a placeholder: kinds is no printer.
      {{"changer", "kinds", "--plates", "3"},
       "tarvo changer kinds has no flag --plates: tarvo help lists what it takes"},
      {{"changer", "Birch", "--plates", "3"}, ""},
      // The first unknown one as given, whatever the others.
      {{"camera", "--zz", "--aa", "--picture", "f"}, "tarvo camera has no flag --zz: tarvo help lists what it takes"},
      {{"link", "abc-1", "--prat", "x"}, "tarvo link has no flag --prat: it has --part; tarvo help lists what it takes"},
      {{"join", "123456", "--name", "desk"}, ""},
      {{"printers", "--jsno"}, "tarvo printers has no flag --jsno: it has --json; tarvo help lists what it takes"},
      // A command it does not know, or one without its first word, is left to itself.
      {{"frobnicate", "--x"}, ""},
      {{"bed", "--picture", "p.png"}, ""},
  };
  for (const auto& c : cases) {
    Args a = parse(std::vector<std::string>(c.line.begin() + 1, c.line.end()));
    a.command = c.line[0];
    auto st = checkTakes(a);
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << testing::PrintToString(c.line);
  }
}

// A word with one dash that spells a flag of the command is that flag written wrongly;
// any other is a word (a number, a name); a value of a flag is whatever word follows it.
TEST(CheckTakes, OneDashSpellingAFlagIsNoFlag) {
  struct Case {
    std::vector<std::string> line;
    std::string err;
  };
  const Case cases[] = {
      {{"printers", "-json"}, "tarvo printers has no flag -json: it has --json; tarvo help lists what it takes"},
      {{"printers", "-json=false"}, "tarvo printers has no flag -json: it has --json; tarvo help lists what it takes"},
      {{"history", "--json", "-limit", "5"},
       "tarvo history has no flag -limit: it has --limit; tarvo help lists what it takes"},
      {{"clear", "Birch", "-not"}, "tarvo clear has no flag -not: it has --not; tarvo help lists what it takes"},
      {{"bed", "new", "-name", "x"}, "tarvo bed new has no flag -name: it has --name; tarvo help lists what it takes"},
      {{"folder", "new", "Drafts", "-in", "/"},
       "tarvo folder new has no flag -in: it has --in; tarvo help lists what it takes"},
      // A command without a row for its words still takes --json.
      {{"onshape", "-json"}, "tarvo onshape has no flag -json: it has --json; tarvo help lists what it takes"},
      // Names that begin with a dash.
      {{"folder", "new", "-Drafts"}, ""},
      {{"bed", "new", "-odd.stl", "--in", "-Drafts"}, ""},
      {{"bed", "b1", "tag", "add", "-urgent"}, ""},
      {{"part", "-odd", "tag", "remove", "-urgent"}, ""},
      // A flag of another command is a word here: history takes --limit, jog does not.
      {{"jog", "Birch", "-limit", "5"}, ""},
      {{"onshape", "-q"}, ""},
      {{"printers", "-x"}, ""},
      // Numbers with their sign are words, and so is "-" alone; after "--" every word is
      // one, a flag's spelling too.
      {{"jog", "Birch", "X", "-0.5"}, ""},
      {{"jog", "Birch", "Z", "-10"}, ""},
      {{"jog", "Birch", "Z", "-.5"}, ""},
      {{"look-every", "-5m"}, ""},
      {{"changer", "Birch", "--routine", "-"}, ""},
      {{"colors", "--", "-"}, ""},
      {{"folder", "new", "--", "-json"}, ""},
      // The word after a flag that takes a value is its value, whatever it is.
      {{"bed", "new", "--name", "-json"}, ""},
      {{"bed", "b1", "item", "2", "--at", "-5,3", "--yaw", "-30"}, ""},
      {{"log", "Birch", "--before", "-limit"}, ""},
      // After a boolean flag it is a word again, and counts as one.
      {{"bed", "b1", "queue", "--front", "-front"},
       "tarvo bed BED queue has no flag -front: it has --front; tarvo help lists what it takes"},
      {{"bed", "b1", "queue", "--front", "-x"}, "tarvo bed BED queue has no word \"-x\": tarvo help lists what it takes"},
      {{"frobnicate", "-json"}, ""},
  };
  for (const auto& c : cases) {
    Args a = parse(std::vector<std::string>(c.line.begin() + 1, c.line.end()));
    a.command = c.line[0];
    auto st = checkTakes(a);
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << testing::PrintToString(c.line);
  }
}

// A word past those a command takes is refused; commands that take any number of words,
// or name the words they do not know themselves, are left to that.
TEST(CheckTakes, WordsPastWhatACommandTakes) {
  struct Case {
    std::vector<std::string> line;
    std::string err;
  };
  const Case cases[] = {
      {{"printers"}, ""},
      // Any word but their sub-words lists the printers and the plates, as none does.
      {{"printers", "all"}, ""},
      {{"printers", "rmove"}, ""},
      {{"buildplates", "list"}, ""},
      {{"printers", "extra", "words"}, "tarvo printers [WORD] has no word \"words\": tarvo help lists what it takes"},
      {{"buildplates", "list", "all"}, "tarvo buildplates [WORD] has no word \"all\": tarvo help lists what it takes"},
      {{"printers", "remove", "Birch"}, ""},
      {{"printers", "remove", "Birch", "Oak"},
       "tarvo printers remove PRINTER has no word \"Oak\": tarvo help lists what it takes"},
      {{"clear", "Birch", "not"}, "tarvo clear PRINTER has no word \"not\": tarvo help lists what it takes"},
      {{"jog", "Birch", "X", "5"}, ""},
      {{"jog", "Birch", "X", "5", "mm"}, "tarvo jog PRINTER AXIS MM has no word \"mm\": tarvo help lists what it takes"},
      {{"filaments"}, ""},
      {{"filaments", "Birch", "Oak"}, "tarvo filaments [PRINTER] has no word \"Oak\": tarvo help lists what it takes"},
      {{"buildplate", "Birch", "PEI", "2"},
       "tarvo buildplate PRINTER [PLATE] has no word \"2\": tarvo help lists what it takes"},
      {{"bed", "b1", "set", "--any", "now"}, "tarvo bed BED set has no word \"now\": tarvo help lists what it takes"},
      {{"changer", "Birch", "3"}, "tarvo changer PRINTER has no word \"3\": tarvo help lists what it takes"},
      {{"queue", "move", "j1", "j2"}, "tarvo queue move JOB has no word \"j2\": tarvo help lists what it takes"},
      // Any number.
      {{"bed", "new", "a.stl", "b.stl", "c.stl"}, ""},
      {{"colors", "PLA", "Matte", "Ivory", "White"}, ""},
      {{"presets", "Bambu", "Lab", "X1", "Carbon"}, ""},
      {{"part", "p1", "tag", "add", "a", "b"}, ""},
      // The command itself names a word it does not know.
      {{"bed", "b1", "frob"}, ""},
      {{"queue", "shuffle"}, ""},
      {{"folder", "new", "My", "Folder"}, ""},
  };
  for (const auto& c : cases) {
    Args a = parse(std::vector<std::string>(c.line.begin() + 1, c.line.end()));
    a.command = c.line[0];
    auto st = checkTakes(a);
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << testing::PrintToString(c.line);
  }
}

// A command line as usage and the docs write it, split into words as a shell would
// (quotes kept together) with each placeholder standing for a word: "[--a | --b]" gives
// both flags, "add|remove" its first word, "--side 1|2|ID" the value 1.
std::vector<std::string> sampleLine(std::string_view line) {
  std::vector<std::string> split;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch == '\'' || ch == '"') {
      const size_t end = line.find(ch, i + 1);
      word += line.substr(i + 1, end - i - 1);
      inWord = true;
      if (end == std::string_view::npos) break;
      i = end;
    } else if (ch == ' ') {
      if (inWord) split.push_back(std::exchange(word, ""));
      inWord = false;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (inWord) split.push_back(word);
  std::vector<std::string> out;
  for (std::string w : split) {
    while (w.starts_with('[')) w.erase(0, 1);
    for (bool cut = true; cut;) {
      cut = false;
      for (std::string_view end : {"]", "..."}) {
        if (w.size() > end.size() && w.ends_with(end)) {
          w.resize(w.size() - end.size());
          cut = true;
        }
      }
    }
    if (w.empty() || w == "|") continue;
    if (!w.starts_with("--")) {
      out.push_back(w.substr(0, w.find('|', 1)));
      continue;
    }
    for (size_t at = 0; at != std::string::npos;) {
      const size_t bar = w.find('|', at);
      out.push_back(w.substr(at, bar == std::string::npos ? bar : bar - at));
      at = bar == std::string::npos ? bar : bar + 1;
    }
  }
  return out;
}

base::Status checkLine(std::vector<std::string> words) {
  Args a = parse(std::vector<std::string>(words.begin() + 1, words.end()));
  a.command = words[0];
  return checkTakes(a);
}

// The synopses of the usage text, without "tarvo ".
std::vector<std::string> synopses() {
  std::vector<std::string> out;
  const std::string text = usage();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("  tarvo ")) continue;
    out.push_back(line.substr(8, line.find("  ", 8) - 8));
  }
  return out;
}

// What each command takes is one table, read by the check; usage is written by hand.
// Every command line usage shows passes the check, and names a row of the table (a
// flag it does not know is refused by that row), and every flag of the table is one
// usage names, so that neither can change without the other.
TEST(CheckTakes, TheTableIsWhatUsageShows) {
  const auto shown = synopses();
  ASSERT_GT(shown.size(), 100u);
  for (const auto& s : shown) {
    auto words = sampleLine(s);
    auto st = checkLine(words);
    EXPECT_TRUE(st) << s << ": " << st.error().text();
    words.insert(words.begin() + 1, "--not-a-flag=1");  // not where a flag could take it as its value
    st = checkLine(words);
    EXPECT_TRUE(!st && st.error().text().find(" has no flag --not-a-flag: ") != std::string::npos)
        << s << ": no row of the table takes it";
  }
  // "--in" in a word of its own, not the start of "--infill".
  const std::string text = usage();
  auto named = [&](const std::string& flag) {
    for (size_t at = text.find(flag); at != std::string::npos; at = text.find(flag, at + 1)) {
      const char next = at + flag.size() < text.size() ? text[at + flag.size()] : ' ';
      if (!std::isalnum(static_cast<unsigned char>(next)) && next != '-') return true;
    }
    return false;
  };
  for (const auto& t : takesTable()) {
    std::istringstream flags{std::string(t.flags)};
    for (std::string f; flags >> f;) {
      if (t.synopsis == "clear" && f == "ask") continue;  // taken only to say why nobody is asked
      EXPECT_TRUE(named("--" + f)) << "tarvo " << t.synopsis << " takes --" << f << ", which usage never names";
    }
  }
}

// The command lines of the README and of docs/, in their code blocks and their text,
// are taken as they are written.
TEST(CheckTakes, TheDocsCommandLinesAreTaken) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files{fs::path(TARVO_SOURCE_DIR) / "README.md"};
  for (const auto& e : fs::directory_iterator(fs::path(TARVO_SOURCE_DIR) / "docs")) {
    if (e.path().extension() == ".md") files.push_back(e.path());
  }
  int lines = 0;
  for (const auto& f : files) {
    const std::string text = base::readFile(f).value_or("");
    ASSERT_FALSE(text.empty()) << f;
    bool block = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> found;
      if (line.starts_with("```")) {
        block = !block;
        continue;
      }
      std::string_view t = base::trim(line);
      if (t.starts_with("$ ")) t.remove_prefix(2);
      if (block && t.starts_with("tarvo ")) found.emplace_back(t.substr(6));
      for (size_t at = 0; !block && (at = line.find("`tarvo ", at)) != std::string::npos;) {
        const size_t end = line.find('`', at + 1);
        if (end == std::string::npos) break;
        found.push_back(line.substr(at + 7, end - at - 7));
        at = end + 1;
      }
      for (const auto& l : found) {
        ++lines;
        auto st = checkLine(sampleLine(l));
        EXPECT_TRUE(st) << f.filename() << ": tarvo " << l << ": " << st.error().text();
      }
    }
  }
  EXPECT_GT(lines, 50);
}

TEST(Readers, Brim) {
  struct Case {
    std::string value;
    bool ok, on;
    double mm;
  };
  const Case cases[] = {
      {"5mm", true, true, 5}, {"5 mm", true, true, 5}, {"2.5", true, true, 2.5}, {"on", true, true, 0},
      {"off", true, false, 0}, {"0", false, false, 0}, {"-3mm", false, false, 0}, {"", false, false, 0},
      {"wide", false, false, 0},
  };
  for (const auto& c : cases) {
    auto b = parse({"--brim=" + c.value}).brim();
    ASSERT_EQ(bool(b), c.ok) << c.value;
    if (!b) {
      EXPECT_EQ(b.error().text(), "--brim is on, off, or a size in mm (a brim round the parts that long)");
      continue;
    }
    EXPECT_EQ(b->on, c.on) << c.value;
    EXPECT_EQ(b->mm, c.mm) << c.value;
  }
}

TEST(Output, Ago) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const int64_t now = 1'773'000'000'000;  // 2026-03-08T20:00:00Z
  const int64_t min = 60'000, hour = 60 * min;
  struct Case {
    int64_t at;
    std::string want;
  };
  const Case cases[] = {
      {0, "never"},
      {now + 5 * min, "just now"},
      {now - 59'999, "just now"},
      {now - min, "1 min ago"},
      {now - 59 * min - 59'999, "59 min ago"},
      {now - hour, "1 h ago"},
      {now - 47 * hour - 59 * min, "47 h ago"},
      {now - 48 * hour, "Mar 6"},
      {now - 30 * 24 * hour, "Feb 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(ago(c.at, now), c.want) << now - c.at;
  EXPECT_EQ(clockTime(now + 5 * min + 4'000), "Mar 8 8:05 pm");
  EXPECT_EQ(clockTime(now - 20 * hour + 4'000, true), "Mar 8 12:00:04 am");
}

TEST(Output, MinutesWordPluralPad) {
  const std::pair<int64_t, std::string> mins[] = {
      {0, "?"}, {-5, "?"}, {1, "1 min"}, {60, "1 min"}, {61, "2 min"}, {3540, "59 min"}, {3541, "1h 00m"},
      {3600, "1h 00m"}, {3601, "1h 01m"}, {36'000, "10h 00m"},
  };
  for (const auto& [s, want] : mins) EXPECT_EQ(minutes(s), want) << s;

  EXPECT_EQ(word(v1::PRINTER_STATUS_IDLE, "PRINTER_STATUS_"), "idle");
  EXPECT_EQ(word(v1::JOB_STATE_SUCCEEDED, "JOB_STATE_"), "succeeded");
  EXPECT_EQ(word(v1::BED_STATE_HELD, "SOMETHING_ELSE_"), "bed state held");
  EXPECT_EQ(word(static_cast<v1::JobState>(42), "JOB_STATE_"), "42");

  EXPECT_EQ(plural(0, "folder"), "no folders");
  EXPECT_EQ(plural(1, "part"), "1 part");
  EXPECT_EQ(plural(3, "part"), "3 parts");

  // Widths are the terminal's columns, and a longer text is never cut by pad.
  EXPECT_EQ(pad("ü", 3), "ü  ");
  EXPECT_EQ(pad("toolong", 3), "toolong");
  EXPECT_EQ(padLeft("7", 3), "  7");
  // Columns as writeLine shows the text: escapes as written, combining marks none,
  // wide characters two; a table's cell is cut to its width with "…" as its last.
  struct Width {
    std::string text;
    size_t columns;
    std::string cell;  // in 6 columns
  } widths[] = {
      {"abc", 3, "abc   "},
      {"\x1b[31mR", 9, "\x1b[…"},  // shown as \x1b[31mR
      {"ab\x1b[31mR", 11, "ab…   "},  // an escape is never split
      {"e\u0301e\u0301", 2, "e\u0301e\u0301    "},  // é é, combining
      {"\u5de5\u5177", 4, "\u5de5\u5177  "},    // two wide characters
      {"\u5de5\u5177\u5de5\u5177", 8, "\u5de5\u5177… "},
      {"abcdefgh", 8, "abcde…"},
      {"ab\xff" "cd", 8, "ab…   "},
  };
  for (const auto& w : widths) {
    EXPECT_EQ(columns(w.text), w.columns) << visible(w.text);
    EXPECT_EQ(cell(w.text, 6), w.cell) << visible(w.text);
    EXPECT_EQ(columns(visible(cell(w.text, 6))), 6u) << visible(w.text);
  }
  EXPECT_EQ(shortId("0123456789ab"), "01234567");
  EXPECT_EQ(shortId("abc"), "abc");
}

// Names come from other people: text output shows their control characters visibly.
TEST(Output, VisibleAndShellWords) {
  const std::pair<std::string, std::string> shown[] = {
      {"plain Ünïcode ✓ 3D", "plain Ünïcode ✓ 3D"},
      {"\x1b[31mRED\x1b[0m", "\\x1b[31mRED\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \u009b2J \u0085", "c1 \\u009b2J \\u0085"},
      {"bad \xff\x9b byte", "bad \\xff\\x9b byte"},
      {"a\u2028b \u00a0", "a\u2028b \u00a0"},
      {"photo\u202egpj.exe \u202a\u202d \u2066\u2069 \u2029\u206a",
       "photo\\u202egpj.exe \\u202a\\u202d \\u2066\\u2069 \u2029\u206a"},
  };
  for (const auto& [in, want] : shown) EXPECT_EQ(visible(in), want) << testing::PrintToString(in);

  const std::pair<std::string, std::string> words[] = {
      {"Birch", "Birch"},
      {"Bench P1S", "'Bench P1S'"},
      {"it's", "'it'\\''s'"},
      {"https://cad.onshape.com/documents/0a/w/1b/e/2c", "https://cad.onshape.com/documents/0a/w/1b/e/2c"},
      {"$HOME", "'$HOME'"},
      {"a;b|c&d", "'a;b|c&d'"},
      {"", "''"},
      {"ünï", "'ünï'"},
  };
  for (const auto& [in, want] : words) EXPECT_EQ(shellWord(in), want) << in;
}

TEST(Output, PicturesGoToAFolderOfThisUsersAlone) {
  testkit::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto p = picturePath("bed.png");
  ASSERT_TRUE(p) << p.error().text();
  const auto folder = p->parent_path();
  EXPECT_EQ(folder.parent_path(), dir.path());
  EXPECT_EQ(p->filename(), "bed.png");
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A link in its place would send the pictures wherever it points.
  std::filesystem::remove(folder);
  std::filesystem::create_directory_symlink(dir / "elsewhere", folder);
  std::filesystem::create_directory(dir / "elsewhere");
  auto refused = picturePath("bed.png");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("is not a folder of this user's"), std::string::npos) << refused.error().text();
  ::unsetenv("TMPDIR");
}

TEST(Show, JsonOrTheTextForm) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  Client c;
  c.out = f;
  v1::Target t;
  t.set_model("X1C");
  t.add_printer_ids("p1");
  bool ran = false;
  ASSERT_TRUE(c.show(t, [&] { ran = true; }));
  c.json = true;
  ASSERT_TRUE(c.show(t, [&] { ADD_FAILURE() << "the text form ran with --json"; }));
  std::fclose(f);
  EXPECT_TRUE(ran);
  EXPECT_EQ(std::string(buf, len), "{\n  \"printerIds\": [\n    \"p1\"\n  ],\n  \"model\": \"X1C\"\n}\n");
  std::free(buf);
}

}  // namespace
}  // namespace tarvo::cli
