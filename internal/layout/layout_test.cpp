/*
 * Runs the layout client's operations with the real engine, while the bed service and the library
 * are in-memory fakes. The library fake answers with the hash of a cube, a lookup table or a
 * loopback HTTP server gives the bytes for that hash, and the bed fake stores what the client
 * saves. The fakes also count calls and record requests, so a test can check what was sent, how
 * often, and that a refused change sent nothing. Their switches for short answers, failures and
 * refused saves are set by a test just before the call they should affect.
 */
#include "internal/layout/layout.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/engine/engine.h"
#include "internal/mesh/mesh.h"
#include "internal/testkit/testkit.h"

#include <set>

namespace tarvo::layout {
namespace {

// The route answers two hashes with the same bytes, so one fetch matches its hash, one gets bytes
// of another hash, and a third hash meets the 404.
TEST(Blobs, ChecksTheBytesAgainstTheHash) {
  const std::string mesh = "solid x\nendsolid x\n";
  const std::string sha = base::sha256Hex(mesh);
  // A well-formed hash that the served bytes don't have: the request succeeds over HTTP and only
  // the client's own hash check can refuse it.
  const std::string other = base::sha256Hex("other");
  std::string sawAuth;
  http::Mux mux;
  mux.handle("/blobs/", [&](http::Request& r, http::ResponseWriter& w) {
    sawAuth = std::string(r.header.get("Authorization"));
    std::string want = r.path.substr(std::string("/blobs/").size());
    if (want == sha || want == other) {
      (void)w.write(mesh);  // a failed write shows as a failed fetch in the test
      return;
    }
    http::notFound(w);
  });
  // Port 0 lets the system pick a free port, so runs side by side don't collide; address() then
  // gives the one chosen.
  auto srv = http::Server::listen("127.0.0.1:0", mux);
  ASSERT_TRUE(srv) << srv.error().text();
  // The two slashes at the end check that the base is trimmed before the route is joined to it,
  // however many there are.
  auto fetch = Blobs("http://" + (*srv)->address() + "//", "tok", std::make_shared<http::Client>());
  auto ctx = base::Context::background();

  auto good = fetch(ctx, sha);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(*good, mesh);
  EXPECT_EQ(sawAuth, "Bearer tok");

  auto wrong = fetch(ctx, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the mesh " + other.substr(0, 8) + " came back as other bytes");

  auto missing = fetch(ctx, base::sha256Hex("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fetching the mesh " + base::sha256Hex("missing").substr(0, 8) + ": 404 Not Found");
}

}  // namespace
}  // namespace tarvo::layout

namespace tarvo::layout {
namespace {

using v1::Bed;

// The bytes of m as a binary mesh file. The sink assigns rather than appends, so it relies on
// WriteBinary handing over the whole file in one call: a second call would replace the first.
// EXPECT is used because ASSERT can't return from a function that gives a value.
std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.assign(b);
    return base::ok();
  }));
  return out;
}

