// The server's threads and shared counts (inside internal/http only).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <malloc.h>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

// jemalloc's control, present when the program runs on jemalloc (the tarvo program
// does; the tests' binaries run on glibc's malloc).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace tarvo::http {

// Gives memory the program freed back to the system, whichever allocator holds it.
inline void giveBackFreedMemory() {
  if (mallctl) {
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
    return;
  }
  ::malloc_trim(0);
}

// Threads made as needed up to a cap and kept a while when idle; beyond the cap a
// task waits for a free thread. Every thread is joined: one that ends after its
// idle time by the next run or stop, the rest by stop.
class Pool {
 public:
  Pool(int maxThreads, std::chrono::milliseconds keepIdle) : max_(maxThreads), keepIdle_(keepIdle) {}
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs f on a thread of the pool; after stop, on the caller's.
  void run(std::function<void()> f) EXCLUDES(m_) {
    std::vector<std::jthread> ended;
    bool wake = false;
    {
      base::UniqueLock l(m_);
      if (stopping_) {
        l.unlock();
        f();
        return;
      }
      q_.push_back(std::move(f));
      // A thread just done with a task takes from the queue before it rests; a
      // resting one is woken, or a new one made, only for what those cannot take.
      int q = static_cast<int>(q_.size());
      int betweenTasks = static_cast<int>(threads_.size()) - running_ - idle_;
      wake = q > betweenTasks && idle_ > 0;
      if (q > betweenTasks + idle_ && static_cast<int>(threads_.size()) < max_) {
        uint64_t id = nextId_++;
        threads_.emplace(id, std::jthread([this, id] { loop(id); }));
      }
      ended.swap(ended_);
    }
    // Outside the lock, so that the woken thread does not wait for it at once.
    if (wake) cv_.notify_one();
    // ended joins here, outside the lock those threads last held.
  }

  // Threads running a task now.
  int busy() EXCLUDES(m_) {
    base::MutexLock l(m_);
    return running_;
  }

  // Runs what is queued, then joins every thread. Not from a thread of the pool.
  void stop() EXCLUDES(m_) {
    std::vector<std::jthread> all;
    {
      base::MutexLock l(m_);
      stopping_ = true;
      cv_.notify_all();
      for (auto& [id, t] : threads_) all.push_back(std::move(t));
      threads_.clear();
      for (auto& t : ended_) all.push_back(std::move(t));
      ended_.clear();
    }
    all.clear();
    // Nothing is left queued (a thread ends only with the queue empty), but a task
    // queued with no thread to take it would still run here.
    std::deque<std::function<void()>> left;
    {
      base::MutexLock l(m_);
      left.swap(q_);
    }
    for (auto& f : left) f();
  }

 private:
  void loop(uint64_t id) EXCLUDES(m_) {
    base::UniqueLock l(m_);
    for (;;) {
      if (q_.empty()) {
        if (stopping_) break;
        idle_++;
        bool got = cv_.wait_for(l.native(), keepIdle_, [&]() REQUIRES(m_) { return !q_.empty() || stopping_; });
        idle_--;
        if (!got) break;
        continue;
      }
      auto f = std::move(q_.front());
      q_.pop_front();
      running_++;
      l.unlock();
      try {
        f();
      } catch (const std::exception&) {
        // A fault of ours; the other tasks go on.
      }
      f = nullptr;
      l.lock();
      running_--;
    }
    // This thread's own handle goes to whoever joins next (stop has taken it already).
    if (auto it = threads_.find(id); it != threads_.end()) {
      ended_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    bool quiet = !stopping_ && running_ == 0;
    l.unlock();
    // The load that made this thread is over: memory freed since goes back to the
    // system (the allocator keeps it otherwise).
    if (quiet) giveBackFreedMemory();
  }

  const int max_;
  const std::chrono::milliseconds keepIdle_;
  base::Mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_ GUARDED_BY(m_);
  std::map<uint64_t, std::jthread> threads_ GUARDED_BY(m_);
  std::vector<std::jthread> ended_ GUARDED_BY(m_);
  uint64_t nextId_ GUARDED_BY(m_) = 0;
  int idle_ GUARDED_BY(m_) = 0;     // threads resting, waiting for a task
  int running_ GUARDED_BY(m_) = 0;  // threads running a task
  bool stopping_ GUARDED_BY(m_) = false;
};

// Where a server's handlers run. A handler whose request is whole (it will not
// wait on its client to start) runs on an I/O thread, the one that read it when
// it can: no hand-off to another thread and back. At most maxInline run so at
// once, so that one I/O thread always stays free for socket work whatever the
// handlers wait for; the next wait their turn in a line, each started on the I/O
// thread that finished one. Only when none of those running has finished for
// kStuck (they are slow, or wait on something) do handlers that have waited that
// long go to the request pool, a few at each look (kSpill), so that a burst of
// quick calls makes no burst of threads. A long line that moves stays: handing
// it to other threads would only add hand-offs, and on busy cores those threads
// wait for a core as the line does. Handlers that still have a body to read go
// to the pool at once.
class Runner {
 public:
  static constexpr std::chrono::milliseconds kStuck{2};
  static constexpr int kSpill = 8;

  // onIo queues f to run on an I/O thread, outside any connection's strand,
  // preferably the calling one's, after what that thread has queued already;
  // after runs f on an I/O thread once d has passed.
  Runner(Pool& pool, int maxInline, std::function<void(std::function<void()>)> onIo,
         std::function<void(std::chrono::milliseconds d, std::function<void()> f)> after)
      : pool_(pool), max_(maxInline), onIo_(std::move(onIo)), after_(std::move(after)) {}

