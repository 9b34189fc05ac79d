// The print queue: Ready then Later, kept in the position and later columns of
// the queued jobs, with positions always 0 to n-1.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {

// Reads every queued job, Ready first because later is 0 there and 1 in Later. Each entry keeps
// its stored place and part beside the wanted ones, and renumber compares the two. Callers pass
// their transaction, so the order cannot change between this read and the write.
base::Result<queueOrder> queuedOrder(const base::Context& ctx, Queryer& q) {
  queueOrder out;
  TARVO_TRY(q.query(ctx, "SELECT id, later, position FROM jobs WHERE state = ? ORDER BY later, position",
                    {v1::JOB_STATE_QUEUED}, [&](const Row& row) {
                      queuedJob e;
                      e.id = row.text("id");
                      e.later = row.integer("later") == 1;
                      // Stays as read while put may change later; the difference tells renumber
                      // that the job changed parts.
                      e.storedLater = e.later;
                      e.position = row.integer("position");
                      out.push_back(std::move(e));
                      return base::ok();
                    }));
  return out;
}

// Returns a copy of the order without the job, and the job itself, or nothing if it is not in the
// order. The others keep their stored places, so the gap closes only once renumber has run.
std::pair<queueOrder, std::optional<queuedJob>> without(const queueOrder& order, std::string_view id) {
  queueOrder out;
  out.reserve(order.size());
  std::optional<queuedJob> self;
  for (const auto& e : order) {
    if (e.id == id) {
      self = e;
      continue;
    }
    out.push_back(e);
  }
  return {std::move(out), std::move(self)};
}

// Places entries in memory only; renumber does the writing. It relies on all Ready jobs standing
// ahead of all Later ones. With Ready a, b and Later c, Ready covers places 0 to 2 and Later 2 to
// 3, so x put into Ready before b lands at place 1: a, x, b, c. The front flag wins over before,
// and with neither the entries go to the end of the part.
base::Result<queueOrder> put(const queueOrder& order, const queueOrder& entries, bool later, bool front,
                             std::string_view before) {
  size_t r = order.size();
  for (size_t i = 0; i < order.size(); i++) {
    if (order[i].later) {
      r = i;
      break;
    }
  }
  size_t lo = later ? r : 0, hi = later ? order.size() : r;
  size_t place = hi;
  if (front) {
    place = lo;
  } else if (!before.empty()) {
    // Only the chosen part is searched, so naming a Later job while placing into Ready is an error
    // and not a silent change of part.
    place = SIZE_MAX;
    for (size_t i = lo; i < hi; i++) {
      if (order[i].id == before) {
        place = i;
        break;
      }
    }
    if (place == SIZE_MAX) return base::failf("store: job {} is not queued in {}", before, later ? "Later" : "Ready");
  }
  queueOrder out;
  out.reserve(order.size() + entries.size());
  out.insert(out.end(), order.begin(), order.begin() + static_cast<ptrdiff_t>(place));
  for (auto e : entries) {
    // Changes the wanted part only; storedLater must keep what the row holds.
    e.later = later;
    out.push_back(std::move(e));
  }
  out.insert(out.end(), order.begin() + static_cast<ptrdiff_t>(place), order.end());
  return out;
}

