// Queueing beds and whole folder trees: every bed is checked before any job is
// written, and the jobs of one call are written together or not at all.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/codes.h"
#include "internal/natural/natural.h"
#include "internal/server/beds/beds.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/folderservice.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Counts copies times beds, not beds alone: 25 beds at 2 copies make 50 and pass, 26 beds at 2
// copies make 52 and are refused.
constexpr int kAtOnce = 50;

using base::precondition;
using base::invalid;

// Presence is compared before value, because an unset brim also reads as false: unset and an
// explicit "off" must count as different.
bool sameBrim(const v1::SliceSettings& a, const v1::SliceSettings& b) {
  if (a.has_brim() != b.has_brim()) return false;
  if (a.has_brim() && a.brim() != b.brim()) return false;
  return a.brim_from_mm() == b.brim_from_mm();
}

}  // namespace

// Works in passes: load and check every bed, build the requests, store them, then group the made
// jobs by bed. The checks can mark a bed stale in the store, so a refused call writes no jobs but
// may still leave such a mark.
base::Result<std::vector<v1::Job>> Beds::queueBeds(const base::Context& ctx, const std::vector<std::string>& bedIDs,
                                                     int count, bool ready, bool front) {
  if (count < 1) count = 1;
  // The first test also catches a large count with no beds, where the product is 0. Widening to 64
  // bits before multiplying keeps the product from overflowing an int.
  if (count > kAtOnce || static_cast<int64_t>(count) * static_cast<int64_t>(bedIDs.size()) > kAtOnce) {
    return base::fail(invalid(fmt::format("at most {} at once", kAtOnce)));
  }
  std::vector<v1::Bed> beds;
  for (const auto& id : bedIDs) {
    auto b = u_.bedRows.Bed(ctx, id);
    if (!b) return base::fail(connectErr(b.error()));
    TARVO_TRY(queueable(ctx, *b));
    beds.push_back(std::move(*b));
  }
  // For the front of the queue, beds A, B, C are handed over as C, B, A. The loop over the made
  // jobs undoes this, so the caller still gets A's jobs first.
  if (front) std::reverse(beds.begin(), beds.end());
  std::vector<store::NewJob> jobs;
  for (const auto& b : beds) {
    store::NewJob nj;
    nj.BedID = b.id();
    nj.Name = b.title();
    nj.Count = count;
    nj.Later = !ready;
    nj.Front = front;
    jobs.push_back(std::move(nj));
  }
  // One transaction: a failure half-way leaves no bed queued.
  auto made = u_.jobs.EnqueueAll(ctx, jobs);
  if (!made) return base::fail(connectErr(made.error()));
  std::vector<v1::Job> out;
  for (size_t i = 0; i < beds.size(); i++) {
    // Relies on the store returning exactly count jobs for each bed, in the order of the requests:
    // with count 3, the bed at index 2 owns jobs 6 to 8.
    auto first = made->begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(count));
    std::vector<v1::Job> mine(first, first + count);
    // Inserting each group at the start turns C, B, A back into A, B, C, while the copies of one
    // bed keep their own order.
    out.insert(front ? out.begin() : out.end(), mine.begin(), mine.end());
  }
  // Sent only once the jobs are stored, so a call that fails earlier announces nothing here.
  for (const auto& b : beds) u_.events.bedsChanged(b.id());
  return out;
}

// Compares the brim the slice was made with against the brim the room would use for this bed now,
// and marks the bed stale if they differ. Beds without a current slice or without items need no
// such check.
base::Status Beds::sliceForDefaults(const base::Context& ctx, v1::Bed& bed) {
  if (bed.stale() || bed.slice_id().empty() || bed.items_size() == 0) return {};
  auto sl = u_.sliceRows.Slice(ctx, bed.slice_id());
  // An unreadable slice is not reported here. For a bed that is not spread, sliceReady reads the
  // same row next and returns the error.
  if (!sl) return {};
  if (sameBrim(sl->settings(), u_.room.printsWith(bed.has_settings() ? &bed.settings() : nullptr))) return {};
  if (auto st = u_.bedRows.MarkBedStale(ctx, bed.id()); !st) return base::fail(connectErr(st.error()));
  // The copy in memory must follow the store: sliceReady runs next on this same object and would
  // otherwise judge the outdated slice.
  bed.set_stale(true);
  return {};
}

