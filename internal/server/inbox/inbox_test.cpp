// The inbox over a running server, with the person's own app as the stand-in
// service on loopback HTTPS and the server's clock a fake one.
#include "internal/server/inbox/inbox.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/blob/blob.h"
#include "internal/server/supervision/supervision.h"
#include "internal/server/testutil.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/standins/standin.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Running;

constexpr int64_t kStart = 1'800'000'000'000;

// The questions differ only in id and expiry. Zero leaves the expiry unset, which the inbox stores
// as zero again.
reach::Message ask(std::string id, int64_t expiresAt = 0) {
  reach::Message m;
  m.ID = std::move(id);
  m.Kind = "question";
  m.Title = "P1 stopped: filament ran out";
  m.Body = "Load the filament, then resume.";
  m.Choices = {{"resume", "I've seen to it: resume"}, {"stop", "Stop the print"}};
  m.Urgent = true;
  if (expiresAt) m.ExpiresAt = expiresAt;
  return m;
}

// A running server whose store shares the fake clock, so creation times, attendance and expiry
// move together when a case advances it. Nothing relays or expires by that alone: a case calls
// pass() for it.
class InboxTest : public ::testing::Test {
 protected:
  base::FakeClock clock{kStart};
  standins::Standin vesk{"vesk"};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Reach = ReachSettings{vesk.url(), vesk.secret(), vesk.caFile()};
            }};
  const base::Context bg = base::Context::background();

  Inbox& in() { return r.srv->inbox(); }
  json there() { return vesk.control("GET", "messages"); }
  // A missing row fails the case and gives a blank notification, so the checks after it still run.
  v1::Notification stored(const std::string& id) {
    auto n = r.st().Notification(bg, id);
    EXPECT_TRUE(n) << id;
    return n ? *n : v1::Notification();
  }
  void pass() { in().relayAndExpireNotifications(bg); }
  // Puts the HTTP status into the answer's own object, so a case reads the status, message and
  // fields from one place.
  json rpc(const std::string& proc, const json& body) {
    auto a = r.call("POST", "/tarvo.v1.NotificationService/" + proc, r.app, body.dump());
    auto j = json::parse(a.body, nullptr, false);
    j["status"] = a.status;
    return j;
  }
};

// Answers one question in the app and one on the desktop, then sends the second again.
TEST_F(InboxTest, EitherSideAnswersAndTheFirstCloseWins) {
  reach::Message m = ask("tarvo-pause-a");
  m.Attachments = {{"camera.jpg", "image/jpeg", "\xFF\xD8\xFF jpeg bytes"}};
  auto sent = in().Send(bg, "P1", m);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->Word, "open");
  auto n = stored("tarvo-pause-a");
  // Nobody has attended yet, so Send hands the message over before it returns and the mark is
  // already set.
  EXPECT_TRUE(n.reached());
  EXPECT_EQ(n.printer_id(), "P1");
  ASSERT_EQ(n.picture_sha256_size(), 1);
  EXPECT_EQ(n.picture_sha256(0), base::sha256Hex("\xFF\xD8\xFF jpeg bytes"));
  EXPECT_EQ(there()["tarvo-pause-a"]["attachments"][0]["data"], base::base64Encode("\xFF\xD8\xFF jpeg bytes"));

  // Answered in the person's own app: the waiter hears it, with the device.
  auto waiting = std::async(std::launch::async, [&] { return in().Await(bg, "tarvo-pause-a"); });
  // The wait may not have begun yet, and need not have: Await registers first and then reads the
  // row, so the answer either wakes it or is found there.
  vesk.control("POST", "answer", {{"id", "tarvo-pause-a"}, {"choice", "resume"}, {"device", "phone"}});
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Word, "answered");
  ASSERT_TRUE(got->Given);
  EXPECT_EQ(got->Given->Choices, std::vector<std::string>{"resume"});
  // The relay puts the app's name before the device, "phone" becoming "Vesk on phone".
  EXPECT_EQ(got->Given->Device, "Vesk on phone");
  EXPECT_EQ(stored("tarvo-pause-a").answered_on(), "Vesk on phone");

  // Answered in the desktop app: withdrawn in the other, whose late answer changes nothing.
  ASSERT_TRUE(in().Send(bg, "P1", ask("tarvo-pause-b")));
  // The spaces around the device are trimmed, and the desktop app's name is put before it: "tarvo
  // on desk".
  auto res = rpc("AnswerNotification", {{"id", "tarvo-pause-b"}, {"choice", "stop"}, {"device", "  desk "}});
  ASSERT_EQ(res["status"], 200) << res;
  EXPECT_EQ(res["notification"]["answeredOn"], "tarvo on desk");
  // Checked without waiting, since close() calls the app before Answer returns.
  EXPECT_EQ(there()["tarvo-pause-b"]["state"], "withdrawn");
  vesk.control("POST", "state", {{"id", "tarvo-pause-b"}, {"state", "answered"}});
  EXPECT_EQ(stored("tarvo-pause-b").answer(), "stop");

  // The same id again stores nothing and gives its state back with its answer.
  auto again = in().Send(bg, "P1", ask("tarvo-pause-b"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Word, "answered");
  ASSERT_TRUE(again->Given);
  EXPECT_EQ(again->Given->Choices, std::vector<std::string>{"stop"});
}

