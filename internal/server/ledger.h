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

namespace tarvo::server {

struct WorkItem {
  std::string id;      // the slice id or the revision id
  std::string worker;  // the agent name of the worker holding it
  int64_t at = 0;      // handed out or taken up, ms of the server's clock
  bool slice = false;  // a slice to make; false: a derive
  int64_t lostAt = 0;  // when its holder's stream ended; 0 while it is connected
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
  // Removes the item; gives its worker when there was one.
  std::optional<std::string> drop(std::string_view id);
  bool busy() const;
  // Items per worker, lost ones included.
  std::map<std::string, int> loads() const;
  // Slices held (not lost) for more than limit before now, ids ascending.
  std::vector<std::string> overdue(int64_t now, int64_t limitMs) const;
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
  mutable std::mutex mu_;
  std::map<std::string, WorkItem, std::less<>> items_;  // by id, so removals come in id order
};

}  // namespace tarvo::server
