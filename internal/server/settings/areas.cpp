// The procedures of SettingsService that the features below keep: storage,
// telemetry, the part registry and material defaults.
#include "internal/server/library/library.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/settingsservice.h"
#include "internal/server/storage/storage.h"
#include "internal/server/telemetry/telemetry.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// Each procedure hands the request, or fields of it, to the part of the server that does the work,
// reached through s, and wraps what comes back in a response. No field is checked and no state is
// kept here. GetStorage passes a failure through connectErr itself, while the others leave early
// through TARVO_TRY, before there is a response to return.
base::Result<connect::Response<v1::GetStorageResponse>> settingsService::GetStorage(
    const base::Context& ctx, const connect::Request<v1::GetStorageRequest>&) {
  auto r = s->storage().report(ctx);
  if (!r) return base::fail(connectErr(r.error()));
  v1::GetStorageResponse out;
  *out.mutable_storage() = std::move(*r);
  return connect::Response<v1::GetStorageResponse>(std::move(out));
}

base::Result<connect::Response<v1::MoveStorageResponse>> settingsService::MoveStorage(
    const base::Context& ctx, const connect::Request<v1::MoveStorageRequest>& req) {
  // A failed move returns from the next statement, so the half-built response is dropped and the
  // caller gets the error alone.
  v1::MoveStorageResponse out;
  *out.mutable_storage() = TARVO_TRY(s->storage().move(ctx, req.msg.folder()));
  return connect::Response<v1::MoveStorageResponse>(std::move(out));
}

base::Result<connect::Response<v1::LocateFileResponse>> settingsService::LocateFile(
    const base::Context& ctx, const connect::Request<v1::LocateFileRequest>& req) {
  return connect::Response<v1::LocateFileResponse>(TARVO_TRY(s->storage().locate(ctx, req.msg.sha256())));
}

base::Result<connect::Response<v1::ReportTelemetryResponse>> settingsService::ReportTelemetry(
    const base::Context& ctx, const connect::Request<v1::ReportTelemetryRequest>& req) {
  // Nothing of the result goes into the answer, but a failure must still reach the caller, so it
  // can't be dropped.
  TARVO_TRY(s->telemetry().report(ctx, req.msg));
  return connect::Response<v1::ReportTelemetryResponse>();
}

base::Result<connect::Response<v1::ListTelemetryResponse>> settingsService::ListTelemetry(
    const base::Context& ctx, const connect::Request<v1::ListTelemetryRequest>& req) {
  return connect::Response<v1::ListTelemetryResponse>(TARVO_TRY(s->telemetry().list(ctx, req.msg)));
}

base::Result<connect::Response<v1::SetRegistryResponse>> settingsService::SetRegistry(
    const base::Context& ctx, const connect::Request<v1::SetRegistryRequest>& req) {
  // Keeps a key that was not sent apart from one sent empty: the first goes on as nullopt, the
  // second as an empty string. Passing key() alone would turn both into an empty string, and
  // setRegistry could no longer tell them apart.
  std::optional<std::string> key;
  if (req.msg.has_key()) key = req.msg.key();
  v1::SetRegistryResponse out;
  *out.mutable_registry() = TARVO_TRY(s->library().setRegistry(ctx, req.msg.url(), key));
  return connect::Response<v1::SetRegistryResponse>(std::move(out));
}

base::Result<connect::Response<v1::CheckRegistryResponse>> settingsService::CheckRegistry(
    const base::Context& ctx, const connect::Request<v1::CheckRegistryRequest>& req) {
  return connect::Response<v1::CheckRegistryResponse>(TARVO_TRY(s->library().checkRegistry(ctx, req.msg.entry_id())));
}

base::Result<connect::Response<v1::SetMaterialDefaultsResponse>> settingsService::SetMaterialDefaults(
    const base::Context& ctx, const connect::Request<v1::SetMaterialDefaultsRequest>& req) {
  // The whole message goes in and a finished response message comes out, so a field added to
  // either needs no change here.
  return connect::Response<v1::SetMaterialDefaultsResponse>(TARVO_TRY(s->room().saveMaterialDefaults(ctx, req.msg)));
}

}  // namespace tarvo::server
