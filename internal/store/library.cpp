// The library: uploaded files and Onshape parts as entries with numbered
// revisions, their listing with print counts, and the derive queue.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/addedby/addedby.h"
#include "internal/base/text.h"
#include "internal/mesh/formats.h"
#include "internal/store/beds.h"
#include "internal/store/enumsql.h"
#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "internal/wire/wire.h"

namespace tarvo::store {
namespace {

// These numbers are stored in folders.kind, and specialFolder looks a folder up by kind and name
// together. Changing one would miss the existing folder and create a second.
constexpr int kOnshapeFolder = 2;
constexpr int kUploadsFolder = 3;

// The last segment of a name: trailing "/" dropped, "." for an empty name.
std::string lastSegment(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Lets paths written with backslashes be split on '/' like the others.
std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The print summary of entries: each job counted once per entry, whichever
// way (slice sources or printed uids) it reaches the entry. `{0}` is the
// narrowing condition on rv.entry_id, when there is one.
constexpr auto kPrintSummaryText =
    "SELECT entry_id, SUM(state IN (" +
    sqltext::list<v1::JOB_STATE_PRINTING, v1::JOB_STATE_PAUSED, v1::JOB_STATE_SUCCEEDED, v1::JOB_STATE_FAILED>() +
    ")) AS prints, MAX(started_at) AS last FROM ("
    "SELECT rv.entry_id, j.id, j.state, j.started_at FROM jobs j JOIN slice_sources ss ON ss.slice_id = j.slice_id "
    "JOIN revisions rv ON rv.id = ss.revision_id {0} "
    "UNION SELECT rv.entry_id, j.id, j.state, j.started_at FROM jobs j JOIN job_uids ju ON ju.job_id = j.id "
    "JOIN instances i ON i.uid = ju.uid JOIN revisions rv ON rv.id = i.revision_id {0}) GROUP BY entry_id";
// UNION, unlike UNION ALL, does the counting once: a job that reaches an entry through a slice
// source and two printed uids gives three equal rows, which fold into one. Only the listed states
// add to prints, whereas last takes the latest start of a job in whatever state.
constexpr std::string_view kPrintSummary = kPrintSummaryText;

// Joins each entry to its highest-numbered revision, so an entry without revisions gives no row.
// Updates and prints are left joins with defaults, so entries lacking them still appear. With one
// set, the print summary is narrowed to a single entry and holds two placeholders, one in each
// half of its UNION, which come before any the caller adds.
std::string entrySelect(bool one) {
  return fmt::format(
      "SELECT e.id, e.folder_id, e.path, e.name, e.kind, e.gone, e.added_by, e.created_at, {0}, "
      "(SELECT count(*) FROM revisions c WHERE c.entry_id = e.id) AS revision_count, "
      "IFNULL(pu.state, '') AS update_state, IFNULL(ps.prints, 0) AS prints, IFNULL(ps.last, 0) AS last_printed "
      "FROM entries e "
      "JOIN revisions r ON r.entry_id = e.id AND r.number = (SELECT MAX(number) FROM revisions x WHERE x.entry_id = "
      "e.id) "
      "LEFT JOIN revision_registry rr ON rr.revision_id = r.id "
      "LEFT JOIN part_updates pu ON pu.entry_id = e.id "
      "LEFT JOIN ({1}) ps ON ps.entry_id = e.id",
      kRevisionColumns, fmt::format(fmt::runtime(kPrintSummary), one ? "WHERE rv.entry_id = ?" : ""));
}

// The entry's own columns of a row.
v1::Entry scanEntryRow(const Row& row) {
  // Reads columns by name, so it serves both the short select in EntryRow and the long one from
  // entrySelect.
  v1::Entry e;
  e.set_id(row.text("id"));
  e.set_folder_id(row.text("folder_id"));
  e.set_path(row.text("path"));
  e.set_name(row.text("name"));
  e.set_kind(static_cast<v1::FileKind>(row.integer("kind")));
  e.set_gone(row.integer("gone") == 1);
  e.set_added_by(row.text("added_by"));
  e.set_created_at(row.integer("created_at"));
  return e;
}

// Needs a row from entrySelect. Tags are not part of that row; Entry and Entries add them with a
// second query.
v1::Entry scanEntry(const Row& row) {
  v1::Entry e = scanEntryRow(row);
  *e.mutable_latest() = scanRevision(row);
  // The entry's Onshape reference is copied from its newest revision, so it moves along with each
  // import that adds one.
  if (e.latest().has_onshape()) *e.mutable_onshape() = e.latest().onshape();
  e.set_revision_count(static_cast<int32_t>(row.integer("revision_count")));
  if (v1::PartUpdate u; wire::fromStoreText(row.text("update_state"), u)) *e.mutable_update() = std::move(u);
  e.set_print_count(static_cast<int32_t>(row.integer("prints")));
  e.set_last_printed_at(row.integer("last_printed"));
  return e;
}

// Finds the folder or creates it on first use. Only ErrNotFound leads to the insert; another
// failure is returned, so that a broken lookup can't add a second folder. Both callers pass their
// transaction, so a failed add takes the new folder back with it.
base::Result<std::string> specialFolder(Queryer& q, const base::Context& ctx, int kind, std::string_view name,
                                        int64_t now) {
  std::string id;
  auto r = q.queryRow(ctx, "SELECT id FROM folders WHERE kind = ? AND name = ?", {kind, name},
                      [&](const Row& row) { id = row.text("id"); });
  if (r) return id;
  if (!base::is(r.error(), ErrNotFound)) return base::fail(r.error());
  id = uid::ID();
  TARVO_TRY(q.exec(ctx, "INSERT INTO folders (id, kind, name, added_at) VALUES (?, ?, ?, ?)", {id, kind, name, now}));
  return id;
}

// Numbers run from 1 within an entry: with no revisions the maximum reads as 0 and the new one
// gets 1, after 3 comes 4. Call it in the same transaction as the entry lookup so the number read
// and the row written belong together. ref and fields may be null, as they are for uploads. The
// revision starts out pending, the one state FinishDerive accepts.
base::Result<std::string> addRevision(Queryer& q, const base::Context& ctx, std::string_view entryId,
                                      std::string_view sha256, int64_t size, const v1::OnshapeRef* ref,
                                      const std::map<std::string, std::string>* fields, int64_t now) {
  int64_t number = 0;
  TARVO_TRY(q.queryRow(ctx, "SELECT IFNULL(MAX(number), 0) FROM revisions WHERE entry_id = ?", {entryId},
                       [&](const Row& row) { number = row.integer(0); }));
  std::string id = uid::ID();
  TARVO_TRY(q.exec(ctx,
                   "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, onshape, fields, "
                   "derive_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {id, entryId, number + 1, sha256, size, now, Core::encode(ref), Core::encodeMap(fields),
                    v1::DERIVE_STATE_PENDING}));
  return id;
}

// Puts a failed derive back to pending and clears its error. The state check leaves pending and
// finished derives alone, so false means there was nothing to retry, which includes an unknown id.
base::Result<bool> retryDerive(Queryer& q, const base::Context& ctx, std::string_view revisionId) {
  auto r = TARVO_TRY(
      q.exec(ctx, "UPDATE revisions SET derive_state = ?, derive_error = '' WHERE id = ? AND derive_state = ?",
             {v1::DERIVE_STATE_PENDING, revisionId, v1::DERIVE_STATE_FAILED}));
  return r.rowsAffected > 0;
}

}  // namespace

// Expects the rev_ column names that kRevisionColumns yields. A select built on that list also has
// to join revision_registry as rr, as the ones here do.
v1::Revision scanRevision(const Row& row) {
  v1::Revision r;
  r.set_id(row.text("rev_id"));
  r.set_entry_id(row.text("rev_entry_id"));
  r.set_number(static_cast<int32_t>(row.integer("rev_number")));
  r.set_sha256(row.text("rev_sha256"));
  r.set_size(row.integer("rev_size"));
  r.set_created_at(row.integer("rev_created_at"));
  r.set_modified_at(row.integer("rev_modified_at"));
  // Message fields are set only when their stored text parses, so has_onshape and the like tell
  // whether there was something to read. scanEntry relies on this.
  if (v1::OnshapeRef o; wire::fromStoreText(row.text("rev_onshape"), o)) *r.mutable_onshape() = std::move(o);
  if (v1::MeshInfo m; wire::fromStoreText(row.text("rev_mesh"), m)) *r.mutable_mesh() = std::move(m);
  r.set_thumbnail_sha256(row.text("rev_thumbnail_sha256"));
  r.set_preview_sha256(row.text("rev_preview_sha256"));
  r.set_derive_state(static_cast<v1::DeriveState>(row.integer("rev_derive_state")));
  r.set_derive_error(row.text("rev_derive_error"));
  if (auto f = Core::decodeMap(row.text("rev_fields"))) r.mutable_fields()->insert(f->begin(), f->end());
  if (v1::PartRegistration g; wire::fromStoreText(row.text("rev_registration"), g))
    *r.mutable_registration() = std::move(g);
  return r;
}

// Dotfiles have no kind even when their extension is known: "parts/.lid.stl" is unspecified. An
// empty name is too, since its last segment reads as ".". The cast requires the kind numbers in
// mesh to equal those of v1::FileKind.
v1::FileKind FileKindOf(std::string_view name) {
  if (lastSegment(name).starts_with('.')) return v1::FILE_KIND_UNSPECIFIED;
  const mesh::Format* f = mesh::FormatOf(name);
  return f ? static_cast<v1::FileKind>(f->kind) : v1::FILE_KIND_UNSPECIFIED;
}

// Brings a path into the one form entries are compared by: "/a\.//b/" becomes "a/b". Entry lookup
// matches the path exactly, so two spellings of one path must end up equal here. A path with
// nothing left is an error.
base::Result<std::string> cleanPath(std::string_view path) {
  std::string p = slashes(path);
  std::string out;
  size_t i = 0;
  // The bound is <= so that an empty last segment, as after a trailing slash, is visited too; i
  // then becomes size + 1 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view seg(p.data() + i, j - i);
    // Refused wherever it stands, so "a/../b" fails although it would stay inside the folder.
    if (seg == "..") return base::failf("store: path {} leaves its folder", base::quote(p));
    if (!seg.empty() && seg != ".") {
      if (!out.empty()) out += '/';
      out += seg;
    }
    i = j + 1;
  }
  if (out.empty()) return base::fail("store: empty path");
  return out;
}

