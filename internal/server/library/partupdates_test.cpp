// Parts from Onshape checked against a fake Onshape on the fake clock, brought in
// again, their beds moved onto the new revision, and the question about it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "internal/base/crypto.h"
#include "internal/mesh/formats.h"
#include "internal/mesh/mesh.h"
#include "internal/server/agents/agents.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/library/library.h"
#include "internal/server/library/onshapefake_test.h"
#include "internal/server/library/relay.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/testutil.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeOnshape;
using testing::Running;

base::Context bg() { return base::Context::background(); }

// Binary STL of a cube with one corner at the origin and edges of the given size. The writer hands
// its bytes over in pieces, so the callback must append and not assign. A failed write is reported
// without ending the test, since a function that returns a value cannot use ASSERT.
std::string boxStl(double size) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(mesh::Box({0, 0, 0}, {size, size, size}), [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// A part followed in a workspace. Tests turn it into a part taken from a version by clearing the
// workspace id and setting a version id. The part's name is its id, which is why messages expected
// further down speak of "p1" or "pg". The microversion given here gives way to the one passed to
// take().
v1::OnshapeRef workspaceRef(const std::string& part, const std::string& mv, const std::string& doc = "d1") {
  v1::OnshapeRef o;
  o.set_document_id(doc);
  o.set_document_name("Gearbox");
  o.set_workspace_id("w-" + doc);
  o.set_element_id("e1");
  o.set_element_name("Studio");
  o.set_part_id(part);
  o.set_part_name(part);
  o.set_microversion(mv);
  return o;
}

// A version as the document's list of versions holds it. The time counts as well as the id: a
// check reports the newer version's created_at as version_at when the part changed in it or is
// gone from it.
v1::OnshapeBranch version(const std::string& id, int64_t at) {
  v1::OnshapeBranch b;
  b.set_kind(v1::BRANCH_KIND_VERSION);
  b.set_id(id);
  b.set_name("V" + id);
  b.set_created_at(at);
  return b;
}

// Runs a whole server on a clock and an executor that move only when a test moves them, with
// Onshape replaced by a fake in memory. The order of the members matters: the server is given
// pointers to the clock and the executor, so both are declared before it and are destroyed after
// it.
class OnshapeParts : public ::testing::Test {
 protected:
  base::FakeClock clock{1'800'000'000'000};
  base::FakeExecutor ex{clock};
  std::shared_ptr<FakeOnshape> os = std::make_shared<FakeOnshape>();
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &ex;
            }};
  // Counts the imports the server asked for, and also enters the size of the next box, so that no
  // two imports bring in the same shape.
  int imports = 0;
  double nextSize = 10;  // the size of the box the next import brings in
  std::string nextMv = "m2";

  void SetUp() override {
    lib().onshape = os;
    // Takes the place of the real import. It goes through take(), so the new revision records the
    // element state "s-" followed by nextMv. A test that sets the studio to "s-m2" while nextMv is
    // "m2" thus gets a revision that matches the studio exactly.
    lib().importState = [this](const base::Context& ctx, const v1::OnshapeRef& ref) -> base::Result<Library::BroughtIn> {
      ++imports;
      EXPECT_TRUE(ref.microversion().empty()) << "the branch's state now is brought in";
      // The count is raised before it is added: with nextSize 10 the first import is a box of 10 +
      // 1 = 11 and the second one of 12.
      auto got = take(ref, nextMv, nextSize + imports);  // a new shape each time
      (void)ctx;
      return Library::BroughtIn{got.Entry, got.Revision, got.Created};
    };
    testing::readyToSlice(*r.srv);
    onshapeAgent(true);
  }
  Library& lib() { return r.srv->library(); }

  // Plants an agent named "app" that either offers Onshape or does not. Calling it with false
  // later in a test takes the Onshape agent away again, which the server answers with
  // "unavailable". The server's mutex is held while the agent is planted.
  void onshapeAgent(bool here) {
    base::MutexLock g(r.srv->mu());
    auto a = std::make_shared<AgentConn>();
    a->name = "app";
    a->onshape = here;
    r.srv->agents().plantLocked(a);
  }

  // A revision of the part at microversion mv, a box of size mm; the element
  // state and measures recorded unless fields are given.
  store::LibraryAdd take(v1::OnshapeRef ref, const std::string& mv, double size,
                         std::optional<std::map<std::string, std::string>> fields = std::nullopt) {
    // The caller's microversion is overwritten, so one ref can be taken again at another state.
    // Taking the same part of the same document twice gives one entry with two revisions.
    ref.set_microversion(mv);
    std::string bytes = boxStl(size);
    auto sha = lib().keep(bg(), bytes, "part", ref.part_name() + ".stl");
    EXPECT_TRUE(sha) << sha.error().text();
    // Leaving fields out and passing an empty map are different things. Left out, a box of 10
    // records volume 1000, area 600 and the state "s-m1" for microversion m1. An empty map makes a
    // revision without measures, which the next check then has to ask Onshape for.
    std::map<std::string, std::string> f = fields.value_or(std::map<std::string, std::string>{
        {"onshape_volume", fmt::format("{}", size * size * size)},
        {"onshape_area", fmt::format("{}", 6 * size * size)},
        {"onshape_element_state", "s-" + mv}});
    auto add = r.st().ImportOnshape(bg(), ref, *sha, static_cast<int64_t>(bytes.size()), f);
    EXPECT_TRUE(add) << add.error().text();
    return add.value_or(store::LibraryAdd{});
  }
  // The studio of document doc as Onshape holds it now.
  void studio(const std::string& state, std::map<std::string, v1::PartMass> parts, const std::string& doc = "d1") {
    // The lock is needed because the fake may be asked from a server thread while the test changes
    // it. The assignment replaces the whole studio, so a part left out of the map is gone from it;
    // the document's versions and time of change stay as they were.
    std::lock_guard g(os->mu);
    os->docs[doc].studios["e1"] = {state, std::move(parts)};
  }
  // Uses the same formulas as take(), so a part taken at size 10 and a studio holding box(10)
  // compare as equal.
  static v1::PartMass box(double size) { return FakeOnshape::mass(size * size * size, 6 * size * size); }

  // Reads what the last check stored and asks Onshape nothing. Update holds what was found; Seen
  // holds the studio state, or for a part from a version the version id, that was last compared.
  // Without a stored check the test fails, but goes on with an empty one.
  store::PartCheck check(const std::string& entry) {
    std::vector<std::string> ids{entry};
    auto got = r.st().PartChecks(bg(), ids);
    EXPECT_TRUE(got && got->contains(entry));
    return got && got->contains(entry) ? got->at(entry) : store::PartCheck{};
  }

  // Calls the server over its HTTP interface as the app would. An unexpected status is recorded as
  // a failure but does not stop the test, and an empty body is read as an empty object so that
  // parsing does not throw.
  json rpc(const std::string& service, const std::string& proc, const json& body, int want = 200) {
    auto a = r.call("POST", "/tarvo.v1." + service + "/" + proc, r.app, body.dump());
    EXPECT_EQ(a.status, want) << proc << " " << a.body;
    return json::parse(a.body.empty() ? "{}" : a.body);
  }
  json library(const std::string& proc, const json& body, int want = 200) { return rpc("LibraryService", proc, body, want); }

  // A new bed holding items; with a set, the bed joins it.
  json bed(const std::string& title, const json& items, const std::string& set = "") {
    clock.advance(1s);  // beds of a part are listed newest first
    json made = {{"name", title}};
    if (!set.empty()) made["groupId"] = set;
    auto b = rpc("BedService", "CreateBed", made)["bed"];
    // The set's current version is read first because the save has to name the version it builds
    // on.
    auto live = rpc("BedService", "ListBedVersions", {{"groupId", b["groupId"]}});
    // A save sends the set's beds together, so those already in it are gathered unchanged and the
    // new bed, now with its items, goes last. For a bed in a set of its own the list holds just
    // that bed.
    json beds = json::array();
    for (const auto& other : rpc("BedService", "ListBeds", json::object())["beds"]) {
      if (other["groupId"] == b["groupId"] && other["id"] != b["id"]) beds.push_back(other);
    }
    b["items"] = items;
    beds.push_back(b);
    auto saved = rpc("BedService", "SaveSets",
                     {{"sets", {{{"groupId", b["groupId"]}, {"version", live["current"]}, {"beds", beds}}}}});
    // The bed is returned as the server saved it, found by its id because the answer may hold the
    // other beds of the set too.
    for (const auto& s : saved["beds"]) {
      if (s["id"] == b["id"]) return s;
    }
    ADD_FAILURE() << saved.dump();
    return b;
  }
  // One copy of a part on a bed, tied to the exact revision it was made from. That revision is
  // what later decides whether the bed is behind the part's newest one.
  static json copy(const std::string& id, const store::LibraryAdd& of, double x, double y) {
    return {{"id", id},
            {"name", id},
            {"entryId", of.Entry.id()},
            {"revisionId", of.Revision.id()},
            {"placement", {{"x", x}, {"y", y}}}};
  }
  json items(const std::string& bedId) { return rpc("BedService", "GetBed", {{"id", bedId}})["bed"]["items"]; }
  // Writes the job straight into the database, so a bed can count as printed or printing without a
  // printer. Its id comes from the bed's id, which allows one job for each bed. It returns nothing
  // because ASSERT_TRUE needs a void function.
  void job(const json& b, v1::JobState state) {
    auto res = r.st().db().exec(
        bg(), "INSERT INTO jobs (id, state, name, bed_id, chain, started_at) VALUES (?, ?, 'j', ?, ?, ?)",
        {"job-" + b["id"].get<std::string>(), static_cast<int>(state), b["id"].get<std::string>(),
         "job-" + b["id"].get<std::string>(), clock.nowMs()});
    ASSERT_TRUE(res) << res.error().text();
  }
};

