/*
 * Joins repeated calls with one request id to a single run of the work, and on the client asks
 * again when an error is worth another try. The interceptor copies the request and gives run() the
 * rest of the chain as work; run() builds the key, join() finds or starts the entry, and the task
 * stores the answer there and wakes the callers waiting on it. mu_ guards the table and is taken
 * before an entry's own mutex, never after it. Old entries go when join() or held() sweeps, not by
 * a timer.
 */
#include "internal/longcall/longcall.h"

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/hop/hop.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::longcall {

std::string requestId(const Message& m) { return wire::requestId(m); }

std::string fingerprint(const Message& m) {
  auto bytes = wire::encode(m);
  // A message that cannot be encoded is refused by the RPC layer before it gets here.
  return base::sha256(bytes ? *bytes : m.SerializePartialAsString());
}

base::Error stillWorking(std::string_view requestId, int64_t waitedMs) {
  return base::Error(base::Code::Unavailable, std::string(kStillWorkingMessage))
      .addDetail(wire::stillWorkingDetail(requestId, waitedMs));
}

bool IsStillWorking(const base::Error& err) {
  if (!err.hasCode()) return false;
  auto details = err.details();
  return wire::findStillWorking(details).has_value();
}

Calls::~Calls() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    // Cancelling comes before stop(), which waits for the tasks: work that heeds its context ends
    // early instead of running on to its limit.
    for (auto& [key, c] : calls_) c->cancel();
  }
  // closed_ keeps tasks_ as it is from here on.
  if (tasks_) tasks_->stop();
}

size_t Calls::held() {
  std::lock_guard<std::mutex> g(mu_);
  sweepLocked(clk().steadyNow());
  return calls_.size();
}

