-- Overhang reviews are gone from slice summaries.
UPDATE slices SET summary = json_remove(summary, '$.review')
WHERE CASE WHEN json_valid(summary) THEN json_type(summary, '$.review') IS NOT NULL ELSE 0 END;
UPDATE revisions SET sliced = json_remove(sliced, '$.review')
WHERE CASE WHEN json_valid(sliced) THEN json_type(sliced, '$.review') IS NOT NULL ELSE 0 END;
