// Bed folders: a tree of folders holding beds; the top is the empty id.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {
namespace {

// Ends in a space because callers append their own WHERE clause. scanFolder reads these columns by
// name, so the two change together.
constexpr std::string_view kFolderCols = "SELECT id, name, parent_id, created_at, updated_at FROM bed_folders ";
// foldersAbove fails when it holds more than this many folders and has yet another to look at, so
// a chain of 1001 passes and one of 1002 does not.
constexpr size_t kMaxDepth = 1000;

v1::Folder scanFolder(const Row& row) {
  v1::Folder f;
  f.set_id(row.text("id"));
  f.set_name(row.text("name"));
  f.set_parent_id(row.text("parent_id"));
  f.set_created_at(row.integer("created_at"));
  f.set_updated_at(row.integer("updated_at"));
  return f;
}

// The parent of a live folder; ErrNotFound when there is no live folder of that id.
base::Result<std::string> parentOf(const base::Context& ctx, Queryer& q, std::string_view id) {
  std::string parent;
  TARVO_TRY(q.queryRow(ctx, "SELECT parent_id FROM bed_folders WHERE id = ? AND deleted_at = 0", {id},
                       [&](const Row& row) { parent = row.text("parent_id"); }));
  return parent;
}

}  // namespace

// The text names the id, and the error still counts as ErrNotFound for is().
base::Error noFolder(std::string_view id) { return missing(fmt::format("no folder {}", id)); }

// The empty id is the top, which has no row and passes without a query. A deleted folder is
// refused like one that was never there, because parentOf looks at live rows only.
base::Status folderExists(const base::Context& ctx, Queryer& q, std::string_view id) {
  if (id.empty()) return base::ok();
  auto p = parentOf(ctx, q, id);
  if (!p) return base::fail(base::is(p.error(), ErrNotFound) ? noFolder(id) : p.error());
  return base::ok();
}

// An id without a live folder updates no row and still returns ok, so callers can pass a parent
// they have read without checking it first. The top has no row and is skipped.
base::Status touchFolder(const base::Context& ctx, Queryer& q, std::string_view id, int64_t at) {
  if (id.empty()) return base::ok();
  TARVO_TRY(q.exec(ctx, "UPDATE bed_folders SET updated_at = ? WHERE id = ? AND deleted_at = 0", {at, id}));
  return base::ok();
}

// Follows parent_id upwards until the top. The result holds id itself as well, which is how
// MoveToFolder catches a folder moved into itself; the empty id gives an empty set.
base::Result<std::set<std::string>> foldersAbove(const base::Context& ctx, Queryer& q, std::string_view id) {
  std::set<std::string> out;
  std::string cur(id);
  while (!cur.empty()) {
    // Meeting a folder twice means the parents form a loop, and without this check the walk would
    // not end.
    if (out.contains(cur) || out.size() > kMaxDepth) return base::failf("store: folder {} is inside itself", cur);
    out.insert(cur);
    auto p = parentOf(ctx, q, cur);
    if (!p) {
      // A parent without a live row ends the walk as the top does, and its id stays in the set.
      if (base::is(p.error(), ErrNotFound)) break;
      return base::fail(p.error());
    }
    cur = std::move(*p);
  }
  return out;
}

base::Result<std::vector<v1::Folder>> FoldersArea::Folders(const base::Context& ctx) {
  std::vector<v1::Folder> out;
  // rowid settles the order of folders created at the same time.
  TARVO_TRY(db_.query(ctx, std::string(kFolderCols) + "WHERE deleted_at = 0 ORDER BY created_at, rowid", {},
                      [&](const Row& row) {
                        out.push_back(scanFolder(row));
                        return base::ok();
                      }));
  return out;
}

base::Result<v1::Folder> FoldersArea::Folder(const base::Context& ctx, std::string_view id) {
  v1::Folder f;
  auto r = db_.queryRow(ctx, std::string(kFolderCols) + "WHERE id = ? AND deleted_at = 0", {id},
                        [&](const Row& row) { f = scanFolder(row); });
  if (!r) return base::fail(base::is(r.error(), ErrNotFound) ? noFolder(id) : r.error());
  return f;
}

base::Result<v1::Folder> FoldersArea::CreateFolder(const base::Context& ctx, std::string_view name,
                                             std::string_view parent) {
  std::string id = uid::ID();
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    // Checked inside the transaction that inserts, so that the parent cannot be deleted between
    // the check and the insert.
    TARVO_TRY(folderExists(ctx, t, parent));
    int64_t now = Now();
    TARVO_TRY(t.exec(ctx,
                     "INSERT INTO bed_folders (id, name, parent_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                     {id, base::trim(name), parent, now, now}));
    return touchFolder(ctx, t, parent, now);
  }));
  return Folder(ctx, id);
}

