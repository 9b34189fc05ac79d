// The agent's side of its slicing worker: the bytes and answers the worker sends
// through the agent, the worker's commands, and what the stream's opening says of it.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/connect/connect.h"

namespace tarvo::agent {

base::Status Agent::makeWorker() {
  if (!cfg_.worker) return {};
  workerLink_ = std::make_unique<WorkerLink>(*this);
  worker::Options o;
  o.bambuStudio = cfg_.worker->bambuStudio;
  o.workDir = cfg_.worker->workDir;
  o.executor = executor_;
  worker_ = TARVO_TRY(worker::Worker::create(*workerLink_, o, log_.with("part", "worker")));
  return {};
}

base::Result<v1::ConnectRequest> Agent::connectRequest(const base::Context& ctx) {
  v1::ConnectRequest req = connectRequest();
  if (!worker_) return req;
  req.add_capabilities(v1::CAPABILITY_WORKER);
  *req.mutable_presets() = TARVO_TRY(worker_->catalog(ctx));
  req.set_slicer_version(worker_->install().Version);
  v1::HeldWork held = worker_->held();
  req.mutable_held()->mutable_slice_ids()->Swap(held.mutable_slice_ids());
  req.mutable_held()->mutable_revision_ids()->Swap(held.mutable_revision_ids());
  return req;
}

void Agent::readPreset(const base::Context& ctx, const std::string& id, const v1::PresetWork& m) {
  v1::FinishPresetRequest r = worker_->readPreset(ctx, id, m);
  auto res = rpc_->FinishPreset(ctx, connect::Request<v1::FinishPresetRequest>(r));
  if (!res && !ctx.done()) log_.warn("report preset", "id", id, "error", res.error().text());
}

}  // namespace tarvo::agent
