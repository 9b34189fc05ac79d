// The Onshape service, studio and assembly views and part import, against a fake
// in place of the relay: answers by method name, every call recorded, and a gate
// that holds one method's calls until the test lets them go.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/mesh/mesh.h"
#include "internal/server/agents/agents.h"
#include "internal/server/library/library.h"
#include "internal/server/onshape/onshape.h"
#include "internal/server/taskbook.h"
#include "internal/server/testutil.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;

// Tests the Onshape views, the relayed procedures, part import and the Onshape settings on a test
// server whose relay is a fake. Requests go in as JSON through the server's routes, or straight to
// the library and studio objects. The fake records each request that reaches the relay, and the
// tests count those records to show what was shared, kept or asked again. Tests of concurrent
// callers hold a method at the gate, wait until a caller is seen there, and then let go or cancel
// before they collect results.
base::Context bg() { return base::Context::background(); }

// One mutex guards the answers, the recorded calls, the gate and the waiting count, because tests
// read and change them while server threads are asking. An answer runs outside that mutex, so it
// may run on several threads at once and must not change shared state without a lock of its own.
class FakeOnshape : public OnshapeAsk {
 public:
  using Answer = std::function<base::Status(const std::string& request, google::protobuf::MessageLite& response)>;

  // Answers method with msg whatever was asked.
  void answer(const std::string& method, const google::protobuf::MessageLite& msg) {
    // Kept as bytes, so the answer owns its content and the caller's message may change or go away
    // afterwards.
    std::string bytes = msg.SerializeAsString();
    on(method, [bytes](const std::string&, google::protobuf::MessageLite& res) -> base::Status {
      if (!res.ParseFromString(bytes)) return base::fail("fake: the answer does not fit");
      return {};
    });
  }
  void fail(const std::string& method, base::Error err) {
    on(method, [err](const std::string&, google::protobuf::MessageLite&) -> base::Status { return base::fail(err); });
  }
  // Replaces any earlier answer for the method, which is how a test makes a call fail first and
  // succeed later.
  void on(const std::string& method, Answer a) {
    std::lock_guard g(mu_);
    answers_[method] = std::move(a);
  }
  // Calls of method wait at the gate until let go.
  void hold(const std::string& method) {
    std::lock_guard g(mu_);
    // The gate holds one method at a time: a second hold replaces the first, whose callers may
    // pass at their next wake-up.
    held_ = method;
  }
  void letGo() {
    {
      std::lock_guard g(mu_);
      // An empty name matches no method that is asked, so every waiting caller's condition becomes
      // true.
      held_.clear();
    }
    cv_.notify_all();
  }
  // Counts callers at the gate whatever their method; tests wait for this to become 1 to know that
  // a request has arrived and is being held.
  int waiting() {
    std::lock_guard g(mu_);
    return waiting_;
  }

  // Records the call, waits at the gate, and only then looks up the answer and runs it. The
  // response is filled by the answer, so a refused or cancelled call leaves it untouched.
  base::Status ask(const base::Context& ctx, std::string_view method, const google::protobuf::MessageLite& request,
                   google::protobuf::MessageLite& response) override {
    Answer a;
    std::string bytes = request.SerializeAsString();
    {
      std::unique_lock l(mu_);
      // Recorded before the wait, so count and asked already see a call that is still held.
      calls_.push_back({std::string(method), bytes});
      ++waiting_;
      // Bounded, so that a test that fails before letting go does not hang.
      (void)ctx.waitUntil(l, cv_, ctx.clock().steadyNow() + std::chrono::seconds(20), [&] { return held_ != method; });
      --waiting_;
      // A cancelled caller fails here even if the method has an answer, so a load tied to its
      // caller's context would show up as a failure.
      if (ctx.done()) return base::fail(base::Error(base::Code::DeadlineExceeded, "fake: the caller gave up"));
      // Looked up after the wait, so an answer set while the call was held is the one used.
      auto it = answers_.find(std::string(method));
      // Copied, so that it can run after the mutex is released even if on replaces the entry
      // meanwhile.
      if (it != answers_.end()) a = it->second;
    }
    if (!a) {
      // A method nobody set an answer for behaves like an agent that does not know it. The
      // assembly test relies on this to reach the fallback.
      return base::fail(base::precondition("the Onshape agent has no Onshape request " + std::string(method)));
    }
    return a(bytes, response);
  }

  // Counts every call that arrived, including those still held, failed or cancelled.
  int count(const std::string& method) {
    std::lock_guard g(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.first == method;
    return n;
  }
  // The requests of method, in order.
  template <class T>
  std::vector<T> asked(const std::string& method) {
    std::lock_guard g(mu_);
    std::vector<T> out;
    for (const auto& c : calls_) {
      if (c.first != method) continue;
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(c.second));
    }
    return out;
  }
  // Zero shows that the server decided without the relay.
  int total() {
    std::lock_guard g(mu_);
    return static_cast<int>(calls_.size());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, std::string>> calls_;
  std::string held_;
  int waiting_ = 0;
};

// A server with the fake in place of the relay.
class OnshapeTest : public ::testing::Test {
 protected:
  OnshapeTest() { r.srv->library().onshape = fake; }

