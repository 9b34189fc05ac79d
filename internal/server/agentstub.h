// An agent for tests: our generated client holding one Connect stream to a
// running server, with the commands it receives queued for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/queue.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.agent_service.connect.h"

namespace tarvo::server::testing {

class AgentStub {
 public:
  AgentStub(const std::string& url, std::string token)
      : client_(tarvov1connect::NewAgentServiceClient(std::make_shared<http::Client>(), url)),
        token_(std::move(token)) {}
  ~AgentStub() { close(); }

  template <class M>
  connect::Request<M> req(M m) const {
    connect::Request<M> q(std::move(m));
    q.header.set("Authorization", "Bearer " + token_);
    return q;
  }

  // Opens a stream; what comes down it is read by next().
  void open(const v1::ConnectRequest& cr) {
    close();
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    cancel_ = cancel;
    got_ = std::make_shared<base::Queue<v1::ConnectResponse>>(4096);
    auto s = client_->Connect(ctx, req(cr));
    ASSERT_TRUE(s) << s.error().text();
    reader_ = std::jthread([got = got_, st = std::shared_ptr<connect::ClientStream<v1::ConnectResponse>>(
                                             std::move(*s)),
                            this, ctx = ctx] {
      while (st->receive()) got->tryPush(st->msg());
      if (st->err()) err_ = st->err()->text(), code_ = st->err()->code();
      got->close();
    });
  }
  // Opens a stream with these printers (and, when worker, the worker capability).
  void open(std::initializer_list<std::string> printers, std::optional<v1::HeldWork> held = std::nullopt,
            std::initializer_list<v1::Capability> caps = {v1::CAPABILITY_PRINTERS}) {
    v1::ConnectRequest cr;
    cr.set_version("test");
    for (auto c : caps) cr.add_capabilities(c);
    for (const auto& id : printers) {
      auto* p = cr.add_printers();
      p->set_id(id);
      p->set_name("name of " + id);
      p->set_model("X1C");
    }
    if (held) *cr.mutable_held() = *held;
    open(cr);
  }

  // The next message, skipping pings unless asked for; none when the stream ended
  // or nothing came within 10 s.
  std::optional<v1::ConnectResponse> next(bool pings = false) {
    for (;;) {
      auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10));
      auto m = got_->pop(ctx);
      if (!m || pings || !m->has_ping()) return m;
    }
  }
  // Waits for the stream's end; its error text ("" for a clean end).
  std::string ended() {
    while (next(true)) {
    }
    if (reader_.joinable()) reader_.join();
    return err_;
  }
  base::Code code() const { return code_; }

  void close() {
    cancel_();
    if (reader_.joinable()) reader_.join();
  }

  base::Status answer(const std::string& id, bool ok, std::string error = "", bool refused = false) {
    v1::ReportCommandRequest r;
    r.set_command_id(id);
    r.set_ok(ok);
    r.set_error(std::move(error));
    r.set_refused(refused);
    TARVO_TRY(client_->ReportCommand(base::Context::background(), req(r)));
    return {};
  }

  // Reports a slice handed to this worker as made (or failed with error).
  base::Status FinishSlice(const std::string& sliceID, bool ok = true, std::string error = "",
                           std::string output = "") {
    v1::FinishSliceRequest r;
    r.set_slice_id(sliceID);
    r.set_ok(ok);
    r.set_error(std::move(error));
    r.set_output_sha256(std::move(output));
    TARVO_TRY(client_->FinishSlice(base::Context::background(), req(r)));
    return {};
  }
  base::Status FinishDerive(const std::string& revisionID, bool ok = true, std::string error = "") {
    v1::FinishDeriveRequest r;
    r.set_revision_id(revisionID);
    r.set_ok(ok);
    r.set_error(std::move(error));
    TARVO_TRY(client_->FinishDerive(base::Context::background(), req(r)));
    return {};
  }
  // The next command that is not a ping and not a printer's, or none.
  std::optional<v1::ConnectResponse> nextWork() {
    for (;;) {
      auto m = next();
      if (!m || m->has_slice() || m->has_derive() || m->has_cancel_slices()) return m;
    }
  }

  tarvov1connect::AgentServiceClient& client() { return *client_; }

 private:
  std::shared_ptr<tarvov1connect::AgentServiceClient> client_;
  std::string token_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Queue<v1::ConnectResponse>> got_;
  std::jthread reader_;
  std::string err_;
  base::Code code_ = base::Code::OK;
};

}  // namespace tarvo::server::testing
