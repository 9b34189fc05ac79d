// The beds that hold a part, and moving them onto the part's new revision from
// Onshape: each set is rewritten whole at the version it was read at, so a set
// changed by someone else meanwhile is never overwritten.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/codes.h"
#include "internal/engine/engine.h"
#include "internal/names/names.h"
#include "internal/server/library/library.h"
#include "internal/server/libraryservice.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/store/beds.h"
#include "internal/store/errors.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using base::invalid;
using base::precondition;

constexpr std::string_view kNotFollowable = " did not come from Onshape, or from a workspace or version tarvo can follow";

bool holds(const v1::Bed& b, std::string_view entryId) {
  return std::any_of(b.items().begin(), b.items().end(), [&](const v1::BedItem& it) { return it.entry_id() == entryId; });
}

// The store's filter narrows the beds, and holds checks the items again, so callers can count on
// at least one copy of the entry in each bed returned.
base::Result<std::vector<v1::Bed>> bedsOf(store::BedsArea& kept, const base::Context& ctx, std::string_view entryId) {
  store::BedFilter f;
  f.EntryID = std::string(entryId);
  auto beds = kept.Beds(ctx, f);
  if (!beds) return base::fail(connectErr(beds.error()));
  std::erase_if(*beds, [&](const v1::Bed& b) { return !holds(b, entryId); });
  return beds;
}

// Held or queued; beds in any other state, printing among them, are left out of bedsBehind and of
// the suggestions in ListPartBeds.
bool toPrint(const v1::Bed& b) { return b.state() == v1::BED_STATE_HELD || b.state() == v1::BED_STATE_QUEUED; }

}  // namespace

bool Library::followable(const v1::OnshapeRef& r) {
  return !r.document_id().empty() && !r.element_id().empty() && !r.part_id().empty() && !r.microversion().empty() &&
         (!r.workspace_id().empty() || !r.version_id().empty());
}

std::string Library::bedsNamed(const std::vector<v1::Bed>& beds) {
  std::vector<std::string> titles;
  for (const auto& b : beds) titles.push_back(b.title());
  return fmt::format("{}", fmt::join(titles, ", "));
}

// Checks that the part can be followed, works out which state to ask for, imports it, stores a
// fresh check and reads the entry again. The beds are not touched: callers pass the result to
// bedsBehind or moveBeds.
base::Result<Library::BroughtIn> Library::bringInNewState(const base::Context& ctx, const v1::Entry& e) {
  const v1::OnshapeRef& ref = e.latest().onshape();
  if (!followable(ref)) return base::fail(invalid(e.name() + std::string(kNotFollowable)));
  std::string title = names::Short(e.name());
  if (e.update().gone()) return base::fail(precondition(fmt::format("{}: {}", title, "it is gone from Onshape")));
  // The branch's state now, not the one the revision was taken at.
  v1::OnshapeRef want = ref;
  // An empty microversion is what makes importOnshape ask for the current one; left in, it would
  // import the old state again.
  want.clear_microversion();
  // A version does not change once made, so a part taken from one needs the id of a newer version,
  // which the last check must have found. A workspace part goes on with its branch as it is.
  if (want.workspace_id().empty()) {
    if (!e.update().changed() || e.update().version_id().empty()) {
      return base::fail(precondition(title + " has no newer version known: check it against Onshape first"));
    }
    want.set_version_id(e.update().version_id());
    want.set_version_name(e.update().version_name());
  }
  BroughtIn got;
  if (importState) {
    got = TARVO_TRY(importState(ctx, want));
  } else {
    auto add = TARVO_TRY(importOnshape(ctx, want));
    got = BroughtIn{std::move(add.Entry), std::move(add.Revision), add.Created};
  }
  auto& [entry, rev, created] = got;
  // Just the time is filled in, so the changed and gone marks of the last check are not carried
  // over. Failing to store it is only logged, because the import has succeeded by then.
  store::PartCheck fresh;
  fresh.Update.set_checked_at(u_.clock.nowMs());
  if (auto st = u_.entries.PutPartCheck(ctx, e.id(), fresh); !st) {
    u_.log.warn("parts: keep that a part was brought up to date", "part", e.name(), "error", st.error());
  }
  auto again = u_.entries.Entry(ctx, e.id());
  if (!again) return base::fail(connectErr(again.error()));
  u_.events.publishChange(v1::TOPIC_LIBRARY, e.id());
  return BroughtIn{std::move(*again), std::move(rev), created};
}

