// Reading jobs, the writes of a print's life after its start, and the history.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/store/beds.h"
#include "internal/store/history.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "internal/wire/wire.h"

namespace tarvo::store {
namespace {

// Turns rows of the jobs table into protobuf messages and back into updates. Job reads share
// kJobSelect and scanJob, with the caller's clause added behind the select; writes are single
// statements addressed by job id. A history listing takes a longer path: Jobs checks the text,
// asks historyTextIndexed how to look it up, has HistoryQuery build the statement, then cuts the
// rows to a page. The select holds no placeholders, so the arguments of whatever follows it count
// from the first. Its LEFT JOINs keep a job that has no slice, bed or plate mark.
constexpr std::string_view kJobSelect =
    "SELECT j.id, j.state, j.name, j.slice_id, j.printer_id, j.attempt, j.retry_of, j.position, j.queued_at, "
    "j.started_at, j.ended_at, j.note, j.failure, j.ended_by, j.percent, j.layer, j.total_layers, j.bed_id, "
    "j.external, j.later, j.chain, j.subtask, j.task_id, j.file_name, "
    "b.id IS NOT NULL AS has_bed, COALESCE(b.target_printers, '') AS target_printers, "
    "COALESCE(b.target_model, '') AS target_model, "
    "COALESCE(s.summary, '') AS slice_summary, COALESCE(bs.summary, '') AS bed_slice_summary, "
    "pm.id IS NOT NULL AS has_mark, pm.id AS mark_id, pm.clear AS mark_clear, pm.said_by AS mark_said_by, "
    "pm.how AS mark_how, pm.note AS mark_note, pm.frame_sha256 AS mark_frame_sha256, pm.at AS mark_at, "
    "j.timelapse_sha256, j.timelapse_name, j.timelapse_size, j.timelapse_path, "
    "j.build_plate_id, j.build_plate_type, j.build_plate_name, j.build_plate_side, j.build_plate_side_name "
    "FROM jobs j LEFT JOIN slices s ON s.id = j.slice_id LEFT JOIN beds b ON b.id = j.bed_id "
    "LEFT JOIN slices bs ON bs.id = b.slice_id LEFT JOIN plate_marks pm ON pm.id = j.plate_mark_id ";

// Columns are read by name, so a field added here needs its column or alias in kJobSelect too. The
// history's statement starts with the same select, which is why Jobs can use this as well.
ActiveJob scanJob(const Row& r) {
  ActiveJob a;
  v1::Job& j = a.Job;
  j.set_id(r.text("id"));
  j.set_state(static_cast<v1::JobState>(r.integer("state")));
  j.set_name(r.text("name"));
  j.set_slice_id(r.text("slice_id"));
  j.set_printer_id(r.text("printer_id"));
  j.set_attempt(static_cast<int32_t>(r.integer("attempt")));
  j.set_retry_of(r.text("retry_of"));
  j.set_position(static_cast<int32_t>(r.integer("position")));
  j.set_queued_at(r.integer("queued_at"));
  j.set_started_at(r.integer("started_at"));
  j.set_ended_at(r.integer("ended_at"));
  j.set_note(r.text("note"));
  j.set_failure(r.text("failure"));
  j.set_ended_by(r.text("ended_by"));
  j.set_percent(static_cast<int32_t>(r.integer("percent")));
  j.set_layer(static_cast<int32_t>(r.integer("layer")));
  j.set_total_layers(static_cast<int32_t>(r.integer("total_layers")));
  j.set_bed_id(r.text("bed_id"));
  j.set_external(r.integer("external") == 1);
  // The flag counts only while the job is queued; a row that keeps later = 1 after its start reads
  // as false.
  j.set_later(r.integer("later") == 1 && r.integer("state") == v1::JOB_STATE_QUEUED);
  a.Chain = r.text("chain");
  a.Subtask = r.text("subtask");
  a.TaskID = r.text("task_id");
  a.FileName = r.text("file_name");
  // COALESCE makes a missing bed and a bed without targets look alike, so has_bed is what tells
  // them apart below.
  bool hasBed = r.integer("has_bed") != 0;
  v1::Target* t = j.mutable_target();
  for (auto& id : printerIDs(r.text("target_printers"))) t->add_printer_ids(id);
  t->set_model(r.text("target_model"));
  // A bed that names neither printers nor a model may print anywhere. A job without a bed has the
  // same empty fields but gets false.
  t->set_any(hasBed && t->printer_ids_size() == 0 && t->model().empty());
  std::string summary = r.text("slice_summary");
  // The job's own slice comes first; the summary of its bed's slice stands in only when the job's
  // has none.
  if (summary.empty()) summary = r.text("bed_slice_summary");
  // A summary that does not parse leaves the slice unset, and the rest of the job is still
  // returned.
  if (auto sm = wire::fromStoreText<v1::SliceSummary>(summary)) *j.mutable_slice() = std::move(*sm);
  // Without a mark the joined pm columns are NULL, so the message is left absent rather than
  // filled with blanks, which would read as a mark saying "not clear".
  if (r.integer("has_mark") != 0) {
    v1::PlateMark* pm = j.mutable_plate_mark();
    pm->set_id(r.text("mark_id"));
    pm->set_clear(r.integer("mark_clear") == 1);
    pm->set_by(r.text("mark_said_by"));
    pm->set_how(r.text("mark_how"));
    pm->set_note(r.text("mark_note"));
    pm->set_frame_sha256(r.text("mark_frame_sha256"));
    pm->set_at(r.integer("mark_at"));
  }
  if (std::string sha = r.text("timelapse_sha256"); !sha.empty()) {
    v1::Timelapse* tl = j.mutable_timelapse();
    tl->set_sha256(sha);
    tl->set_name(r.text("timelapse_name"));
    tl->set_size(r.integer("timelapse_size"));
    tl->set_printer_path(r.text("timelapse_path"));
  }
  // The type decides whether a plate is known, not the id: a plate with a type and no id is still
  // reported.
  if (std::string type = r.text("build_plate_type"); !type.empty()) {
    v1::BuildPlateOn* bp = j.mutable_build_plate();
    bp->set_id(r.text("build_plate_id"));
    bp->set_type(type);
    bp->set_name(r.text("build_plate_name"));
    bp->set_side(static_cast<v1::BuildPlateSide>(r.integer("build_plate_side")));
    bp->set_side_name(r.text("build_plate_side_name"));
  }
  return a;
}

// Keeps the order and drops what only ActiveJob carries, such as the chain and the subtask. The
// jobs are moved out, so the given list is spent afterwards.
std::vector<v1::Job> plain(std::vector<ActiveJob>&& all) {
  std::vector<v1::Job> out;
  out.reserve(all.size());
  for (auto& a : all) out.push_back(std::move(a.Job));
  return out;
}

// Runs a one-row change on the database; no row changed is ErrNotFound.
base::Status expectOne(const base::Context& ctx, Queryer& q, std::string_view sql, Args args) {
  auto r = TARVO_TRY(q.exec(ctx, sql, args));
  // SQLite counts a row that the WHERE matched even if its values stay the same, so writing the
  // same note twice is not ErrNotFound.
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

}  // namespace


// The clause follows the joins, so its columns need the "j." prefix: id, state and others exist in
// several of the joined tables. Rows come in the clause's order, and no match gives an empty list,
// not an error.
base::Result<std::vector<ActiveJob>> readJobs(const base::Context& ctx, Queryer& q, std::string_view clause,
                                              Args args) {
  std::string sql(kJobSelect);
  sql += clause;
  std::vector<ActiveJob> out;
  TARVO_TRY(q.query(ctx, sql, args, [&](const Row& row) {
    out.push_back(scanJob(row));
    return base::ok();
  }));
  return out;
}

base::Result<ActiveJob> JobsArea::ActiveJob(const base::Context& ctx, std::string_view id) {
  auto js = TARVO_TRY(readJobs(ctx, db_, "WHERE j.id = ?", {id}));
  if (js.empty()) return base::fail(ErrNotFound);
  return std::move(js.front());
}

base::Result<std::vector<std::string>> JobsArea::JobIDsStarting(const base::Context& ctx, std::string_view prefix) {
  return idsStarting(db_, ctx, "jobs", "", "rowid DESC", prefix);
}

base::Result<v1::Job> JobsArea::Job(const base::Context& ctx, std::string_view id) {
  auto a = TARVO_TRY(ActiveJob(ctx, id));
  return std::move(a.Job);
}

// Covers the three states between the queue and the end; a queued job is not among them. Oldest
// start first.
base::Result<std::vector<ActiveJob>> JobsArea::ActiveJobs(const base::Context& ctx) {
  return readJobs(ctx, db_, "WHERE j.state IN (?, ?, ?) ORDER BY j.started_at",
                  {v1::JOB_STATE_STARTING, v1::JOB_STATE_PRINTING, v1::JOB_STATE_PAUSED});
}

// Can be called again for a print already under way: the first nonzero started_at stays, while the
// task id and subtask are replaced and an earlier failure text is cleared. An id without a row
// passes without an error.
base::Status JobsArea::JobPrinting(const base::Context& ctx, std::string_view id, int64_t startedAt,
                                std::string_view taskID, std::string_view subtask) {
  TARVO_TRY(db_.exec(ctx,
                     "UPDATE jobs SET state = ?, started_at = CASE WHEN started_at = 0 THEN ? ELSE started_at END, "
                     "task_id = ?, subtask = ?, failure = '' WHERE id = ?",
                     {v1::JOB_STATE_PRINTING, startedAt, taskID, subtask, id}));
  return base::ok();
}

// Overwrites all four values with no look at the old ones, so the caller must pass the current
// layer count each time. Start and end times are left alone.
base::Status JobsArea::JobProgress(const base::Context& ctx, std::string_view id, v1::JobState state, int32_t percent,
                                int32_t layer, int32_t totalLayers) {
  TARVO_TRY(db_.exec(ctx, "UPDATE jobs SET state = ?, percent = ?, layer = ?, total_layers = ? WHERE id = ?",
                     {state, percent, layer, totalLayers, id}));
  return base::ok();
}

// Only success fills in the progress. A print last seen at 97 percent, layer 118 of 120, ends as
// 100 and 120 when it succeeded, but stays at 97 and 118 when it failed or was canceled. With
// total_layers 0 the layer is kept in either case.
base::Status JobsArea::EndJob(const base::Context& ctx, std::string_view id, v1::JobState state,
                           std::string_view failure, std::string_view endedBy) {
  // The plain marks take numbers 1 to 4, so the success flag is ?5, bound once and read twice, and
  // the id is ?6. A new column set ahead of them shifts these numbers.
  TARVO_TRY(db_.exec(ctx,
                     "UPDATE jobs SET state = ?, ended_at = ?, failure = ?, ended_by = ?, "
                     "percent = CASE WHEN ?5 THEN 100 ELSE percent END, "
                     "layer = CASE WHEN ?5 AND total_layers > 0 THEN total_layers ELSE layer END WHERE id = ?6",
                     {state, Now(), failure, endedBy, state == v1::JOB_STATE_SUCCEEDED, id}));
  return base::ok();
}

// Records a print that did not come through the queue: it enters as printing at once, with
// external set. Its id is also its chain, so Attempts finds it as the only one of its own chain.
// Reading it back through Job gives the caller the same shape as other jobs.
base::Result<v1::Job> JobsArea::ExternalJob(const base::Context& ctx, std::string_view printerID, std::string_view name,
                                         std::string_view subtask, std::string_view taskID, int64_t startedAt) {
  std::string id = uid::ID();
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO jobs (id, state, name, printer_id, chain, started_at, external, subtask, task_id) "
                     "VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
                     {id, v1::JOB_STATE_PRINTING, name, printerID, id, startedAt, subtask, taskID}));
  return Job(ctx, id);
}

