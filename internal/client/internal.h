// What the client's files share inside the package.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/client/client.h"
#include "tarvo/v1/tarvov1connect/clients.client_service.connect.h"

namespace tarvo::client {

// "client-update.json": the update the backend last pushed, as this client saw it.
struct UpdateState {
  std::string Operation;  // empty: no update
  std::string Version;
  int State = 0;  // a v1::ClientUpdateState
  std::string Error;
  bool operator==(const UpdateState&) const = default;
};

std::string encodeState(const UpdateState& s);
// kInvalidState when bytes are not a record.
base::Result<UpdateState> decodeState(std::string_view bytes);

// Writes json to path (0600) so that it is never seen half-written, making its
// folder (0700) first.
base::Status savePrivate(const std::filesystem::path& path, const std::string& json);

std::string stripSlashes(std::string s);
std::string_view platform();
std::shared_ptr<http::Sender> defaultHttp();
// The ClientService at c.Server over hc, with c's credential on every call.
std::shared_ptr<tarvov1connect::ClientServiceClient> serviceClient(const Config& c, std::shared_ptr<http::Sender> hc);

}  // namespace tarvo::client