// Makes a free-form name fit in a single path segment: "Lid/A" becomes "Lid-A" instead of opening
// a new folder level. Names that trim to nothing, "." or ".." give way to the fallback, which is
// returned as given.
std::string safeName(std::string_view name, std::string_view fallback) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '/', '-');
  std::replace(s.begin(), s.end(), '\\', '-');
  std::string t(base::trim(s));
  if (t.empty() || t == "." || t == "..") return std::string(fallback);
  return t;
}

// Returns the path itself when it is free, else the first free numbered form: "a/lid.stl", then
// "a/lid 2.stl", then "a/lid 3.stl". Entries marked gone still hold their path, as the count
// doesn't look at gone. Run it in the transaction that inserts the entry, or the path may be taken
// in between.
base::Result<std::string> uniquePath(Queryer& q, const base::Context& ctx, std::string_view folderId,
                                     std::string_view path) {
  auto taken = [&](const std::string& p) -> base::Result<bool> {
    int64_t n = 0;
    auto r = q.queryRow(ctx, "SELECT count(*) FROM entries WHERE folder_id = ? AND path = ?", {folderId, p},
                        [&](const Row& row) { n = row.integer(0); });
    // A count that fails says nothing about the path: taking it as free would
    // only move the failure to the insert, or worse, past it.
    if (!r) return base::fail(r.error());
    return n > 0;
  };
  std::string first(path);
  auto t = TARVO_TRY(taken(first));
  if (!t) return first;
  size_t slash = first.rfind('/');
  size_t dot = first.rfind('.');
  // A dot before the last slash belongs to a folder: in "v1.2/lid" the dot is at 2 and the slash
  // at 4, so there is no extension and the next name is "v1.2/lid 2".
  bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  std::string stem = hasExt ? first.substr(0, dot) : first;
  std::string ext = hasExt ? first.substr(dot) : "";
  for (int n = 2;; n++) {
    std::string candidate = fmt::format("{} {}{}", stem, n, ext);
    auto c = TARVO_TRY(taken(candidate));
    if (!c) return candidate;
  }
}

