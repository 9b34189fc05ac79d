CREATE TABLE bom_projects (
  id TEXT PRIMARY KEY,
  owner_account_id TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL
);

CREATE TABLE bom_snapshots (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES bom_projects(id),
  fingerprint TEXT NOT NULL,
  data TEXT NOT NULL,
  UNIQUE (project_id, fingerprint)
);

CREATE TABLE bom_intents (
  project_id TEXT NOT NULL REFERENCES bom_projects(id),
  stable_key TEXT NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (project_id, stable_key)
);

CREATE TABLE bom_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES bom_projects(id),
  state TEXT NOT NULL,
  cache_key TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE INDEX bom_jobs_state ON bom_jobs(state);
CREATE INDEX bom_jobs_cache ON bom_jobs(project_id, cache_key);

CREATE TABLE bom_part_artifacts (
  project_id TEXT NOT NULL REFERENCES bom_projects(id),
  snapshot_id TEXT NOT NULL REFERENCES bom_snapshots(id),
  part_key TEXT NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (project_id, snapshot_id, part_key)
);
