// A server for agent tests: AgentService, the byte routes and the camera route,
// recording what the agent sends and sending the commands a test queues.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::agent {

using testkit::eventually;

// Handlers run on the server's side and record under mu, while the test sets the switches and
// reads the records under the same lock. Call listen() once before url(). Commands given to send()
// wait in the queue until an open Connect stream takes them.
class StubServer final : public tarvov1connect::UnimplementedAgentServiceHandler {
 public:
  // Refuse makes Connect fail as unavailable, after the request has been recorded, which drives
  // the agent into its back-off.
  enum class Mode { Stream, Refuse };

  mutable base::Mutex mu;
  std::condition_variable cv;
  Mode mode GUARDED_BY(mu) = Mode::Stream;
  // The agent counts itself connected from the first message it receives, so without the ping it
  // stays at "resuming" until a queued command arrives.
  bool sendPing GUARDED_BY(mu) = true;
  // Makes open streams return. The next accepted Connect clears it, so setting it between two
  // streams has no effect on the later one.
  bool endStream GUARDED_BY(mu) = false;
  int streams GUARDED_BY(mu) = 0;  // Connect streams opened: the last takes the commands
  // Not emptied when a stream ends: what was not taken goes to the next stream.
  std::deque<v1::ConnectResponse> queue GUARDED_BY(mu);
  std::vector<v1::ConnectRequest> connects GUARDED_BY(mu);
  std::vector<std::string> auths GUARDED_BY(mu);
  std::vector<base::SteadyTime> connectTimes GUARDED_BY(mu);
  // With no clock set, connectTimes stays empty while connects still grows.
  const base::Clock* clock GUARDED_BY(mu) = nullptr;
  // By command id, so a second answer to the same command replaces the first.
  std::map<std::string, v1::ReportCommandRequest> answers GUARDED_BY(mu);
  std::vector<v1::ReportPrintersRequest> reports GUARDED_BY(mu);
  std::vector<v1::ReportFoundRequest> found GUARDED_BY(mu);
  std::vector<v1::FinishTimelapseRequest> timelapses GUARDED_BY(mu);
  std::vector<v1::FinishSliceRequest> slices GUARDED_BY(mu);
  std::vector<v1::FinishDeriveRequest> derives GUARDED_BY(mu);
  std::vector<v1::FinishPresetRequest> presets GUARDED_BY(mu);
  std::vector<v1::FinishOnshapeRequest> onshapeAnswers GUARDED_BY(mu);
  std::map<std::string, std::string> blobs GUARDED_BY(mu);  // sha256 -> bytes
  std::vector<std::string> uploads GUARDED_BY(mu);          // "sha?query"
  std::vector<size_t> frames GUARDED_BY(mu);                // sizes received on /camera/
  std::vector<std::string> frameAuths GUARDED_BY(mu);
  int cameraStatus GUARDED_BY(mu) = 200;
  // With 503 queued, the first upload is listed in uploads but its bytes are not kept, and the
  // second gets 201 and lands in blobs.
  std::deque<int> putStatuses GUARDED_BY(mu);  // answers to the next uploads; 201 when empty

  http::Mux mux;
  std::unique_ptr<http::Server> server;

