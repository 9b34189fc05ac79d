/*
 * Keeps track of which worker holds each piece of work, in memory and under one mutex. Each worker
 * has one item running at a time, and the rest wait their turn. When a worker goes away its items
 * are marked lost; they are then either confirmed by resume or handed on by release, resume or
 * expired, which return them to the caller. A worker that lost an item this way is remembered, so
 * its late result can still be accepted until the item is dropped.
 */
#include "internal/server/agents/ledger.h"

namespace tarvo::server {

namespace {
constexpr size_t kFormerLimit = 4096;
}

// Steady time, so setting the wall clock does not shift it. The 1 added keeps a reading at the
// epoch from being 0, which the ledger's items use for "not set".
int64_t workNow(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.steadyNow().time_since_epoch()).count() + 1;
}

// The caller holds mu_. Items with the same kind and time go in id order, since only a strictly
// older one replaces the choice.
void WorkLedger::startNextLocked(std::string_view worker, int64_t at) {
  WorkItem* next = nullptr;
  for (auto& [id, it] : items_) {
    if (it.worker != worker) continue;
    if (it.startAt != 0) return;  // one runs already
    // Slices before derives, each oldest first.
    if (!next || (it.slice && !next->slice) || (it.slice == next->slice && it.at < next->at)) next = &it;
  }
  // -1 means running since an unknown time; overdue puts in the real time when it first sees the
  // item.
  if (next) next->startAt = at != 0 ? at : -1;
}

void WorkLedger::hand(const std::string& id, const std::string& worker, bool slice, int64_t at) {
  base::MutexLock g(mu_);
  if (auto it = items_.find(id); it != items_.end() && it->second.worker != worker) {
    std::vector<WorkItem> gone;
    std::string before = it->second.worker;
    // Moves the item out and erases it, so the old worker's name is copied first.
    handOnLocked(it, gone);
    startNextLocked(before, at);
  }
  // Handing an item to the worker that already has it also resets it: it is no longer running or
  // lost.
  items_[id] = WorkItem{id, worker, at, slice, 0, 0};
  startNextLocked(worker, at);
}

bool WorkLedger::adopt(const std::string& id, const std::string& worker, bool slice, int64_t at) {
  base::MutexLock g(mu_);
  if (!items_.try_emplace(id, WorkItem{id, worker, at, slice, 0, 0}).second) return false;
  startNextLocked(worker, at);
  return true;
}

std::optional<WorkLedger::Holder> WorkLedger::holder(std::string_view id) const {
  base::MutexLock g(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return Holder{it->second.worker, it->second.lostAt != 0};
}

std::optional<std::string> WorkLedger::drop(std::string_view id, int64_t now) {
  base::MutexLock g(mu_);
  // Forgetting the former workers too makes mayFinish refuse their late results.
  if (auto f = former_.find(id); f != former_.end()) former_.erase(f);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  std::string w = std::move(it->second.worker);
  items_.erase(it);
  startNextLocked(w, now);
  return w;
}

bool WorkLedger::mayFinish(std::string_view id, std::string_view worker) const {
  base::MutexLock g(mu_);
  if (auto it = items_.find(id); it != items_.end() && it->second.worker == worker) return true;
  auto f = former_.find(id);
  return f != former_.end() && f->second.contains(worker);
}

void WorkLedger::handOnLocked(std::map<std::string, WorkItem, std::less<>>::iterator it, std::vector<WorkItem>& out) {
  // When full, the first id in the container's order makes room, not the oldest.
  if (former_.size() >= kFormerLimit && !former_.contains(it->first)) former_.erase(former_.begin());
  // Must come before the move below, which empties the worker's name.
  former_[it->first].insert(it->second.worker);
  out.push_back(std::move(it->second));
  items_.erase(it);
}

bool WorkLedger::busy() const {
  base::MutexLock g(mu_);
  return !items_.empty();
}

std::map<std::string, int> WorkLedger::loads() const {
  base::MutexLock g(mu_);
  std::map<std::string, int> out;
  for (const auto& [id, it] : items_) out[it.worker]++;
  return out;
}

std::vector<std::string> WorkLedger::overdue(int64_t now, int64_t limitMs, bool slices) {
  base::MutexLock g(mu_);
  std::vector<std::string> out;
  for (auto& [id, it] : items_) {
    if (it.slice != slices || it.lostAt != 0 || it.startAt == 0) continue;
    // An item stamped here has run for 0 ms, so its limit counts from this call.
    if (it.startAt < 0) it.startAt = now;
    if (now - it.startAt > limitMs) out.push_back(id);
  }
  return out;
}

int WorkLedger::lose(std::string_view worker, int64_t now) {
  base::MutexLock g(mu_);
  int n = 0;
  for (auto& [id, it] : items_) {
    // An item already lost keeps its first time, so a second loss does not extend its grace.
    if (it.worker == worker && it.lostAt == 0) {
      // A clock at the epoch still marks the item lost.
      it.lostAt = now != 0 ? now : 1;
      n++;
    }
  }
  return n;
}

std::vector<WorkItem> WorkLedger::release(std::string_view worker) {
  base::MutexLock g(mu_);
  std::vector<WorkItem> out;
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (it->second.worker == worker) handOnLocked(it, out);
    it = next;
  }
  return out;
}

std::pair<int, std::vector<WorkItem>> WorkLedger::resume(std::string_view worker, bool listed,
                                                         const std::set<std::string, std::less<>>& ids) {
  base::MutexLock g(mu_);
  int kept = 0;
  std::vector<WorkItem> removed;
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (it->second.worker != worker) {
    } else if (listed && ids.contains(it->first)) {
      it->second.lostAt = 0;
      kept++;
    } else {
      handOnLocked(it, removed);
    }
    it = next;
  }
  // No time is passed in, so an item started here gets -1; if a kept item is already running,
  // nothing changes.
  startNextLocked(worker, 0);
  return {kept, std::move(removed)};
}

std::vector<WorkItem> WorkLedger::expired(int64_t now, int64_t graceMs) {
  base::MutexLock g(mu_);
  std::vector<WorkItem> out;
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (it->second.lostAt != 0 && now - it->second.lostAt > graceMs) handOnLocked(it, out);
    it = next;
  }
  return out;
}

}  // namespace tarvo::server
