#include "internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace tarvo::base {

const Error ErrCanceled = Error::sentinel("context canceled").withCode(Code::Canceled);
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded").withCode(Code::DeadlineExceeded);

// One state per context. A cancellable context is its own node (node == nullptr,
// cancellable == true); a value or detached context points at the node that ends it
// (nullptr: never ends) and at its parent for value lookups.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;  // for values
  std::optional<std::string> key;
  std::any value;

  bool cancellable = false;
  std::shared_ptr<ContextState> node;  // the cancel node of a non-cancellable context

  // Cancel node fields.
  Mutex mu;
  std::condition_variable cv;  // a running callback finished
  std::atomic<bool> isDone{false};
  Error cause GUARDED_BY(mu);
  std::optional<SteadyTime> deadline;  // set before the context is shared, never changed
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  uint64_t runningId GUARDED_BY(mu) = 0;
  std::thread::id runningThread GUARDED_BY(mu);
  DoneHook parentHook GUARDED_BY(mu);
  const Clock* clock = nullptr;  // nullptr: the system clock; a cancel node's deadline is on it
  Timer deadlineTimer GUARDED_BY(mu);

  ~ContextState();

  ContextState* cancelNode() { return cancellable ? this : node.get(); }
  void cancel(const Error& why);
  static void deregister(const std::shared_ptr<ContextState>& s, uint64_t id, std::unique_lock<std::mutex>* outer);
};

ContextState::~ContextState() = default;

void ContextState::cancel(const Error& why) {
  UniqueLock l(mu);
  if (isDone.load()) return;
  cause = why;
  isDone.store(true);
  runningThread = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    runningId = id;
    l.unlock();
    fn();
    fn = nullptr;
    l.lock();
    runningId = 0;
    cv.notify_all();
  }
  runningThread = {};
  DoneHook up = std::move(parentHook);
  Timer t = std::move(deadlineTimer);
  l.unlock();
  t.reset();
  up.reset();
}

void ContextState::deregister(const std::shared_ptr<ContextState>& s, uint64_t id,
                              std::unique_lock<std::mutex>* outer) {
  UniqueLock l(s->mu);
  s->callbacks.erase(id);
  if (s->runningId != id || s->runningThread == std::this_thread::get_id()) return;
  // The callback is running on another thread: wait for it, without the caller's lock,
  // which the callback may need.
  if (outer) outer->unlock();
  s->cv.wait(l.native(), [&]() REQUIRES(s->mu) { return s->runningId != id; });
  l.unlock();
  if (outer) outer->lock();
}

// CancelFunc

void CancelFunc::operator()() const {
  if (s_) s_->cancel(ErrCanceled);
}

void CancelFunc::cancel(Error cause) const {
  if (s_) s_->cancel(cause);
}

// DoneHook

