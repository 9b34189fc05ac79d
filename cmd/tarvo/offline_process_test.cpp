// The road of a bed on a computer without internet, as many workshop computers are:
// tarvo serve, tarvo agent with its slicing worker on the stand-in slicer and a
// simulated printer, and the shell, all inside a network namespace of their own that
// holds loopback alone. The engraving font comes from the default cache folder (the
// one setup fills): with a verified copy there every printed copy carries its mark;
// without one the bed and the print say the marks were not cut, and why.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <fmt/format.h>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/engrave/engrave.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"

extern char** environ;

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

constexpr const char* kOwnNetwork = "TARVO_OWN_NETWORK";

// Runs the calling test again in a network namespace of its own where only loopback
// is up. True in that run, which goes on with the test; false in this one, whose
// outcome is the other run's. A namespace that cannot be made fails the test: the
// road it stands for is never skipped.
bool offline() {
  if (std::getenv(kOwnNetwork)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
  testkit::TempDir dir;
  const std::string out = (dir / "run.out").string();
  // Everything the child needs is made before the fork: after it, only calls that
  // are safe in the child of a process with threads.
  std::vector<std::string> env{std::string(kOwnNetwork) + "=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", first = "tarvo_cmd_test", color = "--gtest_color=no";
  char* argv[] = {first.data(), filter.data(), color.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    auto fail = [](const char* why, size_t n) {
      (void)!::write(2, why, n);  // the parent shows it
      ::_exit(3);
    };
    static const char noNamespace[] = "offline: no network namespace could be made (unshare CLONE_NEWNET)\n";
    static const char noLoopback[] = "offline: loopback could not be brought up in the new namespace\n";
    if (::unshare(CLONE_NEWNET) != 0) fail(noNamespace, sizeof noNamespace - 1);
    ifreq lo{};
    std::memcpy(lo.ifr_name, "lo", 3);
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) fail(noLoopback, sizeof noLoopback - 1);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) fail(noLoopback, sizeof noLoopback - 1);
    ::close(s);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0) << std::strerror(errno);
  if (pid <= 0) return false;
  int status = -1;
  bool ended = eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      20min);
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(ended) << "the run without a network did not end\n" << testkit::readFile(out);
  EXPECT_EQ(status, 0) << testkit::readFile(out);
  return false;
}

// The road through the real programs, in this process's namespace.
class Road {
 public:
  // cache: the folder that stands for the user's cache folder of every program.
  Road(const fs::path& dir, const fs::path& cache)
      : dir_(dir), xdg_("XDG_CACHE_HOME", cache.c_str()), home_("HOME", (dir / "home").c_str()) {}
  ~Road() {
    agent_.stop();
    if (serve_) serve_->stop();
    sim_.stop();
  }

  void start() {
    ASSERT_TRUE(sim_.start(dir_, {"-printers", "1", "-models", "X1C", "-trays", "PLA:0A2989", "-code", "12345678",
                                  "-print-seconds", "3"},
                           1))
        << sim_.log();
    serve_ = std::make_unique<testkit::ServeProcess>(dir_);
    ASSERT_NE(serve_->port(), 0) << serve_->log();
    app_ = serve_->mint("ann", "app");
    testkit::writeFile(dir_ / "token", serve_->mint("shop", "agent") + "\n");
    // The worker's folder starts without a font: it has only the cache folder's to take.
    agent_ = testkit::startAgent(dir_, serve_->url(), {{sim_[0], "First"}},
                                 {{"worker",
                                   {{"bambu_studio", (fs::path(TARVO_BINARY_DIR) / "bambu-studio").string()},
                                    {"work_dir", (dir_ / "work").string()}}}});
    ASSERT_TRUE(eventually([&] { return testkit::printerWithTrays(serve_->url(), app_); }, 90s)) << logs();
  }

  // The shell as a person runs it (its own cache folder, when given); its status, output
  // and errors.
  testkit::ProcessResult tarvo(std::vector<std::string> words, const fs::path& cache = {}) {
    testkit::ProcessOptions o;
    o.env = {{"TARVO_SERVER", serve_->url()}, {"TARVO_TOKEN", app_}, {"TMPDIR", (dir_ / "tmp").string()}};
    if (!cache.empty()) o.env["XDG_CACHE_HOME"] = cache.string();
    fs::create_directories(dir_ / "tmp");
    o.cwd = dir_;
    o.timeoutSeconds = 180;
    words.insert(words.begin(), testkit::tarvoBin());
    return testkit::runProcess(words, o);
  }
  std::string ok(const std::vector<std::string>& words, const fs::path& cache = {}) {
    auto r = tarvo(words, cache);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err << logs();
    return r.out;
  }
  std::pair<int, json> rpc(const std::string& path, const json& body = json::object()) {
    return testkit::jsonCall(serve_->url(), app_, path, body);
  }

