// The event hub: every change a view shows is published here and offered to each
// open Watch stream's queue without waiting. A subscriber whose queue is full is
// dropped (its queue closed); its stream ends and the app reconnects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/coalesce.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"

namespace tarvo::server {

// A Watch subscriber fell behind and was dropped.
inline const base::Error errFellBehind(base::Code::Unavailable, "fell behind; reconnect");

template <class E>
class Hub {
 public:
  using Sub = std::shared_ptr<base::Queue<E>>;
  static constexpr size_t kQueue = 256;

  // A new subscriber queue, already in the set. wake, when given, runs after
  // each event offered to the queue and once when the hub drops it, on the
  // publisher's thread outside the hub's lock; it must be quick.
  Sub subscribe(std::function<void()> wake = nullptr) {
    auto q = std::make_shared<base::Queue<E>>(kQueue);
    base::MutexLock g(mu_);
    subs_.push_back(Entry{q, std::move(wake)});
    return q;
  }

  // Removes and closes q; a queue the hub already dropped is left alone.
  void unsubscribe(const Sub& q) {
    base::MutexLock g(mu_);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (it->q == q) {
        subs_.erase(it);
        q->close();
        return;
      }
    }
  }

  // Offers e to every subscriber; one whose queue is full is dropped.
  void publish(const E& e) {
    std::vector<std::function<void()>> wakes;
    {
      base::MutexLock g(mu_);
      std::erase_if(subs_, [&](const Entry& s) {
        bool kept = s.q->tryPush(e);
        if (!kept) s.q->close();
        if (s.wake) wakes.push_back(s.wake);
        return !kept;
      });
    }
    for (auto& w : wakes) w();
  }

  size_t subscribers() const {
    base::MutexLock g(mu_);
    return subs_.size();
  }

 private:
  struct Entry {
    Sub q;
    std::function<void()> wake;
  };
  mutable base::Mutex mu_;
  std::vector<Entry> subs_ GUARDED_BY(mu_);
};

// One Watch stream: subscribe, send the snapshot, then the empty change, then every
// event as it comes and the empty change every heartbeat, until the client goes
// (no error), a send fails (its error) or the hub drops the subscriber
// (Unavailable "fell behind; reconnect"). Heartbeats are on ctx's clock.
template <class E>
base::Status watchEvents(const base::Context& ctx, Hub<E>& hub, const std::function<std::vector<E>()>& snapshot,
                         const E& empty, const std::function<base::Status(const E&)>& send,
                         std::chrono::milliseconds heartbeat) {
  auto q = hub.subscribe();
  struct Leave {
    Hub<E>& h;
    typename Hub<E>::Sub& q;
    ~Leave() { h.unsubscribe(q); }
  } leave{hub, q};
  for (const E& e : snapshot()) {
    TARVO_TRY(send(e));
  }
  TARVO_TRY(send(empty));
  const base::Clock& clock = ctx.clock();
  auto next = clock.steadyNow() + heartbeat;
  for (;;) {
    if (ctx.done()) return {};
    if (clock.steadyNow() >= next) {
      // The heartbeat comes on time even while events keep coming.
      TARVO_TRY(send(empty));
      next += heartbeat;
      continue;
    }
    // Only an empty queue needs a wait bounded by the next heartbeat.
    std::optional<E> e = q->tryPop();
    if (!e) {
      auto [until, release] = base::Context::withDeadline(ctx, next);
      e = q->pop(until);
      release();
    }
    if (e) {
      TARVO_TRY(send(*e));
      continue;
    }
    if (ctx.done()) return {};
    if (q->closed() && q->size() == 0) return base::fail(errFellBehind);
  }
}

// Where a Watch stream that holds no thread sends: nothing here waits.
template <class E>
struct DetachedWatch {
  std::function<base::Status(const E&)> send;
  // The client reads slowly: hold back until whenReady's callback runs.
  std::function<bool()> backlogged;
  std::function<void(std::function<void()>)> whenReady;
  // Runs fn once when only a write tells whether the client is still there; may be
  // empty. The heartbeat then goes at once.
  std::function<void(std::function<void()>)> whenReadEnded;
  // Ends the stream with the same ends as watchEvents returns.
  std::function<void(const base::Status&)> end;
  // Runs short work soon on a shared thread.
  std::function<void(std::function<void()>)> post;
};

