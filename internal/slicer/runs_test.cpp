/*
 * Checks the helpers around a slicer run by themselves first: the lines picked from its output,
 * the reading of its result, its environment and its signal mask. The Standin fixture then takes
 * whole slices and STL conversions through a program opened from the build directory, whose
 * behaviour the tests steer with SLICERSTUB_ variables. Those variables belong to the whole test
 * process, so a test sets them before the call that starts the child, and TearDown clears them.
 * Failures are mostly compared by their exact text or its start, so a changed message breaks tests
 * here.
 */
#include "internal/slicer/runs.h"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/base/clock.h"
#include "internal/testkit/testkit.h"

namespace tarvo::slicer {
namespace {

namespace fs = std::filesystem;

// Blank lines at either end do not count and the kept lines are trimmed. In the second text six
// lines remain, a to f, so a limit of 5 drops a and keeps b to f in their order.
TEST(LastLines, Joins) {
  EXPECT_EQ(lastLines("one\ntwo\n", 5), "one | two");
  EXPECT_EQ(lastLines("\n a\nb\nc\nd\ne\nf \n\n", 5), "b | c | d | e | f");
}

// Each case gives raw output and the one reason expected from it. The bracketed time and level are
// cut off, an info line is passed over for an error or warning, and "run found error, return -1"
// does not count as a reason, which leaves "it said nothing". From the Assimp line only the words
// between the file's path and ", path=" stay: "no faces".
TEST(ProblemIn, Lines) {
  struct Case {
    std::string output, want;
  };
  std::vector<Case> cases = {
      {"[2026-01-01] [error] bad mesh\n[2026-01-01] [info] closing\n", "bad mesh"},
      {"\n  \n[x] run found error, return -1\n", "it said nothing"},
      {"[t] [info] Initializing StaticPrintConfigs\n[t] [warning] odd thing\n", "odd thing"},
      {"[t] [error] Assimp: failed to load model: Assimp failed to import /a/b.obj: no faces, path=/a/b.obj\n",
       "no faces"},
  };
  for (const auto& c : cases) EXPECT_EQ(problemIn(c.output), c.want) << c.output;
}

// Every case must fail, even those whose child ended well: exit 0 with return_code -50 is still a
// refusal, and return_code 0 without a sliced file is still an error. When the child itself failed
// and left no result, its exit status and the last five lines of its output make up the message.
TEST(FinishRun, Reports) {
  testkit::TempDir dir;
  auto out = dir / "out";
  fs::create_directories(out);
  struct Case {
    std::string name;
    std::optional<std::string> result;
    Ran ran;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no result, child failed", std::nullopt, {false, "exit status 3", "a\nb\nc\nd\ne\nf\n"},
       "slicer: exit status 3: b | c | d | e | f"},
      {"no result, child fine", std::nullopt, {true, "", ""}, ""},
      {"not json", "{", {true, "", ""}, "slicer: unreadable result: not a JSON object"},
      {"refused, exit 0", R"({"return_code": -50, "error_string": " too full \n"})", {true, "", ""}, "slicer: too full"},
      {"no sliced file", R"({"return_code": 0})", {true, "", "x\ny"}, "slicer: no output: x | y"},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so the result of the case before must go first, or a "no result"
    // case would read it. Removing a file that is not there is no error.
    fs::remove(out / "result.json");
    if (c.result) testkit::writeFile(out / "result.json", *c.result);
    auto r = finishRun(c.ran, out, dir.path());
    ASSERT_FALSE(r) << c.name;
    // This message goes on after "open " with text the table does not fix, so only its start is
    // compared and the case's want stays empty.
    if (c.name == "no result, child fine") {
      EXPECT_TRUE(r.error().text().starts_with("slicer: no result: open ")) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
    // The log has to hold the child's full output after each of these failures, also when that
    // output is empty.
    EXPECT_EQ(testkit::readFile(dir / "slicer.log"), c.ran.output);
  }
}

// Puts two secrets and a foreign HOME into this process's own environment, because the child's
// environment is derived from it. The expected result drops the secrets and points HOME, TMPDIR
// and APPDATA into the private home.
TEST(Command, EnvironmentAndPriority) {
  ::setenv("TARVO_APP_TOKEN", "secret", 1);
  ::setenv("PRINTER_ACCESS_CODE", "12345678", 1);
  const char* home = std::getenv("HOME");
  // Copied because setting HOME again may invalidate what getenv returned. After that the pointer
  // only tells whether HOME was set at all.
  std::string oldHome = home ? home : "";
  ::setenv("HOME", "/root-of-someone", 1);
  Install in;
  in.Program = "/opt/bambu/AppRun";
  Child c = command(in, "/jobs/1/home", {"--slice", "0"});
  ::unsetenv("TARVO_APP_TOKEN");
  ::unsetenv("PRINTER_ACCESS_CODE");
  if (home) ::setenv("HOME", oldHome.c_str(), 1);
  for (const auto& e : c.env) {
    EXPECT_FALSE(e.starts_with("TARVO_")) << e;
    EXPECT_FALSE(e.starts_with("PRINTER_ACCESS_CODE")) << e;
  }
  EXPECT_NE(std::find(c.env.begin(), c.env.end(), "HOME=/jobs/1/home"), c.env.end());
  EXPECT_NE(std::find(c.env.begin(), c.env.end(), "TMPDIR=/jobs/1/home/tmp"), c.env.end());
  EXPECT_NE(std::find(c.env.begin(), c.env.end(), "APPDATA=/jobs/1/home/AppData/Roaming"), c.env.end());
  // The inherited HOME must be replaced and not joined by a second one, since with two entries it
  // would depend on the child which of them it reads.
  EXPECT_EQ(std::count_if(c.env.begin(), c.env.end(), [](const auto& e) { return e.starts_with("HOME="); }), 1);
  ASSERT_GE(c.argv.size(), 3u);
  // Compared from the end, because a priority program with its own arguments may stand in front.
  EXPECT_EQ(std::vector<std::string>(c.argv.end() - 3, c.argv.end()),
            (std::vector<std::string>{"/opt/bambu/AppRun", "--slice", "0"}));
  // Six arguments mean that nice was found: nice, -n, 15, then the program and its two arguments.
  // With three there is no prefix to check.
  if (c.argv.size() == 6) {
    EXPECT_EQ(std::vector<std::string>(c.argv.begin() + 1, c.argv.begin() + 3), (std::vector<std::string>{"-n", "15"}));
  }
}

// The server blocks its stop signals for its signal thread. A slicer started
// with that mask could not be asked to stop, and neither could the test servers.
TEST(Run, ChildrenStartWithNoSignalsBlocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A child inherits the mask of the thread that starts it and keeps it through exec. Without a
  // reset in the child, SIGTERM (15) would show as bit 14 in its status: 0000000000004000 where
  // zeros are expected.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  Child c;
  c.argv = {"/bin/grep", "^SigBlk", "/proc/self/status"};
  Ran ran = run(base::Context::background(), c);
  auto spawned = testkit::runProcess({"/bin/grep", "^SigBlk", "/proc/self/status"});
  // Restored before the first assertion, so that a failure cannot leave SIGTERM blocked for the
  // tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ran.ok) << ran.failure;
  EXPECT_EQ(ran.output, "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(spawned.out, "SigBlk:\t0000000000000000\n");
}

// Covers the keys that may not reach the slicer and the names that may not be written into its
// files. The match goes beyond exact keys, as post_process_x is caught too, while
// machine_end_gcode passes. withoutUnsafeKeys must leave the other keys as they were, and
// plainName must refuse ";" and line ends but let blanks through.
TEST(Overrides, UnsafeKeysAndNames) {
  for (std::string_view k : {"post_process", "filename_format", "print_host", "printhost_apikey", "post_process_x"}) {
    EXPECT_TRUE(unsafeKey(k)) << k;
  }
  for (std::string_view k : {"wall_loops", "enable_support", "machine_end_gcode"}) EXPECT_FALSE(unsafeKey(k)) << k;
  Preset p;
  p.put("post_process", nlohmann::json::array({"/bin/sh -c evil"}));
  p.put("wall_loops", nlohmann::json("3"));
  EXPECT_EQ(unsafeKeyIn(p), "post_process");
  Preset clean = withoutUnsafeKeys(p);
  EXPECT_FALSE(clean.has("post_process"));
  EXPECT_EQ(clean.Get("wall_loops"), "3");
  auto st = plainName("plate type", "Textured PEI Plate;--post-process");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(slicer: the plate type "Textured PEI Plate;--post-process" may not hold line ends or ";")");
  EXPECT_FALSE(plainName("file name", "a\nG28.stl"));
  EXPECT_TRUE(plainName("file name", "a b.stl"));
}

// ---- Runs of the stand-in ----

class Standin : public ::testing::Test {
 protected:
  // Builds a fresh job for each test: a printer, a process and two filaments, PLA in slot 1 and
  // PETG in slot 2. Each test mesh is kept in memory for comparison and also written as a binary
  // STL for the slicer to read. A failed ASSERT here makes the test body be skipped.
  void SetUp() override {
    auto in = Open(fs::path(TARVO_BINARY_DIR) / "bambu-studio");
    ASSERT_TRUE(in) << in.error().text();
    install = *in;
    auto profiles = install.profiles();
    ASSERT_TRUE(profiles) << profiles.error().text();
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns
    // a Preset. A failed load is reported and gives an empty preset.
    auto load = [&](std::string_view kind, std::string_view name) {
      auto p = (*profiles)->Load(kind, name);
      EXPECT_TRUE(p) << p.error().text();
      return p ? *p : Preset();
    };
    job.JobDir = dir.path() / "job";
    fs::create_directories(job.JobDir);
    job.Machine = load("machine", "Bambu Lab X1 Carbon 0.4 nozzle");
    job.Process = load("process", "0.20mm Standard @BBL X1C");
    job.Filaments = {load("filament", "Bambu PLA Basic @BBL X1C"), load("filament", "Bambu PETG HF @BBL X1C")};
    for (const char* name : {"box", "sphere", "cylinder"}) {
      auto m = mesh::LoadNamed(std::string(name) + ".3mf", testkit::readFile(std::string(TARVO_TESTDATA) + "/" + name + ".3mf"));
      ASSERT_TRUE(m) << m.error().text();
      meshes[name] = *m;
      std::string stl;
      ASSERT_TRUE(mesh::WriteBinary(*m, [&](std::string_view b) { stl.append(b); return base::ok(); }));
      testkit::writeFile(dir / (std::string(name) + ".stl"), stl);
    }
  }
  void TearDown() override {
    for (const char* v : {"SLICERSTUB_FAIL", "SLICERSTUB_REFUSE", "SLICERSTUB_TRUNCATE", "SLICERSTUB_FILAMENTS",
                          "SLICERSTUB_WARNING", "SLICERSTUB_HANG", "SLICERSTUB_ENV", "TARVO_TEST_SECRET"}) {
      ::unsetenv(v);
    }
  }
  // The full path of a part's STL. The job's settings, paints and volumes are keyed by the same
  // string that stands in Inputs, so tests build both with this.
  std::string input(const char* name) { return (dir / (std::string(name) + ".stl")).string(); }

  testkit::TempDir dir;
  Install install;
  SliceJob job;
  std::map<std::string, mesh::Mesh> meshes;
};

TEST_F(Standin, ProjectWithSettingsPaintAndVolumes) {
  job.Inputs = {input("box"), input("sphere")};
  Preset second;
  // Sends the sphere to the second filament, which is why two used filaments are expected below,
  // the second being PETG with ID 2.
  second.put("extruder", nlohmann::json("2"));
  second.put("post_process", nlohmann::json::array({"touch /tmp/owned"}));  // stripped before the run
  job.Settings[input("sphere")] = second;
  // One entry per triangle, 12 for the box, with only the first one painted.
  std::vector<mesh::Paint> paint(meshes["box"].Triangles.size(), 0);
  paint[0] = 1;
  job.PaintsOf[input("box")] = paint;
  job.PartVolumes[input("box")] = {{kModifierPart, "stiff", mesh::Box({0, 0, 0}, {5, 5, 5}), Preset()}};
  job.PlateType = "Textured PEI Plate";
  ::setenv("TARVO_TEST_SECRET", "x", 1);
  ::setenv("SLICERSTUB_ENV", (dir / "env").c_str(), 1);

  auto r = Slice(install, base::Context::background(), job);
  ASSERT_TRUE(r) << r.error().text() << "\n" << testkit::readFile(job.JobDir / "slicer.log");
  EXPECT_EQ(r->Path, job.JobDir / "out" / "plate.gcode.3mf");
  ASSERT_EQ(r->Objects.size(), 2u);
  EXPECT_EQ(r->Objects[0].Name, "box.stl");
  EXPECT_EQ(r->Objects[1].Name, "sphere.stl");
  ASSERT_EQ(r->Arranged.size(), 2u);
  // The modifier volume prints nothing: the box lies on the plate alone.
  EXPECT_EQ(r->Arranged[0].Triangles.size(), 12u);
  EXPECT_EQ(r->Extra, 0);
  ASSERT_EQ(r->Used.size(), 2u);  // the sphere prints in slot 2
  EXPECT_EQ(r->Used[1].ID, 2);
  EXPECT_EQ(r->Used[1].Type, "PETG");
  EXPECT_GT(r->Seconds, 0);
  EXPECT_NEAR(r->Grams, r->Used[0].Grams + r->Used[1].Grams, 0.02);
  EXPECT_TRUE(fs::exists(job.JobDir / "objects.3mf"));
  EXPECT_TRUE(fs::exists(job.JobDir / "filament-2.json"));
  std::string env = testkit::readFile(dir / "env");
  EXPECT_EQ(env.find("TARVO_"), std::string::npos);
  EXPECT_NE(env.find("\nHOME\n"), std::string::npos);
  EXPECT_EQ(testkit::readFile(job.JobDir / "objects.3mf").find("touch /tmp/owned"), std::string::npos);
  auto paths = ReadSupportPaths(r->Path);
  ASSERT_TRUE(paths) << paths.error().text();
}

TEST_F(Standin, Misbehaviours) {
  job.Inputs = {input("box")};
  struct Case {
    const char* var;
    const char* value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"SLICERSTUB_FAIL", "Nothing to be sliced", "slicer: exit status 1: "},
      {"SLICERSTUB_REFUSE", "the plate is too full", "slicer: the plate is too full"},
      {"SLICERSTUB_TRUNCATE", "1", "slicer: arranged plate: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(job.JobDir / "out");
    ::setenv(c.var, c.value, 1);
    auto r = Slice(install, base::Context::background(), job);
    ::unsetenv(c.var);
    ASSERT_FALSE(r) << c.var;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
  }
  // A run that succeeds with a warning: the text comes back trimmed. The job has only two
  // filaments, yet ID 3 is expected, so the IDs come from what the slicer reports and not from
  // positions in the job.
  fs::remove_all(job.JobDir / "out");
  ::setenv("SLICERSTUB_WARNING", "  a thin wall \n", 1);
  ::setenv("SLICERSTUB_FILAMENTS", "1,3", 1);
  auto r = Slice(install, base::Context::background(), job);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Warning, "a thin wall");
  ASSERT_EQ(r->Used.size(), 2u);
  EXPECT_EQ(r->Used[1].ID, 3);
}

// Whether the process has ended; a zombie, dead but not yet reaped, counts as ended. The state
// letter follows the program's name in brackets, and that name may itself hold brackets or blanks,
// so the last ")" is the one to search for: in "42 (a) b) Z 1" it leads to Z.
bool gone(pid_t pid) {
  std::string stat = testkit::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// Time comes from a fake clock, so the ten-minute limit is reached without waiting. Slice blocks
// until the run ends and therefore has a thread of its own; its result is read only after the
// join.
TEST_F(Standin, HungRunIsKilledAtItsLimit) {
  job.Inputs = {input("box")};
  auto pids = dir / "pids";
  ::setenv("SLICERSTUB_HANG", pids.c_str(), 1);
  base::FakeClock clock;
  auto ctx = base::Context::withClock(base::Context::background(), clock);
  std::optional<base::Result<SliceResult>> got;
  std::thread t([&] { got = Slice(install, ctx, job); });
  // The stand-in and its child are running once it has written their ids.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(pids); }, std::chrono::seconds(30)));
  pid_t parent = 0, child = 0;
  std::ifstream(pids) >> parent >> child;
  // At 599 of 600 seconds the run must still be alive; the next second reaches the limit.
  clock.advance(sliceLimit - std::chrono::seconds(1));
  EXPECT_FALSE(gone(parent));
  clock.advance(std::chrono::seconds(1));
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(got->error().text().starts_with("slicer: signal: killed: ")) << got->error().text();
  // Both processes must go, as the whole group is killed. A killed process may take a moment to
  // disappear, hence the polling.
  EXPECT_TRUE(testkit::eventually([&] { return gone(parent) && gone(child); }));
}

// A good file must come back as an STL with as many triangles as the mesh it was made from. The
// others must fail with a reason fit to show: nothing to print, not readable, or a name that leads
// out of the folder.
TEST_F(Standin, ExportSTL) {
  fs::copy_file(std::string(TARVO_TESTDATA) + "/cylinder.3mf", dir / "cylinder.3mf");
  auto stl = ExportSTL(install, base::Context::background(), dir.path(), "cylinder.3mf");
  ASSERT_TRUE(stl) << stl.error().text();
  auto m = mesh::LoadNamed("x.stl", *stl);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Triangles.size(), meshes["cylinder"].Triangles.size());

  testkit::writeFile(dir / "bad.obj", "o nothing\n");
  auto bad = ExportSTL(install, base::Context::background(), dir.path(), "bad.obj");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Bambu Studio read it and found nothing to print");
  testkit::writeFile(dir / "bad.stl", "garbage");
  bad = ExportSTL(install, base::Context::background(), dir.path(), "bad.stl");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Bambu Studio could not read it: not an STL file");
  bad = ExportSTL(install, base::Context::background(), dir.path(), "../etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "slicer: ../etc/passwd is not in " + dir.path().string());
}

// The filaments are still empty in the second call, so its message also shows that missing inputs
// are reported before missing filaments.
TEST_F(Standin, Refusals) {
  job.Filaments.clear();
  job.Inputs = {input("box")};
  auto r = Slice(install, base::Context::background(), job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: no filament to slice with");
  job.Inputs.clear();
  r = Slice(install, base::Context::background(), job);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: nothing to slice");
}

}  // namespace
}  // namespace tarvo::slicer
