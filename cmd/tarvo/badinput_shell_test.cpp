// Every command of tarvo help given bad input against one tarvo serve: unknown ids,
// empty words, control characters, text that is not UTF-8, huge words, files that are
// empty, broken, sparse and huge, FIFOs and folders, and --help and -h. None may hang,
// end 0 on a failure, or show an RPC code or a word of the store, a library, the
// transport or a system call.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/text.h"
#include "internal/testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Turns the synopsis lines printed by tarvo help into command lines with bad values in their
// placeholders, and runs them against one seeded server. cutAt and filledIn make a synopsis into
// words; the test collects each distinct word list as a Try, which keeps the synopsis and the kind
// of input for the fault report. Worker threads then share out the finished list and gather faults
// under a mutex, so the test fails once with all of them. A command added to the help is picked up
// without a change here as long as its synopsis keeps the same notation.
struct Try {
  std::string synopsis, kind;
  std::vector<std::string> words;
};

// Empty pieces are kept, so n separators give n + 1 pieces: "a  b" cut at a space gives "a", ""
// and "b", and an empty text gives one empty piece.
std::vector<std::string> cutAt(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (size_t at; (at = text.find(sep)) != std::string_view::npos; text.remove_prefix(at + 1)) {
    out.emplace_back(text.substr(0, at));
  }
  out.emplace_back(text);
  return out;
}

// A synopsis line's words with each placeholder (BED, FILE, [WORDS], ITEM...) given
// value, or file when it names a file; a choice (on|off) is its first word.
std::vector<std::string> filledIn(const std::string& synopsis, const std::string& value, const std::string& file) {
  std::vector<std::string> out;
  const bool bedNew = synopsis.starts_with("tarvo bed new");
  std::string_view rest = synopsis;
  rest.remove_prefix(rest.find(' ') + 1);
  for (std::string t : cutAt(rest, ' ')) {
    while (!t.empty() && (t.front() == '[')) t.erase(0, 1);
    while (!t.empty() && (t.back() == ']' || t.back() == '.')) t.pop_back();
    // Nothing is left of an empty piece or of bare brackets and dots; passing it on would add an
    // empty argument the synopsis does not have.
    if (t.empty()) continue;
    if (t.starts_with("--")) {
      out.push_back(t.substr(0, t.find('|')));
    } else if (RE2::FullMatch(t, R"([A-Z][A-Z0-9_.,]*(\.3mf)?)")) {
      // PART stands for a file only in bed new; elsewhere it takes value like any other
      // placeholder. With an empty file, FILE takes value too.
      const bool names = t.find("FILE") != std::string::npos || (t == "PART" && bedNew);
      out.push_back(names && !file.empty() ? file : value);
    } else {
      out.push_back(t.substr(0, t.find('|')));
    }
  }
  return out;
}