base::Result<v1::Folder> FoldersArea::RenameFolder(const base::Context& ctx, std::string_view id, std::string_view name) {
  auto r = TARVO_TRY(db_.exec(ctx, "UPDATE bed_folders SET name = ?, updated_at = ? WHERE id = ? AND deleted_at = 0",
                              {base::trim(name), Now(), id}));
  // A rename to the name the folder already has still matches its row, so zero rows means that no
  // live folder has this id.
  if (r.rowsAffected == 0) return base::fail(noFolder(id));
  return Folder(ctx, id);
}

// Checks every id before the first write, then moves what is not in the target yet. Returns only
// the beds that moved, in the order given and without duplicates; moved folders are not reported.
base::Result<std::vector<std::string>> FoldersArea::MoveToFolder(const base::Context& ctx, std::string_view target,
                                                           const std::vector<std::string>& bedIDs,
                                                           const std::vector<std::string>& folderIDs) {
  std::vector<std::string> moved;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    moved.clear();
    TARVO_TRY(folderExists(ctx, t, target));
    // Read once, before the moves. It stays true while they run, because a folder in this set is
    // refused below and so none of the target's ancestors changes its parent.
    auto above = TARVO_TRY(foldersAbove(ctx, t, target));
    struct leaving {
      std::string id, from;
    };
    std::vector<leaving> folders, beds;
    std::set<std::string> met;
    for (const auto& f : folderIDs) {
      if (!met.insert(f).second) continue;
      auto p = parentOf(ctx, t, f);
      if (!p) return base::fail(base::is(p.error(), ErrNotFound) ? noFolder(f) : p.error());
      if (above.contains(f)) return base::fail(ErrFolderLoop);
      // A folder already in the target is left out, so its time does not change.
      if (*p != target) folders.push_back({f, *p});
    }
    met.clear();
    for (const auto& b : bedIDs) {
      if (!met.insert(b).second) continue;
      std::string from;
      auto q = t.queryRow(ctx, "SELECT folder_id FROM beds WHERE id = ? AND deleted_at = 0", {b},
                          [&](const Row& row) { from = row.text("folder_id"); });
      if (!q) return base::fail(base::is(q.error(), ErrNotFound) ? missing("no bed " + b) : q.error());
      if (from != target) beds.push_back({b, from});
    }
    // Nothing changes place, so not even the target is touched.
    if (folders.empty() && beds.empty()) return base::ok();
    int64_t now = Now();
    // A set, so that a folder several things leave is touched once. The target is in it from the
    // start.
    std::set<std::string> touched{std::string(target)};
    for (const auto& b : beds) {
      // The bed's own updated_at stays as it is: a move changes the folders, not the bed.
      TARVO_TRY(t.exec(ctx, "UPDATE beds SET folder_id = ? WHERE id = ?", {target, b.id}));
      moved.push_back(b.id);
      touched.insert(b.from);
    }
    for (const auto& f : folders) {
      TARVO_TRY(t.exec(ctx, "UPDATE bed_folders SET parent_id = ?, updated_at = ? WHERE id = ?", {target, now, f.id}));
      touched.insert(f.from);
    }
    for (const auto& f : touched) {
      TARVO_TRY(touchFolder(ctx, t, f, now));
    }
    return base::ok();
  }));
  return moved;
}

// Moves the contents up to the folder's parent and then marks the folder deleted. The top has no
// row, so the empty id fails as a missing folder.
base::Status FoldersArea::DeleteFolder(const base::Context& ctx, std::string_view id) {
  return tx(ctx, [&](Tx& t) -> base::Status {
    auto p = parentOf(ctx, t, id);
    if (!p) return base::fail(base::is(p.error(), ErrNotFound) ? noFolder(id) : p.error());
    int64_t now = Now();
    TARVO_TRY(t.exec(ctx, "UPDATE bed_folders SET parent_id = ?, updated_at = ? WHERE parent_id = ? AND deleted_at = 0",
                     {*p, now, id}));
    // Without a deleted_at condition, so deleted beds move up too and do not keep pointing at a
    // deleted folder.
    TARVO_TRY(t.exec(ctx, "UPDATE beds SET folder_id = ? WHERE folder_id = ?", {*p, id}));
    TARVO_TRY(t.exec(ctx, "UPDATE bed_folders SET deleted_at = ? WHERE id = ?", {now, id}));
    return touchFolder(ctx, t, *p, now);
  });
}

// Live beds only, oldest first; a bed at the top has an empty folder id.
base::Result<std::vector<BedSpot>> FoldersArea::BedSpots(const base::Context& ctx) {
  std::vector<BedSpot> out;
  TARVO_TRY(db_.query(ctx, "SELECT id, folder_id FROM beds WHERE deleted_at = 0 ORDER BY created_at, rowid", {},
                      [&](const Row& row) {
                        out.push_back({row.text("id"), row.text("folder_id")});
                        return base::ok();
                      }));
  return out;
}

}  // namespace tarvo::store
