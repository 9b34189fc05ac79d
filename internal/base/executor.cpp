#include "internal/base/executor.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace tarvo::base {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Executor::~Executor() = default;

// ThreadExecutor

ThreadExecutor::ThreadExecutor(size_t workers) : maxWorkers_(workers ? workers : 1) {}

ThreadExecutor::~ThreadExecutor() { shutdown(); }

bool ThreadExecutor::spawn(std::function<void()> fn) {
  std::list<Task> finished;  // joined after the lock is let go
  MutexLock g(mu_);
  if (closed_) return false;
  // Ended tasks are joined here, so a program that runs for weeks keeps no dead threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->ended->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), ended]() mutable {
                            fn();
                            fn = nullptr;  // what it captured goes before it counts as ended
                            ended->store(true);
                          }),
                          ended});
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the caller hears it as a refusal
  }
  return true;
}

bool ThreadExecutor::post(std::function<void()> fn) {
  MutexLock g(mu_);
  if (closed_) return false;
  posts_.push_back(std::move(fn));
  if (idleWorkers_ > 0) {
    posted_.notify_one();
  } else if (workers_.size() < maxWorkers_) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // The workers there are take it in turn; with none at all it would never run.
      if (workers_.empty()) {
        posts_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void ThreadExecutor::work() {
  UniqueLock l(mu_);
  for (;;) {
    ++idleWorkers_;
    posted_.wait(l.native(), [&]() REQUIRES(mu_) { return closed_ || !posts_.empty(); });
    --idleWorkers_;
    if (posts_.empty()) return;  // closed, and every post has run
    std::function<void()> fn = std::move(posts_.front());
    posts_.pop_front();
    l.unlock();
    fn();
    fn = nullptr;
    l.lock();
  }
}

void ThreadExecutor::shutdown() {
  std::list<Task> tasks;
  std::vector<std::jthread> workers;
  {
    MutexLock g(mu_);
    closed_ = true;
    tasks.swap(tasks_);
    workers.swap(workers_);
    posted_.notify_all();
  }
  for (auto& w : workers) w.join();
  for (auto& t : tasks) t.thread.join();
}

size_t ThreadExecutor::running() const {
  MutexLock g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.ended->load() ? 0 : 1;
  return n;
}

// TaskGroup

TaskGroup::TaskGroup(Executor& ex, const Context& parent) : ex_(ex), ctx_(Context::background()) {
  auto [c, cancel] = Context::withCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { stop(); }

bool TaskGroup::add() {
  MutexLock g(mu_);
  if (stopped_) return false;
  ++running_;
  return true;
}

void TaskGroup::ended() {
  MutexLock g(mu_);
  if (--running_ == 0) none_.notify_all();
}

bool TaskGroup::spawn(std::function<void(const Context&)> fn) {
  if (!add()) return false;
  bool taken = ex_.spawn([this, fn = std::move(fn)]() mutable {
    fn(ctx_);
    fn = nullptr;
    ended();
  });
  if (!taken) ended();
  return taken;
}

bool TaskGroup::post(std::function<void(const Context&)> fn) {
  if (!add()) return false;
  bool taken = ex_.post([this, fn = std::move(fn)]() mutable {
    fn(ctx_);
    fn = nullptr;
    ended();
  });
  if (!taken) ended();
  return taken;
}

void TaskGroup::wait() {
  UniqueLock l(mu_);
  none_.wait(l.native(), [&]() REQUIRES(mu_) { return running_ == 0; });
}

void TaskGroup::stop() {
  {
    MutexLock g(mu_);
    stopped_ = true;
  }
  cancel_();
  wait();
}

size_t TaskGroup::running() const {
  MutexLock g(mu_);
  return running_;
}

// FakeExecutor

struct FakeExecutor::Task {
  std::jthread thread;
  // Both under the executor's mu_.
  bool ended = false;
  detail::Waiting* waiting = nullptr;
};

class FakeExecutor::Spy final : public detail::WaitSpy {
 public:
  Spy(FakeExecutor& ex, Task& t) : ex_(ex), t_(t) {}
  void begin(detail::Waiting* w) override { set(w); }
  void end(detail::Waiting*) override { set(nullptr); }

 private:
  void set(detail::Waiting* w) {
    MutexLock g(ex_.mu_);
    t_.waiting = w;
    ex_.changed_.notify_all();
  }
  FakeExecutor& ex_;
  Task& t_;
};

FakeExecutor::~FakeExecutor() {
  std::list<std::shared_ptr<Task>> all;
  {
    MutexLock g(mu_);
    closed_ = true;
    all.swap(tasks_);
    posts_.clear();
  }
  for (auto& t : all) t->thread.join();
}

bool FakeExecutor::spawn(std::function<void()> fn) {
  std::list<std::shared_ptr<Task>> finished;  // joined after the lock is let go
  auto task = std::make_shared<Task>();
  MutexLock g(mu_);
  if (closed_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if ((*it)->ended) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  task->thread = std::jthread([this, t = task.get(), fn = std::move(fn)]() mutable {
    Spy spy(*this, *t);
    detail::waitSpy() = &spy;
    fn();
    fn = nullptr;
    detail::waitSpy() = nullptr;
    MutexLock done(mu_);
    t->ended = true;
    changed_.notify_all();
  });
  tasks_.push_back(std::move(task));
  return true;
}

bool FakeExecutor::post(std::function<void()> fn) {
  MutexLock g(mu_);
  if (closed_) return false;
  posts_.push_back(std::move(fn));
  changed_.notify_all();
  return true;
}

bool FakeExecutor::settledLocked() {
  for (const auto& t : tasks_) {
    if (t->ended) continue;
    detail::Waiting* w = t->waiting;
    if (!w) return false;  // working
    // The waiter holds its mutex from the start of its wait until the wait lets it
    // go, and to end the wait: taken here, the waiter is inside it and cannot
    // leave. Never blocked on, as the waiter takes mu_ while holding it.
    if (!w->mu->try_lock()) return false;
    bool ready = w->ready(w->arg);
    w->mu->unlock();
    if (ready) return false;  // woken, or about to be
  }
  return true;
}

bool FakeExecutor::runUntilIdle(std::chrono::milliseconds realLimit) {
  const auto giveUp = std::chrono::steady_clock::now() + realLimit;
  auto due = [this] {
    auto next = clock_.nextTimer();
    return next && *next <= clock_.steadyNow();
  };
  UniqueLock l(mu_);
  for (;;) {
    if (!posts_.empty()) {
      std::function<void()> fn = std::move(posts_.front());
      posts_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      continue;
    }
    if (due()) {
      l.unlock();
      clock_.advance(std::chrono::nanoseconds::zero());
      l.lock();
      continue;
    }
    // Settled tasks can neither post nor arm a timer; one may have armed a timer
    // just before it settled.
    if (settledLocked() && !due() && posts_.empty()) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    // A waiter woken without ending its wait tells no one: look again soon.
    changed_.wait_for(l.native(), std::chrono::milliseconds(1));
  }
}

bool FakeExecutor::advance(std::chrono::nanoseconds d, std::chrono::milliseconds realLimit) {
  const SteadyTime target = clock_.steadyAfter(d);
  for (;;) {
    if (!runUntilIdle(realLimit)) return false;
    auto next = clock_.nextTimer();
    if (!next || *next > target) break;
    clock_.advance(*next - clock_.steadyNow());
  }
  clock_.advance(target - clock_.steadyNow());
  return runUntilIdle(realLimit);
}

size_t FakeExecutor::running() const {
  MutexLock g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->ended ? 0 : 1;
  return n;
}

}  // namespace tarvo::base
