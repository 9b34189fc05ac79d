// Queue: a bounded, closable queue between tasks: a sender waits while it is full, a
// receiver while it is empty, and closing it wakes both.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace tarvo::base {

template <class T>
class Queue {
 public:
  // A capacity of 0 is taken as 1: a sender never waits for a receiver to arrive.
  explicit Queue(size_t cap) : cap_(cap ? cap : 1) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Blocks while full; false when the queue is closed or ctx ended first.
  bool push(const Context& ctx, T v) {
    UniqueLock l(mu_);
    if (!ctx.waitFor(l, notFull_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < cap_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Never blocks; false when full or closed.
  bool tryPush(T v) {
    MutexLock g(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // The next item; nullopt when closed and drained, or when ctx ended first.
  std::optional<T> pop(const Context& ctx) {
    UniqueLock l(mu_);
    if (!ctx.waitFor(l, notEmpty_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); })) return std::nullopt;
    return takeLocked();
  }

  std::optional<T> tryPop() {
    MutexLock g(mu_);
    return takeLocked();
  }

  // Wakes every waiter; items already queued can still be popped.
  void close() {
    MutexLock g(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    MutexLock g(mu_);
    return closed_;
  }

  size_t size() const {
    MutexLock g(mu_);
    return items_.size();
  }

 private:
  std::optional<T> takeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable Mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::base
