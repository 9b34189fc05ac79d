// The core settings through the server's routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/server/settings/settings.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/server/agents/agents.h"
#include "internal/server/testutil.h"
#include "tools/standins/standin.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;

// Drives the settings procedures through the server's routes and checks both the JSON answer and
// what the store holds afterwards. call posts one JSON body, records a test failure when the
// status is not the wanted one, and returns the parsed answer, reading an empty body as an empty
// object. Tests that need an environment key, a fake clock or an update manager pass a function
// that edits the Config. State carries over from call to call within a test, so the order of the
// steps matters.
json call(Running& r, const std::string& proc, json body, int want = 200) {
  auto a = r.call("POST", "/tarvo.v1.SettingsService/" + proc, r.app, body.dump());
  EXPECT_EQ(a.status, want) << proc << " " << a.body;
  return json::parse(a.body.empty() ? "{}" : a.body);
}

// Reads the raw value past the settings code, so a test can tell what was saved from what was
// answered. The tests count on a key that was never saved reading as an empty string, because the
// result is unwrapped without a check.
std::string stored(Running& r, const std::string& key) {
  return r.st().GetValue(base::Context::background(), key).value();
}

TEST(CoreSettings, CheckIntervalIsKeptWithinItsBounds) {
  Running r;
  auto bg = base::Context::background();
  // Loading clamps a number to 60 to 14400 seconds: 30 becomes 60 and 99999 becomes 14400. Text
  // that is no number, and an empty value, give the default of 1800.
  struct Case {
    std::string stored;
    int64_t seconds;
  } loaded[] = {{"30", 60}, {"99999", 14400}, {"abc", 1800}, {"", 1800}, {"600", 600}};
  for (const auto& c : loaded) {
    // The value goes straight into the store, past SetCheckEvery, so that the limits applied on
    // loading are tested by themselves.
    ASSERT_TRUE(r.st().PutValue(bg, "vision.check_every_seconds", c.stored));
    r.srv->settings().loadCheckEvery(bg);
    EXPECT_EQ(r.srv->settings().checkInterval().count(), c.seconds) << c.stored;
  }
  // Setting clamps as well, and it is the clamped number that is saved: 0 is stored as 60, and
  // 20000 below as 14400.
  EXPECT_EQ(call(r, "SetCheckEvery", {{"seconds", 0}})["vision"]["checkEverySeconds"], 60);
  EXPECT_EQ(stored(r, "vision.check_every_seconds"), "60");
  call(r, "SetCheckEvery", {{"seconds", 20000}});
  EXPECT_EQ(stored(r, "vision.check_every_seconds"), "14400");
}

TEST(CoreSettings, ReachAddressAndKeyGoTogether) {
  Running r;
  // Each request is refused with status 400. An address alone asks for the key; a key alone, or an
  // address that is not https, gets the message about the address.
  struct Case {
    json req;
    std::string refusal;
  } refused[] = {
      {{{"address", "https://app.example"}}, "a key is needed with the address: make one in your app for tarvo"},
      {{{"key", "k"}}, "the reach address is the https:// address your app gives for tools"},
      {{{"address", "ftp://x"}, {"key", "k"}}, "the reach address is the https:// address your app gives for tools"},
  };
  for (const auto& c : refused) EXPECT_EQ(call(r, "SetReach", c.req, 400)["message"], c.refusal) << c.req;
  // Spaces around the address and all its trailing slashes are removed before it is saved. The
  // answer never carries the key itself, only its last four characters: secret-key gives -key.
  auto set = call(r, "SetReach", {{"address", " https://app.example/// "}, {"key", "secret-key"}});
  EXPECT_EQ(set["reach"],
            json({{"set", true}, {"address", "https://app.example"}, {"keyHint", "-key"}, {"from", "app"}}));
  EXPECT_EQ(stored(r, "reach.address"), "https://app.example");
  // A request with neither field clears the pair. The reach then comes back as an empty object,
  // because JSON made from protobuf messages leaves out fields at their defaults.
  EXPECT_EQ(call(r, "SetReach", json::object())["reach"], json::object());
  EXPECT_EQ(stored(r, "reach.key"), "");
}

