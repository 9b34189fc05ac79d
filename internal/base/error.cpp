/*
 * Builds chains of errors, each linked to its cause through a shared pointer to const, and
 * searches them. A search starts at the outermost error and goes inward until cause() is null.
 * wrapText and withCause take their errors by value, so a caller's lvalue is left as it was.
 */
#include "internal/base/error.h"

#include <array>

namespace tarvo::base {

namespace {

// Indexed by the number of a Code, so the order must follow the enum: NotFound is 5 and
// kCodeNames[5] is "not_found".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "ok",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

}  // namespace

std::string_view codeName(Code c) {
  auto i = static_cast<size_t>(c);
  return i < kCodeNames.size() ? kCodeNames[i] : std::string_view("unknown");
}

std::optional<Code> codeFromName(std::string_view name) {
  // "ok" is not a code an error can carry.
  for (size_t i = 1; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

Error Error::sentinel(std::string text) {
  Error e(std::move(text));
  // The allocation's address is the identity, shared by copies; the 0 in it is never read.
  e.kind_ = std::make_shared<const int>(0);
  return e;
}

Code Error::code() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_) return *e->code_;
  }
  return Code::Unknown;
}

bool Error::hasCode() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->code_) return true;
  }
  return false;
}

std::vector<Detail> Error::details() const {
  std::vector<Detail> out;
  for (const Error* e = this; e; e = e->cause()) {
    out.insert(out.end(), e->details_.begin(), e->details_.end());
  }
  return out;
}

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->sameKind(target)) return true;
  }
  return false;
}

Error wrapText(Error cause, std::string prefix) {
  // Reads the cause's text before the next line moves it away.
  Error e(prefix + ": " + cause.text());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error withCause(Error outer, Error cause) {
  // An outer error that already has a cause keeps it; the new one goes at the end of the chain.
  if (outer.cause_) {
    // Rebuilds the links on a copy, since other errors may share this cause: a -> b with c gives a
    // -> b -> c.
    outer.cause_ = std::make_shared<const Error>(withCause(*outer.cause_, std::move(cause)));
  } else {
    outer.cause_ = std::make_shared<const Error>(std::move(cause));
  }
  return outer;
}

}  // namespace tarvo::base