// Given values replace stored ones and stored keys that aren't given stay: {a:1, b:2} merged with
// {b:3} gives {a:1, b:3}. Nothing can be removed this way, and an empty map changes nothing.
base::Status mergeFields(Queryer& q, const base::Context& ctx, std::string_view revisionId,
                         const std::map<std::string, std::string>& fields) {
  if (fields.empty()) return base::ok();
  std::string text;
  TARVO_TRY(q.queryRow(ctx, "SELECT fields FROM revisions WHERE id = ?", {revisionId},
                       [&](const Row& row) { text = row.text("fields"); }));
  auto stored = Core::decodeMap(text).value_or(std::map<std::string, std::string>{});
  for (const auto& [k, v] : fields) stored[k] = v;
  TARVO_TRY(q.exec(ctx, "UPDATE revisions SET fields = ? WHERE id = ?", {Core::encodeMap(stored), revisionId}));
  return base::ok();
}

// Builds one WHERE from the filters that are set, all of which must hold, then fills in the tags
// with a second query over the whole tag table. The list is ordered by path without regard to
// letter case.
base::Result<std::vector<v1::Entry>> LibraryArea::Entries(const base::Context& ctx, const EntryFilter& f) {
  std::string sql = entrySelect(false);
  std::vector<std::string> conds;
  std::vector<std::string> texts;  // keeps bound texts alive
  std::string pattern, by;
  std::vector<std::string> keys;
  if (!f.Text.empty()) {
    TARVO_TRY(checkSearchText(f.Text));
    pattern = likeContains(f.Text);
    conds.push_back("e.path LIKE ? ESCAPE '\\'");
  }
  if (!f.IncludeGone) conds.push_back("e.gone = 0");
  // Each tag adds its own EXISTS, so an entry must carry all the tags asked for, not just one.
  for (auto& k : tagKeys(f.Tags)) {
    keys.push_back(std::move(k));
    conds.push_back("EXISTS (SELECT 1 FROM entry_tags t WHERE t.entry_id = e.id AND t.key = ?)");
  }
  if (!f.AddedBy.empty()) {
    by = addedby::Clean(f.AddedBy);
    conds.push_back("e.added_by = ? COLLATE NOCASE");
  }
  if (f.Onshape) conds.push_back("e.onshape_key != ''");
  if (f.Updates) conds.push_back("pu.wanted = 1");
  // Placeholders are bound by position, so the arguments go in the order their conditions were
  // added: text, tags, added by. A new filter with a placeholder needs the same place in both
  // sequences.
  std::vector<Arg> args;
  if (!f.Text.empty()) args.emplace_back(pattern);
  for (const auto& k : keys) args.emplace_back(k);
  if (!f.AddedBy.empty()) args.emplace_back(by);
  for (size_t i = 0; i < conds.size(); i++) sql += (i ? " AND " : " WHERE ") + conds[i];
  sql += " ORDER BY e.path COLLATE NOCASE";

  std::vector<v1::Entry> out;
  // Maps an entry id to its index in out, so one pass over the tags serves the whole list. Tags of
  // entries the filter left out find no index and are skipped.
  std::map<std::string, size_t> at;
  TARVO_TRY(db_.query(ctx, sql, args, [&](const Row& row) {
    at[row.text("id")] = out.size();
    out.push_back(scanEntry(row));
    return base::ok();
  }));
  TARVO_TRY(db_.query(ctx, "SELECT entry_id, tag FROM entry_tags ORDER BY added_at, rowid", {}, [&](const Row& row) {
    if (auto it = at.find(row.text("entry_id")); it != at.end()) out[it->second].add_tags(row.text("tag"));
    return base::ok();
  }));
  return out;
}