  void run(bool mayInline, std::function<void()> f) EXCLUDES(m_) {
    if (!mayInline || max_ <= 0) return pool_.run(std::move(f));
    bool waits = false, watch = false;
    {
      base::MutexLock l(m_);
      if (inline_ >= max_) {
        line_.push_back({std::chrono::steady_clock::now(), std::move(f)});
        waits = true;
        watch = !watching_;
        watching_ = true;
        if (watch) looked_ = finished_;  // the first look counts from now
      } else {
        inline_++;
      }
    }
    if (watch) after_(kStuck, [this] { check(); });
    if (waits) return;
    onIo_([this, f = std::move(f)]() mutable { runInline(std::move(f)); });
  }

 private:
  void runInline(std::function<void()> f) EXCLUDES(m_) {
    try {
      f();
    } catch (const std::exception&) {
      // A fault of ours; the other handlers go on.
    }
    f = nullptr;
    {
      base::MutexLock l(m_);
      finished_++;
      if (line_.empty()) {
        inline_--;
        return;
      }
      f = std::move(line_.front().f);
      line_.pop_front();
    }
    // Queued behind what this handler left for the thread (its answer's write).
    onIo_([this, f = std::move(f)]() mutable { runInline(std::move(f)); });
  }

  // Every kStuck while some wait: when no handler running inline finished since
  // the last look, a few of those that waited that long go to the pool.
  void check() EXCLUDES(m_) {
    std::vector<std::function<void()>> moved;
    bool again = false;
    {
      base::MutexLock l(m_);
      bool moving = finished_ != looked_;
      looked_ = finished_;
      auto old = std::chrono::steady_clock::now() - kStuck;
      while (!moving && !line_.empty() && line_.front().since <= old && moved.size() < kSpill) {
        moved.push_back(std::move(line_.front().f));
        line_.pop_front();
      }
      again = watching_ = !line_.empty();
    }
    for (auto& f : moved) pool_.run(std::move(f));
    if (again) after_(kStuck, [this] { check(); });
  }

  Pool& pool_;
  const int max_;
  std::function<void(std::function<void()>)> onIo_;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after_;
  struct Waiting {
    std::chrono::steady_clock::time_point since;
    std::function<void()> f;
  };
  base::Mutex m_;
  int inline_ GUARDED_BY(m_) = 0;            // handlers running on I/O threads
  std::deque<Waiting> line_ GUARDED_BY(m_);  // waiting for one of them
  bool watching_ GUARDED_BY(m_) = false;     // a check is due
  uint64_t finished_ GUARDED_BY(m_) = 0;     // handlers that ran inline and returned
  uint64_t looked_ GUARDED_BY(m_) = 0;       // finished_ at the last check
};

// The two pools of a process's servers: one for requests (HTTP/1.1 requests and
// HTTP/2 streams, whose handlers may block) and the few threads detached answers
// share (whose work never waits). They live while some server does, and the last
// server to shut down joins their threads.
struct Pools {
  static constexpr int kRequestThreads = 2048;
  static constexpr int kLateThreads = 2;
  Pool requests{kRequestThreads, std::chrono::seconds(30)};
  Pool late{kLateThreads, std::chrono::seconds(30)};

  // A server's hold on the pools, made when it is the first.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Pools& operator*() const { return *p_; }
    Pools* operator->() const { return p_; }
    // Lets go early (the last one joins the threads); idempotent.
    void release();

   private:
    Pools* p_;
  };
};

// The writers of detached answers still alive (see LateWriter). Each holds its
// connection, whose socket and timers need the server's I/O: the server waits for
// them before it goes.
class LateWriters {
 public:
  void add() {
    base::MutexLock l(m_);
    n_++;
  }
  void done() {
    base::MutexLock l(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  // False when some are still alive after limit.
  bool waitGone(std::chrono::milliseconds limit) {
    base::UniqueLock l(m_);
    return cv_.wait_for(l.native(), limit, [&]() REQUIRES(m_) { return n_ == 0; });
  }

 private:
  base::Mutex m_;
  std::condition_variable cv_;
  int n_ GUARDED_BY(m_) = 0;
};

// Bytes held for requests whose handlers have not started, counted against a cap.
class Budget {
 public:
  explicit Budget(uint64_t cap) : cap_(cap) {}
  // Counts n more; false once the cap is passed (the bytes stay counted).
  bool charge(uint64_t n) {
    base::MutexLock l(m_);
    used_ += n;
    return used_ <= cap_;
  }
  // Whether n more would still fit.
  bool fits(uint64_t n) {
    base::MutexLock l(m_);
    return used_ + n <= cap_;
  }
  void give(uint64_t n) {
    base::MutexLock l(m_);
    used_ -= std::min(n, used_);
  }

 private:
  base::Mutex m_;
  const uint64_t cap_;
  uint64_t used_ GUARDED_BY(m_) = 0;
};

// Answer bytes handlers have handed over and clients have not taken yet, for the
// whole server. Counted on every answer: an atomic, not a lock.
class Unsent {
 public:
  explicit Unsent(uint64_t budget) : budget_(budget) {}
  void add(uint64_t n) { n_.fetch_add(n, std::memory_order_relaxed); }
  void take(uint64_t n) { n_.fetch_sub(n, std::memory_order_relaxed); }
  // Over the budget without the given part of what it counts (a connection's own
  // reservations).
  bool overWithout(uint64_t part) const {
    uint64_t n = n_.load(std::memory_order_relaxed);
    return n > part && n - part > budget_;
  }
  // What a handler that has handed over nothing yet counts for: a 64th of the budget.
  uint64_t reserve() const { return std::max<uint64_t>(budget_ / 64, 1); }

 private:
  const uint64_t budget_;
  std::atomic<uint64_t> n_ = 0;
};

}  // namespace tarvo::http