  // want is the expected HTTP status. Error replies carry a JSON body too, so the result can be
  // checked for code and message when want is 400 or 503.
  json call(const std::string& service, const std::string& proc, const json& body, int want = 200) {
    auto a = r.call("POST", "/tarvo.v1." + service + "/" + proc, r.app, body.dump());
    EXPECT_EQ(a.status, want) << proc << " " << a.body;
    return json::parse(a.body.empty() ? "{}" : a.body);
  }
  json onshape(const std::string& proc, const json& body, int want = 200) {
    return call("OnshapeService", proc, body, want);
  }

  // A box of the given size kept as a blob of kind; its SHA-256.
  std::string stl(double size, std::string_view kind, std::string_view name) {
    std::string bytes;
    auto w = mesh::WriteBinary(mesh::Box({0, 0, 0}, {size, size, size}), [&](std::string_view b) -> base::Status {
      bytes = std::string(b);
      return {};
    });
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one. A failed keep gives an empty hash below.
    EXPECT_TRUE(w);
    auto sha = r.srv->library().keep(bg(), bytes, kind, name);
    EXPECT_TRUE(sha) << sha.error().text();
    return sha.value_or("");
  }

  // From here on every branch resolves to mv, because the fake's answer ignores what was asked.
  // Calling it again moves all branches to a new state.
  void microversion(const std::string& mv) {
    v1::MicroversionResponse m;
    m.set_microversion(mv);
    fake->answer("Microversion", m);
  }

  // Puts an agent into the registry without any connection. plantLocked is called under the server
  // lock, and since is the time of registration that the choice of agent goes by.
  void plantAgent(const std::string& name, int64_t since) {
    auto a = std::make_shared<AgentConn>();
    a->name = name;
    a->onshape = true;
    a->since = since;
    base::MutexLock g(r.srv->mu());
    r.srv->agents().plantLocked(a);
  }

