// The Onshape relay: the server never talks to Onshape itself. One question (a
// method name and a request) goes down the stream of the agent that serves
// Onshape and registered last, as an Onshape command; its answer comes back as
// FinishOnshape. Calls survive their agent leaving: they go to the next Onshape
// agent, or wait a short while for one to come back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/server/library/onshapeask.h"

namespace tarvo::v1 {
class ConnectResponse;
class FinishOnshapeRequest;
}  // namespace tarvo::v1

namespace tarvo::server {

class OnshapeRelay final : public OnshapeAsk {
 public:
  // Queues a command on the named agent's stream; fails when it is not connected
  // or its queue is full. Takes the server lock: never called under the relay's.
  using Send = std::function<base::Status(std::string_view agent, v1::ConnectResponse cmd)>;
  // The agent to use now; empty when no Onshape agent is connected. Takes the
  // server lock as well.
  using Pick = std::function<std::string()>;

  // How long one call waits in all.
  static constexpr std::chrono::minutes kTimeout{5};
  // How long a call waits without any agent, and how long after the last Onshape
  // agent left new calls are still held for one to come back.
  static constexpr std::chrono::minutes kGiveUp{2};

  OnshapeRelay(Send send, Pick pick, const base::Clock& clock);
  ~OnshapeRelay() override;

  base::Status ask(const base::Context& ctx, std::string_view method, const google::protobuf::MessageLite& request,
                   google::protobuf::MessageLite& response) override;

  // An answer from the named agent; taken only for a call in flight that was sent
  // to that agent, else dropped without a word.
  void finish(std::string_view agent, const v1::FinishOnshapeRequest& answer);
  // A Connect stream registered; held: the Onshape calls the agent still runs.
  void joined(std::string_view agent, bool onshape, const std::vector<std::string>& held);
  // The registered stream of an Onshape agent ended (not replaced by a newer one).
  void left(std::string_view agent);

  // Calls in flight (tests).
  size_t inFlight() const;

 private:
  struct Call;
  using CallPtr = std::shared_ptr<Call>;

  // Sends the call to agent; with ifWaiting, only when no agent holds it yet.
  void deliver(const CallPtr& c, const std::string& agent, bool ifWaiting);
  void waitLocked(Call& c) REQUIRES(mu_);
  bool expectingLocked() const REQUIRES(mu_);
  bool abandonedLocked(const Call& c) const REQUIRES(mu_);
  std::string noAnswerLocked(const Call& c) const REQUIRES(mu_);

  Send send_;
  Pick pick_;
  const base::Clock& clock_;

  mutable base::Mutex mu_;
  std::condition_variable answered_;  // notified under mu_ when a call gets its answer
  std::map<std::string, CallPtr, std::less<>> calls_ GUARDED_BY(mu_);
  // When the last Onshape agent left; none while one is connected, and none from
  // the start until one has come and gone.
  std::optional<base::SteadyTime> gone_ GUARDED_BY(mu_);
};

}  // namespace tarvo::server
