// The agent's Onshape side against the Onshape stand-in: calls that come down the
// stream and their answers, loading ahead, one run per call id, and the stream
// following the app's sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/stub_test.h"
#include "internal/base/crypto.h"
#include "tools/onshapestub/stub.h"

namespace tarvo::agent {

// What the tests read of the agent's own state.
struct AgentTest {
  static bool runs(Agent& a, const std::string& id) {
    base::MutexLock g(a.mu_);
    return a.onshapeCalls_.contains(id);
  }
};

namespace {

using ::testing::HasSubstr;

// An agent that serves nothing but Onshape, between a stub server and the stand-in.
struct OnshapeAgent {
  onshapestub::Stub app{"the-secret"};
  StubServer server;
  base::Mutex logMu;
  std::vector<std::string> logs GUARDED_BY(logMu);
  std::unique_ptr<Agent> agent;
  base::CancelFunc stop;
  std::thread runner;

  OnshapeAgent() {
    server.listen();
    Config c;
    c.server = server.url() + "/";
    c.token = "tok\n";
    c.onshape = OnshapeConfig{app.url(), "the-secret", "", 0};
    base::Logger log(
        [this](std::string_view line) {
          base::MutexLock g(logMu);
          logs.emplace_back(line);
        },
        base::Level::Debug);
    agent = Agent::create(std::move(c), "1.0-test", log).value();
  }
  void start() {
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    stop = cancel;
    runner = std::thread([this, ctx = ctx] { (void)agent->run(ctx); });  // ended by the test's cancel
  }
  ~OnshapeAgent() {
    if (runner.joinable()) {
      stop();
      runner.join();
    }
    agent.reset();
  }
  bool logged(std::string_view text) {
    base::MutexLock g(logMu);
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  void send(const std::string& id, const std::string& method, const google::protobuf::Message& req) {
    v1::ConnectResponse m;
    m.set_id(id);
    m.mutable_onshape()->set_method(method);
    m.mutable_onshape()->set_request(req.SerializeAsString());
    server.send(std::move(m));
  }
  // The n-th answer to the id, once it came.
  v1::FinishOnshapeRequest answer(const std::string& id, size_t n = 1) {
    EXPECT_TRUE(eventually([&] { return server.onshapeAnswersTo(id).size() >= n; }, std::chrono::seconds(30)))
        << "no answer " << n << " to " << id;
    auto all = server.onshapeAnswersTo(id);
    return all.size() >= n ? all[n - 1] : v1::FinishOnshapeRequest{};
  }
  v1::FinishOnshapeRequest call(const std::string& id, const std::string& method,
                                const google::protobuf::Message& req) {
    send(id, method, req);
    return answer(id);
  }
  const onshapestub::Document& brackets() { return app.world().doc("Brackets"); }
  // The agent has asked the app to wait for a change of its sign-in.
  bool polledStatus() {
    for (const auto& r : app.log()) {
      if (r.value("path", "").starts_with("/status?wait=")) return true;
    }
    return false;
  }
};

template <class Res>
Res decoded(const v1::FinishOnshapeRequest& a) {
  Res r;
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(r.ParseFromString(a.response()));
  return r;
}

TEST(OnshapeCalls, AnswersByMethod) {
  OnshapeAgent t;
  t.start();
  const auto& doc = t.brackets();
  const std::string studio = doc.elements[0].id;

  // A name the agent does not have.
  auto unknown = t.call("c1", "Nope", v1::OnshapeStatusRequest{});
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "no Onshape request \"Nope\"");
  EXPECT_TRUE(t.logged("onshape request failed"));

  // A request that does not decode as the method's.
  v1::ConnectResponse m;
  m.set_id("c2");
  m.mutable_onshape()->set_method("ListDocuments");
  m.mutable_onshape()->set_request("\xff\xff\xff");
  t.server.send(m);
  auto undecoded = t.answer("c2");
  EXPECT_FALSE(undecoded.ok());
  EXPECT_EQ(undecoded.error(), "agent: the ListDocuments request does not decode");