  std::shared_ptr<FakeOnshape> fake = std::make_shared<FakeOnshape>();
  Running r;
};

// All parts share document "doc" and element "el", so they differ only by part id and
// configuration unless a test changes more.
v1::OnshapePart part(const std::string& id, const std::string& name, const std::string& configuration = "") {
  v1::OnshapePart p;
  p.set_document_id("doc");
  p.set_element_id("el");
  p.set_part_id(id);
  p.set_name(name);
  p.set_configuration(configuration);
  return p;
}

json workspace() { return {{"kind", "BRANCH_KIND_WORKSPACE"}, {"id", "w1"}, {"name", "Main"}}; }

// ---- the service

TEST_F(OnshapeTest, RefusalsComeBeforeAnythingIsAsked) {
  // Each body lacks exactly what its message asks for: WarmOnshape has no elements, and the other
  // three have no branch.
  struct Case {
    std::string proc;
    json body;
    std::string message;
  } cases[] = {
      {"WarmOnshape", {{"documentId", "doc"}, {"branch", workspace()}},
       "say which part studios or assemblies to load ahead"},
      {"PartStudioView", {{"documentId", "doc"}, {"elementId", "el"}}, "say which branch or version to look at"},
      {"AssemblyView", {{"documentId", "doc"}, {"elementId", "el"}}, "say which branch or version to look at"},
      {"ImportParts", {{"documentId", "doc"}, {"parts", json::array({{{"partId", "p1"}}})}},
       "say which branch or version to bring the parts in from"},
  };
  for (const auto& c : cases) {
    auto got = onshape(c.proc, c.body, 400);
    EXPECT_EQ(got["code"], "invalid_argument") << c.proc;
    EXPECT_EQ(got["message"], c.message) << c.proc;
  }
  // Checked once after all the cases, so it covers every one of them.
  EXPECT_EQ(fake->total(), 0);
}

TEST_F(OnshapeTest, RelayedProceduresPassAnswersAndErrorsUnchanged) {
  v1::ListDocumentsResponse docs;
  docs.add_documents()->set_name("Brackets");
  fake->answer("ListDocuments", docs);
  // The apps call this procedure WarmOnshape but the relay knows it as Warm, so the answer is set
  // under the relay's name.
  v1::WarmOnshapeResponse warm;
  warm.add_said("loading Brackets");
  fake->answer("Warm", warm);
  fake->fail("ListFolder", base::precondition("Onshape says that folder is gone"));
  fake->fail("GetDocument",
             base::Error(base::Code::Unavailable, "The Onshape agent (the app signed in to Onshape) is not connected: "
                                                  "open tarvo on a computer and sign in to Onshape in its Settings"));

  EXPECT_EQ(onshape("ListDocuments", {{"query", "br"}})["documents"][0]["name"], "Brackets");
  EXPECT_EQ(fake->asked<v1::ListDocumentsRequest>("ListDocuments")[0].query(), "br");
  auto w = onshape("WarmOnshape", {{"documentId", "doc"}, {"elements", json::array({{{"id", "el"}}})}});
  EXPECT_EQ(w["said"][0], "loading Brackets");
  EXPECT_EQ(fake->count("WarmOnshape"), 0) << "relayed under the method's own name";

  // In the Connect protocol failed_precondition travels as HTTP 400 and unavailable as 503, so
  // only the code tells this refusal from an invalid argument.
  auto folder = onshape("ListFolder", {{"folderId", "f"}}, 400);
  EXPECT_EQ(folder["code"], "failed_precondition");
  EXPECT_EQ(folder["message"], "Onshape says that folder is gone");
  auto doc = onshape("GetDocument", {{"document", "doc"}}, 503);
  EXPECT_EQ(doc["code"], "unavailable");
  EXPECT_EQ(doc["message"],
            "The Onshape agent (the app signed in to Onshape) is not connected: open tarvo on a computer and sign in "
            "to Onshape in its Settings");
}

TEST_F(OnshapeTest, StatusNamesTheAgentRegisteredLast) {
  auto none = onshape("OnshapeStatus", json::object());
  // Proto JSON leaves out fields at their default, so a false flag shows as a missing key.
  EXPECT_FALSE(none.contains("connected"));
  EXPECT_FALSE(none.contains("signedIn"));
  EXPECT_EQ(none["detail"],
            "The Onshape agent (the app signed in to Onshape) is not connected: open tarvo on a computer and sign in "
            "to Onshape in its Settings");
  EXPECT_EQ(fake->total(), 0) << "without an agent nothing is relayed";

  v1::OnshapeStatusResponse st;
  st.set_connected(true);
  st.set_signed_in(true);
  fake->answer("OnshapeStatus", st);
  // laptop is planted after studio-mac but registered earlier, and tie has the same time of 2000.
  // studio-mac must still win, so neither being planted later nor an equal time is enough.
  plantAgent("studio-mac", 2000);
  plantAgent("laptop", 1000);
  plantAgent("tie", 2000);
  auto got = onshape("OnshapeStatus", json::object());
  EXPECT_EQ(got["connected"], true);
  // The relayed answer names no agent, so the server itself fills this in.
  EXPECT_EQ(got["agent"], "studio-mac") << got;
}

TEST_F(OnshapeTest, ListedPartsCarryTheirLibraryEntries) {
  // Bracket is in the library without a configuration; the same part in another
  // configuration is another part.
  v1::OnshapeRef ref;
  ref.set_document_id("doc");
  ref.set_element_id("el");
  ref.set_part_id("JHD");
  ref.set_workspace_id("w1");
  ref.set_microversion("m1");
  std::string sha = stl(10, "part", "Bracket");
  auto add = r.st().ImportOnshape(bg(), ref, sha, 84 + 12 * 50, {});
  // A binary STL has 84 bytes ahead of its triangles and 50 bytes for each. A box has 12
  // triangles, so the size is 84 + 600 = 684.
  ASSERT_TRUE(add) << add.error().text();

  v1::ListPartsResponse listed;
  *listed.add_parts() = part("JHD", "Bracket");
  *listed.add_parts() = part("JHD", "Bracket", "size=2");
  *listed.add_parts() = part("JKD", "Lid");
  fake->answer("ListParts", listed);
  auto got = onshape("ListParts", {{"documentId", "doc"}, {"branch", workspace()}, {"elementId", "el"}});
  ASSERT_EQ(got["parts"].size(), 3u);
  EXPECT_EQ(got["parts"][0]["entryId"], add->Entry.id());
  EXPECT_FALSE(got["parts"][1].contains("entryId")) << got["parts"][1];
  EXPECT_FALSE(got["parts"][2].contains("entryId"));
  EXPECT_FALSE(got.contains("filters")) << "no registry, no filters";
}

// ---- studio views

class Studios : public OnshapeTest {
 protected:
  // A studio of three bodies: a red one, one whose colour is no colour, one
  // without a colour, and a curve without a mesh.
  v1::TessellateStudioResponse studio() {
    v1::TessellateStudioResponse out;
    // All bodies with a mesh share this one, so their pictures can differ only through the colour.
    std::string box = stl(10, "onshape", "box");
    auto body = [&](const std::string& id, const std::string& name, const std::string& color, bool mesh) {
      auto* b = out.add_bodies();
      *b->mutable_part() = part(id, name);
      b->set_kind(mesh ? v1::BODY_KIND_SOLID : v1::BODY_KIND_CURVE);
      b->set_color(color);
      if (mesh) b->set_mesh_sha256(box);
    };
    body("A", "Red", "#ff0000", true);
    // Five digits after the hash, one short of a colour.
    body("B", "Odd", "#ff000", true);
    body("C", "Plain", "", true);
    // Has a valid colour but no mesh, so a missing picture can only be due to the mesh.
    body("D", "Path", "#00ff00", false);
    return out;
  }

  // Sets no configuration, which is why the studio's key ends in a slash: "doc/m1/el/".
  v1::TessellateStudioRequest at(const std::string& microversion) {
    v1::TessellateStudioRequest q;
    q.set_document_id("doc");
    q.set_microversion(microversion);
    q.set_element_id("el");
    return q;
  }