// Beds still to print with at least one copy older than rev. At revision 5, a held bed with copies
// at 4 and 5 stays, one with copies at 5 alone goes, and so does a printing bed with a copy at 4.
base::Result<std::vector<v1::Bed>> Library::bedsBehind(const base::Context& ctx, const v1::Entry& e,
                                                       const v1::Revision& rev) {
  auto beds = TARVO_TRY(bedsOf(u_.beds, ctx, e.id()));
  std::erase_if(beds, [&](const v1::Bed& b) {
    if (!toPrint(b)) return true;
    return std::none_of(b.items().begin(), b.items().end(), [&](const v1::BedItem& it) {
      return it.entry_id() == e.id() && it.revision_number() < rev.number();
    });
  });
  return beds;
}

// Puts the bed's copies of e onto rev, keeping their places where the engine finds no problem and
// rearranging just the others. The work is done on a copy, so on an error, or with nothing to
// move, bed is as it was.
base::Result<Library::MovedCopies> Library::moveBedItems(v1::Bed& bed, const v1::Entry& e, const v1::Revision& rev) {
  v1::Bed copy = bed;
  MovedCopies out;
  std::vector<std::string> moved;
  for (auto& it : *copy.mutable_items()) {
    // Compared by revision id, not by number, so a copy on a newer revision moves to rev too.
    if (it.entry_id() != e.id() || it.revision_id() == rev.id()) continue;
    it.set_revision_id(rev.id());
    it.set_revision_number(rev.number());
    // Paint is per triangle of the old mesh.
    it.clear_support_paint();
    moved.push_back(it.id());
  }
  if (moved.empty()) return out;
  out.copies = static_cast<int32_t>(moved.size());
  auto eng = u_.room.layoutEngine();
  if (!eng) return base::fail("the layout engine is not ready");
  auto plate = std::make_shared<engine::Bed>(u_.room.enginePlate(copy));
  auto checked = TARVO_TRY(eng->Check({plate}));
  std::vector<std::string> again;
  for (const auto& id : moved) {
    if (checked.Problems.contains(id)) again.push_back(id);
  }
  if (again.empty()) {
    bed = std::move(copy);
    return out;
  }
  std::string title = names::Short(e.name());
  engine::Set set;
  set.Beds.push_back(plate);
  auto laid = eng->Arrange(set, copy.id(), again, false, false);
  if (!laid) return base::fail(fmt::format("{} no longer fits where it was: {}", title, laid.error().text()));
  // Accepted only if the engine kept one bed with the same number of items: with five items in,
  // four out or a second bed is refused, as an item would be lost or leave its plate.
  if (laid->Set.Beds.size() != 1 || laid->Set.Beds[0]->Items.size() != static_cast<size_t>(copy.items_size())) {
    return base::fail(fmt::format("{} no longer fits on the plate with the others: arrange the bed by hand", title));
  }
  std::map<std::string, engine::Place> places;
  for (const auto& it : laid->Set.Beds[0]->Items) {
    if (it->Place) places[it->ID] = *it->Place;
  }
  for (auto& it : *copy.mutable_items()) {
    if (std::find(again.begin(), again.end(), it.id()) == again.end()) continue;
    auto p = places.find(it.id());
    if (p == places.end()) {
      return base::fail(fmt::format("{} no longer fits on the plate with the others: arrange the bed by hand", title));
    }
    auto* pl = it.mutable_placement();
    pl->set_x(p->second.X);
    pl->set_y(p->second.Y);
    pl->set_yaw_degrees(p->second.Yaw);
  }
  out.replaced = static_cast<int32_t>(again.size());
  bed = std::move(copy);
  return out;
}