// Makes each job's index in order its stored position. The order must hold every queued job, since
// the range update below also touches queued rows it is not told about by id.
base::Status renumber(const base::Context& ctx, Queryer& q, const queueOrder& order) {
  // A job already at its place is left alone: the order written is the same,
  // and a move in a long queue costs only the jobs it shifts.
  std::vector<size_t> moved;
  for (size_t i = 0; i < order.size(); i++) {
    if (order[i].position != static_cast<int64_t>(i) || order[i].storedLater != order[i].later) moved.push_back(i);
  }
  // A move shifts one run of neighbours by one place. When the stored places
  // are unique (no new rows, no job back from a start), that run is one range
  // update by place, done before the single jobs are written by id.
  std::set<int64_t> stored;
  // A repeated place would let the range update shift a job outside the run. A new row's -1 also
  // makes this false.
  bool unique = true;
  for (const auto& e : order) unique = unique && e.position >= 0 && stored.insert(e.position).second;
  if (unique && moved.size() > 4) {
    size_t best = 0, bestLen = 0;
    // Looks for the longest run of jobs that all shift by the same distance from consecutive
    // stored places. When the last of ten jobs moves to the front, it is a run of one with shift
    // -9, and the other nine, stored at 0 to 8, form a run with shift 1.
    for (size_t k = 0; k < moved.size();) {
      size_t end = k + 1;
      const auto& first = order[moved[k]];
      int64_t delta = static_cast<int64_t>(moved[k]) - first.position;
      while (end < moved.size()) {
        const auto& e = order[moved[end]];
        const auto& prev = order[moved[end - 1]];
        // The range update writes position alone, so a job that also changes parts cannot belong
        // to a run.
        if (e.later != e.storedLater || first.later != first.storedLater ||
            static_cast<int64_t>(moved[end]) - e.position != delta || e.position != prev.position + 1) {
          break;
        }
        end++;
      }
      if (end - k > bestLen) {
        best = k;
        bestLen = end - k;
      }
      k = end;
    }
    if (bestLen >= 2 && order[moved[best]].later == order[moved[best]].storedLater) {
      const auto& lo = order[moved[best]];
      const auto& hi = order[moved[best + bestLen - 1]];
      // Must come before the writes by id. In the example of ten, writing the moved job to 0 first
      // would put it inside the range 0 to 8, and the shift would push it on to 1.
      TARVO_TRY(
          q.exec(ctx, "UPDATE jobs SET position = position + ? WHERE state = ? AND position BETWEEN ? AND ?",
                 {static_cast<int64_t>(moved[best]) - lo.position, v1::JOB_STATE_QUEUED, lo.position, hi.position}));
      // What the range update has placed must not be written again; in the example a single job is
      // left.
      moved.erase(moved.begin() + static_cast<ptrdiff_t>(best),
                  moved.begin() + static_cast<ptrdiff_t>(best + bestLen));
    }
  }
  if (moved.size() <= 4) {
    for (size_t i : moved) {
      TARVO_TRY(q.exec(ctx, "UPDATE jobs SET position = ?, later = ? WHERE id = ?",
                       {static_cast<int64_t>(i), order[i].later ? 1 : 0, order[i].id}));
    }
    return base::ok();
  }
  // Many places at once go in one statement: the new places as one JSON
  // argument of [id, position, later] triples, joined to the jobs by id.
  nlohmann::json places = nlohmann::json::array();
  for (size_t i : moved) places.push_back({order[i].id, i, order[i].later ? 1 : 0});
  // Bytes that are not valid UTF-8 are replaced, because dump would otherwise throw.
  std::string text = places.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  TARVO_TRY(q.exec(ctx,
                   "UPDATE jobs SET position = p.value ->> 1, later = p.value ->> 2 FROM json_each(?) p "
                   "WHERE jobs.id = p.value ->> 0",
                   {text}));
  return base::ok();
}

// Adds Count copies of one job side by side, with a count below 1 taken as 1. The jobs are read
// back after the transaction, so they are returned with their final places.
base::Result<std::vector<v1::Job>> JobsArea::Enqueue(const base::Context& ctx, const NewJob& nj) {
  if (nj.BedID.empty()) return base::fail("store: a job prints a bed");
  int count = nj.Count < 1 ? 1 : nj.Count;
  std::vector<std::string> ids;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    // Starts from nothing each time the body runs, so ids holds only the rows of the latest run.
    ids.clear();
    auto order = TARVO_TRY(queuedOrder(ctx, t));
    int64_t attempt = 1;
    std::string retryOf, chain;
    if (nj.RetryOf) {
      // A retry of attempt 1 becomes attempt 2. The chain is read from the stored row and not from
      // the job passed in.
      attempt = nj.RetryOf->attempt() + 1;
      retryOf = nj.RetryOf->id();
      // A retry of a job whose row is gone starts a chain of its own.
      // A failed read is not a gone row, and must not split the chain.
      auto c = t.queryRow(ctx, "SELECT chain FROM jobs WHERE id = ?", {retryOf},
                          [&](const Row& row) { chain = row.text("chain"); });
      if (!c && !base::is(c.error(), ErrNotFound)) return base::fail(c.error());
    }
    queueOrder fresh;
    for (int i = 0; i < count; i++) {
      std::string id = uid::ID();
      // Without a chain to join, a job's own id starts one, so several copies each get their own.
      std::string own = chain.empty() ? id : chain;
      TARVO_TRY(t.exec(ctx,
                       "INSERT INTO jobs (id, state, name, bed_id, attempt, retry_of, chain, queued_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       {id, v1::JOB_STATE_QUEUED, nj.Name, nj.BedID, attempt, retryOf, own, Now()}));
      // The place -1 matches no index, so renumber is sure to write the new row's place and part.
      fresh.push_back(queuedJob{id, nj.Later, -1, false});
      ids.push_back(id);
    }
    auto placed = TARVO_TRY(put(order, fresh, nj.Later, nj.Front, ""));
    return renumber(ctx, t, placed);
  }));
  std::vector<v1::Job> out;
  for (const auto& id : ids) {
    auto j = TARVO_TRY(Job(ctx, id));
    out.push_back(std::move(j));
  }
  return out;
}

