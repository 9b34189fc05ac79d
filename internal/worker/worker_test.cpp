/*
 * Runs a Worker against FakeAgent, which serves files, records fetches and answers, and can be
 * told to block or fail. The queue and report tests put the worker's run on a second thread
 * through Loop and wait with eventually, while the cache and catalog tests call the worker's
 * methods directly. Answers and log lines arrive from other threads, so tests take the mu of
 * FakeAgent or Lines before looking at what was recorded. Where retries matter, a FakeClock
 * travels in the Context, so that waits of seconds or minutes take almost no real time.
 */
#include "internal/worker/worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "internal/base/codes.h"
#include "internal/worker/fake_test.h"

namespace tarvo::worker {
namespace {

namespace fs = std::filesystem;
using testkit::eventually;

// Copied into a vector so that a protobuf field compares directly with an expected list, order
// included.
std::vector<std::string> ids(const google::protobuf::RepeatedPtrField<std::string>& f) { return {f.begin(), f.end()}; }

// The default model has no presets, so such a slice fails before it fetches a file, and that
// failure is reported like any other answer. Tests of order and reporting get a quick job this
// way.
v1::SliceWork sliceWork(const std::string& id, const std::string& model = "no such printer") {
  v1::SliceWork w;
  w.set_slice_id(id);
  w.mutable_settings()->set_model(model);
  w.mutable_settings()->set_process("0.20mm Standard @BBL X1C");
  w.mutable_settings()->set_filament("Bambu PLA Basic @BBL X1C");
  w.set_name("bed");
  return w;
}

// The digest has the right form, so the work gets as far as the download. FakeAgent does not serve
// this URL and answers 404, which is final, so the job fails without waiting for retries.
v1::DeriveWork deriveWork(const std::string& id) {
  v1::DeriveWork w;
  w.set_revision_id(id);
  w.mutable_file()->set_sha256(std::string(64, 'a'));
  w.mutable_file()->set_url("/blobs/missing");
  w.mutable_file()->set_name("gone.stl");
  w.set_kind(v1::FILE_KIND_STL);
  return w;
}

// The loop on a task of its own, stopped and joined when the test ends.
struct Loop {
  // Must stay declared before t: members are initialized in this order, and the thread's lambda
  // copies ctx.first.
  std::pair<base::Context, base::CancelFunc> ctx;
  std::thread t;
  // The thread holds w by reference, so the Worker must outlive the Loop. Tests declare the Loop
  // after the Worker and after any clock the parent context uses.
  Loop(Worker& w, const base::Context& parent = base::Context::background())
      : ctx(base::Context::withCancel(parent)), t([&w, c = ctx.first] { w.run(c); }) {}
  // Cancelling comes first: run goes on until its context ends, and join would wait for it
  // forever.
  ~Loop() {
    ctx.second();
    t.join();
  }
};

// A space next to a parenthesis gives one dash, not two. Slashes, tabs and letters outside ASCII
// are dropped without a dash, dots and dashes are trimmed from the ends, the length stops at 60,
// and a name with nothing left becomes "part".
TEST(SafeFileName, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"   ", "part"},
      {"Bracket (left) v2.stl", "Bracket-left-v2.stl"},
      {"..-name-..", "name"},
      {std::string(100, 'a'), std::string(60, 'a')},
      {"dir/sub\\Ünïcode\tname.obj", "dirsubncodename.obj"},
      {"", "part"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
}

TEST(Forms, NamesFromTheServerAreCheckedBeforeTheyMakePaths) {
  EXPECT_TRUE(digestForm(std::string(64, 'f')));
  EXPECT_FALSE(digestForm(std::string(64, 'F')));
  // Three characters plus 61 make 64, so the length alone would let this through: the characters
  // must be checked too.
  EXPECT_FALSE(digestForm("../" + std::string(61, 'a')));
  EXPECT_TRUE(idForm("a1B2-c_3"));
  // The last entry passes its length, 3, because a plain literal would end at the zero byte and
  // leave only the valid id "a".
  for (const std::string& bad : std::vector<std::string>{"", "../x", "a/b", "a b", std::string(65, 'a'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(idForm(bad)) << bad;
  }
  EXPECT_TRUE(uidForm("k3x9zq"));
  EXPECT_FALSE(uidForm("K3X9ZQ"));
  EXPECT_FALSE(uidForm("a/../b"));
}

TEST(Worker, NeedsAWorkFolderAndRefusesALinkForOne) {
  FakeAgent a;
  Options o;
  // The slicer path is good here, so the first two failures can come only from the work folder.
  o.bambuStudio = kStandIn.string();
  auto w = Worker::create(a, o, base::Logger([](std::string_view) {}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "agent: a worker needs work_dir");

  testkit::TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "work");
  // The worker's cache folder is already there as a link. Accepting it would put cached files, and
  // their trimming, in a folder elsewhere.
  fs::create_directory_symlink(dir / "elsewhere", dir / "work" / "cache");
  o.workDir = (dir / "work").string();
  w = Worker::create(a, o, base::Logger([](std::string_view) {}));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text().find("no folder of its own"), std::string::npos) << w.error().text();

  o.workDir = (dir / "fresh").string();
  o.bambuStudio = (dir / "nothing").string();
  w = Worker::create(a, o, base::Logger([](std::string_view) {}));
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().text().find("slicer: no Bambu Studio at"), std::string::npos) << w.error().text();
  // The folders are made before the slicer is looked for, so they exist even though create failed.
  EXPECT_TRUE(fs::is_directory(dir / "fresh" / "jobs"));
}

// Everything is queued before the loop starts, so the order of the runs depends on the queue and
// not on timing. Slices run in order of arrival, s2 before s1, while held lists ids sorted.
TEST(Worker, SlicesRunBeforeDerivesAndHeldWorkIsNotTakenTwice) {
  FakeAgent a;
  testkit::TempDir dir;
  Lines log;
  auto w = makeWorker(a, dir.path(), log.logger());
  ASSERT_TRUE(w);
  w->enqueue(deriveWork("r1"));
  w->enqueue(sliceWork("s2"));
  w->enqueue(sliceWork("s1"));
  w->enqueue(sliceWork("s3"));
  w->enqueue(sliceWork("s2"));
  w->enqueue(deriveWork("r1"));
  auto h = w->held();
  EXPECT_EQ(ids(h.slice_ids()), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(ids(h.revision_ids()), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(w->busy());
  // Cancelling queued work removes it at once, and an id the worker does not hold is ignored.
  w->cancel({"s3", "unknown"});
  EXPECT_EQ(ids(w->held().slice_ids()), (std::vector<std::string>{"s1", "s2"}));

  {
    Loop loop(*w);
    // Three answers are the two slices left after the cancel, s2 and s1, and the derive r1.
    ASSERT_TRUE(eventually([&] { return a.answered() == 3; }));
    {
      // The jobs ran in this order; their answers go out on tasks of their own.
      std::vector<std::string> ran;
      {
        std::lock_guard<std::mutex> g(log.mu);
        for (const auto& l : log.lines) {
          for (const char* job : {"slice=s2", "slice=s1", "revision=r1"}) {
            if (l.find(job) != std::string::npos && l.find("failed") != std::string::npos) ran.push_back(job);
          }
        }
      }
      EXPECT_EQ(ran, (std::vector<std::string>{"slice=s2", "slice=s1", "revision=r1"}));
      std::lock_guard<std::mutex> g(a.mu);
      // Either slice may have answered first, but both fail for the same reason, so index 0 will
      // do.
      EXPECT_EQ(a.slices[0].error(), "no presets for a no such printer");
      EXPECT_FALSE(a.slices[0].ok());
      EXPECT_FALSE(a.derives[0].ok());
      EXPECT_NE(a.derives[0].error().find("404"), std::string::npos) << a.derives[0].error();
    }
    // An answer can be counted before the worker lets go of its id. Without this wait the next
    // enqueue of s1 could be taken for a duplicate and dropped.
    ASSERT_TRUE(eventually([&] { return !w->busy() && w->held().slice_ids().empty(); }));
    // Once its report is done the same work is taken again.
    w->enqueue(sliceWork("s1"));
    ASSERT_TRUE(eventually([&] { return a.answered() == 4; }));
  }
  EXPECT_TRUE(fs::is_empty(dir / "jobs"));
}

TEST(Worker, ACancelledRunningSliceIsDroppedWithoutAnAnswer) {
  FakeAgent a;
  testkit::TempDir dir;
  Lines log;
  auto w = makeWorker(a, dir.path(), log.logger());
  ASSERT_TRUE(w);
  v1::SliceWork s = sliceWork("s1", "X1C");
  auto* o = s.add_objects();
  *o->mutable_file() = a.serve("part.stl", stlOf(mesh::Box({0, 0, 0}, {10, 10, 10})));
  o->add_uids("");
  // The fetch of this file blocks, which keeps the slice running until it is cancelled. Set before
  // the loop starts, so the worker cannot get past it.
  a.blockOn = o->file().url();
  Loop loop(*w);
  w->enqueue(s);
  w->enqueue(deriveWork("r1"));
  // A fetch shows that the slice has left the queue. It must still be in held, beside the derive
  // that waits behind it.
  ASSERT_TRUE(eventually([&] { return a.fetches() > 0; }));
  auto h = w->held();
  EXPECT_EQ(ids(h.slice_ids()), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(ids(h.revision_ids()), (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(fs::is_empty(dir / "jobs"));
  w->cancel({"s1"});
  // The derive can run only once the cancelled slice has given way, so its answer shows that the
  // block was broken.
  ASSERT_TRUE(eventually([&] { return a.answered() == 1; }));
  ASSERT_TRUE(eventually([&] { return log.has("slice dropped: its bed moved on"); }));
  // Declared after loop, so the lock is released before Loop's destructor joins threads that may
  // need it.
  std::lock_guard<std::mutex> g(a.mu);
  EXPECT_EQ(a.order, (std::vector<std::string>{"derive r1"}));
  EXPECT_TRUE(fs::is_empty(dir / "jobs"));
}

TEST(Report, RetriedOnLinkFailuresKeptPastTenMinutesAndSentOnTheNextStream) {
  FakeAgent a;
  testkit::TempDir dir;
  Lines log;
  auto w = makeWorker(a, dir.path(), log.logger());
  ASSERT_TRUE(w);
  base::FakeClock clock;
  auto onClock = base::Context::withClock(base::Context::background(), clock);
  Loop loop(*w, onClock);

  // Three link failures: sent again after 1, 2 and 4 s.
  for (int i = 0; i < 3; ++i) a.finishErrors.push_back(base::Error(base::Code::Unavailable, "no route"));
  w->enqueue(sliceWork("s1"));
  for (int s : {1, 2, 4}) {
    // Time may move only once the worker has set its retry timer; an earlier advance would not
    // count towards the wait. Stopping 1 ms short, then adding it, pins each delay exactly. The
    // fourth try, 7 s after the first, finds no error left and gets through.
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(std::chrono::seconds(s) - std::chrono::milliseconds(1));
    EXPECT_EQ(a.answered(), 0u);
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(eventually([&] { return a.answered() == 1; }));

  // A server that stays away for ten minutes: the result is kept, still held, and goes
  // out when the stream is back.
  {
    std::lock_guard<std::mutex> g(a.mu);
    // There must be more errors than the worker has tries before it gives up, or the report would
    // get through.
    for (int i = 0; i < 100; ++i) a.finishErrors.push_back(base::Error(base::Code::Unavailable, "no route"));
  }
  w->enqueue(sliceWork("s2"));
  ASSERT_TRUE(eventually([&] {
    if (log.has("report slice: kept for the next stream")) return true;
    // Each poll jumps to the next timer, so ten minutes pass in a few steps. The 1 ms limit
    // returns to the log check when no timer is set.
    if (clock.waitForTimers(1, std::chrono::milliseconds(1))) clock.advance(*clock.nextTimer() - clock.steadyNow());
    return false;
  }));
  EXPECT_EQ(a.answered(), 1u);
  EXPECT_EQ(ids(w->held().slice_ids()), (std::vector<std::string>{"s2"}));
  // A kept report holds its id but is not a job, so the worker counts as idle.
  EXPECT_FALSE(w->busy());
  w->enqueue(sliceWork("s2"));  // still held: not taken again
  {
    std::lock_guard<std::mutex> g(a.mu);
    // The errors must be gone before connected sends the kept report again.
    a.finishErrors.clear();
  }
  w->connected();
  // Two answers, not three: the second enqueue of s2 did no work.
  ASSERT_TRUE(eventually([&] { return a.answered() == 2; }));
  ASSERT_TRUE(eventually([&] { return w->held().slice_ids().empty(); }));

  // A refusal by the server is final.
  {
    std::lock_guard<std::mutex> g(a.mu);
    a.finishErrors.push_back(base::invalid("no such slice"));
  }
  w->enqueue(sliceWork("s3"));
  ASSERT_TRUE(eventually([&] { return log.has("msg=\"report slice\" id=s3"); }));
  // The clock stands still here, so a report waiting for a retry would stay held and fail this
  // wait.
  ASSERT_TRUE(eventually([&] { return w->held().slice_ids().empty(); }));
  EXPECT_EQ(a.answered(), 2u);
}

TEST(Cache, AHitNeedsNoNetworkAndRenewsItsTime) {
  FakeAgent a;
  testkit::TempDir dir;
  auto w = makeWorker(a, dir.path());
  ASSERT_TRUE(w);
  auto f = a.serve("part.stl", "solid bytes");
  auto ctx = base::Context::background();
  ASSERT_EQ(w->get(ctx, f).value_or(""), "solid bytes");
  fs::path cached = dir / "cache" / f.sha256();
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Sets access and modification time far in the past, so that a renewal shows.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cached.c_str(), old, 0), 0);
  // With nothing served, a second download could not succeed: the bytes must come from the cache.
  a.served.clear();
  ASSERT_EQ(w->get(ctx, f).value_or(""), "solid bytes");
  EXPECT_EQ(a.fetches(), 1u);
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  // Trimming removes the oldest files first, so a hit must renew the time or files in use would go
  // early.
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
}

TEST(Cache, DownloadsRetriedOnlyWhenWorthItAndCheckedWhole) {
  FakeAgent a;
  testkit::TempDir dir;
  auto w = makeWorker(a, dir.path());
  ASSERT_TRUE(w);
  base::FakeClock clock;
  auto ctx = base::Context::withClock(base::Context::background(), clock);

  // Bytes that hash otherwise: five tries, 2 + 4 + 8 + 16 s apart.
  v1::WorkFile bad = a.serve("bad.stl", "the real bytes");
  // The URL stays the same while the digest in bad still belongs to the first bytes, so every
  // download fails the check.
  a.served[bad.url()] = "other bytes";
  auto began = clock.steadyNow();
  auto r = testkit::driven(clock, [&] { return w->get(ctx, bad); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad.stl did not arrive whole");
  EXPECT_EQ(a.fetches(), 5u);
  EXPECT_EQ(clock.steadyNow() - began, std::chrono::seconds(30));
  // Wrong bytes must not stay under this digest, where a later get would look for them.
  EXPECT_FALSE(fs::exists(dir / "cache" / bad.sha256()));

  // A 404 is final; a 503 and a 429 are tried again.
  struct {
    std::string error;
    size_t tries;
  } cases[] = {{"agent: fetch /x: 404 Not Found: gone", 1}, {"agent: fetch /x: 503 Service Unavailable: busy", 2},
               {"agent: fetch /x: 429 Too Many Requests: slow", 2}};
  for (const auto& c : cases) {
    // The error text is part of the content, which gives each case its own digest; otherwise a
    // later case could be answered from the cache.
    v1::WorkFile f = a.serve("f.stl", "bytes " + c.error);
    {
      std::lock_guard<std::mutex> g(a.mu);
      a.fetched.clear();
      // One error is queued, so a second try finds the served bytes. That is why two tries go with
      // success and one with failure.
      a.fetchErrors = {base::Error(c.error)};
    }
    auto got = testkit::driven(clock, [&] { return w->get(ctx, f); });
    EXPECT_EQ(a.fetches(), c.tries) << c.error;
    EXPECT_EQ(bool(got), c.tries == 2) << c.error;
  }

  // A digest of another form never reaches the network or a path.
  v1::WorkFile odd;
  odd.set_sha256("../../etc/passwd");
  odd.set_name("odd");
  a.fetched.clear();
  auto refused = w->get(ctx, odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(a.fetches(), 0u);
}

TEST(Cache, TrimsItsOwnFilesOldestFirstAndNeverThroughALink) {
  FakeAgent a;
  testkit::TempDir dir;
  auto w = makeWorker(a, dir.path());
  ASSERT_TRUE(w);
  fs::path cache = dir / "cache";
  // The name is one hex digit repeated 64 times, the form of a digest, so the file counts as the
  // cache's own. Times are set by hand because files written this quickly could look equally old.
  auto put = [&](char c, size_t size, time_t when) {
    fs::path p = cache / std::string(64, c);
    testkit::writeFile(p, std::string(size, 'x'));
    struct timespec t[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    return p;
  };
  fs::path oldest = put('a', 100, 1000), middle = put('b', 100, 2000), newest = put('c', 100, 3000);
  testkit::writeFile(dir / "outside", "keep me");
  fs::create_symlink(dir / "outside", cache / std::string(64, 'd'));
  // These 500 bytes have no digest for a name. If they counted, the cache would be over 300 and
  // the first trim would delete something.
  testkit::writeFile(cache / "notes.txt", std::string(500, 'n'));

  w->trimCache(300);  // exactly at the limit: kept whole
  EXPECT_TRUE(fs::exists(oldest));
  // One byte over the limit costs one whole file: without the oldest, 200 bytes are left and
  // trimming stops.
  w->trimCache(299);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest));
  EXPECT_TRUE(fs::is_symlink(cache / std::string(64, 'd')));
  EXPECT_TRUE(fs::exists(cache / "notes.txt"));
  w->trimCache(0);
  EXPECT_EQ(testkit::readFile(dir / "outside"), "keep me");

  // A link in the cache under a file's digest is not read: the file is fetched.
  std::string body = "fetched";
  v1::WorkFile f = a.serve("p.stl", body);
  fs::create_symlink(dir / "outside", cache / f.sha256());
  EXPECT_EQ(w->get(base::Context::background(), f).value_or(""), body);
  EXPECT_EQ(a.fetches(), 1u);
  // Storing the fetched bytes must not write through the link either.
  EXPECT_EQ(testkit::readFile(dir / "outside"), "keep me");
}

// A failed upload is not remembered, so the next call tries again; a successful one is, so the
// third call returns the digest without uploading.
TEST(Catalog, BedFilesGoToTheServerOnceAndAFailureIsTriedAgain) {
  FakeAgent a;
  testkit::TempDir dir;
  Lines log;
  auto w = makeWorker(a, dir.path(), log.logger());
  ASSERT_TRUE(w);
  auto ctx = base::Context::background();
  testkit::writeFile(dir / "bed.stl", "bed model");
  a.failUploads = true;
  EXPECT_EQ(w->keepPlateFile(ctx, dir / "bed.stl"), "");
  EXPECT_TRUE(log.has("plate file: store"));
  a.failUploads = false;
  EXPECT_EQ(w->keepPlateFile(ctx, dir / "bed.stl"), base::sha256Hex("bed model"));
  EXPECT_EQ(w->keepPlateFile(ctx, dir / "bed.stl"), base::sha256Hex("bed model"));
  EXPECT_EQ(a.uploads, (std::vector<std::string>{"other bed.stl"}));
  EXPECT_EQ(w->keepPlateFile(ctx, dir / "none.stl"), "");
  EXPECT_EQ(w->keepPlateFile(ctx, ""), "");

  auto c = w->catalog(ctx);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_GT(c->models_size(), 0);
}

TEST(Catalog, KitPresetsAreReadAndAnswered) {
  FakeAgent a;
  testkit::TempDir dir;
  auto w = makeWorker(a, dir.path());
  ASSERT_TRUE(w);
  v1::PresetWork work;
  *work.mutable_file() = a.serve("kit.json", R"({"type":"machine","name":"A1 swap","inherits":"Bambu Lab A1 0.4 nozzle",)"
                                             R"("printer_model":"Bambu Lab A1","bed_exclude_area":["0x0","20x0","20x20","0x20"]})");
  auto r = w->readPreset(base::Context::background(), "cmd1", work);
  EXPECT_EQ(r.command_id(), "cmd1");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.presets_size(), 1);
  EXPECT_EQ(r.presets(0).name(), "A1 swap");
  EXPECT_EQ(r.presets(0).inherits(), "Bambu Lab A1 0.4 nozzle");

  *work.mutable_file() = a.serve("lost.json", R"({"type":"machine","name":"Lost","inherits":"Bambu Lab Z9 0.4 nozzle"})");
  // A parent preset that cannot be found is reported inside the answer, through ok and error, so
  // the server still gets a reply to its command.
  r = w->readPreset(base::Context::background(), "cmd2", work);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace tarvo::worker