// The id is bound three times: twice inside the print summary and once in the outer WHERE. Entries
// marked gone are returned as well.
base::Result<v1::Entry> LibraryArea::Entry(const base::Context& ctx, std::string_view id) {
  v1::Entry e;
  TARVO_TRY(db_.queryRow(ctx, entrySelect(true) + " WHERE e.id = ?", {id, id, id},
                         [&](const Row& row) { e = scanEntry(row); }));
  TARVO_TRY(db_.query(ctx, "SELECT tag FROM entry_tags WHERE entry_id = ? ORDER BY added_at, rowid", {id},
                      [&](const Row& row) {
                        e.add_tags(row.text("tag"));
                        return base::ok();
                      }));
  return e;
}

// The cheap read: no revisions, tags, updates or print counts, and those fields stay unset. It
// also finds an entry that has no revision, which Entry would not.
base::Result<v1::Entry> LibraryArea::EntryRow(const base::Context& ctx, std::string_view id) {
  v1::Entry e;
  TARVO_TRY(db_.queryRow(ctx,
                         "SELECT id, folder_id, path, name, kind, gone, added_by, created_at FROM entries WHERE id = ?",
                         {id}, [&](const Row& row) { e = scanEntryRow(row); }));
  return e;
}

// Newest first. An unknown entry gives an empty list, not an error.
base::Result<std::vector<v1::Revision>> LibraryArea::Revisions(const base::Context& ctx, std::string_view entryId) {
  std::vector<v1::Revision> out;
  TARVO_TRY(db_.query(ctx,
                      fmt::format("SELECT {} FROM revisions r LEFT JOIN revision_registry rr "
                                  "ON rr.revision_id = r.id WHERE r.entry_id = ? ORDER BY r.number DESC",
                                  kRevisionColumns),
                      {entryId}, [&](const Row& row) {
                        out.push_back(scanRevision(row));
                        return base::ok();
                      }));
  return out;
}