// Procedures a fake does not serve.
#define TARVO_UNUSED(Name)                                                                                   \
  base::Result<connect::Response<v1::Name##Response>> Name(const base::Context&,                             \
                                                          const connect::Request<v1::Name##Request>&) const override { \
    return base::fail(base::Error(base::Code::Unimplemented, #Name));                                        \
  }

// The bed service as the server answers it, in memory: sets by group, the version of
// a set counted by saves, and a number of saves to refuse as changed.
struct FakeBeds : tarvov1connect::BedServiceClient {
  // The state is mutable because the service's methods are const and the client holds the fakes
  // through pointers to const.
  mutable std::mutex mu;
  mutable std::vector<Bed> beds;
  // Keyed by group id. A group not saved yet reads as 0, since looking it up creates the entry.
  mutable std::map<std::string, int32_t> versions;
  // Each refused save takes one off, so a value of 2 refuses two saves and lets the third through
  // to the version check.
  mutable int abortsLeft = 0;
  mutable int lists = 0;
  mutable std::vector<v1::SaveSetsRequest> saves;
  mutable std::vector<std::string> deleted;
  mutable int64_t clock = 0;

  // Stores a bed with the fields the client depends on filled in. A bed without a group becomes a
  // set of its own under its id, and the plate is set to 256 by 256 whatever the caller gave,
  // which the tests on fitting count on.
  void add(Bed b) const {
    b.set_created_at(++clock);
    if (b.group_id().empty()) b.set_group_id(b.id());
    b.mutable_plate()->set_width(256);
    b.mutable_plate()->set_depth(256);
    beds.push_back(std::move(b));
  }

  using R = connect::Request<v1::ListBedsRequest>;
  // Answers the two reads the client makes: by id to learn a bed's group, then by group for the
  // whole set. When ids are given, just the first is looked at.
  base::Result<connect::Response<v1::ListBedsResponse>> ListBeds(const base::Context&, const R& req) const override {
    std::lock_guard g(mu);
    lists++;
    connect::Response<v1::ListBedsResponse> res;
    for (const auto& b : beds) {
      bool want = req.msg.ids_size() > 0 ? b.id() == req.msg.ids(0) : b.group_id() == req.msg.group_id();
      if (!want) continue;
      Bed c = b;
      // The version is put on the copy at read time from the group's count, so beds of one set
      // carry the same number whatever is stored in them.
      c.set_version(versions[b.group_id()]);
      *res.msg.add_beds() = c;
    }
    return res;
  }
  // Replaces whole sets. A bed left out of the request is gone afterwards, so a client that sent
  // only the bed it changed would lose the others in the group.
  base::Result<connect::Response<v1::SaveSetsResponse>> SaveSets(
      const base::Context&, const connect::Request<v1::SaveSetsRequest>& req) const override {
    std::lock_guard g(mu);
    // Recorded before any refusal, so the size of saves counts attempts, not successes.
    saves.push_back(req.msg);
    if (abortsLeft > 0) {
      abortsLeft--;
      return base::fail(base::Error(base::Code::Aborted, "the beds have changed since: read them again"));
    }
    connect::Response<v1::SaveSetsResponse> res;
    for (const auto& st : req.msg.sets()) {
      // The version sent must be the one last read. A set read at 0 and saved becomes 1; another
      // save still carrying 0 is then refused as changed.
      if (versions[st.group_id()] != st.version()) {
        return base::fail(base::Error(base::Code::Aborted, "the beds have changed since: read them again"));
      }
      versions[st.group_id()]++;
      std::erase_if(beds, [&](const Bed& b) { return b.group_id() == st.group_id(); });
      for (auto b : st.beds()) {
        // A creation time of 0 marks a bed the client made up itself, such as one opened for parts
        // that did not fit; beds that were read keep the time they had.
        if (b.created_at() == 0) b.set_created_at(++clock);
        beds.push_back(b);
        *res.msg.add_beds() = b;
      }
    }
    return res;
  }
  // The id comes from the name, "new" giving "made-new", so a test can say beforehand which bed
  // should be deleted.
  base::Result<connect::Response<v1::CreateBedResponse>> CreateBed(
      const base::Context&, const connect::Request<v1::CreateBedRequest>& req) const override {
    Bed b;
    b.set_id("made-" + req.msg.name());
    b.set_name(req.msg.name());
    // add fills in the group and the plate on its own copy, so the answer below is taken from the
    // stored bed and not from b.
    add(b);
    connect::Response<v1::CreateBedResponse> res;
    *res.msg.mutable_bed() = beds.back();
    return res;
  }
  // Notes the id and leaves the bed in the list; tests look at deleted to see that the call was
  // made.
  base::Result<connect::Response<v1::DeleteBedResponse>> DeleteBed(
      const base::Context&, const connect::Request<v1::DeleteBedRequest>& req) const override {
    deleted.push_back(req.msg.id());
    return connect::Response<v1::DeleteBedResponse>();
  }
  TARVO_UNUSED(GetBed)
  TARVO_UNUSED(ResliceBed)
  TARVO_UNUSED(CopyBed)
  TARVO_UNUSED(ListBedVersions)
  TARVO_UNUSED(RestoreBedVersion)
  TARVO_UNUSED(ImportProject)
};

// The library: every part is a 20 mm cube, or an answer short by some parts.
struct FakeLibrary : tarvov1connect::LibraryServiceClient {
  // The hash given for each part, set by the fixture's use(); the bytes for it must be in the
  // fixture's blobs.
  std::string sha;
  mutable int short_ = 0;
  mutable int calls = 0;
  mutable std::optional<base::Error> fails;

  base::Result<connect::Response<v1::BringPartsResponse>> BringParts(
      const base::Context&, const connect::Request<v1::BringPartsRequest>& req) const override {
    // Counted before the failure, so a zero means the library was not asked at all.
    calls++;
    if (fails) return base::fail(*fails);
    connect::Response<v1::BringPartsResponse> res;
    // One answer for each part asked for, whatever its number of copies. With short_ at 1, two
    // parts get one answer.
    for (int i = 0; i < req.msg.parts_size() - short_; ++i) {
      auto* p = res.msg.add_parts();
      p->mutable_entry()->set_id("e-cube");
      p->mutable_entry()->set_name("cube");
      p->mutable_revision()->set_id("r-cube");
      p->set_mesh_sha256(sha);
      p->set_mesh_name("cube.stl");
    }
    return res;
  }
  TARVO_UNUSED(ListEntries)
  TARVO_UNUSED(GetEntry)
  TARVO_UNUSED(AddUpload)
  TARVO_UNUSED(OpenFile)
  TARVO_UNUSED(PreviewFile)
  TARVO_UNUSED(RederiveRevision)
  TARVO_UNUSED(ListFaces)
  TARVO_UNUSED(ListEngravings)
  TARVO_UNUSED(ListSupportFaces)
  TARVO_UNUSED(RemoveEntry)
  TARVO_UNUSED(CheckPartUpdates)
  TARVO_UNUSED(ListPartBeds)
  TARVO_UNUSED(UpdatePart)
};

// A client over the two fakes, with two empty beds "a" and "b" in one group "g", so a change to
// either has to save both.
struct Layout : ::testing::Test {
  std::shared_ptr<FakeBeds> beds = std::make_shared<FakeBeds>();
  std::shared_ptr<FakeLibrary> lib = std::make_shared<FakeLibrary>();
  std::map<std::string, std::string> blobs;
  std::unique_ptr<Client> client;
  base::Context ctx = base::Context::background();

  void SetUp() override {
    use(20);
    // Bytes are looked up when they are fetched, so a cube chosen by use() in the middle of a test
    // is found. There is no hash check here: that belongs to Blobs, which has tests of its own.
    client = std::make_unique<Client>(beds, lib, [this](const base::Context&, std::string_view sha) -> base::Result<std::string> {
      auto it = blobs.find(std::string(sha));
      if (it == blobs.end()) return base::fail("no such blob");
      return it->second;
    });
    for (const char* id : {"a", "b"}) {
      Bed b;
      b.set_id(id);
      b.set_name(std::string("plate ") + id);
      b.set_group_id("g");
      beds->add(b);
    }
  }
  // Parts the library brings are cubes of this side.
  void use(double side) {
    // The hash and the bytes are changed together. Bytes of earlier cubes stay in blobs, so parts
    // already on a bed can still be read after the side changes.
    std::string stl = stlOf(mesh::Box({0, 0, 0}, {side, side, side}));
    lib->sha = base::sha256Hex(stl);
    blobs[lib->sha] = stl;
  }
  static v1::NewPart part(int copies = 1) {
    v1::NewPart p;
    p.set_entry_id("e-cube");
    p.set_copies(copies);
    return p;
  }
};

// Three copies of one part become three items, each with its own id and a place on the plate.
TEST_F(Layout, AddPutsCopiesWithIdsOfTheirOwn) {
  auto r = client->Add(ctx, "a", {part(3)});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Added.size(), 3u);
  EXPECT_EQ(std::set<std::string>(r->Added.begin(), r->Added.end()).size(), 3u);
  ASSERT_TRUE(r->Bed);
  ASSERT_EQ(r->Bed->items_size(), 3);
  for (const auto& it : r->Bed->items()) {
    EXPECT_TRUE(it.has_placement()) << it.id();
    EXPECT_TRUE(it.engrave());  // unset: the uid is engraved
    EXPECT_EQ(it.name(), "cube");
    EXPECT_EQ(it.id().size(), 12u);
  }
  ASSERT_EQ(beds->saves.size(), 1u);
  // Adding sends no description of its own, unlike arranging and orienting.
  EXPECT_EQ(beds->saves[0].what(), "");
  ASSERT_EQ(beds->saves[0].sets_size(), 1);
  EXPECT_EQ(beds->saves[0].sets(0).beds_size(), 2);  // the whole set, both plates
  EXPECT_TRUE(r->Made.empty());
  EXPECT_EQ(r->Beds.size(), 2u);

  // Zero copies, the value of an unset field, counts as one.
  auto one = client->Add(ctx, "b", {part(0)});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->Added.size(), 1u);
}