namespace detail {

// watchEvents without a thread: the snapshot goes out on the caller's thread,
// then every wake (an event, the heartbeat's timer, the context's end, room for
// more) runs one step on a shared thread, one step at a time. No step runs until
// the snapshot is out: an event published meanwhile comes after it.
template <class E>
class WatchPump : public std::enable_shared_from_this<WatchPump<E>> {
 public:
  WatchPump(const base::Context& ctx, Hub<E>& hub, const E& empty, DetachedWatch<E> out,
            std::chrono::milliseconds heartbeat)
      : ctx_(ctx), hub_(hub), empty_(empty), out_(std::move(out)), heartbeat_(heartbeat),
        runner_(out_.post, [this] { step(); }) {}

  void start(const std::function<std::vector<E>()>& snapshot) {
    self_ = this->shared_from_this();
    std::weak_ptr<WatchPump> weak = self_;
    auto wake = [weak] {
      if (auto p = weak.lock()) p->kick();
    };
    q_ = hub_.subscribe(wake);
    for (const E& e : snapshot()) {
      if (auto st = out_.send(e); !st) return releaseEnd(st);
    }
    if (auto st = out_.send(empty_); !st) return releaseEnd(st);
    next_ = ctx_.clock().steadyNow() + heartbeat_;
    timer_ = ctx_.clock().at(next_, wake);
    hook_ = ctx_.onDone(wake);
    if (out_.whenReadEnded) {
      out_.whenReadEnded([weak] {
        if (auto p = weak.lock()) {
          p->beatNow_ = true;
          p->kick();
        }
      });
    }
    runner_.release(self_);  // what came meanwhile, a context already ended
  }

  void kick() { runner_.kick(this->shared_from_this()); }

 private:
  void step() {
    if (failed_) return finish(*failed_);
    if (ctx_.done()) return finish(base::ok());
    const base::Clock& clock = ctx_.clock();
    std::weak_ptr<WatchPump> weak = this->shared_from_this();
    for (;;) {
      if (out_.backlogged()) {
        out_.whenReady([weak] {
          if (auto p = weak.lock()) p->kick();
        });
        return;
      }
      if (beatNow_.exchange(false)) next_ = clock.steadyNow();
      if (clock.steadyNow() >= next_) {
        // The heartbeat comes on time even while events keep coming. Its timer
        // is armed before the clock is read again, so a clock moved meanwhile is seen.
        if (auto st = out_.send(empty_); !st) return finish(st);
        next_ += heartbeat_;
        timer_ = clock.at(next_, [weak] {
          if (auto p = weak.lock()) p->kick();
        });
        continue;
      }
      std::optional<E> e = q_->tryPop();
      if (!e) break;
      if (auto st = out_.send(*e); !st) return finish(st);
    }
    if (q_->closed() && q_->size() == 0) finish(base::fail(errFellBehind));
  }

  // The snapshot failed on the caller's thread: the end comes from a step.
  void releaseEnd(const base::Status& st) {
    failed_ = st;
    runner_.release(self_);
  }

  void finish(const base::Status& st) {
    if (!runner_.end()) return;
    hub_.unsubscribe(q_);
    timer_.reset();
    hook_.reset();
    out_.end(st);
    self_.reset();  // the running step still holds this
  }

  base::Context ctx_;
  Hub<E>& hub_;
  E empty_;
  DetachedWatch<E> out_;
  std::chrono::milliseconds heartbeat_;
  // Written before the runner's release or by its steps only.
  typename Hub<E>::Sub q_;
  base::SteadyTime next_{};
  base::Timer timer_;
  base::DoneHook hook_;
  std::optional<base::Status> failed_;
  std::atomic<bool> beatNow_ = false;  // the heartbeat is due at the next step
  std::shared_ptr<WatchPump> self_;  // kept alive until the end
  base::Coalescer runner_;
};

}  // namespace detail

// watchEvents for a stream that holds no thread while it waits: returns once the
// snapshot is out; the stream ends later through out.end.
template <class E>
void watchEventsDetached(const base::Context& ctx, Hub<E>& hub, const std::function<std::vector<E>()>& snapshot,
                         const E& empty, DetachedWatch<E> out, std::chrono::milliseconds heartbeat) {
  auto p = std::make_shared<detail::WatchPump<E>>(ctx, hub, empty, std::move(out), heartbeat);
  p->start(snapshot);
}

}  // namespace tarvo::server
