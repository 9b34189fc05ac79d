// The task book: the long calls and pieces of work the server is busy with now
// (part reads, exports, imports), the ones that failed lately, and when pieces
// ended well. Every feature writes to it; the task list reads it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace tarvo::v1 {
enum TaskKind : int;
}  // namespace tarvo::v1

namespace tarvo::server {

// A long call with no row of its own.
struct CallTask {
  std::string id;
  v1::TaskKind kind{};  // unspecified
  std::string name;
  int64_t asked = 0;
  std::string detail;
  double progress = -1;  // 0 to 1; -1 until the call reports any
  int64_t failedAt = 0;
};

class TaskBook {
 public:
  // changed is told the id of every call begun, moved or ended, after the book's
  // lock is let go (the server publishes it).
  TaskBook(const base::Clock& clock, std::function<void(const std::string&)> changed)
      : clock_(clock), changed_(std::move(changed)) {}

  static constexpr size_t kFinishes = 512;
  static constexpr int64_t kFailedKeepMs = 600'000;

  CallTask begin(v1::TaskKind kind, std::string name);
  void moved(const CallTask& t, int64_t done, int64_t total);
  void end(const CallTask& t, const std::optional<base::Error>& err);
  // A piece of work that ended well (slices and derives).
  void finished();
  // How many pieces ended well at or after t.
  int finishedSince(int64_t t) const;
  // Drops failures older than 10 minutes, then gives the active and failed calls.
  std::pair<std::vector<CallTask>, std::vector<CallTask>> calls(int64_t now);

 private:
  const base::Clock& clock_;
  std::function<void(const std::string&)> changed_;
  mutable base::Mutex mu_;
  std::map<std::string, CallTask> active_ GUARDED_BY(mu_);
  std::vector<CallTask> failed_ GUARDED_BY(mu_);
  std::deque<int64_t> finishes_ GUARDED_BY(mu_);
};

}  // namespace tarvo::server
