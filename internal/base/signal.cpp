#include "internal/base/signal.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <thread>

namespace tarvo::base {

namespace {

sigset_t stopSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

class Watcher {
 public:
  Watcher() {
    // The thread starts with the signals blocked, whatever the caller's mask.
    sigset_t set = stopSet(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    thread_ = std::jthread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  ~Watcher() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);  // wakes sigwait; ignored when stopping
  }

  Context add(const Context& parent) {
    auto [ctx, cancel] = Context::withCancel(parent);
    uint64_t id;
    {
      MutexLock g(mu_);
      if (signalled_) {
        cancel();
        return ctx;
      }
      id = next_++;
      subs_[id].cancel = cancel;
    }
    // Forget the context once it ends some other way.
    DoneHook hook = ctx.onDone([this, id] { forget(id); });
    {
      MutexLock g(mu_);
      auto it = subs_.find(id);
      if (it != subs_.end()) it->second.hook = std::move(hook);
    }
    if (ctx.done()) forget(id);
    return ctx;
  }

 private:
  struct Sub {
    CancelFunc cancel;
    DoneHook hook;
  };

  void forget(uint64_t id) {
    Sub gone;
    {
      MutexLock g(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      gone = std::move(it->second);
      subs_.erase(it);
    }
    // gone's hook is released here, outside the lock (possibly inside its own callback).
  }

  void run() {
    sigset_t set = stopSet();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stopping_) return;
      std::map<uint64_t, Sub> subs;
      {
        MutexLock g(mu_);
        if (signalled_) {
          // The second signal: the default action ends the process.
          ::signal(sig, SIG_DFL);
          sigset_t one;
          sigemptyset(&one);
          sigaddset(&one, sig);
          pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
          ::raise(sig);
          continue;
        }
        signalled_ = true;
        subs.swap(subs_);
      }
      for (auto& [id, sub] : subs) {
        sub.hook = DoneHook();  // its callback would only forget the entry
        sub.cancel();
      }
    }
  }

  Mutex mu_;
  std::map<uint64_t, Sub> subs_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool signalled_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

// What takeStopSignals found, for releaseStopSignals. Constant-initialized: the program
// takes the signals before any initializer runs, which must not then clear this.
struct Entry {
  bool taken;
  sigset_t mask;
  struct sigaction actions[2];
};
constinit Entry entry{};
constexpr int kStopSignals[2] = {SIGINT, SIGTERM};

Watcher& watcher() {
  static Watcher w;
  return w;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void takeStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, &entry.mask);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int i = 0; i < 2; ++i) sigaction(kStopSignals[i], &dfl, &entry.actions[i]);
  entry.taken = true;
}

void releaseStopSignals() {
  if (!entry.taken) return;
  for (int i = 0; i < 2; ++i) sigaction(kStopSignals[i], &entry.actions[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &entry.mask, nullptr);
  entry.taken = false;
}

Context signalContext(const Context& parent) { return watcher().add(parent); }

}  // namespace tarvo::base