  // A link to a version the document's branches leave out ("Start").
  const auto& start = doc.versions[0];
  ASSERT_EQ(start.name, "Start");
  v1::GetDocumentRequest get;
  get.set_document("https://cad.onshape.com/documents/" + doc.id + "/v/" + start.id + "/e/" + studio);
  auto got = decoded<v1::GetDocumentResponse>(t.call("c3", "GetDocument", get));
  EXPECT_EQ(got.document().id(), doc.id);
  EXPECT_EQ(got.linked_element_id(), studio);
  EXPECT_EQ(got.linked_branch().id(), start.id);
  EXPECT_EQ(got.linked_branch().kind(), v1::BRANCH_KIND_VERSION);
  ASSERT_GT(got.branches_size(), 1);
  EXPECT_EQ(got.branches(got.branches_size() - 1).id(), start.id);  // appended
  EXPECT_EQ(std::count_if(got.branches().begin(), got.branches().end(),
                          [&](const v1::OnshapeBranch& b) { return b.id() == start.id; }),
            1);

  v1::GetDocumentRequest notALink;
  notALink.set_document("brackets please");
  auto refused = t.call("c4", "GetDocument", notALink);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "that is not an Onshape document or link");

  // A part whose name is blank is uploaded as "part.stl", measured, and named by its bytes.
  v1::TessellateRequest tess;
  auto* ref = tess.mutable_ref();
  ref->set_document_id(doc.id);
  ref->set_element_id(studio);
  ref->set_microversion(doc.microversion(1));
  ref->set_part_id("JHD");  // the bracket
  ref->set_part_name("  \t");
  auto made = decoded<v1::TessellateResponse>(t.call("c5", "Tessellate", tess));
  std::vector<std::string> uploads;
  std::string bytes;
  {
    base::MutexLock g(t.server.mu);
    uploads = t.server.uploads;
    bytes = t.server.blobs[made.sha256()];
  }
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], made.sha256() + "?kind=part&name=part.stl");
  EXPECT_EQ(base::sha256Hex(bytes), made.sha256());
  EXPECT_EQ(made.size(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(made.element_name(), "Parts");
  EXPECT_GT(made.volume(), 0);
  EXPECT_GT(made.area(), 0);

  // A refusal of Onshape's is the call's error, answered as it is worded.
  t.app.fault(onshapestub::faultFrom({{"mode", "status"}, {"status", 404}, {"path", "/versions"}}));
  v1::DocumentVersionsRequest versions;
  versions.set_document_id(doc.id);
  auto failed = t.call("c6", "DocumentVersions", versions);
  EXPECT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), HasSubstr("404"));
}

TEST(OnshapeCalls, WarmDoesNotStartASecondLoadOfOneElement) {
  OnshapeAgent t;
  t.start();
  const auto& doc = t.brackets();
  // The studio's load stays open while the second call comes.
  t.app.fault(onshapestub::faultFrom({{"mode", "slow"}, {"ms", 60000}, {"path", doc.elements[0].id}}));
  v1::WarmOnshapeRequest warm;
  warm.set_document_id(doc.id);
  warm.mutable_branch()->set_kind(v1::BRANCH_KIND_WORKSPACE);
  warm.mutable_branch()->set_id(doc.workspaceId);
  warm.mutable_branch()->set_name("Main");
  auto* el = warm.add_elements();
  el->set_id(doc.elements[0].id);
  el->set_name("Parts");
  el->set_type(v1::ELEMENT_TYPE_PART_STUDIO);
  auto first = decoded<v1::WarmOnshapeResponse>(t.call("w1", "Warm", warm));
  ASSERT_EQ(first.said_size(), 1);
  EXPECT_EQ(first.said(0),
            "Parts (part studio) at Main: its parts, their pictures, the studio drawn and each part as a bed "
            "brings it in");
  ASSERT_TRUE(eventually([&] { return t.app.asked(doc.elements[0].id) >= 1; }));

  auto* drawing = warm.add_elements();
  drawing->set_id(doc.elements[1].id);
  drawing->set_name("Drawing");
  auto second = t.call("w2", "Warm", warm);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Drawing is not a part studio or an assembly");

  warm.mutable_elements()->RemoveLast();
  warm.set_no_exports(true);
  auto third = decoded<v1::WarmOnshapeResponse>(t.call("w3", "Warm", warm));
  ASSERT_EQ(third.said_size(), 1);
  EXPECT_EQ(third.said(0), "Parts: already loading at Main");
  EXPECT_FALSE(t.logged("onshape: loaded ahead"));

  // Another branch is another load; no branch named reads "the branch".
  warm.clear_branch();
  auto fourth = decoded<v1::WarmOnshapeResponse>(t.call("w4", "Warm", warm));
  ASSERT_EQ(fourth.said_size(), 1);
  EXPECT_EQ(fourth.said(0), "Parts (part studio) at the branch: its parts, their pictures, the studio drawn");

  // An assembly that cannot be read fails the whole call, under its name.
  const auto& machine = t.app.world().doc("Machine");
  auto top = std::find_if(machine.elements.begin(), machine.elements.end(),
                          [](const onshapestub::Element& e) { return e.type == "ASSEMBLY"; });
  ASSERT_NE(top, machine.elements.end());
  t.app.fault(onshapestub::faultFrom({{"mode", "status"}, {"status", 404}, {"path", "/api/v9/assemblies/"}}));
  v1::WarmOnshapeRequest assembly;
  assembly.set_document_id(machine.id);
  assembly.mutable_branch()->set_kind(v1::BRANCH_KIND_WORKSPACE);
  assembly.mutable_branch()->set_id(machine.workspaceId);
  auto* a = assembly.add_elements();
  a->set_id(top->id);
  a->set_name("Top");
  a->set_type(v1::ELEMENT_TYPE_ASSEMBLY);
  auto refused = t.call("w5", "Warm", assembly);
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), ::testing::StartsWith("Top: "));
  EXPECT_THAT(refused.error(), HasSubstr("404"));
}

