// Plain-text HTTP/2 for the server's connections (inside internal/http only).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "internal/http/http.h"
#include "internal/http/pool.h"

namespace tarvo::http {

// A completion handler that goes on with the work of the thread that started its
// operation: when the operation completes at once (a write the socket took), asio
// queues the handler on that thread instead of waking another one to run it.
template <class F>
struct Continuation {
  F f;
  template <class... A>
  void operator()(A&&... a) {
    f(std::forward<A>(a)...);
  }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }
};
template <class F>
Continuation<std::decay_t<F>> continuation(F&& f) {
  return {std::forward<F>(f)};
}

}  // namespace tarvo::http

namespace tarvo::http::h2 {

// The client's preface; a connection that opens with it speaks HTTP/2.
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The request that came with "Upgrade: h2c": it becomes stream 1 (it has no body).
struct Upgraded {
  std::string method;
  std::string target;
  Headers header;
  std::string settings;  // the decoded HTTP2-Settings payload
};

struct Setup {
  boost::asio::ip::tcp::socket* socket = nullptr;  // owned by the caller; outlives the session
  std::string initial;                              // bytes already read from the socket
  std::optional<Upgraded> upgraded;
  const Handler* handler = nullptr;
  const ServerOptions* opts = nullptr;
  base::Context root = base::Context::background();
  std::string remoteAddr;
  LateWriters* late = nullptr;  // the server's count of detached answers' writers
  Runner* runner = nullptr;     // where handlers run
  Budget* ahead = nullptr;      // the server's bodies read ahead of their handlers
  Unsent* unsent = nullptr;     // the server's answers not yet taken by their clients
  // The connection's mark for eviction: set while no stream of it has work on the
  // server's side (a handler, or an answer a handler has handed over), 0 otherwise.
  std::atomic<int64_t>* waitingSince = nullptr;
  // When the client last took answer bytes it had left waiting in the socket (0:
  // none wait): a connection whose client keeps taking them goes last at the cap.
  std::atomic<int64_t>* tookAt = nullptr;
};

class Session;

// Serves the connection as HTTP/2 until it closes, without holding the calling
// thread: onEnd runs (on any thread) once the socket is closed and every
// stream's handler has returned. onStart gets, before serve returns, a stop that
// sends a GOAWAY (callable from any thread): open streams finish, no new ones start.
void serve(Setup setup, std::function<void(std::function<void()> stop)> onStart, std::function<void()> onEnd);

}  // namespace tarvo::http::h2