// Moves the listed beds of one set and saves the set once. Trouble with a single bed goes into its
// record and the others go on; a returned error concerns the set as a whole.
base::Status Library::moveInSet(const base::Context& ctx, const v1::Entry& e, const v1::Revision& rev,
                                const std::string& setId, const std::vector<v1::BedMoved*>& records) {
  store::BedFilter f;
  f.GroupID = setId;
  auto beds = u_.beds.Beds(ctx, f);
  if (!beds) return base::fail(connectErr(beds.error()));
  if (beds->empty()) return base::fail(precondition("the beds are gone"));
  std::stable_sort(beds->begin(), beds->end(),
                   [](const v1::Bed& a, const v1::Bed& b) { return a.created_at() < b.created_at(); });
  // Read once from the oldest bed and sent back on saving, which lets the save be turned down if
  // the set has changed since.
  int32_t version = beds->front().version();
  std::vector<v1::BedMoved*> changed;
  for (auto* rec : records) {
    auto bed = std::find_if(beds->begin(), beds->end(), [&](const v1::Bed& b) { return b.id() == rec->bed_id(); });
    if (bed == beds->end()) {
      rec->set_error("it is not in the set it was read in");
      continue;
    }
    // Changes the bed inside beds, which is saved below. Should the same bed be listed twice, the
    // second record finds no copies left to move and says the revision is held already.
    auto got = moveBedItems(*bed, e, rev);
    if (!got) {
      rec->set_error(message(got.error()));
      continue;
    }
    rec->set_copies(got->copies);
    rec->set_replaced(got->replaced);
    if (got->copies == 0) {
      rec->set_error("it holds this revision already");
      continue;
    }
    changed.push_back(rec);
  }
  if (changed.empty()) return base::ok();
  // A bed being printed keeps its copies as they are, and so does its set.
  for (const auto& b : *beds) {
    // Only a printing bed that was itself changed stops the set; one without changed copies is
    // sent back as it was read.
    if (b.state() != v1::BED_STATE_PRINTING) continue;
    for (auto* rec : changed) {
      if (rec->bed_id() == b.id()) return base::fail(precondition(store::printing(b.title()).text()));
    }
  }
  v1::SaveSetsRequest req;
  auto* state = req.add_sets();
  state->set_group_id(setId);
  state->set_version(version);
  for (auto& b : *beds) *state->add_beds() = std::move(b);
  req.set_what(fmt::format("moved {} to its revision {} from Onshape", names::Short(e.name()), rev.number()));
  if (!saveSets) return base::fail(base::Error(base::Code::Internal, "library: beds cannot be saved yet"));
  auto saved = saveSets(ctx, req);
  if (!saved) return base::fail(saved.error());
  // Set after the save alone, so a record says moved only for what is stored.
  for (auto* rec : changed) rec->set_moved(true);
  return base::ok();
}

// Reads each bed to learn its set, then handles the sets one by one. An id that cannot be read
// fails the call before anything is written; later, a failing set leaves its error in its records
// and the next set still runs.
base::Result<std::vector<v1::BedMoved>> Library::moveBeds(const base::Context& ctx, const v1::Entry& e,
                                                          const v1::Revision& rev,
                                                          const std::vector<std::string>& bedIds) {
  std::vector<v1::BedMoved> records;
  std::vector<std::string> sets;
  std::vector<std::string> setOf;
  for (const auto& id : bedIds) {
    auto b = u_.beds.Bed(ctx, id);
    if (!b) return base::fail(connectErr(b.error()));
    v1::BedMoved rec;
    rec.set_bed_id(b->id());
    rec.set_title(b->title());
    records.push_back(std::move(rec));
    setOf.push_back(b->group_id());
    if (std::find(sets.begin(), sets.end(), b->group_id()) == sets.end()) sets.push_back(b->group_id());
  }
  for (const auto& set : sets) {
    // The pointers stay good because records has stopped growing by now.
    std::vector<v1::BedMoved*> mine;
    for (size_t i = 0; i < records.size(); ++i) {
      if (setOf[i] == set) mine.push_back(&records[i]);
    }
    base::Status st;
    // Aborted leads to a second try, in which moveInSet reads the set and its version again; any
    // other error, or a second Aborted, is final.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Each bed's outcome is the last attempt's.
      for (auto* r : mine) {
        r->set_moved(false);
        r->clear_error();
        r->set_copies(0);
        r->set_replaced(0);
      }
      st = moveInSet(ctx, e, rev, set, mine);
      if (st || st.error().code() != base::Code::Aborted) break;
    }
    if (!st) {
      for (auto* r : mine) {
        if (!r->moved() && r->error().empty()) r->set_error(message(st.error()));
      }
    }
  }
  return records;
}

