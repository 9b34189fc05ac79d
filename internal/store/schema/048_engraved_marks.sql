-- Items reserve the uid cut into them. A uid is a copy of one slice: the same
-- uid stands in each slice of a bed sliced for several models.
ALTER TABLE bed_items ADD COLUMN uid TEXT NOT NULL DEFAULT '';
ALTER TABLE bed_items ADD COLUMN uid_custom INTEGER NOT NULL DEFAULT 0;
ALTER TABLE bed_items ADD COLUMN engrave_text TEXT NOT NULL DEFAULT '';
ALTER TABLE bed_items ADD COLUMN engrave_place TEXT NOT NULL DEFAULT '';
ALTER TABLE bed_items ADD COLUMN text_marks TEXT NOT NULL DEFAULT '';
CREATE INDEX bed_items_uid ON bed_items(uid) WHERE uid != '';

CREATE TABLE job_uids_by_uid (
  job_id TEXT NOT NULL REFERENCES jobs(id),
  uid TEXT NOT NULL,
  PRIMARY KEY (job_id, uid)
);
INSERT INTO job_uids_by_uid (job_id, uid) SELECT job_id, uid FROM job_uids;
DROP TABLE job_uids;
ALTER TABLE job_uids_by_uid RENAME TO job_uids;
CREATE INDEX job_uids_uid ON job_uids(uid);

CREATE TABLE instances_by_slice (
  uid TEXT NOT NULL,
  slice_id TEXT NOT NULL REFERENCES slices(id),
  revision_id TEXT NOT NULL,
  copy INTEGER NOT NULL,
  engraved_sha256 TEXT NOT NULL DEFAULT '',
  mark TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (uid, slice_id)
);
INSERT INTO instances_by_slice (uid, slice_id, revision_id, copy, engraved_sha256, mark)
SELECT uid, slice_id, revision_id, copy, engraved_sha256, mark FROM instances;
DROP TABLE instances;
ALTER TABLE instances_by_slice RENAME TO instances;
CREATE INDEX instances_slice ON instances(slice_id);
CREATE INDEX instances_uid ON instances(uid);
