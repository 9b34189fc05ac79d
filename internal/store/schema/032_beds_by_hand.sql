-- Beds are made by hand now: the parts queue, bed sets, the BOM projects and
-- sync go, every copy of a part on a bed becomes an item of its own.
UPDATE jobs SET
  state = 7,
  ended_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000,
  ended_by = 'person',
  failure = 'its bed was taken off tarvo'
WHERE state = 1 AND bed_id IN (SELECT id FROM beds WHERE deleted_at = 0 AND coming > 0);
UPDATE beds SET deleted_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000
WHERE deleted_at = 0 AND coming > 0;

INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, follow, copies, engrave)
SELECT lower(hex(randomblob(6))), b.id, 0, r.entry_id, r.id, 0, 1, 0
FROM beds b JOIN revisions r ON r.id = b.prepared_revision_id
WHERE b.deleted_at = 0 AND NOT EXISTS (SELECT 1 FROM bed_items i WHERE i.bed_id = b.id);

ALTER TABLE beds ADD COLUMN group_id TEXT NOT NULL DEFAULT '';
UPDATE beds SET group_id = CASE WHEN set_id != '' THEN set_id ELSE id END;
CREATE INDEX beds_group ON beds(group_id, created_at);

WITH RECURSIVE more(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM more WHERE k < 1000)
INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, rotation, engrave, engrave_choice,
                       supports, support_paint, engrave_depth, follow, copies, placed,
                       place_x, place_y, place_yaw, queued_part)
SELECT lower(hex(randomblob(6))), i.bed_id, i.position, i.entry_id, i.revision_id, i.rotation,
       i.engrave, i.engrave_choice, i.supports, i.support_paint, i.engrave_depth, 0, 1, 0,
       0, 0, 0, ''
FROM bed_items i JOIN more ON more.k < i.copies
WHERE i.copies > 1;

ALTER TABLE bed_items ADD COLUMN color TEXT NOT NULL DEFAULT '';
ALTER TABLE bed_items ADD COLUMN color_code TEXT NOT NULL DEFAULT '';

DROP INDEX bed_items_queued_part;
ALTER TABLE bed_items DROP COLUMN queued_part;
ALTER TABLE bed_items DROP COLUMN follow;
ALTER TABLE bed_items DROP COLUMN copies;
DROP INDEX beds_set;
ALTER TABLE beds DROP COLUMN set_id;
ALTER TABLE beds DROP COLUMN prepared_revision_id;
ALTER TABLE beds DROP COLUMN notices;
ALTER TABLE beds DROP COLUMN copied_from;
ALTER TABLE beds DROP COLUMN coming;
ALTER TABLE beds DROP COLUMN layout_locked;
ALTER TABLE entries DROP COLUMN setup;
ALTER TABLE entries DROP COLUMN onshape_checked;
ALTER TABLE entries DROP COLUMN onshape_problem;
ALTER TABLE revisions DROP COLUMN project;

DROP TABLE queued_parts;
DROP TABLE bed_sets;
DROP TABLE bom_part_artifacts;
DROP TABLE bom_jobs;
DROP TABLE bom_intents;
DROP TABLE bom_snapshots;
DROP TABLE bom_projects;
DROP TABLE imports;
DROP TABLE sync_dirty;
DROP TABLE sync_outbox;
DROP TABLE sync_entities;
DROP TABLE sync_conflicts;
DROP TABLE sync_link;
DROP TABLE sync_binding;
