// The task book and the task list, on the server's fake clock.
#include <gtest/gtest.h>

#include "internal/base/codes.h"
#include "internal/server/agentstub.h"
#include "internal/server/agents/agents.h"
#include "internal/server/taskbook.h"
#include "internal/server/tasks/tasks.h"
#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::Running;

// Follows two book calls from begin to end on a fake clock, so that times and limits can be
// checked to the millisecond.
TEST(Tasks, BookProgressFailuresAndFinishedCount) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  Tasks& t = r.srv->tasks();
  TaskBook& book = r.srv->taskBook();
  // Subscribed before the first begin, so that its change is waiting when tryPop looks for it.
  auto sub = r.srv->hub().subscribe();

  // No open task: finished is 0 however much ended lately.
  book.finished();
  EXPECT_EQ(t.list(base::Context::background())->finished(), 0);
  // Puts the finish above a second before the next task is asked for, which keeps it out of the
  // later count.
  clock.advance(1s);

  auto a = book.begin(v1::TASK_KIND_IMPORT_PROJECT, "house.3mf");
  auto ev = sub->tryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->change().topic(), v1::TOPIC_TASKS);
  EXPECT_EQ((*ev)->change().id(), a.id);
  auto list = *t.list(base::Context::background());
  ASSERT_EQ(list.tasks_size(), 1);
  EXPECT_EQ(list.tasks(0).state(), v1::TASK_STATE_RUNNING);
  EXPECT_FALSE(list.tasks(0).has_progress());
  // Without a total there is no progress; 15 of 10 is held at 1; 3 of 4 gives 0.75, so progress
  // may also fall again.
  struct Step {
    int64_t done, total;
    bool has;
    double progress;
  } steps[] = {{5, 0, false, 0}, {15, 10, true, 1}, {3, 4, true, 0.75}};
  for (auto s : steps) {
    book.moved(a, s.done, s.total);
    auto got = t.list(base::Context::background())->tasks(0);
    EXPECT_EQ(got.has_progress(), s.has);
    if (s.has) {
      EXPECT_DOUBLE_EQ(got.progress(), s.progress);
    }
  }
  // Work ended well since the open task was asked for counts.
  clock.advance(1s);
  book.finished();
  auto b = book.begin(v1::TASK_KIND_PREVIEW_FILE, "part.step");
  book.end(b, std::nullopt);
  // The still open first call sets the start of the count: the plain finish and the second call's
  // end both came after it, and the finish before it is not counted.
  EXPECT_EQ(t.list(base::Context::background())->finished(), 2);

  // A failure is listed first, with its message, for 10 minutes.
  book.end(a, base::invalid("not a project"));
  list = *t.list(base::Context::background());
  // The second call ended without an error, so it leaves no entry and the failure stands alone.
  ASSERT_EQ(list.tasks_size(), 1);
  EXPECT_EQ(list.tasks(0).state(), v1::TASK_STATE_FAILED);
  EXPECT_EQ(list.tasks(0).detail(), "not a project");
  EXPECT_EQ(list.tasks(0).failed_at(), clock.nowMs());
  clock.advance(10min);
  EXPECT_EQ(t.list(base::Context::background())->tasks_size(), 1);
  // The limit is inclusive: at exactly 10 minutes the failure is still listed, one millisecond
  // later it is gone. The one-day window in list() applies to failures read from the store, not to
  // the book's.
  clock.advance(1ms);
  EXPECT_EQ(t.list(base::Context::background())->tasks_size(), 0);
}

// Goes through the HTTP surface with the app's token and searches the body as text, so the state
// has to appear there by its enum name.
TEST(Tasks, ListedThroughTheServiceWithThePublishedChanges) {
  Running r;
  auto a = r.srv->taskBook().begin(v1::TASK_KIND_EXPORT_ONSHAPE, "bracket");
  auto ans = r.call("POST", "/tarvo.v1.TaskService/ListTasks", r.app);
  EXPECT_EQ(ans.status, 200) << ans.body;
  EXPECT_NE(ans.body.find("bracket"), std::string::npos) << ans.body;
  EXPECT_NE(ans.body.find("TASK_STATE_RUNNING"), std::string::npos) << ans.body;
  r.srv->taskBook().end(a, std::nullopt);
}

}  // namespace
}  // namespace tarvo::server

namespace tarvo::server {
namespace {

// Puts a pending slice straight into the store, then connects a worker twice: first with empty
// hands, then already holding the slice.
TEST(Tasks, WaitingSlicesSayWhetherASlicerIsConnected) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  v1::Slice sl;
  sl.set_id("s1");
  sl.set_name("Bed one");
  sl.set_state(v1::SLICE_STATE_PENDING);
  sl.set_created_at(clock.nowMs() - 5000);
  sl.mutable_settings()->set_model("X1C");
  ASSERT_TRUE(r.st().CreateSlice(base::Context::background(), sl, {}, {}));
  // Returns an empty task when the list is empty, since the EXPECT above it does not stop the
  // helper and tasks(0) needs an entry.
  auto first = [&] {
    auto l = r.srv->tasks().list(base::Context::background());
    EXPECT_TRUE(l) << l.error().text();
    EXPECT_GE(l->tasks_size(), 1);
    return l->tasks_size() ? l->tasks(0) : v1::Task();
  };
  auto t = first();
  EXPECT_EQ(t.id(), "s1");
  EXPECT_EQ(t.kind(), v1::TASK_KIND_SLICE);
  EXPECT_EQ(t.state(), v1::TASK_STATE_WAITING);
  EXPECT_EQ(t.detail(), "No slicer is connected");
  EXPECT_EQ(t.model(), "X1C");
  EXPECT_EQ(t.elapsed_ms(), 5000);

  testing::AgentStub w(r.url(), r.agent);
  v1::ConnectRequest req;
  req.add_capabilities(v1::CAPABILITY_WORKER);
  w.open(req);
  // The connection is taken up on the server's side in its own time, so the test polls before it
  // lists again.
  ASSERT_TRUE(testkit::eventually([&] { return r.srv->agents().slicerConnected(); }));
  t = first();
  EXPECT_EQ(t.state(), v1::TASK_STATE_WAITING);
  EXPECT_EQ(t.detail(), "");
  // A worker that comes back holding it makes it its own: running.
  v1::HeldWork held;
  held.add_slice_ids("s1");
  req.mutable_held()->CopyFrom(held);
  w.open(req);
  ASSERT_TRUE(testkit::eventually([&] { return r.srv->agents().workHolder("s1").has_value(); }));
  EXPECT_EQ(first().state(), v1::TASK_STATE_RUNNING);
  // For a slice list() goes by the stored state and not by the holder, so the running task above
  // depends on the reconnect having moved the stored slice to SLICING.
  EXPECT_EQ(r.st().Slice(base::Context::background(), "s1")->state(), v1::SLICE_STATE_SLICING);
}

}  // namespace
}  // namespace tarvo::server
