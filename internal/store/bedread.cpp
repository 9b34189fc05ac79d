// Reading beds whole: their rows, items, slices, tags, titles and print state.
//
// A listing reads each part of every bed in one statement for all the beds
// (rows, jobs, items, tags, slices) instead of a handful of statements per
// bed: a page of two thousand beds is then a few statements, not ten thousand.
#include <fmt/format.h>

#include <unordered_map>

#include "internal/addedby/addedby.h"
#include "internal/names/names.h"
#include "internal/store/beds.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {

void scanStoredItem(const Row& r, v1::BedItem& it);

namespace {

// Ids go into "IN (...)" lists in chunks of at most this many; shorter chunks
// are padded to a few fixed lengths so that the statement cache stays small.
constexpr size_t kChunk = 500;

size_t paddedLength(size_t n) {
  for (size_t len : {size_t(1), size_t(8), size_t(64), kChunk}) {
    if (n <= len) return len;
  }
  return kChunk;
}

// Calls each with every chunk of ids, padded by repeating its first id.
base::Status chunked(const std::vector<std::string>& ids,
                     const std::function<base::Status(const std::vector<std::string>&)>& each) {
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    std::vector<std::string> chunk(ids.begin() + static_cast<ptrdiff_t>(at),
                                   ids.begin() + static_cast<ptrdiff_t>(at + n));
    chunk.resize(paddedLength(n), chunk.front());
    TARVO_TRY(each(chunk));
  }
  return base::ok();
}

struct printState {
  int32_t queued = 0, active = 0, printed = 0, all = 0;
  int64_t latestStart = 0;
  int latestState = 0;
  int32_t printingVersion = 0;
};

void applyState(const printState& p, v1::Bed& b) {
  if (p.active > 0) {
    b.set_state(v1::BED_STATE_PRINTING);
    b.set_queued(p.queued);
    b.set_printed(p.printed);
  } else if (p.queued > 0) {
    b.set_state(v1::BED_STATE_QUEUED);
    b.set_queued(p.queued);
    b.set_printed(p.printed);
  } else if (p.all == 0) {
    b.set_state(v1::BED_STATE_HELD);
  } else {
    b.set_queued(0);
    b.set_printed(p.printed);
    if (p.latestStart == 0) {
      b.set_state(v1::BED_STATE_HELD);
    } else if (p.latestState == v1::JOB_STATE_SUCCEEDED) {
      b.set_state(v1::BED_STATE_PRINTED);
    } else {
      b.set_state(v1::BED_STATE_FAILED);
    }
  }
}

constexpr std::string_view kBedCols =
    "SELECT b.id, b.name, b.settings, b.target_printers, b.target_model, b.slice_id, b.stale, b.note, b.group_id, "
    "b.folder_id, b.created_at, b.updated_at, "
    "COALESCE((SELECT MAX(v.number) FROM bed_versions v WHERE v.group_id = b.group_id), 0) AS version, b.added_by "
    "FROM beds b ";

// The fields of a bed's row the queue judges from; a listing reads them with the rest.
void scanJudged(const Row& row, v1::Bed& b) {
  b.set_id(row.text("id"));
  b.set_name(row.text("name"));
  if (auto s = wire::fromStoreText<v1::SliceSettings>(row.text("settings"))) *b.mutable_settings() = std::move(*s);
  v1::Target* t = b.mutable_target();
  for (auto& p : printerIDs(row.text("target_printers"))) t->add_printer_ids(p);
  t->set_model(row.text("target_model"));
  t->set_any(t->printer_ids().empty() && t->model().empty());
  b.set_slice_id(row.text("slice_id"));
  b.set_stale(row.integer("stale") == 1);
  b.set_updated_at(row.integer("updated_at"));
}

}  // namespace

std::string bedTitle(const v1::Bed& bed) {
  if (!bed.name().empty()) return bed.name();
  if (bed.items().empty()) return "Empty bed";
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& it : bed.items()) {
    std::string s = names::Short(it.name());
    auto f = std::find_if(seen.begin(), seen.end(), [&](auto& p) { return p.first == s; });
    if (f == seen.end()) {
      seen.emplace_back(std::move(s), 1);
    } else {
      f->second++;
    }
  }
  std::string out;
  size_t shown = std::min<size_t>(seen.size(), 3);
  for (size_t i = 0; i < shown; i++) {
    if (i) out += ", ";
    out += seen[i].second > 1 ? fmt::format("{} \u00d7 {}", seen[i].second, seen[i].first) : seen[i].first;
  }
  if (seen.size() > 3) out += fmt::format(" and {} more", seen.size() - 3);
  return out;
}

