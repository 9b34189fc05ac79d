// The end of slicing work: results that workers report, taken once, and the
// slice service that reads presets and slices.
#include <fmt/format.h>

#include "internal/server/agents/agents.h"
#include "internal/server/agentservice.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/sliceservice.h"
#include "internal/server/tasks/tasks.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Takes the results workers report for slices and derives, and serves reads of presets and slices.
// The Finish procedures hand over to finishSlice and finishDerive, which check that the caller may
// finish the work, then that the named blobs are stored, then write the result. After that the
// work leaves the agents' ledger, the change is published and the server is nudged. caller gives
// the name the first check rests on, empty when the context has no principal. Repeats of finished
// work succeed without replacing the first result.
std::string caller(const base::Context& ctx) {
  const store::Token* t = principal(ctx);
  return t ? t->Name : std::string();
}

// Every blob a result names must be stored, or the result would point at nothing.
base::Status stored(Server& s, const base::Context& ctx, const std::vector<std::string>& hashes) {
  for (const auto& h : hashes) {
    // An unset hash arrives as an empty string and names no blob, so a result without a thumbnail,
    // for example, passes.
    if (h.empty()) continue;
    auto b = s.st().GetBlob(ctx, h);
    if (b) continue;
    // Only a missing blob becomes a failed precondition that names the hash; other store errors go
    // through connectErr.
    if (base::is(b.error(), store::ErrNotFound)) {
      return base::fail(base::Error(base::Code::FailedPrecondition,
                                    fmt::format("the result names bytes the server does not have: {}", h)));
    }
    return base::fail(connectErr(b.error()));
  }
  return {};
}

base::Error notYours(std::string_view what) {
  return base::Error(base::Code::PermissionDenied,
                     fmt::format("this {} was not handed to this worker, so its result is not taken", what));
}

}  // namespace

// The order matters: until the store has been written, a return leaves the ledger untouched, so a
// holder whose blobs are missing still holds the slice.
base::Status Slices::finishSlice(const base::Context& ctx, const v1::FinishSliceRequest& req) {
  Agents& ag = s.agents();
  std::string by = caller(ctx);
  if (!ag.mayFinishWork(req.slice_id(), by)) {
    // Not this worker's: a late repeat of a finished slice is answered as taken,
    // anything else is refused and changes nothing.
    auto sl = s.st().Slice(ctx, req.slice_id());
    if (!sl) return base::fail(connectErr(sl.error()));
    // READY and FAILED both count as finished. A worker that repeats its report after the first
    // one dropped the work from the ledger ends up here and gets success.
    if (sl->state() == v1::SLICE_STATE_READY || sl->state() == v1::SLICE_STATE_FAILED) {
      s.log().warn("work: a slice was finished again; the first result stands", "slice", req.slice_id(), "by", by,
                   "ok", req.ok());
      return {};
    }
    s.log().warn("work: a result from a worker that does not hold the slice", "slice", req.slice_id(), "by", by);
    return base::fail(notYours("slice"));
  }
  std::vector<std::string> named{req.output_sha256(), req.thumbnail_sha256()};
  for (const auto& c : req.copies()) named.push_back(c.engraved_sha256());
  // Checked before the write, so a result that names missing bytes leaves the slice unfinished.
  TARVO_TRY(stored(s, ctx, named));
  if (auto st = s.st().FinishSlice(ctx, req); !st) {
    if (base::is(st.error(), store::ErrFinishedAlready)) {
      s.log().warn("work: a slice was finished again; the first result stands", "slice", req.slice_id(), "by", by,
                   "ok", req.ok());
      // The work is dropped only if this caller is still its holder; without the comparison a late
      // repeat could take the slice away from another worker.
      if (auto h = ag.workHolder(req.slice_id()); h && h->worker == by) ag.dropWork(req.slice_id(), workNow(s.clock()));
      return {};
    }
    // A slice that is gone is finished all the same: its holder lets go of it.
    if (!base::is(st.error(), store::ErrNotFound)) return base::fail(connectErr(st.error()));
  }
  // dropWork returns who held the slice. If the ledger names worker B while A's result was taken,
  // B is told to cancel. A failed send is only logged, since the result is already stored.
  if (auto held = ag.dropWork(req.slice_id(), workNow(s.clock())); held && *held != by) {
    v1::ConnectResponse cancel;
    cancel.mutable_cancel_slices()->add_slice_ids(req.slice_id());
    if (auto st = ag.send(*held, std::move(cancel)); !st) {
      s.log().debug("work: cancel a slice finished elsewhere", "worker", *held, "error", st.error());
    }
  }
  s.log().info("slice finished", "slice", req.slice_id(), "ok", req.ok(), "error", req.error());
  // Failed slices skip this call, but the follow-up and the events below run for them too.
  if (req.ok()) s.tasks().finished();
  sliceFinished(ctx, req.slice_id());
  s.publishChange(v1::TOPIC_SLICES, req.slice_id());
  s.publishChange(v1::TOPIC_QUEUE);
  s.nudge();
  return {};
}