base::Result<v1::Job> JobsArea::MarkFailed(const base::Context& ctx, std::string_view id, std::string_view note) {
  // A note of nothing but blanks gets the stock reason; another is stored as given, untrimmed.
  std::string failure = base::trim(note).empty() ? std::string("marked failed") : std::string(note);
  // The state condition sits in the UPDATE itself, so no change can slip in between a check and
  // the write. Failed is among the allowed states, which lets a person replace the reason later.
  // An end time already set is kept, so the print does not move in time.
  auto r = expectOne(ctx, db_,
                     "UPDATE jobs SET state = ?, failure = ?, ended_by = 'person', "
                     "ended_at = CASE WHEN ended_at = 0 THEN ? ELSE ended_at END WHERE id = ? AND state IN (?, ?, ?)",
                     {v1::JOB_STATE_FAILED, failure, Now(), id, v1::JOB_STATE_SUCCEEDED, v1::JOB_STATE_FAILED,
                      v1::JOB_STATE_CANCELED});
  if (!r) {
    // Only "no such ended print" is the person's to hear; a database failure is passed on.
    if (base::is(r.error(), ErrNotFound)) return base::fail("store: only a finished print can be marked failed");
    return base::fail(r.error());
  }
  return Job(ctx, id);
}

base::Status JobsArea::SetJobNote(const base::Context& ctx, std::string_view id, std::string_view note) {
  return expectOne(ctx, db_, "UPDATE jobs SET note = ? WHERE id = ?", {note, id});
}

