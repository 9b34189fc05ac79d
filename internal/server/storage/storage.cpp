/*
 * Keeps files under their SHA-256 in two halves: a row in the blob index (kind, size, location)
 * and the bytes in the byte store. storeBytes writes both, while locate and readBytes look up the
 * row first and pass its location to the byte store. count sums the rows per kind, and report and
 * move build on it. The folder and move parts need local_, which stays null until
 * watchLocalStorage has run and found a relocatable store.
 */
#include "internal/server/storage/storage.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/blob/blob.h"
#include "internal/blob/local.h"
#include "internal/http/http.h"
#include "internal/server/events.h"
#include "internal/server/server.h"
#include "internal/store/settingsarea.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

Storage::Storage(Uses uses, bool ownUploads) : u_(std::move(uses)), ownUploads_(ownUploads) {}

Storage::~Storage() {
  // The local store may outlive this server.
  if (local_) local_->Watch(nullptr);
}

void Storage::clearUploads() {
  if (!ownUploads_) return;  // the system's temporary folder is shared with others
  namespace fs = std::filesystem;
  const fs::path& dir = u_.uploads;
  std::error_code ec;
  std::vector<fs::path> left;
  // The paths are gathered before any is removed, since what a directory_iterator yields is
  // unspecified once entries go during the walk. A read error ends the walk, but what was listed
  // up to then is still removed.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
  // A missing folder is no trouble: there was nothing to leave behind.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    u_.log.warn("uploads: could not read the folder", "path", dir.string(), "error", ec.message());
  }
  int removed = 0;
  for (const auto& p : left) {
    // remove_all takes a symlink itself away and does not look through it.
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) {
      u_.log.warn("uploads: could not remove a leftover", "path", p.string(), "error", rm.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0) u_.log.info("uploads: removed what an earlier run left", "files", removed);
}

void Storage::watchLocalStorage() {
  local_ = std::dynamic_pointer_cast<blob::Local>(u_.blobs);
  if (!local_) return;
  // The callback captures the hub's address and not this Storage; the destructor unhooks it, so a
  // local store that lives on cannot call into a hub that is gone.
  Events* events = &u_.events;
  local_->Watch([events] { events->publishChange(v1::TOPIC_STORAGE); });
}

base::Result<Storage::Count> Storage::count(const base::Context& ctx) {
  base::MutexLock g(countMu_);
  const int64_t now = u_.clock.nowMs();
  // A count taken at 50,000 ms answers until 59,999 and is taken anew at 60,000. A failed count
  // returns before count_ is set, so the next caller tries again.
  if (count_ && now - count_->at < kCountReuseMs) return *count_;
  auto uses = TARVO_TRY(u_.rows.StorageUse(ctx));
  count_ = Count{now, std::move(uses)};
  return *count_;
}

