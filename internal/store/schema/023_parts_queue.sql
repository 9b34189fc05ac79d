CREATE TABLE queued_parts (
  id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL REFERENCES entries(id),
  revision_id TEXT NOT NULL REFERENCES revisions(id),
  follow INTEGER NOT NULL DEFAULT 1,
  copies INTEGER NOT NULL DEFAULT 1,
  rotation TEXT NOT NULL DEFAULT '',
  supports INTEGER NOT NULL DEFAULT 0,
  engrave INTEGER NOT NULL DEFAULT 1,
  engrave_choice INTEGER NOT NULL DEFAULT 0,
  settings TEXT NOT NULL DEFAULT '',
  target_printers TEXT NOT NULL DEFAULT '',
  target_model TEXT NOT NULL DEFAULT '',
  own_bed INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL DEFAULT 0,
  bed_id TEXT NOT NULL DEFAULT '',
  set_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX queued_parts_bed ON queued_parts(bed_id) WHERE bed_id != '';
