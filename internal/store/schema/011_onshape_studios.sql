CREATE TABLE onshape_studios (
  key TEXT PRIMARY KEY,
  bodies BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