// The order matters: sliceForDefaults may set the stale flag that sliceReady reads, which is why
// the bed is taken by mutable reference.
base::Status Beds::queueable(const base::Context& ctx, v1::Bed& bed) {
  if (bed.items_size() == 0) return base::fail(precondition(bed.title() + " is empty"));
  TARVO_TRY(u_.slices.sliceBeforeUids(ctx, bed));
  TARVO_TRY(sliceForDefaults(ctx, bed));
  TARVO_TRY(sliceReady(ctx, bed));
  return checkTarget(bed.has_target() ? &bed.target() : nullptr, bed.has_settings() ? bed.settings().model() : "");
}

// Gathers a reason in words. An empty reason or "slicing" lets the bed through, so a bed may be
// queued before its slice is finished; a failed slice stops it.
base::Status Beds::sliceReady(const base::Context& ctx, const v1::Bed& bed) {
  std::string words;
  if (u_.bedSettings.spread(bed.target())) {
    auto variants = u_.slices.variantsOf(ctx, bed);
    if (!variants) return base::fail(connectErr(variants.error()));
    words = anyReady(&bed, *variants);
  } else {
    std::optional<v1::Slice> sl;
    // The slice of a stale bed is not even read: its state no longer matters, since the bed counts
    // as slicing.
    if (!bed.slice_id().empty() && !bed.stale()) {
      auto r = u_.sliceRows.Slice(ctx, bed.slice_id());
      if (!r) return base::fail(connectErr(r.error()));
      sl = std::move(*r);
    }
    if (bed.items_size() == 0) {
      words = "its bed is empty";
    } else if (bed.stale() || !sl || sl->state() == v1::SLICE_STATE_PENDING ||
               sl->state() == v1::SLICE_STATE_SLICING) {
      words = "slicing";
    } else if (sl->state() == v1::SLICE_STATE_FAILED) {
      words = "its slice failed: " + sl->error();
    }
  }
  // This compares the exact text, so "slicing" must stay the same here, in the branch above and in
  // what anyReady returns.
  if (words.empty() || words == "slicing") return {};
  return base::fail(precondition(bed.title() + " cannot be queued yet: " + words));
}

// Named printers take precedence: when the target lists some, its own model is not looked at. A
// missing target or an empty model leaves nothing to compare.
base::Status Beds::checkTarget(const v1::Target* target, std::string_view model) const {
  if (!target || target->any()) return {};
  if (target->printer_ids_size() > 0) {
    auto known = u_.bedSettings.knownPrinters(*target);
    if (known.empty()) {
      return base::fail(precondition("none of the printers it prints on is in tarvo any more: choose where it prints"));
    }
    if (!model.empty()) {
      for (const auto& p : known) {
        // One printer of another model is enough to refuse the bed; a printer whose model is empty
        // is passed over.
        if (!p.model().empty() && p.model() != model) {
          return base::fail(
              precondition(fmt::format("the bed is sliced for a {}, and {} is a {}", model, p.name(), p.model())));
        }
      }
    }
    return {};
  }
  if (model.empty() || model == target->model()) return {};
  return base::fail(precondition(fmt::format("the bed is sliced for a {}, not a {}", model, target->model())));
}

// An empty string means the bed can be queued, other text says why not. The state is tested first,
// so a queued or printing bed never reaches queueable, which can mark beds stale.
base::Result<std::string> Beds::leftOut(const base::Context& ctx, v1::Bed& bed) {
  switch (bed.state()) {
    case v1::BED_STATE_QUEUED:
      return std::string("it is queued already");
    case v1::BED_STATE_PRINTING:
      return std::string("it is printing");
    case v1::BED_STATE_PRINTED:
      return std::string("it has printed already");
    case v1::BED_STATE_FAILED:
      return std::string("its last print failed");
    default:
      break;
  }
  auto st = queueable(ctx, bed);
  if (st) return std::string();
  // Only a failed precondition is a reason to skip one bed; any other error ends the whole call.
  if (st.error().code() != base::Code::FailedPrecondition) return base::fail(st.error());
  std::string why = message(st.error());
  // The title is cut because the reason is returned beside it: "Lid is empty" becomes "it is
  // empty". Messages that do not start with the title stay whole.
  if (why.starts_with(bed.title() + " ")) {
    why = why.substr(bed.title().size() + 1);
    if (why.starts_with("is ") || why.starts_with("cannot ")) why = "it " + why;
  }
  return why;
}