// ---- checks

TEST_F(OnshapeParts, AWorkspacePartIsComparedOnlyWhenItsStudioMoved) {
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  std::string id = p.Entry.id();
  // The counters are cleared before each check, so the numbers expected after it are the questions
  // of that one check.
  auto checkNow = [&] {
    os->forget();
    ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  };

  // Unchanged since it was taken: only the studio's state is asked.
  studio("s-m1", {{"p1", box(10)}, {"p2", box(5)}});
  checkNow();
  EXPECT_EQ(os->askedAll(), 1);
  // Comparing the serialized messages proves that nothing but the time of the check is set: not
  // changed, not gone, no error and no version.
  EXPECT_EQ(check(id).Update.SerializeAsString(), [&] {
    v1::PartUpdate u;
    u.set_checked_at(clock.nowMs());
    return u.SerializeAsString();
  }());
  EXPECT_EQ(check(id).Seen, "s-m1");

  // Another part of the studio changed; this one by less than one in ten million.
  studio("s-m2", {{"p1", FakeOnshape::mass(1000 * (1 + 5e-8), 600)}, {"p2", box(6)}});
  // The volume went from 1000 to 1000.00005, a relative difference of 5e-8 and below the 1e-7 that
  // counts as a change. The masses had to be asked to find that out, but the new state is then
  // stored as seen, so the check after this one asks for the state alone.
  checkNow();
  EXPECT_EQ(os->asked("MassProperties"), 1);
  EXPECT_FALSE(check(id).Update.changed());
  EXPECT_EQ(check(id).Seen, "s-m2");
  checkNow();
  EXPECT_EQ(os->askedAll(), 1) << "nothing moved since: no masses asked";

  // The part itself changed.
  {
    std::lock_guard g(os->mu);
    os->docs["d1"].modifiedAt = clock.nowMs() - 60'000;
  }
  // The document was modified 60 seconds before the time at that point. One more second passes
  // before the check, so changed_at lies 61 seconds back: it is the time of the change in Onshape
  // and not the time of the check.
  clock.advance(1s);
  studio("s-m3", {{"p1", box(12)}});
  checkNow();
  auto changed = check(id).Update;
  EXPECT_TRUE(changed.changed());
  EXPECT_EQ(changed.microversion(), "s-m3");
  EXPECT_EQ(changed.changed_at(), clock.nowMs() - 61'000);
  EXPECT_TRUE(changed.error().empty());

  // A failed question keeps what was found and asks again next time.
  {
    std::lock_guard g(os->mu);
    os->failing["ElementStates"] = "Onshape is down";
  }
  studio("s-m4", {{"p1", box(12)}});
  // The studio has moved to s-m4, but the question fails, so Seen must stay at s-m3. Were s-m4
  // stored, the next check would take the studio as already compared and miss the move.
  checkNow();
  EXPECT_TRUE(check(id).Update.changed());
  EXPECT_EQ(check(id).Update.error(), "Onshape is down");
  EXPECT_EQ(check(id).Seen, "s-m3");
  {
    std::lock_guard g(os->mu);
    os->failing.clear();
  }

  // Gone from a studio still there: the studio's state is kept as seen.
  studio("s-m5", {{"p2", box(6)}});
  checkNow();
  EXPECT_TRUE(check(id).Update.gone());
  EXPECT_EQ(check(id).Seen, "s-m5");
  // With the studio still at s-m5 the second check has nothing to compare, so the part stays gone
  // without its masses being asked again.
  checkNow();
  EXPECT_EQ(os->asked("MassProperties"), 0);
  EXPECT_TRUE(check(id).Update.gone());

  // The studio itself removed.
  {
    std::lock_guard g(os->mu);
    os->docs["d1"].studios.clear();
  }
  // With no studio left there is no state to remember, so Seen becomes empty while the part still
  // counts as gone.
  checkNow();
  EXPECT_TRUE(check(id).Update.gone());
  EXPECT_EQ(check(id).Seen, "");
}

TEST_F(OnshapeParts, MeasuresAreAskedOnceAndKeptWithTheRevision) {
  // The empty map makes a revision without measures, so the check must first ask for the masses at
  // microversion m1, the state the part was taken in.
  auto p = take(workspaceRef("p1", "m1"), "m1", 10, std::map<std::string, std::string>{});
  {
    std::lock_guard g(os->mu);
    os->taken["m1"]["e1"] = {"s-m1", {{"p1", FakeOnshape::mass(1.5e6, 0.00005)}}};
  }
  // The workspace's volume of 1000 is far from the revision's 1.5e6, yet the part does not count
  // as changed: both are at state s-m1, and equal states end the comparison before any mass is
  // looked at. Once the studio moves to s-m2 the same numbers do make it changed.
  studio("s-m1", {{"p1", box(10)}});
  ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  auto rev = r.st().Revision(bg(), p.Revision.id());
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->fields().at("onshape_volume"), "1.5e+06");
  EXPECT_EQ(rev->fields().at("onshape_area"), "5e-05");
  EXPECT_EQ(rev->fields().at("onshape_element_state"), "s-m1");
  EXPECT_FALSE(check(p.Entry.id()).Update.changed()) << "the element did not move since it was taken";

  os->forget();
  studio("s-m2", {{"p1", box(10)}});
  ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  EXPECT_EQ(os->asked("MassProperties"), 1) << "only the workspace's masses: the revision's are kept";
  EXPECT_TRUE(check(p.Entry.id()).Update.changed());

  // A part Onshape cannot measure at its own state records the reason.
  auto q = take(workspaceRef("q1", "m9", "d2"), "m9", 10, std::map<std::string, std::string>{});
  // The fake holds no masses for microversion m9, so the revision itself cannot be measured. The
  // workspace's masses alone are nothing to compare with, and the reason is stored as the error of
  // the check.
  studio("s-x", {{"q1", box(10)}}, "d2");
  ASSERT_TRUE(lib().checkParts(bg(), {q.Entry.id()}, true));
  EXPECT_EQ(check(q.Entry.id()).Update.error(), "Onshape does not measure q1.stl at the state it was taken in");
}

