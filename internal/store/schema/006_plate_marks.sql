CREATE TABLE plate_marks (
  id TEXT PRIMARY KEY,
  printer_id TEXT NOT NULL REFERENCES printers(id),
  clear INTEGER NOT NULL,
  said_by TEXT NOT NULL DEFAULT '',
  how TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  frame_sha256 TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX plate_marks_printer ON plate_marks(printer_id, at);

CREATE TABLE plate_asks (
  id TEXT PRIMARY KEY,
  printer_id TEXT NOT NULL REFERENCES printers(id),
  message_id TEXT NOT NULL,
  asked_by TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  frame_sha256 TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL,
  answered_at INTEGER NOT NULL DEFAULT 0
);

ALTER TABLE jobs ADD COLUMN plate_mark_id TEXT NOT NULL DEFAULT '';
