/*
 * Checks the store's notifications, print watching records, telemetry, statistics and the query
 * plans of its hot statements. The tests write through the store's calls or, to plant old or
 * damaged rows, by raw SQL, and then read back through the store or compare the raw columns. Time
 * is the fixture's now, which a test sets before a call to decide the time that call records. Many
 * cases sit right on a limit, such as the start or end of a time window, to fix which side counts.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "internal/store/hotsql.h"
#include "internal/store/rows.h"
#include "internal/store/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Records : public StoreTest {
 protected:
  // An expiry of 0 means that the notification never expires.
  v1::Notification note(std::string id, int64_t expires = 0) {
    v1::Notification n;
    n.set_id(std::move(id));
    n.set_kind("plate");
    n.set_title("Is the plate clear?");
    n.set_expires_at(expires);
    return n;
  }
  // The ASSERT ends just this helper; the calling test is marked as failed but goes on.
  void add(const v1::Notification& n) {
    auto r = s->AddNotification(bg(), n);
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
};

// ---- Notifications

TEST_F(Records, NotificationsStoredOnce) {
  v1::Notification n = note("n1");
  n.set_body("body");
  n.set_urgent(true);
  n.add_picture_sha256("pic1");
  auto* c = n.add_choices();
  c->set_id("yes");
  c->set_label("Yes");
  n.add_choices()->set_id("no");
  add(n);
  // The empty label of the second choice is left out of the stored JSON, and reading gives it back
  // as "".
  EXPECT_EQ(rows(*s, "SELECT choices, pictures, state FROM notifications"),
            std::vector<std::string>{R"([{"id":"yes","label":"Yes"},{"id":"no"}]|["pic1"]|open)"});
  auto got = s->Notification(bg(), "n1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->choices_size(), 2);
  EXPECT_EQ(got->choices(1).label(), "");
  EXPECT_TRUE(got->urgent());
  // The note carries no creation time, so the store fills in its clock, which stands at 1000 here.
  EXPECT_EQ(got->created_at(), 1000);

  // Closed first, so that adding the same id again proves that the stored row wins: the new title
  // is ignored and the answered notification does not open again.
  ASSERT_TRUE(*s->CloseNotification(bg(), "n1", "answered", "yes", "phone"));
  v1::Notification again = note("n1");
  again.set_title("something else");
  auto back = s->AddNotification(bg(), again);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->title(), "Is the plate clear?");
  EXPECT_EQ(back->state(), "answered");
  EXPECT_EQ(back->answer(), "yes");

  add(note("bare"));
  EXPECT_EQ(rows(*s, "SELECT choices, pictures FROM notifications WHERE id = 'bare'"),
            std::vector<std::string>{"[]|[]"});
  // Damaged columns do not fail the read: choices that do not parse give none, and of the pictures
  // the number is skipped and "p" kept.
  run(*s, {"UPDATE notifications SET choices = 'not json', pictures = '[1, \"p\"]' WHERE id = 'bare'"});
  auto bare = s->Notification(bg(), "bare");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->choices_size(), 0);
  EXPECT_EQ(bare->picture_sha256_size(), 1);
  EXPECT_TRUE(base::is(s->Notification(bg(), "none").error(), ErrNotFound));
}

TEST_F(Records, NotificationsListOpenThenNewestClosed) {
  for (int i = 0; i < 73; i++) {
    // Gives each its own creation time, 1000 to 1072. The closing loop then runs entirely at 1072,
    // so the closing time cannot decide the order of the closed ones.
    now = 1000 + i;
    add(note(fmt::format("n{:02}", i)));
  }
  // Three stay open (n10, n40, n72); the others close.
  for (int i = 0; i < 73; i++) {
    if (i == 10 || i == 40 || i == 72) continue;
    ASSERT_TRUE(*s->CloseNotification(bg(), fmt::format("n{:02}", i), "withdrawn", "", ""));
  }
  // One open and one closed are seen. Of the open ones n72 and n10 stay unseen, which gives the
  // count of 2 below.
  ASSERT_TRUE(s->SeeNotifications(bg(), std::vector<std::string>{"n40", "n00"}));
  auto list = s->Notifications(bg(), 50);
  ASSERT_TRUE(list.has_value());
  // The limit counts closed ones alone: 3 open plus 50 closed.
  ASSERT_EQ(list->first.size(), 53u);
  EXPECT_EQ(list->first[0].id(), "n72");
  EXPECT_EQ(list->first[1].id(), "n40");
  EXPECT_EQ(list->first[2].id(), "n10");
  EXPECT_EQ(list->first[3].id(), "n71");
  // The 50th closed one: n71 down to n21 are 51 numbers, less n40, which is open and listed above.
  EXPECT_EQ(list->first[52].id(), "n21");
  EXPECT_EQ(list->second, 2) << "closed ones never count as unseen";

  // A limit of 0 gives just the open ones, and a negative limit gives all.
  auto open = s->Notifications(bg(), 0);
  EXPECT_EQ(open->first.size(), 3u);
  EXPECT_EQ(s->Notifications(bg(), -1)->first.size(), 73u);
}

TEST_F(Records, ClosingSeeingAndExpiring) {
  add(note("a"));
  now = 2000;
  EXPECT_TRUE(*s->CloseNotification(bg(), "a", "answered", "yes", "web"));
  now = 3000;
  // The result tells whether this call did the closing. A second close and an unknown id give
  // false without an error, and the first answer and its time of 2000 stay.
  EXPECT_FALSE(*s->CloseNotification(bg(), "a", "withdrawn", "", ""));
  EXPECT_FALSE(*s->CloseNotification(bg(), "none", "withdrawn", "", ""));
  EXPECT_EQ(rows(*s, "SELECT state, answer, answered_on, closed_at FROM notifications"),
            std::vector<std::string>{"answered|yes|web|2000"});

  // The three sit around the limit: at 5000 the one due at 5000 expires, the one due at 5001 stays
  // open, and 0 is not taken for a time long past.
  add(note("never", 0));
  add(note("due", 5000));
  add(note("later", 5001));
  ASSERT_TRUE(s->SetNotificationReached(bg(), "due"));
  // Marking an unknown id as reached succeeds and does nothing, unlike the check calls further
  // down, which give ErrNotFound.
  ASSERT_TRUE(s->SetNotificationReached(bg(), "none"));
  now = 5000;
  auto expired = s->ExpireNotifications(bg());
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(*expired, std::vector<std::string>{"due"});
  auto due = s->Notification(bg(), "due");
  EXPECT_EQ(due->state(), "expired");
  EXPECT_EQ(due->answer(), "");
  EXPECT_EQ(due->closed_at(), 5000);
  EXPECT_TRUE(due->reached());
  EXPECT_TRUE(s->ExpireNotifications(bg())->empty());

  // Seeing with no ids marks every unseen one, closed ones too, once.
  ASSERT_TRUE(s->SeeNotifications(bg(), {}));
  // With the clock moved on, a second marking would show as 6000; the single distinct value of
  // 5000 proves that the first time is kept for all four.
  now = 6000;
  ASSERT_TRUE(s->SeeNotifications(bg(), {}));
  ASSERT_TRUE(s->SeeNotifications(bg(), std::vector<std::string>{"a"}));
  EXPECT_EQ(rows(*s, "SELECT DISTINCT seen_at FROM notifications"), std::vector<std::string>{"5000"});
}

// ---- Print watching

TEST_F(Records, FramesAndChecks) {
  for (int i = 1; i <= 10; i++) {
    v1::Frame f;
    f.set_at(i * 10);
    f.set_layer(i);
    f.set_sha256("f" + std::to_string(i));
    ASSERT_TRUE(s->AddFrame(bg(), "j1", f));
  }
  auto shas = [](const std::vector<v1::Frame>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.sha256());
    return out;
  };
  // The limit picks the newest three, but they come back oldest first. Zero or less means all
  // frames.
  EXPECT_EQ(shas(*s->Frames(bg(), "j1", 3)), (std::vector<std::string>{"f8", "f9", "f10"}));
  EXPECT_EQ(s->Frames(bg(), "j1", 0)->size(), 10u);
  EXPECT_EQ(s->Frames(bg(), "j1", -1)->size(), 10u);
  EXPECT_TRUE(s->Frames(bg(), "j2", 3)->empty());

  v1::PrintCheck c;
  c.set_at(100);
  c.set_verdict(v1::VERDICT_FAILING);
  c.set_confidence(0.75);
  c.set_cost(0.25);
  // The new id is returned and also written into the check passed in; the later calls rely on
  // c.id() for that reason.
  auto id = s->AddCheck(bg(), "j1", c);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(c.id(), *id);
  EXPECT_EQ(id->size(), 12u);
  // Added second but earlier in time, so its place at the front shows that checks are sorted by
  // time and not by insertion.
  v1::PrintCheck early;
  early.set_at(50);
  early.set_cost(0.5);
  ASSERT_TRUE(s->AddCheck(bg(), "j1", early));

  auto checks = s->Checks(bg(), "j1");
  ASSERT_EQ(checks->size(), 2u);
  EXPECT_EQ((*checks)[0].id(), early.id());
  EXPECT_FALSE((*checks)[1].alerted());
  EXPECT_EQ((*checks)[1].answer(), "");
  EXPECT_TRUE(s->OpenAlerts(bg())->empty());

  // An alert is open from here until the check has an answer; a check that never raised one does
  // not count.
  ASSERT_TRUE(s->SetCheckAlert(bg(), c.id(), "alert1"));
  EXPECT_TRUE((*s->Checks(bg(), "j1"))[1].alerted());
  auto open = s->OpenAlerts(bg());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].AlertID, "alert1");
  EXPECT_EQ((*open)[0].JobID, "j1");
  now = 7000;
  ASSERT_TRUE(s->AnswerCheck(bg(), c.id(), "stop"));
  now = 8000;
  // A later answer replaces the earlier one together with its time, whereas a closed notification
  // keeps its first.
  ASSERT_TRUE(s->AnswerCheck(bg(), c.id(), "expired"));
  EXPECT_TRUE(s->OpenAlerts(bg())->empty());
  EXPECT_EQ((*s->Checks(bg(), "j1"))[1].answer(), "expired");
  EXPECT_EQ((*s->Checks(bg(), "j1"))[1].answered_at(), 8000);
  EXPECT_TRUE(base::is(s->AnswerCheck(bg(), "none", "x").error(), ErrNotFound));
  EXPECT_TRUE(base::is(s->SetCheckAlert(bg(), "none", "x").error(), ErrNotFound));

  // Costs from the given time on, that time included: 0.25 + 0.5 for both checks, 0.25 from 100,
  // nothing from 101. These fractions are exact in binary, so comparing doubles with == works.
  EXPECT_EQ(*s->Spent(bg(), 0), (std::pair<double, int32_t>{0.75, 2}));
  EXPECT_EQ(*s->Spent(bg(), 100), (std::pair<double, int32_t>{0.25, 1}));
  EXPECT_EQ(*s->Spent(bg(), 101), (std::pair<double, int32_t>{0, 0}));
}

// ---- Telemetry

v1::TelemetryEvent tel(int64_t at, std::string what) {
  v1::TelemetryEvent e;
  e.set_at(at);
  e.set_source("server");
  e.set_kind("slow");
  e.set_what(std::move(what));
  return e;
}

TEST_F(Records, TelemetryKeepsThirtyDaysByTheStoresClock) {
  // Far from the machine's clock, so that retention by the wrong clock shows.
  const int64_t real = 2'500'000'000'000, day = 24LL * 3600 * 1000;
  run(*s, {"INSERT INTO telemetry (at, source, kind, what) VALUES (1, 'server', 'slow', 'ancient')"});
  // An empty batch does no clearing up, so the row from time 1 stays although it is far past its
  // keep.
  ASSERT_TRUE(s->AddTelemetry(bg(), {}));
  EXPECT_EQ(rows(*s, "SELECT what FROM telemetry"), std::vector<std::string>{"ancient"});

  // The rows' times and the cut-off come from the same clock.
  now = real;
  // The cut-off is 30 days before now and applies to the batch as well: the 31 day old event goes
  // at once, and so does "ancient". Listing is newest first, and of two at the same time the one
  // added later leads.
  std::vector<v1::TelemetryEvent> batch = {tel(real - 31 * day, "too old"), tel(real - 29 * day, "kept"),
                                           tel(real, "first"), tel(real, "second")};
  ASSERT_TRUE(s->AddTelemetry(bg(), batch));
  auto list = s->Telemetry(bg(), 0, 100);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> whats;
  for (const auto& e : *list) whats.push_back(e.what());
  EXPECT_EQ(whats, (std::vector<std::string>{"second", "first", "kept"}));
  EXPECT_EQ(s->Telemetry(bg(), real, 1)->at(0).what(), "second");
  EXPECT_EQ(s->Telemetry(bg(), real + 1, 10)->size(), 0u);

  // A failing insert leaves nothing of the batch, and deletes nothing.
  run(*s, {"INSERT INTO telemetry (at, source, kind, what) VALUES (2, 'server', 'slow', 'ancient')",
           "CREATE TRIGGER no_bad BEFORE INSERT ON telemetry WHEN NEW.what = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'bad'); END"});
  // The trigger stops the second insert. "one" must vanish with it, and the planted old row must
  // survive, so inserts and clearing up have to share one transaction.
  std::vector<v1::TelemetryEvent> failing = {tel(real, "one"), tel(real, "bad"), tel(real, "three")};
  EXPECT_FALSE(s->AddTelemetry(bg(), failing).has_value());
  EXPECT_EQ(rows(*s, "SELECT what FROM telemetry ORDER BY id"),
            (std::vector<std::string>{"kept", "first", "second", "ancient"}));
}

// ---- Statistics

TEST_F(Records, StatisticsOfEvents) {
  // An empty log gives 0 and no error.
  EXPECT_EQ(*s->FirstEvent(bg()), 0);
  EXPECT_TRUE(s->StatEventsBefore(bg(), 1000)->empty());
  EXPECT_TRUE(s->StatEventsBetween(bg(), 0, 1000)->empty());
  struct E {
    std::string printer;
    int64_t at;
    std::string kind, text;
  };
  // Logged in this order; "online" at 60 was logged after "offline" at 70.
  for (const auto& e : std::vector<E>{{"B", 40, "state", "idle"},
                                      {"A", 10, "state", "idle"},
                                      {"A", 70, "offline", "lost"},
                                      {"A", 60, "online", "back"},
                                      {"A", 20, "plate", "plate clear"},
                                      {"A", 30, "state", "printing"},
                                      {"A", 30, "error", "0300"},
                                      {"A", 80, "broken", "marked broken"},
                                      {"A", 100, "state", "idle"},
                                      {"A", 100, "reading", "rssi -60"}}) {
    v1::PrinterEvent ev;
    ev.set_at(e.at);
    ev.set_kind(e.kind);
    ev.set_text(e.text);
    ASSERT_TRUE(s->AddPrinterEvent(bg(), ev, e.printer));
  }
  // The earliest time, not the first row logged, which was B's at 40.
  EXPECT_EQ(*s->FirstEvent(bg()), 10);
  auto show = [](const std::vector<StatEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(fmt::format("{}|{}|{}|{}", e.PrinterID, e.At, e.Kind, e.Text));
    return out;
  };
  // For each printer this gives the last standing of each sort before the limit. A's state is the
  // one at 30, as 10 is older and 100 is not before 100. Online and offline share one place, and
  // the row logged last takes it, so 60 beats 70. Errors have no standing.
  EXPECT_EQ(show(*s->StatEventsBefore(bg(), 100)),
            (std::vector<std::string>{"A|20|plate|plate clear", "A|30|state|printing", "A|60|online|back",
                                      "B|40|state|idle"}));
  // The start is included and the end is not. Each printer's events stay together in time order,
  // equal times in the order logged, and the "broken" and "reading" kinds are left out.
  EXPECT_EQ(show(*s->StatEventsBetween(bg(), 30, 100)),
            (std::vector<std::string>{"B|40|state|idle", "A|30|state|printing", "A|30|error|0300",
                                      "A|60|online|back", "A|70|offline|lost"}));
}

TEST_F(Records, StatisticsOfJobs) {
  // The summaries cover the shapes a slice may hold: a list of filaments, a single material with a
  // total, a list whose items carry no grams, no text at all, and text that is not JSON. One job
  // also names a slice that has no row.
  run(*s, {
              "INSERT INTO slices (id, name, state, created_at, summary) VALUES "
              "('two', 'n', 3, 0, '{\"grams\":30,\"filaments\":[{\"material\":\"PLA\",\"grams\":10},"
              "{\"material\":\"PETG\",\"grams\":20,\"colorCode\":\"#fff\"}]}'), "
              "('grams', 'n', 3, 0, '{\"grams\":12.5,\"material\":\"PLA\",\"color\":\"Red\"}'), "
              "('strange', 'n', 3, 0, '{\"grams\":7,\"filaments\":[{\"material\":\"PLA\",\"weight\":3}]}'), "
              "('empty', 'n', 3, 0, ''), ('broken', 'n', 3, 0, '{not json')",
              "INSERT INTO jobs (id, state, name, slice_id, printer_id, queued_at, started_at, ended_at, percent, "
              "external) VALUES "
              "('before', 5, 'x', 'two', 'P', 1, 999, 2000, 100, 0), "
              "('atstart', 5, 'x', 'two', 'P', 1, 1000, 2000, 100, 0), "
              "('grams', 6, 'x', 'grams', 'P', 1, 1500, 2000, 40, 1), "
              "('strange', 7, 'x', 'strange', 'P', 1, 1600, 2000, 10, 2), "
              "('noslice', 5, 'x', 'gone', 'Q', 1, 1700, 2000, 100, 0), "
              "('empty', 5, 'x', 'empty', 'Q', 1, 1800, 2000, 100, 0), "
              "('broken', 5, 'x', 'broken', 'Q', 1, 1850, 2000, 100, 0), "
              "('printing', 3, 'x', 'two', 'Q', 1, 1900, 0, 50, 0), "
              "('atend', 5, 'x', 'two', 'Q', 1, 2000, 2500, 100, 0)",
          });
  // Jobs count by their start, from 1000 up to but not including 2000, so 'before' and 'atend'
  // fall out. 'printing' lies inside the window but has not ended, so it is left out too.
  auto jobs = s->StatJobs(bg(), 1000, 2000);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().text();
  std::vector<std::string> got;
  for (const auto& j : *jobs) {
    std::string fil;
    for (const auto& f : j.Filaments) fil += fmt::format("[{} {} {}g]", f.material(), f.color(), f.grams());
    got.push_back(fmt::format("{}|{}|{}|{}|{}", j.StartedAt, static_cast<int>(j.State), j.Percent, j.External, fil));
  }
  // A list without grams falls back to the slice's total of 7 with no material. Jobs with a
  // missing, empty or broken summary still count, without filaments. External is true for the
  // stored 1 and false for the 2.
  EXPECT_EQ(got, (std::vector<std::string>{"1000|5|100|false|[PLA  10g][PETG  20g]", "1500|6|40|true|[PLA Red 12.5g]",
                                           "1600|7|10|false|[  7g]", "1700|5|100|false|", "1800|5|100|false|",
                                           "1850|5|100|false|"}));
}

// ---- Plans

TEST_F(Records, HotStatementsUseTheirIndexes) {
  for (const auto& st : hot::kStatements) {
    std::string plan;
    // Its parameters: numbered ones (?1) count once each.
    size_t bare = 0, numbered = 0;
    // The number of arguments must fit the statement: "?1 ?1 ?2" needs two, "? ?" also two. One
    // digit is read, so this holds up to ?9.
    for (size_t i = 0; i < st.sql.size(); i++) {
      if (st.sql[i] != '?') continue;
      if (i + 1 < st.sql.size() && std::isdigit(static_cast<unsigned char>(st.sql[i + 1]))) {
        numbered = std::max<size_t>(numbered, static_cast<size_t>(st.sql[i + 1] - '0'));
      } else {
        ++bare;
      }
    }
    // The values do not matter, since EXPLAIN QUERY PLAN describes the statement without running
    // it.
    std::vector<Arg> args(bare + numbered, Arg(1));
    auto r = s->db().query(bg(), "EXPLAIN QUERY PLAN " + std::string(st.sql), args,
                           [&](const Row& row) {
                             // Column 3 holds SQLite's description of the plan step.
                             plan += row.text(3) + "\n";
                             return base::ok();
                           });
    ASSERT_TRUE(r.has_value()) << st.name << ": " << r.error().text();
    // Matches a plain index as well as a covering one, as both print INDEX before the name.
    EXPECT_NE(plan.find("INDEX " + std::string(st.index)), std::string::npos) << st.name << ":\n" << plan;
    if (st.ordered) {
      // SQLite names a temporary B-tree when it has to sort for itself; an ordered statement must
      // get its order from the index.
      EXPECT_EQ(plan.find("USE TEMP B-TREE"), std::string::npos) << st.name << ":\n" << plan;
    }
  }
}

}  // namespace
}  // namespace tarvo::store