TEST_F(OnshapeParts, AVersionPartLooksAtTheNewestVersion) {
  auto ref = workspaceRef("p1", "m1");
  ref.clear_workspace_id();
  ref.set_version_id("v1");
  auto p = take(ref, "m1", 10);
  std::string id = p.Entry.id();
  {
    std::lock_guard g(os->mu);
    os->docs["d1"].versions = {version("v1", 100)};
  }
  // The newest version is the one the part was taken from, so nothing is compared. For such a part
  // Seen holds the version's id in place of a studio state.
  ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  EXPECT_FALSE(check(id).Update.changed());
  EXPECT_EQ(check(id).Seen, "v1");

  // The cases build on each other: each adds a newer version to the same document and checks the
  // same part again. The third also shows that a part found gone in one version is no longer gone
  // once a later version has it.
  struct Case {
    std::string name;
    std::map<std::string, v1::PartMass> parts;
    bool changed, gone, versionFields;
  } cases[] = {
      {"a newer version that leaves it as it was", {{"p1", box(10)}}, false, false, false},
      {"a newer version without it", {{"p9", box(10)}}, false, true, true},
      {"a newer version that changed it", {{"p1", box(11)}}, true, false, true},
  };
  int n = 2;
  for (const auto& c : cases) {
    std::string v = "v" + std::to_string(n);
    {
      std::lock_guard g(os->mu);
      os->docs["d1"].versions.push_back(version(v, 100 * n));
      os->docs["d1"].inVersion[v]["e1"] = c.parts;
    }
    // Raised before the expectations, which is why they use n - 1: for v2, n is 3 by then and the
    // version's time is 100 * 2 = 200.
    ++n;
    ASSERT_TRUE(lib().checkParts(bg(), {}, true));
    auto u = check(id).Update;
    EXPECT_EQ(u.changed(), c.changed) << c.name;
    EXPECT_EQ(u.gone(), c.gone) << c.name;
    EXPECT_EQ(u.version_id(), c.versionFields ? v : "") << c.name;
    EXPECT_EQ(u.version_at(), c.versionFields ? 100 * (n - 1) : 0) << c.name;
    EXPECT_EQ(check(id).Seen, v) << c.name;
  }
  // The same newest version again: what was found stands, no masses asked.
  os->forget();
  ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  EXPECT_EQ(os->asked("MassProperties"), 0);
  EXPECT_EQ(os->asked("DocumentVersions"), 1);
  EXPECT_TRUE(check(id).Update.changed());
}

