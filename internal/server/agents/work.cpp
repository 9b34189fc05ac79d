// Held work: what slicing workers hold, kept across a short absence and put back
// when they do not come back for it.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/hop/hop.h"
#include "internal/mesh/mesh.h"
#include "internal/names/names.h"
#include "internal/server/agents/agents.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// Moves slices and derives between the store, the work ledger and the slicing workers. The ledger
// says who holds a piece, the store what state it is in. A worker that drops out either keeps its
// pieces for a grace period or gives them up at once, and on return its own list is matched
// against the ledger. The hand-out pass clears obsolete and overdue work, then gives slices and
// after them derives to the least loaded workers. Pieces put back here have already left the
// ledger, so the next pass can hand them out.
void Agents::putBack(const base::Context& ctx, const WorkItem& item, std::string_view reason) {
  u_.log.info("work: put back", "id", item.id, "worker", item.worker, "why", reason);
  // A derive stays pending in the store; it is handed out again once nobody holds it.
  if (!item.slice) return;
  auto changed = u_.sliceRows.RequeueSlice(ctx, item.id);
  if (!changed) {
    if (!base::is(changed.error(), store::ErrNotFound)) {
      u_.log.error("work: put a slice back", "slice", item.id, "error", changed.error());
    }
    return;
  }
  if (!*changed) return;  // it finished meanwhile
  u_.events.publishChange(v1::TOPIC_SLICES, item.id);
  u_.events.nudge();
}

void Agents::putBackLostWork(const base::Context& ctx) {
  // The ledger removes the expired items as it gives them, so a second call does not put the same
  // item back again.
  for (const auto& item : work.expired(workNow(u_.clock), workGrace.count())) {
    putBack(ctx, item, "its worker did not come back");
  }
}

void Agents::workerLeft(const base::Context& ctx, const AgentConn& a) {
  // A worker that can resume keeps its pieces, marked lost, until the grace period ends. From one
  // that cannot, they are taken and put back at once.
  if (a.resumes) {
    // Counts only items newly marked lost; with none, there is nothing to wait for and no kick is
    // armed.
    int n = work.lose(a.name, workNow(u_.clock));
    if (n == 0) return;
    u_.log.info("work: a worker lost its connection; its work waits for it", "worker", a.name, "items", n, "for",
                 workGrace);
    armGraceKick();
    return;
  }
  for (const auto& item : work.release(a.name)) putBack(ctx, item, "its worker disconnected");
}

void Agents::resumeWork(const base::Context& ctx, const AgentConn& a, const v1::ConnectRequest& req) {
  std::set<std::string, std::less<>> listed;
  if (req.has_held()) {
    listed.insert(req.held().slice_ids().begin(), req.held().slice_ids().end());
    listed.insert(req.held().revision_ids().begin(), req.held().revision_ids().end());
  }
  // Settles what the ledger already knew of this worker. The loops below deal with pieces the
  // worker names and the ledger may not know.
  auto [kept, removed] = work.resume(a.name, req.has_held(), listed);
  for (const auto& item : removed) putBack(ctx, item, "its worker came back without it");
  if (kept > 0 || !removed.empty()) {
    u_.log.info("work: a worker came back", "worker", a.name, "kept", kept, "put back", removed.size());
  }
  // Without a list there is nothing to compare, and a connection that is not a worker takes up no
  // work.
  if (!req.has_held() || !a.worker) return;
  std::vector<std::string> notMine;
  for (const auto& id : req.held().slice_ids()) {
    // Three cases: held by another worker, the slice is cancelled here; held by this one, nothing
    // is done; held by nobody, this worker takes it up, or is told to stop if the slice is
    // finished or gone.
    if (auto h = work.holder(id)) {
      if (h->worker != a.name) notMine.push_back(id);
    } else if (!takeUpSlice(ctx, a.name, id)) {
      notMine.push_back(id);
    }
  }
  for (const auto& id : req.held().revision_ids()) {
    // A derive that another worker holds, or that cannot be taken up, is passed over without a
    // cancel.
    if (!work.holder(id)) takeUpDerive(ctx, a.name, id);
  }
  if (notMine.empty()) return;
  u_.log.info("work: a worker holds slices that are not its to make", "worker", a.name, "slices", notMine.size());
  v1::ConnectResponse cancel;
  cancel.set_id(newId());
  for (const auto& id : notMine) cancel.mutable_cancel_slices()->add_slice_ids(id);
  // A full queue drops it: the worker learns of it when it reconnects again.
  (void)a.out->tryPush(std::move(cancel));
}

