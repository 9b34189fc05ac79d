ALTER TABLE bed_items ADD COLUMN support_paint TEXT NOT NULL DEFAULT '';
ALTER TABLE queued_parts ADD COLUMN support_paint TEXT NOT NULL DEFAULT '';