// scanJob takes an empty sha256 for "no timelapse", so storing one hides the other three fields on
// the next read.
base::Status JobsArea::SetJobTimelapse(const base::Context& ctx, std::string_view id, const v1::Timelapse& t) {
  return expectOne(ctx, db_,
                   "UPDATE jobs SET timelapse_sha256 = ?, timelapse_name = ?, timelapse_size = ?, timelapse_path = ? "
                   "WHERE id = ?",
                   {t.sha256(), t.name(), t.size(), t.printer_path(), id});
}

// The map is stored whole as one text: settings absent from the new map are gone, not merged.
base::Status JobsArea::SetExternalSettings(const base::Context& ctx, std::string_view id,
                                        const std::map<std::string, std::string>& settings) {
  std::string text = encodeMap(settings);
  TARVO_TRY(db_.exec(ctx, "UPDATE jobs SET external_settings = ? WHERE id = ?", {text, id}));
  return base::ok();
}

base::Result<std::optional<std::map<std::string, std::string>>> JobsArea::ExternalSettings(const base::Context& ctx,
                                                                                        std::string_view id) {
  std::string text;
  auto r = db_.queryRow(ctx, "SELECT external_settings FROM jobs WHERE id = ?", {id},
                        [&](const Row& row) { text = row.text("external_settings"); });
  // An unknown job is not an error here: the text stays empty and decodeMap decides what that
  // means. Other database errors are passed on.
  if (!r && !base::is(r.error(), ErrNotFound)) return base::fail(r.error());
  return decodeMap(text);
}