bool Agents::takeUpSlice(const base::Context& ctx, const std::string& worker, const std::string& id) {
  auto sl = u_.sliceRows.Slice(ctx, id);
  if (!sl) return false;
  // A slice in another state needs no worker. Slicing is accepted because the stored state can
  // outlast the ledger's entry.
  if (sl->state() != v1::SLICE_STATE_PENDING && sl->state() != v1::SLICE_STATE_SLICING) return false;
  // The ledger tests and records under one lock, so if another worker got the slice since the
  // caller looked, this one is refused.
  if (!work.adopt(id, worker, true, workNow(u_.clock))) return false;
  // A failed write is only logged: the ledger already names the holder, and that is what lets its
  // result in.
  if (auto saved = u_.sliceRows.SetSliceState(ctx, id, v1::SLICE_STATE_SLICING); !saved) {
    u_.log.error("work: record the slice as slicing", "slice", id, "error", saved.error());
  }
  u_.events.publishChange(v1::TOPIC_SLICES, id);
  u_.log.info("work: a worker holds a slice the server had forgotten; it is its", "worker", worker, "slice", id);
  return true;
}

void Agents::takeUpDerive(const base::Context& ctx, const std::string& worker, const std::string& id) {
  auto rev = u_.entries.Revision(ctx, id);
  // Held derives stay pending in the store, so taking one up changes only the ledger.
  if (!rev || rev->derive_state() != v1::DERIVE_STATE_PENDING) return;
  if (work.adopt(id, worker, false, workNow(u_.clock))) {
    u_.log.info("work: a worker holds a derive the server had forgotten; it is its", "worker", worker, "revision",
                 id);
  }
}

// ---- the hand-out: slicing and derive work to the least loaded workers

namespace {

// The most pieces a worker may hold, slices and derives together; lost ones count too.
constexpr int kWorkerLoad = 4;
// Bounds how many pending derives one pass reads; the rest wait for a later pass.
constexpr int kDerivesPerPass = 64;

// A limit in whole seconds, "15m0s".
std::string compact(int64_t ms) { return base::duration(std::chrono::seconds(ms / 1000)); }

v1::WorkFile workFile(std::string sha, std::string name) {
  v1::WorkFile f;
  // Built before the next line moves the hash away.
  f.set_url("/blobs/" + sha);
  f.set_sha256(std::move(sha));
  f.set_name(std::move(name));
  return f;
}

// The candidate with the smallest load, ties to the smaller name; none when all
// are full.
const std::string* choose(const std::map<std::string, int>& load) {
  const std::string* best = nullptr;
  int least = 0;
  // The map runs in name order and the comparison is strict, so loads a=2, b=1, c=1 give b. The
  // result points at a key of the map, which must outlive its use.
  for (const auto& [name, n] : load) {
    if (!best || n < least) best = &name, least = n;
  }
  if (!best || least >= kWorkerLoad) return nullptr;
  return best;
}

}  // namespace

// Puts slices of queued beds first, in queue order, then the others. Within one bed, and among
// beds not queued, the newest slice leads.
void Agents::slicesFirst(std::vector<v1::Slice>& slices, const std::vector<std::string>& queuedBeds) {
  std::map<std::string_view, size_t> first;
  for (size_t i = 0; i < queuedBeds.size(); i++) {
    // Keeps the first place of a bed queued more than once: B, A, B gives B place 0 and A place 1.
    // The keys are views into queuedBeds.
    if (!queuedBeds[i].empty()) first.try_emplace(queuedBeds[i], i);
  }
  auto pos = [&](const v1::Slice& sl) -> std::optional<size_t> {
    auto it = first.find(sl.bed_id());
    if (it == first.end()) return std::nullopt;
    return it->second;
  };
  std::stable_sort(slices.begin(), slices.end(), [&](const v1::Slice& a, const v1::Slice& b) {
    auto pa = pos(a), pb = pos(b);
    // When just one of the two has a queued bed, that one goes first whatever its age.
    if (pa.has_value() != pb.has_value()) return pa.has_value();
    if (pa && *pa != *pb) return *pa < *pb;
    return a.created_at() > b.created_at();
  });
}