  void listen() {
    // The deleter does nothing because the test owns this object; the handler must not delete it.
    auto h = tarvov1connect::NewAgentServiceHandler(
        std::shared_ptr<tarvov1connect::AgentServiceHandler>(this, [](auto*) {}));
    mux.handle(h.first, h.second);
    mux.handle("GET /blobs/", [this](http::Request& r, http::ResponseWriter& w) {
      base::MutexLock g(mu);
      // Dropping the 7 characters of "/blobs/" leaves the key: "/blobs/abc" becomes "abc".
      auto it = blobs.find(r.path.substr(7));
      // A wrong token gets the same 404 as a missing blob. Uploads do not check the token, and
      // camera frames only record it.
      if (it == blobs.end() || r.header.get("Authorization") != "Bearer tok") return http::notFound(w);
      (void)w.write(it->second);  // the client checks what arrived
    });
    mux.handle("PUT /blobs/", [this](http::Request& r, http::ResponseWriter& w) {
      // The body, up to 64 MiB, is read before mu is taken, so a slow upload does not hold up the
      // other handlers or the test.
      auto body = r.readAll(64 << 20);
      base::MutexLock g(mu);
      uploads.push_back(r.path.substr(7) + "?" + r.query);
      int status = 201;
      if (!putStatuses.empty()) {
        status = putStatuses.front();
        putStatuses.pop_front();
      }
      if (body && status < 300) blobs[r.path.substr(7)] = *body;
      w.writeHeader(status);
      if (status >= 300) (void)w.write("not now");  // the client checks what arrived
      cv.notify_all();
    });
    mux.handle("PUT /camera/", [this](http::Request& r, http::ResponseWriter& w) {
      auto body = r.readAll(16 << 20);
      base::MutexLock g(mu);
      // A body that could not be read counts as size 0. frames and frameAuths grow together, so
      // the same index belongs to the same request.
      frames.push_back(body ? body->size() : 0);
      frameAuths.emplace_back(r.header.get("Authorization"));
      w.writeHeader(cameraStatus);
      cv.notify_all();
    }, 16 << 20);
    // Port 0 lets the system pick a free port, so tests can run side by side; url() gives the one
    // chosen.
    server = http::Server::listen("127.0.0.1:0", mux).value();
  }
  // Waiting Connect calls are told to end first. The lock is released before the shutdown because
  // those calls need mu to wake and return.
  ~StubServer() override {
    {
      base::MutexLock g(mu);
      endStream = true;
      cv.notify_all();
    }
    if (server) server->shutdown();
  }
  std::string url() const { return "http://" + server->address(); }