base::Result<std::vector<v1::Bed>> Beds::foldersBeds(const base::Context& ctx, std::string_view folderID) {
  auto folders = u_.folders.Folders(ctx);
  if (!folders) return base::fail(connectErr(folders.error()));
  std::map<std::string, std::vector<const v1::Folder*>, std::less<>> children;
  bool known = false;
  for (const auto& f : *folders) {
    // These pointers lead into *folders, which must stay unchanged until the walk is over.
    children[f.parent_id()].push_back(&f);
    if (f.id() == folderID) known = true;
  }
  // Without this test an unknown id would look like a folder with no beds.
  if (!known) return base::fail(base::notFound("no such folder"));
  auto spots = u_.folders.BedSpots(ctx);
  if (!spots) return base::fail(connectErr(spots.error()));
  std::map<std::string, std::vector<std::string>, std::less<>> bedsIn;
  for (const auto& sp : *spots) bedsIn[sp.FolderID].push_back(sp.ID);

  std::vector<v1::Bed> out;
  std::set<std::string, std::less<>> visited;
  // Depth first; each folder once, so a loop in the store cannot run for ever.
  std::function<base::Status(std::string_view)> walk = [&](std::string_view id) -> base::Status {
    if (!visited.insert(std::string(id)).second) return {};
    struct Entry {
      std::string name;
      std::optional<v1::Bed> bed;
      std::string folder;
    };
    std::vector<Entry> list;
    if (auto it = bedsIn.find(id); it != bedsIn.end()) {
      for (const auto& b : it->second) {
        auto bed = u_.bedRows.Bed(ctx, b);
        if (!bed) return base::fail(connectErr(bed.error()));
        // Braced initializers run left to right, so the title is copied before the bed is moved
        // from.
        list.push_back(Entry{bed->title(), std::move(*bed), {}});
      }
    }
    if (auto it = children.find(id); it != children.end()) {
      for (const auto* f : it->second) list.push_back(Entry{f->name(), std::nullopt, f->id()});
    }
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
      int c = natural::Compare(a.name, b.name);
      if (c != 0) return c < 0;
      return !a.bed && b.bed;  // a folder before a bed of the same name
    });
    for (auto& e : list) {
      if (e.bed) {
        out.push_back(std::move(*e.bed));
      } else {
        TARVO_TRY(walk(e.folder));
      }
    }
    return {};
  };
  TARVO_TRY(walk(folderID));
  return out;
}

// Sorts the folder's beds into those to queue and those to skip with a reason. queueBeds then
// loads and checks the chosen ones again, and if it fails, the call returns that error without the
// skipped list.
base::Result<connect::Response<v1::QueueFolderResponse>> folderService::QueueFolder(
    const base::Context& ctx, const connect::Request<v1::QueueFolderRequest>& req) {
  const auto& q = req.msg;
  if (q.folder_id().empty()) {
    return base::fail(invalid("say which folder to queue: the top, the Beds page, is not a folder"));
  }
  Beds& sl = s->beds();
  auto beds = TARVO_TRY(sl.foldersBeds(ctx, q.folder_id()));
  v1::QueueFolderResponse out;
  std::vector<std::string> queue;
  for (auto& b : beds) {
    auto why = TARVO_TRY(sl.leftOut(ctx, b));
    if (why.empty()) {
      queue.push_back(b.id());
      continue;
    }
    auto* sk = out.add_skipped();
    sk->set_bed_id(b.id());
    sk->set_reason(why);
    sk->set_title(b.title());
  }
  // When every bed is skipped the call still succeeds, with reasons and no jobs.
  if (!queue.empty()) {
    int count = q.count() <= 0 ? 1 : q.count();
    int64_t total = static_cast<int64_t>(count) * static_cast<int64_t>(queue.size());
    // The same limit as in queueBeds, tested first so the message can give the numbers: 20 beds at
    // 3 copies are refused as 60 prints.
    if (total > kAtOnce) {
      return base::fail(invalid(fmt::format(
          "{} beds can be queued, {} print of each is {} prints, and at most {} can be queued at once: queue the "
          "folders inside it, or its beds, a few at a time",
          queue.size(), count, total, kAtOnce)));
    }
    auto jobs = TARVO_TRY(sl.queueBeds(ctx, queue, count, !q.later(), q.front()));
    for (auto& j : jobs) *out.add_jobs() = std::move(j);
  }
  return connect::Response<v1::QueueFolderResponse>(std::move(out));
}

}  // namespace tarvo::server
