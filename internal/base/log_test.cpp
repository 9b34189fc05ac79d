/*
 * Checks the exact text of log lines, using fake clocks and a sink that collects them. Times print
 * in the local zone, so tests that compare them first pin TZ with Zone. Captured is declared
 * before the loggers that write to it, since its sink points back at it. The last test writes to a
 * real file from several threads instead.
 */
#include "internal/base/log.h"

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kAt = 1797238800000;  // 2026-12-14T09:00:00Z

// Sets TZ for one test and puts back UTC afterwards.
class Zone {
 public:
  // TZ belongs to the whole process, so tests using this must not run beside others in threads.
  // tzset makes the C library take up the new value, which localtime_r alone need not do.
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

struct Captured {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    // The sink holds this, so the Captured must stay in place while a logger can still write. The
    // view is copied into a string because the logger's line is gone after the call.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(Log, LineFormat) {
  Zone z("UTC");
  // The 7 ms show that milliseconds are padded to three digits.
  FakeClock clock(kAt + 7);
  Captured c;
  Logger log(c.sink(), Level::Info, &clock);
  log.info("dispatch: starting", "job", "ab12cd34ef56", "printer", std::string("01P00A000000001"));
  // with() returns a copy, so log itself gains no attributes; the two calls add up in order.
  Logger child = log.with("agent", "shop floor").with("n", 3);
  // Takes one value through nearly every branch of appendValue: an Error by its text, durations in
  // the h/m/s form (1500ms is 1.5s), a bool as a word and not a number, 1e6 in exponent form, and
  // an empty string as a pair of quotes.
  child.warn("work: put back", "why", Error("agent gone: it will come back"), "in", 1500ms, "ok", false,
             "ratio", 0.25, "big", 1e6, "neg", -12, "u", 7u, "wait", 15min, "empty", "");
  child.error("plain");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0],
            "time=2026-12-14T09:00:00.007Z level=INFO msg=\"dispatch: starting\" job=ab12cd34ef56 "
            "printer=01P00A000000001\n");
  EXPECT_EQ(c.lines[1],
            "time=2026-12-14T09:00:00.007Z level=WARN msg=\"work: put back\" agent=\"shop floor\" n=3 "
            "why=\"agent gone: it will come back\" in=1.5s ok=false ratio=0.25 big=1e+06 neg=-12 u=7 "
            "wait=15m0s empty=\"\"\n");
  EXPECT_EQ(c.lines[2], "time=2026-12-14T09:00:00.007Z level=ERROR msg=plain agent=\"shop floor\" n=3\n");
}

// A second clock beside the line's own (the demo's time beside the real one) is read
// afresh for every line, and children keep it.
TEST(Log, ASecondClockOnEveryLine) {
  Zone z("UTC");
  // The second clock starts 72 hours behind, hence the 11th in the expected lines and not the
  // 14th.
  FakeClock real(kAt), demo(kAt - 72 * 3600 * 1000);
  Captured c;
  Logger log = Logger(c.sink(), Level::Info, &real).withTime("demo_time", demo).with("n", 1);
  log.info("demo");
  // Only this clock moves, by 90 s, so the second line shows 09:01:30 beside an unchanged time=.
  // The logger keeps a pointer to the clock, not the time it had when the logger was made.
  demo.advance(90s);
  log.with("printer", "Birch").warn("a print failed");
  ASSERT_EQ(c.lines.size(), 2u);
  // demo_time stands right after the message, ahead of n and printer, because write puts it before
  // the attributes.
  EXPECT_EQ(c.lines[0], "time=2026-12-14T09:00:00.000Z level=INFO msg=demo demo_time=2026-12-11T09:00:00.000Z n=1\n");
  EXPECT_EQ(c.lines[1], "time=2026-12-14T09:00:00.000Z level=WARN msg=\"a print failed\" "
                        "demo_time=2026-12-11T09:01:30.000Z n=1 printer=Birch\n");
}

