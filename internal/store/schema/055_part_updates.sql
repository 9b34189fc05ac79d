CREATE TABLE part_updates (
  entry_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  checked_at INTEGER NOT NULL DEFAULT 0,
  wanted INTEGER NOT NULL DEFAULT 0,
  seen TEXT NOT NULL DEFAULT ''
);
CREATE INDEX part_updates_wanted ON part_updates(entry_id) WHERE wanted = 1;

ALTER TABLE notifications ADD COLUMN entry_id TEXT NOT NULL DEFAULT '';