base::Result<std::vector<v1::Bed>> BedsArea::Beds(const base::Context& ctx, const BedFilter& f) {
  std::vector<std::string> conds = {"b.deleted_at = 0"};
  std::vector<std::string> texts;  // argument texts that must outlive the statements
  texts.reserve(4 + f.Tags.size() + f.IDs.size() + f.GroupIDs.size());
  std::vector<Arg> args;
  if (!f.EntryID.empty()) {
    conds.push_back("b.id IN (SELECT bed_id FROM bed_items WHERE entry_id = ?)");
    args.emplace_back(f.EntryID);
  }
  auto [tagConds, tagArgs] = bedTags.carrying("b.id", f.Tags);
  for (size_t i = 0; i < tagConds.size(); i++) {
    conds.push_back(tagConds[i]);
    texts.push_back(tagArgs[i]);
    args.emplace_back(texts.back());
  }
  if (!f.AddedBy.empty()) {
    conds.push_back("b.added_by = ? COLLATE NOCASE");
    texts.push_back(addedby::Clean(f.AddedBy));
    args.emplace_back(texts.back());
  }
  if (!f.IDs.empty()) {
    conds.push_back("b.id IN (" + placeholders(f.IDs.size()) + ")");
    for (const auto& id : f.IDs) args.emplace_back(id);
  }
  std::vector<std::string> groupList = f.GroupIDs;
  if (!f.GroupID.empty()) groupList.push_back(f.GroupID);
  if (!groupList.empty()) {
    conds.push_back("b.group_id IN (" + placeholders(groupList.size()) + ")");
    for (const auto& g : groupList) args.emplace_back(g);
  }
  std::string where = "WHERE ";
  for (size_t i = 0; i < conds.size(); i++) where += (i ? " AND " : "") + conds[i];

  // 1. The rows, in the listing's order. Reading them in the listing's own
  // statement means a bed deleted meanwhile is simply not there: a listing
  // never fails because one of its beds went away.
  std::vector<v1::Bed> beds;
  TARVO_TRY(db_.query(
      ctx,
      std::string(kBedCols) + where +
          (groupList.empty() ? " ORDER BY b.created_at DESC, b.rowid DESC" : " ORDER BY b.created_at, b.rowid"),
      args, [&](const Row& row) {
        v1::Bed& b = beds.emplace_back();
        scanJudged(row, b);
        b.set_note(row.text("note"));
        b.set_group_id(row.text("group_id"));
        b.set_folder_id(row.text("folder_id"));
        b.set_created_at(row.integer("created_at"));
        b.set_version(static_cast<int32_t>(row.integer("version")));
        b.set_added_by(row.text("added_by"));
        return base::ok();
      }));
  if (beds.empty()) return beds;

  // 2. The print state of every listed bed, from its jobs (a canceled print
  // that never started counts for nothing). Each figure is a seek in the
  // indexes of a bed's jobs by state and by start, or its kept count of
  // successes, so that no ended print's row is read: a listing costs the beds
  // it lists, not their history.
  std::unordered_map<std::string, printState> states;
  TARVO_TRY(db_.query(ctx, std::string(hot::kBedStates.view()) + where, args, [&](const Row& row) {
    if (row.integer("any_job") == 0) return base::ok();
    printState& p = states[row.text("bed_id")];
    p.all = 1;
    p.queued = static_cast<int32_t>(row.integer("queued"));
    p.active = static_cast<int32_t>(row.integer("active"));
    p.printingVersion = static_cast<int32_t>(row.integer("printing_version"));
    p.printed = static_cast<int32_t>(row.integer("printed"));
    p.latestStart = row.integer("latest_start");
    p.latestState = static_cast<int>(row.integer("latest_state"));
    return base::ok();
  }));
  std::vector<v1::Bed> chosen;
  for (auto& b : beds) {
    auto it = states.find(b.id());
    applyState(it == states.end() ? printState{} : it->second, b);
    if (!f.States.empty() && std::find(f.States.begin(), f.States.end(), b.state()) == f.States.end()) continue;
    chosen.push_back(std::move(b));
    if (f.Limit > 0 && static_cast<int>(chosen.size()) >= f.Limit) break;
  }
  if (chosen.empty()) return chosen;
  std::unordered_map<std::string, v1::Bed*> byID;
  std::vector<std::string> ids, sliceIDs;
  for (auto& b : chosen) {
    byID[b.id()] = &b;
    ids.push_back(b.id());
    if (!b.slice_id().empty()) sliceIDs.push_back(b.slice_id());
  }

  // 3. Items, tags and slices of the chosen beds.
  TARVO_TRY(chunked(ids, [&](const std::vector<std::string>& chunk) -> base::Status {
    std::vector<Arg> a(chunk.begin(), chunk.end());
    TARVO_TRY(db_.query(
        ctx,
        "SELECT bi.id, bi.entry_id, bi.revision_id, bi.rotation, bi.engrave, bi.engrave_choice, bi.engrave_depth, "
        "bi.supports, bi.support_paint, bi.placed, bi.place_x, bi.place_y, bi.place_yaw, bi.color, bi.color_code, "
        "bi.carried, bi.supports_only_marked, bi.uid, bi.uid_custom, bi.engrave_text, bi.engrave_place, "
        "bi.text_marks, bi.version_mark, bi.code_mark, e.name, "
        "bi.bed_id, r.number, r.thumbnail_sha256, r.mesh, r.onshape, r.preview_sha256, r.sha256, e.kind, "
        "r.derive_state, r.derive_error, rr.state "
        "FROM bed_items bi JOIN entries e ON e.id = bi.entry_id JOIN revisions r ON r.id = bi.revision_id "
        "LEFT JOIN revision_registry rr ON rr.revision_id = bi.revision_id "
        "WHERE bi.bed_id IN (" +
            placeholders(chunk.size()) + ") ORDER BY bi.bed_id, bi.position",
        a, [&](const Row& row) {
          auto owner = byID.find(row.text("bed_id"));
          if (owner == byID.end()) return base::ok();
          v1::BedItem* it = owner->second->add_items();
          scanStoredItem(row, *it);
          it->set_revision_number(static_cast<int32_t>(row.integer("number")));
          it->set_thumbnail_sha256(row.text("thumbnail_sha256"));
          if (auto m = wire::fromStoreText<v1::MeshInfo>(row.text("mesh"))) *it->mutable_mesh() = std::move(*m);
          if (auto o = wire::fromStoreText<v1::OnshapeRef>(row.text("onshape"))) *it->mutable_onshape() = std::move(*o);
          std::string preview = row.text("preview_sha256");
          if (preview.empty() && row.integer("kind") == v1::FILE_KIND_STL) preview = row.text("sha256");
          it->set_preview_sha256(preview);
          it->set_derive_state(static_cast<v1::DeriveState>(row.integer("derive_state")));
          it->set_derive_error(row.text("derive_error"));
          if (!row.isNull("state")) {
            if (auto g = wire::fromStoreText<v1::PartRegistration>(row.text("state"))) {
              *it->mutable_registration() = std::move(*g);
            }
          }
          return base::ok();
        }));
    auto tags = TARVO_TRY(bedTags.of(ctx, db_, chunk));
    for (auto& [owner, list] : tags) {
      auto b = byID.find(owner);
      if (b == byID.end()) continue;
      // A padded chunk names a bed more than once; its tags are read once.
      for (auto& t : list) *b->second->add_tags() = std::move(t);
    }
    return base::ok();
  }));
  if (!sliceIDs.empty()) {
    std::unordered_map<std::string, std::vector<v1::Bed*>> bySlice;
    for (auto& b : chosen) {
      if (!b.slice_id().empty()) bySlice[b.slice_id()].push_back(&b);
    }
    // An unreadable slice leaves the bed's slice fields unset.
    (void)chunked(sliceIDs, [&](const std::vector<std::string>& chunk) -> base::Status {
      std::vector<Arg> a(chunk.begin(), chunk.end());
      return db_.query(ctx,
                       "SELECT id, state, error, summary FROM slices WHERE id IN (" + placeholders(chunk.size()) + ")",
                       a, [&](const Row& row) {
                         auto it = bySlice.find(row.text("id"));
                         if (it == bySlice.end()) return base::ok();
                         for (v1::Bed* b : it->second) {
                           b->set_slice_state(static_cast<v1::SliceState>(row.integer("state")));
                           b->set_slice_error(row.text("error"));
                           if (auto s = wire::fromStoreText<v1::SliceSummary>(row.text("summary"))) {
                             *b->mutable_summary() = std::move(*s);
                           }
                         }
                         bySlice.erase(it);
                         return base::ok();
                       });
    });
  }

  // 4. Titles, and for printing beds the version their print was sent as.
  for (auto& b : chosen) {
    b.set_title(bedTitle(b));
    if (b.state() != v1::BED_STATE_PRINTING) continue;
    int32_t v = states[b.id()].printingVersion;
    b.set_printing_version(v);
    if (v > 0) {
      auto changed = TARVO_TRY(ChangedSince(ctx, b.group_id(), b.id(), v));
      b.set_printing_earlier(changed);
    }
  }
  return chosen;
}