// Adds the whole list in one transaction, so an entry without a bed undoes the entries before it
// too. Each job starts as attempt 1 with a chain of its own; RetryOf is not read here.
base::Result<std::vector<v1::Job>> JobsArea::EnqueueAll(const base::Context& ctx, const std::vector<NewJob>& all) {
  std::vector<std::string> ids;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    ids.clear();
    auto order = TARVO_TRY(queuedOrder(ctx, t));
    for (const auto& nj : all) {
      if (nj.BedID.empty()) return base::fail("store: a job prints a bed");
      int count = nj.Count < 1 ? 1 : nj.Count;
      queueOrder fresh;
      for (int i = 0; i < count; i++) {
        std::string id = uid::ID();
        TARVO_TRY(t.exec(ctx,
                         "INSERT INTO jobs (id, state, name, bed_id, attempt, retry_of, chain, queued_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         {id, v1::JOB_STATE_QUEUED, nj.Name, nj.BedID, int64_t{1}, "", id, Now()}));
        fresh.push_back(queuedJob{id, nj.Later, -1, false});
        ids.push_back(id);
      }
      // Each entry is placed into the order the previous ones left, and places are written once at
      // the end. Two entries that both ask for the front therefore end up reversed: A, then B
      // gives B, A.
      order = TARVO_TRY(put(order, fresh, nj.Later, nj.Front, ""));
    }
    return renumber(ctx, t, order);
  }));
  std::vector<v1::Job> out;
  for (const auto& id : ids) {
    auto j = TARVO_TRY(Job(ctx, id));
    out.push_back(std::move(j));
  }
  return out;
}

// Moves a queued job in front of another or, with before empty, to the end of the chosen part.
base::Status JobsArea::MoveJob(const base::Context& ctx, std::string_view id, std::string_view before, bool later) {
  return tx(ctx, [&](Tx& t) -> base::Status {
    auto order = TARVO_TRY(queuedOrder(ctx, t));
    auto [rest, self] = without(order, id);
    if (!self) return base::failf("store: job {} is not queued", id);
    // Needed ahead of put: the job is already out of rest, so put would report it as not queued.
    if (before == id) return base::fail("store: a job cannot be moved in front of itself");
    auto placed = TARVO_TRY(put(rest, {*self}, later, false, before));
    return renumber(ctx, t, placed);
  });
}

// The state in the WHERE clause makes check and change one step, so a job that has left the queue
// is refused and not canceled.
base::Status JobsArea::CancelQueuedJob(const base::Context& ctx, std::string_view id) {
  return tx(ctx, [&](Tx& t) -> base::Status {
    auto r =
        TARVO_TRY(t.exec(ctx, "UPDATE jobs SET state = ?, ended_at = ?, ended_by = 'person' WHERE id = ? AND state = ?",
                         {v1::JOB_STATE_CANCELED, Now(), id, v1::JOB_STATE_QUEUED}));
    if (r.rowsAffected == 0) return base::failf("store: job {} is not queued", id);
    // Read after the update, so the canceled job is already out. With jobs at 0 to 3 and the one
    // at 1 canceled, those at 2 and 3 move to 1 and 2.
    auto order = TARVO_TRY(queuedOrder(ctx, t));
    return renumber(ctx, t, order);
  });
}

