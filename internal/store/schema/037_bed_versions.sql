CREATE TABLE bed_versions (
  group_id TEXT NOT NULL,
  number INTEGER NOT NULL,
  made_at INTEGER NOT NULL,
  made_by TEXT NOT NULL DEFAULT '',
  what TEXT NOT NULL DEFAULT '',
  restored INTEGER NOT NULL DEFAULT 0,
  beds INTEGER NOT NULL DEFAULT 0,
  state BLOB NOT NULL,
  PRIMARY KEY (group_id, number)
);