  json view() {
    return onshape("PartStudioView", {{"documentId", "doc"}, {"branch", workspace()}, {"elementId", "el"}});
  }
};

// 0xff is 255 and 0x80 is 128, so "#ff8000" reads as 255, 128, 0; letters may be of either case. A
// text that fails must also give zeros for all three parts, as with "#gg0000".
TEST(HexColor, ReadsOnlyHashAndSixHexDigits) {
  struct Case {
    std::string text;
    uint8_t r, g, b;
    bool ok;
  } cases[] = {
      {"#ff8000", 255, 128, 0, true}, {"#A0b0C0", 160, 176, 192, true}, {"ff8000", 0, 0, 0, false},
      {"#ff800", 0, 0, 0, false},     {"#ff80001", 0, 0, 0, false},     {"#gg0000", 0, 0, 0, false},
      {"", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto [r, g, b, ok] = hexColor(c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(std::tuple(r, g, b), std::tuple(c.r, c.g, c.b)) << c.text;
  }
}

TEST_F(Studios, TwoCallersAtOnceLoadOnceAndBodiesGetPictures) {
  microversion("m1");
  fake->answer("TessellateStudio", studio());
  // Held before either caller starts; otherwise the first load could finish early and the second
  // caller would find it done instead of sharing it.
  fake->hold("TessellateStudio");
  auto first = std::async(std::launch::async, [&] { return view(); });
  auto second = std::async(std::launch::async, [&] { return view(); });
  // Both wait: the first on the relay, the second on the first's load.
  ASSERT_TRUE(testkit::eventually([&] { return fake->waiting() == 1 && fake->count("Microversion") == 2; }));
  fake->letGo();
  json a = first.get(), b = second.get();
  EXPECT_EQ(fake->count("TessellateStudio"), 1);
  // The caller that joined the load must get the same reply as the one that started it, pictures
  // included.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["microversion"], "m1");
  auto asked = fake->asked<v1::TessellateStudioRequest>("TessellateStudio");
  EXPECT_EQ(asked[0].microversion(), "m1");
  EXPECT_EQ(asked[0].configuration(), "");

  const auto& bodies = a["bodies"];
  ASSERT_EQ(bodies.size(), 4u);
  std::string red = bodies[0].value("thumbnailSha256", ""), odd = bodies[1].value("thumbnailSha256", ""),
              plain = bodies[2].value("thumbnailSha256", "");
  ASSERT_FALSE(red.empty());
  EXPECT_EQ(odd, plain) << "a colour that does not read is drawn in the renderer's own";
  EXPECT_NE(red, plain);
  EXPECT_FALSE(bodies[3].contains("thumbnailSha256")) << "nothing to draw without a mesh";
  auto png = r.srv->readBlob(bg(), red);
  ASSERT_TRUE(png);
  // The size is read from bytes 16 to 23, so a shorter blob must stop the test here.
  ASSERT_GT(png->size(), 24u);
  // The first byte of a PNG is not a letter; its name is in the three after it.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // PNG numbers are big-endian. After 8 bytes of signature and 8 of chunk length and type, the
  // width stands at 16 and the height at 20. Each byte goes through uint8_t so that a negative
  // char does not spread its sign over the higher bits.
  auto be32 = [&](size_t at) {
    return (uint8_t((*png)[at]) << 24) | (uint8_t((*png)[at + 1]) << 16) | (uint8_t((*png)[at + 2]) << 8) |
           uint8_t((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  auto blob = r.st().GetBlob(bg(), red);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->Kind, "onshape");
}

TEST_F(Studios, KeptAcrossARestartAndPastTheMemoryBound) {
  fake->answer("TessellateStudio", studio());
  auto& views = r.srv->onshape();
  auto first = views.studio(bg(), at("m0"));
  ASSERT_TRUE(first) << first.error().text();
  // m0 and then m1 to m64 make 65 states, one more than the 64 held, so exactly one has to leave
  // memory.
  for (int i = 1; i <= static_cast<int>(Onshape::kHeldStudios); ++i) {
    ASSERT_TRUE(views.studio(bg(), at("m" + std::to_string(i))));
  }
  auto held = views.heldStudios();
  ASSERT_EQ(held.size(), Onshape::kHeldStudios);
  EXPECT_EQ(held.front(), "doc/m1/el/") << "the first held went first";
  // One request for each of the 65 states. The count must stay at 65 for the rest of the test.
  EXPECT_EQ(fake->count("TessellateStudio"), 65);

  // Out of memory, the first is read from the store, pictures and all.
  auto again = views.studio(bg(), at("m0"));
  ASSERT_TRUE(again);
  EXPECT_EQ(fake->count("TessellateStudio"), 65);
  // Equal bytes mean that the store kept the drawn bodies with their picture hashes, not just what
  // the agent sent.
  EXPECT_EQ((*again)->SerializeAsString(), (*first)->SerializeAsString());

  // A server started again holds nothing and asks Onshape nothing.
  Server& srv = *r.srv;
  // A second Onshape over the same store stands in for a restart: its memory starts empty, while
  // all that was written is still there.
  Onshape restarted(Onshape::Uses{.studios = srv.st(),
                                  .entries = srv.st(),
                                  .agents = srv.agents(),
                                  .library = srv.library(),
                                  .storage = srv.storage(),
                                  .executor = srv.executor(),
                                  .log = srv.log()});
  EXPECT_TRUE(restarted.heldStudios().empty());
  // m5 is still in the first object's memory but not in this one's, so it can only come from the
  // store.
  auto kept = restarted.studio(bg(), at("m5"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(fake->count("TessellateStudio"), 65);
  EXPECT_EQ((*kept)->bodies(0).thumbnail_sha256(), (*first)->bodies(0).thumbnail_sha256());
}

TEST_F(Studios, AFailedLoadIsAskedAgainAndACallerWhoGivesUpLeavesItRunning) {
  fake->fail("TessellateStudio", base::precondition("Onshape says no"));
  auto& views = r.srv->onshape();
  auto failed = views.studio(bg(), at("m1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Onshape says no");
  // A failed load must also leave memory, or later callers would be handed the old error.
  EXPECT_TRUE(views.heldStudios().empty());
  EXPECT_FALSE(r.st().OnshapeStudio(bg(), "doc/m1/el/")) << "a failed load is not kept";

  fake->answer("TessellateStudio", studio());
  fake->hold("TessellateStudio");
  // Cancelling this context ends only the caller's wait. The load runs on a context of its own and
  // stays at the gate.
  auto [ctx, cancel] = base::Context::withCancel(bg());
  auto gaveUp = std::async(std::launch::async, [&, c = ctx] { return views.studio(c, at("m1")); });
  ASSERT_TRUE(testkit::eventually([&] { return fake->waiting() == 1; }));
  cancel();
  auto late = gaveUp.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), base::Code::DeadlineExceeded);
  EXPECT_EQ(late.error().text(), "Onshape did not answer in time");
  // Nobody is waiting for the load any more; it now finishes on its own.
  fake->letGo();
  // No caller has a result to wait on, so the store is polled until the finished studio appears
  // there.
  ASSERT_TRUE(testkit::eventually([&] { return !r.st().OnshapeStudio(bg(), "doc/m1/el/").value_or("").empty(); }));
  auto later = views.studio(bg(), at("m1"));
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)->bodies_size(), 4);
  EXPECT_EQ(fake->count("TessellateStudio"), 2) << "once failed, once finished for nobody";
}

TEST_F(Studios, AssemblyBodiesFollowItsPartsEvenWhenAStudioFails) {
  microversion("m9");
  // Parts of two studios: "el" tessellates, "broken" does not; one part names a state of its own.
  v1::AssemblyResponse asm_;
  *asm_.add_parts() = part("C", "Plain");
  // The same document and state as the other parts but another element, so its studio is loaded,
  // and fails, separately.
  auto other = part("X", "Gear");
  other.set_element_id("broken");
  *asm_.add_parts() = other;
  auto old = part("A", "Red");
  // A part that names its own state is drawn from that state, m1, and not from the assembly's m9.
  old.set_microversion("m1");
  *asm_.add_parts() = old;
  auto* occ = asm_.add_occurrences();
  // part is an index into the assembly's parts, so 1 is the Gear.
  occ->set_part(1);
  occ->add_path("inst1");
  // The bodies are built once, when the answer is set, so every working studio returns the same
  // ones whatever its state.
  fake->on("TessellateStudio", [bodies = studio()](const std::string& req, google::protobuf::MessageLite& res) -> base::Status {
    v1::TessellateStudioRequest q;
    EXPECT_TRUE(q.ParseFromString(req));
    if (q.element_id() == "broken") return base::fail(base::precondition("Onshape cannot tessellate that"));
    // The cast holds because this answer is set only for TessellateStudio, whose response is of
    // this type.
    static_cast<v1::TessellateStudioResponse&>(res) = bodies;
    return base::Status{};
  });
  const json body = {{"documentId", "doc"}, {"branch", workspace()}, {"elementId", "asm"}};

  // An agent that does not know assemblies: their parts alone, no occurrences.
  v1::ListPartsResponse listed;
  *listed.mutable_parts() = asm_.parts();
  // Assembly has no answer yet, so the fake refuses it and the view turns to ListParts.
  fake->answer("ListParts", listed);
  auto fallback = onshape("AssemblyView", body);
  EXPECT_FALSE(fallback.contains("occurrences"));
  // One body for each listed part, not all four bodies of each studio.
  ASSERT_EQ(fallback["bodies"].size(), 3u);
  auto lp = fake->asked<v1::ListPartsRequest>("ListParts");
  ASSERT_EQ(lp.size(), 1u);
  EXPECT_EQ(lp[0].element_type(), v1::ELEMENT_TYPE_ASSEMBLY);

  fake->answer("Assembly", asm_);
  auto got = onshape("AssemblyView", body);
  EXPECT_EQ(got["microversion"], "m9");
  EXPECT_EQ(got["occurrences"][0]["path"][0], "inst1");
  const auto& b = got["bodies"];
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0]["part"]["name"], "Plain");
  EXPECT_TRUE(b[0].contains("thumbnailSha256"));
  // The part of the failed studio keeps its place in the list, as a solid with no mesh, so that
  // indices into the parts still fit.
  EXPECT_EQ(b[1]["part"]["name"], "Gear");
  EXPECT_EQ(b[1]["kind"], "BODY_KIND_SOLID");
  EXPECT_FALSE(b[1].contains("meshSha256"));
  EXPECT_EQ(b[2]["part"]["microversion"], "m1");
  EXPECT_TRUE(b[2].contains("meshSha256"));
  auto aq = fake->asked<v1::AssemblyRequest>("Assembly");
  EXPECT_EQ(aq[0].microversion(), "m9");
  // Studios m9 "el", m9 "broken" (twice, failing) and m1 "el" were each asked once per view.
  std::multiset<std::string> studios;
  for (const auto& q : fake->asked<v1::TessellateStudioRequest>("TessellateStudio")) {
    studios.insert(q.microversion() + "/" + q.element_id());
  }
  // Two views ran. The studios that loaded, m9/el and m1/el, were kept after the first; the failed
  // m9/broken was not, so the second view asked for it again.
  EXPECT_EQ(studios, (std::multiset<std::string>{"m1/el", "m9/broken", "m9/broken", "m9/el"}));
  bool logged = false;
  {
    // Log lines are added from the server's threads, so reading them needs their mutex.
    std::lock_guard g(r.linesMu);
    for (const auto& l : r.lines) logged = logged || l.find("onshape: draw an assembly's studio") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// ---- part import

class OnshapeImport : public OnshapeTest {
 protected:
  // Sets up one part that exports well. The box has sides of 20, so its volume is 20 x 20 x 20 =
  // 8000 and its area 6 x 400 = 2400. The answer names a mesh that is already in the blob store,
  // since the fake uploads nothing.
  OnshapeImport() {
    microversion("m1");
    sha = stl(20, "part", "Bracket");
    v1::TessellateResponse t;
    t.set_sha256(sha);
    t.set_size(84 + 12 * 50);
    t.set_element_name("Studio 1");
    t.set_volume(8000);
    t.set_area(2400);
    t.set_element_microversion("em1");
    fake->answer("Tessellate", t);
  }

  // Without a microversion the import has to ask for the branch's present state first; with one it
  // can go straight to the export.
  v1::OnshapeRef ref(const std::string& microversion = "") {
    v1::OnshapeRef o;
    o.set_document_id("doc");
    o.set_document_name("Brackets");
    o.set_workspace_id("w1");
    o.set_element_id("el");
    o.set_part_id("JHD");
    o.set_part_name("Bracket");
    o.set_microversion(microversion);
    return o;
  }

  std::string sha;
};

TEST_F(OnshapeImport, RefusesARefItCannotName) {
  struct Case {
    std::function<void(v1::OnshapeRef&)> change;
    std::string message;
  } cases[] = {
      {[](v1::OnshapeRef& o) { o.clear_document_id(); }, "an Onshape part needs its document, element and part"},
      {[](v1::OnshapeRef& o) { o.clear_element_id(); }, "an Onshape part needs its document, element and part"},
      {[](v1::OnshapeRef& o) { o.clear_part_id(); }, "an Onshape part needs its document, element and part"},
      {[](v1::OnshapeRef& o) { o.clear_workspace_id(); }, "say the part's branch or version"},
  };
  // Every case starts from a complete ref and takes one field away. The last one leaves neither
  // workspace, version nor state, so nothing says which state is meant.
  for (const auto& c : cases) {
    auto o = ref();
    c.change(o);
    auto got = r.srv->library().importOnshape(bg(), o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), base::Code::InvalidArgument);
    EXPECT_EQ(got.error().text(), c.message);
  }
  EXPECT_EQ(fake->total(), 0);
}

TEST_F(OnshapeImport, PartsComeInAsRevisionsAWorkerReads) {
  // From another document and without a state of its own. The request's branch belongs to "doc",
  // so it cannot serve for this part.
  auto other = part("P9", "Gear");
  other.set_document_id("elsewhere");
  auto pinned = part("JKD", "Lid");
  pinned.set_microversion("m0");
  pinned.set_version_id("v0");
  json parts = json::array();
  for (const auto& p : {part("JHD", "Bracket"), other, pinned}) {
    json j;
    j["documentId"] = p.document_id();
    j["elementId"] = p.element_id();
    j["partId"] = p.part_id();
    j["name"] = p.name();
    // Left out when empty, so that the request looks like one from an app that does not know the
    // state.
    if (!p.microversion().empty()) j["microversion"] = p.microversion();
    if (!p.version_id().empty()) j["versionId"] = p.version_id();
    parts.push_back(j);
  }
  auto got = onshape("ImportParts", {{"documentId", "doc"}, {"branch", workspace()}, {"parts", parts}});
  const auto& res = got["results"];
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0]["partId"], "JHD");
  EXPECT_EQ(res[0]["created"], true);
  // The request gives no document name, so the path begins with the document's id. "Studio 1"
  // comes from the Tessellate answer.
  EXPECT_EQ(res[0]["entry"]["path"], "doc/Studio 1/Bracket.stl") << res[0];
  EXPECT_EQ(res[0]["revision"]["sha256"], sha);
  EXPECT_EQ(res[0]["revision"]["deriveState"], "DERIVE_STATE_PENDING");
  // One part that cannot be resolved gets an error in its own result, and the parts after it still
  // come in.
  EXPECT_EQ(res[1]["error"], "its document's version is not known");
  EXPECT_FALSE(res[1].contains("entry"));
  EXPECT_EQ(res[2]["created"], true);

  auto asked = fake->asked<v1::TessellateRequest>("Tessellate");
  // Bracket and Lid; the Gear was refused before any export was asked for.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].ref().workspace_id(), "w1");
  EXPECT_EQ(asked[0].ref().workspace_name(), "Main");
  EXPECT_EQ(asked[0].ref().microversion(), "m1");
  EXPECT_EQ(asked[1].ref().microversion(), "m0") << "a part at a state of its own is taken at it";
  EXPECT_EQ(asked[1].ref().version_id(), "v0");
  // A part pinned to a version must not carry the request's workspace as well, since a ref naming
  // both follows the workspace.
  EXPECT_EQ(asked[1].ref().workspace_id(), "");

  auto rev = r.st().Revision(bg(), res[0]["revision"]["id"].get<std::string>());
  ASSERT_TRUE(rev);
  EXPECT_EQ(rev->fields().at("onshape_volume"), "8000");
  EXPECT_EQ(rev->fields().at("onshape_area"), "2400");
  EXPECT_EQ(rev->fields().at("onshape_element_state"), "em1");
  auto pending = r.st().PendingDerives(bg(), 10);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u) << "each new revision goes to a worker";