  // Two copies of a part from this computer on a new bed, once sliced; the bed's id.
  std::string sliced() {
    fs::copy_file(fs::path(TARVO_SOURCE_DIR) / "demo/parts/brackets/corner bracket 40.stl", dir_ / "bracket.stl");
    std::string made = ok({"bed", "new", "bracket.stl", "--copies", "2", "--name", "Brackets", "--any", "--process",
                           "0.20mm Standard @BBL X1C", "--filament", "Bambu PLA Basic @BBL X1C", "--color", "#0A2989"});
    EXPECT_TRUE(made.starts_with("Brackets  (")) << made;
    if (made.size() < 23) return {};
    const std::string bed = made.substr(11, 12);
    EXPECT_TRUE(eventually(
        [&] {
          auto [status, body] = rpc("/tarvo.v1.BedService/GetBed", {{"id", bed}});
          return body["bed"].value("sliceState", "") == "SLICE_STATE_READY";
        },
        180s))
        << logs();
    return bed;
  }
  // The bed queued and printed to its end; the print's id.
  std::string printed(const std::string& bed) {
    std::string queued = ok({"bed", bed.substr(0, 8), "queue", "--ready"});
    EXPECT_TRUE(queued.starts_with("Queued 1 print in Ready:\n  ")) << queued;
    EXPECT_EQ(ok({"clear", "First"}), "First's plate is clear.\n");
    std::string job;
    EXPECT_TRUE(eventually(
        [&] {
          auto [status, body] = rpc("/tarvo.v1.BedService/GetBed", {{"id", bed}});
          auto jobs = body.value("jobs", json::array());
          if (jobs.empty()) return false;
          job = jobs[0].value("id", "");
          return jobs[0].value("state", "") == "JOB_STATE_SUCCEEDED";
        },
        180s))
        << logs();
    return job;
  }
  // A stored file's bytes, as the app fetches them.
  std::optional<std::string> blob(const std::string& sha) {
    http::Client c;
    http::ClientRequest r;
    r.url = serve_->url() + "/blobs/" + sha;
    r.header.set("Authorization", "Bearer " + app_);
    auto res = c.send(base::Context::background(), std::move(r));
    if (!res || (*res)->status != 200) return std::nullopt;
    return (*res)->readAll().value_or("");
  }
  // The printed job's slice, as the app reads it.
  json slice(const std::string& job) { return rpc("/tarvo.v1.HistoryService/GetJob", {{"id", job}}).second["slice"]; }

  std::string logs() const {
    return "\n--- serve\n" + (serve_ ? serve_->log() : "") + "\n--- agent\n" + testkit::readFile(dir_ / "agent.log");
  }

 private:
  fs::path dir_;
  testkit::ScopedEnv xdg_, home_;
  testkit::Simulator sim_;
  std::unique_ptr<testkit::ServeProcess> serve_;
  printersim::Process agent_;
  std::string app_;
};

// No route leaves this namespace: a connection to an outside address fails at once.
void expectNoNetwork() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(443);
  to.sin_addr.s_addr = htonl(0x01010101);  // 1.1.1.1
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(errno, ENETUNREACH) << std::strerror(errno);
  ::close(s);
}

TEST(OfflineRoad, EveryPrintedCopyCarriesItsMarkFromTheCachedFont) {
  TARVO_NEED_SIMULATOR();
  if (!offline()) return;
  expectNoNetwork();
  testkit::TempDir dir;
  // The cache folder holds a verified copy, as setup leaves it; nothing else has one.
  auto font = engrave::FetchFont("");
  ASSERT_TRUE(font) << font.error().text();
  testkit::writeFile(dir / "cache" / "glyvern" / "fonts" / font->filename(), testkit::readFile(*font));
  Road road(dir.path(), dir / "cache");
  ASSERT_NO_FATAL_FAILURE(road.start());
  const std::string bed = road.sliced();
  ASSERT_FALSE(bed.empty());
  // Nothing warns with the bed, and the server's own font shows where a mark would go.
  std::string shown = road.ok({"bed", bed.substr(0, 8)});
  EXPECT_EQ(shown.find("  warning"), std::string::npos) << shown;
  std::string places = road.ok({"bed", bed.substr(0, 8), "item", "1", "engravings"});
  EXPECT_NE(places.find("Keep one with: "), std::string::npos) << places;

  // Each copy of the printed slice has its engraved copy stored and its mark's place.
  const std::string job = road.printed(bed);
  ASSERT_FALSE(job.empty());
  json sl = road.slice(job);
  EXPECT_EQ(sl.value("warning", ""), "") << sl.dump();
  std::vector<std::string> uids;
  for (const auto& in : sl.value("instances", json::array())) {
    uids.push_back(base::toUpper(in.value("uid", "")));
    const std::string engraved = in.value("engravedSha256", "");
    ASSERT_EQ(engraved.size(), 64u) << in.dump();
    EXPECT_GT(in["mark"].value("capHeight", 0.0), 0) << in.dump();
    auto stored = road.blob(engraved);
    ASSERT_TRUE(stored) << engraved;
    EXPECT_EQ(base::sha256Hex(*stored), engraved);
  }
  ASSERT_EQ(uids.size(), 2u) << sl.dump();
  std::sort(uids.begin(), uids.end());
  // The shell says the print's uids were cut, and nothing warns.
  std::string print = road.ok({"job", job.substr(0, 8)});
  EXPECT_NE(print.find("\n  uids      " + uids[0] + " " + uids[1] + "\n"), std::string::npos) << print;
  EXPECT_EQ(print.find("  not cut"), std::string::npos) << print;
  EXPECT_EQ(print.find("  warning"), std::string::npos) << print;
}

