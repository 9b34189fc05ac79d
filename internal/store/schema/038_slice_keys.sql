DROP INDEX slices_variant;
ALTER TABLE slices DROP COLUMN variant;
ALTER TABLE slices ADD COLUMN key TEXT NOT NULL DEFAULT '';
ALTER TABLE slices ADD COLUMN slicer TEXT NOT NULL DEFAULT '';
CREATE INDEX slices_key ON slices(key) WHERE key != '';

CREATE TABLE slice_askers (
  slice_id TEXT NOT NULL REFERENCES slices(id),
  bed_id TEXT NOT NULL,
  PRIMARY KEY (slice_id, bed_id)
);