TEST_F(OnshapeParts, CheckPartUpdatesRefusesAndAnswers) {
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  studio("s-m2", {{"p1", box(11)}});
  std::string clip = boxStl(3);
  std::string sha = *lib().keep(bg(), clip, "part", "clip.stl");
  auto upload = r.st().AddUpload(bg(), "clip.stl", sha, static_cast<int64_t>(clip.size()), "pc", "clip.stl");
  ASSERT_TRUE(upload);
  // One part that can be followed and one plain upload in the same request: the upload makes the
  // whole request fail, and the good part is not checked either.
  auto refused = library("CheckPartUpdates", {{"entryIds", {p.Entry.id(), upload->Entry.id()}}}, 400);
  EXPECT_EQ(refused["message"], "clip.stl did not come from Onshape, or from a workspace or version tarvo can follow");
  EXPECT_EQ(os->askedAll(), 0) << "nothing is asked before every part passed";

  auto got = library("CheckPartUpdates", {{"entryIds", {p.Entry.id()}}});
  ASSERT_EQ(got["entries"].size(), 1u);
  EXPECT_EQ(got["entries"][0]["update"]["changed"], true);

  onshapeAgent(false);
  auto none = library("CheckPartUpdates", json::object(), 503);
  EXPECT_EQ(none["code"], "unavailable");
  EXPECT_EQ(none["message"],
            "The Onshape agent (the app signed in to Onshape) is not connected: open tarvo on a computer and sign in to "
            "Onshape in its Settings");
}

