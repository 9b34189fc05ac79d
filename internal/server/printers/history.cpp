// HistoryService: the prints that ran, the whole record of one, notes, and the
// copies found again by their engraved uid. It only reads, except for notes.
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/server/historyservice.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Answers questions about past prints by reading the store and assembling the reply, with store
// errors turned into Connect errors by rpc on the way. GetJob starts from one job and gathers its
// slice, parts, samples, attempts, frames and checks; LookupUid walks from an engraved uid through
// its instance and revision to the entry, slice and jobs. SearchUids strips its text down to
// letters and digits, while LookupUid refuses text of the wrong form. SetJobNote is the one
// writer, and publishes the job it changed.
constexpr size_t kMaxUid = 64;
// Counted in bytes after trimming, so text outside ASCII reaches it with fewer characters: 2000
// two-byte letters fill it. The refusal spells the number out and has to be changed with it.
constexpr size_t kMaxNote = 4000;

// TARVO_TRY hands an error on as it is, so store results pass through here first to have theirs
// translated for the client.
template <class T>
base::Result<T> rpc(base::Result<T> r) {
  if (!r) return base::fail(connectErr(r.error()));
  return r;
}

}  // namespace

base::Result<connect::Response<v1::ListJobsResponse>> historyService::ListJobs(
    const base::Context& ctx, const connect::Request<v1::ListJobsRequest>& req) {
  const auto& m = req.msg;
  store::JobFilter f;
  f.PrinterID = m.printer_id();
  f.EntryID = m.entry_id();
  for (auto st : m.states()) f.States.push_back(static_cast<v1::JobState>(st));
  f.Text = m.text();
  f.Before = m.before();
  // Out of range falls back to 100 and is not clamped: 0, -1 and 501 all give 100, while 500 stays
  // 500.
  f.Limit = m.limit() < 1 || m.limit() > 500 ? 100 : m.limit();
  auto [jobs, next] = TARVO_TRY(rpc(s->st().Jobs(ctx, f)));
  v1::ListJobsResponse out;
  for (auto& j : jobs) *out.add_jobs() = std::move(j);
  // The client sends this back as before to get the following page.
  out.set_next_before(next);
  return connect::Response<v1::ListJobsResponse>(std::move(out));
}