TEST(OfflineRoad, WithoutTheFontTheBedAndThePrintSayTheMarksWereNotCut) {
  TARVO_NEED_SIMULATOR();
  if (!offline()) return;
  expectNoNetwork();
  testkit::TempDir dir;
  const fs::path folder = dir / "cache" / "glyvern" / "fonts";
  // Only the shell's own cache folder holds a verified copy, as on a person's computer
  // where setup ran.
  auto font = engrave::FetchFont("");
  ASSERT_TRUE(font) << font.error().text();
  testkit::writeFile(dir / "shell" / "glyvern" / "fonts" / font->filename(), testkit::readFile(*font));
  Road road(dir.path(), dir / "cache");
  ASSERT_NO_FATAL_FAILURE(road.start());
  const std::string bed = road.sliced();
  ASSERT_FALSE(bed.empty());
  // The bed says once that its marks were not cut, why, and what brings the font; each
  // part's uid says it was not cut.
  const std::string why = "bracket: no marks: no verified copy of the engraver's font in " + folder.string() +
                          ", and fetching it from cdn.jsdelivr.net failed (";
  const std::string wayOut = "): scripts/setup puts it there, or a network lets it be fetched\n";
  std::string shown = road.ok({"bed", bed.substr(0, 8)});
  const size_t warned = shown.find("\n  warning   " + why);
  ASSERT_NE(warned, std::string::npos) << shown;
  EXPECT_EQ(shown.find("no marks", shown.find("no marks") + 1), std::string::npos) << shown;
  EXPECT_NE(shown.find(wayOut, warned), std::string::npos) << shown;
  // Why in short, not in the transport's words.
  EXPECT_EQ(shown.find("GET \""), std::string::npos) << shown;
  const RE2 uncut(R"(\n +\d+  \w+  bracket\.stl .*  uid [0-9a-z]+ \(not cut\)\n)");
  re2::StringPiece rest(shown);
  int uncutParts = 0;
  while (RE2::FindAndConsume(&rest, uncut)) uncutParts++;
  EXPECT_EQ(uncutParts, 2) << shown;
  // Where the marks would go cannot be shown either, and the shell says why.
  auto places = road.tarvo({"bed", bed.substr(0, 8), "item", "1", "engravings"});
  EXPECT_EQ(places.status, 1);
  EXPECT_TRUE(places.err.starts_with("tarvo: no verified copy of the engraver's font in " + folder.string()))
      << places.err;
  // So does a shell without its own copy, of the font it would place the marks with.
  auto unplaced = road.tarvo({"bed", bed.substr(0, 8), "item", "1", "marks"});
  EXPECT_EQ(unplaced.status, 1);
  EXPECT_TRUE(unplaced.err.starts_with("tarvo: no verified copy of the engraver's font in " + folder.string() +
                                       ", and fetching it from cdn.jsdelivr.net failed ("))
      << unplaced.err;
  EXPECT_TRUE(unplaced.err.ends_with(wayOut)) << unplaced.err;
  EXPECT_EQ(unplaced.err.find("GET \""), std::string::npos) << unplaced.err;
  // A shell with the font of its own shows where the uid would go, and that the bed's
  // slice did not cut it.
  std::string marks = road.ok({"bed", bed.substr(0, 8), "item", "1", "marks"}, dir / "shell");
  EXPECT_TRUE(RE2::PartialMatch(marks, R"(^uid       "[0-9A-Za-z]+"  .*, letters .*\n)"
                                       R"(          not cut in the bed's slice: tarvo bed )" +
                                           bed.substr(0, 8) + R"( says why\n)"))
      << marks;

  // Printed unmarked: the print lists its uids as not cut, with the slice's reason.
  const std::string job = road.printed(bed);
  ASSERT_FALSE(job.empty());
  json sl = road.slice(job);
  for (const auto& in : sl.value("instances", json::array())) EXPECT_EQ(in.value("engravedSha256", ""), "");
  EXPECT_TRUE(sl.value("warning", "").starts_with(why)) << sl.dump();
  std::string print = road.ok({"job", job.substr(0, 8)});
  EXPECT_EQ(print.find("  uids"), std::string::npos) << print;
  EXPECT_TRUE(RE2::PartialMatch(print, R"(\n  not cut   [0-9A-Z]+ [0-9A-Z]+\n)")) << print;
  EXPECT_NE(print.find("\n  warning   " + why), std::string::npos) << print;
}

}  // namespace
}  // namespace tarvo