// Works like finishSlice with two differences: a revision the store does not know is answered with
// an error, and no cancel is sent to another holder.
base::Status Slices::finishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& req) {
  Agents& ag = s.agents();
  std::string by = caller(ctx);
  if (!ag.mayFinishWork(req.revision_id(), by)) {
    auto rev = s.st().Revision(ctx, req.revision_id());
    if (!rev) return base::fail(connectErr(rev.error()));
    // Any state other than PENDING means a result was already taken, whether it was good or bad.
    if (rev->derive_state() != v1::DERIVE_STATE_PENDING) {
      s.log().warn("work: a derive was finished again; the first result stands", "revision", req.revision_id(), "by",
                   by, "ok", req.ok());
      return {};
    }
    s.log().warn("work: a result from a worker that does not hold the derive", "revision", req.revision_id(), "by", by);
    return base::fail(notYours("part"));
  }
  TARVO_TRY(stored(s, ctx, {req.thumbnail_sha256(), req.preview_sha256()}));
  if (auto st = s.st().FinishDerive(ctx, req); !st) {
    if (base::is(st.error(), store::ErrFinishedAlready)) {
      s.log().warn("work: a derive was finished again; the first result stands", "revision", req.revision_id(), "by",
                   by, "ok", req.ok());
      // As with slices, only the caller's own hold is released on a repeat.
      if (auto h = ag.workHolder(req.revision_id()); h && h->worker == by) {
        ag.dropWork(req.revision_id(), workNow(s.clock()));
      }
      return {};
    }
    // A revision the store no longer knows is never finished: it leaves the ledger.
    if (base::is(st.error(), store::ErrNotFound)) ag.dropWork(req.revision_id(), workNow(s.clock()));
    return base::fail(connectErr(st.error()));
  }
  ag.dropWork(req.revision_id(), workNow(s.clock()));
  if (req.ok()) s.tasks().finished();
  // A failed lookup does not undo the finished derive: the library change is then published with
  // an empty id.
  auto entry = s.st().EntryIDOfRevision(ctx, req.revision_id());
  s.publishChange(v1::TOPIC_LIBRARY, entry ? *entry : std::string());
  s.publishChange(v1::TOPIC_BEDS);
  s.nudge();
  return {};
}

// Gives one source per object, in the slice's order, so a revision used by two objects appears
// twice. The first failed read ends the whole call.
base::Result<std::vector<v1::SliceSource>> Slices::sources(const base::Context& ctx, const v1::Slice& sl) {
  std::vector<v1::SliceSource> out;
  for (const auto& o : sl.objects()) {
    v1::SliceSource src;
    *src.mutable_revision() = TARVO_TRY(s.st().Revision(ctx, o.revision_id()));
    *src.mutable_entry() = TARVO_TRY(s.st().Entry(ctx, src.revision().entry_id()));
    out.push_back(std::move(src));
  }
  return out;
}

base::Result<connect::Response<v1::FinishSliceResponse>> agentService::FinishSlice(
    const base::Context& ctx, const connect::Request<v1::FinishSliceRequest>& req) {
  TARVO_TRY(s->slices().finishSlice(ctx, req.msg));
  return connect::Response<v1::FinishSliceResponse>();
}

base::Result<connect::Response<v1::FinishDeriveResponse>> agentService::FinishDerive(
    const base::Context& ctx, const connect::Request<v1::FinishDeriveRequest>& req) {
  TARVO_TRY(s->slices().finishDerive(ctx, req.msg));
  return connect::Response<v1::FinishDeriveResponse>();
}

base::Result<connect::Response<v1::ListPresetsResponse>> sliceService::ListPresets(
    const base::Context&, const connect::Request<v1::ListPresetsRequest>&) {
  v1::ListPresetsResponse out;
  {
    // The lock covers the copy of the catalogue, because takeSlicer can replace it. With no
    // catalogue taken yet, the answer is empty and not an error.
    base::MutexLock g(s->mu());
    if (const auto& cat = s->slices().presetsLocked()) *out.mutable_catalog() = *cat;
  }
  return connect::Response<v1::ListPresetsResponse>(std::move(out));
}

base::Result<connect::Response<v1::GetSliceResponse>> sliceService::GetSlice(
    const base::Context& ctx, const connect::Request<v1::GetSliceRequest>& req) {
  auto sl = s->st().Slice(ctx, req.msg.id());
  if (!sl) return base::fail(connectErr(sl.error()));
  // The sources are read while the slice is still whole; its content is moved into the answer
  // afterwards.
  auto src = s->slices().sources(ctx, *sl);
  if (!src) return base::fail(connectErr(src.error()));
  v1::GetSliceResponse out;
  *out.mutable_slice() = std::move(*sl);
  for (auto& x : *src) *out.add_sources() = std::move(x);
  return connect::Response<v1::GetSliceResponse>(std::move(out));
}

}  // namespace tarvo::server