base::Result<v1::Revision> LibraryArea::Revision(const base::Context& ctx, std::string_view id) {
  v1::Revision rev;
  TARVO_TRY(db_.queryRow(ctx,
                         fmt::format("SELECT {} FROM revisions r LEFT JOIN revision_registry rr "
                                     "ON rr.revision_id = r.id WHERE r.id = ?",
                                     kRevisionColumns),
                         {id}, [&](const Row& row) { rev = scanRevision(row); }));
  return rev;
}

// Only marks the entry; its row, revisions and path stay, so past prints can still be traced to
// it. Removing it a second time succeeds, because the update still matches the row.
base::Status LibraryArea::RemoveEntry(const base::Context& ctx, std::string_view id) {
  auto r = TARVO_TRY(db_.exec(ctx, "UPDATE entries SET gone = 1, updated_at = ? WHERE id = ?", {Now(), id}));
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

// The path decides which entry the bytes belong to: a new path makes an entry, a known one gets a
// further revision, and bytes equal to its newest revision add none. created is also true when no
// revision was added but a failed derive was put back in the queue.
base::Result<LibraryAdd> LibraryArea::AddUpload(const base::Context& ctx, std::string_view fileName, std::string_view sha256,
                                          int64_t size, std::string_view device, std::string_view path) {
  // Only the last segment of the file name counts: "C:\parts\lid.stl" becomes "lid.stl".
  auto name = TARVO_TRY(cleanPath(lastSegment(slashes(fileName))));
  v1::FileKind kind = FileKindOf(name);
  if (kind == v1::FILE_KIND_UNSPECIFIED || kind == v1::FILE_KIND_SLICED) {
    auto dot = name.rfind('.');
    return base::failf("store: tarvo does not take {} files", dot == std::string::npos ? "" : name.substr(dot));
  }
  std::string entryPath = name;
  if (!path.empty()) {
    // The trimmed device becomes the first folder: device "mill" with path "jigs\lid.stl" gives
    // "mill/jigs/lid.stl". Without a device the leading slash is dropped by cleanPath. The entry's
    // name still comes from fileName.
    auto p = TARVO_TRY(cleanPath(std::string(base::trim(device)) + "/" + slashes(path)));
    entryPath = p;
  }
  std::vector<std::string> want{std::string(sha256)};
  // Checked before the transaction, so a refused upload leaves no folder, entry or revision
  // behind.
  auto missing = missingBlobs(db_, ctx, want);
  // A failed lookup is the store's own failure, not bytes the caller forgot to send.
  if (!missing) return base::fail(missing.error());
  if (!missing->empty()) return base::fail("store: upload the file's bytes first");

  std::string entryId, revisionId;
  bool created = false;
  int64_t now = Now();
  std::string by = addedby::FromContext(ctx);
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    auto folder = TARVO_TRY(specialFolder(t, ctx, kUploadsFolder, "Uploads", now));
    std::string newestSha;
    // Only the newest revision is compared. Uploading A, then B, then A again therefore makes
    // revision 3 and does not go back to revision 1.
    auto q = t.queryRow(
        ctx,
        "SELECT e.id AS entry_id, r.id AS revision_id, r.sha256 FROM entries e JOIN revisions r ON r.entry_id = e.id "
        "WHERE e.folder_id = ? AND e.path = ? ORDER BY r.number DESC LIMIT 1",
        {folder, entryPath}, [&](const Row& row) {
          entryId = row.text("entry_id");
          revisionId = row.text("revision_id");
          newestSha = row.text("sha256");
        });
    if (!q && !base::is(q.error(), ErrNotFound)) return base::fail(q.error());
    if (!q) {
      entryId = uid::ID();
      TARVO_TRY(t.exec(ctx,
                       "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at, added_by) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       {entryId, folder, entryPath, name, static_cast<int>(kind), now, now, by}));
    } else if (newestSha == sha256) {
      // Sending the same bytes again is how a failed derive gets another try. The return skips
      // addRevision, so revisionId stays that of the newest revision.
      auto retried = TARVO_TRY(retryDerive(t, ctx, revisionId));
      created = retried;
      return base::ok();
    }
    auto rev = TARVO_TRY(addRevision(t, ctx, entryId, sha256, size, nullptr, nullptr, now));
    revisionId = rev;
    created = true;
    return base::ok();
  }));
  return readAdd(ctx, entryId, revisionId, created);
}

