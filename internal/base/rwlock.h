// RWLock: a read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a steady stream of readers cannot starve writers.
// Works with std::unique_lock and std::shared_lock. It is not a capability to the
// thread-safety analysis yet (the server's host lifecycle lock guards no data, only
// an order of work); the first lock that guards state with it gives it one
// (CAPABILITY, ACQUIRE_SHARED...) and scoped guards like base::MutexLock.
#pragma once

#include <condition_variable>

#include "internal/base/mutex.h"

namespace tarvo::base {

class RWLock {
 public:
  void lock() {
    UniqueLock l(mu_);
    ++writersWaiting_;
    writerCv_.wait(l.native(), [&]() REQUIRES(mu_) { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }

  bool try_lock() {
    MutexLock g(mu_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }

  void unlock() {
    MutexLock g(mu_);
    writer_ = false;
    if (writersWaiting_ > 0) {
      writerCv_.notify_one();
    } else {
      readerCv_.notify_all();
    }
  }

  void lock_shared() {
    UniqueLock l(mu_);
    readerCv_.wait(l.native(), [&]() REQUIRES(mu_) { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }

  bool try_lock_shared() {
    MutexLock g(mu_);
    if (writer_ || writersWaiting_ > 0) return false;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    MutexLock g(mu_);
    if (--readers_ == 0 && writersWaiting_ > 0) writerCv_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable readerCv_, writerCv_;
  int readers_ GUARDED_BY(mu_) = 0;
  int writersWaiting_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::base
