// Bed folders: a folder holds beds and folders, and the beds directly in one are
// a set, so moving beds moves them between sets, and each set concerned records
// a version that says so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::server {

// A folder's name trimmed of white space around it; empty is refused.
base::Result<std::string> folderName(std::string_view name);

// Records a version of each set that beds moved into or out of; formerSets runs
// beside movedBeds (empty where a bed's set was not known). Failures are logged.
void keepSets(Server& s, const base::Context& ctx, const std::vector<std::string>& movedBeds,
              const std::vector<std::string>& formerSets);

struct folderService : tarvov1connect::UnimplementedFolderServiceHandler {
  explicit folderService(Server* srv) : s(srv) {}
  Server* s;

  base::Result<connect::Response<v1::ListFoldersResponse>> ListFolders(
      const base::Context& ctx, const connect::Request<v1::ListFoldersRequest>& req) override;
  base::Result<connect::Response<v1::CreateFolderResponse>> CreateFolder(
      const base::Context& ctx, const connect::Request<v1::CreateFolderRequest>& req) override;
  base::Result<connect::Response<v1::RenameFolderResponse>> RenameFolder(
      const base::Context& ctx, const connect::Request<v1::RenameFolderRequest>& req) override;
  base::Result<connect::Response<v1::MoveResponse>> Move(const base::Context& ctx,
                                                         const connect::Request<v1::MoveRequest>& req) override;
  base::Result<connect::Response<v1::DeleteFolderResponse>> DeleteFolder(
      const base::Context& ctx, const connect::Request<v1::DeleteFolderRequest>& req) override;
  base::Result<connect::Response<v1::QueueFolderResponse>> QueueFolder(
      const base::Context& ctx, const connect::Request<v1::QueueFolderRequest>& req) override;  // queueing.cpp
};

}  // namespace tarvo::server
