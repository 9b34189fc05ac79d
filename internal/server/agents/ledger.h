// The work ledger: who holds each slice or derive handed to a slicing worker, so
// that no piece is made by two workers at once and none is lost when a worker's
// stream drops. It has its own lock, never held while another lock is taken or
// anything outside the ledger is called.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace tarvo::server {

// The ledger's time: the clock's monotonic milliseconds. Its limits are periods, and
// a wall time may jump or, in the demo, run many times faster than the worker slices.
// Never 0, which the ledger reads as "not yet".
int64_t workNow(const base::Clock& c);

struct WorkItem {
  std::string id;      // the slice id or the revision id
  std::string worker;  // the agent name of the worker holding it
  int64_t at = 0;      // handed out or taken up, workNow
  bool slice = false;  // a slice to make; false: a derive
  int64_t lostAt = 0;  // when its holder's stream ended; 0 while it is connected
  // When its worker could begin it: the worker runs one piece at a time, so a
  // piece's time limit runs from when the piece ahead of it left. 0: still
  // behind another; -1: the one ahead left, and its time starts at the next look.
  int64_t startAt = 0;
};

class WorkLedger {
 public:
  // Records the item (replacing any of that id), not lost.
  void hand(const std::string& id, const std::string& worker, bool slice, int64_t at);
  // Records the item only when its id is not held yet.
  bool adopt(const std::string& id, const std::string& worker, bool slice, int64_t at);
  struct Holder {
    std::string worker;
    bool lost = false;
  };
  std::optional<Holder> holder(std::string_view id) const;
  // Removes the item; gives its worker when there was one. The next piece of that
  // worker starts its time now (or at the next look when now is 0).
  std::optional<std::string> drop(std::string_view id, int64_t now = 0);
  // Whether a result of the work may come from the worker: it holds it, or held it
  // until it was handed on.
  bool mayFinish(std::string_view id, std::string_view worker) const;
  bool busy() const;
  // Items per worker, lost ones included.
  std::map<std::string, int> loads() const;
  // Slices (or, with slices false, derives) held by a connected worker whose time
  // ran for more than limit before now, ids ascending.
  std::vector<std::string> overdue(int64_t now, int64_t limitMs, bool slices = true);
  // Marks every item of the worker that is not lost yet; gives how many.
  int lose(std::string_view worker, int64_t now);
  // Removes and gives every item of the worker.
  std::vector<WorkItem> release(std::string_view worker);
  // Keeps (no longer lost) the worker's items it listed, when it listed its work;
  // removes the others. Gives the number kept and the removed items by id.
  std::pair<int, std::vector<WorkItem>> resume(std::string_view worker, bool listed,
                                               const std::set<std::string, std::less<>>& ids);
  // Removes every lost item whose loss lies more than grace before now, by id.
  std::vector<WorkItem> expired(int64_t now, int64_t graceMs);

 private:
  // With mu_ held: removes the item, remembering its worker as a former holder.
  void handOnLocked(std::map<std::string, WorkItem, std::less<>>::iterator it, std::vector<WorkItem>& out)
      REQUIRES(mu_);
  // With mu_ held: when none of the worker's pieces runs, the next one starts at.
  void startNextLocked(std::string_view worker, int64_t at) REQUIRES(mu_);

  mutable base::Mutex mu_;
  // By id, so removals come in id order.
  std::map<std::string, WorkItem, std::less<>> items_ GUARDED_BY(mu_);
  // Workers that held a piece before it was handed on, by id; bounded.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> former_ GUARDED_BY(mu_);
};

}  // namespace tarvo::server