base::Result<v1::Bed> BedsArea::Bed(const base::Context& ctx, std::string_view id) {
  BedFilter f;
  f.IDs = {std::string(id)};
  auto beds = TARVO_TRY(Beds(ctx, f));
  if (beds.empty()) return base::fail(ErrNotFound);
  return std::move(beds.front());
}

base::Result<std::map<std::string, std::string, std::less<>>> BedsArea::BedTitles(const base::Context& ctx,
                                                                                  const std::vector<std::string>& ids) {
  // One statement a chunk: each bed's name, and its items' names only where the
  // title is made of them, joined as the whole read joins them so that the title
  // is the same.
  std::map<std::string, v1::Bed, std::less<>> named;
  if (!ids.empty()) {
    TARVO_TRY(chunked(ids, [&](const std::vector<std::string>& chunk) -> base::Status {
      std::vector<Arg> a(chunk.begin(), chunk.end());
      return db_.query(ctx,
                       "SELECT b.id, b.name, e.name AS item FROM beds b "
                       "LEFT JOIN (bed_items bi JOIN entries e ON e.id = bi.entry_id "
                       "JOIN revisions r ON r.id = bi.revision_id) ON bi.bed_id = b.id AND b.name = '' "
                       "WHERE b.deleted_at = 0 AND b.id IN (" +
                           placeholders(chunk.size()) + ") ORDER BY b.id, bi.position",
                       a, [&](const Row& row) {
                         auto [b, fresh] = named.try_emplace(row.text("id"));
                         if (fresh) b->second.set_name(row.text("name"));
                         if (!row.isNull("item")) b->second.add_items()->set_name(row.text("item"));
                         return base::ok();
                       });
    }));
  }
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [id, b] : named) out.emplace(id, bedTitle(b));
  return out;
}

