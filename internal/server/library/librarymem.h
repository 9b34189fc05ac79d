// A budget of bytes that calls reading outside files (zips, previews) reserve
// before they read: however many such calls come at once, together they hold at
// most the budget in memory. A call that cannot have its share waits a while for
// others to finish, then is refused; nothing is read before the share is granted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace tarvo::server {

class ByteBudget {
 public:
  static constexpr int64_t kDefault = int64_t{1} << 30;

  explicit ByteBudget(int64_t total) : total_(total) {}

  // A share of the budget; given back when it goes.
  class Share {
   public:
    Share() = default;
    Share(ByteBudget* b, int64_t n) : b_(b), n_(n) {}
    Share(Share&& o) noexcept : b_(o.b_), n_(o.n_) { o.b_ = nullptr; }
    Share& operator=(Share&& o) noexcept;
    ~Share() { reset(); }
    void reset();
    int64_t bytes() const { return n_; }

   private:
    ByteBudget* b_ = nullptr;
    int64_t n_ = 0;
  };

  // Reserves n bytes, waiting at most patience (on the context's clock) for others
  // to give theirs back. Refused (Unavailable) when the wait runs out, and at once
  // (ResourceExhausted) when n is more than the whole budget.
  base::Result<Share> reserve(const base::Context& ctx, int64_t n, std::chrono::milliseconds patience);

  int64_t used() const;
  // The most ever held at once.
  int64_t peak() const;

 private:
  void give(int64_t n);

  const int64_t total_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  int64_t used_ GUARDED_BY(mu_) = 0;
  int64_t peak_ GUARDED_BY(mu_) = 0;
};

// One answer per file: the first call for a key makes it, calls that come meanwhile
// wait for that answer instead of making their own, and later calls take it as kept.
// A failure is not kept (a busy budget passes), but the calls that waited for it share it.
class OncePerFile {
 public:
  using Make = std::function<base::Result<std::string>()>;
  // At most this many answers are kept; the oldest go first.
  static constexpr size_t kKept = 100'000;

  base::Result<std::string> get(const base::Context& ctx, const std::string& key, const Make& make);

 private:
  struct Flight {
    std::optional<base::Result<std::string>> answer;  // under the OncePerFile's mu_
  };
  base::Mutex mu_;
  std::condition_variable landed_;
  std::map<std::string, std::shared_ptr<Flight>> flying_ GUARDED_BY(mu_);
  std::map<std::string, std::string> kept_ GUARDED_BY(mu_);
  std::map<uint64_t, std::string> order_ GUARDED_BY(mu_);  // kept keys, oldest first
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace tarvo::server
