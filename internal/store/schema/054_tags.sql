CREATE TABLE bed_tags (
  bed_id TEXT NOT NULL,
  key TEXT NOT NULL,
  tag TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (bed_id, key)
);
CREATE INDEX bed_tags_key ON bed_tags(key);

CREATE TABLE entry_tags (
  entry_id TEXT NOT NULL,
  key TEXT NOT NULL,
  tag TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (entry_id, key)
);
CREATE INDEX entry_tags_key ON entry_tags(key);

ALTER TABLE beds ADD COLUMN added_by TEXT NOT NULL DEFAULT '';
ALTER TABLE entries ADD COLUMN added_by TEXT NOT NULL DEFAULT '';