TEST(CoreSettings, VisionFromTheEnvironmentUntilTheAppSetsOne) {
  // The environment's key has just three characters, which lets the missing hint be checked below.
  Running r(nullptr, [](Config& c) { c.Vision = VisionSettings{"abc", "env-model", "", ""}; });
  // Keys are taken without asking the real service.
  r.srv->settings().checkKey = [](const base::Context&, const VisionSettings&) { return KeyState{}; };
  auto got = call(r, "GetSettings", json::object());
  EXPECT_EQ(got["vision"]["keySet"], true);
  EXPECT_EQ(got["vision"]["keyFrom"], "environment");
  EXPECT_FALSE(got["vision"].contains("keyHint"));  // 3 characters: no hint
  EXPECT_EQ(got["vision"]["model"], "env-model");
  EXPECT_EQ(got["vision"]["asking"], true);
  // Nothing was saved for the view controls yet, so this is the default.
  EXPECT_EQ(got["viewControls"], "VIEW_CONTROLS_ONSHAPE");

  // A model set in the app overrides the environment's, even for its key.
  auto m = call(r, "SetVision", {{"model", "other/model"}})["vision"];
  EXPECT_EQ(m["model"], "other/model");
  EXPECT_EQ(m["keyFrom"], "environment");
  // The key is trimmed before it is kept, and from here on the app's key wins over the
  // environment's.
  auto k = call(r, "SetVision", {{"key", " sk-12345678 "}})["vision"];
  EXPECT_EQ(k["keyFrom"], "app");
  EXPECT_EQ(k["keyHint"], "5678");
  EXPECT_EQ(stored(r, "vision.key"), "sk-12345678");
  // Only "off" changes only "vision.off".
  auto off = call(r, "SetVision", {{"off", true}})["vision"];
  EXPECT_EQ(off["off"], true);
  EXPECT_EQ(stored(r, "vision.key"), "sk-12345678");
  // Clearing removes only the app's key, so the one from the environment applies again instead of
  // no key at all.
  auto cleared = call(r, "SetVision", {{"clearKey", true}})["vision"];
  EXPECT_EQ(cleared["keyFrom"], "environment");
  // No key reaches a log line.
  for (const auto& l : r.lines) EXPECT_EQ(l.find("sk-12345678"), std::string::npos) << l;
}

TEST(CoreSettings, AKeyTheServiceRefusesIsNotKept) {
  Running r;
  // The replaced check refuses whatever key it is given. Its text must end up in the message, and
  // the store must stay empty, so the check has to come before the save.
  r.srv->settings().checkKey = [](const base::Context&, const VisionSettings&) {
    return KeyState{0, false, "no such key"};
  };
  EXPECT_EQ(call(r, "SetVision", {{"key", "bad"}}, 400)["message"], "OpenRouter does not take that key: no such key");
  EXPECT_EQ(stored(r, "vision.key"), "");
}

// The key's credit as the vision service tells it: shown in the settings, asked
// again only after five minutes, and a used-up key is not taken.
TEST(CoreSettings, TheKeysCreditComesFromTheService) {
  standins::Standin svc("vision");
  base::FakeClock clock{1'800'000'000'000};
  Running r(nullptr, [&](Config& c) {
    c.Store->SetClock(clock);
    c.Vision = VisionSettings{svc.secret(), "", svc.url() + "/api/v1/chat/completions", svc.caFile()};
  });
  auto keyAsks = [&] {
    int n = 0;
    for (const auto& l : svc.log()) n += l["path"] == "/api/v1/key" && l["keyed"] == true;
    return n;
  };
  svc.control("POST", "credit", {{"remaining", 7.5}});
  auto got = call(r, "GetSettings", json::object())["vision"];
  EXPECT_EQ(got["keyRemaining"], 7.5);
  EXPECT_EQ(got["keyLimited"], true);
  EXPECT_FALSE(got.contains("keyProblem"));
  EXPECT_EQ(keyAsks(), 1);
  // The service now says 0, but the clock has not moved: the next read still shows 7.5 and the
  // count stays at 1, which proves the remembered answer is used.
  svc.control("POST", "credit", {{"remaining", 0}});
  EXPECT_EQ(call(r, "GetSettings", json::object())["vision"]["keyRemaining"], 7.5);
  EXPECT_EQ(keyAsks(), 1);
  // Exactly five minutes is already enough for a new question, so the limit is inclusive.
  clock.advance(std::chrono::minutes(5));
  got = call(r, "GetSettings", json::object())["vision"];
  EXPECT_EQ(keyAsks(), 2);
  EXPECT_EQ(got["keyProblem"], "the key has reached its limit");

  // A new key is asked about, with that key, at the service the server was pointed at.
  EXPECT_EQ(call(r, "SetVision", {{"key", "sk-other-key"}}, 400)["message"],
            "OpenRouter does not take that key: No auth credentials found");
  EXPECT_EQ(svc.log().back()["authorization"], "Bearer sk-other-key");
  EXPECT_EQ(stored(r, "vision.key"), "");
  // A null remainder stands for a key without a limit, so keyLimited is left out of the answer.
  // The clock has not moved since this same key was reported as used up; taking it now shows that
  // setting a key asks the service afresh.
  svc.control("POST", "credit", {{"remaining", nullptr}});
  auto set = call(r, "SetVision", {{"key", svc.secret()}})["vision"];
  EXPECT_EQ(stored(r, "vision.key"), svc.secret());
  EXPECT_FALSE(set.contains("keyLimited"));
  EXPECT_EQ(set["keyFrom"], "app");
}

