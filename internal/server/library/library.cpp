// Library entries and revisions: every uploaded file becomes an entry or a new
// revision of one through addUpload, and the five entry procedures.
#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/mesh/formats.h"
#include "internal/names/names.h"
#include "internal/server/library/library.h"
#include "internal/server/libraryservice.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using base::invalid;
using base::precondition;

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The store's own refusals of an upload's name and place, found before the store
// is called: what the store refuses after them is its failure, not the caller's.
base::Status checkUploadPlace(const v1::AddUploadRequest& req) {
  // Trailing slashes go first, so "parts/a.stl/" is checked as "a.stl". An empty name, or one of
  // slashes only, becomes "." and is left to cleanPath.
  std::string n = slashes(req.name());
  while (!n.empty() && n.back() == '/') n.pop_back();
  // For "a\b.stl" the slashes become "a/b.stl", the last one is at 1, and the text from 2 on is
  // "b.stl".
  std::string last = n.empty() ? std::string(".") : n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
  auto name = TARVO_TRY(store::cleanPath(last));
  if (!mesh::IsPart(static_cast<mesh::FileKind>(store::FileKindOf(name)))) {
    auto dot = name.rfind('.');
    return base::failf("store: tarvo does not take {} files", dot == std::string::npos ? "" : name.substr(dot));
  }
  // The path is checked with the device as its first folder: device "pad" and path "a\b.stl" give
  // "pad/a/b.stl". The cleaned text is dropped, since only a refusal matters here.
  if (!req.path().empty()) TARVO_TRY(store::cleanPath(std::string(base::trim(req.device())) + "/" + slashes(req.path())));
  return base::ok();
}

}  // namespace

// Uses holds references only, so everything it names must outlive the library. The three task
// groups share one executor.
Library::Library(Uses uses)
    : u_(uses), registryTasks_(uses.executor), exportTasks_(uses.executor), checkTasks_(uses.executor) {}
// The sweep has to end before members are destroyed: the sealer and its mutex are declared after
// registryTasks_, so they go before that group does.
Library::~Library() { stopRegistry(); }

std::string baseName(std::string_view name) {
  std::string n = slashes(name);
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  // Without this return the lone slash would be cut at itself and give an empty name.
  if (n == "/") return n;
  auto slash = n.rfind('/');
  return slash == std::string::npos ? n : n.substr(slash + 1);
}

bool isSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    // Upper case is refused, not converted, so a digest has one accepted spelling.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The order matters: the digest's form, then name and place, then the stored bytes, and only then
// the filing. Each mistake of the caller is thus answered before AddUpload runs.
base::Result<store::LibraryAdd> Library::addUpload(const base::Context& ctx, const v1::AddUploadRequest& req) {
  if (!isSha256(req.sha256())) return base::fail(invalid("sha256 must be 64 lowercase hex characters"));
  if (auto st = checkUploadPlace(req); !st) return base::fail(precondition(st.error().text()));
  auto blob = u_.values.GetBlob(ctx, req.sha256());
  if (!blob) {
    // Missing bytes are something the caller can mend by uploading them, so they become a
    // precondition; other store errors go through connectErr.
    if (base::is(blob.error(), store::ErrNotFound)) return base::fail(precondition("store: upload the file's bytes first"));
    return base::fail(connectErr(blob.error()));
  }
  auto add = u_.entries.AddUpload(ctx, req.name(), req.sha256(), req.size(), req.device(), req.path());
  // The name, the place and the bytes passed above: what fails now is the store.
  if (!add) return base::fail(connectErr(add.error()));
  // When nothing was created, no change is published and nothing is nudged, but the caller still
  // gets the result.
  if (add->Created) {
    u_.events.publishChange(v1::TOPIC_LIBRARY, add->Entry.id());
    u_.events.nudge();
  }
  return add;
}

base::Result<connect::Response<v1::ListEntriesResponse>> libraryService::ListEntries(
    const base::Context& ctx, const connect::Request<v1::ListEntriesRequest>& req) {
  const auto& m = req.msg;
  store::EntryFilter f;
  f.Text = m.text();
  f.IncludeGone = m.include_gone();
  f.Tags.assign(m.tags().begin(), m.tags().end());
  f.AddedBy = m.added_by();
  f.Updates = m.updates();
  auto entries = s->st().Entries(ctx, f);
  if (!entries) return base::fail(connectErr(entries.error()));
  connect::Response<v1::ListEntriesResponse> res;
  for (auto& e : *entries) *res.msg.add_entries() = std::move(e);
  return res;
}