namespace {

// A kind without a case here is reported as UNSPECIFIED, though its files still enter the totals
// in report. A new kind needs its case here to be shown by name.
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
    // The sizes are unsigned and the message's fields signed: capping at INT64_MAX keeps a huge
    // value from turning negative in the cast.
    f->set_free_bytes(static_cast<int64_t>(std::min<uint64_t>(w.Free, INT64_MAX)));
    f->set_size_bytes(static_cast<int64_t>(std::min<uint64_t>(w.Size, INT64_MAX)));
    f->set_waiting_files(w.Waiting.Files);
    f->set_waiting_bytes(w.Waiting.Bytes);
    // From lists the places files still have to leave; when it is empty no move is under way and
    // the field stays unset.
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

base::Result<std::string> Storage::storeBytes(const base::Context& ctx, std::string_view bytes,
                                                  std::string_view fileName, std::string_view kind) {
  std::string sha = base::sha256Hex(bytes);
  std::string k = kind.empty() ? "other" : std::string(kind);
  // The same bytes give the same name, so storing them again writes no second copy. A row of kind
  // "other" handed "slice" becomes "slice", while one already "part" stays "part".
  if (auto row = u_.rows.GetBlob(ctx, sha); row) {
    // Stored already: only a row of no kind takes this one.
    if (row->Kind == "other" && k != "other") TARVO_TRY(u_.rows.NameBlob(ctx, sha, k));
    return sha;
  }
  blob::StringReader body{std::string(bytes)};
  const auto size = static_cast<int64_t>(bytes.size());
  // The row starts with an empty location, and the Put that yields one is handed over as a
  // callback. The lambda borrows sha, body and other locals, so it must not be kept beyond this
  // call.
  TARVO_TRY(u_.rows.KeepBlob(ctx, store::Blob{sha, size, "", 0, k},
                             [&] { return u_.blobs->Put(ctx, sha, size, fileName, body); }));
  return sha;
}

base::Result<v1::Storage> Storage::move(const base::Context& ctx, const std::string& folder) {
  const auto& local = local_;
  if (!local) {
    return base::fail(base::precondition("this tarvo's server keeps its files itself: there is no folder to choose"));
  }
  // Choose is told how many bytes the files take, summed over all kinds from a count that may be
  // up to 10 s old.
  auto c = count(ctx);
  if (!c) return base::fail(connectErr(c.error()));
  int64_t bytes = 0;
  for (const auto& u : c->uses) bytes += u.Bytes;
  if (auto st = local->Choose(folder, bytes); !st) {
    // A refused folder is the person's to change, so the refusal's own words go back as an invalid
    // argument; other errors go through connectErr.
    if (base::as<blob::ErrChoice>(st.error())) {
      return base::fail(base::invalid(st.error().text()));
    }
    return base::fail(connectErr(st.error()));
  }
  auto r = report(ctx);
  if (!r) return base::fail(connectErr(r.error()));
  return r;
}

base::Result<v1::LocateFileResponse> Storage::locate(const base::Context& ctx, const std::string& sha256) {
  auto row = u_.rows.GetBlob(ctx, sha256);
  if (!row) return base::fail(base::notFound("tarvo keeps no such file"));
  v1::LocateFileResponse out;
  out.set_computer(u_.computer);
  // Only a byte store that is also a Locator can tell a path; with another kind the answer still
  // names the computer.
  if (const auto* loc = dynamic_cast<const blob::Locator*>(u_.blobs.get())) {
    blob::Location l = loc->Locate(row->Location);
    out.set_path(l.Path);
    out.set_elsewhere(l.Elsewhere);
    out.set_missing(l.Missing);
    // Set last, so the name of a disconnected place replaces what l.Elsewhere said.
    if (!l.Away.empty()) out.set_elsewhere("on " + l.Away + ", which is not connected");
  } else {
    out.set_elsewhere("a store tarvo cannot say more about");
  }
  return out;
}

base::Result<std::string> Storage::readBytes(const base::Context& ctx, std::string_view sha) {
  std::string shortName(sha.substr(0, 12));
  // Said to the person whose part or print it was: the store's own words mean nothing.
  auto row = u_.rows.GetBlob(ctx, sha);
  if (!row && base::is(row.error(), store::ErrNotFound)) {
    return base::fail(base::withCause(base::notFound("tarvo keeps no file " + shortName), std::move(row.error())));
  }
  if (!row) return base::fail(std::move(row.error()));
  auto o = TARVO_TRY(u_.blobs->Open(ctx, row->Location));
  auto tooBig = [&] { return base::failf("{} is too big to read", shortName); };
  // Open gives either a body to read here or, without one, an address to fetch over HTTP. Both
  // ways keep to kReadBlobLimit.
  if (o.body) {
    auto bytes = blob::readAll(*o.body, static_cast<size_t>(kReadBlobLimit));
    if (!bytes) {
      // The size case is told apart by the start of the error's text, so that wording and this
      // check must change together.
      if (bytes.error().text().starts_with("blob: larger than")) return tooBig();
      return base::fail(bytes.error());
    }
    return bytes;
  }
  http::Client client;
  http::ClientRequest req;
  req.url = o.address;
  auto res = TARVO_TRY(client.send(ctx, std::move(req)));
  if (res->status != 200) {
    return base::failf("fetching {}: {} {}", shortName, res->status, http::statusText(res->status));
  }
  std::string out;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = TARVO_TRY(res->read(buf.data(), buf.size()));
    if (n == 0) return out;
    // Checked before the append, so out never grows past the limit: a file of exactly
    // kReadBlobLimit bytes passes, and one byte more fails.
    if (static_cast<int64_t>(out.size() + n) > kReadBlobLimit) return tooBig();
    out.append(buf.data(), n);
  }
}

}  // namespace tarvo::server