void Calls::sweepLocked(base::SteadyTime now) {
  for (auto it = calls_.begin(); it != calls_.end();) {
    auto& c = it->second;
    std::lock_guard<std::mutex> g(c->mu);
    if (c->done && now - c->finished >= Keep) {
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::shared_ptr<Calls::Call>> Calls::join(const base::Context& ctx, const std::string& key,
                                                       std::string_view sum,
                                                       const std::function<Answer(const base::Context&)>& work) {
  std::lock_guard<std::mutex> g(mu_);
  const base::Clock& clock = clk();
  auto now = clock.steadyNow();
  sweepLocked(now);
  if (auto it = calls_.find(key); it != calls_.end()) {
    if (it->second->sum != sum) return base::fail(base::invalid(std::string(kReusedMessage)));
    return it->second;
  }
  if (closed_) return base::fail(base::Error(base::Code::Unavailable, "the server is stopping"));
  auto call = std::make_shared<Call>();
  call->started = now;
  call->sum = std::string(sum);
  // The work keeps the caller's values (its identity) but not its cancellation.
  auto [free, cancel] = base::Context::withCancel(base::Context::withClock(base::Context::detached(ctx), clock));
  call->cancel = cancel;
  auto limit = Limit;
  // The first caller may leave before the task ends, so the task holds its own copy of work and a
  // share in the call.
  std::function<Answer(const base::Context&)> w = work;
  if (!tasks_) {
    base::Executor* ex = executor;
    if (!ex) {
      ownExecutor_ = std::make_unique<base::ThreadExecutor>();
      ex = ownExecutor_.get();
    }
    tasks_ = std::make_unique<base::TaskGroup>(*ex);
  }
  bool started = tasks_->spawn([call, free = free, limit, w](const base::Context&) {
    auto [bounded, release] = base::Context::withTimeout(free, limit);
    Answer a = w(bounded);
    release();
    // Locked only after the work has ended: held during the work, it would keep callers from
    // giving up when their patience ends.
    std::lock_guard<std::mutex> cg(call->mu);
    call->answer = std::move(a);
    call->finished = free.clock().steadyNow();
    call->done = true;
    call->cv.notify_all();
  });
  // A task that did not start leaves no entry, or later callers would wait for an answer that
  // never comes.
  if (!started) return base::fail(base::Error(base::Code::Unavailable, "the server is stopping"));
  calls_.emplace(key, call);
  return call;
}

Answer Calls::run(const base::Context& ctx, std::string_view procedure, std::string_view id, std::string_view sum,
                  const std::function<Answer(const base::Context&)>& work) {
  // Runs on the caller's thread and context: no limit is set, nothing is kept, and two such calls
  // are two runs.
  if (id.empty()) return work(ctx);
  std::string name = who ? who(ctx) : std::string();
  std::string key = name;
  // The zero bytes keep the parts apart: without them caller "a" with procedure "bc" and caller
  // "ab" with procedure "c" would share a key.
  key.push_back('\0');
  key.append(procedure);
  key.push_back('\0');
  key.append(id);
  auto call = TARVO_TRY(join(ctx, key, sum, work));
  auto& c = *call;
  const base::Clock& clock = clk();
  std::unique_lock<std::mutex> l(c.mu);
  base::Context::withClock(ctx, clock).waitUntil(l, c.cv, clock.steadyAfter(Patience), [&] { return c.done; });
  // The answer is looked at first, so one that came just as the patience ran out or the caller
  // left is still given.
  if (c.done) return *c.answer;
  if (ctx.done()) return base::fail(ctx.cause());
  // Counted from the start of the work, not from this caller's arrival: a second ask that waits
  // from 60 s to 120 s reports 120000.
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - c.started);
  return base::fail(stillWorking(id, waited.count()));
}

Cloners::Cloners() {
  add<v1::CreateBedRequest>();
  add<v1::PreviewFileRequest>();
  add<v1::BringPartsRequest>();
  add<v1::CheckPartUpdatesRequest>();
  add<v1::UpdatePartRequest>();
  add<v1::PartStudioViewRequest>();
  add<v1::AssemblyViewRequest>();
  add<v1::ImportPartsRequest>();
}

// The lookup is by the message's descriptor, and a type that was not added gives null; the
// interceptor then runs the request in the caller's own call, without a held answer.
std::unique_ptr<connect::AnyRequest> Cloners::clone(const connect::AnyRequest& r) const {
  auto it = byType_.find(const_cast<connect::AnyRequest&>(r).anyMessage().GetDescriptor());
  if (it == byType_.end()) return nullptr;
  return it->second(r);
}

namespace {

// A held answer handed to one more caller: the message is shared, never changed.
class HeldResponse final : public connect::AnyResponse {
 public:
  explicit HeldResponse(std::shared_ptr<const Message> m) : m_(std::move(m)) {}
  Message& anyMessage() override { return const_cast<Message&>(*m_); }

 private:
  std::shared_ptr<const Message> m_;
};

}  // namespace

std::shared_ptr<connect::Interceptor> Calls::interceptor(Cloners cloners) {
  auto shared = std::make_shared<Cloners>(std::move(cloners));
  return connect::unaryInterceptor([this, shared](connect::UnaryFunc next) -> connect::UnaryFunc {
    return [this, shared, next](const base::Context& ctx,
                                connect::AnyRequest& req) -> base::Result<std::unique_ptr<connect::AnyResponse>> {
      std::string id = wire::requestId(req.anyMessage());
      if (id.empty()) return next(ctx, req);
      // The work outlives this call's request, so it runs on a copy.
      std::shared_ptr<connect::AnyRequest> copy = shared->clone(req);
      if (!copy) return next(ctx, req);
      auto work = [next, copy](const base::Context& c) -> Answer {
        auto r = next(c, *copy);
        if (!r) return base::fail(std::move(r.error()));
        std::shared_ptr<connect::AnyResponse> held(std::move(*r));
        // The aliasing pointer shows the message but owns the whole response, so the message lives
        // as long as the table or a caller holds it.
        return std::shared_ptr<const Message>(held, &held->anyMessage());
      };
      auto a = run(ctx, req.spec.procedure, id, fingerprint(req.anyMessage()), work);
      if (!a) return base::fail(std::move(a.error()));
      return std::unique_ptr<connect::AnyResponse>(new HeldResponse(*a));
    };
  });
}

bool Mendable(const base::Error& err) {
  if (!err.hasCode()) return false;
  // The RPC client keeps an error answer's headers with the error as its metadata.
  const auto* m = base::as<http::Headers>(err);
  return m && !m->get(hop::kFrayedHeader).empty() && !m->get(hop::kMendableHeader).empty();
}

namespace {

// Sends until an answer that is not worth asking again; R is the answer type.
template <class R, class Send>
R followLoop(const base::Context& ctx, Message& req, const Send& send, const FollowOptions& opts) {
  if (!wire::requestIdField(req.GetDescriptor())) return send();
  // The id is written into req itself, so all tries carry the same one and the server can join
  // them; it stays there after the return.
  if (wire::requestId(req).empty()) wire::setRequestId(req, base::hexEncode(base::randomBytes(6)));
  base::Context timed = opts.clock ? base::Context::withClock(ctx, *opts.clock) : ctx;
  const base::Clock& clock = timed.clock();
  auto mendable = [&](const base::Error& e) { return opts.mendable ? opts.mendable(e) : Mendable(e); };
  const std::chrono::milliseconds kFirst{1000}, kMost{10'000};
  const std::chrono::seconds kGiveUp{180};
  std::chrono::milliseconds pause = kFirst;
  bool failing = false;
  base::SteadyTime firstMendable{};
  for (;;) {
    R a = send();
    if (a || ctx.done()) return a;
    if (IsStillWorking(a.error())) {
      // A still-working answer came over the link, so the next failure starts again at 1 s with a
      // fresh 180 s. Only the caller's context bounds how long still-working is followed.
      pause = kFirst;
      failing = false;
      continue;
    }
    if (!mendable(a.error())) return a;
    if (!failing) {
      failing = true;
      firstMendable = clock.steadyNow();
    }
    // With mendable failures only, the tries fall at 0, 1, 3, 7, 15, 25 and so on to 175 s, where
    // the bound still holds; the one at 185 s is the last.
    if (clock.steadyNow() - firstMendable > kGiveUp) return a;
    base::Status slept = timed.sleep(pause);
    // A pause cut short returns the last failure, not the cancellation.
    if (!slept) return a;
    pause = std::min(pause * 2, kMost);
  }
}

}  // namespace

Answer follow(const base::Context& ctx, Message& req, const std::function<Answer(const Message&)>& send,
              const FollowOptions& opts) {
  return followLoop<Answer>(ctx, req, [&] { return send(req); }, opts);
}

std::shared_ptr<connect::Interceptor> Follow(FollowOptions opts) {
  return connect::unaryInterceptor([opts](connect::UnaryFunc next) -> connect::UnaryFunc {
    return [opts, next](const base::Context& ctx,
                        connect::AnyRequest& req) -> base::Result<std::unique_ptr<connect::AnyResponse>> {
      return followLoop<base::Result<std::unique_ptr<connect::AnyResponse>>>(
          ctx, req.anyMessage(), [&] { return next(ctx, req); }, opts);
    };
  });
}

}  // namespace tarvo::longcall
