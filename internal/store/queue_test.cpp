/*
 * Drives the store's job queue through enqueueing, moving, cancelling, starting, requeueing and
 * adopting, and checks the rows each call leaves in the jobs table. Several tests compare order()
 * or ids(), which read the queued rows (state 1) by raw SQL, so an error in the store's own reader
 * cannot hide a wrong position. The rule under test is that Ready jobs (later 0) stand before
 * Later jobs (later 1), with positions counting from 0 across both lists without gaps. The last
 * test holds the store to that rule over a long random sequence, with a plain vector as the
 * reference.
 */
#include <random>

#include "internal/store/bedfixture_test.h"
#include "internal/store/beds.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Queue : public BedStore {
 protected:
  // Returns the id of the last job queued, or "" on failure. It uses EXPECT because the ASSERT
  // macros need a function returning void, so a failed call is reported but the test goes on with
  // an empty id.
  std::string enqueue(bool later = false, bool front = false, int count = 1) {
    auto r = s->Enqueue(bg(), {"b", "n", count, later, front, std::nullopt});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r && !r->empty() ? r->back().id() : "";
  }
  // The queued jobs as "id:position:later" in queue order.
  std::vector<std::string> order() {
    // Sorting by later first puts Ready ahead whatever the positions say; a wrong number still
    // shows because the position is part of the text.
    return rows(*s, "SELECT id || ':' || position || ':' || later FROM jobs WHERE state = 1 ORDER BY later, position");
  }
  std::vector<std::string> ids() { return rows(*s, "SELECT id FROM jobs WHERE state = 1 ORDER BY later, position"); }
};

TEST_F(Queue, EnqueuePlacesNewJobs) {
  // A count of zero or below still queues one job.
  auto zero = s->Enqueue(bg(), {"b", "n", 0, false, false, std::nullopt});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->size(), 1u);
  auto neg = s->Enqueue(bg(), {"b", "n", -3, false, false, std::nullopt});
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->size(), 1u);
  // Queued before the front batch, so that batch has to push a Later job along as well as the two
  // Ready ones: it ends at position 5.
  std::string later = enqueue(true);
  auto front = s->Enqueue(bg(), {"b", "n", 3, false, true, std::nullopt});
  ASSERT_TRUE(front);
  ASSERT_EQ(front->size(), 3u);
  std::vector<std::string> want;
  // A batch put at the front keeps its own order, 0, 1, 2; inserting its jobs one by one at
  // position 0 would reverse them.
  for (int i = 0; i < 3; i++) want.push_back((*front)[i].id() + ":" + std::to_string(i) + ":0");
  want.push_back((*zero)[0].id() + ":3:0");
  want.push_back((*neg)[0].id() + ":4:0");
  want.push_back(later + ":5:1");
  EXPECT_EQ(order(), want);
  EXPECT_EQ((*front)[0].attempt(), 1);
  // A job that retries nothing starts a chain named by its own id; SQLite gives 1 for a true
  // comparison.
  EXPECT_EQ(one("SELECT chain = id FROM jobs WHERE id = ?", {(*front)[0].id()}), "1");

  auto noBed = s->Enqueue(bg(), {"", "n", 1, false, false, std::nullopt});
  ASSERT_FALSE(noBed);
  EXPECT_EQ(noBed.error().text(), "store: a job prints a bed");
}

TEST_F(Queue, ARetryJoinsItsChainUnlessTheRowIsGone) {
  auto first = s->Enqueue(bg(), {"b", "n", 1, false, false, std::nullopt});
  ASSERT_TRUE(first) << first.error().text();
  v1::Job was = first->front();
  // The last field is the job being retried: the new one takes its chain and counts its attempt on
  // from 1 to 2.
  auto retry = s->Enqueue(bg(), {"b", "n", 1, false, false, was});
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(retry->front().attempt(), 2);
  EXPECT_EQ(one("SELECT chain FROM jobs WHERE id = ?", {retry->front().id()}), was.id());

  v1::Job gone = was;
  // The same job under an id the table does not hold, so there is no chain to join and the new job
  // starts its own.
  gone.set_id("gone00000000");
  auto fresh = s->Enqueue(bg(), {"b", "n", 1, false, false, gone});
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(one("SELECT chain = id FROM jobs WHERE id = ?", {fresh->front().id()}), "1");
}