TEST_F(InboxTest, RefusalsSayWhy) {
  ASSERT_TRUE(in().Send(bg, "P1", ask("q1")));
  // Closed first, so that one id serves two refusals: a choice it never had is refused as such,
  // and one it had because the question is withdrawn.
  in().Withdraw(bg, "q1");
  struct Case {
    std::string id, choice;
    int status;
    std::string message;
  } cases[] = {
      {"q1", "nope", 400, "that is not one of its answers"},
      {"q1", "stop", 400, "it was withdrawn already"},
      {"none", "stop", 404, "no such notification"},
  };
  for (const auto& c : cases) {
    auto res = rpc("AnswerNotification", {{"id", c.id}, {"choice", c.choice}});
    EXPECT_EQ(res["status"], c.status) << c.id << " " << c.choice;
    EXPECT_EQ(res["message"], c.message);
  }
  // One message lacks the id and the other the title; either is enough to be refused.
  for (auto m : {ask(""), ask("x")}) {
    if (!m.ID.empty()) m.Title = "";
    auto r2 = in().Send(bg, "P1", m);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), "inbox: a message needs an id and a title");
  }
  // The refusal comes before anything is stored, so no row is left behind.
  EXPECT_FALSE(r.st().Notification(bg, "x"));
  // An unknown id fails on reading the row, so this returns without waiting.
  EXPECT_TRUE(base::is(in().Await(bg, "none").error(), store::ErrNotFound));
  auto closed = in().Await(bg, "q1");  // at once
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Word, "withdrawn");
}

// Follows two messages sent while the desktop is attended, one of which the person sees there.
TEST_F(InboxTest, NobodyAttendingIsWhenItIsRelayed) {
  ASSERT_EQ(rpc("Attend", json::object())["status"], 200);
  ASSERT_TRUE(in().Send(bg, "P1", ask("held")));
  ASSERT_TRUE(in().Send(bg, "P1", ask("seen")));
  // A message that was seen is passed over by the relay even after attendance runs out.
  ASSERT_EQ(rpc("SeeNotifications", {{"ids", {"seen"}}})["status"], 200);
  EXPECT_FALSE(stored("held").reached());
  // 89 s is still inside the 90 s window, so this pass relays nothing; the next second ends it.
  clock.advance(89s);
  pass();
  EXPECT_TRUE(there().empty());
  clock.advance(1s);
  pass();
  EXPECT_TRUE(stored("held").reached());
  EXPECT_TRUE(there().contains("held"));
  EXPECT_FALSE(there().contains("seen"));
  auto list = rpc("ListNotifications", {{"limit", 0}});
  EXPECT_EQ(list["notifications"].size(), 2u);
  // Being relayed does not count as being seen, so "held" is still unseen.
  EXPECT_EQ(list["unseen"], 1);
}