TEST(Log, LevelsFilter) {
  Zone z("UTC");
  FakeClock clock(kAt);
  Captured c;
  // The three loggers share one list of lines but have different minimum levels; a hidden message
  // leaves no entry, so the indexes below count shown lines only.
  Logger info(c.sink(), Level::Info, &clock);
  info.debug("hidden");
  info.info("shown");
  Logger warn(c.sink(), Level::Warn, &clock);
  warn.info("hidden");
  warn.error("shown");
  Logger debug(c.sink(), Level::Debug, &clock);
  debug.debug("shown");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_NE(c.lines[0].find("level=INFO msg=shown"), std::string::npos);
  EXPECT_NE(c.lines[1].find("level=ERROR msg=shown"), std::string::npos);
  EXPECT_NE(c.lines[2].find("level=DEBUG msg=shown"), std::string::npos);
  EXPECT_EQ(levelFromName("WARN"), Level::Warn);
  EXPECT_EQ(levelFromName("debug"), Level::Debug);
  EXPECT_EQ(levelFromName("verbose"), std::nullopt);
}

TEST(Log, Quoting) {
  // Some literals are split before "b", since b is a hexadecimal digit and would otherwise be read
  // as part of the \x escape. The no-break space (U+00A0) is quoted as white space and the
  // zero-width space (U+200B) as not printable, while the é in UTF-8 stays bare.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {"say \"x\"", R"("say \"x\"")"},
      {"back\\slash", "back\\slash"},  // a backslash alone does not quote
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xff", R"("\xff")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD itself is quoted
      {"a\xC2\xA0" "b", R"("a\u00a0b")"},
      {"a\xE2\x80\x8B" "b", R"("a\u200bb")"},
      {"<&>:/.,", "<&>:/.,"},
      {"https://x.example/a?b", "https://x.example/a?b"},
  };
  for (auto [in, want] : cases) {
    std::string out;
    logtext::appendString(out, in);
    EXPECT_EQ(out, want) << want;
  }
  // Keys follow the same rule.
  Zone z("UTC");
  FakeClock clock(kAt);
  Captured c;
  Logger(c.sink(), Level::Info, &clock).info("m", "a key", 1, "k", "v");
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0], "time=2026-12-14T09:00:00.000Z level=INFO msg=m \"a key\"=1 k=v\n");
}

TEST(Log, LocalZones) {
  // POSIX TZ strings count westward, opposite to the printed offset: "XST-2:30" lies east of UTC
  // and turns 09:00 into 11:30+02:30, and "XST5" gives 04:00-05:00. The last case is 1 ms before
  // 1970 and must borrow a second.
  const struct {
    const char* tz;
    int64_t ms;
    std::string_view want;
  } cases[] = {
      {"UTC", kAt, "2026-12-14T09:00:00.000Z"},
      {"XST-2:30", kAt + 999, "2026-12-14T11:30:00.999+02:30"},
      {"XST5", kAt, "2026-12-14T04:00:00.000-05:00"},
      {"UTC", -1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    Zone z(c.tz);
    EXPECT_EQ(logtext::formatTime(c.ms), c.want) << c.tz;
  }
}

TEST(Log, ConcurrentLinesStayWhole) {
  Zone z("UTC");
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  FakeClock clock(kAt);
  Logger log(f, Level::Info, &clock);
  {
    // A jthread joins when destroyed, so the block ends only after the last write, and the file
    // can then be read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) log.info("tick", "thread", t, "i", i, "pad", std::string(200, 'x'));
      });
    }
  }
  std::rewind(f);
  // Larger than a line of this test, so one fgets reads one whole line. Two mixed lines would fail
  // the check of the start or the end.
  char buf[1024];
  int lines = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string_view l(buf);
    ASSERT_TRUE(l.starts_with("time=2026-12-14T09:00:00.000Z level=INFO msg=tick thread=")) << l;
    ASSERT_TRUE(l.ends_with(std::string(200, 'x') + "\n")) << l;
    ++lines;
  }
  std::fclose(f);
  // 4 threads of 300 lines; a lower count would mean lost lines.
  EXPECT_EQ(lines, 1200);
}

}  // namespace
}  // namespace tarvo::base
