// The procedures of AgentService: each hands its request to its feature.
#include "internal/server/agents/agents.h"
#include "internal/server/agentservice.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// Turns a feature's bare status into the procedure's answer: a failure passes on with the
// feature's own error, a success becomes a default-built message. Res appears only in the return
// type, so each caller has to name it.
template <class Res>
base::Result<connect::Response<Res>> empty(base::Status st) {
  if (!st) return base::fail(st.error());
  return connect::Response<Res>();
}

}  // namespace

// A return here need not mean the stream is over: once registered, a stream that can be detached
// is left to a Pump and the call returns at once, while another keeps this thread until it ends.
base::Status agentService::Connect(const base::Context& ctx, const connect::Request<v1::ConnectRequest>& req,
                                   connect::ServerStream<v1::ConnectResponse>& stream) {
  return s->agents().connect(ctx, req.msg, stream);
}

// Fails unless the caller has a registered Connect stream. Printers that stream did not name are
// skipped without an error, so success does not mean that each one was taken.
base::Result<connect::Response<v1::ReportPrintersResponse>> agentService::ReportPrinters(
    const base::Context& ctx, const connect::Request<v1::ReportPrintersRequest>& req) {
  return empty<v1::ReportPrintersResponse>(s->agents().reportPrinters(ctx, req.msg));
}

// An id no longer pending also gets success, so an agent may repeat a report; only a command
// pending for another client is refused.
base::Result<connect::Response<v1::ReportCommandResponse>> agentService::ReportCommand(
    const base::Context& ctx, const connect::Request<v1::ReportCommandRequest>& req) {
  return empty<v1::ReportCommandResponse>(s->agents().reportCommand(ctx, req.msg));
}

// Refused before anything is stored unless the job is external and its printer is held by the
// caller's current stream.
base::Result<connect::Response<v1::ReportExternalSettingsResponse>> agentService::ReportExternalSettings(
    const base::Context& ctx, const connect::Request<v1::ReportExternalSettingsRequest>& req) {
  return empty<v1::ReportExternalSettingsResponse>(s->agents().reportExternalSettings(ctx, req.msg));
}

base::Result<connect::Response<v1::ReportFoundResponse>> agentService::ReportFound(
    const base::Context& ctx, const connect::Request<v1::ReportFoundRequest>& req) {
  return empty<v1::ReportFoundResponse>(s->agents().reportFound(ctx, req.msg));
}

base::Result<connect::Response<v1::FinishSliceResponse>> agentService::FinishSlice(
    const base::Context& ctx, const connect::Request<v1::FinishSliceRequest>& req) {
  return empty<v1::FinishSliceResponse>(s->agents().finishSlice(ctx, req.msg));
}

base::Result<connect::Response<v1::FinishDeriveResponse>> agentService::FinishDerive(
    const base::Context& ctx, const connect::Request<v1::FinishDeriveRequest>& req) {
  return empty<v1::FinishDeriveResponse>(s->agents().finishDerive(ctx, req.msg));
}

base::Result<connect::Response<v1::FinishTimelapseResponse>> agentService::FinishTimelapse(
    const base::Context& ctx, const connect::Request<v1::FinishTimelapseRequest>& req) {
  return empty<v1::FinishTimelapseResponse>(s->agents().finishTimelapse(ctx, req.msg));
}

base::Result<connect::Response<v1::FinishPresetResponse>> agentService::FinishPreset(
    const base::Context& ctx, const connect::Request<v1::FinishPresetRequest>& req) {
  // No status is taken from this call, so the agent is answered with success whatever came of it.
  s->agents().finishPreset(ctx, req.msg);
  return connect::Response<v1::FinishPresetResponse>();
}

// Always an empty answer, also when the relay did not take it.
base::Result<connect::Response<v1::FinishOnshapeResponse>> agentService::FinishOnshape(
    const base::Context& ctx, const connect::Request<v1::FinishOnshapeRequest>& req) {
  // The library gets the caller's name in place of the context, so the name alone tells it which
  // agent answers.
  s->library().finishOnshape(callerName(ctx), req.msg);
  return connect::Response<v1::FinishOnshapeResponse>();
}

}  // namespace tarvo::server
