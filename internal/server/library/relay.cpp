// The Onshape relay (relay.h) and where the library keeps it.
#include "internal/server/library/relay.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/hop/hop.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

constexpr std::string_view kNotConnected =
    "is not connected: open tarvo on a computer and sign in to Onshape in its Settings";
constexpr std::string_view kNoneCameBack =
    "is not connected, and none came back while this call waited: open tarvo on a computer and sign in to "
    "Onshape in its Settings";
constexpr auto kTick = std::chrono::seconds(1);

}  // namespace

base::Error onshapeAway() { return base::Error(base::Code::Unavailable, hop::kOnshapeAgent.says(kNotConnected)); }

base::Status askOnshape(const std::shared_ptr<OnshapeAsk>& ask, const base::Context& ctx, std::string_view method,
                        const google::protobuf::MessageLite& request, google::protobuf::MessageLite& response) {
  if (!ask) return base::fail(onshapeAway());
  return ask->ask(ctx, method, request, response);
}

struct OnshapeRelay::Call {
  std::string id;
  std::string method;
  std::string body;
  std::string agent;                           // who holds it now; empty while it waits
  std::optional<base::SteadyTime> waitingSince;  // set exactly while agent is empty
  std::set<std::string, std::less<>> sent;     // every agent it went to; only grows
  std::optional<v1::FinishOnshapeRequest> answer;
};

OnshapeRelay::OnshapeRelay(Send send, Pick pick, const base::Clock& clock)
    : send_(std::move(send)), pick_(std::move(pick)), clock_(clock) {}

OnshapeRelay::~OnshapeRelay() = default;

size_t OnshapeRelay::inFlight() const {
  base::MutexLock g(mu_);
  return calls_.size();
}

bool OnshapeRelay::expectingLocked() const {
  return gone_ && clock_.steadyNow() - *gone_ < kGiveUp;
}

void OnshapeRelay::waitLocked(Call& c) {
  // A call that already waits keeps its start, so its give-up counts from then.
  if (c.agent.empty() && c.waitingSince) return;
  c.agent.clear();
  c.waitingSince = clock_.steadyNow();
}

bool OnshapeRelay::abandonedLocked(const Call& c) const {
  return c.agent.empty() && c.waitingSince && clock_.steadyNow() - *c.waitingSince > kGiveUp;
}

std::string OnshapeRelay::noAnswerLocked(const Call& c) const {
  if (!c.agent.empty()) {
    return hop::kOnshapeAgent.says("did not answer {} in time: Onshape may be slow, or the app is busy", c.method);
  }
  return hop::kOnshapeAgent.says(kNoneCameBack);
}

void OnshapeRelay::deliver(const CallPtr& c, const std::string& agent, bool ifWaiting) {
  {
    // Marked as the agent's before it is sent: its answer may come back before
    // send_ returns, and an answer from an agent not in sent is dropped.
    base::MutexLock g(mu_);
    if (ifWaiting && !c->agent.empty()) return;
    c->agent = agent;
    c->waitingSince.reset();
    c->sent.insert(agent);
  }
  v1::ConnectResponse cmd;
  cmd.set_id(c->id);
  cmd.mutable_onshape()->set_method(c->method);
  cmd.mutable_onshape()->set_request(c->body);
  auto st = send_(agent, std::move(cmd));
  if (st) return;
  base::MutexLock g(mu_);
  // Tried again only when an agent joins or leaves; one that took the call
  // meanwhile keeps it.
  if (c->agent == agent) waitLocked(*c);
}

