CREATE TABLE revision_registry (
  revision_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  version_mark TEXT NOT NULL DEFAULT '',
  code_mark TEXT NOT NULL DEFAULT ''
);

ALTER TABLE bed_items ADD COLUMN version_mark TEXT NOT NULL DEFAULT '';
ALTER TABLE bed_items ADD COLUMN code_mark TEXT NOT NULL DEFAULT '';