TEST(CoreSettings, ViewControlsAndHostUpdates) {
  Running r;
  EXPECT_EQ(call(r, "SetViewControls", {{"controls", "VIEW_CONTROLS_UNSPECIFIED"}}, 400)["message"],
            "those are not controls tarvo has: choose one of the CAD tools it lists");
  // 99 is a number the enum does not name. Protobuf enums can carry such numbers, so the procedure
  // has to refuse it itself.
  EXPECT_EQ(call(r, "SetViewControls", {{"controls", 99}}, 400)["message"],
            "those are not controls tarvo has: choose one of the CAD tools it lists");
  EXPECT_EQ(call(r, "SetViewControls", {{"controls", "VIEW_CONTROLS_BLENDER"}})["controls"], "VIEW_CONTROLS_BLENDER");
  EXPECT_EQ(call(r, "GetSettings", json::object())["viewControls"], "VIEW_CONTROLS_BLENDER");
  // An unknown number already in the store does not fail the read; the default is shown instead.
  ASSERT_TRUE(r.st().PutValue(base::Context::background(), "view.controls", "99"));
  EXPECT_EQ(call(r, "GetSettings", json::object())["viewControls"], "VIEW_CONTROLS_ONSHAPE");

  // This server was given no update manager, yet the status call still succeeds and tells the
  // reason. Only installing is an error.
  auto st = call(r, "GetHostUpdate", json::object())["status"];
  EXPECT_EQ(st["name"], "bench");
  EXPECT_EQ(st["reason"], Settings::kNoUpdater);
  EXPECT_FALSE(st.contains("canUpdate"));
  EXPECT_EQ(call(r, "InstallHostUpdate", {{"version", "9.9.9"}}, 400)["message"], Settings::kNoUpdater);
}

// The three host update calls drive the host's manager: a failed check is in the
// status, an installation waits for work in progress and answers the manager's
// refusals as they are.
TEST(CoreSettings, HostUpdatesThroughTheManager) {
  base::FakeClock clock{1'800'000'000'000};
  hostupdate::Config hc;
  hc.Name = "shop";
  hc.Version = "1.0.0";
  hc.Executable = "/nonexistent/tarvo";
  hc.Reason = "Update this host through its desktop app";
  hc.FeedURL = "http://127.0.0.1:1/host-updates.json";
  hc.Clock = &clock;
  auto disabled = std::make_shared<hostupdate::Manager>(std::move(hc));
  Running r(nullptr, [&](Config& c) {
    c.Store->SetClock(clock);
    c.HostUpdate = disabled;
  });
  auto st = call(r, "GetHostUpdate", json::object())["status"];
  // The whole object is compared, so an unexpected extra field such as canUpdate or error would
  // fail here.
  EXPECT_EQ(st, json({{"name", "shop"}, {"version", "1.0.0"}, {"reason", "Update this host through its desktop app"}}));
  st = call(r, "CheckHostUpdate", json::object())["status"];
  // The failed check still answers 200; the failure is only in the status, and the read below
  // shows that it is remembered.
  EXPECT_EQ(st["error"], hostupdate::kUntrustedFeed);
  // Protobuf's JSON form writes 64-bit integers as strings, hence the conversion.
  EXPECT_EQ(st["checkedAt"], std::to_string(clock.nowMs()));
  EXPECT_EQ(call(r, "GetHostUpdate", json::object())["status"], st);

  // Work a worker holds comes first, then the manager's own refusal.
  r.srv->agents().handWork("slice-1", "worker", true, 0);
  EXPECT_EQ(call(r, "InstallHostUpdate", {{"version", "1.4.0"}}, 400)["message"], Settings::kWaitForWork);
  (void)r.srv->agents().dropWork("slice-1", 0);  // the piece's holder is not asked about
  // With the work dropped, the same request gets past the wait and reaches the manager, which
  // answers with its configured reason.
  EXPECT_EQ(call(r, "InstallHostUpdate", {{"version", "1.4.0"}}, 400)["message"],
            "Update this host through its desktop app");

  // While an installation runs a check changes nothing and a second one is refused.
  testing::HeldUpdate held;
  Running busy(nullptr, [&](Config& c) { c.HostUpdate = held.manager; });
  // The installation stays in progress until end is called, so the calls in between meet a running
  // one without depending on timing.
  held.begin();
  st = call(busy, "CheckHostUpdate", json::object())["status"];
  EXPECT_EQ(st["installing"], true);
  EXPECT_FALSE(st.contains("error"));
  EXPECT_EQ(call(busy, "InstallHostUpdate", {{"version", "1.4.0"}}, 400)["message"], hostupdate::kAlreadyRunning);
  held.end();
  EXPECT_EQ(call(busy, "GetHostUpdate", json::object())["status"]["error"], "the test let it go");
}

}  // namespace
}  // namespace tarvo::server
