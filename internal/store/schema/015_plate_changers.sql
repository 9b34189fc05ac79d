CREATE TABLE changer_kinds (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  models TEXT NOT NULL DEFAULT '[]',
  sort INTEGER NOT NULL,
  settings TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  built_in INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE printer_changers (
  printer_id TEXT PRIMARY KEY REFERENCES printers(id),
  kind_id TEXT NOT NULL REFERENCES changer_kinds(id),
  plates_loaded INTEGER NOT NULL DEFAULT 0,
  plates_left INTEGER NOT NULL DEFAULT 0,
  settings TEXT NOT NULL DEFAULT '',
  asked TEXT NOT NULL DEFAULT '',
  set_at INTEGER NOT NULL
);

ALTER TABLE slices ADD COLUMN changer TEXT NOT NULL DEFAULT '';
CREATE INDEX slices_changer ON slices(bed_id, changer) WHERE changer != '';
