// The procedures of AgentService, TaskService and the printer setup of
// PrinterService: each hands its request to its feature.
#include "internal/server/agents/agents.h"
#include "internal/server/agentservice.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/tasks/tasks.h"
#include "internal/server/taskservice.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

template <class Res>
base::Result<connect::Response<Res>> empty(base::Status st) {
  if (!st) return base::fail(st.error());
  return connect::Response<Res>();
}

}  // namespace

base::Status agentService::Connect(const base::Context& ctx, const connect::Request<v1::ConnectRequest>& req,
                                   connect::ServerStream<v1::ConnectResponse>& stream) {
  return s->agents().connect(ctx, req.msg, stream);
}

base::Result<connect::Response<v1::ReportPrintersResponse>> agentService::ReportPrinters(
    const base::Context& ctx, const connect::Request<v1::ReportPrintersRequest>& req) {
  return empty<v1::ReportPrintersResponse>(s->agents().reportPrinters(ctx, req.msg));
}

base::Result<connect::Response<v1::ReportCommandResponse>> agentService::ReportCommand(
    const base::Context& ctx, const connect::Request<v1::ReportCommandRequest>& req) {
  return empty<v1::ReportCommandResponse>(s->agents().reportCommand(ctx, req.msg));
}

base::Result<connect::Response<v1::ReportExternalSettingsResponse>> agentService::ReportExternalSettings(
    const base::Context& ctx, const connect::Request<v1::ReportExternalSettingsRequest>& req) {
  return empty<v1::ReportExternalSettingsResponse>(s->agents().reportExternalSettings(ctx, req.msg));
}

base::Result<connect::Response<v1::ReportFoundResponse>> agentService::ReportFound(
    const base::Context& ctx, const connect::Request<v1::ReportFoundRequest>& req) {
  return empty<v1::ReportFoundResponse>(s->agents().reportFound(ctx, req.msg));
}

base::Result<connect::Response<v1::FindPrintersResponse>> printerService::FindPrinters(
    const base::Context&, const connect::Request<v1::FindPrintersRequest>&) {
  return connect::Response<v1::FindPrintersResponse>(s->agents().findPrinters());
}

base::Result<connect::Response<v1::AddPrinterResponse>> printerService::AddPrinter(
    const base::Context& ctx, const connect::Request<v1::AddPrinterRequest>& req) {
  auto p = TARVO_TRY(s->agents().addPrinter(ctx, req.msg));
  v1::AddPrinterResponse out;
  *out.mutable_printer() = std::move(p);
  return connect::Response<v1::AddPrinterResponse>(std::move(out));
}

base::Result<connect::Response<v1::RemovePrinterResponse>> printerService::RemovePrinter(
    const base::Context& ctx, const connect::Request<v1::RemovePrinterRequest>& req) {
  return empty<v1::RemovePrinterResponse>(s->agents().removePrinter(ctx, req.msg));
}

base::Result<connect::Response<v1::ListTasksResponse>> taskService::ListTasks(
    const base::Context& ctx, const connect::Request<v1::ListTasksRequest>&) {
  auto r = TARVO_TRY(s->tasks().list(ctx));
  return connect::Response<v1::ListTasksResponse>(std::move(r));
}

}  // namespace tarvo::server
