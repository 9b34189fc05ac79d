CREATE TABLE sync_dirty (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (kind, id)
);

CREATE TABLE sync_outbox (
  operation_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  data BLOB NOT NULL,
  generation INTEGER NOT NULL DEFAULT 0,
  UNIQUE (kind, id)
);

CREATE TABLE sync_entities (
  account TEXT NOT NULL,
  kind INTEGER NOT NULL,
  id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (account, kind, id)
);

CREATE TABLE sync_conflicts (
  account TEXT NOT NULL,
  kind INTEGER NOT NULL,
  id TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (account, kind, id)
);

CREATE TABLE sync_link (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  account TEXT NOT NULL,
  handle TEXT NOT NULL,
  url TEXT NOT NULL,
  token BLOB NOT NULL,
  device TEXT NOT NULL,
  sequence INTEGER NOT NULL DEFAULT 0,
  last_synced INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);

CREATE TABLE sync_binding (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  account TEXT NOT NULL,
  device TEXT NOT NULL,
  url TEXT NOT NULL
);
