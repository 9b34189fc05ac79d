#include "internal/server/loglimit.h"

namespace tarvo::server {

namespace {

// The key of lines whose own key found no room.
constexpr std::string_view kCrowd = "\x01crowd";

}  // namespace

LogLimit::Verdict LogLimit::admit(std::string_view key) {
  int64_t now = clock_.nowMs();
  base::MutexLock g(mu_);
  auto it = seen_.find(key);
  if (it == seen_.end()) {
    if (seen_.size() >= keys_) {
      // Keys whose period is over go; the count of lines they held back goes with them.
      std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.at >= every_; });
    }
    if (seen_.size() >= keys_) key = kCrowd;
    it = seen_.find(key);
    if (it == seen_.end()) {
      seen_.emplace(std::string(key), Seen{now, 0});
      return {true, 0};
    }
  }
  Seen& s = it->second;
  // A clock set back counts as a period over, or the key would stay quiet for good.
  if (now - s.at >= every_ || now < s.at) {
    Verdict v{true, s.held};
    s = Seen{now, 0};
    return v;
  }
  ++s.held;
  return {false, 0};
}

}  // namespace tarvo::server
