-- Beds made from the parts queue become the beds coming up, in order; each of
-- their items knows the queued part it came from.
ALTER TABLE queued_parts ADD COLUMN rush INTEGER NOT NULL DEFAULT 0;
ALTER TABLE beds ADD COLUMN coming INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bed_items ADD COLUMN queued_part TEXT NOT NULL DEFAULT '';
CREATE INDEX bed_items_queued_part ON bed_items(queued_part) WHERE queued_part != '';

WITH ranked AS (
  SELECT b.id AS id,
         row_number() OVER (ORDER BY s.id IS NOT NULL, s.created_at, b.created_at, b.id) AS n
  FROM beds b LEFT JOIN bed_sets s ON s.id = b.set_id
  WHERE b.deleted_at = 0
    AND b.id IN (SELECT bed_id FROM queued_parts)
    AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.bed_id = b.id)
)
UPDATE beds SET coming = (SELECT n FROM ranked WHERE ranked.id = beds.id)
WHERE id IN (SELECT id FROM ranked);

WITH items AS (
  SELECT i.id AS id, i.bed_id AS bed_id, i.entry_id AS entry_id,
         row_number() OVER (PARTITION BY i.bed_id, i.entry_id ORDER BY i.position, i.id) AS n
  FROM bed_items i JOIN beds b ON b.id = i.bed_id
  WHERE b.coming > 0
),
parts AS (
  SELECT q.id AS id, q.bed_id AS bed_id, q.entry_id AS entry_id,
         row_number() OVER (PARTITION BY q.bed_id, q.entry_id ORDER BY q.position, q.created_at, q.id) AS n
  FROM queued_parts q
  WHERE q.bed_id != ''
),
pairs AS (
  SELECT items.id AS item, parts.id AS part
  FROM items JOIN parts
    ON parts.bed_id = items.bed_id AND parts.entry_id = items.entry_id AND parts.n = items.n
)
UPDATE bed_items SET queued_part = (SELECT part FROM pairs WHERE pairs.item = bed_items.id)
WHERE id IN (SELECT item FROM pairs);

UPDATE beds SET set_id = '' WHERE coming > 0;
DELETE FROM bed_sets
WHERE id IN (SELECT set_id FROM queued_parts)
  AND NOT EXISTS (SELECT 1 FROM beds b WHERE b.set_id = bed_sets.id AND b.deleted_at = 0);
UPDATE beds SET set_id = '' WHERE set_id != '' AND set_id NOT IN (SELECT id FROM bed_sets);

WITH ordered AS (
  SELECT q.id AS id,
         row_number() OVER (ORDER BY b.id IS NULL, coalesce(b.coming, 0), q.position, q.created_at, q.id) - 1 AS n
  FROM queued_parts q LEFT JOIN beds b ON b.id = q.bed_id AND q.bed_id != ''
)
UPDATE queued_parts SET position = (SELECT n FROM ordered WHERE ordered.id = queued_parts.id);

DROP INDEX queued_parts_bed;
ALTER TABLE queued_parts DROP COLUMN bed_id;
ALTER TABLE queued_parts DROP COLUMN set_id;
