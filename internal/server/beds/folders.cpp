/*
 * Serves the folder calls and writes down in the history of each set what a move did to it.
 * CreateFolder and RenameFolder pass the name through folderName before the store sees it. Move
 * and DeleteFolder have to look up where the beds are before they change the store, since
 * afterwards just the new place can be read. Both then hand the beds to keepSets, which records
 * the versions, and announce the change on the beds topic.
 */
#include "internal/server/beds/beds.h"

#include <fmt/format.h>

#include <map>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/server/folderservice.h"
#include "internal/store/beds.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// For the words of a version: 1 gives "a plate", 3 gives "3 plates".
std::string plates(int n) { return n == 1 ? std::string("a plate") : fmt::format("{} plates", n); }

}  // namespace

// White space inside the name stays: "  Old parts " becomes "Old parts". The dots are refused just
// as the whole name, so "v1..2" passes, while a slash is refused anywhere.
base::Result<std::string> folderName(std::string_view name) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = name.find_first_not_of(ws);
  if (b == std::string_view::npos) return base::fail(base::invalid("a folder needs a name"));
  auto e = name.find_last_not_of(ws);
  std::string kept(name.substr(b, e - b + 1));
  // Folder paths are written with these ("a/b", "..", "/" the top): a folder named so
  // could not be told from a path, and a move there would go elsewhere.
  if (kept == "." || kept == ".." || kept.find('/') != std::string::npos) {
    return base::fail(base::invalid(fmt::format(
        "{} cannot be a folder's name: folder paths are written with \".\", \"..\" and \"/\", so give a name without them",
        base::quote(kept))));
  }
  return kept;
}

// Counts per set the beds that came and went, then records one version per set in the order first
// met. Two beds from sets A and B now in C give C "added 2 plates", then A and B "moved a plate
// out" each.
void Beds::keepSets(const base::Context& ctx, const std::vector<std::string>& movedBeds,
              const std::vector<std::string>& formerSets) {
  std::vector<std::string> order;
  std::map<std::string, int> added, out;
  // Has to run before the counter of the same set goes up, since an entry in either map is what
  // marks a set as met.
  auto meet = [&](const std::string& g) {
    if (!added.contains(g) && !out.contains(g)) order.push_back(g);
  };
  for (size_t i = 0; i < movedBeds.size(); ++i) {
    auto g = u_.bedRows.GroupOf(ctx, movedBeds[i]);
    if (!g) {
      u_.log.error("beds: find the set of a bed moved", "bed", movedBeds[i], "error", g.error().text());
      // Without its present set the bed is skipped altogether, so its former set is not counted
      // either.
      continue;
    }
    meet(*g);
    added[*g]++;
    // formerSets may be shorter than movedBeds, even empty; the beds past its end count for their
    // present set alone.
    const std::string former = i < formerSets.size() ? formerSets[i] : std::string();
    if (!former.empty() && former != *g) {
      meet(former);
      out[former]++;
    }
  }
  for (const auto& g : order) {
    std::string words;
    auto versions = u_.bedRows.BedVersions(ctx, g);
    // A set with no version yet, or whose versions cannot be read, is recorded without words.
    if (versions && !versions->first.empty()) {
      // A set that both gained and lost beds speaks of the gain.
      if (added[g] == 0) {
        words = "moved " + plates(out[g]) + " out";
      } else {
        words = "added " + plates(added[g]);
      }
    }
    (void)record(ctx, g, 0, words);  // logs its own failure
  }
}

base::Result<connect::Response<v1::ListFoldersResponse>> folderService::ListFolders(
    const base::Context& ctx, const connect::Request<v1::ListFoldersRequest>&) {
  auto list = s->st().Folders(ctx);
  if (!list) return base::fail(connectErr(list.error()));
  connect::Response<v1::ListFoldersResponse> res;
  for (auto& f : *list) *res.msg.add_folders() = std::move(f);
  return res;
}