TEST_F(Queue, FrontOfAnEmptyLaterIsAfterReady) {
  std::string a = enqueue(), b = enqueue();
  // With no Later jobs yet, the front of Later is position 2, right behind the two Ready jobs, and
  // not position 0.
  std::string l = enqueue(true, true);
  EXPECT_EQ(order(), (std::vector<std::string>{a + ":0:0", b + ":1:0", l + ":2:1"}));
  auto q = s->Queue(bg());
  ASSERT_TRUE(q);
  EXPECT_TRUE((*q)[2].later());
}

TEST_F(Queue, MovesAndTheirRefusals) {
  std::string a = enqueue(), b = enqueue(), c = enqueue(true), d = enqueue(true);
  // An empty "before" means the end of the chosen list. Here c keeps position 2 and just its later
  // flag changes, which ids() cannot show; hence the query below.
  ASSERT_TRUE(s->MoveJob(bg(), c, "", false));  // Later to the end of Ready
  EXPECT_EQ(ids(), (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(one("SELECT later FROM jobs WHERE id = ?", {c}), "0");
  ASSERT_TRUE(s->MoveJob(bg(), a, "", true));  // Ready to the end of Later
  EXPECT_EQ(ids(), (std::vector<std::string>{b, c, d, a}));
  ASSERT_TRUE(s->MoveJob(bg(), c, b, false));
  EXPECT_EQ(ids(), (std::vector<std::string>{c, b, d, a}));

  // At this point Ready is c, b and Later is d, a. Each case must fail with its own text and leave
  // that order untouched.
  struct Case {
    std::string id, before;
    bool later;
    std::string want;
  } cases[] = {
      {a, b, true, "store: job " + b + " is not queued in Later"},
      {c, d, false, "store: job " + d + " is not queued in Ready"},
      {c, c, false, "store: a job cannot be moved in front of itself"},
      {"nope", "", false, "store: job nope is not queued"},
  };
  for (const auto& k : cases) {
    auto r = s->MoveJob(bg(), k.id, k.before, k.later);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().text(), k.want);
    EXPECT_FALSE(base::is(r.error(), ErrNotFound));
    EXPECT_EQ(ids(), (std::vector<std::string>{c, b, d, a}));
  }
  // Once starting, c has left the queue, so a move is refused in the same words as for an unknown
  // id.
  ASSERT_TRUE(s->StartingJob(bg(), c, "P1", "s1", "t", "f.3mf", "sub", "", nullptr));
  auto r = s->MoveJob(bg(), c, "", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store: job " + c + " is not queued");
}

TEST_F(Queue, CancelStartRequeueAdopt) {
  std::string a = enqueue(), b = enqueue(), c = enqueue(true);
  ASSERT_TRUE(s->CancelQueuedJob(bg(), a));
  // Cancelling closes the gap: b goes from 1 to 0 and c from 2 to 1.
  EXPECT_EQ(order(), (std::vector<std::string>{b + ":0:0", c + ":1:1"}));
  EXPECT_EQ(one("SELECT state, ended_at, ended_by FROM jobs WHERE id = ?", {a}), "7|1700000000000|person");
  auto again = s->CancelQueuedJob(bg(), a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "store: job " + a + " is not queued");
  auto start = s->StartingJob(bg(), a, "P1", "s1", "t", "f", "sub", "", nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "store: job " + a + " is not queued");

  v1::BuildPlateOn plate;
  plate.set_id("bp");
  plate.set_type("Cool Plate");
  plate.set_name("A");
  plate.set_side(v1::BUILD_PLATE_SIDE_FIRST);
  plate.set_side_name("front");
  ASSERT_TRUE(s->StartingJob(bg(), b, "P1", "s1", "title", "f.3mf", "sub", "pm", &plate));
  EXPECT_EQ(order(), (std::vector<std::string>{c + ":0:1"}));
  EXPECT_EQ(one("SELECT bed_version, build_plate_side_name, plate_mark_id FROM jobs WHERE id = ?", {b}), "0|front|pm");
  auto q = s->Queue(bg());
  ASSERT_TRUE(q);
  // Queue() also returns jobs that are starting, so it gives two while order() shows one.
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].id(), b);  // starting first
  EXPECT_FALSE((*q)[0].later());

  EXPECT_TRUE(base::is(s->AdoptJob(bg(), b, "P2").error(), ErrNotFound));  // has a printer already
  // Requeueing puts b at the front of Ready and clears what belonged to the failed start, such as
  // printer, slice and build plate; name, file and subtask stay.
  ASSERT_TRUE(s->Requeue(bg(), b, "printer refused"));
  EXPECT_EQ(order(), (std::vector<std::string>{b + ":0:0", c + ":1:1"}));
  EXPECT_EQ(one("SELECT failure, printer_id, slice_id, plate_mark_id, build_plate_type, build_plate_side, name, "
                "file_name, subtask FROM jobs WHERE id = ?",
                {b}),
            "printer refused|||||0|title|f.3mf|sub");

  // Started without a printer, which is what lets AdoptJob give it one; above, the same call
  // failed because P1 was set.
  ASSERT_TRUE(s->StartingJob(bg(), b, "", "s1", "title", "f", "sub", "", nullptr));
  ASSERT_TRUE(s->AdoptJob(bg(), b, "P9"));
  ASSERT_TRUE(s->JobPrinting(bg(), b, 5, "t", "sub"));
  ASSERT_TRUE(s->Requeue(bg(), b, "late"));  // printing already: nothing changes
  // The failure is empty again: the earlier "printer refused" does not outlast the new start, and
  // the late requeue adds none.
  EXPECT_EQ(one("SELECT state, printer_id, failure FROM jobs WHERE id = ?", {b}), "3|P9|");
  EXPECT_EQ(order(), (std::vector<std::string>{c + ":0:1"}));
}