// Reads back what was stored, after the transaction has ended. An error here therefore doesn't
// undo the add.
base::Result<LibraryAdd> LibraryArea::readAdd(const base::Context& ctx, const std::string& entryId,
                                        const std::string& revisionId, bool created) {
  auto e = TARVO_TRY(Entry(ctx, entryId));
  auto rev = TARVO_TRY(Revision(ctx, revisionId));
  return LibraryAdd{std::move(e), std::move(rev), created};
}

// An entry is found by its Onshape key, not its path, so a part renamed in Onshape stays the same
// entry. Unchanged bytes with no new version only merge fields into the newest revision; anything
// else adds a revision.
base::Result<LibraryAdd> LibraryArea::ImportOnshape(const base::Context& ctx, const v1::OnshapeRef& ref,
                                              std::string_view sha256, int64_t size,
                                              const std::map<std::string, std::string>& fields) {
  if (ref.document_id().empty() || ref.element_id().empty() || ref.part_id().empty()) {
    return base::fail("store: an Onshape part needs a document, element and part");
  }
  std::vector<std::string> want{std::string(sha256)};
  auto missing = missingBlobs(db_, ctx, want);
  if (!missing) return base::fail(missing.error());
  if (!missing->empty()) return base::fail("store: upload the part's bytes first");
  // The configuration is part of the key, so two configurations of one part are separate entries.
  // An empty one leaves the key ending in "/".
  std::string key =
      fmt::format("{}/{}/{}/{}", ref.document_id(), ref.element_id(), ref.part_id(), ref.configuration());
  // Each name falls back to its id when it can't be used. Document "Jig", element "Studio" and
  // part "Lid/A" give "Jig/Studio/Lid-A.stl".
  std::string name = safeName(ref.part_name(), ref.part_id()) + ".stl";
  std::string path = safeName(ref.document_name(), ref.document_id()) + "/" +
                     safeName(ref.element_name(), ref.element_id()) + "/" + name;

  std::string entryId, revisionId;
  bool created = false;
  int64_t now = Now();
  std::string by = addedby::FromContext(ctx);
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    auto folder = TARVO_TRY(specialFolder(t, ctx, kOnshapeFolder, "Onshape", now));
    std::string newestSha, newestRef;
    // Should several entries share the key, the one with the lowest rowid is taken, and of that
    // one the newest revision.
    auto q = t.queryRow(ctx,
                        "SELECT e.id AS entry_id, r.id AS revision_id, r.sha256, r.onshape FROM entries e "
                        "JOIN revisions r ON r.entry_id = e.id "
                        "WHERE e.onshape_key = ? AND e.onshape_key != '' ORDER BY e.rowid, r.number DESC LIMIT 1",
                        {key}, [&](const Row& row) {
                          entryId = row.text("entry_id");
                          revisionId = row.text("revision_id");
                          newestSha = row.text("sha256");
                          newestRef = row.text("onshape");
                        });
    if (!q && !base::is(q.error(), ErrNotFound)) return base::fail(q.error());
    if (!q) {
      // Different keys can lead to the same path, for instance two configurations of one part, so
      // a taken path gets a number.
      auto unique = TARVO_TRY(uniquePath(t, ctx, folder, path));
      entryId = uid::ID();
      TARVO_TRY(t.exec(ctx,
                       "INSERT INTO entries (id, folder_id, path, name, kind, onshape_key, created_at, updated_at, "
                       "added_by) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {entryId, folder, unique, name, v1::FILE_KIND_STL, key, now, now, by}));
    } else {
      v1::OnshapeRef stored;
      wire::fromStoreText(newestRef, stored);
      // With version V1 stored and equal bytes, an import without a version or with V1 merges and
      // leaves created false. One with V2 adds a revision, so that the new version is on record.
      if (newestSha == sha256 && (ref.version_id().empty() || ref.version_id() == stored.version_id())) {
        return mergeFields(t, ctx, revisionId, fields);
      }
      // The entry takes the part's present name and is listed again if it was gone. Its path stays
      // as it was first set.
      TARVO_TRY(
          t.exec(ctx, "UPDATE entries SET name = ?, gone = 0, updated_at = ? WHERE id = ?", {name, now, entryId}));
    }
    auto rev = TARVO_TRY(addRevision(t, ctx, entryId, sha256, size, &ref, &fields, now));
    revisionId = rev;
    // The update state belongs to what was stored before this import, so it goes in the same
    // transaction that adds the new revision.
    TARVO_TRY(t.exec(ctx, "DELETE FROM part_updates WHERE entry_id = ?", {entryId}));
    created = true;
    return base::ok();
  }));
  return readAdd(ctx, entryId, revisionId, created);
}