DoneHook::DoneHook(DoneHook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

DoneHook& DoneHook::operator=(DoneHook&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneHook::~DoneHook() { reset(); }

void DoneHook::reset() {
  if (!s_) return;
  auto s = std::move(s_);
  ContextState::deregister(s, id_, nullptr);
  id_ = 0;
}

void DoneHook::releaseUnder(std::unique_lock<std::mutex>& lock) {
  if (!s_) return;
  auto s = std::move(s_);
  ContextState::deregister(s, id_, lock.owns_lock() ? &lock : nullptr);
  id_ = 0;
}

// Context

Context Context::background() { return Context(nullptr); }

std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) {
  return withDeadline(parent, SteadyTime::max());
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, std::chrono::milliseconds d) {
  // Beyond what the clock counts in nanoseconds (292 years) a timeout saturates
  // instead of wrapping round into the past.
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  return withDeadline(parent, parent.clock().steadyAfter(std::min(d, kLongest)));
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, SteadyTime deadline) {
  const Clock* clk = parent.s_ ? parent.s_->clock : nullptr;
  std::optional<SteadyTime> dl;
  if (deadline != SteadyTime::max()) dl = deadline;
  // A parent's deadline counts here only when it is on the same clock.
  ContextState* pn = parent.s_ ? parent.s_->cancelNode() : nullptr;
  auto pdl = pn && pn->clock == clk ? pn->deadline : std::nullopt;
  if (pdl && (!dl || *pdl <= *dl)) dl = pdl;  // the parent ends first anyway; its timer will do

  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->cancellable = true;
  s->clock = clk;
  s->deadline = dl;
  Context child(s);
  CancelFunc cancel(s);

  // Children end with their parents.
  std::weak_ptr<ContextState> w = s;
  DoneHook hook = parent.onDone([w] {
    if (auto c = w.lock()) c->cancel(Context(c->parent).cause());
  });
  {
    MutexLock l(s->mu);
    if (!s->isDone.load()) {
      s->parentHook = std::move(hook);
    }
  }
  hook.reset();
  if (parent.done()) {
    s->cancel(parent.cause());
    return {child, cancel};
  }

  if (deadline != SteadyTime::max() && (!pdl || deadline < *pdl)) {
    const Clock& c = child.clock();
    if (c.steadyNow() >= deadline) {
      s->cancel(ErrDeadlineExceeded);
    } else {
      // The callback may drop the last reference, ending the context on the timer's thread.
      Timer t = c.at(deadline, [w] {
        if (auto live = w.lock()) live->cancel(ErrDeadlineExceeded);
      });
      UniqueLock l(s->mu);
      if (!s->isDone.load()) s->deadlineTimer = std::move(t);
      l.unlock();
      // A timer that came too late goes here, when t does. A fake clock may have
      // passed the deadline while the timer was being armed: it would not run it
      // before its next move, so the time is read again now that it is armed.
      if (c.steadyNow() >= deadline) s->cancel(ErrDeadlineExceeded);
    }
  }
  return {child, cancel};
}

Context Context::detached(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  if (parent.s_) s->clock = parent.s_->clock;
  return Context(s);
}

Context Context::withClock(const Context& parent, const Clock& clock) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->clock = &clock;
  if (parent.s_) {
    ContextState* n = parent.s_->cancelNode();
    if (n) s->node = n->shared_from_this();
  }
  return Context(s);
}

const Clock& Context::clock() const { return s_ && s_->clock ? *s_->clock : systemClock(); }

Context Context::withValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->key = std::move(key);
  s->value = std::move(value);
  s->clock = parent.s_ ? parent.s_->clock : nullptr;
  if (parent.s_) {
    ContextState* n = parent.s_->cancelNode();
    if (n) s->node = n->shared_from_this();
  }
  return Context(s);
}

const std::any* Context::findValue(std::string_view key) const {
  for (const ContextState* s = s_.get(); s; s = s->parent.get()) {
    if (s->key && *s->key == key) return &s->value;
  }
  return nullptr;
}

bool Context::done() const {
  ContextState* n = s_ ? s_->cancelNode() : nullptr;
  return n && n->isDone.load();
}

Status Context::err() const {
  if (!done()) return ok();
  return fail(cause());
}

Error Context::cause() const {
  ContextState* n = s_ ? s_->cancelNode() : nullptr;
  if (!n) return Error();
  MutexLock g(n->mu);
  return n->cause;
}

std::optional<SteadyTime> Context::deadline() const {
  ContextState* n = s_ ? s_->cancelNode() : nullptr;
  if (!n) return std::nullopt;
  return n->deadline;  // set before the context is shared, never changed
}

std::optional<std::chrono::milliseconds> Context::remaining() const {
  ContextState* n = s_ ? s_->cancelNode() : nullptr;
  if (!n || !n->deadline) return std::nullopt;
  auto dl = n->deadline;
  auto now = (n->clock ? *n->clock : systemClock()).steadyNow();
  if (*dl <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(*dl - now);
}

DoneHook Context::onDone(std::function<void()> fn) const {
  DoneHook h;
  ContextState* n = s_ ? s_->cancelNode() : nullptr;
  if (!n) return h;
  MutexLock g(n->mu);
  if (n->isDone.load()) return h;
  h.id_ = n->nextId++;
  n->callbacks.emplace(h.id_, std::move(fn));
  h.s_ = n->shared_from_this();
  return h;
}

namespace detail {

WaitSpy*& waitSpy() {
  thread_local WaitSpy* spy = nullptr;
  return spy;
}

}  // namespace detail

Status Context::sleep(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  waitUntil(l, cv, clock().steadyAfter(d), [] { return false; });
  return err();
}

void Context::wait() const {
  if (!s_ || !s_->cancelNode()) {
    // Never ends: block for good, as a wait on the root context does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    auto never = [] { return false; };
    detail::WaitScope shown(&m, never);
    cv.wait(l, never);
  }
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  waitFor(l, cv, [] { return false; });
}

}  // namespace tarvo::base
