-- A bed that has been printed keeps the revisions it printed.
ALTER TABLE beds ADD COLUMN copied_from TEXT NOT NULL DEFAULT '';
UPDATE bed_items SET follow = 0
WHERE bed_id IN (SELECT bed_id FROM jobs WHERE started_at > 0 OR state IN (2, 3, 4, 5, 6));
