-- The prints of a state, and of a slice, newest first: a page of the history of
-- one state is a seek, and a part's history reads a page of each of its slices
-- (the slice index also finds a slice's prints, as jobs_slice did).
CREATE INDEX jobs_state_started ON jobs(state, started_at);
CREATE INDEX jobs_slice_started ON jobs(slice_id, started_at);
DROP INDEX jobs_slice;

-- The texts the history searches, by their three-letter pieces, so that a search
-- of three letters or more finds its few prints without reading the others. The
-- index holds no copy of the texts; each print has a number of its own that no
-- rebuilding of the database changes (a table's rowid may change), and the
-- triggers keep both as the prints change, removing the texts as they were.
CREATE TABLE job_text_keys (
  n INTEGER PRIMARY KEY,
  job_id TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE job_texts USING fts5(
  name, note, build_plate_name, build_plate_side_name, build_plate_type,
  content = '', tokenize = 'trigram'
);
INSERT INTO job_text_keys (job_id) SELECT id FROM jobs ORDER BY rowid;
INSERT INTO job_texts (rowid, name, note, build_plate_name, build_plate_side_name, build_plate_type)
  SELECT k.n, j.name, j.note, j.build_plate_name, j.build_plate_side_name, j.build_plate_type
  FROM jobs j JOIN job_text_keys k ON k.job_id = j.id;

CREATE TRIGGER job_texts_insert AFTER INSERT ON jobs BEGIN
  INSERT INTO job_text_keys (job_id) VALUES (NEW.id);
  INSERT INTO job_texts (rowid, name, note, build_plate_name, build_plate_side_name, build_plate_type)
    VALUES ((SELECT n FROM job_text_keys WHERE job_id = NEW.id), NEW.name, NEW.note, NEW.build_plate_name,
            NEW.build_plate_side_name, NEW.build_plate_type);
END;
CREATE TRIGGER job_texts_delete AFTER DELETE ON jobs BEGIN
  INSERT INTO job_texts (job_texts, rowid, name, note, build_plate_name, build_plate_side_name, build_plate_type)
    VALUES ('delete', (SELECT n FROM job_text_keys WHERE job_id = OLD.id), OLD.name, OLD.note, OLD.build_plate_name,
            OLD.build_plate_side_name, OLD.build_plate_type);
  DELETE FROM job_text_keys WHERE job_id = OLD.id;
END;
CREATE TRIGGER job_texts_update AFTER UPDATE OF id, name, note, build_plate_name, build_plate_side_name,
  build_plate_type ON jobs BEGIN
  INSERT INTO job_texts (job_texts, rowid, name, note, build_plate_name, build_plate_side_name, build_plate_type)
    VALUES ('delete', (SELECT n FROM job_text_keys WHERE job_id = OLD.id), OLD.name, OLD.note, OLD.build_plate_name,
            OLD.build_plate_side_name, OLD.build_plate_type);
  UPDATE job_text_keys SET job_id = NEW.id WHERE job_id = OLD.id;
  INSERT INTO job_texts (rowid, name, note, build_plate_name, build_plate_side_name, build_plate_type)
    VALUES ((SELECT n FROM job_text_keys WHERE job_id = NEW.id), NEW.name, NEW.note, NEW.build_plate_name,
            NEW.build_plate_side_name, NEW.build_plate_type);
END;
