/*
 * Stores the cleaned text in a context under one key; With and FromContext must agree on that key
 * and the string type.
 */
#include "internal/addedby/addedby.h"

namespace tarvo::addedby {
namespace {
constexpr std::string_view kKey = "tarvo.addedby";
}

base::Context With(const base::Context& ctx, std::string_view by) {
  return base::Context::withValue(ctx, std::string(kKey), Clean(by));
}

std::string FromContext(const base::Context& ctx) {
  const std::string* by = ctx.value<std::string>(kKey);
  return by ? *by : "";
}

}  // namespace tarvo::addedby
