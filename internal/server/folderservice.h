// The implementing value of FolderService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include "tarvo/v1/tarvov1connect/tarvo.folder_service.connect.h"

namespace tarvo::server {

class Server;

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
