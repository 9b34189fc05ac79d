// Held work: what slicing workers hold, kept across a short absence and put back
// when they do not come back for it.
#include "internal/server/agents.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tarvo::server {

// Callers get no result, so a store error is logged here. A slice that is no longer in the store
// is no error and ends quietly.
void Agents::putBack(const base::Context& ctx, const WorkItem& item, std::string_view reason) {
  s.log().info("work: put back", "id", item.id, "worker", item.worker, "why", reason);
  // A derive stays pending in the store; it is handed out again once nobody holds it.
  if (!item.slice) return;
  auto changed = s.st().RequeueSlice(ctx, item.id);
  if (!changed) {
    if (!base::is(changed.error(), store::ErrNotFound)) {
      s.log().error("work: put a slice back", "slice", item.id, "error", changed.error());
    }
    return;
  }
  if (!*changed) return;  // it finished meanwhile
  s.publishChange(v1::TOPIC_SLICES, item.id);
  s.nudge();
}

void Agents::putBackLostWork(const base::Context& ctx) {
  // Compares with the times workerLeft passed to lose, so both must read the same clock.
  for (const auto& item : work.expired(s.clock().nowMs(), workGrace.count())) {
    putBack(ctx, item, "its worker did not come back");
  }
}

// A worker that can resume keeps its items for workGrace, and putBackLostWork deals with those it
// never reclaims. Any other worker's items are released and put back at once.
void Agents::workerLeft(const base::Context& ctx, const AgentConn& a) {
  if (a.resumes) {
    int n = work.lose(a.name, s.clock().nowMs());
    if (n == 0) return;
    s.log().info("work: a worker lost its connection; its work waits for it", "worker", a.name, "items", n, "for",
                 workGrace);
    armGraceKick();
    return;
  }
  for (const auto& item : work.release(a.name)) putBack(ctx, item, "its worker disconnected");
}

// First settles what the server still has under this name, then takes up listed work that nobody
// holds, and last tells the worker which slices to drop.
void Agents::resumeWork(const base::Context& ctx, const AgentConn& a, const v1::ConnectRequest& req) {
  std::set<std::string, std::less<>> listed;
  if (req.has_held()) {
    listed.insert(req.held().slice_ids().begin(), req.held().slice_ids().end());
    listed.insert(req.held().revision_ids().begin(), req.held().revision_ids().end());
  }
  // has_held is passed beside the list because an empty list and no list at all both leave listed
  // empty.
  auto [kept, removed] = work.resume(a.name, req.has_held(), listed);
  for (const auto& item : removed) putBack(ctx, item, "its worker came back without it");
  if (kept > 0 || !removed.empty()) {
    s.log().info("work: a worker came back", "worker", a.name, "kept", kept, "put back", removed.size());
  }
  if (!req.has_held() || !a.worker) return;
  std::vector<std::string> notMine;
  for (const auto& id : req.held().slice_ids()) {
    // Say the worker lists A, B and C. A is held by it and stays; B is held by another and is
    // cancelled; C is held by nobody, so takeUpSlice decides.
    if (auto h = work.holder(id)) {
      if (h->worker != a.name) notMine.push_back(id);
    } else if (!takeUpSlice(ctx, a.name, id)) {
      notMine.push_back(id);
    }
  }
  for (const auto& id : req.held().revision_ids()) {
    // Derives that cannot be taken up are left out of the cancel message, which names slices only.
    if (!work.holder(id)) takeUpDerive(ctx, a.name, id);
  }
  if (notMine.empty()) return;
  s.log().info("work: a worker holds slices that are not its to make", "worker", a.name, "slices", notMine.size());
  v1::ConnectResponse cancel;
  cancel.set_id(newId());
  for (const auto& id : notMine) cancel.mutable_cancel_slices()->add_slice_ids(id);
  // A full queue drops it: the worker learns of it when it reconnects again.
  (void)a.out->tryPush(std::move(cancel));
}

bool Agents::takeUpSlice(const base::Context& ctx, const std::string& worker, const std::string& id) {
  auto sl = s.st().Slice(ctx, id);
  if (!sl) return false;
  // A slice in any other state is refused, so resumeWork has the worker cancel it.
  if (sl->state() != v1::SLICE_STATE_PENDING && sl->state() != v1::SLICE_STATE_SLICING) return false;
  // The hold comes before the state, so a refused adoption leaves the store untouched.
  if (!work.adopt(id, worker, true, s.clock().nowMs())) return false;
  (void)s.st().SetSliceState(ctx, id, v1::SLICE_STATE_SLICING);
  s.publishChange(v1::TOPIC_SLICES, id);
  s.log().info("work: a worker holds a slice the server had forgotten; it is its", "worker", worker, "slice", id);
  return true;
}

void Agents::takeUpDerive(const base::Context& ctx, const std::string& worker, const std::string& id) {
  auto rev = s.st().Revision(ctx, id);
  if (!rev || rev->derive_state() != v1::DERIVE_STATE_PENDING) return;
  // No state is written, since a derive stays pending while it is held.
  if (work.adopt(id, worker, false, s.clock().nowMs())) {
    s.log().info("work: a worker holds a derive the server had forgotten; it is its", "worker", worker, "revision",
                 id);
  }
}

}  // namespace tarvo::server