TEST(OnshapeCalls, OneIdRunsOnceAtATimeAndIsListedAsHeld) {
  OnshapeAgent t;
  t.start();
  t.app.fault(onshapestub::faultFrom({{"mode", "slow"}, {"ms", 6000}, {"path", "/globaltreenodes"}, {"times", 1}}));
  v1::ListFolderRequest folder;
  t.send("f1", "ListFolder", folder);
  ASSERT_TRUE(eventually([&] { return t.app.asked("/globaltreenodes") == 1; }));
  // While it runs: the same id again is ignored, and a new stream lists it.
  t.send("f1", "ListFolder", folder);
  {
    base::MutexLock g(t.server.mu);
    t.server.endStream = true;
    t.server.cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return t.server.connectCount() == 2; }));
  {
    base::MutexLock g(t.server.mu);
    ASSERT_EQ(t.server.connects[1].held().onshape_call_ids_size(), 1);
    EXPECT_EQ(t.server.connects[1].held().onshape_call_ids(0), "f1");
  }
  auto unknown = t.call("x", "Nope", folder);  // the stream's order: the repeat was handled before
  EXPECT_FALSE(unknown.ok());
  EXPECT_TRUE(t.server.onshapeAnswersTo("f1").empty());
  EXPECT_TRUE(t.answer("f1").ok());
  int asked = t.app.asked("/globaltreenodes");
  // Answered and let go: the id runs again when it comes again.
  ASSERT_TRUE(eventually([&] { return !AgentTest::runs(*t.agent, "f1"); }));
  t.send("f1", "ListFolder", folder);
  EXPECT_TRUE(t.answer("f1", 2).ok());
  EXPECT_GT(t.app.asked("/globaltreenodes"), asked);
  EXPECT_EQ(t.server.onshapeAnswersTo("f1").size(), 2u);
}

TEST(OnshapeStream, FollowsTheAppsSignIn) {
  OnshapeAgent t;
  t.app.login(false, "");
  t.start();
  // Signed out, an agent that serves only Onshape stays away until the app signs in.
  ASSERT_TRUE(eventually([&] { return t.polledStatus(); }));
  EXPECT_EQ(t.server.connectCount(), 0u);
  t.app.login(true, "Kaisa Mäki");
  ASSERT_TRUE(eventually([&] { return t.server.connectCount() == 1; }));
  {
    base::MutexLock g(t.server.mu);
    const auto& caps = t.server.connects[0].capabilities();
    EXPECT_NE(std::find(caps.begin(), caps.end(), v1::CAPABILITY_ONSHAPE), caps.end());
  }
  ASSERT_TRUE(eventually([&] { return t.agent->stream() == "connected"; }));
  // Signing out ends the stream, and it does not come back meanwhile.
  t.app.login(false, "");
  ASSERT_TRUE(eventually([&] { return t.logged("the Onshape login changed") && t.agent->stream() == "lost"; }));
  EXPECT_TRUE(t.logged("signed_in=false"));
  t.app.login(true, "Kaisa Mäki");
  ASSERT_TRUE(eventually([&] { return t.server.connectCount() == 2; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tarvo::agent
