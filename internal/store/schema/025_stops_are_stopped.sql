-- A print stopped at the printer was a person's stop, not a failure.
UPDATE jobs SET state = 7, failure = 'stopped'
WHERE state = 6 AND ended_by = 'printer'
  AND failure IN ('The task was canceled. (0300_400C)', 'Job was cancelled. (0500_400E)',
                  '0300_400C', '0500_400E');
