-- Sets of beds at the top become folders, and a bed's group is its folder or itself.
CREATE TEMP TABLE set_folders (old_group TEXT, id TEXT, name TEXT, made INTEGER);

INSERT INTO set_folders (old_group, id, name, made)
SELECT g.group_id,
       lower(hex(randomblob(6))),
       coalesce(nullif((SELECT trim(b.name, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198,
                                              8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) FROM beds b
                        WHERE b.group_id = g.group_id AND b.deleted_at = 0
                        ORDER BY b.created_at, b.id LIMIT 1), ''), 'Plates'),
       (SELECT min(b.created_at) FROM beds b WHERE b.group_id = g.group_id AND b.deleted_at = 0)
FROM (SELECT group_id FROM beds WHERE deleted_at = 0 AND folder_id = ''
      GROUP BY group_id HAVING count(*) > 1) g;

INSERT INTO bed_folders (id, name, parent_id, created_at, updated_at)
SELECT id, name, '', made, CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM set_folders;

UPDATE beds SET folder_id = (SELECT f.id FROM set_folders f WHERE f.old_group = beds.group_id)
WHERE deleted_at = 0 AND folder_id = '' AND group_id IN (SELECT old_group FROM set_folders);

DROP INDEX beds_group;
ALTER TABLE beds DROP COLUMN group_id;
ALTER TABLE beds ADD COLUMN group_id TEXT GENERATED ALWAYS AS
  (CASE WHEN folder_id != '' THEN folder_id ELSE id END) VIRTUAL;
CREATE INDEX beds_group ON beds(group_id, created_at);

DROP TABLE set_folders;
