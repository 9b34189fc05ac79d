-- A printer's newest event of a kind before a time, read back from its newest of
-- that kind (the statistics' standing before a window).
CREATE INDEX printer_events_kind ON printer_events(printer_id, kind, id, at);

-- A bed's jobs by state (its queued and printing ones) and by start (its last
-- print), so that a bed's state reads no ended print's row.
CREATE INDEX jobs_bed_state ON jobs(bed_id, state, bed_version);
CREATE INDEX jobs_bed_started ON jobs(bed_id, started_at);
DROP INDEX jobs_bed;

-- How many prints of each bed succeeded, kept as its jobs change, so that the
-- count is one row however long the bed's history (5 is JOB_STATE_SUCCEEDED).
CREATE TABLE bed_printed (
  bed_id TEXT PRIMARY KEY,
  printed INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO bed_printed (bed_id, printed)
  SELECT bed_id, COUNT(*) FROM jobs WHERE state = 5 AND bed_id != '' GROUP BY bed_id;

CREATE TRIGGER bed_printed_insert AFTER INSERT ON jobs WHEN NEW.state = 5 AND NEW.bed_id != '' BEGIN
  INSERT INTO bed_printed (bed_id, printed) VALUES (NEW.bed_id, 1)
    ON CONFLICT (bed_id) DO UPDATE SET printed = printed + 1;
END;
CREATE TRIGGER bed_printed_delete AFTER DELETE ON jobs WHEN OLD.state = 5 AND OLD.bed_id != '' BEGIN
  UPDATE bed_printed SET printed = printed - 1 WHERE bed_id = OLD.bed_id;
END;
CREATE TRIGGER bed_printed_update AFTER UPDATE OF state, bed_id ON jobs
  WHEN (OLD.state = 5) != (NEW.state = 5) OR (NEW.state = 5 AND OLD.bed_id != NEW.bed_id) BEGIN
  UPDATE bed_printed SET printed = printed - 1 WHERE OLD.state = 5 AND bed_id = OLD.bed_id;
  INSERT INTO bed_printed (bed_id, printed) SELECT NEW.bed_id, 1 WHERE NEW.state = 5 AND NEW.bed_id != ''
    ON CONFLICT (bed_id) DO UPDATE SET printed = printed + 1;
END;
