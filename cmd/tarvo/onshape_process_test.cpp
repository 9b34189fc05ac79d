// tarvo agent -onshape as the desktop app starts it: with an app token, the app's
// connection to Onshape (the stand-in) and its standard input held open, against a
// running tarvo serve. The stream follows the app's sign-in. Parts taken from it
// are checked against it, and their beds moved when they change there.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "cmd/tarvo/onshape_process.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/http/http.h"
#include "internal/store/store.h"
#include "tools/onshapestub/stub.h"
#include "tools/standins/standin.h"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::OnshapeAgentProcess;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(OnshapeAgentProcess, ConnectsWhileTheAppIsSignedInAndEndsWithItsInput) {
  testkit::TempDir dir;
  testkit::ServeProcess serve(dir.path());
  ASSERT_NE(serve.port(), 0);
  onshapestub::Stub app("app-secret");
  std::string token = serve.mint("desk", "app");
  std::string viewer = serve.mint("viewer", "app");

  std::mutex mu;
  int onshapeChanges = 0;
  testkit::Watcher watch(serve.url(), viewer, [&](const v1::WatchResponse& m) {
    if (m.has_change() && m.change().topic() == v1::TOPIC_ONSHAPE) {
      std::lock_guard g(mu);
      onshapeChanges++;
    }
  });
  auto changes = [&] {
    std::lock_guard g(mu);
    return onshapeChanges;
  };
  auto connected = [&] { return count(serve.log(), "msg=\"agent connected\" agent=desk"); };
  auto disconnected = [&] { return count(serve.log(), "msg=\"agent disconnected\" agent=desk"); };
  const std::map<std::string, std::string> env{{"TARVO_SERVER", serve.url()},
                                               {"TARVO_TOKEN", token},
                                               {"TARVO_ONSHAPE_URL", app.url()},
                                               {"TARVO_ONSHAPE_SECRET", "app-secret"}};

  auto agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log", env);
  // An app token connects only as an Onshape agent: this one lists the capability.
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 1 && changes() >= 1; }, 30s))
      << serve.log() << agent->log();
  EXPECT_NE(serve.log().find("onshape=true"), std::string::npos);

  // Signing out in the app drops it within one long poll of the app's status.
  app.login(false, "");
  ASSERT_TRUE(testkit::eventually([&] { return disconnected() == 1 && changes() >= 2; }, 30s))
      << serve.log() << agent->log();
  EXPECT_NE(agent->log().find("the Onshape login changed"), std::string::npos);
  // Signing in brings it back.
  app.login(true, "Kaisa Mäki");
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 2 && changes() >= 3; }, 30s))
      << serve.log() << agent->log();

  // Killed and started again, it connects again under its name.
  agent->kill();
  ASSERT_TRUE(testkit::eventually([&] { return disconnected() == 2; }, 30s)) << serve.log();
  agent = std::make_unique<OnshapeAgentProcess>(dir / "agent.log", env);
  ASSERT_TRUE(testkit::eventually([&] { return connected() == 3; }, 30s)) << serve.log() << agent->log();

  // The app that started it goes: so does the agent.
  agent->closeInput();
  EXPECT_EQ(agent->ended(), 0) << agent->log();
  EXPECT_NE(agent->log().find("the app that started this agent is gone"), std::string::npos);
}

// The whole Onshape road as the apps use it: tarvo serve, the app's agent in front of
// the stand-in, and an agent whose slicing worker reads what comes into the library.
class OnshapeRoad : public testkit::OnshapeServed {
 protected:
  std::pair<int, json> call(const std::string& method, const json& body = json::object()) const {
    return onshapeCall(method, body);
  }
  const onshapestub::Element& pieces() const { return machine.elements.at(0); }
  json listParts() const {
    auto [code, got] = call("ListParts", {{"documentId", machine.id},
                                          {"branch", branch()},
                                          {"elementId", pieces().id},
                                          {"elementType", "ELEMENT_TYPE_PART_STUDIO"}});
    EXPECT_EQ(code, 200) << got.dump() << logs();
    return got.value("parts", json::array());
  }
  std::pair<int, json> studioView() const {
    return call("PartStudioView", {{"documentId", machine.id}, {"branch", branch()}, {"elementId", pieces().id}});
  }
  std::pair<int, std::string> get(const std::string& path) const {
    http::Client c;
    http::ClientRequest r;
    r.url = serve->url() + path;
    r.header.set("Authorization", "Bearer " + viewer);
    auto res = c.send(base::Context::background(), std::move(r));
    if (!res) return {0, res.error().text()};
    return {(*res)->status, (*res)->readAll().value_or("")};
  }
};

