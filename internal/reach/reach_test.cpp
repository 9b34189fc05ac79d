/*
 * Tests the client against a local test service and checks titles, JSON, errors and timing. The
 * helpers build a client aimed at that service and messages with few or many fields. The service's
 * mode and control calls change how it answers, and its log shows which requests reached it, so
 * tests that count log entries depend on the calls made before. Address rules and encoding are
 * tested without the service, and the pauses of Await run on a fake clock.
 */
#include "internal/reach/reach.h"

#include <gtest/gtest.h>

#include <future>

#include "internal/base/clock.h"
#include "internal/base/crypto.h"
#include "tools/standins/standin.h"

namespace tarvo::reach {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

base::Context bg() { return base::Context::background(); }

// The key and the certificate file come from the same service, so the client can reach it over
// HTTPS. A given base replaces only the address.
Client clientOf(standins::Standin& v, std::string base = "") {
  Client c;
  c.Base = base.empty() ? v.url() : base;
  c.Key = v.secret();
  c.CAFile = v.caFile();
  return c;
}

// Everything not set here keeps its default, which lets a test check that unused fields are left
// out of the JSON.
Message titled(std::string id, std::string title, std::string body = "") {
  Message m;
  m.ID = std::move(id);
  m.Kind = "help";
  m.Title = std::move(title);
  m.Body = std::move(body);
  return m;
}

Message question(std::string id) {
  Message m;
  m.ID = std::move(id);
  // Kind and Choices disagree here, so the encoded kind shows which of them wins.
  m.Kind = "help";
  m.Title = "Printer A stopped: filament ran out";
  m.Body = "Load the filament, then resume.";
  m.Choices = {{"resume", "I've seen to it: resume"}, {"stop", "Stop the print"}};
  m.Urgent = true;
  // The last three digits are not zero, so the test can see that the milliseconds are dropped and
  // not rounded into the seconds.
  m.ExpiresAt = 1'700'000'123'456;
  // Agent and Where stay empty, so that their absence from the JSON can be checked.
  m.From = From{};
  m.From->App = "tarvo";
  m.From->Task = "its print";
  m.From->Reason = "the printer stopped itself";
  // The length is given because the data holds a zero byte: without it the string would end after
  // three bytes instead of eight.
  m.Attachments = {{"camera.jpg", "image/jpeg", std::string("\xff\xd8\xff\x00jpeg", 8)}};
  return m;
}

TEST(Reach, TitlesAreOneShortLine) {
  std::string ascii300(300, 'a');
  std::string exact256(256, 'b');
  // 252 letters, then a 3-byte character that the cut at 253 falls inside.
  std::string wide = std::string(252, 'c') + "\u20ac" + std::string(10, 'd');
  struct Case {
    std::string title, body;
    std::string wantTitle, wantBody;  // wantBody "-": no body key
  } cases[] = {
      {"First line\nsecond line", "the body", "First line", "First line\nsecond line\n\nthe body"},
      {"  padded  ", "", "padded", "-"},
      {ascii300, "b", std::string(253, 'a') + "\u2026", ascii300 + "\n\nb"},
      {exact256, "kept as it is ", exact256, "kept as it is "},
      {wide, "", std::string(252, 'c') + "\u2026", wide},
  };
  // The title of exactly 256 bytes goes through uncut, and its body keeps the blank at its end.
  // The wide one falls back to 252 letters, since the cut may not split a character, and ends at
  // 255 bytes with the ellipsis.
  for (const auto& c : cases) {
    Message m = titled("x", c.title, c.body);
    auto j = json::parse(encode(m));
    EXPECT_EQ(j["title"], c.wantTitle) << c.title;
    // size counts bytes and not characters, which is how the limit is meant.
    EXPECT_LE(j["title"].get<std::string>().size(), 256u);
    if (c.wantBody == "-") EXPECT_FALSE(j.contains("body")) << c.title;
    else EXPECT_EQ(j["body"], c.wantBody) << c.title;
  }
}

TEST(Reach, EncodesEveryField) {
  auto j = json::parse(encode(question("tarvo-pause-abc")));
  EXPECT_EQ(j["kind"], "question");  // choices make it one
  EXPECT_EQ(j["urgency"], "urgent");
  EXPECT_EQ(j["expires_at"], 1'700'000'123);
  // Comparing whole objects also fails on extra keys, so this covers the empty fields that must be
  // left out.
  EXPECT_EQ(j["from"], json({{"app", "tarvo"}, {"task", "its print"}, {"reason", "the printer stopped itself"}}));
  EXPECT_EQ(j["choices"][1], json({{"id", "stop"}, {"label", "Stop the print"}}));
  EXPECT_EQ(j["attachments"][0]["data"], base::base64Encode(std::string("\xff\xd8\xff\x00jpeg", 8)));
  Message bare = titled("y", "t");
  auto b = json::parse(encode(bare));
  // The keys must be absent, not present with null or an empty value.
  for (const char* k : {"body", "from", "choices", "urgency", "expires_at", "attachments"}) EXPECT_FALSE(b.contains(k)) << k;
  EXPECT_EQ(b["kind"], "help");
}

TEST(Reach, SendsPollsAndWithdrawsOverHttps) {
  standins::Standin vesk("vesk");
  // A final "/" changes nothing.
  Client c = clientOf(vesk, vesk.url() + "/");
  auto sent = c.Send(bg(), question("tarvo-pause-1"));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->ID, "tarvo-pause-1");
  EXPECT_TRUE(sent->Open());
  // Posting it again answers 409 with its state: a success.
  auto again = c.Send(bg(), question("tarvo-pause-1"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->Open());

  // Await blocks until the message is settled, so it runs on a thread of its own while this one
  // gives the answer.
  auto waiting = std::async(std::launch::async, [&] { return c.Await(bg(), "tarvo-pause-1"); });
  // Two posts are logged already, so a third entry means that Await's first poll has arrived. Only
  // then is the answer given, which makes sure that Await saw the message open or was waiting on
  // it.
  ASSERT_TRUE(testkit::eventually([&] { return vesk.log().size() >= 3; }));
  vesk.control("POST", "answer", {{"id", "tarvo-pause-1"}, {"choice", "resume"}, {"device", "phone"}});
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Word, "answered");
  ASSERT_TRUE(got->Given);
  EXPECT_EQ(got->Given->Device, "phone");
  EXPECT_EQ(got->Given->Choices, std::vector<std::string>{"resume"});

  ASSERT_TRUE(c.Send(bg(), question("tarvo-pause-2")));
  ASSERT_TRUE(c.Withdraw(bg(), "tarvo-pause-2"));
  // Under one second no wait is asked for, so the path checked below has no query.
  auto gone = c.Get(bg(), "tarvo-pause-2", 500ms);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->Word, "withdrawn");
  // 45 s is more than the longest wait, and the last path below shows it held to 30.
  ASSERT_TRUE(c.Get(bg(), "tarvo-pause-2", 45s));

