/*
 * Serves the watch stream: one event per printer, then an empty change that closes the snapshot,
 * then what the hub publishes. A stream that can be detached is handed over as a set of callbacks
 * and the call returns at once; otherwise watchEvents runs inside the call. Both ways share the
 * snapshot, the heartbeat setting and the server's clock.
 */
#include "internal/server/server.h"
#include "internal/server/watchservice.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

base::Status watchService::Watch(const base::Context& ctx, const connect::Request<v1::WatchRequest>&,
                                 connect::ServerStream<v1::WatchResponse>& stream) {
  // Built once and shared by all streams, so it must not be changed afterwards.
  static const Event empty = [] {
    auto e = std::make_shared<v1::WatchResponse>();
    e->mutable_change()->set_topic(v1::TOPIC_UNSPECIFIED);
    return e;
  }();
  auto snapshot = [this] {
    std::vector<Event> out;
    for (auto& p : s->printerList()) {
      auto e = std::make_shared<v1::WatchResponse>();
      *e->mutable_printer() = std::move(p);
      out.push_back(std::move(e));
    }
    return out;
  };
  // A stream that can be detached waits without holding a thread.
  if (auto live = stream.detach()) {
    // Each callback that uses the live handle holds its own copy, as it may run after this call
    // has returned.
    DetachedWatch<Event> out;
    out.send = [live](const Event& e) { return live->send(*e); };
    out.backlogged = [live] { return live->backlogged(); };
    out.whenReady = [live](std::function<void()> fn) { live->whenReady(std::move(fn)); };
    out.whenReadEnded = [live](std::function<void()> fn) { live->whenReadEnded(std::move(fn)); };
    out.end = [live](const base::Status& st) { live->end(st); };
    out.post = [](std::function<void()> fn) { connect::postDetached(std::move(fn)); };
    watchEventsDetached<Event>(base::Context::withClock(live->ctx(), s->clock()), s->hub(), snapshot, empty,
                               std::move(out), s->config().Heartbeat);
    return {};
  }
  auto send = [&stream](const Event& e) { return stream.send(*e); };
  return watchEvents<Event>(base::Context::withClock(ctx, s->clock()), s->hub(), snapshot, empty, send,
                            s->config().Heartbeat);
}

}  // namespace tarvo::server
