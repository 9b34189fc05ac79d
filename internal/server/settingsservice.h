// The implementing value of SettingsService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "internal/server/unary.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

namespace tarvo::server {

class Server;

struct settingsService : tarvov1connect::UnimplementedSettingsServiceHandler {
  explicit settingsService(Server* srv) : s(srv) {}
  base::Result<connect::Response<v1::ReportTelemetryResponse>> ReportTelemetry(
      const base::Context& ctx, const connect::Request<v1::ReportTelemetryRequest>& req) override;
  base::Result<connect::Response<v1::ListTelemetryResponse>> ListTelemetry(
      const base::Context& ctx, const connect::Request<v1::ListTelemetryRequest>& req) override;
  base::Result<connect::Response<v1::SetMaterialDefaultsResponse>> SetMaterialDefaults(
      const base::Context& ctx, const connect::Request<v1::SetMaterialDefaultsRequest>& req) override;  // materials.cpp
  // settings.cpp
  TARVO_UNARY(GetSettings)
  TARVO_UNARY(SetVision)
  TARVO_UNARY(SetReach)
  TARVO_UNARY(SetCheckEvery)
  TARVO_UNARY(SetViewControls)
  TARVO_UNARY(GetHostUpdate)
  TARVO_UNARY(CheckHostUpdate)
  TARVO_UNARY(InstallHostUpdate)
  // onshape.cpp
  TARVO_UNARY(SetOnshapeSettings)
  // library/registry.cpp
  TARVO_UNARY(SetRegistry)
  TARVO_UNARY(CheckRegistry)
  // storage.cpp
  TARVO_UNARY(GetStorage)
  TARVO_UNARY(MoveStorage)
  TARVO_UNARY(LocateFile)
  Server* s;
};

}  // namespace tarvo::server
