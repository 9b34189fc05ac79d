-- How many prints of each bed succeeded, kept as its jobs change, so that a bed's
-- count is one row however long its history (5 is JOB_STATE_SUCCEEDED). A store
-- that once held a count of this name gets it made afresh from its history.
DROP TRIGGER IF EXISTS bed_printed_insert;
DROP TRIGGER IF EXISTS bed_printed_delete;
DROP TRIGGER IF EXISTS bed_printed_update;
DROP TABLE IF EXISTS bed_printed;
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