  // The same state again is the same revision: nothing exported, nothing new.
  auto again = onshape("ImportParts", {{"documentId", "doc"}, {"branch", workspace()}, {"parts", json::array({parts[0]})}});
  // A false flag is left out of the JSON, so a missing created means that the revision was there
  // before.
  EXPECT_FALSE(again["results"][0].contains("created"));
  EXPECT_EQ(again["results"][0]["revision"]["id"], res[0]["revision"]["id"]);
  EXPECT_EQ(fake->count("Tessellate"), 2);
}

TEST_F(OnshapeImport, OneStateIsExportedOnceAndKept) {
  // Subscribed before the imports start, so that none of their changes is missed.
  auto sub = r.srv->hub().subscribe();
  // Takes everything queued so far, so each call returns only the library changes since the one
  // before.
  auto libraryChanges = [&] {
    std::vector<std::string> out;
    while (auto e = sub->tryPop()) {
      if ((*e)->has_change() && (*e)->change().topic() == v1::TOPIC_LIBRARY) out.push_back((*e)->change().id());
    }
    return out;
  };
  fake->hold("Tessellate");
  auto& lib = r.srv->library();
  auto a = std::async(std::launch::async, [&] { return lib.importOnshape(bg(), ref("m1")); });
  auto b = std::async(std::launch::async, [&] { return lib.importOnshape(bg(), ref("m1")); });
  // Only one import may reach the relay; the other has to wait for its result or find the export
  // kept.
  ASSERT_TRUE(testkit::eventually([&] { return fake->waiting() == 1; }));
  // The export must show as running while it is held. calls returns the active tasks first and the
  // failed ones second.
  auto [active, failed] = r.srv->taskBook().calls(r.srv->clock().nowMs());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].kind, v1::TASK_KIND_EXPORT_ONSHAPE);
  EXPECT_EQ(active[0].name, "Bracket");
  fake->letGo();
  auto ga = a.get(), gb = b.get();
  ASSERT_TRUE(ga) << ga.error().text();
  ASSERT_TRUE(gb) << gb.error().text();
  EXPECT_EQ(ga->Revision.sha256(), sha);
  EXPECT_EQ(gb->Revision.id(), ga->Revision.id());
  EXPECT_EQ(fake->count("Tessellate"), 1);
  EXPECT_TRUE(r.srv->taskBook().calls(r.srv->clock().nowMs()).first.empty());
  // Created must be true for exactly one of the two, whichever came first.
  EXPECT_NE(ga->Created, gb->Created) << "one of the two made the entry";
  // One change for the new entry; the import that found it already there announces nothing.
  EXPECT_EQ(libraryChanges(), std::vector<std::string>{ga->Entry.id()});

  // Kept: a ref with its state asks nothing at all, one without only its state.
  ASSERT_TRUE(lib.importOnshape(bg(), ref("m1")));
  // Still the single Tessellate call: with the state known, not even Microversion is asked.
  EXPECT_EQ(fake->total(), 1);
  auto byBranch = lib.importOnshape(bg(), ref());
  ASSERT_TRUE(byBranch);
  EXPECT_FALSE(byBranch->Created);
  // The branch resolves to m1, whose export is kept, so this one question is all that reaches the
  // relay.
  EXPECT_EQ(fake->count("Microversion"), 1);
  EXPECT_EQ(fake->count("Tessellate"), 1);
  auto mq = fake->asked<v1::MicroversionRequest>("Microversion");
  EXPECT_EQ(mq[0].branch().kind(), v1::BRANCH_KIND_WORKSPACE);
  EXPECT_TRUE(libraryChanges().empty()) << "nothing changed, nothing told";

  // A ref naming both a workspace and a version follows the workspace.
  auto both = ref();
  both.set_version_id("v7");
  ASSERT_TRUE(lib.importOnshape(bg(), both));
  // Read again, because asked returns a copy of what had been recorded at the time.
  mq = fake->asked<v1::MicroversionRequest>("Microversion");
  ASSERT_EQ(mq.size(), 2u);
  EXPECT_EQ(mq[1].branch().kind(), v1::BRANCH_KIND_WORKSPACE);
  EXPECT_EQ(mq[1].branch().id(), "w1");
}

