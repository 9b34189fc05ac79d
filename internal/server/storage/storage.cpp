#include "internal/server/storage/storage.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/blob/local.h"
#include "internal/server/beds/beds.h"
#include "internal/server/server.h"
#include "internal/server/settingsservice.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

Storage::Storage(Server& srv, bool ownUploads) : s(srv), ownUploads_(ownUploads) {}

Storage::~Storage() {
  // The local store may outlive this server.
  if (local_) local_->Watch(nullptr);
}

void Storage::clearUploads() {
  if (!ownUploads_) return;  // the system's temporary folder is shared with others
  namespace fs = std::filesystem;
  const fs::path& dir = s.config().Temp;
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
  if (ec && ec != std::errc::no_such_file_or_directory) {
    s.log().warn("uploads: could not read the folder", "path", dir.string(), "error", ec.message());
  }
  int removed = 0;
  for (const auto& p : left) {
    // remove_all takes a symlink itself away and does not look through it.
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) {
      s.log().warn("uploads: could not remove a leftover", "path", p.string(), "error", rm.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0) s.log().info("uploads: removed what an earlier run left", "files", removed);
}

void Storage::watchLocalStorage() {
  local_ = std::dynamic_pointer_cast<blob::Local>(s.blobs());
  if (!local_) return;
  Server* srv = &s;
  local_->Watch([srv] { srv->publishChange(v1::TOPIC_STORAGE); });
}

base::Result<Storage::Count> Storage::count(const base::Context& ctx) {
  base::MutexLock g(countMu_);
  const int64_t now = s.clock().nowMs();
  if (count_ && now - count_->at < kCountReuseMs) return *count_;
  auto uses = TARVO_TRY(s.st().StorageUse(ctx));
  count_ = Count{now, std::move(uses)};
  return *count_;
}

namespace {

v1::StorageKind kindOf(std::string_view k) {
  if (k == "timelapse") return v1::STORAGE_KIND_TIMELAPSE;
  if (k == "slice") return v1::STORAGE_KIND_SLICES;
  if (k == "part") return v1::STORAGE_KIND_PARTS;
  if (k == "onshape") return v1::STORAGE_KIND_ONSHAPE;
  if (k == "picture") return v1::STORAGE_KIND_PICTURES;
  if (k == "other") return v1::STORAGE_KIND_OTHER;
  return v1::STORAGE_KIND_UNSPECIFIED;
}

}  // namespace

base::Result<v1::Storage> Storage::report(const base::Context& ctx) {
  auto c = TARVO_TRY(count(ctx));
  v1::Storage out;
  out.set_counted_at(c.at);
  for (const auto& u : c.uses) {
    auto* su = out.add_uses();
    su->set_kind(kindOf(u.Kind));
    su->set_files(u.Files);
    su->set_bytes(u.Bytes);
    out.set_total_files(out.total_files() + u.Files);
    out.set_total_bytes(out.total_bytes() + u.Bytes);
  }
  if (local_) {
    blob::Where w = local_->where();
    auto* f = out.mutable_folder();
    f->set_path(w.Path);
    f->set_own(w.Own);
    f->set_drive(w.Drive);
    f->set_connected(w.Here);
    f->set_free_bytes(static_cast<int64_t>(std::min<uint64_t>(w.Free, INT64_MAX)));
    f->set_size_bytes(static_cast<int64_t>(std::min<uint64_t>(w.Size, INT64_MAX)));
    f->set_waiting_files(w.Waiting.Files);
    f->set_waiting_bytes(w.Waiting.Bytes);
    if (!w.Move.From.empty()) {
      auto* m = out.mutable_move();
      for (const auto& from : w.Move.From) m->add_from(from);
      m->set_done_files(w.Move.DoneFiles);
      m->set_total_files(w.Move.TotalFiles);
      m->set_done_bytes(w.Move.DoneBytes);
      m->set_total_bytes(w.Move.TotalBytes);
      m->set_waiting_for(w.Move.WaitingFor);
      m->set_problem(w.Move.Problem);
    }
  }
  return out;
}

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
  const auto& local = s->storage().local();
  if (!local) {
    return base::fail(base::Error(base::Code::FailedPrecondition,
                                  "this tarvo's server keeps its files itself: there is no folder to choose"));
  }
  auto c = s->storage().count(ctx);
  if (!c) return base::fail(connectErr(c.error()));
  int64_t bytes = 0;
  for (const auto& u : c->uses) bytes += u.Bytes;
  if (auto st = local->Choose(req.msg.folder(), bytes); !st) {
    if (base::as<blob::ErrChoice>(st.error())) {
      return base::fail(base::Error(base::Code::InvalidArgument, st.error().text()));
    }
    return base::fail(connectErr(st.error()));
  }
  auto r = s->storage().report(ctx);
  if (!r) return base::fail(connectErr(r.error()));
  v1::MoveStorageResponse out;
  *out.mutable_storage() = std::move(*r);
  return connect::Response<v1::MoveStorageResponse>(std::move(out));
}

base::Result<connect::Response<v1::LocateFileResponse>> settingsService::LocateFile(
    const base::Context& ctx, const connect::Request<v1::LocateFileRequest>& req) {
  auto row = s->st().GetBlob(ctx, req.msg.sha256());
  if (!row) return base::fail(base::Error(base::Code::NotFound, "tarvo keeps no such file"));
  v1::LocateFileResponse out;
  out.set_computer(s->config().Name);
  if (const auto* loc = dynamic_cast<const blob::Locator*>(s->blobs().get())) {
    blob::Location l = loc->Locate(row->Location);
    out.set_path(l.Path);
    out.set_elsewhere(l.Elsewhere);
    out.set_missing(l.Missing);
    if (!l.Away.empty()) out.set_elsewhere("on " + l.Away + ", which is not connected");
  } else {
    out.set_elsewhere("a store tarvo cannot say more about");
  }
  return connect::Response<v1::LocateFileResponse>(std::move(out));
}

}  // namespace tarvo::server
