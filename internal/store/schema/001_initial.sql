-- The first schema: tokens, printers, the blob index, the library, slices,
-- jobs and their samples, and the key-value table.
CREATE TABLE tokens (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL,
  secret_sha256 TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE printers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  named INTEGER NOT NULL DEFAULT 0,
  model TEXT NOT NULL DEFAULT '',
  agent TEXT NOT NULL DEFAULT '',
  plate_clear INTEGER NOT NULL DEFAULT 0,
  plate_changed_at INTEGER NOT NULL DEFAULT 0,
  auto_start INTEGER NOT NULL DEFAULT 0,
  control_allowed INTEGER NOT NULL DEFAULT 1,
  first_seen_at INTEGER NOT NULL
);

CREATE TABLE blobs (
  sha256 TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  location TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  device TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  added_at INTEGER NOT NULL,
  synced_at INTEGER NOT NULL DEFAULT 0,
  removed_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE entries (
  id TEXT PRIMARY KEY,
  folder_id TEXT NOT NULL REFERENCES folders(id),
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  gone INTEGER NOT NULL DEFAULT 0,
  onshape_key TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX entries_folder_path ON entries(folder_id, path);
CREATE INDEX entries_onshape ON entries(onshape_key) WHERE onshape_key != '';

CREATE TABLE revisions (
  id TEXT PRIMARY KEY,
  entry_id TEXT NOT NULL REFERENCES entries(id),
  number INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  modified_at INTEGER NOT NULL DEFAULT 0,
  onshape TEXT NOT NULL DEFAULT '',
  mesh TEXT NOT NULL DEFAULT '',
  sliced TEXT NOT NULL DEFAULT '',
  thumbnail_sha256 TEXT NOT NULL DEFAULT '',
  derive_state INTEGER NOT NULL,
  derive_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX revisions_entry ON revisions(entry_id, number);
CREATE INDEX revisions_derive ON revisions(derive_state);

CREATE TABLE slices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  state INTEGER NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  warning TEXT NOT NULL DEFAULT '',
  settings TEXT NOT NULL DEFAULT '',
  objects TEXT NOT NULL DEFAULT '',
  prepared_revision_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL DEFAULT 0,
  output_sha256 TEXT NOT NULL DEFAULT '',
  thumbnail_sha256 TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT ''
);
CREATE INDEX slices_state ON slices(state);

CREATE TABLE slice_sources (
  slice_id TEXT NOT NULL REFERENCES slices(id),
  revision_id TEXT NOT NULL,
  PRIMARY KEY (slice_id, revision_id)
);
CREATE INDEX slice_sources_revision ON slice_sources(revision_id);

CREATE TABLE instances (
  uid TEXT PRIMARY KEY,
  slice_id TEXT NOT NULL REFERENCES slices(id),
  revision_id TEXT NOT NULL,
  copy INTEGER NOT NULL,
  engraved_sha256 TEXT NOT NULL DEFAULT '',
  mark TEXT NOT NULL DEFAULT ''
);
CREATE INDEX instances_slice ON instances(slice_id);

CREATE TABLE jobs (
  id TEXT PRIMARY KEY,
  state INTEGER NOT NULL,
  name TEXT NOT NULL,
  slice_id TEXT NOT NULL DEFAULT '',
  target_printer TEXT NOT NULL DEFAULT '',
  target_model TEXT NOT NULL DEFAULT '',
  printer_id TEXT NOT NULL DEFAULT '',
  attempt INTEGER NOT NULL DEFAULT 1,
  retry_of TEXT NOT NULL DEFAULT '',
  chain TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  queued_at INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT '',
  failure TEXT NOT NULL DEFAULT '',
  ended_by TEXT NOT NULL DEFAULT '',
  percent INTEGER NOT NULL DEFAULT 0,
  layer INTEGER NOT NULL DEFAULT 0,
  total_layers INTEGER NOT NULL DEFAULT 0,
  external INTEGER NOT NULL DEFAULT 0,
  subtask TEXT NOT NULL DEFAULT '',
  task_id TEXT NOT NULL DEFAULT '',
  file_name TEXT NOT NULL DEFAULT '',
  external_settings TEXT NOT NULL DEFAULT ''
);
CREATE INDEX jobs_state ON jobs(state, position);
CREATE INDEX jobs_printer ON jobs(printer_id, started_at);
CREATE INDEX jobs_slice ON jobs(slice_id);
CREATE INDEX jobs_chain ON jobs(chain);
CREATE INDEX jobs_started ON jobs(started_at);

CREATE TABLE samples (
  job_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  percent INTEGER NOT NULL,
  layer INTEGER NOT NULL,
  nozzle REAL NOT NULL,
  bed REAL NOT NULL,
  remaining INTEGER NOT NULL
);
CREATE INDEX samples_job ON samples(job_id, at);

CREATE TABLE kv (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
);