// Takes a queued job out of the queue and records what it prints with. A null plate clears the
// build plate columns, and the bed version is the highest number in the bed's group, or 0 if there
// is none.
base::Status JobsArea::StartingJob(const base::Context& ctx, std::string_view id, std::string_view printerID,
                                std::string_view sliceID, std::string_view name, std::string_view fileName,
                                std::string_view subtask, std::string_view plateMarkID,
                                const v1::BuildPlateOn* plate) {
  v1::BuildPlateOn none;
  const v1::BuildPlateOn& bp = plate ? *plate : none;
  return tx(ctx, [&](Tx& t) -> base::Status {
    auto r = TARVO_TRY(
        t.exec(ctx,
               "UPDATE jobs SET state = ?, printer_id = ?, slice_id = ?, name = ?, file_name = ?, subtask = ?, "
               "failure = '', plate_mark_id = ?, build_plate_id = ?, build_plate_type = ?, "
               "build_plate_name = ?, build_plate_side = ?, build_plate_side_name = ?, "
               "bed_version = COALESCE((SELECT MAX(v.number) FROM bed_versions v JOIN beds b "
               "ON v.group_id = b.group_id WHERE b.id = jobs.bed_id), 0) "
               "WHERE id = ? AND state = ?",
               {v1::JOB_STATE_STARTING, printerID, sliceID, name, fileName, subtask, plateMarkID, bp.id(), bp.type(),
                bp.name(), bp.side(), bp.side_name(), id, v1::JOB_STATE_QUEUED}));
    if (r.rowsAffected == 0) return base::failf("store: job {} is not queued", id);
    auto order = TARVO_TRY(queuedOrder(ctx, t));
    return renumber(ctx, t, order);
  });
}

// Puts a starting job back at the front of Ready, with its printer, slice and plate cleared and
// the failure kept on the row.
base::Status JobsArea::Requeue(const base::Context& ctx, std::string_view id, std::string_view failure) {
  return tx(ctx, [&](Tx& t) -> base::Status {
    auto r = TARVO_TRY(
        t.exec(ctx,
               "UPDATE jobs SET state = ?, failure = ?, printer_id = '', slice_id = '', plate_mark_id = '', "
               "build_plate_id = '', build_plate_type = '', build_plate_name = '', build_plate_side = ?, "
               "build_plate_side_name = '' WHERE id = ? AND state = ?",
               {v1::JOB_STATE_QUEUED, failure, v1::BUILD_PLATE_SIDE_UNSPECIFIED, id, v1::JOB_STATE_STARTING}));
    // A job in any other state, or none at all, is left as it is and counts as success.
    if (r.rowsAffected == 0) return base::ok();
    auto order = TARVO_TRY(queuedOrder(ctx, t));
    // The job returns with the place and part it had before it started, and another job may hold
    // that place by now. It is taken out and placed anew, and renumber then resolves the clash.
    auto [rest, self] = without(order, id);
    auto placed = TARVO_TRY(put(rest, {self.value_or(queuedJob{})}, false, true, ""));
    return renumber(ctx, t, placed);
  });
}

// Gives a printer to a starting job that has none. One statement both checks and writes, so of two
// callers only one succeeds; the other gets ErrNotFound, as for an unknown job or one in another
// state.
base::Status JobsArea::AdoptJob(const base::Context& ctx, std::string_view id, std::string_view printerID) {
  auto r = TARVO_TRY(db_.exec(ctx, "UPDATE jobs SET printer_id = ? WHERE id = ? AND state = ? AND printer_id = ''",
                              {printerID, id, v1::JOB_STATE_STARTING}));
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

base::Result<std::vector<v1::Job>> JobsArea::Queue(const base::Context& ctx) {
  // Which of the two states comes first depends on their enum numbers, so the ORDER BY relies on
  // those numbers.
  auto js = TARVO_TRY(readJobs(ctx, db_, "WHERE j.state IN (?, ?) ORDER BY j.state DESC, j.later, j.position",
                               {v1::JOB_STATE_QUEUED, v1::JOB_STATE_STARTING}));
  std::vector<v1::Job> out;
  for (auto& a : js) out.push_back(std::move(a.Job));
  return out;
}

// Gives the state of the printer's most recently ended job.
base::Result<v1::JobState> JobsArea::LastEnd(const base::Context& ctx, std::string_view printerID) {
  v1::JobState st = v1::JOB_STATE_UNSPECIFIED;
  auto r = db_.queryRow(ctx,
                        "SELECT state FROM jobs WHERE printer_id = ? AND state IN (?, ?, ?) "
                        "ORDER BY ended_at DESC LIMIT 1",
                        {printerID, v1::JOB_STATE_SUCCEEDED, v1::JOB_STATE_FAILED, v1::JOB_STATE_CANCELED},
                        [&](const Row& row) { st = static_cast<v1::JobState>(row.integer("state")); });
  // No ended job is a normal answer and leaves st unspecified; only other read errors are passed
  // on.
  if (!r && !base::is(r.error(), ErrNotFound)) return base::fail(r.error());
  return st;
}

}  // namespace tarvo::store
