// Who adds a thing: a short cleaned text from the shell client's environment or
// the "Tarvo-By" request header, carried on a request's context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace tarvo::addedby {

// At most 40 characters, no control characters, single blanks between words.
std::string Clean(std::string_view s);

// The who-added text of a command-line client, from entries "NAME=value".
std::string FromEnv(const std::vector<std::string>& environ);

// The who-added text of a request: Clean of its "Tarvo-By" header value
// (the HTTP layer passes the header, empty when absent).
std::string FromRequest(std::string_view tarvoByHeader);

// A context that carries Clean(by).
base::Context With(const base::Context& ctx, std::string_view by);

// The who-added text ctx carries, or "".
std::string FromContext(const base::Context& ctx);

}  // namespace tarvo::addedby