base::Result<std::vector<v1::Bed>> BedsArea::BedsToJudge(const base::Context& ctx,
                                                         const std::vector<std::string>& ids) {
  std::vector<v1::Bed> out;
  if (ids.empty()) return out;
  // Items are joined as the whole read joins them, so that their number and the
  // title are the same.
  TARVO_TRY(chunked(ids, [&](const std::vector<std::string>& chunk) -> base::Status {
    std::vector<Arg> a(chunk.begin(), chunk.end());
    return db_.query(ctx,
                     "SELECT b.id, b.name, b.settings, b.target_printers, b.target_model, b.slice_id, b.stale, "
                     "b.updated_at, e.name AS item FROM beds b "
                     "LEFT JOIN (bed_items bi JOIN entries e ON e.id = bi.entry_id "
                     "JOIN revisions r ON r.id = bi.revision_id) ON bi.bed_id = b.id "
                     "WHERE b.deleted_at = 0 AND b.id IN (" +
                         placeholders(chunk.size()) + ") ORDER BY b.id, bi.position",
                     a, [&](const Row& row) {
                       if (out.empty() || out.back().id() != row.text("id")) scanJudged(row, out.emplace_back());
                       if (!row.isNull("item")) out.back().add_items()->set_name(row.text("item"));
                       return base::ok();
                     });
  }));
  for (auto& b : out) b.set_title(bedTitle(b));
  return out;
}

base::Result<std::vector<std::string>> BedsArea::BedIDsStarting(const base::Context& ctx, std::string_view prefix) {
  return idsStarting(db_, ctx, "beds", "deleted_at = 0", "created_at DESC, rowid DESC", prefix);
}

base::Result<std::string> BedsArea::CopyBed(const base::Context& ctx, std::string_view id) {
  auto read = Bed(ctx, id);
  // A deleted bed keeps its row, so a copy of one deleted a moment before is told
  // from an id that never named a bed.
  if (!read && base::is(read.error(), ErrNotFound)) {
    bool deleted = false;
    auto row = db_.queryRow(ctx, "SELECT deleted_at FROM beds WHERE id = ?", {id},
                            [&](const Row& r) { deleted = r.integer("deleted_at") != 0; });
    if (!row && !base::is(row.error(), ErrNotFound)) return base::fail(row.error());
    if (!deleted) return base::fail(missing(fmt::format("no bed {}", id)));
    return base::fail(missing(fmt::format("bed {} was deleted, so there is nothing to copy: going back to a version of "
                                          "its set from before the delete brings it back",
                                          id)));
  }
  if (!read) return base::fail(read.error());
  const v1::Bed& b = *read;
  NewBed nb;
  nb.Name = b.name();
  nb.Note = b.note();
  if (b.has_settings()) nb.Settings = b.settings();
  nb.Target = b.target();
  nb.FolderID = b.folder_id();
  nb.Tags.assign(b.tags().begin(), b.tags().end());
  for (const auto& it : b.items()) nb.Items.push_back(newItemOf(it));
  return CreateBed(ctx, nb);
}

base::Result<std::vector<v1::Job>> BedsArea::JobsForBed(const base::Context& ctx, std::string_view id) {
  auto js = TARVO_TRY(readJobs(ctx, db_,
                               "WHERE j.bed_id = ? AND NOT (j.state = ? AND j.started_at = 0) "
                               "ORDER BY j.started_at = 0 DESC, j.started_at DESC, j.position",
                               {id, v1::JOB_STATE_CANCELED}));
  std::vector<v1::Job> out;
  for (auto& a : js) out.push_back(std::move(a.Job));
  return out;
}

}  // namespace tarvo::store
