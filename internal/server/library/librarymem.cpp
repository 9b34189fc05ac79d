/*
 * Counts bytes lent out under one lock, and runs one maker per key while other callers of that key
 * wait. A granted reserve raises the count and returns a move-only Share, whose reset lowers it
 * again through give and wakes the waiters. get holds its own lock to look up and to publish, but
 * not while the maker runs.
 */
#include "internal/server/library/librarymem.h"

#include <algorithm>

namespace tarvo::server {

ByteBudget::Share& ByteBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    // The share held so far goes back first, or its bytes would stay counted for good.
    reset();
    b_ = o.b_;
    n_ = o.n_;
    o.b_ = nullptr;
  }
  return *this;
}

void ByteBudget::Share::reset() {
  if (b_) b_->give(n_);
  b_ = nullptr;
  n_ = 0;
}

base::Result<ByteBudget::Share> ByteBudget::reserve(const base::Context& ctx, int64_t n,
                                                    std::chrono::milliseconds patience) {
  // A negative n would lower used_, so it counts as 0.
  n = std::max<int64_t>(n, 0);
  if (n > total_) {
    return base::failf(base::Code::ResourceExhausted, "the server reads at most {} MiB of files at once",
                       total_ >> 20);
  }
  base::UniqueLock lock(mu_);
  auto until = ctx.clock().steadyNow() + patience;
  bool got = ctx.waitUntil(lock, cv_, until, [&]() REQUIRES(mu_) { return used_ + n <= total_; });
  if (!got) {
    if (auto err = ctx.err(); !err) return base::fail(err.error());
    return base::fail(base::Error(base::Code::Unavailable,
                                  "the server is busy reading other files: try again in a moment"));
  }
  used_ += n;
  peak_ = std::max(peak_, used_);
  return Share(this, n);
}

void ByteBudget::give(int64_t n) {
  base::MutexLock g(mu_);
  used_ -= n;
  // Waiters want different sizes, so all wake and each tests its own again.
  cv_.notify_all();
}

int64_t ByteBudget::used() const {
  base::MutexLock g(mu_);
  return used_;
}

int64_t ByteBudget::peak() const {
  base::MutexLock g(mu_);
  return peak_;
}

base::Result<std::string> OncePerFile::get(const base::Context& ctx, const std::string& key, const Make& make) {
  std::shared_ptr<Flight> f;
  {
    base::UniqueLock l(mu_);
    if (auto k = kept_.find(key); k != kept_.end()) return k->second;
    if (auto it = flying_.find(key); it != flying_.end()) {
      f = it->second;
      if (!ctx.waitFor(l, landed_, [&] { return f->answer.has_value(); })) return base::fail(ctx.err().error());
      return *f->answer;
    }
    f = std::make_shared<Flight>();
    flying_[key] = f;
  }
  base::Result<std::string> got = make();
  base::MutexLock g(mu_);
  // Waiters hold the Flight by shared_ptr, so they can still read the answer after the erase
  // below.
  f->answer = got;
  flying_.erase(key);
  if (got) {
    kept_[key] = *got;
    order_[next_++] = key;
    if (kept_.size() > kKept) {
      auto oldest = order_.begin();
      kept_.erase(oldest->second);
      order_.erase(oldest);
    }
  }
  landed_.notify_all();
  return got;
}

}  // namespace tarvo::server