base::Result<connect::Response<v1::CreateFolderResponse>> folderService::CreateFolder(
    const base::Context& ctx, const connect::Request<v1::CreateFolderRequest>& req) {
  auto name = TARVO_TRY(folderName(req.msg.name()));
  auto f = s->st().CreateFolder(ctx, name, req.msg.parent_id());
  if (!f) return base::fail(connectErr(f.error()));
  // Announced once the store has the folder, and before the folder is moved into the answer, as
  // its id is read here.
  s->publishChange(v1::TOPIC_BEDS, f->id());
  connect::Response<v1::CreateFolderResponse> res;
  *res.msg.mutable_folder() = std::move(*f);
  return res;
}

base::Result<connect::Response<v1::RenameFolderResponse>> folderService::RenameFolder(
    const base::Context& ctx, const connect::Request<v1::RenameFolderRequest>& req) {
  auto name = TARVO_TRY(folderName(req.msg.name()));
  auto f = s->st().RenameFolder(ctx, req.msg.id(), name);
  if (!f) return base::fail(connectErr(f.error()));
  s->publishChange(v1::TOPIC_BEDS, f->id());
  connect::Response<v1::RenameFolderResponse> res;
  *res.msg.mutable_folder() = std::move(*f);
  return res;
}

base::Result<connect::Response<v1::MoveResponse>> folderService::Move(const base::Context& ctx,
                                                                      const connect::Request<v1::MoveRequest>& req) {
  const auto& m = req.msg;
  if (m.bed_ids_size() == 0 && m.folder_ids_size() == 0) {
    return base::fail(base::invalid("say which beds or folders to move"));
  }
  std::map<std::string, std::string> former;
  for (const auto& id : m.bed_ids()) {
    // A bed whose set cannot be found is left out and does not stop the move; the lookup below
    // then gives an empty string, which keepSets passes over.
    if (auto g = s->st().GroupOf(ctx, id)) former[id] = *g;
  }
  auto moved = s->st().MoveToFolder(ctx, m.to_folder_id(), {m.bed_ids().begin(), m.bed_ids().end()},
                                    {m.folder_ids().begin(), m.folder_ids().end()});
  if (!moved) {
    // A loop is the caller's mistake, so it goes back as an invalid request in the store's own
    // words.
    if (base::is(moved.error(), store::ErrFolderLoop)) {
      return base::fail(base::invalid(moved.error().text()));
    }
    return base::fail(connectErr(moved.error()));
  }
  std::vector<std::string> formerSets;
  // Built from the ids the store returned, not those asked for, so that both lists run side by
  // side as keepSets expects.
  for (const auto& id : *moved) formerSets.push_back(former[id]);
  s->beds().keepSets(ctx, *moved, formerSets);
  s->publishChange(v1::TOPIC_BEDS);
  connect::Response<v1::MoveResponse> res;
  for (const auto& id : *moved) res.msg.add_bed_ids(id);
  return res;
}

base::Result<connect::Response<v1::DeleteFolderResponse>> folderService::DeleteFolder(
    const base::Context& ctx, const connect::Request<v1::DeleteFolderRequest>& req) {
  // Read before the delete, as afterwards no bed is listed under this folder. Beds in folders
  // inside it are not gathered.
  auto spots = s->st().BedSpots(ctx);
  if (!spots) return base::fail(connectErr(spots.error()));
  std::vector<std::string> in;
  for (const auto& sp : *spots) {
    if (sp.FolderID == req.msg.id()) in.push_back(sp.ID);
  }
  if (auto st = s->st().DeleteFolder(ctx, req.msg.id()); !st) return base::fail(connectErr(st.error()));
  // No former sets are passed, so versions go just to the sets where the beds are now.
  s->beds().keepSets(ctx, in, {});
  s->publishChange(v1::TOPIC_BEDS);
  return connect::Response<v1::DeleteFolderResponse>();
}

}  // namespace tarvo::server
