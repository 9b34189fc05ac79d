// One printer held by the agent, and the agent's record of printers heard. Only
// the agent's own files include this: it needs the generated header.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/agent/agent.h"
#include "internal/connect/connect.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::agent {

// The wire record's status word for a printer.
v1::PrinterStatus statusOf(bool online, std::string_view gcodeState);

struct Agent::Link {
  PrinterConfig cfg;
  std::shared_ptr<Printer> printer;
  bool added = false;

  std::mutex mu;  // guards what follows
  std::optional<v1::Printer> lastSent;
  base::SteadyTime lastSentAt{};
  int64_t cameraTill = 0;  // Unix ms
  bool cameraOn = false;
  bambu::Control control = bambu::ControlUnknown;
  bambu::Time checkedAt{};
  std::optional<base::SteadyTime> recheckedAt;
  bool readingTags = false;
};

struct Agent::Found {
  mutable std::mutex mu;
  std::map<std::string, bambu::Announcement> heard;
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool wake = false;

  void kick() {
    std::lock_guard<std::mutex> g(wakeMu);
    wake = true;
    wakeCv.notify_all();
  }
  // Stores a; true when it changed something that the server shows.
  bool hear(const bambu::Announcement& a);
  // Printers heard in the last 180 s, by name; older ones are forgotten.
  std::vector<v1::FoundPrinter> list(bambu::Time now);
};

int64_t millis(bambu::Time t);

// What the slicing worker asks of the agent.
struct Agent::WorkerLink final : worker::Agent {
  explicit WorkerLink(agent::Agent& a) : a(a) {}
  agent::Agent& a;

  base::Result<std::string> fetch(const base::Context& ctx, const std::string& url, size_t limit) override {
    return a.fetch(ctx, url, limit);
  }
  base::Status upload(const base::Context& ctx, const std::string& sha256, const std::string& name,
                      const std::string& kind, const std::string& body) override {
    return a.upload(ctx, sha256, name, kind, body);
  }
  base::Status finishSlice(const base::Context& ctx, const v1::FinishSliceRequest& r) override {
    auto res = a.rpc_->FinishSlice(ctx, connect::Request<v1::FinishSliceRequest>(r));
    if (!res) return base::fail(res.error());
    return {};
  }
  base::Status finishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& r) override {
    auto res = a.rpc_->FinishDerive(ctx, connect::Request<v1::FinishDeriveRequest>(r));
    if (!res) return base::fail(res.error());
    return {};
  }
  bool transient(const base::Error& err) const override { return agent::transient(err); }
};


}  // namespace tarvo::agent