  void send(v1::ConnectResponse m) {
    base::MutexLock g(mu);
    queue.push_back(std::move(m));
    cv.notify_all();
  }
  // Counts refused attempts as well as opened streams.
  size_t connectCount() const {
    base::MutexLock g(mu);
    return connects.size();
  }
  std::optional<v1::ReportCommandRequest> answer(const std::string& id) const {
    base::MutexLock g(mu);
    auto it = answers.find(id);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  // Polls, since ReportCommand does not signal cv. When no answer comes, the test is marked failed
  // but goes on with an empty message.
  v1::ReportCommandRequest waitAnswer(const std::string& id) const {
    std::optional<v1::ReportCommandRequest> a;
    EXPECT_TRUE(eventually([&] { return (a = answer(id)).has_value(); })) << "no answer to " << id;
    return a.value_or(v1::ReportCommandRequest{});
  }
  // The last record of a printer sent by ReportPrinters.
  std::optional<v1::Printer> lastRecord(const std::string& id) const {
    base::MutexLock g(mu);
    for (auto r = reports.rbegin(); r != reports.rend(); ++r) {
      for (const auto& p : r->printers()) {
        if (p.id() == id) return p;
      }
    }
    return std::nullopt;
  }

  // Records the request, then either refuses it or serves the queue until the stream is ended,
  // replaced by a newer one, or cancelled. mu is held except while sending.
  base::Status Connect(const base::Context& ctx, const connect::Request<v1::ConnectRequest>& req,
                       connect::ServerStream<v1::ConnectResponse>& stream) override {
    base::UniqueLock l(mu);
    connects.push_back(req.msg);
    auths.emplace_back(req.header.get("Authorization"));
    if (clock) connectTimes.push_back(clock->steadyNow());
    cv.notify_all();
    if (mode == Mode::Refuse) return base::fail(base::Error(base::Code::Unavailable, "not now"));
    endStream = false;
    // A newer stream of the agent's takes over, as the server's does: commands never go
    // to one the agent has left (its FIN alone does not end it here).
    const int mine = ++streams;
    cv.notify_all();
    if (sendPing) {
      v1::ConnectResponse ping;
      ping.set_id("ping");
      ping.mutable_ping();
      // Sending without the lock lets the agent's reports come in meanwhile. Whatever changed in
      // that time is seen by the check at the top of the loop.
      l.unlock();
      (void)stream.send(ping);  // a stream that ended stops the pings
      l.lock();
    }
    while (true) {
      // If the wait ends without its condition being met, the call is over and closes without an
      // error.
      if (!ctx.waitFor(l, cv, [&]() REQUIRES(mu) { return !queue.empty() || endStream || mine != streams; })) {
        return {};
      }
      // Checked before the queue is touched, so a stream that was replaced leaves the commands to
      // the newer one. When the second stream opens, the first holds 1 against a count of 2 and
      // returns.
      if (endStream || mine != streams) return {};
      // The message leaves the queue before it is sent, so one whose send fails is not offered to
      // the next stream.
      auto m = std::move(queue.front());
      queue.pop_front();
      l.unlock();
      auto st = stream.send(m);
      l.lock();
      if (!st) return st;
    }
  }
  // Kept in order of arrival; lastRecord walks them backwards to find the newest record of a
  // printer.
  base::Result<connect::Response<v1::ReportPrintersResponse>> ReportPrinters(
      const base::Context&, const connect::Request<v1::ReportPrintersRequest>& req) override {
    base::MutexLock g(mu);
    reports.push_back(req.msg);
    return connect::Response<v1::ReportPrintersResponse>();
  }
  // Does not signal cv, so a test waits for an answer by polling, as waitAnswer does.
  base::Result<connect::Response<v1::ReportCommandResponse>> ReportCommand(
      const base::Context&, const connect::Request<v1::ReportCommandRequest>& req) override {
    base::MutexLock g(mu);
    answers[req.msg.command_id()] = req.msg;
    return connect::Response<v1::ReportCommandResponse>();
  }
  base::Result<connect::Response<v1::ReportFoundResponse>> ReportFound(
      const base::Context&, const connect::Request<v1::ReportFoundRequest>& req) override {
    base::MutexLock g(mu);
    found.push_back(req.msg);
    return connect::Response<v1::ReportFoundResponse>();
  }
  // This and the other job results signal cv, so a test can wait on it instead of polling.
  base::Result<connect::Response<v1::FinishSliceResponse>> FinishSlice(
      const base::Context&, const connect::Request<v1::FinishSliceRequest>& req) override {
    base::MutexLock g(mu);
    slices.push_back(req.msg);
    cv.notify_all();
    return connect::Response<v1::FinishSliceResponse>();
  }
  base::Result<connect::Response<v1::FinishDeriveResponse>> FinishDerive(
      const base::Context&, const connect::Request<v1::FinishDeriveRequest>& req) override {
    base::MutexLock g(mu);
    derives.push_back(req.msg);
    cv.notify_all();
    return connect::Response<v1::FinishDeriveResponse>();
  }
  base::Result<connect::Response<v1::FinishPresetResponse>> FinishPreset(
      const base::Context&, const connect::Request<v1::FinishPresetRequest>& req) override {
    base::MutexLock g(mu);
    presets.push_back(req.msg);
    cv.notify_all();
    return connect::Response<v1::FinishPresetResponse>();
  }
  base::Result<connect::Response<v1::FinishTimelapseResponse>> FinishTimelapse(
      const base::Context&, const connect::Request<v1::FinishTimelapseRequest>& req) override {
    base::MutexLock g(mu);
    timelapses.push_back(req.msg);
    return connect::Response<v1::FinishTimelapseResponse>();
  }
  base::Result<connect::Response<v1::FinishOnshapeResponse>> FinishOnshape(
      const base::Context&, const connect::Request<v1::FinishOnshapeRequest>& req) override {
    base::MutexLock g(mu);
    onshapeAnswers.push_back(req.msg);
    cv.notify_all();
    return connect::Response<v1::FinishOnshapeResponse>();
  }
  // The answers to Onshape calls with the id, in the order they came.
  std::vector<v1::FinishOnshapeRequest> onshapeAnswersTo(const std::string& id) const {
    // The result is a copy, so the caller can look through it without holding mu.
    base::MutexLock g(mu);
    std::vector<v1::FinishOnshapeRequest> out;
    for (const auto& a : onshapeAnswers) {
      if (a.command_id() == id) out.push_back(a);
    }
    return out;
  }
};

}  // namespace tarvo::agent
