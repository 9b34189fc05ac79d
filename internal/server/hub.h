// The event hub: every change a view shows is published here and offered to each
// open Watch stream's queue without waiting. A subscriber whose queue is full is
// dropped (its queue closed); its stream ends and the app reconnects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"

namespace tarvo::server {

// A Watch subscriber fell behind and was dropped.
inline const base::Error errFellBehind(base::Code::Unavailable, "fell behind; reconnect");

template <class E>
class Hub {
 public:
  using Sub = std::shared_ptr<base::Queue<E>>;
  static constexpr size_t kQueue = 256;

  // A new subscriber queue, already in the set.
  Sub subscribe() {
    auto q = std::make_shared<base::Queue<E>>(kQueue);
    std::lock_guard<std::mutex> g(mu_);
    subs_.push_back(q);
    return q;
  }

  // Removes and closes q; a queue the hub already dropped is left alone.
  void unsubscribe(const Sub& q) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (*it == q) {
        subs_.erase(it);
        q->close();
        return;
      }
    }
  }

  // Offers e to every subscriber; one whose queue is full is dropped.
  void publish(const E& e) {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(subs_, [&](const Sub& q) {
      if (q->tryPush(e)) return false;
      q->close();
      return true;
    });
  }

  size_t subscribers() const {
    std::lock_guard<std::mutex> g(mu_);
    return subs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sub> subs_;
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

}  // namespace tarvo::server
