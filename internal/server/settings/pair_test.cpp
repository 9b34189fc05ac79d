// Joining by code through the server's routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/clock.h"
#include "internal/server/settings/settings.h"
#include "internal/server/testutil.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;

// A fixed start lets a test state an expiry to the millisecond: a code made at this moment runs
// out at 1'800'000'600'000.
constexpr int64_t kStart = 1'800'000'000'000;

class Pair : public ::testing::Test {
 protected:
  // Declared before r, whose config hook hands it to the store: members are built in this order
  // and torn down in reverse, so the clock is there when the hook runs and outlives the server.
  base::FakeClock clock{kStart};
  Running r{nullptr, [this](Config& c) { c.Store->SetClock(clock); }};

  // A fatal gtest assertion cannot stand in a function that returns a value, so a bad status is
  // recorded and the test runs on, with an empty code if the answer holds none.
  std::string makeCode() {
    auto a = r.call("POST", "/tarvo.v1.PairService/MakeCode", r.app);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).value("code", "");
  }
  // Sent with an empty token, as a joining computer has none yet.
  testing::Answer join(const std::string& code, const std::string& name) {
    return r.call("POST", "/tarvo.v1.PairService/Join", "", json{{"code", code}, {"name", name}}.dump());
  }
  static std::string message(const testing::Answer& a) { return json::parse(a.body).value("message", ""); }
  bool works(const std::string& token) {
    return r.call("POST", "/tarvo.v1.SettingsService/GetSettings", token).status == 200;
  }
};

// A server on this computer's loopback alone makes no code: no other computer could
// reach it to join.
TEST(PairAlone, NoCodeOnThisComputersLoopbackAlone) {
  Running r{nullptr, [](Config& c) {
              c.Port = 17990;
              c.LoopbackOnly = true;
            }};
  // The caller holds the app token that makes codes elsewhere in these tests, so the 400 comes
  // from how the server listens and not from who asks.
  auto a = r.call("POST", "/tarvo.v1.PairService/MakeCode", r.app);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(json::parse(a.body).value("message", ""),
            "this tarvo listens on this computer alone, where no other computer can reach it: start it on every "
            "network to join others to it (tarvo host without -listen, with port 7850 free)");
}

TEST_F(Pair, AJoiningComputerGetsAnAppTokenForACodeUsedOnce) {
  auto a = r.call("POST", "/tarvo.v1.PairService/MakeCode", r.app);
  ASSERT_EQ(a.status, 200) << a.body;
  auto made = json::parse(a.body);
  std::string code = made["code"];
  // Fatal, because the code is cut after its third digit below.
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(made["name"], "bench");
  // Ten minutes are 600,000 ms. The number is compared as text because protobuf's JSON form writes
  // 64-bit integers as strings.
  EXPECT_EQ(made["expiresAtMs"], std::to_string(kStart + 10 * 60 * 1000));

  // Typed with blanks and a dash, as people do.
  auto j = join(code.substr(0, 3) + " - " + code.substr(3), "  Ann's Laptop ");
  ASSERT_EQ(j.status, 200) << j.body;
  std::string token = json::parse(j.body)["token"];
  EXPECT_TRUE(works(token));
  auto toks = r.st().Tokens(base::Context::background());
  ASSERT_TRUE(toks);
  // The apostrophe and the inner blank each turn into a dash, and the outer blanks go. back()
  // counts on the newest token being last in the list.
  EXPECT_EQ(toks->back().Name, "ann-s-laptop");
  EXPECT_EQ(toks->back().Role, "app");

  // Another name makes no difference: the code went with its first use, and the answer has the
  // same text as for a code that never was.
  auto again = join(code, "other");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(message(again), kWrongCode);
  // Only an app token makes codes.
  EXPECT_EQ(r.call("POST", "/tarvo.v1.PairService/MakeCode", r.agent).status, 403);
  // No token at all is 401, while a known token of the wrong role is 403.
  EXPECT_EQ(r.call("POST", "/tarvo.v1.PairService/MakeCode").status, 401);
}

