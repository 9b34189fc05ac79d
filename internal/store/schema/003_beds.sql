-- Beds: what goes on one plate. Every queued job becomes a print of a bed
-- made from its slice.
CREATE TABLE beds (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  settings TEXT NOT NULL DEFAULT '',
  target_printer TEXT NOT NULL DEFAULT '',
  target_model TEXT NOT NULL DEFAULT '',
  prepared_revision_id TEXT NOT NULL DEFAULT '',
  slice_id TEXT NOT NULL DEFAULT '',
  stale INTEGER NOT NULL DEFAULT 1,
  notices TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX beds_live ON beds(deleted_at, updated_at);

CREATE TABLE bed_items (
  id TEXT PRIMARY KEY,
  bed_id TEXT NOT NULL REFERENCES beds(id),
  position INTEGER NOT NULL,
  entry_id TEXT NOT NULL REFERENCES entries(id),
  revision_id TEXT NOT NULL REFERENCES revisions(id),
  follow INTEGER NOT NULL DEFAULT 1,
  rotation TEXT NOT NULL DEFAULT '',
  copies INTEGER NOT NULL DEFAULT 1,
  engrave INTEGER NOT NULL DEFAULT 0,
  engrave_choice INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX bed_items_bed ON bed_items(bed_id, position);
CREATE INDEX bed_items_entry ON bed_items(entry_id);

ALTER TABLE jobs ADD COLUMN bed_id TEXT NOT NULL DEFAULT '';
CREATE INDEX jobs_bed ON jobs(bed_id);
ALTER TABLE slices ADD COLUMN bed_id TEXT NOT NULL DEFAULT '';
ALTER TABLE entries ADD COLUMN setup TEXT NOT NULL DEFAULT '';
ALTER TABLE entries ADD COLUMN onshape_checked TEXT NOT NULL DEFAULT '';

INSERT INTO beds (id, name, settings, prepared_revision_id, target_printer, target_model,
                  slice_id, stale, created_at, updated_at)
SELECT 'b' || j.id, j.name, s.settings, s.prepared_revision_id, j.target_printer, j.target_model,
       s.id, 0, j.queued_at, j.queued_at
FROM jobs j JOIN slices s ON s.id = j.slice_id
WHERE j.state = 1;

INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, follow, rotation, copies,
                       engrave, engrave_choice)
SELECT lower(hex(randomblob(6))), 'b' || j.id, o.key, r.entry_id, r.id, 0,
       coalesce(o.value -> '$.rotation', ''),
       coalesce(o.value ->> '$.copies', 1),
       coalesce(o.value ->> '$.engrave', 0),
       coalesce(o.value ->> '$.engraveChoice', 0)
FROM jobs j
JOIN slices s ON s.id = j.slice_id
JOIN json_each(CASE WHEN json_valid(s.objects)
                    THEN CASE WHEN json_type(s.objects, '$.objects') = 'array' THEN s.objects END
               END, '$.objects') o
JOIN revisions r ON r.id = (CASE WHEN o.type = 'object' THEN o.value ->> '$.revisionId' END)
WHERE j.state = 1 AND s.objects != '';

UPDATE slices
SET bed_id = (SELECT 'b' || j.id FROM jobs j WHERE j.slice_id = slices.id AND j.state = 1
              ORDER BY j.id LIMIT 1)
WHERE id IN (SELECT slice_id FROM jobs WHERE state = 1);

UPDATE jobs SET bed_id = 'b' || id, slice_id = '' WHERE state = 1;