TEST_F(Queue, StartRecordsTheNewestVersionOfTheBedsGroup) {
  std::string bedID = bed(NewBed{});
  // Numbers 3 and 7 leave a gap, so a count of versions could not pass for the newest number.
  ASSERT_TRUE(
      s->db().exec(bg(), "INSERT INTO bed_versions (group_id, number, made_at, state) VALUES (?, 3, 0, x'')", {bedID}));
  ASSERT_TRUE(
      s->db().exec(bg(), "INSERT INTO bed_versions (group_id, number, made_at, state) VALUES (?, 7, 0, x'')", {bedID}));
  auto j = s->Enqueue(bg(), {bedID, "n", 1, false, false, std::nullopt});
  ASSERT_TRUE(j);
  ASSERT_TRUE(s->StartingJob(bg(), (*j)[0].id(), "P1", "s", "n", "f", "s", "", nullptr));
  EXPECT_EQ(one("SELECT bed_version FROM jobs WHERE id = ?", {(*j)[0].id()}), "7");
}

TEST_F(Queue, LastEnd) {
  // A printer with no ended job gives the unspecified state and no error.
  auto none = s->LastEnd(bg(), "P1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, v1::JOB_STATE_UNSPECIFIED);
  std::string a = job("b", 5), b = job("b", 7);
  exec(*s, "UPDATE jobs SET printer_id = 'P1', ended_at = 10 WHERE id = ?", {a});
  exec(*s, "UPDATE jobs SET printer_id = 'P1', ended_at = 20 WHERE id = ?", {b});
  auto last = s->LastEnd(bg(), "P1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, v1::JOB_STATE_CANCELED);
}

// Random operations on the store and on a plain list must agree, and the
// positions must stay dense with Ready before Later after every step.
TEST_F(Queue, ModelOfTheQueue) {
  struct Entry {
    std::string id;
    bool later;
  };
  std::vector<Entry> model;
  std::vector<std::string> starting;
  // A fixed seed repeats the same run with one standard library; the distribution's results may
  // differ in another.
  std::mt19937 rng(20261214);
  auto readyEnd = [&] {
    size_t r = 0;
    while (r < model.size() && !model[r].later) r++;
    return r;
  };
  // n must be at least 1, as n - 1 would wrap round at 0. That is why an empty model forces an
  // enqueue and a requeue checks starting first.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // A long queue to start with, so that moves shift long runs of jobs.
  auto start = s->Enqueue(bg(), {"b", "n", 40, false, false, std::nullopt});
  ASSERT_TRUE(start);
  // The model marks jobs 30 to 39 as Later at once; the loop below brings the store to the same
  // state, and moving them in order keeps their order.
  for (size_t i = 0; i < start->size(); i++) model.push_back({(*start)[i].id(), i >= 30});
  for (size_t i = 30; i < model.size(); i++) ASSERT_TRUE(s->MoveJob(bg(), model[i].id, "", true));
  for (int step = 0; step < 300; step++) {
    int op = static_cast<int>(pick(7));
    std::string what;
    if (op <= 1 || model.empty()) {
      bool later = pick(3) == 0, front = pick(2) == 0;
      int count = 1 + static_cast<int>(pick(2));
      auto r = s->Enqueue(bg(), {"b", "n", count, later, front, std::nullopt});
      ASSERT_TRUE(r);
      size_t re = readyEnd();
      size_t at = later ? (front ? re : model.size()) : (front ? 0 : re);
      std::vector<Entry> fresh;
      for (auto& j : *r) fresh.push_back({j.id(), later});
      model.insert(model.begin() + static_cast<ptrdiff_t>(at), fresh.begin(), fresh.end());
      what = "enqueue";
    } else if (op == 2) {
      size_t i = pick(model.size());
      Entry e = model[i];
      bool later = pick(2) == 0;
      // Taken out before the target is chosen, so the index counts without the moved job and
      // "before" can never name the job itself.
      model.erase(model.begin() + static_cast<ptrdiff_t>(i));
      size_t re = readyEnd();
      size_t lo = later ? re : 0, hi = later ? model.size() : re;
      std::string before;
      size_t at = hi;
      if (hi > lo && pick(2) == 0) {
        at = lo + pick(hi - lo);
        before = model[at].id;
      }
      e.later = later;
      model.insert(model.begin() + static_cast<ptrdiff_t>(at), e);
      ASSERT_TRUE(s->MoveJob(bg(), e.id, before, later));
      what = "move";
    } else if (op == 3) {
      size_t i = pick(model.size());
      ASSERT_TRUE(s->CancelQueuedJob(bg(), model[i].id));
      model.erase(model.begin() + static_cast<ptrdiff_t>(i));
      what = "cancel";
    } else if (op == 4 || op == 5) {
      size_t i = pick(model.size());
      ASSERT_TRUE(s->StartingJob(bg(), model[i].id, "P", "s", "n", "f", "t", "", nullptr));
      starting.push_back(model[i].id);
      model.erase(model.begin() + static_cast<ptrdiff_t>(i));
      what = "start";
    } else {
      if (starting.empty()) continue;
      size_t i = pick(starting.size());
      ASSERT_TRUE(s->Requeue(bg(), starting[i], "again"));
      // A requeued job goes to the front of Ready even if it was started from Later.
      model.insert(model.begin(), Entry{starting[i], false});
      starting.erase(starting.begin() + static_cast<ptrdiff_t>(i));
      what = "requeue";
    }
    std::vector<std::string> want;
    for (size_t i = 0; i < model.size(); i++) {
      want.push_back(model[i].id + ":" + std::to_string(i) + ":" + (model[i].later ? "1" : "0"));
    }
    // Sorted by position alone, unlike order(), so a Later job standing among the Ready ones would
    // show.
    ASSERT_EQ(rows(*s, "SELECT id || ':' || position || ':' || later FROM jobs WHERE state = 1 ORDER BY position"),
              want)
        << "step " << step << " " << what;
    EXPECT_EQ(one("SELECT count(*) FROM jobs a JOIN jobs b ON a.state = 1 AND b.state = 1 "
                  "AND a.later = 1 AND b.later = 0 AND a.position < b.position"),
              "0");
  }
}

}  // namespace
}  // namespace tarvo::store