TEST_F(OnshapeImport, AFailedExportIsNotKept) {
  fake->fail("Tessellate", base::precondition("Onshape cannot tessellate Bracket"));
  auto& lib = r.srv->library();
  auto failed = lib.importOnshape(bg(), ref("m1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Onshape cannot tessellate Bracket");
  // The fallback "?" tells a failed lookup from an empty one: the read has to succeed and find
  // nothing. The key ends in a slash because the ref has no configuration.
  EXPECT_EQ(r.st().GetValue(bg(), "onshape-export/doc/m1/el/JHD/").value_or("?"), "");
  auto [active, bookFailed] = r.srv->taskBook().calls(r.srv->clock().nowMs());
  // A failed export stays in the task book with the agent's own message.
  ASSERT_EQ(bookFailed.size(), 1u);
  EXPECT_EQ(bookFailed[0].detail, "Onshape cannot tessellate Bracket");

  v1::TessellateResponse t;
  t.set_sha256(sha);
  t.set_size(84 + 12 * 50);
  fake->answer("Tessellate", t);
  ASSERT_TRUE(lib.importOnshape(bg(), ref("m1")));
  // The second import has to ask again, since the failure left nothing to reuse.
  EXPECT_EQ(fake->count("Tessellate"), 2);
  EXPECT_FALSE(r.st().GetValue(bg(), "onshape-export/doc/m1/el/JHD/").value_or("").empty());
}

TEST_F(OnshapeImport, TheExportTaskIsNamedAfterWhatTheRefNames) {
  // The cases run down the order of preference: part name, element name, document name, then a
  // fixed phrase when all are missing.
  struct Case {
    std::function<void(v1::OnshapeRef&)> change;
    std::string name;
  } cases[] = {
      {[](v1::OnshapeRef& o) { o.set_element_name("Studio 1"); }, "Bracket"},
      {[](v1::OnshapeRef& o) { o.clear_part_name(), o.set_element_name("Studio 1"); }, "Studio 1"},
      {[](v1::OnshapeRef& o) { o.clear_part_name(); }, "Brackets"},
      {[](v1::OnshapeRef& o) { o.clear_part_name(), o.clear_document_name(); }, "an Onshape part"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new state each time, m1 to m4. With the same state the kept export would be used and no
    // call would reach the gate.
    auto o = ref("m" + std::to_string(++n));
    c.change(o);
    fake->hold("Tessellate");
    auto run = std::async(std::launch::async, [&] { return r.srv->library().importOnshape(bg(), o); });
    // The task is active only while its export runs, so its name is read with the call held.
    ASSERT_TRUE(testkit::eventually([&] { return fake->waiting() == 1; }));
    auto active = r.srv->taskBook().calls(r.srv->clock().nowMs()).first;
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].name, c.name);
    fake->letGo();
    EXPECT_TRUE(run.get());
  }
}