// What the stand-in is asked for one part's export, and for a whole studio's drawing.
constexpr const char* kPartExport = "tessellatedfaces?angleTolerance=0.05&";
constexpr const char* kStudioDrawing = "tessellatedfaces?angleTolerance=0.1&";

TEST_F(OnshapeRoad, BrowsesAndImportsOnePartOnceForAWorkerToRead) {
  auto [code, st] = call("OnshapeStatus");
  ASSERT_EQ(code, 200);
  EXPECT_EQ(st["agent"], "desk") << st.dump();

  auto [listed, docs] = call("ListDocuments");
  ASSERT_EQ(listed, 200) << docs.dump() << logs();
  std::set<std::string> names, want;
  for (const auto& d : docs["documents"]) names.insert(d["name"].get<std::string>());
  for (const auto& d : app.world().documents()) want.insert(d.name);
  EXPECT_EQ(names, want);

  json parts = listParts();
  std::set<std::string> partNames, wantParts;
  for (const auto& p : parts) {
    partNames.insert(p["name"].get<std::string>());
    EXPECT_FALSE(p.contains("entryId")) << p.dump();
  }
  for (const auto& b : app.world().bodies(machine, pieces(), machine.gen, "")) wantParts.insert(b.name);
  ASSERT_EQ(partNames, wantParts);

  // A worker to read what comes in, and a viewer's Watch of the library.
  auto worker = slicingWorker(serve->mint("shop", "agent"));
  std::mutex mu;
  std::map<std::string, int> libraryChanges;
  testkit::Watcher watch(serve->url(), viewer, [&](const v1::WatchResponse& m) {
    if (!m.has_change() || m.change().topic() != v1::TOPIC_LIBRARY) return;
    std::lock_guard g(mu);
    libraryChanges[m.change().id()]++;
  });
  auto changes = [&](const std::string& id) {
    std::lock_guard g(mu);
    return libraryChanges[id];
  };

  const json one = parts[0];
  const json importing{{"documentId", machine.id}, {"branch", branch()}, {"parts", json::array({one})}};
  auto [imported, got] = call("ImportParts", importing);
  ASSERT_EQ(imported, 200) << got.dump() << logs();
  ASSERT_EQ(got["results"].size(), 1u) << got.dump();
  const json& res = got["results"][0];
  ASSERT_FALSE(res.contains("error")) << res.dump();
  EXPECT_EQ(res["created"], true);
  EXPECT_EQ(res["revision"]["deriveState"], "DERIVE_STATE_PENDING");
  const std::string entryId = res["entry"]["id"];
  const std::string revisionId = res["revision"]["id"];
  EXPECT_EQ(app.asked(kPartExport), 1);

  // The worker reads the revision; the library's change tells the viewer.
  auto latest = [&] {
    auto [c, e] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.LibraryService/GetEntry", {{"id", entryId}});
    return c == 200 ? e["entry"]["latest"] : json();
  };
  ASSERT_TRUE(testkit::eventually(
      [&] { return changes(entryId) > 0 && latest().value("deriveState", "") == "DERIVE_STATE_DONE"; }, 60s))
      << latest().dump() << logs() << "\n--- worker\n" << testkit::readFile(dir / "worker.log");
  EXPECT_EQ(latest()["id"], revisionId);
  EXPECT_GT(latest()["mesh"].value("triangles", 0), 0);

  // The same state again: the same revision, and nothing exported again.
  auto [again, second] = call("ImportParts", importing);
  ASSERT_EQ(again, 200) << second.dump();
  EXPECT_FALSE(second["results"][0].contains("created")) << second.dump();
  EXPECT_EQ(second["results"][0]["revision"]["id"], revisionId);
  EXPECT_EQ(app.asked(kPartExport), 1);

  // Listed again, the imported part carries its entry and no other does.
  for (const auto& p : listParts()) {
    if (p["partId"] == one["partId"]) {
      EXPECT_EQ(p.value("entryId", ""), entryId) << p.dump();
    } else {
      EXPECT_FALSE(p.contains("entryId")) << p.dump();
    }
  }
  worker.stop();
}

