// Errors as values: Error, Result<T>, Status, is, as, wrap.
//
// An Error's text is exactly what a person or caller sees, the causes included
// ("store: apply 003_x.sql: near ...: syntax error"). Sentinels are compared by
// identity, typed errors are found by their C++ type anywhere in the cause chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarvo::base {

// The RPC codes (Connect's numbering). OK is never carried by an Error.
enum class Code {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// Lower snake case as Connect writes it ("failed_precondition").
std::string_view codeName(Code c);
// The inverse; nullopt for an unknown name.
std::optional<Code> codeFromName(std::string_view name);

// A typed detail of an RPC error: a fully qualified message type and its bytes.
struct Detail {
  std::string type;   // e.g. "tarvo.v1.StillWorking"
  std::string value;  // binary message
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(Code code, std::string text) : text_(std::move(text)), code_(code) {}

  // A sentinel: an error value compared by identity with is(). Define once:
  //   inline const Error ErrNotFound = Error::sentinel("store: not found");
  static Error sentinel(std::string text);

  // A typed error: as<T>(err) finds the value again.
  template <class T>
  static Error typed(T value, std::string text) {
    Error e(std::move(text));
    e.payload_ = std::make_shared<const T>(std::move(value));
    e.payloadType_ = &typeid(T);
    return e;
  }

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // The first code set in the chain, else Unknown.
  Code code() const;
  bool hasCode() const;
  Error& withCode(Code c) & { code_ = c; return *this; }
  Error&& withCode(Code c) && { code_ = c; return std::move(*this); }

  // Details of this error and of its causes, outermost first.
  std::vector<Detail> details() const;
  Error& addDetail(Detail d) & { details_.push_back(std::move(d)); return *this; }
  Error&& addDetail(Detail d) && { details_.push_back(std::move(d)); return std::move(*this); }

  const Error* cause() const { return cause_.get(); }

  // Same text and, for sentinels, the same identity.
  bool sameKind(const Error& other) const { return kind_ && kind_ == other.kind_; }

 private:
  friend Error wrapText(Error cause, std::string prefix);
  friend Error withCause(Error outer, Error cause);
  template <class T>
  friend const T* as(const Error& err);

  std::string text_;
  std::optional<Code> code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> kind_;  // identity of a sentinel
  std::shared_ptr<const void> payload_;
  const std::type_info* payloadType_ = nullptr;
  std::vector<Detail> details_;
};

// A value or the Error that stands in its place. [[nodiscard]]: a dropped result
// is a dropped error, so every call site handles, propagates or visibly discards it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Whether err or any of its causes is the sentinel target.
bool is(const Error& err, const Error& target);

template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; e; e = e->cause_.get()) {
    if (e->payloadType_ && *e->payloadType_ == typeid(T)) return static_cast<const T*>(e->payload_.get());
  }
  return nullptr;
}

// "prefix: cause text", keeping the cause for is/as and its code.
Error wrapText(Error cause, std::string prefix);
// An error with its own text whose cause is another, named anywhere in that text.
Error withCause(Error outer, Error cause);

template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
Error errorf(Code c, fmt::format_string<A...> f, A&&... args) {
  return Error(c, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
Error wrap(Error cause, fmt::format_string<A...> f, A&&... args) {
  return wrapText(std::move(cause), fmt::format(f, std::forward<A>(args)...));
}

// std::unexpected shorthands: `return fail("serve needs -data");`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
template <class... A>
std::unexpected<Error> failf(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(args)...)));
}
template <class... A>
std::unexpected<Error> failf(Code c, fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Error(c, fmt::format(f, std::forward<A>(args)...)));
}

inline Status ok() { return {}; }

namespace detail {
// The value of a successful result, moved out (nothing for a Status).
template <class T>
T takeValue(std::expected<T, Error>&& r) { return std::move(*r); }
inline void takeValue(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace tarvo::base

// The one early return: TARVO_TRY(expr) returns expr's error from the enclosing
// function (which returns a Result or Status), else gives expr's value:
//   TARVO_TRY(st->Exec(ctx, sql));
//   auto rows = TARVO_TRY(st->Query(ctx, sql));
// A GCC statement expression, so it works as a statement and as a value.
#define TARVO_TRY(...) TARVO_TRY_IN_(TARVO_TRY_CAT_(tarvo_try_r_, __COUNTER__), __VA_ARGS__)
// A name of its own for each use, so that a TARVO_TRY inside a lambda inside another's
// expression does not shadow the outer one's result.
#define TARVO_TRY_CAT_(a, b) TARVO_TRY_CAT2_(a, b)
#define TARVO_TRY_CAT2_(a, b) a##b
#define TARVO_TRY_IN_(r, ...)                                                                  \
  __extension__({                                                                          \
    auto r = (__VA_ARGS__);                                                                \
    if (!r) return ::std::unexpected<::tarvo::base::Error>(::std::move(r).error());        \
    ::tarvo::base::detail::takeValue(::std::move(r));                                      \
  })

template <>
struct fmt::formatter<tarvo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tarvo::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