// These refusals need nothing from either service, which the two counters at the end confirm.
TEST_F(Layout, RefusalsBeforeAnythingIsAsked) {
  auto none = client->Add(ctx, "a", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "say which parts to put on the bed");
  auto placed = part(2);
  // Setting one coordinate is enough to make the placement present, and a given place can't hold
  // two copies.
  placed.mutable_placement()->set_x(10);
  auto twice = client->Add(ctx, "a", {placed});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(engine::IsRefused(twice.error()));
  EXPECT_EQ(twice.error().text(), "a part given a place is one copy, at a position in mm on the plate and a yaw in degrees");
  // Copies past what a bed holds, counted over the parts, before any is made: as many
  // as an int32 holds took the machine's memory.
  for (const auto& parts : {std::vector<v1::NewPart>{part(INT32_MAX)}, std::vector<v1::NewPart>{part(200), part(1)}}) {
    // The second case has 200 and 1 copies: each part is within the limit alone, but the sum of
    // 201 is not.
    auto many = client->Add(ctx, "a", parts);
    ASSERT_FALSE(many);
    EXPECT_TRUE(engine::IsRefused(many.error()));
    EXPECT_EQ(many.error().text(), "a bed holds at most 200 parts");
  }
  EXPECT_EQ(lib->calls, 0);
  EXPECT_EQ(beds->lists, 0);
}