TEST_F(OnshapeRoad, ACallHeldAcrossAnAgentRestartIsAnsweredOnce) {
  const std::string listing = "/api/v9/documents?";
  app.fault({.mode = "slow", .path = listing, .ms = 60000, .times = 1});
  auto held = std::async(std::launch::async, [&] { return call("ListDocuments"); });
  ASSERT_TRUE(testkit::eventually([&] { return app.asked(listing) == 1; }, 30s)) << logs();

  // Killed while Onshape holds its answer: the call goes to the agent that comes next.
  agent->kill();
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready) << logs();
  auto [code, docs] = held.get();
  EXPECT_EQ(code, 200) << docs.dump() << logs();
  EXPECT_EQ(docs["documents"].size(), app.world().documents().size()) << docs.dump();
  EXPECT_EQ(app.asked(listing), 2);

  // The relay holds nothing left over: the next call is its own.
  auto [next, again] = call("ListDocuments", {{"query", "machine"}});
  ASSERT_EQ(next, 200) << again.dump();
  ASSERT_EQ(again["documents"].size(), 1u) << again.dump();
  EXPECT_EQ(again["documents"][0]["name"], "Machine");
}

TEST_F(OnshapeRoad, AStudioViewIsDrawnOnceAndKeptAcrossAServerRestart) {
  // Onshape is slow to answer, so both callers ask while it is drawn.
  app.fault({.mode = "slow", .path = kStudioDrawing, .ms = 1000, .times = 1});
  auto a = std::async(std::launch::async, [&] { return studioView(); });
  auto b = std::async(std::launch::async, [&] { return studioView(); });
  auto [ca, va] = a.get();
  auto [cb, vb] = b.get();
  ASSERT_EQ(ca, 200) << va.dump() << logs();
  ASSERT_EQ(cb, 200) << vb.dump();
  EXPECT_EQ(app.asked(kStudioDrawing), 1);
  EXPECT_EQ(va, vb);

  const auto want = app.world().bodies(machine, pieces(), machine.gen, "");
  ASSERT_EQ(va["bodies"].size(), want.size()) << va.dump();
  for (const auto& body : va["bodies"]) {
    const std::string picture = body.value("thumbnailSha256", "");
    ASSERT_FALSE(picture.empty()) << body.dump();
    auto [code, png] = get("/blobs/" + picture);
    EXPECT_EQ(code, 200) << png;
    EXPECT_TRUE(png.starts_with("\x89PNG")) << body.dump();
  }

  // A new server on the same data: the view comes back from what it kept.
  agent->kill();
  ASSERT_EQ(serve->stop(), 0) << serve->log();
  ASSERT_NO_FATAL_FAILURE(startServe());
  ASSERT_NO_FATAL_FAILURE(startAgent());
  auto [cc, vc] = studioView();
  ASSERT_EQ(cc, 200) << vc.dump() << logs();
  EXPECT_EQ(vc, va);
  EXPECT_EQ(app.asked(kStudioDrawing), 1);
}

// Parts from the stand-in on beds, changed and deleted there: the checks, the
// moves onto the new state, and the question to the person's notification app.
class PartRoad : public OnshapeRoad {
 protected:
  standins::Standin vesk{"vesk"};
  printersim::Process worker;
  std::string shop, wheelPart, pinPart;

