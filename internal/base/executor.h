// Executor: where the program's tasks run, beside the one clock. A task that may
// wait (for a printer, a person, a week) gets a thread of its own (spawn); a short
// one that only has to leave the caller's stack goes to a few shared workers
// (post). Nothing is detached: a TaskGroup ends and joins its own tasks, and an
// executor joins every task before it goes. FakeExecutor runs a test's tasks on a
// FakeClock until nothing is left to do now, so timing tests wait on it instead
// of polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace tarvo::base {

// The cores this process may run on (its affinity, as taskset sets it), at least 1.
int usableCores();

class Executor {
 public:
  virtual ~Executor();
  // Runs fn on a task of its own, which may block (a context wait, a network
  // call). False, and fn is dropped unrun, once the executor is shutting down.
  virtual bool spawn(std::function<void()> fn) = 0;
  // Runs fn soon on a shared worker, off the caller's stack and outside the locks
  // it holds; posts run in the order given when the executor has one worker. fn
  // must be short and must not wait: the posts share their workers. False, and fn
  // is dropped unrun, once the executor is shutting down.
  virtual bool post(std::function<void()> fn) = 0;
};

// Real threads: one per spawned task, joined once it ends; up to `workers`
// threads for posts, started as they are needed.
class ThreadExecutor final : public Executor {
 public:
  explicit ThreadExecutor(size_t workers = 2);
  // shutdown().
  ~ThreadExecutor() override;
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  bool spawn(std::function<void()> fn) override;
  bool post(std::function<void()> fn) override;
  // Refuses new tasks, runs the posts already given, and joins every thread once
  // its task has ended. Ending the tasks is their owners' part (a TaskGroup's
  // stop). Never called from one of its own tasks.
  void shutdown();
  // Spawned tasks that have not ended.
  size_t running() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void work();

  const size_t maxWorkers_;
  mutable Mutex mu_;
  std::condition_variable posted_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<Task> tasks_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> posts_ GUARDED_BY(mu_);
  std::vector<std::jthread> workers_ GUARDED_BY(mu_);
  size_t idleWorkers_ GUARDED_BY(mu_) = 0;
};

// Tasks that end together. Each gets the group's context, a child of the parent
// that stop() ends; stop() and the destructor wait until every task of the group
// has ended and dropped what it captured.
class TaskGroup {
 public:
  explicit TaskGroup(Executor& ex, const Context& parent = Context::background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn(context()) on a task of its own; false (fn not run) once the group
  // has stopped or the executor refuses.
  bool spawn(std::function<void(const Context&)> fn);
  // Posts fn(context()) to the executor's shared workers, counted in the group.
  bool post(std::function<void(const Context&)> fn);
  // Waits until every task of the group has ended, without ending them; tasks
  // may still be added meanwhile and are waited for too.
  void wait();
  // Ends the group's context, refuses new tasks and waits for every task.
  void stop();
  // Tasks given that have not ended.
  size_t running() const;
  const Context& context() const { return ctx_; }

 private:
  bool add();
  void ended();

  Executor& ex_;
  Context ctx_;
  CancelFunc cancel_;
  mutable Mutex mu_;
  std::condition_variable none_;
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

// An executor for tests, on a FakeClock. Spawned tasks run on threads of their
// own, watched: a task is settled once it has ended or waits through a Context
// (a sleep, a Queue, a Kick, waitFor/waitUntil) for something that has not
// happened yet. Posted tasks wait for runUntilIdle, which runs them on the
// calling thread.
class FakeExecutor final : public Executor {
 public:
  explicit FakeExecutor(FakeClock& clock) : clock_(clock) {}
  // Joins every spawned task: the test ends them first (a group's stop).
  ~FakeExecutor() override;
  FakeExecutor(const FakeExecutor&) = delete;
  FakeExecutor& operator=(const FakeExecutor&) = delete;

  bool spawn(std::function<void()> fn) override;
  bool post(std::function<void()> fn) override;

  // Runs posted tasks and the clock's timers that are due now, on this thread, and
  // lets the spawned tasks run, until every spawned task is settled and nothing is
  // posted or due. False when a spawned task does not settle within realLimit (it
  // blocks outside a Context wait, or never stops working).
  [[nodiscard]] bool runUntilIdle(std::chrono::milliseconds realLimit = std::chrono::seconds(10));
  // Moves the clock forward by d, stopping at each timer due on the way (with the
  // clock at its time) to run until idle, and runs until idle at the end.
  [[nodiscard]] bool advance(std::chrono::nanoseconds d, std::chrono::milliseconds realLimit = std::chrono::seconds(10));
  // Spawned tasks that have not ended.
  size_t running() const;

 private:
  struct Task;
  class Spy;
  // Whether every task is settled, with mu_ held.
  bool settledLocked() REQUIRES(mu_);

  FakeClock& clock_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // a task began or ended a wait, or ended
  std::list<std::shared_ptr<Task>> tasks_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> posts_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::base