base::Result<connect::Response<v1::GetJobResponse>> historyService::GetJob(
    const base::Context& ctx, const connect::Request<v1::GetJobRequest>& req) {
  auto found = s->st().ActiveJob(ctx, req.msg.id());
  // An id not found may be the start of one, as with beds: a person types a few
  // characters, also of a print taken off the queue before it started.
  if (!found && base::is(found.error(), store::ErrNotFound) && !req.msg.id().empty()) {
    // An empty id is kept out of this path, since every id starts with it. onlyStarting settles
    // the candidates to one id or an error, and the full job is then read by that id.
    auto ids = TARVO_TRY(rpc(s->st().JobIDsStarting(ctx, req.msg.id())));
    found = s->st().ActiveJob(ctx, TARVO_TRY(onlyStarting("print", req.msg.id(), ids)));
  }
  auto job = TARVO_TRY(rpc(std::move(found)));
  // Named as the queue names it: its bed's title.
  if (!job.Job.bed_id().empty()) {
    auto titles = TARVO_TRY(rpc(s->st().BedTitles(ctx, {job.Job.bed_id()})));
    // A bed without a title in the result is no error: the job keeps the title field it came with.
    if (auto it = titles.find(job.Job.bed_id()); it != titles.end()) job.Job.set_bed_title(it->second);
  }
  v1::GetJobResponse out;
  if (!job.Job.slice_id().empty()) {
    // A slice no longer in the store is tolerated, and the print is then shown without slice and
    // parts. Other store errors end the call.
    auto slice = s->st().Slice(ctx, job.Job.slice_id());
    if (slice) {
      // The parts it printed, so that a print names what it made; a part on the
      // plate more than once is one source.
      std::set<std::string> seen;
      // The sources are read before the slice is moved into the reply. Revisions A, B, A give A,
      // B: the first of each is kept, in order.
      for (auto& src : TARVO_TRY(rpc(s->slices().sources(ctx, *slice)))) {
        if (seen.insert(src.revision().id()).second) *out.add_sources() = std::move(src);
      }
      *out.mutable_slice() = std::move(*slice);
    } else if (!base::is(slice.error(), store::ErrNotFound)) {
      return base::fail(connectErr(slice.error()));
    }
  }
  // Samples belong to this job's id, whereas attempts are found through its chain. The job is
  // moved into the reply at the very end because the reads down to there still use its id.
  for (auto& smp : TARVO_TRY(rpc(s->st().Samples(ctx, job.Job.id())))) *out.add_samples() = std::move(smp);
  for (auto& a : TARVO_TRY(rpc(s->st().Attempts(ctx, job.Chain)))) *out.add_attempts() = std::move(a);
  // The settings are optional on top of the result: none recorded leaves the map empty, while a
  // failed read is an error.
  if (auto ext = TARVO_TRY(rpc(s->st().ExternalSettings(ctx, job.Job.id())))) {
    for (auto& [k, v] : *ext) (*out.mutable_external_settings())[k] = v;
  }
  for (auto& f : TARVO_TRY(rpc(s->st().Frames(ctx, job.Job.id(), 0)))) *out.add_frames() = std::move(f);
  for (auto& c : TARVO_TRY(rpc(s->st().Checks(ctx, job.Job.id())))) *out.add_checks() = std::move(c);
  *out.mutable_job() = std::move(job.Job);
  return connect::Response<v1::GetJobResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetJobNoteResponse>> historyService::SetJobNote(
    const base::Context& ctx, const connect::Request<v1::SetJobNoteRequest>& req) {
  // Trimmed before it is measured, so padding does not count toward the limit. A note of spaces
  // alone becomes empty and clears the stored one.
  std::string note = trimmed(req.msg.note());
  if (note.size() > kMaxNote) {
    return base::fail(base::invalid("a note is at most 4000 bytes"));
  }
  if (auto st = s->st().SetJobNote(ctx, req.msg.id(), note); !st) return base::fail(connectErr(st.error()));
  // Read back so that the reply shows the job as stored, new note included.
  auto job = TARVO_TRY(rpc(s->st().Job(ctx, req.msg.id())));
  s->publishChange(v1::TOPIC_JOBS, job.id());
  v1::SetJobNoteResponse out;
  *out.mutable_job() = std::move(job);
  return connect::Response<v1::SetJobNoteResponse>(std::move(out));
}

base::Result<connect::Response<v1::SearchUidsResponse>> historyService::SearchUids(
    const base::Context& ctx, const connect::Request<v1::SearchUidsRequest>& req) {
  std::string text;
  // Only the first 256 bytes are looked at, which bounds the work. Anything but ASCII letters and
  // digits is dropped, so "AB-12 cd" searches for "ab12cd".
  for (char c : base::toLower(req.msg.text().substr(0, 256))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) text += c;
  }
  v1::SearchUidsResponse out;
  // Nothing left to search for gives an empty reply, not an error and not an unfiltered search.
  if (text.empty()) return connect::Response<v1::SearchUidsResponse>(std::move(out));
  // 0 and 101 give 30; 100 is still accepted.
  int limit = req.msg.limit() <= 0 || req.msg.limit() > 100 ? 30 : req.msg.limit();
  for (auto& m : TARVO_TRY(rpc(s->st().SearchUids(ctx, text, limit)))) *out.add_matches() = std::move(m);
  return connect::Response<v1::SearchUidsResponse>(std::move(out));
}

base::Result<connect::Response<v1::LookupUidResponse>> historyService::LookupUid(
    const base::Context& ctx, const connect::Request<v1::LookupUidRequest>& req) {
  std::string uid = base::toLower(trimmed(req.msg.uid()));
  // The length is checked after trimming: 64 characters pass, 65 do not. Unlike in SearchUids,
  // hyphens are kept and a wrong character refuses the uid, because here it must name one copy
  // exactly.
  bool ok = !uid.empty() && uid.size() <= kMaxUid;
  for (char c : uid) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (!ok) return base::fail(base::invalid("a uid is letters, digits and hyphens"));
  v1::LookupUidResponse out;
  // Each step supplies the id for the next, and any missing link fails the whole lookup, also a
  // missing slice, which GetJob tolerates. Revision and instance are moved into the reply last
  // because their ids are needed until then.
  auto inst = TARVO_TRY(rpc(s->st().Instance(ctx, uid)));
  auto rev = TARVO_TRY(rpc(s->st().Revision(ctx, inst.revision_id())));
  *out.mutable_entry() = TARVO_TRY(rpc(s->st().Entry(ctx, rev.entry_id())));
  *out.mutable_slice() = TARVO_TRY(rpc(s->st().Slice(ctx, inst.slice_id())));
  for (auto& j : TARVO_TRY(rpc(s->st().JobsForUid(ctx, uid)))) *out.add_jobs() = std::move(j);
  *out.mutable_revision() = std::move(rev);
  *out.mutable_instance() = std::move(inst);
  return connect::Response<v1::LookupUidResponse>(std::move(out));
}

}  // namespace tarvo::server
