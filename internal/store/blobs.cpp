/*
 * Keeps one row per stored file, keyed by its hash, and a second table, blob_writes, naming files
 * whose writing has begun but whose row is not yet made. KeepBlob records the name, runs the
 * caller's write, then makes the row and drops the name in one transaction; UnfinishedBlobs and
 * ForgetUnfinished deal with the names left over when that was cut short. PutBlob and KeepBlob
 * share one upsert, so a repeated hash is treated alike by both. The other calls look rows up by
 * hash or prefix, total them by kind, or tell which hashes of a list have no row.
 */
#include <unordered_set>

#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"

namespace tarvo::store {

// A hash with no row fails with ErrNotFound, so an empty Blob is never passed off as a found one.
base::Result<Blob> SettingsArea::GetBlob(const base::Context& ctx, std::string_view sha256) {
  Blob b;
  TARVO_TRY(db_.queryRow(ctx, "SELECT sha256, size, location, created_at, kind FROM blobs WHERE sha256 = ?", {sha256},
                         [&](const Row& row) {
                           b = Blob{row.text("sha256"), row.integer("size"), row.text("location"),
                                    row.integer("created_at"), row.text("kind")};
                         }));
  return b;
}

namespace {

// For a hash already stored, size and created_at keep their first values and location takes the
// new one. The kind changes only while it is "other": "other" then "picture" gives "picture", but
// "part" then "picture" stays "part". The time comes from now; b.CreatedAt is not read.
base::Status upsertBlob(Queryer& q, const base::Context& ctx, const Blob& b, int64_t now) {
  // The CASE below looks for 'other', so an empty kind stored as it came could never be replaced
  // later.
  std::string_view kind = b.Kind.empty() ? std::string_view("other") : std::string_view(b.Kind);
  TARVO_TRY(q.exec(ctx,
                   "INSERT INTO blobs (sha256, size, location, created_at, kind) VALUES (?, ?, ?, ?, ?) "
                   "ON CONFLICT (sha256) DO UPDATE SET location = excluded.location, "
                   "kind = CASE WHEN blobs.kind = 'other' THEN excluded.kind ELSE blobs.kind END",
                   {b.SHA256, b.Size, b.Location, now, kind}));
  return base::ok();
}

}  // namespace

base::Status SettingsArea::PutBlob(const base::Context& ctx, const Blob& b) { return upsertBlob(db_, ctx, b, Now()); }

base::Result<std::string> SettingsArea::KeepBlob(const base::Context& ctx, Blob b,
                                                 const std::function<base::Result<std::string>()>& write) {
  // The name is on the disk before its file can be: a file no row names is this
  // store's to remove only while its name is still recorded here.
  TARVO_TRY(db_.exec(ctx, "INSERT OR IGNORE INTO blob_writes (sha256, started_at) VALUES (?, ?)", {b.SHA256, Now()}));
  // Runs outside any transaction, so other callers can use the connection while the bytes are
  // written.
  auto loc = write();
  if (!loc) {
    // A name left recorded is forgotten at the next start; the write's error is the one to tell.
    (void)db_.exec(base::Context::background(), "DELETE FROM blob_writes WHERE sha256 = ?", {b.SHA256});
    return base::fail(loc.error());
  }
  b.Location = *loc;
  // Both changes commit together, so the file is named by one table or the other at every moment.
  // If this fails, the name stays in blob_writes and the file can still be found.
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    TARVO_TRY(upsertBlob(t, ctx, b, Now()));
    TARVO_TRY(t.exec(ctx, "DELETE FROM blob_writes WHERE sha256 = ?", {b.SHA256}));
    return base::ok();
  }));
  return b.Location;
}

// Names of writes still going on are listed too, and nothing in the result tells them from
// abandoned ones.
base::Result<std::vector<std::string>> SettingsArea::UnfinishedBlobs(const base::Context& ctx) {
  std::vector<std::string> out;
  TARVO_TRY(db_.query(ctx, "SELECT sha256 FROM blob_writes ORDER BY sha256", {}, [&](const Row& row) {
    out.push_back(row.text(0));
    return base::ok();
  }));
  return out;
}