void Agents::dropObsoleteSlices(const base::Context& ctx) {
  auto off = u_.sliceRows.OffBedSlices(ctx);
  if (!off) {
    u_.log.error("work: read slices off their beds", "error", off.error());
    return;
  }
  std::map<std::string, std::vector<std::string>> cancels;
  int dropped = 0;
  for (const auto& o : *off) {
    if (!u_.slices.obsolete(ctx, o.ID, o.BedID, o.BedGone)) continue;
    // A slice the store did not drop keeps its ledger entry, and its worker is not cancelled.
    if (!u_.sliceRows.DropSlice(ctx, o.ID)) continue;
    dropped++;
    // Gathered by worker, so that each gets one command naming all its dropped slices.
    if (auto w = dropWork(o.ID, workNow(u_.clock))) cancels[*w].push_back(o.ID);
    u_.events.publishChange(v1::TOPIC_SLICES, o.ID);
  }
  for (const auto& [worker, ids] : cancels) {
    v1::ConnectResponse cmd;
    for (const auto& id : ids) cmd.mutable_cancel_slices()->add_slice_ids(id);
    if (auto st = send(worker, std::move(cmd)); !st) {
      u_.log.warn("work: cancel slices", "worker", worker, "error", st.error());
    }
  }
  if (dropped > 0) u_.log.info("work: dropped slices of beds that moved on", "slices", dropped);
}

// Builds the full order for a worker. One missing revision or entry fails the whole slice, since a
// plate with an object left out would be wrong.
base::Result<v1::SliceWork> Agents::sliceWork(const base::Context& ctx, const v1::Slice& sl) {
  v1::SliceWork w;
  w.set_slice_id(sl.id());
  if (sl.has_settings()) *w.mutable_settings() = sl.settings();
  w.set_name(sl.name());
  std::map<std::string, std::vector<std::string>, std::less<>> uidsOf;
  // Uids are grouped by revision in instance order; the objects below draw from these groups.
  for (const auto& in : sl.instances()) uidsOf[in.revision_id()].push_back(in.uid());
  auto slots = filamentSlots(sl.has_settings() ? &sl.settings() : nullptr, sl.objects());
  for (auto& f : slots.filaments) *w.add_filaments() = std::move(f);
  for (int i = 0; i < sl.objects_size(); i++) {
    const auto& obj = sl.objects(i);
    auto rev = TARVO_TRY(u_.entries.Revision(ctx, obj.revision_id()));
    auto entry = TARVO_TRY(u_.entries.EntryRow(ctx, rev.entry_id()));
    v1::WorkFile file;
    // Parts a worker turns into a mesh are sliced from that mesh.
    if (mesh::Converted(entry.name())) {
      // The converted mesh is the revision's preview. Until that exists there is nothing to slice.
      if (rev.preview_sha256().empty()) {
        return base::fail(base::precondition(fmt::format("{} is still being read", names::Short(entry.name()))));
      }
      file = workFile(rev.preview_sha256(), names::Bare(entry.name()) + ".stl");
    } else {
      file = workFile(rev.sha256(), entry.name());
    }
    auto* o = w.add_objects();
    *o->mutable_file() = std::move(file);
    if (obj.has_rotation()) *o->mutable_rotation() = obj.rotation();
    o->set_engrave_choice(obj.engrave_choice());
    o->set_engrave_depth(obj.engrave_depth());
    o->set_supports(obj.supports());
    if (obj.has_support_paint()) *o->mutable_support_paint() = obj.support_paint();
    o->set_item_id(obj.item_id());
    if (obj.has_placement()) *o->mutable_placement() = obj.placement();
    *o->mutable_overrides() = obj.overrides();
    o->set_supports_only_marked(obj.supports_only_marked());
    o->set_engrave_text(obj.engrave_text());
    if (obj.has_engrave_place()) *o->mutable_engrave_place() = obj.engrave_place();
    *o->mutable_text_marks() = obj.text_marks();
    if (obj.has_version_line()) *o->mutable_version_line() = obj.version_line();
    if (obj.has_code_line()) *o->mutable_code_line() = obj.code_line();
    o->set_revision_id(rev.id());
    // The slot numbers are read by object index, so they must stay in the order of the slice's
    // objects.
    o->set_filament(slots.numbers[static_cast<size_t>(i)]);
    for (const auto& v : obj.volumes()) {
      auto* wv = o->add_volumes();
      wv->set_kind(v.kind());
      wv->set_name(v.name());
      *wv->mutable_settings() = v.settings();
      *wv->mutable_file() = workFile(v.mesh_sha256(), v.name() + ".stl");
    }
    auto& group = uidsOf[obj.revision_id()];
    // A count of zero or less means one copy.
    int copies = obj.copies() <= 0 ? 1 : obj.copies();
    for (int j = 0; j < copies; j++) {
      // One uid is added for each copy, so the list matches the copies by position: empty without
      // engraving, the object's own uid when set, otherwise the next of the group, or empty once
      // the group runs out.
      if (!obj.engrave()) {
        o->add_uids("");
      } else if (!obj.uid().empty()) {
        o->add_uids(obj.uid());
      } else {
        o->add_uids(j < static_cast<int>(group.size()) ? group[static_cast<size_t>(j)] : std::string());
      }
    }
    // Takes off the uids this object used, so the next object of the same revision goes on from
    // there. With u1, u2, u3 and two copies, this object gets u1 and u2 and the next starts at u3.
    if (static_cast<int>(group.size()) > copies) group.erase(group.begin(), group.begin() + copies);
  }
  return w;
}

