// One printer held by the agent, and the agent's record of printers heard. Only
// the agent's own files include this: it needs the generated header.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "internal/agent/agent.h"
#include "internal/base/mutex.h"
#include "internal/connect/connect.h"
#include "internal/onshape/onshape.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::agent {

// The wire record's status word for a printer.
v1::PrinterStatus statusOf(bool online, std::string_view gcodeState);

struct Agent::Link {
  PrinterConfig cfg;
  std::shared_ptr<Printer> printer;
  bool added = false;

  base::Mutex mu;
  std::optional<v1::Printer> lastSent GUARDED_BY(mu);
  base::SteadyTime lastSentAt GUARDED_BY(mu) = {};
  int64_t cameraTill GUARDED_BY(mu) = 0;  // Unix ms
  bool cameraOn GUARDED_BY(mu) = false;
  bambu::Control control GUARDED_BY(mu) = bambu::ControlUnknown;
  bambu::Time checkedAt GUARDED_BY(mu) = {};
  std::optional<base::SteadyTime> recheckedAt GUARDED_BY(mu);
  bool readingTags GUARDED_BY(mu) = false;
};

struct Agent::Found {
  mutable base::Mutex mu;
  std::map<std::string, bambu::Announcement> heard GUARDED_BY(mu);
  base::Mutex wakeMu;
  std::condition_variable wakeCv;
  bool wake GUARDED_BY(wakeMu) = false;

  void kick() EXCLUDES(wakeMu) {
    base::MutexLock g(wakeMu);
    wake = true;
    wakeCv.notify_all();
  }
  // Stores a; true when it changed something that the server shows.
  bool hear(const bambu::Announcement& a) EXCLUDES(mu);
  // Printers heard in the last 180 s, by name; older ones are forgotten.
  std::vector<v1::FoundPrinter> list(bambu::Time now) EXCLUDES(mu);
};

// What the agent's Onshape clients share: one mass cache, one answer cache.
struct Agent::OnshapeSide {
  OnshapeConfig cfg;
  onshape::Shared shared;
  std::shared_ptr<const base::Logger> log;
  // A new client of the app's connection; background for loads ahead.
  onshape::Client client(bool background = false) const {
    return onshape::makeClient(cfg.url, cfg.secret, shared, log, background);
  }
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
