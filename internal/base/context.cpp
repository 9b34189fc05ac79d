#include "internal/base/context.h"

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
  std::mutex mu;
  std::condition_variable cv;  // a running callback finished
  std::atomic<bool> isDone{false};
  Error cause;
  std::optional<SteadyTime> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  uint64_t runningId = 0;
  std::thread::id runningThread;
  DoneHook parentHook;
  uint64_t timerId = 0;

  ~ContextState();

  ContextState* cancelNode() { return cancellable ? this : node.get(); }
  void cancel(const Error& why);
  static void deregister(const std::shared_ptr<ContextState>& s, uint64_t id, std::unique_lock<std::mutex>* outer);
};

namespace {

// The process-wide timer that ends contexts at their deadlines.
class Timer {
 public:
  Timer() : thread_([this](std::stop_token st) { run(st); }) {}
  ~Timer() {
    thread_.request_stop();
    {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    }
  }

  uint64_t add(SteadyTime at, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> g(mu_);
    uint64_t id = nextId_++;
    entries_.emplace(std::make_pair(at, id), std::move(s));
    ids_.emplace(id, at);
    cv_.notify_all();
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    entries_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock<std::mutex> l(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = entries_.begin();
      SteadyTime at = it->first.first;  // a copy: the entry may go while we wait
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(it->second);
      ids_.erase(it->first.second);
      entries_.erase(it);
      l.unlock();
      // Cancelling runs the context's callbacks; the last reference may also go here.
      if (auto s = w.lock()) s->cancel(ErrDeadlineExceeded);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<ContextState>> entries_;
  std::map<uint64_t, SteadyTime> ids_;
  uint64_t nextId_ = 1;
  std::jthread thread_;  // last: started after the fields it reads, stopped first
};

Timer& timer() {
  static Timer t;
  return t;
}

}  // namespace

ContextState::~ContextState() {
  if (timerId) timer().remove(timerId);
}

void ContextState::cancel(const Error& why) {
  std::unique_lock<std::mutex> l(mu);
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
  uint64_t t = timerId;
  timerId = 0;
  l.unlock();
  if (t) timer().remove(t);
  up.reset();
}

void ContextState::deregister(const std::shared_ptr<ContextState>& s, uint64_t id,
                              std::unique_lock<std::mutex>* outer) {
  std::unique_lock<std::mutex> l(s->mu);
  s->callbacks.erase(id);
  if (s->runningId != id || s->runningThread == std::this_thread::get_id()) return;
  // The callback is running on another thread: wait for it, without the caller's lock,
  // which the callback may need.
  if (outer) outer->unlock();
  s->cv.wait(l, [&] { return s->runningId != id; });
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
  auto now = std::chrono::steady_clock::now();
  auto at = d >= std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - now)
                ? SteadyTime::max()
                : now + d;
  return withDeadline(parent, at);
}

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, SteadyTime deadline) {
  std::optional<SteadyTime> dl;
  if (deadline != SteadyTime::max()) dl = deadline;
  auto pdl = parent.deadline();
  if (pdl && (!dl || *pdl <= *dl)) dl = pdl;  // the parent ends first anyway; its timer will do

  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->cancellable = true;
  s->deadline = dl;
  Context child(s);
  CancelFunc cancel(s);

  // Children end with their parents.
  std::weak_ptr<ContextState> w = s;
  DoneHook hook = parent.onDone([w] {
    if (auto c = w.lock()) c->cancel(Context(c->parent).cause());
  });
  {
    std::unique_lock<std::mutex> l(s->mu);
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
    if (std::chrono::steady_clock::now() >= deadline) {
      s->cancel(ErrDeadlineExceeded);
    } else {
      uint64_t id = timer().add(deadline, w);
      std::unique_lock<std::mutex> l(s->mu);
      if (s->isDone.load()) {
        l.unlock();
        timer().remove(id);
      } else {
        s->timerId = id;
      }
    }
  }
  return {child, cancel};
}

Context Context::detached(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  return Context(s);
}

Context Context::withValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->key = std::move(key);
  s->value = std::move(value);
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
  std::lock_guard<std::mutex> g(n->mu);
  return n->cause;
}

std::optional<SteadyTime> Context::deadline() const {
  ContextState* n = s_ ? s_->cancelNode() : nullptr;
  if (!n) return std::nullopt;
  return n->deadline;  // set before the context is shared, never changed
}

std::optional<std::chrono::milliseconds> Context::remaining() const {
  auto dl = deadline();
  if (!dl) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (*dl <= now) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(*dl - now);
}

DoneHook Context::onDone(std::function<void()> fn) const {
  DoneHook h;
  ContextState* n = s_ ? s_->cancelNode() : nullptr;
  if (!n) return h;
  std::lock_guard<std::mutex> g(n->mu);
  if (n->isDone.load()) return h;
  h.id_ = n->nextId++;
  n->callbacks.emplace(h.id_, std::move(fn));
  h.s_ = n->shared_from_this();
  return h;
}

Status Context::sleep(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  auto now = std::chrono::steady_clock::now();
  auto until = d >= std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyTime::max() - now)
                   ? SteadyTime::max()
                   : now + std::chrono::duration_cast<SteadyTime::duration>(d);
  waitUntil(l, cv, until, [] { return false; });
  return err();
}

void Context::wait() const {
  if (!s_ || !s_->cancelNode()) {
    // Never ends: block for good, as Go's <-ctx.Done() on Background.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [] { return false; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  waitFor(l, cv, [] { return false; });
}

}  // namespace tarvo::base