void Agents::assignWork(const base::Context& ctx) {
  Agents& ag = *this;
  Slices& sl = u_.slices;
  // Comes first, so that slices nobody needs are neither handed out nor counted as load.
  dropObsoleteSlices(ctx);
  std::map<std::string, int> load;
  for (const auto& name : ag.workersTakingWork()) load[name] = 0;
  for (const auto& [w, n] : ag.workLoads()) {
    // Held work of a worker that takes none now is ignored, so that worker cannot be chosen.
    if (auto it = load.find(w); it != load.end()) it->second = n;
  }
  int64_t now = workNow(u_.clock);
  // Time counts from when a worker could begin the piece, not from the hand-out, so pieces queued
  // behind a long one do not fail with it.
  for (const auto& id : ag.overdueWork(now, sl.sliceLimitMs, true)) {
    v1::FinishSliceRequest req;
    req.set_slice_id(id);
    req.set_ok(false);
    req.set_error(hop::kSlicerWorker.says("did not finish it in {}", compact(sl.sliceLimitMs)));
    (void)u_.sliceRows.FinishSlice(ctx, req);  // one finished already stays as it is
    sl.sliceFinished(ctx, id);
    // Starts the time limit of the worker's next piece at the same moment the pass began.
    ag.dropWork(id, now);
    u_.events.publishChange(v1::TOPIC_SLICES, id);
  }
  // A derive that never ends would hold its revision for ever.
  for (const auto& id : ag.overdueWork(now, sl.deriveLimitMs, false)) {
    v1::FinishDeriveRequest req;
    req.set_revision_id(id);
    req.set_ok(false);
    req.set_error(hop::kSlicerWorker.says("did not finish it in {}", compact(sl.deriveLimitMs)));
    // If this write fails the derive stays pending, and once it leaves the ledger it can be handed
    // out again.
    if (auto saved = u_.entries.FinishDerive(ctx, req); !saved) {
      u_.log.error("work: record the derive as failed", "revision", id, "error", saved.error());
    }
    ag.dropWork(id, now);
    u_.events.publishChange(v1::TOPIC_TASKS, id);
    u_.events.publishChange(v1::TOPIC_LIBRARY);
  }
  // Comes after the overdue checks, so that late work is still ended when no worker takes new
  // work.
  if (load.empty()) return;
  // Work runs out above; none is handed out while a host update installs.
  auto hold = u_.work.holdForWork();
  // The lock stays owned until the pass returns, so it covers every hand-out below.
  if (!hold.owns_lock()) return;
  const v1::SliceState pendingState[] = {v1::SLICE_STATE_PENDING};
  auto pending = u_.sliceRows.SlicesInState(ctx, pendingState);
  if (!pending) {
    u_.log.error("work: read slices", "error", pending.error());
    return;
  }
  std::vector<std::string> queued;
  // If the queue cannot be read, the list stays empty and slices simply go newest first.
  if (auto q = u_.jobs.Queue(ctx)) {
    for (const auto& j : *q) queued.push_back(j.bed_id());
  }
  slicesFirst(*pending, queued);
  for (const auto& p : *pending) {
    const std::string* worker = choose(load);
    // All workers are full, so derives would find no place either and the pass ends.
    if (!worker) return;
    auto work = sliceWork(ctx, p);
    if (!work) {
      const base::Error& err = work.error();
      // An error with a code, or a missing row, would come back on each pass, so the slice is
      // failed with that text instead of waiting.
      if (!err.hasCode() && !base::is(err, store::ErrNotFound)) {
        // The store failed (busy, I/O): the slice waits for the next pass.
        u_.log.error("work: build slice work", "slice", p.id(), "error", err);
        continue;
      }
      v1::FinishSliceRequest req;
      req.set_slice_id(p.id());
      req.set_ok(false);
      req.set_error(err.text());
      if (auto saved = u_.sliceRows.FinishSlice(ctx, req); !saved) {
        u_.log.error("work: record the slice as failed", "slice", p.id(), "error", saved.error());
      }
      sl.sliceFinished(ctx, p.id());
      u_.events.publishChange(v1::TOPIC_SLICES, p.id());
      continue;
    }
    // Recorded before sending: a result that came back at once would be refused if the ledger did
    // not yet name the worker.
    ag.handWork(p.id(), *worker, true, workNow(u_.clock));
    if (auto saved = u_.sliceRows.SetSliceState(ctx, p.id(), v1::SLICE_STATE_SLICING); !saved) {
      u_.log.error("work: record the slice as slicing", "slice", p.id(), "error", saved.error());
    }
    v1::ConnectResponse cmd;
    *cmd.mutable_slice() = std::move(*work);
    // A failed send undoes both records, ledger first, and leaves the load as it was. The slice
    // waits for another pass.
    if (!ag.send(*worker, std::move(cmd))) {
      ag.dropWork(p.id(), workNow(u_.clock));
      if (auto saved = u_.sliceRows.RequeueSlice(ctx, p.id()); !saved) {
        u_.log.error("work: put the slice back", "slice", p.id(), "error", saved.error());
      }
      continue;
    }
    // Counted only once sent. A worker at 3 reaches 4 here and is passed over for the rest of this
    // pass.
    load[*worker]++;
    u_.events.publishChange(v1::TOPIC_SLICES, p.id());
  }
  auto derives = u_.entries.PendingDerives(ctx, kDerivesPerPass);
  if (!derives) {
    u_.log.error("work: read derives", "error", derives.error());
    return;
  }
  for (const auto& d : *derives) {
    // The store still lists a held derive as pending, so the ledger is what keeps it from being
    // handed out twice.
    if (ag.workHolder(d.RevisionID)) continue;
    const std::string* worker = choose(load);
    if (!worker) return;
    v1::ConnectResponse cmd;
    auto* dw = cmd.mutable_derive();
    dw->set_revision_id(d.RevisionID);
    *dw->mutable_file() = workFile(d.SHA256, d.Name);
    dw->set_kind(d.Kind);
    ag.handWork(d.RevisionID, *worker, false, workNow(u_.clock));
    if (!ag.send(*worker, std::move(cmd))) {
      // Dropping the ledger entry is enough, because the store never stopped listing the derive as
      // pending.
      ag.dropWork(d.RevisionID, workNow(u_.clock));
      continue;
    }
    u_.events.publishChange(v1::TOPIC_TASKS, d.RevisionID);
    load[*worker]++;
  }
}

}  // namespace tarvo::server
