-- What each stored blob is, for the storage report, named from what refers to
-- it; a later update wins over an earlier one.
ALTER TABLE blobs ADD COLUMN kind TEXT NOT NULL DEFAULT 'other';

UPDATE blobs SET kind = 'picture' WHERE sha256 IN (
  SELECT thumbnail_sha256 FROM revisions
  UNION SELECT thumbnail_sha256 FROM slices
  UNION SELECT CASE WHEN json_valid(sliced) THEN sliced ->> '$.thumbnailSha256' END FROM revisions
  UNION SELECT CASE WHEN json_valid(summary) THEN summary ->> '$.thumbnailSha256' END FROM slices
  UNION SELECT frame_sha256 FROM plate_marks
  UNION SELECT frame_sha256 FROM plate_asks
  UNION SELECT expected_sha256 FROM checks
  UNION SELECT p.value FROM notifications n,
          json_each(CASE WHEN json_valid(n.pictures) THEN n.pictures END) p
);

UPDATE blobs SET kind = 'slice' WHERE sha256 IN (
  SELECT output_sha256 FROM slices
  UNION SELECT CASE WHEN json_valid(summary) THEN summary ->> '$.meshSha256' END FROM slices
  UNION SELECT CASE WHEN json_valid(sliced) THEN sliced ->> '$.meshSha256' END FROM revisions
  UNION SELECT engraved_sha256 FROM instances
);

UPDATE blobs SET kind = 'part' WHERE sha256 IN (
  SELECT sha256 FROM revisions
  UNION SELECT preview_sha256 FROM revisions
);

UPDATE blobs SET kind = 'timelapse' WHERE sha256 IN (
  SELECT sha256 FROM frames
  UNION SELECT frame_sha256 FROM checks
);
