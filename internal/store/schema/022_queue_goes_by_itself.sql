-- The queue starts prints by itself now. Where no printer did so before, the
-- prints waiting for a start are held again.
UPDATE jobs SET
  state = 7,
  ended_at = CAST(strftime('%s', 'now') AS INTEGER) * 1000,
  ended_by = 'person',
  failure = 'held again: queued prints now start by themselves, and this one waited for a start'
WHERE state = 1 AND NOT EXISTS (SELECT 1 FROM printers WHERE auto_start = 1);

ALTER TABLE printers DROP COLUMN auto_start;

ALTER TABLE beds RENAME COLUMN target_printer TO target_printers;
UPDATE beds SET target_printers = json_array(target_printers) WHERE target_printers != '';