TEST_F(Pair, TenWrongCodesStopAllJoiningUntilTheOldestIsTenMinutesOld) {
  std::string live = makeCode();
  // Picked so that the guess can never be the live code.
  std::string wrong = live == "000000" ? "000001" : "000000";
  // The nine tries fall at 0 to 8 seconds after kStart and leave the clock at 9 seconds, where the
  // tenth is made.
  for (int i = 1; i <= 9; ++i) {
    auto a = join(wrong, "guesser");
    ASSERT_EQ(a.status, 403) << i;
    clock.advance(std::chrono::seconds(1));
  }
  // The try that fills the window is itself answered with 429, not with the 403 of the nine before
  // it.
  auto tenth = join(wrong, "guesser");
  EXPECT_EQ(tenth.status, 429);
  EXPECT_EQ(message(tenth), kTooManyCodes);
  // The live code went with the tenth try, and a new one is refused while the tries last.
  EXPECT_EQ(join(live, "ann").status, 429);
  std::string fresh = makeCode();
  EXPECT_EQ(join(fresh, "ann").status, 429);
  // Ten minutes after the first wrong try, nine remain in the window.
  clock.advance(std::chrono::minutes(10) - std::chrono::seconds(9));
  // The clock is now exactly ten minutes past the first try, which no longer counts. Success here
  // also shows that the two joins refused with 429 were not added to the wrong tries: with them
  // the window would still be full. The fresh code, made at 9 seconds, has 9 seconds left.
  auto ok = join(fresh, "ann");
  EXPECT_EQ(ok.status, 200) << ok.body;
  // One matching line is enough: refusals are logged at most once a minute, so their number says
  // nothing about the tries.
  bool logged = false;
  for (const auto& l : r.lines) logged = logged || l.find("a code to join with was refused") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(Pair, AJoinReplacesOnlyTheTokenAnEarlierJoinMade) {
  auto bg = base::Context::background();
  // A token made by hand under the name the computer will give.
  auto laptop = r.st().MintToken(bg, "laptop", "app");
  ASSERT_TRUE(laptop);
  // "Laptop" comes down to laptop, which the token made by hand already holds, so this join gets
  // laptop-2.
  auto first = join(makeCode(), "Laptop");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string t1 = json::parse(first.body)["token"];
  EXPECT_TRUE(works(*laptop));
  // Different capitals give the same token name, so this counts as the same computer joining again
  // and ends t1.
  auto second = join(makeCode(), "LAPTOP");
  ASSERT_EQ(second.status, 200) << second.body;
  std::string t2 = json::parse(second.body)["token"];
  EXPECT_TRUE(works(*laptop));
  EXPECT_FALSE(works(t1));
  EXPECT_TRUE(works(t2));
  auto toks = r.st().Tokens(bg);
  std::vector<std::string> names;
  for (const auto& t : *toks) names.push_back(t.Name);
  // ann and printers are there before this test mints anything. The second join leaves a single
  // laptop-2, not a laptop-3.
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "printers", "laptop", "laptop-2"}));
  // The agent's token is never a join's to replace either.
  auto p = join(makeCode(), "printers");
  ASSERT_EQ(p.status, 200);
  // Anything but 401 will do: the question is whether the agent's token is still known, not
  // whether an empty report is accepted.
  EXPECT_TRUE(r.call("POST", "/tarvo.v1.AgentService/ReportPrinters", r.agent, "{}").status != 401);
}

TEST_F(Pair, ComputersJoiningUnderOneNameAtOnceAllGetAToken) {
  std::vector<std::string> codes;
  // Five is kMaxCodes; one more would push out a code that a thread still needs.
  for (int i = 0; i < 5; ++i) codes.push_back(makeCode());
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<testing::Answer> got(codes.size());
  {
    // A jthread joins when destroyed, so the end of this block waits for the five answers before
    // got is read.
    std::vector<std::jthread> joins;
    for (size_t i = 0; i < codes.size(); ++i) joins.emplace_back([&, i] { got[i] = join(codes[i], "Workshop"); });
  }
  int working = 0;
  for (const auto& a : got) {
    ASSERT_EQ(a.status, 200) << a.body;
    working += works(json::parse(a.body)["token"]);
  }
  // Each join under the name replaces the one before it: one token works.
  EXPECT_EQ(working, 1);
}

TEST_F(Pair, CodesAndNames) {
  auto& set = r.srv->settings();
  // A sixth code drops the one that expires first.
  std::vector<std::string> codes;
  // Each code is made a millisecond after the last, which makes codes[0] the first to expire and
  // so the one dropped.
  for (int i = 0; i < 6; ++i) codes.push_back(set.makeCode(kStart + i).value().code);
  EXPECT_FALSE(set.take(codes[0], kStart + 10));
  EXPECT_TRUE(set.take(codes[1], kStart + 10));
  EXPECT_FALSE(set.take(codes[1], kStart + 10));
  // An expired code is no code.
  std::string late = set.makeCode(kStart).value().code;
  // A code is dead at the very millisecond its life ends. Four codes were held before this one, so
  // it was not pushed out as a sixth: it is refused for its age.
  EXPECT_FALSE(set.take(late, kStart + Settings::kCodeLifeMs));

  // The accented letter is not kept and its dash is trimmed, leaving "lan"; dashes inside a name
  // stay. A name with nothing usable becomes "computer". This server is itself called bench, and
  // "Bench" comes out as bench-2. The last case is 41 characters: the cut to 40 leaves a dash at
  // the end, which goes too, so 39 remain.
  struct Case {
    std::string in, out;
  } names[] = {
      {"  Shop PC ", "shop-pc"},       {"***", "computer"},          {"", "computer"},
      {"Bench", "bench-2"},            {"--a--b--", "a--b"},         {"élan", "lan"},
      {std::string(60, 'x'), std::string(40, 'x')}, {std::string(39, 'y') + "-z", std::string(39, 'y')},
  };
  for (const auto& c : names) EXPECT_EQ(set.joinName(c.in), c.out) << c.in;
}

TEST_F(Pair, AboutNeedsNoTokenAndKeepsItsId) {
  auto a = r.call("POST", "/tarvo.v1.PairService/About");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = json::parse(a.body);
  std::string id = j["id"];
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(j["name"], "bench");
  EXPECT_EQ(j["version"], "0.0.0-test");
  EXPECT_EQ(json::parse(r.call("POST", "/tarvo.v1.PairService/About").body)["id"], id);
  // The id given out is the one kept in the store, not one made for the answer.
  EXPECT_EQ(r.st().GetValue(base::Context::background(), "tarvo_id").value(), id);
  // discovery() gives a function, called here at once; it must announce the same id as About, or
  // one server would look like two.
  auto d = r.srv->settings().discovery()();
  EXPECT_EQ(d.id, id);
  EXPECT_EQ(d.name, "bench");
}

}  // namespace
}  // namespace tarvo::server
