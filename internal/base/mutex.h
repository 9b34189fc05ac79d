// Mutex and its guards: std::mutex and std::unique_lock as the thread-safety
// analysis sees them (thread_annotations.h), so that state marked GUARDED_BY(mu)
// read without mu held fails scripts/threadcheck. Nothing is added at run time.
#pragma once

#include <mutex>

#include "internal/base/thread_annotations.h"

namespace tarvo::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

  // Tells the analysis that the caller holds this lock, where it cannot see so
  // itself (a callback run under it, a function reached through a pointer). Not
  // checked at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex for its scope, and can let go of it and take it again before
// then: for condition variable waits and for work done between two holds.
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ACQUIRE(m) : l_(m.m_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { l_.lock(); }
  void unlock() RELEASE() { l_.unlock(); }

  // The lock a std::condition_variable waits with (or Context::waitFor). The wait
  // lets go of it and holds it again before returning, so to the analysis it is
  // held throughout; a predicate that reads guarded state is marked REQUIRES(mu).
  std::unique_lock<std::mutex>& native() { return l_; }

 private:
  std::unique_lock<std::mutex> l_;
};

}  // namespace tarvo::base
