ALTER TABLE printers ADD COLUMN broken_note TEXT NOT NULL DEFAULT '';
ALTER TABLE printers ADD COLUMN broken_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE printers ADD COLUMN broken_by TEXT NOT NULL DEFAULT '';

CREATE TABLE printer_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  printer_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  by TEXT NOT NULL DEFAULT '',
  job_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX printer_events_by_printer ON printer_events(printer_id, at DESC, id DESC);
