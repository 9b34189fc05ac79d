// Services reached with a secret key of the person's (the notification app, the
// vision model): where the key may be sent, the client that sends it, and how their
// JSON answers are read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace tarvo::http {

// An address of this computer: "localhost", "[::1]" or a dotted 127.x address.
bool loopbackHost(std::string_view host);
// A dialled address of this computer: "::1" or a dotted 127.x address.
bool loopbackIp(std::string_view ip);

// Whether an address may carry a key: https, or plain http to this computer.
// The error's text names no service; the caller puts its own name before it.
base::Status keyMayGo(std::string_view url);

// A client for a keyed service at url: it follows no redirect and, for plain http,
// dials only this computer, whatever a name resolves to.
ClientOptions keyedOptions(std::string_view url, std::chrono::milliseconds timeout, std::string caFile);

// A service's JSON answer, its nesting bounded; null when it does not decode.
inline nlohmann::json decodeAnswer(std::string_view body) {
  if (!base::checkJson(body)) return nlohmann::json();
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

}  // namespace tarvo::http
