// Long waits of the server's own (a question waits up to 7 days): each runs on a
// task of its own, and the group ends and joins them all when the server stops,
// before the store they use is closed.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace tarvo::server {

class TaskGroup {
 public:
  explicit TaskGroup(const base::Clock& clock) {
    auto [c, cancel] = base::Context::withCancel(base::Context::withClock(base::Context::background(), clock));
    ctx_ = c;
    cancel_ = cancel;
  }
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a task of its own with a context that stop() ends; false (and
  // nothing runs) once the group has stopped.
  bool go(std::function<void(const base::Context&)> fn) {
    std::list<Task> finished;
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return false;
    // Finished tasks are joined here, so a week of questions keeps no dead threads.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), ctx = ctx_, done] {
                            fn(ctx);
                            done->store(true);
                          }),
                          done});
    return true;
  }

  // Ends every task's context and waits for them all.
  void stop() {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      stopped_ = true;
      all.swap(tasks_);
    }
    cancel_();
    for (auto& t : all) {
      if (t.t.joinable()) t.t.join();
    }
  }

  // How many tasks have not finished.
  size_t running() const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
    return n;
  }

 private:
  struct Task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  bool stopped_ = false;
  base::Context ctx_ = base::Context::background();
  base::CancelFunc cancel_;
  std::list<Task> tasks_;
};

}  // namespace tarvo::server
