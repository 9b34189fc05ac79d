-- A printer's newest event of a kind before a time, read back from its newest of
-- that kind (the statistics' standing before a window).
CREATE INDEX printer_events_kind ON printer_events(printer_id, kind, id, at);

-- A bed's jobs by state (its queued and printing ones) and by start (its last
-- print), so that a bed's state reads no ended print's row.
CREATE INDEX jobs_bed_state ON jobs(bed_id, state, bed_version);
CREATE INDEX jobs_bed_started ON jobs(bed_id, started_at);
DROP INDEX jobs_bed;