// The app's agent answers so fast that its answer is in before the relay's send
// has returned: every question of the check must still be answered.
TEST_F(OnshapeParts, CheckPartUpdatesAnswersWhenTheAgentAnswersBeforeTheSendReturns) {
  // Three documents, so the check needs three separate state questions, and losing the answer to
  // any one of them would hold up the call.
  for (const char* doc : {"d1", "d2", "d3"}) {
    take(workspaceRef("p1", "m1", doc), "m1", 10);
    studio("s-m2", {{"p1", box(11)}}, doc);
  }
  std::shared_ptr<OnshapeRelay> relay;
  // Stands for the relay's way of sending to the agent, and finishes the command before it
  // returns. The relay must therefore have the command on record as waiting before it sends;
  // otherwise the answer would find nobody waiting and be lost.
  auto answerAtOnce = [&](std::string_view agent, v1::ConnectResponse cmd) -> base::Status {
    // The request travels as bytes with a method name, so the types to parse and to answer with
    // have to be picked by that name. A failed question goes back as an error and still finishes
    // the command.
    auto typed = [&]<class Req, class Res>() {
      Req req;
      Res res;
      EXPECT_TRUE(req.ParseFromString(cmd.onshape().request()));
      v1::FinishOnshapeRequest a;
      a.set_command_id(cmd.id());
      if (auto st = os->ask(bg(), cmd.onshape().method(), req, res); st) {
        a.set_ok(true);
        a.set_response(res.SerializeAsString());
      } else {
        a.set_error(st.error().text());
      }
      relay->finish(agent, a);
    };
    const std::string& m = cmd.onshape().method();
    if (m == "ElementStates") typed.operator()<v1::ElementStatesRequest, v1::ElementStatesResponse>();
    if (m == "MassProperties") typed.operator()<v1::MassPropertiesRequest, v1::MassPropertiesResponse>();
    if (m == "WorkspaceInfo") typed.operator()<v1::WorkspaceInfoRequest, v1::WorkspaceInfoResponse>();
    if (m == "DocumentVersions") typed.operator()<v1::DocumentVersionsRequest, v1::DocumentVersionsResponse>();
    return base::ok();
  };
  // The variable is declared before the lambda and filled after it, because each needs the other:
  // the lambda calls finish on the relay, and the relay is built with the lambda.
  relay = std::make_shared<OnshapeRelay>(answerAtOnce, [] { return std::string("app"); }, clock);
  lib().onshape = relay;

  // The call blocks until the check is done, so it runs on a thread of its own and leaves this one
  // free to watch it and to move the clock.
  auto asked = std::async(std::launch::async, [&] { return library("CheckPartUpdates", json::object()); });
  // The relay waits on the fake clock: a lost answer would hold the call for
  // its whole limit, which is let pass here only to end the test.
  if (asked.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "CheckPartUpdates got no answer";
    while (asked.wait_for(10ms) != std::future_status::ready) clock.advance(OnshapeRelay::kTimeout);
  }
  auto got = asked.get();
  ASSERT_EQ(got["entries"].size(), 3u) << got.dump();
  for (const auto& e : got["entries"]) EXPECT_EQ(e["update"]["changed"], true) << e.dump();
  EXPECT_EQ(os->asked("ElementStates"), 3);
  EXPECT_EQ(relay->inFlight(), 0u);
}

TEST_F(OnshapeParts, TheHourlyCheckRunsOnTheServersClock) {
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  studio("s-m1", {{"p1", box(10)}});
  // A pass may leave its work on the executor, so the executor is run until idle before the
  // questions are counted. The counters are not cleared in this test: the numbers expected grow
  // from check to check.
  auto pass = [&] {
    lib().watchPartUpdates(bg());
    ASSERT_TRUE(ex.runUntilIdle());
  };
  pass();
  EXPECT_EQ(os->askedAll(), 0) << "quiet: tarvo asks nothing by itself";
  ASSERT_TRUE(r.st().PutValue(bg(), "onshape.eagerness", "2"));
  onshapeAgent(false);
  pass();
  EXPECT_EQ(os->askedAll(), 0) << "no Onshape agent";
  onshapeAgent(true);
  // The wait starts with the pass that first sees the agent. After 119 seconds nothing is due yet;
  // one more second makes the 120 and the first check runs.
  pass();
  clock.advance(119s);
  pass();
  EXPECT_EQ(os->askedAll(), 0) << "never checked: 2 minutes after the agent is first seen";
  clock.advance(1s);
  pass();
  EXPECT_EQ(os->askedAll(), 1);
  // The hour counts from the last check: at 59 minutes nothing is asked, at 60 the second check
  // is.
  clock.advance(59min);
  pass();
  EXPECT_EQ(os->askedAll(), 1);
  clock.advance(1min);
  pass();
  EXPECT_EQ(os->askedAll(), 2);
  (void)p;

  // A person's check a moment ago: the hourly one passes the document over.
  ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  EXPECT_EQ(os->askedAll(), 3);
  // The last argument tells a check a person asked for from the server's own. With true the
  // document is asked at once, however recently that was done; with false it is passed over while
  // its last check is fresh, and asked again 181 seconds later.
  ASSERT_TRUE(lib().checkParts(bg(), {}, false));
  EXPECT_EQ(os->askedAll(), 3);
  clock.advance(181s);
  ASSERT_TRUE(lib().checkParts(bg(), {}, false));
  EXPECT_EQ(os->askedAll(), 4);
}

// ---- part beds and UpdatePart

TEST_F(OnshapeParts, ListPartBedsSaysWhichBedsAreBehind) {
  auto v1 = take(workspaceRef("p1", "m1"), "m1", 10);
  auto v2 = take(workspaceRef("p1", "m2"), "m2", 11);
  ASSERT_EQ(v2.Revision.number(), 2);
  // One copy is on revision 2 and one on revision 1. The bed is listed by its oldest copy, so it
  // shows revision 1 and counts as behind although part of it is up to date; copies counts both.
  auto held = bed("held", {copy("a", v2, 30, 30), copy("b", v1, 80, 30)});
  auto printed = bed("printed", {copy("c", v1, 30, 30)});
  // The local variable v1 does not hide the namespace v1 here: in front of :: only namespaces and
  // types are looked up.
  job(printed, v1::JOB_STATE_SUCCEEDED);
  auto current = bed("current", {copy("d", v2, 30, 30)});
  auto got = library("ListPartBeds", {{"entryId", v1.Entry.id()}})["beds"];
  ASSERT_EQ(got.size(), 3u) << got.dump();
  std::map<std::string, json> byTitle;
  for (const auto& b : got) byTitle[b["title"]] = b;
  EXPECT_EQ(byTitle["held"]["revisionNumber"], 1);
  EXPECT_EQ(byTitle["held"]["revisionId"], v1.Revision.id());
  EXPECT_EQ(byTitle["held"]["copies"], 2);
  EXPECT_EQ(byTitle["held"]["behind"], true);
  EXPECT_EQ(byTitle["held"]["suggested"], true);
  EXPECT_EQ(byTitle["printed"]["behind"], true);
  EXPECT_FALSE(byTitle["printed"].value("suggested", false)) << "a printed bed is not to print";
  EXPECT_FALSE(byTitle["current"].value("behind", false));
  EXPECT_FALSE(byTitle["current"].value("suggested", false));

  EXPECT_EQ(library("ListPartBeds", {{"entryId", "nope"}}, 404)["code"], "not_found");
}

