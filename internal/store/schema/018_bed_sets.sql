CREATE TABLE bed_sets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
ALTER TABLE beds ADD COLUMN set_id TEXT NOT NULL DEFAULT '';
CREATE INDEX beds_set ON beds(set_id);
