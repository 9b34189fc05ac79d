-- Print watching: camera frames and the checks made of them.
CREATE TABLE frames (
  job_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  layer INTEGER NOT NULL,
  percent INTEGER NOT NULL,
  sha256 TEXT NOT NULL
);
CREATE INDEX frames_job ON frames(job_id, at);

CREATE TABLE checks (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  layer INTEGER NOT NULL,
  percent INTEGER NOT NULL,
  verdict INTEGER NOT NULL,
  confidence REAL NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  frame_sha256 TEXT NOT NULL DEFAULT '',
  expected_sha256 TEXT NOT NULL DEFAULT '',
  alert_id TEXT NOT NULL DEFAULT '',
  answer TEXT NOT NULL DEFAULT '',
  answered_at INTEGER NOT NULL DEFAULT 0,
  cost REAL NOT NULL DEFAULT 0
);
CREATE INDEX checks_at ON checks(at);
CREATE INDEX checks_job ON checks(job_id, at);