TEST_F(OnshapeParts, UpdatePartRefusesBeforeBringingAnythingIn) {
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  auto other = take(workspaceRef("o1", "m1"), "m1", 10);
  auto b = bed("Elsewhere", {copy("x", other, 30, 30)});
  auto ver = workspaceRef("pv", "m1");
  ver.clear_workspace_id();
  ver.set_version_id("v1");
  auto fixed = take(ver, "m1", 10);
  auto gone = take(workspaceRef("pg", "m1"), "m1", 10);
  // The finding is written straight into the store. UpdatePart refuses on the strength of the last
  // stored check, without asking Onshape again.
  store::PartCheck g;
  g.Update.set_gone(true);
  ASSERT_TRUE(r.st().PutPartCheck(bg(), gone.Entry.id(), g));
  std::string clip = boxStl(3);
  std::string sha = *lib().keep(bg(), clip, "part", "clip.stl");
  auto upload = r.st().AddUpload(bg(), "clip.stl", sha, static_cast<int64_t>(clip.size()), "pc", "clip.stl");
  ASSERT_TRUE(upload);

  struct Case {
    json body;
    int status;
    std::string message;
  } cases[] = {
      {{{"entryId", p.Entry.id()}, {"bedIds", {b["id"]}}}, 400, "Elsewhere does not hold p1"},
      {{{"entryId", upload->Entry.id()}}, 400,
       "clip.stl did not come from Onshape, or from a workspace or version tarvo can follow"},
      {{{"entryId", gone.Entry.id()}}, 400, "pg: it is gone from Onshape"},
      {{{"entryId", fixed.Entry.id()}}, 400, "pv has no newer version known: check it against Onshape first"},
      {{{"entryId", "nope"}}, 404, "store: not found"},
  };
  // The message is compared for the refusals with status 400; for the unknown entry the status
  // alone is checked.
  for (const auto& c : cases) {
    auto got = library("UpdatePart", c.body, c.status);
    if (c.status == 400) {
      EXPECT_EQ(got["message"], c.message) << c.body;
    }
  }
  EXPECT_EQ(imports, 0);
}

TEST_F(OnshapeParts, UpdatePartMovesBedsSetBySet) {
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  auto nut = take(workspaceRef("nut", "m1"), "m1", 10);
  // Set one: two beds; the first holds a copy that the larger new shape makes
  // overlap its neighbour, and one far from anything.
  auto a = bed("A", {copy("a1", p, 50, 50), copy("n1", nut, 66, 50), copy("a2", p, 150, 150)});
  auto b = bed("B", {copy("b1", p, 50, 50)}, a["groupId"]);
  auto c = bed("C", {copy("c1", p, 50, 50)});
  // The import makes a box of 29 + 1 = 30. The copies a1 and n1 lie 16 apart, which leaves room
  // between boxes of 10 but not between one of 30 and one of 10, so a1 has to be placed anew. The
  // copy a2 has free space around it and keeps its place.
  nextSize = 29;
  // Bed A is named twice on purpose. Named beds are handled first and in the order given, then
  // "all" adds the others, so the answer has four rows: A moved, A again with the reason it was
  // not, then C and B.
  auto got = library("UpdatePart", {{"entryId", p.Entry.id()}, {"bedIds", {a["id"], a["id"]}}, {"all", true}});
  EXPECT_EQ(got["created"], true);
  EXPECT_EQ(got["revision"]["number"], 2);
  std::string rev = got["revision"]["id"];
  ASSERT_EQ(got["beds"].size(), 4u) << got.dump();
  EXPECT_EQ(got["beds"][0]["title"], "A");
  EXPECT_EQ(got["beds"][0]["moved"], true);
  EXPECT_EQ(got["beds"][0]["copies"], 2);
  EXPECT_EQ(got["beds"][0]["replaced"], 1);
  EXPECT_EQ(got["beds"][1]["error"], "it holds this revision already");
  EXPECT_FALSE(got["beds"][1].value("moved", false));
  EXPECT_EQ(got["beds"][2]["title"], "C");  // newest first after the named ones
  EXPECT_EQ(got["beds"][3]["title"], "B");
  EXPECT_EQ(got["beds"][2]["moved"], true);
  EXPECT_EQ(got["beds"][3]["moved"], true);

  auto ai = items(a["id"]);
  EXPECT_EQ(ai[0]["revisionId"], rev);
  EXPECT_NE(ai[0]["placement"]["x"], 50) << "placed again";
  EXPECT_EQ(ai[1]["placement"], (json{{"x", 66}, {"y", 50}})) << "another part stays";
  EXPECT_EQ(ai[2]["revisionId"], rev);
  EXPECT_EQ(ai[2]["placement"], (json{{"x", 150}, {"y", 150}})) << "a copy that still fits stays";
  auto versions = rpc("BedService", "ListBedVersions", {{"groupId", a["groupId"]}});
  EXPECT_EQ(versions["versions"][0]["what"], "moved p1 to its revision 2 from Onshape");
  EXPECT_TRUE(check(p.Entry.id()).Update.SerializeAsString() ==
              [&] {
                v1::PartUpdate u;
                u.set_checked_at(clock.nowMs());
                return u.SerializeAsString();
              }())
      << "brought in: a fresh, empty check";

  // Nothing more to move; a bed that is printing keeps its set as it was.
  auto d = bed("D", {copy("d1", p, 50, 50)});
  // D was made with the part's first revision and is behind like the others, but its print is
  // running. Its refusal must not keep the other beds from moving to the third revision.
  job(d, v1::JOB_STATE_PRINTING);
  nextMv = "m3";
  auto again = library("UpdatePart", {{"entryId", p.Entry.id()}, {"all", true}});
  ASSERT_EQ(again["beds"].size(), 4u) << again.dump();
  for (const auto& m : again["beds"]) {
    if (m["title"] == "D") {
      EXPECT_EQ(m["error"], "D is printing: stop the print first");
    } else {
      EXPECT_EQ(m["moved"], true) << m;
    }
  }
}