// Two questions share an expiry. One is withdrawn before it, the other is left to run out with a
// caller waiting.
TEST_F(InboxTest, ExpiryWakesWaitersAndNeverUndoesAnEarlierClose) {
  int64_t in1h = kStart + 3600'000;
  ASSERT_TRUE(in().Send(bg, "P1", ask("gone", in1h)));
  ASSERT_TRUE(in().Send(bg, "P1", ask("late", in1h)));
  auto waiting = std::async(std::launch::async, [&] { return in().Await(bg, "late"); });
  in().Withdraw(bg, "gone");
  // Moves the clock exactly to the expiry, 3,600 s being the 3,600,000 ms added above, so the
  // moment itself already counts as expired.
  clock.advance(3600s);
  pass();
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Word, "expired");
  // Only an answered question carries an answer.
  EXPECT_FALSE(got->Given);
  EXPECT_EQ(stored("gone").state(), "withdrawn");  // the first close stands
  EXPECT_EQ(there()["late"]["state"], "open");     // the app expires it by itself
}

TEST_F(InboxTest, AStateTheAppNamesClosesIt) {
  ASSERT_TRUE(in().Send(bg, "P1", ask("odd")));
  vesk.control("POST", "state", {{"id", "odd"}, {"state", "dismissed"}});
  // Polled because the relay task, and not this thread, closes the row. The app's own word is
  // stored as it came.
  ASSERT_TRUE(testkit::eventually([&] { return stored("odd").state() == "dismissed"; }));
}

// Stopping the server ends the waits it owns, before its store goes; a new server
// on the same store watches the relayed questions again.
TEST(InboxRestart, StopsCleanlyAndResumes) {
  // Stands outside both servers, so the app keeps the question while the first is replaced by the
  // second.
  standins::Standin vesk("vesk");
  testkit::TempDir dir;
  auto bg = base::Context::background();
  std::filesystem::create_directories(dir / "data");
  auto st = store::Store::Open((dir / "data").string());
  ASSERT_TRUE(st) << st.error().text();
  base::Logger log{[](std::string_view) {}, base::Level::Info};
  // Each server gets the same store and folders; that is how the second finds the rows of the
  // first.
  auto make = [&] {
    Config cfg;
    cfg.Store = st->get();
    cfg.Blobs = std::make_shared<blob::Dir>(dir / "blobs");
    cfg.Temp = dir / "uploads";
    std::filesystem::create_directories(cfg.Temp);
    cfg.Log = &log;
    cfg.Reach = ReachSettings{vesk.url(), vesk.secret(), vesk.caFile()};
    auto s = Server::New(bg, cfg);
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  };
  auto first = make();
  ASSERT_TRUE(first->inbox().Send(bg, "P1", ask("kept")));
  // Atomic because the task's thread writes it and this one reads it.
  std::atomic<bool> ended{false};
  Server* raw = first.get();
  // Waits from another feature's task group, so the stop must end waits that the inbox's own group
  // does not hold.
  raw->supervision().tasks().spawn([&ended, raw](const base::Context& t) {
    (void)raw->inbox().Await(t, "kept");  // woken or timed out, what was kept is checked next
    ended = true;
  });
  first.reset();  // returns only once every task has ended
  EXPECT_TRUE(ended);
  // The stop must not close the question: resumeAsks passes over rows that are no longer open.
  EXPECT_EQ((*st)->Notification(bg, "kept")->state(), "open");

  auto second = make();
  // Names no device, so the answer is recorded under plain "Vesk".
  vesk.control("POST", "answer", {{"id", "kept"}, {"choice", "stop"}});
  ASSERT_TRUE(testkit::eventually([&] { return (*st)->Notification(bg, "kept")->state() == "answered"; }));
  EXPECT_EQ((*st)->Notification(bg, "kept")->answered_on(), "Vesk");
  // The server goes before the store it uses is closed.
  second.reset();
  ASSERT_TRUE((*st)->Close());
}

TEST(InboxWords, SniffsPictures) {
  EXPECT_EQ(sniffType("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
  // Twelve bytes: the eight of the signature and four more.
  EXPECT_EQ(sniffType(std::string("\x89PNG\r\n\x1A\n....", 12)), "image/png");
  EXPECT_EQ(sniffType("GIF89a..."), "image/gif");
  // The length is given because the text begins with a zero byte, where a plain literal would end.
  // Three bytes are too few for the icon signature, so the scan for binary bytes decides.
  EXPECT_EQ(sniffType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(sniffType("plain words"), "text/plain");
}

}  // namespace
}  // namespace tarvo::server
