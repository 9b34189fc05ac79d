CREATE TABLE bed_folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX bed_folders_parent ON bed_folders(parent_id) WHERE deleted_at = 0;

ALTER TABLE beds ADD COLUMN folder_id TEXT NOT NULL DEFAULT '';
CREATE INDEX beds_folder ON beds(folder_id) WHERE deleted_at = 0;