TEST(ShellBadInput, EveryCommandRefusesItInItsOwnWordsAtOnce) {
  testkit::TempDir dir;
  {
    // The seed goes out of scope before the server starts on the same data folder.
    testkit::Seed s(dir / "data");
    s.printer("01P00A000000001", "B-2", "X1C");
    s.part("e1", "Box.stl", "Box");
    s.bed("Bed 1", true);
  }
  testkit::ServeProcess serve(dir.path());
  ASSERT_NE(serve.port(), 0) << serve.log();
  const std::string token = serve.mint("ann", "app");

  const fs::path files = dir / "files";
  fs::create_directories(files / "folder.stl");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "tmp");
  testkit::writeFile(files / "empty.stl", "");
  testkit::writeFile(files / "broken.stl", "solid x\nfacet");
  testkit::writeFile(files / "broken.3mf", "PK\x03\x04junk");
  testkit::writeFile(files / "sparse.stl", "");
  ASSERT_EQ(::truncate((files / "sparse.stl").c_str(), int64_t{3} << 30), 0);  // 3 GiB of nothing
  // Opening a FIFO for reading blocks until a writer comes, and none does here, so a command that
  // opens it plainly hangs until the timeout.
  ASSERT_EQ(::mkfifo((files / "fifo.stl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((files / "fifo.3mf").c_str(), 0600), 0);

  testkit::ProcessOptions o;
  o.env = {{"HOME", (dir / "home").string()}, {"TMPDIR", (dir / "tmp").string()}, {"TZ", "UTC"},
           {"TARVO_SERVER", serve.url()},     {"TARVO_TOKEN", token}};
  for (const auto& n : testkit::outside()) {
    if (!o.env.contains(n)) o.unset.push_back(n);
  }
  o.cwd = files;
  o.timeoutSeconds = 30;  // a run killed at this is one that hung
  auto run = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), words.begin(), words.end());
    return testkit::runProcess(argv, o);
  };

  auto help = run({"help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::vector<std::string> synopses;
  for (const auto& line : cutAt(help.out, '\n')) {
    if (!line.starts_with("  tarvo ")) continue;
    // Two spaces end the synopsis and begin its description; a line without them is taken whole.
    std::string_view s = base::trim(line);
    synopses.emplace_back(s.substr(0, s.find("  ")));
  }
  // If the help's layout changed, the loop above could find few or no synopses and the test would
  // pass having run almost nothing.
  ASSERT_GT(synopses.size(), 100u) << help.out;

  // The huge word stays under Linux's limit of 128 KiB for one argument, above which the program
  // could not be started at all. The huge count is larger than 2^64 - 1, so it overflows every
  // 64-bit integer.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"unknown", "zz9zz"},       {"empty", ""},
      {"control", "a\x1b[2Jb\x07"}, {"not UTF-8", "nb9\xff\xfe"},
      {"huge", std::string(100000, 'x')}, {"huge count", "99999999999999999999"},
  };
  const std::vector<std::string> badFiles = {"empty.stl", "broken.stl", "sparse.stl", "fifo.stl",
                                             "folder.stl", "broken.3mf", "fifo.3mf", "missing.stl"};
  std::vector<Try> runs;
  std::set<std::vector<std::string>> had;  // a line without placeholders runs once
  auto add = [&](const std::string& s, const std::string& kind, std::vector<std::string> words) {
    if (had.insert(words).second) runs.push_back({s, kind, std::move(words)});
  };
  for (const auto& s : synopses) {
    for (const auto& [kind, v] : values) add(s, kind, filledIn(s, v, ""));
    if (s.find("FILE") != std::string::npos || s.starts_with("tarvo bed new")) {
      for (const auto& f : badFiles) add(s, f, filledIn(s, "zz9zz", (files / f).string()));
    }
    // The command's own words, with a help flag after them.
    std::vector<std::string> words;
    // Stops at the first word with a capital, a bracket or a bar: "tarvo bed new PART" leaves
    // "bed" and "new", then the help flag.
    for (const auto& w : cutAt(std::string_view(s).substr(6), ' ')) {
      if (RE2::PartialMatch(std::string(w), R"([A-Z\[\]|])")) break;
      words.emplace_back(w);
    }
    for (const std::string h : {"--help", "-h"}) {
      auto with = words;
      with.push_back(h);
      add(s, h, with);
    }
  }

  // The first group counts wherever it stands as a whole word. The last five are ordinary English,
  // so they count only at a line's start or after a colon and space, and with a colon behind:
  // "tarvo: internal: x" matches, "unknown printer" does not.
  static const RE2 code(
      R"((?m)\b(failed_precondition|invalid_argument|not_found|already_exists|permission_denied|unauthenticated|)"
      R"(deadline_exceeded|resource_exhausted|out_of_range|unimplemented|data_loss)\b|)"
      R"((^|tarvo: |: )(aborted|unavailable|internal|unknown|canceled):)");
  static const RE2 inner(
      R"(store:|sqlite|protobuf|\bcurl\b|errno|ENOENT|EACCES|EISDIR|unmarshal|blob:|Bad Request|\bhttp: |)"
      R"(connect: |std::|what\(\)|terminate called)");
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to one thread. The list no longer changes by now, so
    // it is read without the lock.
    for (size_t i; (i = next++) < runs.size();) {
      const Try& r = runs[i];
      auto got = run(r.words);
      std::vector<std::string> wrong;
      const bool helped = r.kind == "--help" || r.kind == "-h";
      // Tested first, so that a killed run is reported as hung and not as lacking a sentence; 137
      // is shown as signal 9.
      if (got.status >= 128) {
        wrong.push_back(fmt::format("ended by signal {} (killed at {} s: it hung)", got.status - 128, o.timeoutSeconds));
      } else if (helped && (got.status != 0 || got.out.empty())) {
        wrong.push_back(fmt::format("help ended {}", got.status));
      } else if (got.status == 0 && !got.err.empty()) {
        // Success with nothing on standard error is accepted, since some filled-in lines may be
        // valid. Help runs reach this test too, so they must also leave standard error empty.
        wrong.push_back("ended 0 with a failure");
      } else if (got.status != 0 && !got.err.starts_with("tarvo: ")) {
        wrong.push_back(fmt::format("ended {} without a sentence", got.status));
      }
      // telemetry lists the server's own failed calls, codes and all, as data.
      const std::string shown = (r.synopsis.starts_with("tarvo telemetry") ? "" : got.out) + got.err;
      // Checked apart from the chain above, so one run can show two faults.
      if (RE2::PartialMatch(shown, code) || RE2::PartialMatch(shown, inner)) wrong.push_back("showed an inner word");
      if (wrong.empty()) continue;
      std::lock_guard lock(mu);
      faults.push_back(fmt::format("{} [{}]: {}\n  {}", r.synopsis, r.kind, fmt::join(wrong, "; "),
                                   got.err.substr(0, 300)));
    }
  };
  ::testing::Test::RecordProperty("runs", static_cast<int>(runs.size()));
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back(work);
  // After the joins no worker can touch the faults, so they are read below without the lock.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << runs.size() << " runs:\n" << fmt::format("{}", fmt::join(faults, "\n"));
}

}  // namespace
}  // namespace tarvo
