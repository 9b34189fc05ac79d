// LogLimit: at most one log line per key in each period, for lines that outside
// callers can cause at will. The lines held back are counted, and the next line
// let through for that key says how many there were.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace tarvo::server {

class LogLimit {
 public:
  // keys bounds the memory: past it, keys not seen before share one allowance.
  LogLimit(const base::Clock& clock, std::chrono::milliseconds every, size_t keys = 1024)
      : clock_(clock), every_(every.count()), keys_(keys) {}

  struct Verdict {
    bool write = false;  // whether to write this line
    int64_t held = 0;    // with write: the lines of the key held back before it
  };
  // A line of key comes. The key is the message and the fields that make lines
  // "the same": never a secret, and bounded by what the caller can choose.
  Verdict admit(std::string_view key);

 private:
  struct Seen {
    int64_t at = 0;    // when the last line of the key went out
    int64_t held = 0;  // lines held back since
  };
  const base::Clock& clock_;
  const int64_t every_;
  const size_t keys_;
  base::Mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_ GUARDED_BY(mu_);
};

}  // namespace tarvo::server
