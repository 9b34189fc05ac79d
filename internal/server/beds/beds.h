// Beds and sets: the bed service. A change to beds is a change to a whole set,
// saved in one store transaction at the version the client read, with the
// version of each changed set recorded in that same transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::server {

// The one announcement that a bed changed: BEDS with its id, QUEUE, a kick.
void bedsChanged(Server& s, std::string_view bedID);

// The plain sentence of an error: an RPC error's text without its code.
std::string message(const base::Error& err);

// The RPC error of a failed store write: bad input keeps its own code, and any
// other failure (the disk, the engine) is Internal, never the caller's fault.
base::Error writeErr(base::Error err);

// What every item of a saved bed must pass, judged against the bed's filament
// (empty: any filament); the item is changed in place. stored is the item of that
// id as the bed holds it now (none for a new bed or item): what it already passed
// is not checked again.
base::Status checkItem(Server& s, const base::Context& ctx, std::string_view bedID, std::string_view filament,
                       v1::BedItem& item, const v1::BedItem* stored);
// The same for an item that is not stored yet.
base::Status checkItem(Server& s, std::string_view filament, v1::BedItem& item);

// A bed as it will be stored: its target and settings resolved, its items
// checked. stored holds the live beds of its set.
base::Result<v1::Bed> keptBed(Server& s, const base::Context& ctx, const v1::Bed& sent,
                              const std::vector<v1::Bed>& stored);

// Records a version of a set now, or none (nothing changed, or a failure, which
// is logged and never undoes the change).
std::optional<v1::BedVersion> record(Server& s, const base::Context& ctx, std::string_view group, int32_t restored,
                                     std::string_view words);

// The new-bed defaults on resolved settings.
void newBedDefaults(v1::SliceSettings& s);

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
