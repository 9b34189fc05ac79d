-- The stored files being written: a name is here from before its file is written
-- until its row in blobs is, so that a file no row names is known at the next start
-- as this store's own write cut short, and only such a file is removed.
CREATE TABLE blob_writes (
  sha256 TEXT PRIMARY KEY,
  started_at INTEGER NOT NULL
) WITHOUT ROWID;
