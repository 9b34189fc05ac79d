// The task book and the task list: what the server is busy with (slices, part
// derives, long calls) and what failed lately.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace tarvo::v1 {
class ListTasksResponse;
enum TaskKind : int;
}  // namespace tarvo::v1

namespace tarvo::server {

class Server;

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

struct Tasks {
  explicit Tasks(Server& srv) : s(srv) {}
  Server& s;

  static constexpr size_t kFinishes = 512;
  static constexpr int64_t kFailedKeepMs = 600'000;

  // The book, under its own lock; publishes happen after it is released.
  CallTask begin(v1::TaskKind kind, std::string name);
  void moved(const CallTask& t, int64_t done, int64_t total);
  void end(const CallTask& t, const std::optional<base::Error>& err);
  // A piece of work that ended well (slices and derives).
  void finished();
  // How many pieces ended well at or after t.
  int finishedSince(int64_t t) const;
  // Drops failures older than 10 minutes, then gives the active and failed calls.
  std::pair<std::vector<CallTask>, std::vector<CallTask>> calls(int64_t now);

  int64_t expectedSliceMs(const base::Context& ctx, const std::string& bedId);
  base::Result<v1::ListTasksResponse> list(const base::Context& ctx);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, CallTask> active_ GUARDED_BY(mu_);
  std::vector<CallTask> failed_ GUARDED_BY(mu_);
  std::deque<int64_t> finishes_ GUARDED_BY(mu_);
};

}  // namespace tarvo::server
