/*
 * Keeps one-shot timers and runs their callbacks, on real time or on time a test moves. Both
 * clocks arm through a TimerSet, which orders callbacks by due time and returns a Timer that can
 * cancel its entry. Callbacks run only in fireNext, called by serve on the system clock's thread
 * and by advance on its caller's. It releases the set's mutex meanwhile, so a callback may arm or
 * cancel timers.
 */
#include "internal/base/clock.h"

namespace tarvo::base {

using std::chrono::nanoseconds;

// Timer

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    reset();
    set_ = o.set_;
    id_ = o.id_;
    o.set_ = nullptr;
  }
  return *this;
}

void Timer::reset() {
  if (!set_) return;
  auto* s = set_;
  set_ = nullptr;
  s->cancel(id_, nullptr);
}

void Timer::releaseUnder(std::unique_lock<std::mutex>& lock) {
  if (!set_) return;
  auto* s = set_;
  set_ = nullptr;
  s->cancel(id_, lock.owns_lock() ? &lock : nullptr);
}

namespace detail {

Timer TimerSet::add(SteadyTime at, std::function<void()> fn) {
  MutexLock g(mu_);
  uint64_t id = nextId_++;
  // The id breaks ties, so timers due at the same moment run in arming order.
  auto it = entries_.emplace(std::make_pair(at, id), std::move(fn)).first;
  ids_.emplace(id, at);
  // The system clock's thread waits for the earliest timer only; counting waiters for any.
  if (it == entries_.begin() || sizeWaiters_ > 0) changed_.notify_all();
  return Timer(this, id);
}

void TimerSet::cancel(uint64_t id, std::unique_lock<std::mutex>* outer) {
  UniqueLock l(mu_);
  if (auto it = ids_.find(id); it != ids_.end()) {
    // No wake-up: a thread waiting for this timer's time finds nothing due then.
    entries_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
    return;
  }
  // Returns at once if the callback is over, or if it is cancelling itself, where waiting would
  // never end. Ids start at 1, so a runningId_ of 0 means idle.
  if (runningId_ != id || runningThread_ == std::this_thread::get_id()) return;
  // The callback is running on another thread: wait for it, without the caller's
  // lock, which the callback may need.
  if (outer) outer->unlock();
  changed_.wait(l.native(), [&]() REQUIRES(mu_) { return runningId_ != id; });
  // Callers take their lock first and mu_ second, so mu_ must go before the outer lock is retaken,
  // or two threads could deadlock.
  l.unlock();
  if (outer) outer->lock();
}

bool TimerSet::fireNext(SteadyTime upTo, const std::function<void(SteadyTime)>& onDue) {
  UniqueLock l(mu_);
  if (entries_.empty() || entries_.begin()->first.first > upTo) return false;
  auto it = entries_.begin();
  auto [at, id] = it->first;
  std::function<void()> fn = std::move(it->second);
  entries_.erase(it);
  ids_.erase(id);
  // Set under the same lock as the erase, so a canceller finds the timer either armed or running.
  runningId_ = id;
  runningThread_ = std::this_thread::get_id();
  l.unlock();
  if (onDue) onDue(at);
  fn();
  fn = nullptr;  // its captures go before a canceller is told it is over
  l.lock();
  runningId_ = 0;
  runningThread_ = {};
  changed_.notify_all();
  return true;
}

std::optional<SteadyTime> TimerSet::next() const {
  MutexLock g(mu_);
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first.first;
}

size_t TimerSet::size() const {
  MutexLock g(mu_);
  return ids_.size();
}

bool TimerSet::waitForSize(size_t n, std::chrono::nanoseconds limit) const {
  UniqueLock l(mu_);
  ++sizeWaiters_;
  bool got = changed_.wait_for(l.native(), limit, [&]() REQUIRES(mu_) { return ids_.size() >= n; });
  --sizeWaiters_;
  return got;
}

void TimerSet::serve(const std::stop_token& st) {
  // Registered before mu_ is taken: if stop was already requested, this runs at once on this
  // thread and needs the mutex. Locking also keeps the wake-up from falling between the loop's
  // stop check and its wait.
  std::stop_callback wake(st, [this] {
    MutexLock g(mu_);
    changed_.notify_all();
  });
  UniqueLock l(mu_);
  while (!st.stop_requested()) {
    if (entries_.empty()) {
      changed_.wait(l.native());
      continue;
    }
    SteadyTime at = entries_.begin()->first.first;
    if (std::chrono::steady_clock::now() < at) {
      changed_.wait_until(l.native(), at);
      continue;
    }
    // fireNext locks mu_ itself. If the timer is cancelled in between, it finds nothing due and
    // the loop looks again.
    l.unlock();
    fireNext(std::chrono::steady_clock::now(), nullptr);
    l.lock();
  }
}

}  // namespace detail

// Clock

Clock::~Clock() = default;

SteadyTime Clock::steadyAfter(nanoseconds d) const {
  SteadyTime now = steadyNow();
  if (d <= nanoseconds::zero()) return now;
  // Compares with the room left, because adding first could overflow.
  if (d >= SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// SystemClock

namespace {

// The one timer thread of the system clock. Never destroyed: contexts and timers
// may still be dropped while the process exits.
detail::TimerSet& systemTimers() {
  struct Timers {
    detail::TimerSet set;
    std::jthread thread;
  };
  static Timers* t = [] {
    auto* made = new Timers;
    made->thread = std::jthread([made](std::stop_token st) { made->set.serve(st); });
    return made;
  }();
  return t->set;
}

}  // namespace

int64_t SystemClock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Timer SystemClock::at(SteadyTime when, std::function<void()> fn) const {
  if (when == SteadyTime::max()) return Timer();  // never due
  return systemTimers().add(when, std::move(fn));
}

Clock& systemClock() {
  static SystemClock* c = new SystemClock;  // never destroyed, as its timers
  return *c;
}

// FakeClock

FakeClock::~FakeClock() = default;

// Whole milliseconds only: a start of 1000 advanced by 2500000 ns reads 1002.
int64_t FakeClock::nowMs() const { return wall0_.load() + steadyNs_.load() / 1'000'000; }

Timer FakeClock::at(SteadyTime when, std::function<void()> fn) const {
  if (when == SteadyTime::max()) return Timer();
  return set_.add(when, std::move(fn));
}

void FakeClock::advance(nanoseconds d) {
  MutexLock g(advancing_);
  int64_t target = steadyNs_.load() + std::max<int64_t>(0, d.count());
  SteadyTime upTo{nanoseconds(target)};
  auto show = [this](SteadyTime at) {
    int64_t ns = std::chrono::duration_cast<nanoseconds>(at.time_since_epoch()).count();
    // A timer armed for a past time must not turn the clock back.
    if (ns > steadyNs_.load()) steadyNs_.store(ns);
  };
  // With timers at 2 s and 5 s, advancing from 0 by 3 s runs the first with the clock at 2 s, then
  // stops at 3 s.
  while (set_.fireNext(upTo, show)) {
  }
  steadyNs_.store(target);
}

// Takes off the steady time already elapsed, which nowMs adds back: at 5 s, setWall(8000) stores
// 3000 and nowMs gives 8000.
void FakeClock::setWall(int64_t ms) { wall0_.store(ms - steadyNs_.load() / 1'000'000); }

}  // namespace tarvo::base