// The second condition keeps an empty key from matching entries that have no Onshape key.
base::Result<std::string> LibraryArea::EntryByOnshapeKey(const base::Context& ctx, std::string_view key) {
  std::string id;
  TARVO_TRY(db_.queryRow(ctx, "SELECT id FROM entries WHERE onshape_key = ? AND onshape_key != ''", {key},
                         [&](const Row& row) { id = row.text("id"); }));
  return id;
}

// FinishDerive also uses this to tell an unknown revision from a finished one.
base::Result<std::string> LibraryArea::EntryIDOfRevision(const base::Context& ctx, std::string_view revisionId) {
  std::string id;
  TARVO_TRY(db_.queryRow(ctx, "SELECT entry_id FROM revisions WHERE id = ?", {revisionId},
                         [&](const Row& row) { id = row.text("entry_id"); }));
  return id;
}

base::Result<std::vector<DeriveWork>> LibraryArea::PendingDerives(const base::Context& ctx, int limit) {
  std::vector<DeriveWork> out;
  TARVO_TRY(db_.query(ctx, hot::kPendingDerives, {limit}, [&](const Row& row) {
    // The values are filled in by position and must follow the order of DeriveWork's fields.
    out.push_back(DeriveWork{row.text("id"), row.text("entry_id"), row.text("sha256"), row.text("name"),
                             static_cast<v1::FileKind>(row.integer("kind")), row.integer("created_at")});
    return base::ok();
  }));
  return out;
}

