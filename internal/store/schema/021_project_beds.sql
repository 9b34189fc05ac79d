-- Beds made from a Bambu Studio project take its process, filament and colour;
-- those not printed yet go back to be sliced for any printer.
UPDATE beds SET settings = (
  SELECT json_set(CASE WHEN json_valid(beds.settings) THEN beds.settings ELSE '{}' END,
                  '$.process', coalesce(r.project ->> '$.process', ''),
                  '$.filament', coalesce(r.project ->> '$.filaments[0]', ''),
                  '$.color', upper(coalesce(r.project ->> '$.colors[0]', '')))
  FROM revisions r WHERE r.id = beds.prepared_revision_id)
WHERE deleted_at = 0
  AND EXISTS (SELECT 1 FROM revisions r WHERE r.id = beds.prepared_revision_id AND json_valid(r.project));

UPDATE beds SET
  target_printer = '',
  target_model = '',
  stale = 1,
  settings = json_set(json_remove(settings, '$.model'),
    '$.process', CASE WHEN instr(coalesce(settings ->> '$.process', ''), ' @BBL') > 0
                      THEN substr(settings ->> '$.process', 1, instr(settings ->> '$.process', ' @BBL') - 1)
                      ELSE coalesce(settings ->> '$.process', '') END,
    '$.filament', CASE WHEN instr(coalesce(settings ->> '$.filament', ''), ' @BBL') > 0
                       THEN substr(settings ->> '$.filament', 1, instr(settings ->> '$.filament', ' @BBL') - 1)
                       ELSE coalesce(settings ->> '$.filament', '') END)
WHERE deleted_at = 0
  AND EXISTS (SELECT 1 FROM revisions r WHERE r.id = beds.prepared_revision_id AND json_valid(r.project))
  AND NOT EXISTS (SELECT 1 FROM jobs j WHERE j.bed_id = beds.id
                  AND (j.started_at > 0 OR j.state BETWEEN 2 AND 6));
