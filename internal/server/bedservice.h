// The implementing value of BedService: a small record holding the Server. Only the
// sources that implement its procedures, and the routes that mount it, include this.
#pragma once

#include <string_view>

#include "tarvo/v1/tarvov1connect/tarvo.bed_service.connect.h"

namespace tarvo::server {

class Server;

struct bedService : tarvov1connect::UnimplementedBedServiceHandler {
  explicit bedService(Server* srv) : s(srv) {}
  Server* s;

  base::Result<connect::Response<v1::ListBedsResponse>> ListBeds(
      const base::Context& ctx, const connect::Request<v1::ListBedsRequest>& req) override;
  base::Result<connect::Response<v1::GetBedResponse>> GetBed(const base::Context& ctx,
                                                             const connect::Request<v1::GetBedRequest>& req) override;
  base::Result<connect::Response<v1::CreateBedResponse>> CreateBed(
      const base::Context& ctx, const connect::Request<v1::CreateBedRequest>& req) override;
  base::Result<connect::Response<v1::SaveSetsResponse>> SaveSets(
      const base::Context& ctx, const connect::Request<v1::SaveSetsRequest>& req) override;
  base::Result<connect::Response<v1::DeleteBedResponse>> DeleteBed(
      const base::Context& ctx, const connect::Request<v1::DeleteBedRequest>& req) override;
  base::Result<connect::Response<v1::ResliceBedResponse>> ResliceBed(
      const base::Context& ctx, const connect::Request<v1::ResliceBedRequest>& req) override;
  base::Result<connect::Response<v1::CopyBedResponse>> CopyBed(
      const base::Context& ctx, const connect::Request<v1::CopyBedRequest>& req) override;
  base::Result<connect::Response<v1::ListBedVersionsResponse>> ListBedVersions(
      const base::Context& ctx, const connect::Request<v1::ListBedVersionsRequest>& req) override;
  base::Result<connect::Response<v1::RestoreBedVersionResponse>> RestoreBedVersion(
      const base::Context& ctx, const connect::Request<v1::RestoreBedVersionRequest>& req) override;
  base::Result<connect::Response<v1::ImportProjectResponse>> ImportProject(
      const base::Context& ctx, const connect::Request<v1::ImportProjectRequest>& req) override;  // import.cpp

 private:
  // A version of the set of bedID with no words, then the announcement.
  void edited(const base::Context& ctx, std::string_view bedID);
};

}  // namespace tarvo::server
