/*
 * Keeps the running calls by id under one mutex. begin files a copy, moved updates that copy, and
 * end takes it out, into the failures or, if it went well, a capped list of finish times. changed_
 * runs after the lock is released, so it can call back into the book.
 */
#include "internal/server/taskbook.h"

#include <algorithm>

#include "internal/server/server.h"

namespace tarvo::server {

CallTask TaskBook::begin(v1::TaskKind kind, std::string name) {
  CallTask t{newId(), kind, std::move(name), clock_.nowMs(), {}, -1, 0};
  {
    base::MutexLock g(mu_);
    active_[t.id] = t;
  }
  changed_(t.id);
  return t;
}

void TaskBook::moved(const CallTask& t, int64_t done, int64_t total) {
  {
    base::MutexLock g(mu_);
    auto it = active_.find(t.id);
    if (it == active_.end()) return;
    // A total of 0 leaves progress as it was, at first -1; 3 of 4 gives 0.75, and 5 of 4 is held
    // at 1.
    if (total > 0) it->second.progress = std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
  }
  changed_(t.id);
}

void TaskBook::end(const CallTask& t, const std::optional<base::Error>& err) {
  const int64_t now = clock_.nowMs();
  {
    base::MutexLock g(mu_);
    auto it = active_.find(t.id);
    // The filed copy holds the progress; the caller's is used when the id is no longer filed.
    CallTask done = it != active_.end() ? it->second : t;
    if (it != active_.end()) active_.erase(it);
    if (err) {
      done.detail = err->text();  // an RPC error's text carries no code
      done.failedAt = now;
      failed_.push_back(std::move(done));
    } else {
      finishes_.push_back(now);
      while (finishes_.size() > kFinishes) finishes_.pop_front();
    }
  }
  changed_(t.id);
}

void TaskBook::finished() {
  base::MutexLock g(mu_);
  finishes_.push_back(clock_.nowMs());
  while (finishes_.size() > kFinishes) finishes_.pop_front();
}

int TaskBook::finishedSince(int64_t t) const {
  base::MutexLock g(mu_);
  // The binary search needs rising times: with 10, 20, 30 and t = 20 it counts 2. The cap limits
  // the count to 512.
  return static_cast<int>(finishes_.end() - std::lower_bound(finishes_.begin(), finishes_.end(), t));
}

std::pair<std::vector<CallTask>, std::vector<CallTask>> TaskBook::calls(int64_t now) {
  base::MutexLock g(mu_);
  std::erase_if(failed_, [&](const CallTask& t) { return now - t.failedAt > kFailedKeepMs; });
  std::vector<CallTask> act;
  for (const auto& [id, t] : active_) act.push_back(t);
  return {std::move(act), failed_};
}

}  // namespace tarvo::server
