// The STEP reader's one error: a sentence for the person, raised wherever reading
// fails and caught at the reader's entry point, which returns it as an error value.
// It never leaves this package as an exception: callers outside go through `guard`.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace tarvo::stepmesh {

class Problem : public std::exception {
 public:
  explicit Problem(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& msg() const { return msg_; }

 private:
  std::string msg_;
};

// Raises a Problem whose message is the format filled in.
template <class... A>
[[noreturn]] void fail(fmt::format_string<A...> f, A&&... args) {
  throw Problem(fmt::format(f, std::forward<A>(args)...));
}
[[noreturn]] inline void fail(std::string msg) { throw Problem(std::move(msg)); }

// Runs f, turning a raised Problem into an error value: the one way out of the
// reader's internals.
template <class F>
auto guard(F&& f) -> base::Result<decltype(f())> {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const Problem& p) {
    return std::unexpected(base::Error(p.msg()));
  }
}

}  // namespace tarvo::stepmesh