// The library pairs answers with parts by position: a short answer is a failure, and
// nothing is saved.
TEST_F(Layout, FewerPartsBroughtThanAskedIsAFailure) {
  lib->short_ = 1;
  auto r = client->Add(ctx, "a", {part(), part()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the library brought 1 of the 2 parts asked for");
  EXPECT_TRUE(beds->saves.empty());

  // Filling in the meshes of items that lack them: the same rule.
  Bed c;
  // No group is given, so add makes this bed a set of its own. Its items have an entry but no mesh
  // hash, which makes Arrange ask the library for them.
  c.set_id("c");
  for (const char* id : {"i1", "i2"}) {
    auto* it = c.add_items();
    it->set_id(id);
    it->set_entry_id("e-cube");
  }
  beds->add(c);
  auto arranged = client->Arrange(ctx, "c", {}, false, false);
  ASSERT_FALSE(arranged);
  EXPECT_EQ(arranged.error().text(), "read the parts' meshes: the library brought 1 of the 2 parts asked for");
  EXPECT_TRUE(beds->saves.empty());
}

// The bed is made before the parts are brought, so a library failure has to delete it again, and
// the caller gets the library's error, not one about the clean-up.
TEST_F(Layout, CreateUndoesItsBedWhenThePartsCannotBeBrought) {
  lib->fails = base::Error(base::Code::Unavailable, "the library is away");
  v1::CreateBedRequest req;
  req.set_name("new");
  auto r = client->Create(ctx, req, {part()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the library is away");
  EXPECT_EQ(beds->deleted, std::vector<std::string>{"made-new"});

  // The library is still set to fail here: with no parts there is nothing to bring, so the bed
  // alone succeeds.
  auto bare = client->Create(ctx, req, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Beds.size(), 1u);
}

TEST_F(Layout, DescriptionsOfArrangeAndOrient) {
  ASSERT_TRUE(client->Add(ctx, "a", {part(3)}));
  // Ids are made by the client, so they are read back from the stored bed.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& b : beds->beds) {
      if (b.id() == "a")
        for (const auto& it : b.items()) out.push_back(it.id());
    }
    return out;
  }();
  struct Case {
    std::function<base::Result<Result>()> run;
    std::string what;
  } cases[] = {
      {[&] { return client->Arrange(ctx, "a", {ids[0]}, false, false); }, "arranged 1 part"},
      {[&] { return client->Arrange(ctx, "a", ids, false, false); }, "arranged 3 parts"},
      {[&] { return client->Arrange(ctx, "a", {}, true, false); }, "arranged by part"},
      {[&] { return client->Arrange(ctx, "a", {}, false, false); }, "arranged"},
      {[&] { return client->Orient(ctx, "a", {}); }, "oriented every part"},
      {[&] { return client->Orient(ctx, "a", {ids[0], ids[1]}); }, "oriented 2 parts"},
  };
  // The cases run in order on the same beds, each starting from what the one before saved. Naming
  // all three ids is described by their count, while an empty list means the whole bed and gives
  // no count.
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(beds->saves.back().what(), c.what);
  }
}

TEST_F(Layout, AChangedSetIsReadAndChangedAgain) {
  // Attempts one and two are refused and the third is saved: three saves, and two list calls for
  // each attempt.
  beds->abortsLeft = 2;
  int before = beds->lists;
  auto r = client->Add(ctx, "a", {part()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(beds->saves.size(), 3u);
  EXPECT_EQ(beds->lists - before, 6);  // three reads: the bed, then its set

  beds->saves.clear();
  // As many refusals as maxAttempts allows tries, so the last one is handed to the caller with its
  // code kept.
  beds->abortsLeft = 4;
  auto gaveUp = client->Add(ctx, "a", {part()});
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().code(), base::Code::Aborted);
  EXPECT_EQ(beds->saves.size(), 4u);
}

// Both beds are in group "g", so the move must go out as one set. Sent as two states at the same
// version, the second would be refused, because the first had already raised it.
TEST_F(Layout, MoveWithinOneSetSendsOneState) {
  auto put = client->Add(ctx, "a", {part()});
  ASSERT_TRUE(put);
  std::string id = put->Added[0];
  v1::Placement at;
  at.set_x(100);
  at.set_y(100);
  auto r = client->Move(ctx, "a", {id}, "b", {at});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(beds->saves.back().sets_size(), 1);
  EXPECT_EQ(beds->saves.back().sets(0).beds_size(), 2);
  for (const auto& b : r->Beds) {
    if (b.id() == "b") {
      ASSERT_EQ(b.items_size(), 1);
      // The place asked for is kept as given and not arranged anew.
      EXPECT_EQ(b.items(0).placement().x(), 100);
    }
  }
}

TEST_F(Layout, WhatDoesNotFitGoesOnANewBedLikeTheFirst) {
  // Two 200 mm cubes side by side need 400 mm on a 256 mm plate, so each bed holds one.
  use(200);
  auto r = client->Add(ctx, "a", {part(2)});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Made.size(), 1u);
  const auto& made = r->Made[0];
  EXPECT_EQ(made.name(), "plate a");
  EXPECT_EQ(made.group_id(), "g");
  EXPECT_NE(made.id(), "a");
  EXPECT_EQ(made.items_size(), 1);
  EXPECT_EQ(r->Bed->items_size(), 1);
}

TEST_F(Layout, OtherBytesFromTheByteRouteSaveNothing) {
  http::Mux mux;
  // The client checks what arrived.
  mux.handle("/blobs/", [&](http::Request&, http::ResponseWriter& w) { (void)w.write(stlOf(mesh::Box({0, 0, 0}, {5, 5, 5}))); });
  auto srv = http::Server::listen("127.0.0.1:0", mux);
  ASSERT_TRUE(srv);
  // A second client on the same fakes, reading through the real byte route. That route answers any
  // hash with a 5 mm cube, never the 20 mm one the library named.
  Client remote(beds, lib, Blobs("http://" + (*srv)->address(), "tok", std::make_shared<http::Client>()));
  auto r = remote.Add(ctx, "a", {part()});
  ASSERT_FALSE(r);
  // The engine says which part's mesh it was reading.
  EXPECT_TRUE(r.error().text().ends_with("the mesh " + lib->sha.substr(0, 8) + " came back as other bytes"))
      << r.error().text();
  EXPECT_TRUE(beds->saves.empty());
}

// The font is tried once per client: its failure stays, and layout goes on without it.
TEST_F(Layout, AFontThatCannotBeFetchedFailsEveryMarkButNotLayout) {
  testkit::TempDir fonts;
  engrave::FontSource nowhere = engrave::defaultFontSource();
  nowhere.url = "http://127.0.0.1:1/SourceCodePro-Bold.ttf";  // nothing listens there
  // Has to come before the first call for marks, since the font is fetched once per client. The
  // folder is empty, so the fetch has to be tried.
  client->fontFrom(fonts.path(), nowhere);
  auto put = client->Add(ctx, "a", {part()});
  ASSERT_TRUE(put) << put.error().text();
  const auto item = put->Bed->items(0);
  // The second round must give the same words as the first, as the kept failure is what it gets.
  for (int i = 0; i < 2; ++i) {
    auto m = client->Marks(ctx, item);
    ASSERT_FALSE(m);
    // Where a copy was looked for, why it could not be fetched in short, and the way out.
    EXPECT_EQ(m.error().text(), "no verified copy of the engraver's font in " + fonts.path().string() +
                                    ", and fetching it from 127.0.0.1 failed (connection refused): scripts/setup puts "
                                    "it there, or a network lets it be fetched");
  }
  EXPECT_TRUE(client->Arrange(ctx, "a", {}, false, false));
}

// The engine is given the marks the slicer will cut: the registry's lines by the
// item's settings, and none for a part the registry does not know.
TEST(EngineItem, CarriesTheLinesTheSlicerCuts) {
  v1::BedItem it;
  it.set_engrave(true);
  it.set_uid("k3x9q2");
  it.set_engrave_text("left");
  it.mutable_registration()->set_state(v1::REGISTRY_STATE_KNOWN);
  it.mutable_registration()->set_version_mark("v3");
  it.mutable_registration()->set_code_mark("A1");
  it.mutable_code_mark()->set_mode(v1::PART_MARK_MODE_APART);
  auto e = engineItem(it);
  // The lines are there because the registry knows the part. The version has no setting of its own
  // and joins the main text, while the codes are set apart and so are missing from MainText, which
  // also puts the uid in capitals.
  ASSERT_TRUE(e.Marks);
  EXPECT_TRUE(e.Marks->Engrave);
  EXPECT_EQ(e.Marks->Uid, "k3x9q2");
  EXPECT_EQ(e.Marks->Text, "left");
  EXPECT_EQ(e.Marks->Version.Text, "v3");
  EXPECT_FALSE(e.Marks->Version.Apart);
  EXPECT_EQ(e.Marks->Codes.Text, "A1");
  EXPECT_TRUE(e.Marks->Codes.Apart);
  EXPECT_EQ(e.Marks->source().MainText(), "K3X9Q2\nv3\nleft");

  // The marks and the setting are still in the message; the state alone takes both lines away.
  it.mutable_registration()->set_state(v1::REGISTRY_STATE_CHANGED);
  e = engineItem(it);
  EXPECT_EQ(e.Marks->Version.Text, "");
  EXPECT_EQ(e.Marks->Codes.Text, "");
  EXPECT_FALSE(e.Marks->Codes.Apart) << "a setting alone is no line";
}

// Needs the real font, so it is skipped where the cache folder has none. It goes from marks of a
// single item to an edit that must place a text itself.
TEST_F(Layout, MarksOfAPartWithTheBuildsFont) {
  auto folder = engrave::defaultFontFolder();
  if (!folder || !std::filesystem::exists(*folder / "SourceCodePro-Bold.ttf")) {
    GTEST_SKIP() << "scripts/setup places the font in the cache folder";
  }
  auto put = client->Add(ctx, "a", {part()});
  ASSERT_TRUE(put) << put.error().text();
  auto item = put->Bed->items(0);
  // Changed on the copy only: Marks works from the item it is given, not from the saved bed.
  item.set_uid("k3x9q2");
  auto m = client->Marks(ctx, item);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_FALSE(m->empty());
  EXPECT_TRUE((*m)[0].Uid);
  EXPECT_TRUE((*m)[0].Place) << (*m)[0].Problem;

  // A part the registry knows: its version under the uid, its codes apart.
  auto known = item;
  known.mutable_registration()->set_state(v1::REGISTRY_STATE_KNOWN);
  known.mutable_registration()->set_version_mark("V3");
  known.mutable_registration()->set_code_mark("A1");
  known.mutable_code_mark()->set_mode(v1::PART_MARK_MODE_APART);
  auto lined = client->Marks(ctx, known);
  ASSERT_TRUE(lined) << lined.error().text();
  // The version shares the uid's mark as a second line, so three texts make two marks.
  ASSERT_EQ(lined->size(), 2u);
  EXPECT_EQ((*lined)[0].Text, "K3X9Q2\nV3");
  EXPECT_EQ((*lined)[1].ID, "codes");
  EXPECT_EQ((*lined)[1].Text, "A1");

  // An edit that gives a part a text without a place: the text is placed before the save.
  const std::string id = item.id();
  // The edit gets the beds of the whole set, hence the search by id. It leaves the place unset,
  // and the saved item must have one.
  auto edited = client->Edit(ctx, "a", "wrote on it", [&](std::vector<Bed>& set) {
    for (auto& b : set) {
      for (auto& it : *b.mutable_items()) {
        if (it.id() == id) it.add_text_marks()->set_text("OK");
      }
    }
    return base::ok();
  });
  ASSERT_TRUE(edited) << edited.error().text();
  EXPECT_EQ(beds->saves.back().what(), "wrote on it");
  ASSERT_EQ(edited->Bed->items(0).text_marks_size(), 1);
  EXPECT_TRUE(edited->Bed->items(0).text_marks(0).has_place());
  EXPECT_EQ(edited->Bed->items(0).text_marks(0).text(), "OK");

  // A failed edit saves nothing.
  const size_t saves = beds->saves.size();
  auto failed = client->Edit(ctx, "a", "nothing", [](std::vector<Bed>&) { return base::Status(base::fail("no")); });
  ASSERT_FALSE(failed);
  // Compared with the count taken before, since the earlier steps of this test did save.
  EXPECT_EQ(beds->saves.size(), saves);
}

// The bytes are put in blobs directly, so the library never gave this hash a file name to tell the
// format by.
TEST_F(Layout, AHashNeverNamedIsReadAsSTL) {
  std::string stl = stlOf(mesh::Box({0, 0, 0}, {3, 3, 3}));
  std::string sha = base::sha256Hex(stl);
  blobs[sha] = stl;
  auto m = client->mesh(sha);
  ASSERT_TRUE(m) << m.error().text();
  // A box has six faces of two triangles each.
  EXPECT_EQ(m->Triangles.size(), 12u);
}

}  // namespace
}  // namespace tarvo::layout