// Removes only the records, not the files. One failure rolls back the lot, so the same list can be
// given again.
base::Status SettingsArea::ForgetUnfinished(const base::Context& ctx, std::span<const std::string> names) {
  return tx(ctx, [&](Tx& t) -> base::Status {
    for (const auto& n : names) TARVO_TRY(t.exec(ctx, "DELETE FROM blob_writes WHERE sha256 = ?", {n}));
    return base::ok();
  });
}

// An unknown hash, or one that already has another kind, changes nothing and is still a success.
base::Status SettingsArea::NameBlob(const base::Context& ctx, std::string_view sha256, std::string_view kind) {
  TARVO_TRY(db_.exec(ctx, "UPDATE blobs SET kind = ? WHERE sha256 = ? AND kind = 'other'", {kind, sha256}));
  return base::ok();
}

base::Result<std::vector<std::string>> SettingsArea::BlobsStarting(const base::Context& ctx, std::string_view prefix,
                                                                  std::string_view kind, int limit) {
  std::vector<std::string> out;
  // The range below needs this check: "g" sorts after every hex digit, so "ab" to "abg" takes in
  // "ab12" and "abff" but not "ac00". Anything else, upper case included, finds nothing rather
  // than failing.
  const bool hex = !prefix.empty() && prefix.size() <= 64 &&
                   prefix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!hex) return out;
  // Every hash that starts so sorts between the prefix and the prefix with a "g" after
  // it: the primary key's range, not a scan.
  const std::string from(prefix), to = from + "g";
  TARVO_TRY(db_.query(
      ctx, "SELECT sha256 FROM blobs WHERE sha256 >= ? AND sha256 < ? AND kind = ? ORDER BY sha256 LIMIT ?",
      {from, to, kind, limit}, [&](const Row& row) {
        out.push_back(row.text("sha256"));
        return base::ok();
      }));
  return out;
}

base::Result<std::vector<Use>> SettingsArea::StorageUse(const base::Context& ctx) {
  std::vector<Use> out;
  // Starting from the fixed list keeps its order and shows kinds without files as zero. "other"
  // must stay last in kBlobKinds, since out.back() stands for it below.
  for (auto k : kBlobKinds) out.push_back(Use{std::string(k), 0, 0});
  TARVO_TRY(db_.query(ctx, "SELECT kind, count(*) AS files, coalesce(sum(size), 0) AS bytes FROM blobs GROUP BY kind",
                      {}, [&](const Row& row) {
                        std::string kind = row.text("kind");
                        Use* u = &out.back();  // "other" takes every kind not known
                        for (auto& e : out) {
                          if (e.Kind == kind) u = &e;
                        }
                        // Added, not assigned, because several unknown kinds may fall into "other"
                        // along with its own row.
                        u->Files += row.integer("files");
                        u->Bytes += row.integer("bytes");
                        return base::ok();
                      }));
  return out;
}

base::Result<std::vector<std::string>> SettingsArea::MissingBlobs(const base::Context& ctx,
                                                                  std::span<const std::string> hashes) {
  return missingBlobs(db_, ctx, hashes);
}

base::Result<std::vector<std::string>> missingBlobs(Queryer& q, const base::Context& ctx,
                                                    std::span<const std::string> hashes) {
  std::vector<std::string> missing;
  if (hashes.empty()) return missing;
  // SQLite limits the bound values of one statement, so a long list is split: 1201 hashes go as
  // 500, 500 and 201.
  constexpr size_t kBatch = 500;
  std::unordered_set<std::string> found;
  for (size_t at = 0; at < hashes.size(); at += kBatch) {
    size_t n = std::min(kBatch, hashes.size() - at);
    // One placeholder per hash; the hashes themselves are bound, never written in.
    std::string sql = "SELECT sha256 FROM blobs WHERE sha256 IN (";
    std::vector<Arg> args;
    args.reserve(n);
    for (size_t i = 0; i < n; i++) {
      sql += i ? ",?" : "?";
      args.emplace_back(hashes[at + i]);
    }
    sql += ")";
    TARVO_TRY(q.query(ctx, sql, args, [&](const Row& row) {
      found.insert(row.text(0));
      return base::ok();
    }));
  }
  // Walking the input again, not the set, gives the order of first appearance; insert reports true
  // only the first time, so A, B, A yields A, B.
  std::unordered_set<std::string> given;
  for (const auto& h : hashes) {
    if (!found.contains(h) && given.insert(h).second) missing.push_back(h);
  }
  return missing;
}

}  // namespace tarvo::store