// ---- questions about moving beds

TEST_F(OnshapeParts, AChangedPartComesInByItselfAndAsksAboutItsBeds) {
  ASSERT_TRUE(r.st().PutValue(bg(), "onshape.auto_update", "1"));
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  auto a = bed("A", {copy("a1", p, 50, 50)});
  auto b = bed("B", {copy("b1", p, 50, 50)});
  auto done = bed("Done", {copy("c1", p, 50, 50)});
  job(done, v1::JOB_STATE_SUCCEEDED);
  studio("s-m2", {{"p1", box(11)}});
  // The import and the question both happen within the check: they are looked at right after it,
  // without running the executor.
  ASSERT_TRUE(lib().checkParts(bg(), {}, false));
  EXPECT_EQ(imports, 1);
  auto open = r.st().Notifications(bg(), 0)->first;
  ASSERT_EQ(open.size(), 1u);
  auto n = open[0];
  // The id is made of the entry and the number of the new revision, so each revision has a
  // question of its own and an older one can be found and withdrawn.
  EXPECT_EQ(n.id(), "tarvo-update-" + p.Entry.id() + "-2");
  EXPECT_EQ(n.title(), "p1 changed in Onshape: move 2 beds onto it?");
  EXPECT_EQ(n.body(), "tarvo brought in revision 2 of p1. These still to print hold an older one: B, A.");
  ASSERT_EQ(n.choices_size(), 3);
  EXPECT_EQ(n.choices(0).label(), "Update all 2 beds");
  EXPECT_EQ(n.choices(1).id(), "choose");
  EXPECT_EQ(n.choices(2).label(), "Leave them");
  EXPECT_EQ(n.entry_id(), p.Entry.id());
  // The question stays open for seven days: 7 * 24 * 3600 * 1000 = 604'800'000 milliseconds.
  EXPECT_EQ(n.expires_at(), clock.nowMs() + 604'800'000);

  // Changed again before an answer: the first question is withdrawn.
  nextMv = "m3";
  studio("s-m3", {{"p1", box(12)}});
  // Asked as a person would, with true: the last check was a moment ago on the fake clock, and
  // with false the document would be passed over.
  ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(r.st().Notification(bg(), n.id())->state(), "withdrawn");
  open = r.st().Notifications(bg(), 0)->first;
  std::string second = "tarvo-update-" + p.Entry.id() + "-3";
  ASSERT_TRUE(r.st().Notification(bg(), second));
  EXPECT_EQ(r.st().Notification(bg(), second)->title(), "p1 changed in Onshape: move 2 beds onto it?");

  ASSERT_TRUE(r.srv->inbox().Answer(bg(), second, "all", "test"));
  // An answer only sets the move going; the beds are moved on the executor. They go from revision
  // 1 straight to 3, since the answer belongs to the second question.
  ASSERT_TRUE(ex.runUntilIdle());
  for (const auto& bd : {a, b}) EXPECT_EQ(items(bd["id"])[0]["revisionNumber"], 3) << bd["title"];
  EXPECT_EQ(items(done["id"])[0]["revisionNumber"], 1) << "a printed bed is left alone";
}