base::Status JobsArea::AddSample(const base::Context& ctx, std::string_view id, const v1::Sample& s) {
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO samples (job_id, at, percent, layer, nozzle, bed, remaining) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     {id, s.at(), s.percent(), s.layer(), s.nozzle(), s.bed(), s.remaining_minutes()}));
  return base::ok();
}

// Oldest first. An unknown job and a job without samples both give an empty list.
base::Result<std::vector<v1::Sample>> JobsArea::Samples(const base::Context& ctx, std::string_view id) {
  std::vector<v1::Sample> out;
  TARVO_TRY(db_.query(ctx,
                      "SELECT at, percent, layer, nozzle, bed, remaining FROM samples WHERE job_id = ? ORDER BY at",
                      {id}, [&](const Row& row) {
                        v1::Sample s;
                        s.set_at(row.integer("at"));
                        s.set_percent(static_cast<int32_t>(row.integer("percent")));
                        s.set_layer(static_cast<int32_t>(row.integer("layer")));
                        s.set_nozzle(row.real("nozzle"));
                        s.set_bed(row.real("bed"));
                        s.set_remaining_minutes(static_cast<int32_t>(row.integer("remaining")));
                        out.push_back(std::move(s));
                        return base::ok();
                      }));
  return out;
}

namespace {

// The text as one phrase of a full-text query: quoted, its quotes doubled.
std::string ftsPhrase(std::string_view text) {
  // Inside quotes the full-text syntax reads words such as AND and signs such as * as plain text.
  // The search 5" gear becomes "5"" gear".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A text matched by more prints than this is looked for among the newest prints
// (a page of them comes soon); one matched by fewer, in the prints it matches.
constexpr int kFewTextMatches = 300;

}  // namespace

base::Result<bool> historyTextIndexed(const base::Context& ctx, Queryer& q, std::string_view text) {
  // The index is of three-character pieces: a shorter text matches nothing in it.
  if (base::runeCount(text) < 3) return false;
  std::string phrase = ftsPhrase(text);
  int64_t n = 0;
  // The inner LIMIT stops the count at 301, enough to know that there are more than 300, so a very
  // common text costs no more than that. The history's other filters play no part in this count.
  TARVO_TRY(q.queryRow(ctx, "SELECT COUNT(*) AS n FROM (SELECT 1 FROM job_texts WHERE job_texts MATCH ? LIMIT ?)",
                       {phrase, kFewTextMatches + 1}, [&](const Row& row) { n = row.integer("n"); }));
  return n <= kFewTextMatches;
}

// Conditions and their arguments are gathered side by side in conds and each, then repeated whole
// inside every place that pageOf adds. The marks are bound by position, so a condition and its
// arguments must be added together and in the same order.
HistoryQuery::HistoryQuery(const JobFilter& f, bool byTextIndex) {
  // These two always hold: the history leaves out prints that are queued or starting, and those
  // canceled before they ever started. Printing and paused ones do show.
  std::vector<std::string> conds = {"j.state NOT IN (?, ?)", "NOT (j.state = ? AND j.started_at = 0)"};
  std::vector<Arg> each = {v1::JOB_STATE_QUEUED, v1::JOB_STATE_STARTING, v1::JOB_STATE_CANCELED};
  if (!f.PrinterID.empty()) {
    conds.push_back("j.printer_id = ?");
    each.emplace_back(f.PrinterID);
  }
  if (!f.SliceID.empty()) {
    conds.push_back("j.slice_id = ?");
    each.emplace_back(f.SliceID);
  }
  if (!f.States.empty()) {
    conds.push_back("j.state IN (" + placeholders(f.States.size()) + ")");
    for (auto st : f.States) each.emplace_back(static_cast<int>(st));
  }
  if (!f.Text.empty()) {
    // Kept as a member because the arguments refer to it and must still find it when the statement
    // runs.
    pattern = likeContains(f.Text);
    conds.push_back(
        "(j.name LIKE ? ESCAPE '\\' OR j.note LIKE ? ESCAPE '\\' OR j.build_plate_name LIKE ? ESCAPE '\\' "
        "OR j.build_plate_side_name LIKE ? ESCAPE '\\' OR j.build_plate_type LIKE ? ESCAPE '\\')");
    // One for each column in the condition above; the count must change with the columns.
    for (int i = 0; i < 5; i++) each.emplace_back(pattern);
  }
  // Strictly earlier, so the print whose start was handed out as the next page's mark is not shown
  // again. Zero means from the newest.
  if (f.Before > 0) {
    conds.push_back("j.started_at < ?");
    each.emplace_back(f.Before);
  }
  // A limit out of range falls back to 100 and is not clamped: 0 and 501 both give 100, while 500
  // stays 500.
  limit = f.Limit < 1 || f.Limit > 500 ? 100 : f.Limit;
  std::string where;
  for (size_t i = 0; i < conds.size(); i++) where += (i ? " AND " : "") + conds[i];

  // The page's prints are picked from the jobs alone, newest first and no more
  // than a page from each place the filter finds them; only they are read in
  // full. A part's prints are found by its slices (a seek into each slice's
  // prints newest first) and by the prints that name its copies' uids; a state's
  // by its prints newest first; a text the index holds by the index. The newest
  // of the places' pages are the page. The LIKE decides what a text matches, the
  // index only narrows the prints it is asked of, as every print whose text holds
  // the search text holds each of its pieces (the index folds case wider than
  // LIKE does, never narrower).
  std::string page;
  // Adds one place to look in. The "on" text must be empty or end in AND, since the shared
  // conditions follow it directly. UNION drops a print that more than one place found.
  auto pageOf = [&](std::string_view from, std::string_view on, std::vector<Arg> onArgs) {
    // SQLite allows no ORDER BY or LIMIT on a member in the middle of a UNION, hence the outer
    // select around each.
    page += fmt::format("{}SELECT id FROM (SELECT j.id FROM {} WHERE {}{} ORDER BY j.started_at DESC LIMIT ?)",
                        page.empty() ? "" : " UNION ", from, on, where);
    // The same order as the marks in the text: the place's own, the shared conditions, then the
    // limit.
    args.insert(args.end(), onArgs.begin(), onArgs.end());
    args.insert(args.end(), each.begin(), each.end());
    args.emplace_back(limit + 1);
  };
  // Only the first filter that fits chooses the places, a part before a text before states. The
  // others still apply through the shared conditions, so a part with a text is found by the part
  // and checked by LIKE.
  if (!f.EntryID.empty()) {
    // INDEXED BY makes SQLite refuse the statement if this index is missing or cannot be used, so
    // renaming or dropping it breaks the filter by part.
    pageOf("jobs j INDEXED BY jobs_slice_started",
           "j.slice_id IN (SELECT ss.slice_id FROM slice_sources ss JOIN revisions r ON r.id = ss.revision_id "
           "WHERE r.entry_id = ?) AND ",
           {f.EntryID});
    // SQLite does not reorder a CROSS JOIN: the copies' uids are read first and each job is then
    // fetched by its id, instead of walking the jobs and testing each.
    pageOf("job_uids ju JOIN instances i ON i.uid = ju.uid JOIN revisions r ON r.id = i.revision_id "
           "CROSS JOIN jobs j ON j.id = ju.job_id",
           "r.entry_id = ? AND ", {f.EntryID});
  } else if (byTextIndex) {
    phrase = ftsPhrase(f.Text);
    // The full-text table knows only row numbers; job_text_keys turns them into job ids.
    pageOf("job_texts t JOIN job_text_keys k ON k.n = t.rowid CROSS JOIN jobs j ON j.id = k.job_id",
           "job_texts MATCH ? AND ", {phrase});
  } else if (!f.States.empty()) {
    // One place per state. With a limit of 10 and two states, each gives up to 11 ids, the
    // statement keeps the newest 11 of those 22, and Jobs shows 10.
    for (auto st : f.States) pageOf("jobs j", "j.state = ? AND ", {static_cast<int>(st)});
  } else {
    pageOf("jobs j", "", {});
  }
  // An IN list carries no order, so the full rows are sorted and limited again here, and that last
  // limit is bound after the places' arguments.
  sql = fmt::format("{}WHERE j.id IN ({}) ORDER BY j.started_at DESC LIMIT ?", kJobSelect, page);
  args.emplace_back(limit + 1);
}

// Returns the page and the start time to pass as Before for the next one, or 0 when this was the
// last.
base::Result<std::pair<std::vector<v1::Job>, int64_t>> JobsArea::Jobs(const base::Context& ctx, const JobFilter& f) {
  bool byTextIndex = false;
  if (!f.Text.empty()) {
    // The text is checked before it reaches the index or the LIKE pattern; a refused one ends the
    // call here.
    TARVO_TRY(checkSearchText(f.Text));
    byTextIndex = TARVO_TRY(historyTextIndexed(ctx, db_, f.Text));
  }
  // Must outlive the query below, as its arguments point into it and into the filter.
  HistoryQuery hq(f, byTextIndex);
  std::vector<v1::Job> out;
  TARVO_TRY(db_.query(ctx, hq.sql, hq.args, [&](const Row& row) {
    out.push_back(std::move(scanJob(row).Job));
    return base::ok();
  }));
  int64_t next = 0;
  // The statement asks for one row more than the page. With a limit of 100, a 101st row is dropped
  // and only shows that more follow; the mark is then the start of the 100th, the last one kept.
  if (static_cast<int>(out.size()) > hq.limit) {
    out.resize(static_cast<size_t>(hq.limit));
    next = out.back().started_at();
  }
  return std::pair{std::move(out), next};
}

// Retries share a chain, so this gives a print with its repeats in order of attempt, the earlier
// queued first where the numbers are equal.
base::Result<std::vector<v1::Job>> JobsArea::Attempts(const base::Context& ctx, std::string_view chain) {
  auto js = TARVO_TRY(readJobs(ctx, db_, "WHERE j.chain = ? ORDER BY j.attempt, j.queued_at", {chain}));
  return plain(std::move(js));
}

// A copy is tied to a job by the job's slice or by the uids recorded for the job itself. Both
// tests stand in one WHERE, so a job that meets both comes once. Unlike the history there is no
// condition on the state: queued jobs are included, and with a start of 0 they come last.
base::Result<std::vector<v1::Job>> JobsArea::JobsForUid(const base::Context& ctx, std::string_view uid) {
  auto js = TARVO_TRY(readJobs(ctx, db_,
                               "WHERE j.slice_id IN (SELECT slice_id FROM instances WHERE uid = ?) "
                               "OR j.id IN (SELECT job_id FROM job_uids WHERE uid = ?) ORDER BY j.started_at DESC",
                               {uid, uid}));
  return plain(std::move(js));
}

}  // namespace tarvo::store
