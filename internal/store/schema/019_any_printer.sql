-- A job follows its bed's target now.
ALTER TABLE jobs DROP COLUMN target_printer;
ALTER TABLE jobs DROP COLUMN target_model;

DROP INDEX slices_changer;
ALTER TABLE slices RENAME COLUMN changer TO variant;
CREATE INDEX slices_variant ON slices(bed_id, variant) WHERE variant != '';