TEST_F(OnshapeImport, ABedTakesAnOnshapePart) {
  // Names a workspace but no state, so the branch is resolved first, to the fixture's m1.
  json onshapePart = {{"documentId", "doc"}, {"workspaceId", "w1"}, {"elementId", "el"},
                      {"partId", "JHD"}, {"partName", "Bracket"}};
  json body = {{"parts", json::array({{{"onshape", onshapePart}}})}};
  auto got = call("LibraryService", "BringParts", body);
  ASSERT_EQ(got["parts"].size(), 1u) << got;
  EXPECT_EQ(got["parts"][0]["revision"]["sha256"], sha);
  // The revision and the mesh have the same hash: the exported STL serves as the part's mesh
  // unchanged.
  EXPECT_EQ(got["parts"][0]["meshSha256"], sha);
}

// ---- settings

TEST_F(OnshapeTest, OnshapeSettingsAreKeptAndReadBack) {
  auto settings = [&] { return call("SettingsService", "GetSettings", json::object())["onshape"]; };
  auto set = [&](const json& body, int want = 200) { return call("SettingsService", "SetOnshapeSettings", body, want); };
  // With nothing stored the level is QUIET, and autoUpdate is missing because it is false.
  EXPECT_EQ(settings(), json({{"eagerness", "ONSHAPE_EAGERNESS_QUIET"}}));

  // Proto JSON accepts a bare number for an enum, even one without a name, so the handler has to
  // refuse it.
  auto bad = set({{"eagerness", 4}}, 400);
  EXPECT_EQ(bad["code"], "invalid_argument");
  EXPECT_EQ(bad["message"], "no such eagerness 4");

  auto on = set({{"eagerness", "ONSHAPE_EAGERNESS_NORMAL"}, {"autoUpdate", true}});
  EXPECT_EQ(on["onshape"], json({{"autoUpdate", true}, {"eagerness", "ONSHAPE_EAGERNESS_NORMAL"}}));
  // The level is stored as the enum's number in text, and NORMAL is 2.
  EXPECT_EQ(r.st().GetValue(bg(), "onshape.eagerness").value_or(""), "2");
  EXPECT_EQ(r.st().GetValue(bg(), "onshape.auto_update").value_or(""), "1");
  EXPECT_EQ(set(json::object())["onshape"], on["onshape"]) << "an empty change changes nothing";
  // A field given as false is a change, unlike one left out, and it touches no other setting.
  EXPECT_EQ(set({{"autoUpdate", false}})["onshape"],
            json({{"eagerness", "ONSHAPE_EAGERNESS_NORMAL"}})) << "the level stays";

  // Written past the handler's check. Whatever the store holds, a value that is no usable level
  // must read back as QUIET and not fail the request.
  for (const char* stored : {"7", "x", "0"}) {
    ASSERT_TRUE(r.st().PutValue(bg(), "onshape.eagerness", stored));
    EXPECT_EQ(settings()["eagerness"], "ONSHAPE_EAGERNESS_QUIET") << stored;
  }
}

}  // namespace
}  // namespace tarvo::server