// Lists failures from since on, that moment included, oldest first. A failure drops out once its
// entry is gone or has a newer revision, as only the highest-numbered revision counts.
base::Result<std::vector<FailedDerive>> LibraryArea::FailedDerives(const base::Context& ctx, int64_t since) {
  std::vector<FailedDerive> out;
  auto r =
      db_.query(ctx,
                "SELECT r.id, r.entry_id, e.name, r.derive_error, r.derived_at FROM revisions r "
                "JOIN entries e ON e.id = r.entry_id WHERE r.derive_state = ? AND r.derived_at >= ? "
                "AND e.gone = 0 AND r.number = (SELECT MAX(number) FROM revisions x WHERE x.entry_id = r.entry_id) "
                "ORDER BY r.derived_at",
                {v1::DERIVE_STATE_FAILED, since}, [&](const Row& row) {
                  out.push_back(FailedDerive{row.text("id"), row.text("entry_id"), row.text("name"),
                                             row.text("derive_error"), row.integer("derived_at")});
                  return base::ok();
                });
  if (!r) return base::fail(r.error());
  return out;
}

base::Result<bool> LibraryArea::RetryDerive(const base::Context& ctx, std::string_view revisionId) {
  return retryDerive(db_, ctx, revisionId);
}

// Only a pending revision takes a result, so the first report wins and a later one changes
// nothing. Success and failure both stamp derived_at, the time FailedDerives selects by.
base::Status LibraryArea::FinishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& req) {
  auto r =
      TARVO_TRY(db_.exec(ctx,
                         "UPDATE revisions SET derive_state = ?, derive_error = ?, mesh = ?, thumbnail_sha256 = ?, "
                         "preview_sha256 = ?, derived_at = ? WHERE id = ? AND derive_state = ?",
                         {req.ok() ? v1::DERIVE_STATE_DONE : v1::DERIVE_STATE_FAILED, req.error(),
                          encode(req.has_mesh() ? &req.mesh() : nullptr), req.thumbnail_sha256(), req.preview_sha256(),
                          Now(), req.revision_id(), v1::DERIVE_STATE_PENDING}));
  if (r.rowsAffected > 0) return base::ok();
  // No row changed, so the revision is either unknown or no longer pending. This lookup returns
  // its own error for the first case, which leaves ErrFinishedAlready for the second.
  TARVO_TRY(EntryIDOfRevision(ctx, req.revision_id()));
  return base::fail(ErrFinishedAlready);
}

}  // namespace tarvo::store
