/*
 * Keeps one record per handed-out piece of work in a map by id, and every method takes the same
 * mutex for its whole run. Records enter through hand or adopt, and lose stamps a worker's records
 * when its stream ends. After that resume either clears the stamp or removes the record, and
 * expired removes those stamped for too long. Removed records are given back to the caller, which
 * decides what becomes of the work.
 */
#include "internal/server/ledger.h"

namespace tarvo::server {

void WorkLedger::hand(const std::string& id, const std::string& worker, bool slice, int64_t at) {
  std::lock_guard<std::mutex> g(mu_);
  // The whole record is overwritten, so handing an id out again moves it to the new worker,
  // restarts its time and clears any loss.
  items_[id] = WorkItem{id, worker, at, slice, 0};
}

bool WorkLedger::adopt(const std::string& id, const std::string& worker, bool slice, int64_t at) {
  std::lock_guard<std::mutex> g(mu_);
  // An existing record stays as it is, even a lost one or one of another worker; false tells the
  // caller so.
  return items_.try_emplace(id, WorkItem{id, worker, at, slice, 0}).second;
}

std::optional<WorkLedger::Holder> WorkLedger::holder(std::string_view id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return Holder{it->second.worker, it->second.lostAt != 0};
}

std::optional<std::string> WorkLedger::drop(std::string_view id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  // The name must be moved out before the erase destroys the record.
  std::string w = std::move(it->second.worker);
  items_.erase(it);
  return w;
}

bool WorkLedger::busy() const {
  std::lock_guard<std::mutex> g(mu_);
  return !items_.empty();
}

std::map<std::string, int> WorkLedger::loads() const {
  std::lock_guard<std::mutex> g(mu_);
  std::map<std::string, int> out;
  for (const auto& [id, it] : items_) out[it.worker]++;
  return out;
}

std::vector<std::string> WorkLedger::overdue(int64_t now, int64_t limitMs) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [id, it] : items_) {
    // The limit is strict: with at 5000 and limitMs 1000, a slice is not overdue at 6000 but is at
    // 6001.
    if (it.slice && it.lostAt == 0 && now - it.at > limitMs) out.push_back(id);
  }
  return out;
}

int WorkLedger::lose(std::string_view worker, int64_t now) {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (auto& [id, it] : items_) {
    // Records already lost keep their first time, so a repeated call cannot lengthen their grace.
    if (it.worker == worker && it.lostAt == 0) {
      // A clock at the epoch still marks the item lost.
      it.lostAt = now != 0 ? now : 1;
      n++;
    }
  }
  return n;
}

std::vector<WorkItem> WorkLedger::release(std::string_view worker) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<WorkItem> out;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.worker == worker) {
      out.push_back(std::move(it->second));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::pair<int, std::vector<WorkItem>> WorkLedger::resume(std::string_view worker, bool listed,
                                                         const std::set<std::string, std::less<>>& ids) {
  std::lock_guard<std::mutex> g(mu_);
  int kept = 0;
  std::vector<WorkItem> removed;
  for (auto it = items_.begin(); it != items_.end();) {
    // When listed is false, ids is ignored and all of this worker's records are removed.
    if (it->second.worker != worker) {
      ++it;
    } else if (listed && ids.contains(it->first)) {
      // Only the loss is cleared; at stays, so overdue still counts from the first hand-out.
      it->second.lostAt = 0;
      kept++;
      ++it;
    } else {
      removed.push_back(std::move(it->second));
      it = items_.erase(it);
    }
  }
  return {kept, std::move(removed)};
}

std::vector<WorkItem> WorkLedger::expired(int64_t now, int64_t graceMs) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<WorkItem> out;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->second.lostAt != 0 && now - it->second.lostAt > graceMs) {
      out.push_back(std::move(it->second));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace tarvo::server