base::Result<connect::Response<v1::ListPartBedsResponse>> libraryService::ListPartBeds(
    const base::Context& ctx, const connect::Request<v1::ListPartBedsRequest>& req) {
  auto e = s->st().Entry(ctx, req.msg.entry_id());
  if (!e) return base::fail(connectErr(e.error()));
  auto beds = TARVO_TRY(bedsOf(s->st(), ctx, e->id()));
  std::vector<std::string> ids;
  for (const auto& b : beds) ids.push_back(b.id());
  auto printed = s->st().LastPrinted(ctx, ids);
  if (!printed) return base::fail(connectErr(printed.error()));
  std::map<std::string, std::string> folders;
  if (auto all = s->st().Folders(ctx)) {
    for (const auto& f : *all) folders[f.id()] = f.name();
  }
  int32_t newest = e->has_latest() ? e->latest().number() : 0;
  connect::Response<v1::ListPartBedsResponse> res;
  for (const auto& b : beds) {
    auto* pb = res.msg.add_beds();
    pb->set_bed_id(b.id());
    pb->set_title(b.title());
    pb->set_updated_at(b.updated_at());
    pb->set_state(b.state());
    pb->set_queued(b.queued());
    pb->set_printed(b.printed());
    if (auto it = printed->find(b.id()); it != printed->end()) pb->set_last_printed_at(it->second);
    if (auto it = folders.find(b.folder_id()); it != folders.end()) pb->set_folder(it->second);
    for (const auto& it : b.items()) {
      if (it.entry_id() != e->id()) continue;
      // The oldest copy speaks for the bed: with copies at 5 and 3 and the newest at 5, it shows
      // revision 3, two copies, and is behind. Zero copies marks the first match, when there is no
      // number to compare with yet.
      if (pb->copies() == 0 || it.revision_number() < pb->revision_number()) {
        pb->set_revision_id(it.revision_id());
        pb->set_revision_number(it.revision_number());
      }
      pb->set_copies(pb->copies() + 1);
    }
    pb->set_behind(pb->revision_number() < newest);
    // A bed on the newest revision here is suggested as well when the last check found a change in
    // Onshape.
    pb->set_suggested(toPrint(b) && (pb->behind() || e->update().changed()));
  }
  return res;
}

base::Result<connect::Response<v1::UpdatePartResponse>> libraryService::UpdatePart(
    const base::Context& ctx, const connect::Request<v1::UpdatePartRequest>& req) {
  const auto& m = req.msg;
  auto e = s->st().Entry(ctx, m.entry_id());
  if (!e) return base::fail(connectErr(e.error()));
  // The named beds are checked before the import, so a wrong id fails the call with the library
  // unchanged.
  for (const auto& id : m.bed_ids()) {
    auto b = s->st().Bed(ctx, id);
    if (!b) return base::fail(connectErr(b.error()));
    if (!holds(*b, e->id())) return base::fail(invalid(b->title() + " does not hold " + names::Short(e->name())));
  }
  auto& lib = s->library();
  auto [entry, rev, created] = TARVO_TRY(lib.bringInNewState(ctx, *e));
  std::vector<std::string> ids(m.bed_ids().begin(), m.bed_ids().end());
  // Takes in beds whatever their state, unlike bedsBehind, and tests for a different revision, not
  // an older one.
  if (m.all()) {
    auto beds = TARVO_TRY(bedsOf(s->st(), ctx, e->id()));
    for (const auto& b : beds) {
      if (std::find(ids.begin(), ids.end(), b.id()) != ids.end()) continue;
      bool other = std::any_of(b.items().begin(), b.items().end(), [&, &rev = rev](const v1::BedItem& it) {
        return it.entry_id() == e->id() && it.revision_id() != rev.id();
      });
      if (other) ids.push_back(b.id());
    }
  }
  connect::Response<v1::UpdatePartResponse> res;
  if (!ids.empty()) {
    auto moved = TARVO_TRY(lib.moveBeds(ctx, entry, rev, ids));
    for (auto& r : moved) *res.msg.add_beds() = std::move(r);
  }
  *res.msg.mutable_entry() = std::move(entry);
  *res.msg.mutable_revision() = std::move(rev);
  res.msg.set_created(created);
  return res;
}

}  // namespace tarvo::server