  void SetUp() override {
    reaching(true);
    OnshapeRoad::SetUp();
    reaching(false);
    ASSERT_FALSE(HasFatalFailure());
    shop = serve->mint("shop", "agent");
    ASSERT_NO_FATAL_FAILURE(startWorker());
    for (const auto& b : app.world().bodies(machine, pieces(), machine.gen, "")) {
      if (b.name == "Wheel") wheelPart = b.partId;
      if (b.name == "Pin") pinPart = b.partId;
    }
    ASSERT_FALSE(wheelPart.empty() || pinPart.empty());
  }
  void TearDown() override {
    worker.stop();
    OnshapeRoad::TearDown();
  }
  // tarvo serve told of the notification app through its environment.
  void reaching(bool on) {
    const std::pair<const char*, std::string> vars[] = {
        {"TARVO_REACH_URL", vesk.url()}, {"TARVO_REACH_KEY", vesk.secret()}, {"TARVO_REACH_CA", vesk.caFile()}};
    for (const auto& [k, v] : vars) on ? (void)::setenv(k, v.c_str(), 1) : (void)::unsetenv(k);
  }
  // The slicing worker on the stand-in slicer: its presets let beds be made.
  void startWorker() {
    worker = slicingWorker(shop);
    ASSERT_TRUE(testkit::eventually([&] { return count(serve->log(), "msg=\"agent connected\" agent=shop") > 0; },
                                    30s))
        << logs();
  }
  // The same data folder served again, with its worker and without the app's agent.
  void restart() {
    agent.reset();
    worker.stop();
    ASSERT_EQ(serve->stop(), 0) << serve->log();
    reaching(true);
    startServe();
    reaching(false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(startWorker());
  }

  json rpc(const std::string& service, const std::string& method, const json& body, int want = 200) const {
    auto [code, got] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1." + service + "/" + method, body);
    EXPECT_EQ(code, want) << method << " " << got.dump() << logs();
    return got;
  }
  // The named parts of the studio "Pieces" imported: entry and revision ids by name.
  std::map<std::string, std::pair<std::string, std::string>> import(const std::set<std::string>& names) {
    json wanted = json::array();
    for (const auto& p : listParts()) {
      if (names.contains(p["name"].get<std::string>())) wanted.push_back(p);
    }
    auto got = rpc("OnshapeService", "ImportParts", {{"documentId", machine.id}, {"branch", branch()}, {"parts", wanted}});
    std::map<std::string, std::pair<std::string, std::string>> out;
    const json results = got.value("results", json::array());
    for (size_t i = 0; i < results.size() && i < wanted.size(); ++i) {
      const json& r = results[i];
      EXPECT_FALSE(r.contains("error")) << r.dump();
      if (r.contains("entry")) out[wanted[i]["name"]] = {r["entry"]["id"], r["revision"]["id"]};
    }
    EXPECT_EQ(out.size(), names.size()) << got.dump();
    return out;
  }
  static json copy(const std::string& id, const std::pair<std::string, std::string>& of, double x, double y) {
    return {{"id", id},       {"name", id}, {"entryId", of.first}, {"revisionId", of.second},
            {"placement", {{"x", x}, {"y", y}}}};
  }
  // A new bed holding items, in the set named or a set of its own.
  json bed(const std::string& title, const json& items, const std::string& set = "") {
    json made = {{"name", title}, {"target", {{"model", "P1S"}}}};
    if (!set.empty()) made["groupId"] = set;
    // Beds can be made once the worker's presets are in.
    json b;
    EXPECT_TRUE(testkit::eventually(
        [&] {
          auto [code, got] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.BedService/CreateBed", made);
          b = got.value("bed", json());
          return code == 200;
        },
        30s))
        << logs();
    json live = rpc("BedService", "ListBedVersions", {{"groupId", b["groupId"]}});
    json beds = json::array();
    for (const auto& other : rpc("BedService", "ListBeds", json::object())["beds"]) {
      if (other["groupId"] == b["groupId"] && other["id"] != b["id"]) beds.push_back(other);
    }
    b["items"] = items;
    beds.push_back(b);
    json saved = rpc("BedService", "SaveSets",
                     {{"sets", {{{"groupId", b["groupId"]}, {"version", live["current"]}, {"beds", beds}}}}});
    for (const auto& s : saved.value("beds", json::array())) {
      if (s["id"] == b["id"]) return s;
    }
    ADD_FAILURE() << saved.dump();
    return b;
  }
  json items(const json& b) const { return rpc("BedService", "GetBed", {{"id", b["id"]}})["bed"]["items"]; }
  json update(const std::string& entryId) const {
    auto got = rpc("LibraryService", "CheckPartUpdates", {{"entryIds", {entryId}}});
    return got["entries"].size() == 1 ? got["entries"][0].value("update", json::object()) : json::object();
  }
};

TEST_F(PartRoad, ChangedAndDeletedPartsAreFoundAndTheirBedsMoved) {
  auto parts = import({"Wheel", "Pin"});
  ASSERT_EQ(parts.size(), 2u);
  const auto wheel = parts["Wheel"], pin = parts["Pin"];
  // Set one: A has a wheel that the larger wheel makes overlap the pin beside it,
  // and one far from anything; B joins it. Set two: C. D is printing.
  json a = bed("A", {copy("a1", wheel, 60, 60), copy("n1", pin, 80, 60), copy("a2", wheel, 170, 170)});
  json b = bed("B", {copy("b1", wheel, 100, 100)}, a["groupId"]);
  json c = bed("C", {copy("c1", wheel, 100, 100)});
  json d = bed("D", {copy("d1", wheel, 100, 100)});
  // Printing as the queue records it: a job started on D, written into the store
  // beside the server, as tarvo token mint writes.
  {
    auto st = store::Store::Open((dir / "data").string());
    ASSERT_TRUE(st) << st.error().text();
    auto put = (*st)->db().exec(base::Context::background(),
                                "INSERT INTO jobs (id, state, name, bed_id, chain, started_at) VALUES (?, ?, 'D', ?, ?, 1)",
                                {std::string("job-d"), static_cast<int>(v1::JOB_STATE_PRINTING),
                                 d["id"].get<std::string>(), std::string("job-d")});
    ASSERT_TRUE(put) << put.error().text();
    ASSERT_TRUE((*st)->Close());
  }
  ASSERT_EQ(rpc("BedService", "GetBed", {{"id", d["id"]}})["bed"]["state"], "BED_STATE_PRINTING");

  // Unchanged in Onshape: nothing to say of either.
  for (const auto& e : {wheel.first, pin.first}) {
    json u = update(e);
    EXPECT_FALSE(u.value("changed", false) || u.value("gone", false)) << u.dump();
  }
  // The wheel grows by half in its workspace: changed; the pin in the same studio is not.
  app.reshape(machine.id, wheelPart, 1.5);
  json w = update(wheel.first);
  EXPECT_EQ(w.value("changed", false), true) << w.dump() << logs();
  EXPECT_FALSE(w.value("gone", false));
  EXPECT_FALSE(update(pin.first).value("changed", false));
  // The pin is deleted: gone, and it cannot be brought up to date.
  app.reshape(machine.id, pinPart, 0);
  json p = update(pin.first);
  EXPECT_EQ(p.value("gone", false), true) << p.dump() << logs();
  EXPECT_EQ(update(wheel.first).value("changed", false), true);
  EXPECT_EQ(rpc("LibraryService", "UpdatePart", {{"entryId", pin.first}, {"all", true}}, 400)["message"],
            "Pin: it is gone from Onshape");

  int exports = app.asked(kPartExport);
  json got = rpc("LibraryService", "UpdatePart", {{"entryId", wheel.first}, {"all", true}});
  EXPECT_EQ(app.asked(kPartExport), exports + 1) << "the wheel's new state, exported once";
  EXPECT_EQ(got["created"], true);
  const std::string rev = got["revision"]["id"];
  ASSERT_NE(rev, wheel.second);
  std::map<std::string, json> moved;
  for (const auto& m : got["beds"]) moved[m["title"]] = m;
  ASSERT_EQ(moved.size(), 4u) << got.dump();
  EXPECT_EQ(moved["A"].value("moved", false), true) << moved["A"];
  EXPECT_EQ(moved["A"].value("copies", 0), 2);
  EXPECT_EQ(moved["A"].value("replaced", 0), 1);
  for (const char* t : {"B", "C"}) EXPECT_EQ(moved[t].value("moved", false), true) << moved[t];
  EXPECT_FALSE(moved["D"].value("moved", false));
  EXPECT_EQ(moved["D"].value("error", ""), "D is printing: stop the print first");

  json ai = items(a);
  ASSERT_EQ(ai.size(), 3u);
  EXPECT_EQ(ai[0]["revisionId"], rev);
  EXPECT_NE(ai[0]["placement"], (json{{"x", 60}, {"y", 60}})) << "placed again";
  EXPECT_EQ(ai[1]["revisionId"], pin.second);
  EXPECT_EQ(ai[1]["placement"], (json{{"x", 80}, {"y", 60}})) << "the pin stays";
  EXPECT_EQ(ai[2]["revisionId"], rev);
  EXPECT_EQ(ai[2]["placement"], (json{{"x", 170}, {"y", 170}})) << "a copy that still fits stays";
  for (const auto& bd : {b, c}) EXPECT_EQ(items(bd)[0]["revisionId"], rev) << bd["title"];
  EXPECT_EQ(items(d)[0]["revisionId"], wheel.second);
}

// Changed parts come in by themselves, and the beds still to print wait for the
// person's answer in their own app, also across a restart of the server.
TEST_F(PartRoad, TheQuestionReachesThePersonAndAllMovesTheBeds) {
  auto parts = import({"Wheel"});
  ASSERT_EQ(parts.size(), 1u);
  const auto wheel = parts["Wheel"];
  json a = bed("A", {copy("a1", wheel, 100, 100)});
  json b = bed("B", {copy("b1", wheel, 100, 100)});
  rpc("SettingsService", "SetOnshapeSettings", {{"autoUpdate", true}});
  const std::string prefix = "tarvo-update-" + wheel.first + "-";

  auto asked = [&](const std::string& id) {
    json all = vesk.control("GET", "messages");
    return all.is_object() && all.contains(id) ? all[id] : json();
  };
  auto revisionOn = [&](const json& bd) { return items(bd)[0].value("revisionNumber", 0); };
  // Each round: the wheel grows, a check finds it, the question reaches the app.
  for (int round : {2, 3}) {
    app.reshape(machine.id, wheelPart, 1.1);
    EXPECT_EQ(update(wheel.first).value("changed", false), false) << "brought in by itself";
    json q;
    ASSERT_TRUE(testkit::eventually([&] { return !(q = asked(prefix + std::to_string(round))).is_null(); }, 30s))
        << vesk.control("GET", "messages").dump() << logs();
    EXPECT_EQ(q.value("title", ""), "Wheel changed in Onshape: move 2 beds onto it?");
    std::vector<std::string> choices;
    for (const auto& ch : q.value("choices", json::array())) choices.push_back(ch.value("id", ""));
    EXPECT_EQ(choices, (std::vector<std::string>{"all", "choose", "leave"}));
    EXPECT_EQ(revisionOn(a), round - 1) << "nothing moves before the answer";

    // The second time, the server starts again before the answer.
    if (round == 3) {
      ASSERT_NO_FATAL_FAILURE(restart());
    }
    vesk.control("POST", "answer", {{"id", q["id"]}, {"choice", "all"}, {"device", "phone"}});
    ASSERT_TRUE(testkit::eventually([&] { return revisionOn(a) == round && revisionOn(b) == round; }, 30s))
        << logs();
  }
}

}  // namespace
