// Errors with the RPC codes handlers give most, the text as the caller reads it:
//   return base::fail(base::precondition(p.name() + " is offline"));
// Other codes take the constructor: base::Error(base::Code::Aborted, text).
// Kept out of error.h, which every unit includes.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"

namespace tarvo::base {

inline Error invalid(std::string text) { return Error(Code::InvalidArgument, std::move(text)); }
inline Error precondition(std::string text) { return Error(Code::FailedPrecondition, std::move(text)); }
inline Error notFound(std::string text) { return Error(Code::NotFound, std::move(text)); }

}  // namespace tarvo::base
