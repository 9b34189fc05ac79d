// The implementing value of AgentService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.agent_service.connect.h"

namespace tarvo::server {

class Server;

struct agentService : tarvov1connect::UnimplementedAgentServiceHandler {
  explicit agentService(Server* srv) : s(srv) {}
  base::Status Connect(const base::Context& ctx, const connect::Request<v1::ConnectRequest>& req,
                       connect::ServerStream<v1::ConnectResponse>& stream) override;
  TARVO_UNARY(ReportPrinters)
  TARVO_UNARY(ReportCommand)
  TARVO_UNARY(ReportExternalSettings)
  TARVO_UNARY(ReportFound)
  TARVO_UNARY(FinishSlice)   // results.cpp
  TARVO_UNARY(FinishDerive)  // results.cpp
  TARVO_UNARY(FinishTimelapse)  // pictures.cpp
  TARVO_UNARY(FinishPreset)     // changers.cpp
  TARVO_UNARY(FinishOnshape)    // library/relay.cpp
  Server* s;
};

}  // namespace tarvo::server