  auto log = vesk.log();
  std::vector<std::string> paths;
  for (const auto& r : log) {
    EXPECT_TRUE(r["keyed"].get<bool>()) << r["path"];
    paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  }
  EXPECT_EQ(paths.front(), "POST /v1/messages");
  // The last three are counted from the end because the number of polls made by Await in between
  // depends on timing.
  EXPECT_EQ(paths[paths.size() - 3], "DELETE /v1/messages/tarvo-pause-2");
  EXPECT_EQ(paths[paths.size() - 2], "GET /v1/messages/tarvo-pause-2");
  EXPECT_EQ(paths.back(), "GET /v1/messages/tarvo-pause-2?wait=30");
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>())["id"], "tarvo-pause-1");
}

TEST(Reach, MisbehavingServiceGivesClearErrorsWithoutTheKey) {
  standins::Standin vesk("vesk");
  Client c = clientOf(vesk);
  ASSERT_TRUE(c.Send(bg(), question("m")));

  vesk.mode("500");
  auto broke = c.Get(bg(), "m", 0ms);
  ASSERT_FALSE(broke);
  // These words come from the "error" field of the body; the redirect below has none that is used
  // and shows the status instead.
  EXPECT_EQ(broke.error().text(), "reach: the service broke");

  // A body that does not decode is no error by itself: the state is empty.
  vesk.mode("malformed");
  auto odd = c.Get(bg(), "m", 0ms);
  ASSERT_TRUE(odd) << odd.error().text();
  // The empty Word is what makes Await ask again instead of returning such an answer.
  EXPECT_EQ(odd->Word, "");

  // A redirect is never followed: the key stays with the service it was meant for.
  vesk.mode("redirect");
  size_t before = vesk.log().size();
  auto moved = c.Withdraw(bg(), "m");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "reach: 302 Found");
  // One more entry is the withdrawal itself; a second would mean that the redirect had led to
  // another request here.
  EXPECT_EQ(vesk.log().size(), before + 1);

  // A service that never answers: the caller's deadline ends the request.
  vesk.mode("never");
  // 300 ms is far below the client's own limit of 60 s, so it is the context that ends this
  // request.
  auto [ctx, cancel] = base::Context::withTimeout(bg(), 300ms);
  auto silent = c.Get(ctx, "m", 0ms);
  cancel();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().text().starts_with("reach: ")) << silent.error().text();

  // A wrong key is the service's refusal.
  vesk.mode("ok");
  // A copy is changed, so c keeps the right key.
  Client wrong = c;
  wrong.Key = "not-the-key";
  auto refused = wrong.Get(bg(), "m", 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "reach: bad key");

  // Both ways to an error are searched for the key: the first two texts come from a status, the
  // third from a request that failed to finish.
  for (const std::string& t : {broke.error().text(), moved.error().text(), silent.error().text()}) {
    EXPECT_EQ(t.find(vesk.secret()), std::string::npos) << t;
  }
}

