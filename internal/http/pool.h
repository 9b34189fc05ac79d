// The server's pool of threads for requests (inside internal/http only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvo::http {

// The threads that run the server's requests (HTTP/1.1 requests and HTTP/2
// streams): made as needed up to kMaxThreads, kept for a while when idle.
// Beyond kMaxThreads a request waits for a free thread.
class HandlerPool {
 public:
  static constexpr int kMaxThreads = 2048;
  static HandlerPool& get() {
    static auto* pool = new HandlerPool;  // never destroyed: its threads outlive main
    return *pool;
  }
  // Threads running a request now.
  int busy() {
    std::lock_guard l(m_);
    return threads_ - idle_;
  }
  void run(std::function<void()> f) {
    std::lock_guard l(m_);
    q_.push_back(std::move(f));
    if (idle_ >= static_cast<int>(q_.size())) {
      cv_.notify_one();
    } else if (threads_ < kMaxThreads) {
      threads_++;
      std::thread([this] { loop(); }).detach();
    }
  }

 private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      if (q_.empty()) {
        idle_++;
        bool got = cv_.wait_for(l, std::chrono::seconds(30), [&] { return !q_.empty(); });
        idle_--;
        if (!got) {
          threads_--;
          return;
        }
      }
      auto f = std::move(q_.front());
      q_.pop_front();
      l.unlock();
      f();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int threads_ = 0;
  int idle_ = 0;
};

// The writers of detached answers still alive (see LateWriter). Each holds its
// connection, whose socket and timers need the server's I/O: the server waits for
// them before it goes.
class LateWriters {
 public:
  void add() {
    std::lock_guard l(m_);
    n_++;
  }
  void done() {
    std::lock_guard l(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  // False when some are still alive after limit.
  bool waitGone(std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace tarvo::http
