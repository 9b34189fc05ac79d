ALTER TABLE revisions ADD COLUMN fields TEXT NOT NULL DEFAULT '';

CREATE TABLE job_uids (
  job_id TEXT NOT NULL REFERENCES jobs(id),
  uid TEXT NOT NULL REFERENCES instances(uid),
  PRIMARY KEY (job_id, uid)
);
CREATE INDEX job_uids_uid ON job_uids(uid);

CREATE TABLE imports (
  source TEXT NOT NULL,
  source_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  tarvo_id TEXT NOT NULL,
  PRIMARY KEY (source, source_id, kind)
);