base::Status OnshapeRelay::ask(const base::Context& parent, std::string_view method,
                               const google::protobuf::MessageLite& request, google::protobuf::MessageLite& response) {
  auto call = std::make_shared<Call>();
  if (!request.SerializeToString(&call->body)) {
    return base::fail(fmt::format("onshape relay: the {} request does not encode", method));
  }
  call->id = uid::ID();
  call->method = std::string(method);
  {
    // In the table, waiting, before the agents are looked at: one that joins
    // from here on finds it.
    base::MutexLock g(mu_);
    calls_[call->id] = call;
    waitLocked(*call);
  }
  struct Drop {
    OnshapeRelay& r;
    const CallPtr& c;
    ~Drop() {
      base::MutexLock g(r.mu_);
      if (auto it = r.calls_.find(c->id); it != r.calls_.end() && it->second == c) r.calls_.erase(it);
    }
  } drop{*this, call};
  if (std::string agent = pick_(); !agent.empty()) {
    deliver(call, agent, true);
  } else {
    base::MutexLock g(mu_);
    if (call->agent.empty() && !expectingLocked()) return base::fail(onshapeAway());
  }

  const base::Context ctx = base::Context::withClock(parent, clock_);
  const base::SteadyTime start = clock_.steadyNow();
  const base::SteadyTime deadline = start + kTimeout;
  base::SteadyTime tick = start + kTick;
  std::optional<v1::FinishOnshapeRequest> answer;
  {
    base::UniqueLock l(mu_);
    for (;;) {
      ctx.waitUntil(l, answered_, std::min(tick, deadline), [&]() REQUIRES(mu_) { return call->answer.has_value(); });
      if (call->answer) {
        answer = std::move(call->answer);
        break;
      }
      auto now = clock_.steadyNow();
      if (ctx.done() || now >= deadline) {
        return base::fail(base::Error(base::Code::DeadlineExceeded, noAnswerLocked(*call)));
      }
      if (now < tick) continue;
      if (abandonedLocked(*call)) return base::fail(base::Error(base::Code::Unavailable, noAnswerLocked(*call)));
      while (tick <= now) tick += kTick;
    }
  }
  if (!answer->ok()) return base::fail(base::precondition(answer->error()));
  if (!response.ParseFromString(answer->response())) {
    return base::fail(fmt::format("onshape relay: the answer to {} does not decode", method));
  }
  return {};
}

void OnshapeRelay::finish(std::string_view agent, const v1::FinishOnshapeRequest& answer) {
  base::MutexLock g(mu_);
  auto it = calls_.find(answer.command_id());
  // An id no longer in flight, or an agent the call never went to: dropped.
  if (it == calls_.end() || !it->second->sent.contains(agent)) return;
  CallPtr c = it->second;
  calls_.erase(it);  // a second answer for the id finds nothing
  c->answer = answer;
  answered_.notify_all();
}

void OnshapeRelay::joined(std::string_view agent, bool onshape, const std::vector<std::string>& held) {
  if (!onshape) return;
  std::string name(agent);
  std::vector<CallPtr> collected;
  {
    base::MutexLock g(mu_);
    gone_.reset();
    for (const auto& [id, c] : calls_) {
      if (std::find(held.begin(), held.end(), id) != held.end()) {
        // It still runs there: not sent again, and its answer is taken.
        c->agent = name;
        c->waitingSince.reset();
        c->sent.insert(name);
      } else if (c->agent == name || c->agent.empty()) {
        collected.push_back(c);
      }
    }
  }
  if (pick_() != name) return;
  for (const auto& c : collected) deliver(c, name, false);
}

void OnshapeRelay::left(std::string_view agent) {
  // The leaving agent is out of the server's table already: this is the next one.
  std::string next = pick_();
  std::vector<CallPtr> collected;
  {
    base::MutexLock g(mu_);
    auto now = clock_.steadyNow();
    if (next.empty()) gone_ = now;
    for (const auto& [id, c] : calls_) {
      if (c->agent != agent) continue;
      // It stays in sent: an answer it gives later is still taken.
      c->agent.clear();
      c->waitingSince = now;
      collected.push_back(c);
    }
  }
  if (next.empty()) return;
  for (const auto& c : collected) deliver(c, next, false);
}

void Library::makeOnshapeRelay(OnshapeRelay::Send send, OnshapeRelay::Pick pick) {
  pickOnshape_ = pick;
  relay = std::make_shared<OnshapeRelay>(std::move(send), std::move(pick), u_.clock);
  // A test may have put its own in place.
  if (!onshape) onshape = relay;
}

std::string Library::onshapeAgent() const { return pickOnshape_ ? pickOnshape_() : std::string(); }

void Library::onshapeJoined(std::string_view agent, bool serves, const std::vector<std::string>& held) {
  if (relay) relay->joined(agent, serves, held);
}

void Library::onshapeLeft(std::string_view agent) {
  if (relay) relay->left(agent);
}

void Library::finishOnshape(std::string_view agent, const v1::FinishOnshapeRequest& answer) {
  if (relay) relay->finish(agent, answer);
}

}  // namespace tarvo::server