base::Result<connect::Response<v1::GetEntryResponse>> libraryService::GetEntry(
    const base::Context& ctx, const connect::Request<v1::GetEntryRequest>& req) {
  auto e = s->st().Entry(ctx, req.msg.id());
  if (!e) return base::fail(connectErr(e.error()));
  auto revs = s->st().Revisions(ctx, e->id());
  if (!revs) return base::fail(connectErr(revs.error()));
  // The entry's id is needed for the revisions and the jobs, so the entry is moved into the
  // response only after both lookups.
  store::JobFilter f;
  f.EntryID = e->id();
  // At most 200 jobs are asked for, however many the entry has.
  f.Limit = 200;
  auto jobs = s->st().Jobs(ctx, f);
  if (!jobs) return base::fail(connectErr(jobs.error()));
  connect::Response<v1::GetEntryResponse> res;
  *res.msg.mutable_entry() = std::move(*e);
  for (auto& r : *revs) *res.msg.add_revisions() = std::move(r);
  for (auto& j : jobs->first) *res.msg.add_jobs() = std::move(j);
  return res;
}

base::Result<connect::Response<v1::AddUploadResponse>> libraryService::AddUpload(
    const base::Context& ctx, const connect::Request<v1::AddUploadRequest>& req) {
  // Errors pass through unchanged, because addUpload already gives RPC errors.
  auto add = TARVO_TRY(s->library().addUpload(ctx, req.msg));
  connect::Response<v1::AddUploadResponse> res;
  *res.msg.mutable_entry() = std::move(add.Entry);
  *res.msg.mutable_revision() = std::move(add.Revision);
  return res;
}

base::Result<connect::Response<v1::RederiveRevisionResponse>> libraryService::RederiveRevision(
    const base::Context& ctx, const connect::Request<v1::RederiveRevisionRequest>& req) {
  const auto& m = req.msg;
  std::string revId = m.revision_id();
  // A revision id in the request wins; the entry's latest revision is used only when that id is
  // empty.
  if (revId.empty()) {
    auto e = s->st().Entry(ctx, m.entry_id());
    if (!e) return base::fail(connectErr(e.error()));
    revId = e->latest().id();
  }
  auto rev = s->st().Revision(ctx, revId);
  if (!rev) return base::fail(connectErr(rev.error()));
  // Refuses a request whose revision and entry do not belong together. With no entry id, the
  // revision alone decides.
  if (!m.entry_id().empty() && rev->entry_id() != m.entry_id()) {
    return base::fail(invalid("that revision is of another part"));
  }
  // Only a FAILED reading goes on to a retry: PENDING is told to wait, and any other state is
  // refused by the default case.
  switch (rev->derive_state()) {
    case v1::DERIVE_STATE_PENDING:
      return base::fail(precondition("it is being read already; try again in a moment"));
    case v1::DERIVE_STATE_FAILED: {
      // Only while it is still FAILED: a reading that ended meanwhile stands.
      auto changed = s->st().RetryDerive(ctx, rev->id());
      if (!changed) return base::fail(connectErr(changed.error()));
      // The copy in rev still says FAILED, so the revision is read again and the answer shows its
      // state after the retry. The value in changed is not looked at, only its error.
      auto again = s->st().Revision(ctx, rev->id());
      if (!again) return base::fail(connectErr(again.error()));
      s->publishChange(v1::TOPIC_LIBRARY, again->entry_id());
      s->nudge();
      connect::Response<v1::RederiveRevisionResponse> res;
      *res.msg.mutable_revision() = std::move(*again);
      return res;
    }
    default:
      return base::fail(precondition("it was read without a fault: there is nothing to read again"));
  }
}

base::Result<connect::Response<v1::RemoveEntryResponse>> libraryService::RemoveEntry(
    const base::Context& ctx, const connect::Request<v1::RemoveEntryRequest>& req) {
  auto e = s->st().Entry(ctx, req.msg.id());
  if (!e) return base::fail(connectErr(e.error()));
  store::BedFilter f;
  f.EntryID = e->id();
  // Beds in these three states block the removal; a bed in any other state does not.
  f.States = {v1::BED_STATE_HELD, v1::BED_STATE_QUEUED, v1::BED_STATE_PRINTING};
  auto beds = s->st().Beds(ctx, f);
  if (!beds) return base::fail(connectErr(beds.error()));
  std::vector<std::string> titles;
  for (const auto& b : *beds) {
    for (const auto& it : b.items()) {
      if (it.entry_id() == e->id()) {
        titles.push_back(b.title());
        // One match is enough: a bed holding three copies of the part is named once in the
        // message.
        break;
      }
    }
  }
  if (!titles.empty()) {
    // With the part on beds titled "A" and "B", the message says it is on "A, B", so the person
    // sees every bed to clear at once.
    return base::fail(precondition(fmt::format("{} is on {}: take it off first", names::Short(e->name()),
                                               fmt::join(titles, ", "))));
  }
  if (auto st = s->st().RemoveEntry(ctx, e->id()); !st) return base::fail(connectErr(st.error()));
  return connect::Response<v1::RemoveEntryResponse>();
}

}  // namespace tarvo::server