TEST_F(OnshapeParts, NoQuestionWithoutANewRevisionOrBedsBehind) {
  ASSERT_TRUE(r.st().PutValue(bg(), "onshape.auto_update", "1"));
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  auto printed = bed("Done", {copy("c1", p, 50, 50)});
  job(printed, v1::JOB_STATE_SUCCEEDED);
  studio("s-m2", {{"p1", box(11)}});
  ASSERT_TRUE(lib().checkParts(bg(), {}, false));
  EXPECT_EQ(imports, 1);
  EXPECT_TRUE(r.st().Notifications(bg(), 0)->first.empty()) << "only printed beds hold it";
  // Brought in, the part is compared afresh with its new revision's own state.
  os->forget();
  // The import recorded "s-m2" as the new revision's state, the same as the studio's, so the state
  // question settles it without masses.
  ASSERT_TRUE(lib().checkParts(bg(), {p.Entry.id()}, true));
  EXPECT_EQ(os->asked("MassProperties"), 0);
  EXPECT_EQ(check(p.Entry.id()).Seen, "s-m2");

  // A version part is listed as changed but never comes in by itself.
  auto ver = workspaceRef("pv", "m1", "d2");
  ver.clear_workspace_id();
  ver.set_version_id("v1");
  take(ver, "m1", 10);
  {
    std::lock_guard g(os->mu);
    os->docs["d2"].versions = {version("v1", 1), version("v2", 2)};
    os->docs["d2"].inVersion["v2"]["e1"] = {{"pv", box(12)}};
  }
  ASSERT_TRUE(lib().checkParts(bg(), {}, true));
  EXPECT_EQ(imports, 1);
}

TEST_F(OnshapeParts, AnAnswerOtherThanAllMovesNothing) {
  auto p = take(workspaceRef("p1", "m1"), "m1", 10);
  auto a = bed("A", {copy("a1", p, 50, 50)});
  // The entry is read before the second revision is taken, so the question gets the part as it was
  // before the change.
  auto e = *r.st().Entry(bg(), p.Entry.id());
  auto next = take(workspaceRef("p1", "m2"), "m2", 11);
  lib().askAboutBeds(bg(), e, next.Revision, {*r.st().Bed(bg(), a["id"].get<std::string>())});
  std::string id = "tarvo-update-" + p.Entry.id() + "-2";
  ASSERT_TRUE(r.srv->inbox().Answer(bg(), id, "leave", "test"));
  // Run until idle before looking, so that a move wrongly set going by this answer would have
  // happened by now and be noticed.
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(r.st().Notification(bg(), id)->state(), "answered");
  EXPECT_EQ(items(a["id"])[0]["revisionNumber"], 1);
}

// A question asked before a restart is still answered after it.
TEST(PartUpdateRestart, AnAnswerAfterARestartMovesTheBedsBehindThen) {
  // No fixture here: the server runs without the fake clock and executor, so work goes on in the
  // background and the test has to wait for the result.
  Running r;
  testing::readyToSlice(*r.srv);
  auto& lib = r.srv->library();
  auto ref = workspaceRef("p1", "m1");
  auto put = [&](const std::string& mv, double size) {
    auto at = ref;
    at.set_microversion(mv);
    std::string bytes = boxStl(size);
    auto sha = *r.srv->library().keep(bg(), bytes, "part", "p1.stl");
    return *r.st().ImportOnshape(bg(), at, sha, static_cast<int64_t>(bytes.size()), {});
  };
  auto v1 = put("m1", 10);
  auto made = r.call("POST", "/tarvo.v1.BedService/CreateBed", r.app, R"({"name":"A"})");
  auto bedJson = json::parse(made.body)["bed"];
  bedJson["items"] = {{{"id", "a1"}, {"name", "a1"}, {"entryId", v1.Entry.id()}, {"revisionId", v1.Revision.id()},
                       {"placement", {{"x", 50}, {"y", 50}}}}};
  auto saved = r.call("POST", "/tarvo.v1.BedService/SaveSets", r.app,
                      json({{"sets", {{{"groupId", bedJson["groupId"]}, {"version", 1}, {"beds", {bedJson}}}}}}).dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The second revision is taken after the bed was saved, which leaves the bed behind it and gives
  // the question something to ask about.
  auto v2 = put("m2", 11);
  auto bed = *r.st().Bed(bg(), bedJson["id"].get<std::string>());
  lib.askAboutBeds(bg(), *r.st().Entry(bg(), v1.Entry.id()), v2.Revision, {bed});
  std::string id = "tarvo-update-" + v1.Entry.id() + "-2";

  // The old server is gone before the new one is built on the same store and folders. Nothing in
  // memory carries over, so the answer has to work from what the store kept of the question.
  r.srv.reset();
  Config cfg;
  cfg.Store = &r.st();
  cfg.Blobs = std::make_shared<blob::Dir>(r.dir / "blobs");
  cfg.Temp = r.dir / "uploads";
  cfg.Data = r.dir / "data";
  cfg.Log = &r.log;
  auto again = Server::New(bg(), cfg);
  ASSERT_TRUE(again) << again.error().text();
  r.srv = std::move(*again);
  testing::readyToSlice(*r.srv);
  ASSERT_TRUE(r.srv->inbox().Answer(bg(), id, "all", "test"));
  // The move runs in the background, so the bed is read again and again until it holds the new
  // revision. If it never does, the message adds the server's log; it is put together only on
  // failure, under the lock that guards the lines.
  ASSERT_TRUE(testkit::eventually([&] {
    auto b = r.st().Bed(bg(), bedJson["id"].get<std::string>());
    return b && b->items(0).revision_id() == v2.Revision.id();
  })) << [&] {
    std::lock_guard g(r.linesMu);
    std::string all;
    for (const auto& l : r.lines) all += l + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace tarvo::server