TEST(Reach, KeyGoesOnlyOverHttpsOrToThisComputer) {
  struct Case {
    std::string base;
    std::string err;  // "" when allowed
  } cases[] = {
      {"https://vesk.example", ""},
      {"http://127.0.0.1:9", ""},
      {"http://localhost:9/api", ""},
      {"http://[::1]:9", ""},
      {"http://vesk.example", "reach: plain http is only for this computer: use https"},
      {"http://127.0.0.1.example.com", "reach: plain http is only for this computer: use https"},
      {"http://user@127.0.0.1", "reach: the address must not hold a user"},
      {"ftp://vesk.example", "reach: the address must begin with https://"},
      {"vesk.example", "reach: the address must begin with https://"},
      {"https://", "reach: the address has no host"},
  };
  // Allowed addresses are only checked and not contacted, so nothing has to listen there. The case
  // of 127.0.0.1.example.com shows that a host which merely begins like a local address is
  // refused.
  for (const auto& c : cases) {
    Client cl;
    cl.Base = c.base;
    cl.Key = "k";
    auto st = cl.check();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.base << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.base;
      EXPECT_EQ(st.error().text(), c.err);
      // Refused before any request.
      auto sent = cl.Send(bg(), question("x"));
      ASSERT_FALSE(sent);
      // The text is the same as from check, because call passes that error on unchanged.
      EXPECT_EQ(sent.error().text(), c.err);
    }
  }
}

TEST(Reach, AwaitHasAFloorAgainstAServiceThatAnswersAtOnce) {
  standins::Standin vesk("vesk");
  Client c = clientOf(vesk);
  ASSERT_TRUE(c.Send(bg(), question("fast")));
  vesk.mode("prompt");
  // This clock moves only when the test advances it, so Await cannot start another round unseen
  // and the log counts below are exact.
  base::FakeClock clock;
  auto ctx = base::Context::withClock(bg(), clock);
  // The Send is already in the log, so the rounds of Await are counted from here.
  size_t before = vesk.log().size();
  auto waiting = std::async(std::launch::async, [&] { return c.Await(ctx, "fast"); });
  // After one round it waits on the clock before asking again.
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_EQ(vesk.log().size(), before + 1);
  // No fake time passes during a round, so the pause is the whole floor and one advance of that
  // length ends it.
  clock.advance(kRoundFloor);
  ASSERT_TRUE(clock.waitForTimers(1));
  EXPECT_EQ(vesk.log().size(), before + 2);
  // The state changes while Await sleeps, so its third round is the one that reads "expired" and
  // returns.
  vesk.control("POST", "state", {{"id", "fast"}, {"state", "expired"}});
  clock.advance(kRoundFloor);
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Word, "expired");
  // A message can be settled without an answer, so callers must test Given before reading it.
  EXPECT_FALSE(got->Given);
}

TEST(Reach, RefusesMessagesWithoutIdOrTitle) {
  Client c;
  // This address passes the check, so the error can only come from the test of id and title. That
  // test comes before any request, and no service is needed.
  c.Base = "https://127.0.0.1:9";
  c.Key = "k";
  for (const Message& m : {titled("", "t"), titled("i", "")}) {
    auto r = c.Send(bg(), m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "reach: a message needs an id and a title");
  }
}

}  // namespace
}  // namespace tarvo::reach
