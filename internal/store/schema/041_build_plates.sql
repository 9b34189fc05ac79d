CREATE TABLE build_plates (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  first_side TEXT NOT NULL DEFAULT '',
  second_side TEXT NOT NULL DEFAULT '',
  printer_id TEXT NOT NULL DEFAULT '',
  side_up INTEGER NOT NULL DEFAULT 0,
  put_on_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX build_plates_on_printer ON build_plates(printer_id) WHERE printer_id != '';

ALTER TABLE jobs ADD COLUMN build_plate_id TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN build_plate_type TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN build_plate_name TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN build_plate_side INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN build_plate_side_name TEXT NOT NULL DEFAULT '';

-- The plate a bed prints on comes from the printer's build plate now, so the
-- old default is no longer a choice.
UPDATE beds SET settings = json_remove(settings, '$.plateType')
WHERE CASE WHEN json_valid(settings) THEN settings ->> '$.plateType' = 'Textured PEI Plate' ELSE 0 END;
