// Long calls: a unary call that carries a request id runs once per caller,
// procedure and id, on a task of its own; a caller waits at most Patience and is
// then told to ask again with the same id, and the answer stays for Keep after
// the work ends. Follow is the client's side: it gives a request an id and asks
// again after a still-working answer or a link failure worth trying again.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/connect/connect.h"

namespace tarvo::longcall {

using Message = google::protobuf::Message;
// A call's answer: its response message, or its error.
using Answer = base::Result<std::shared_ptr<const Message>>;

inline constexpr std::string_view kStillWorkingMessage =
    "the server is still working on this: ask again with the same request id";
inline constexpr std::string_view kReusedMessage = "that request id was used for another request: make a new one";

// The request's text field "request_id" ("" when it has none or it is empty).
std::string requestId(const Message& m);
// The SHA-256 of the message's deterministic wire bytes (32 raw bytes).
std::string fingerprint(const Message& m);

// The still-working error: Unavailable, with a StillWorking detail.
base::Error stillWorking(std::string_view requestId, int64_t waitedMs);
// Whether err is an RPC error carrying a StillWorking detail.
bool IsStillWorking(const base::Error& err);

// Copies of requests whose work outlives the call that began it, by message type.
// The long-call requests of the schema are known; a test adds its own.
class Cloners {
 public:
  Cloners();  // the schema's requests that carry a request id
  template <class T>
  void add() {
    byType_[T::descriptor()] = [](const connect::AnyRequest& r) -> std::unique_ptr<connect::AnyRequest> {
      auto c = std::make_unique<connect::Request<T>>(static_cast<const connect::Request<T>&>(r));
      return c;
    };
  }
  std::unique_ptr<connect::AnyRequest> clone(const connect::AnyRequest& r) const;

 private:
  std::map<const google::protobuf::Descriptor*, std::function<std::unique_ptr<connect::AnyRequest>(const connect::AnyRequest&)>>
      byType_;
};

class Calls {
 public:
  // The caller's name from a call's context.
  std::function<std::string(const base::Context&)> who;
  std::chrono::milliseconds Patience{std::chrono::seconds(60)};
  std::chrono::milliseconds Keep{std::chrono::minutes(10)};
  std::chrono::milliseconds Limit{std::chrono::minutes(10)};
  // The clock of Patience, Keep and Limit; the system clock when absent.
  const base::Clock* clock = nullptr;
  // Where the work runs, which outlives these calls; threads of their own when absent.
  base::Executor* executor = nullptr;

  Calls() = default;
  // Ends the work still running and waits for it.
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Runs work once for (caller, procedure, id) and waits for its answer as the
  // rules say; sum is the request's fingerprint. An empty id runs work here at once.
  Answer run(const base::Context& ctx, std::string_view procedure, std::string_view requestId,
             std::string_view sum, const std::function<Answer(const base::Context&)>& work);

  // The server's unary interceptor: calls whose request carries a request id run
  // through run(); the rest, and streams, pass by.
  std::shared_ptr<connect::Interceptor> interceptor(Cloners cloners = {});

  // How many calls are held (running or kept); for tests.
  size_t held();

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::SteadyTime started;
    base::SteadyTime finished;
    std::string sum;
    std::optional<Answer> answer;
    base::CancelFunc cancel;
  };

  // Finds, refuses or starts the call of key.
  base::Result<std::shared_ptr<Call>> join(const base::Context& ctx, const std::string& key, std::string_view sum,
                                           const std::function<Answer(const base::Context&)>& work);
  // Drops finished calls kept longer than Keep. Under mu_.
  void sweepLocked(base::SteadyTime now);
  const base::Clock& clk() const { return clock ? *clock : base::systemClock(); }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
  bool closed_ = false;
  // Made with the first call; the group goes before the executor of its own.
  std::unique_ptr<base::ThreadExecutor> ownExecutor_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

// Whether err is an RPC error whose metadata (the answer's headers, kept with the
// error as an http::Headers value) names a frayed link worth trying again.
bool Mendable(const base::Error& err);

// The client's side. send sends the request once as it is now.
struct FollowOptions {
  // Whether an error is a link failure worth trying again.
  std::function<bool(const base::Error&)> mendable;
  // The clock of the pauses and of the 180 s bound; the call context's when absent.
  const base::Clock* clock = nullptr;
};

// Gives req a request id when it has an empty one (new ID each call), keeps it for
// every try, and asks again: at once after a still-working answer; after a mendable
// failure after 1 s, doubling to 10 s, until 180 s have passed since the first one.
Answer follow(const base::Context& ctx, Message& req, const std::function<Answer(const Message&)>& send,
              const FollowOptions& opts);

// follow as the client's unary interceptor: installed innermost, after the token
// and who-added headers. By default link failures are judged by Mendable.
std::shared_ptr<connect::Interceptor> Follow(FollowOptions opts = {});

}  // namespace tarvo::longcall
