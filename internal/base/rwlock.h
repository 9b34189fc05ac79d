// RWLock: a read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a steady stream of readers cannot starve writers.
// Works with std::unique_lock and std::shared_lock.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarvo::base {

class RWLock {
 public:
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    ++writersWaiting_;
    writerCv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }

  bool try_lock() {
    std::lock_guard<std::mutex> g(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }

  void unlock() {
    std::lock_guard<std::mutex> g(mu_);
    writer_ = false;
    if (writersWaiting_ > 0) {
      writerCv_.notify_one();
    } else {
      readerCv_.notify_all();
    }
  }

  void lock_shared() {
    std::unique_lock<std::mutex> l(mu_);
    readerCv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }

  bool try_lock_shared() {
    std::lock_guard<std::mutex> g(mu_);
    if (writer_ || writersWaiting_ > 0) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    std::lock_guard<std::mutex> g(mu_);
    if (--readers_ == 0 && writersWaiting_ > 0) writerCv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable readerCv_, writerCv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace tarvo::base
