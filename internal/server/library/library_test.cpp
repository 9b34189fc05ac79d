// The library over HTTP: uploads becoming entries and revisions, their refusals,
// readings put back in line, removal, and parts brought onto beds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/engine/engine.h"
#include "internal/mesh/mesh.h"
#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/library/library.h"
#include "internal/server/room/room.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/slices/slices.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "tarvo/v1/tarvo.pb.h"
#include "internal/server/testutil.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;
using Refusal = std::pair<std::string, std::string>;

// The trailing slash matters: rpc() appends the bare method name to it, and tests that call
// another service pass a path of the same shape.
constexpr std::string_view kLib = "/tarvo.v1.LibraryService/";

// Gathers the writer's output by appending each chunk it hands over, so the result is the whole
// file however many pieces it comes in. Equal meshes have to give equal bytes: several tests send
// the same box twice and expect no second revision.
std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}
// A cube with one corner at the origin. The size is what tells one test file from another: a
// different size gives different bytes and so a different SHA-256.
std::string boxStl(double size) { return stlOf(mesh::Box({0, 0, 0}, {size, size, size})); }

// A closed tetrahedron: four corners and four triangles, with OBJ's corner numbers counting from
// 1. Each face is wound so that its normal points outwards; "f 1 3 2", for one, faces down along
// -z.
constexpr std::string_view kObj =
    "v 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";

std::string sample(const std::string& name) {
  // A sample that does not read fails the expectation and yields an empty string, so the failed
  // result is not dereferenced and the caller's own checks still run.
  auto b = base::readFile(std::string(TARVO_TESTDATA) + "/3mf/" + name);
  EXPECT_TRUE(b) << name;
  return b ? *b : std::string();
}

// The fixture is built anew for each test, server and store included, so entries, tags and beds
// never carry over. The helpers go over HTTP as r.app; where a test needs a state the library's
// calls do not make, it reaches into the store through r.st().
struct Library : ::testing::Test {
  Running r;
  // Beds are made only against a catalogue and printers that can print them.
  Library() { testing::readyToSlice(*r.srv); }

  // Sends bytes the way a client does, and answers their SHA-256.
  std::string put(const std::string& bytes, const std::string& name = "part.stl") {
    // The blob's address is the hash of its own bytes, so callers use the answer to name the file
    // in later requests.
    std::string sha = base::sha256Hex(bytes);
    // The name goes into the query string as it stands, without escaping, so pass only names that
    // need none. upload() sends "x" here and puts the real name, which may hold spaces or
    // backslashes, in the JSON request.
    auto a = r.call("PUT", "/blobs/" + sha + "?kind=part&name=" + name, r.app, bytes);
    // Either code will do, because tests send the same bytes more than once.
    EXPECT_TRUE(a.status == 200 || a.status == 201) << a.status << " " << a.body;
    return sha;
  }
  // Leaves the judging of the status to ok() and refused(), which get it through the pointer. An
  // empty body is read as {} because the parser throws on empty text.
  json rpc(std::string_view proc, const json& body, int* status = nullptr, std::string_view service = kLib) {
    auto a = r.call("POST", std::string(service) + std::string(proc), r.app, body.dump());
    if (status) *status = a.status;
    return json::parse(a.body.empty() ? "{}" : a.body);
  }
  // A wrong status is recorded but does not stop the test, since a function that returns a value
  // cannot use ASSERT. The caller then goes on with the refusal's JSON, in which fields such as
  // "entry" are missing.
  json ok(std::string_view proc, const json& body, std::string_view service = kLib) {
    int st = 0;
    auto j = rpc(proc, body, &st, service);
    EXPECT_EQ(st, 200) << proc << ": " << j.dump();
    return j;
  }
  // The refusal's code and message.
  std::pair<std::string, std::string> refused(std::string_view proc, const json& body,
                                              std::string_view service = kLib) {
    // Absent fields come back as empty strings, so a refusal without a code or message shows up as
    // a mismatch in the caller's comparison.
    int st = 0;
    auto j = rpc(proc, body, &st, service);
    EXPECT_NE(st, 200) << proc << ": " << j.dump();
    return {j.value("code", ""), j.value("message", "")};
  }
  json upload(const std::string& name, const std::string& bytes, const std::string& path = "",
              const std::string& device = "") {
    // The bytes go first: AddUpload only names them by SHA-256 and is refused when the store does
    // not have them.
    auto sha = put(bytes, "x");
    json req = {{"name", name}, {"sha256", sha}, {"size", bytes.size()}};
    // Path and device are left out of the request altogether when empty, so the plain case is a
    // request that never mentions them.
    if (!path.empty()) req["path"] = path;
    if (!device.empty()) req["device"] = device;
    return ok("AddUpload", req);
  }
  // A worker's answer to a revision's reading, as the store takes it.
  void finish(const std::string& revId, bool good, const std::string& preview = "", const std::string& why = "") {
    // Writes the outcome straight to the store, with no agent and no HTTP call, so a test can end
    // a reading whenever it likes. The ASSERT at the end leaves only this helper; the test itself
    // runs on after a failure.
    v1::FinishDeriveRequest f;
    f.set_revision_id(revId);
    f.set_ok(good);
    f.set_error(why);
    f.set_preview_sha256(preview);
    // Twelve is the count for a box, two triangles for each of six sides. It is sent for failed
    // readings too.
    f.mutable_mesh()->set_triangles(12);
    ASSERT_TRUE(r.st().FinishDerive(base::Context::background(), f));
  }
};

TEST_F(Library, UploadsBecomeEntriesAndRevisions) {
  struct Case {
    std::string name, bytes, kind;
  } cases[] = {
      {"bracket.stl", boxStl(10), "FILE_KIND_STL"},
      {"tetra.obj", std::string(kObj), "FILE_KIND_OBJ"},
      {"box.3mf", sample("box.3mf"), "FILE_KIND_PROJECT"},
      {"cylinder.3mf", sample("cylinder.3mf"), "FILE_KIND_PROJECT"},
      {"torus.3mf", sample("torus.3mf"), "FILE_KIND_PROJECT"},
      {"sphere.3mf", sample("sphere.3mf"), "FILE_KIND_PROJECT"},
  };
  // Every name in the table is new to the store, so each upload starts an entry at revision 1, and
  // its reading is still pending because no worker is connected.
  for (const auto& c : cases) {
    auto a = upload(c.name, c.bytes);
    EXPECT_EQ(a["entry"]["name"], c.name);
    EXPECT_EQ(a["entry"]["kind"], c.kind);
    EXPECT_EQ(a["revision"]["number"], 1) << a.dump();
    EXPECT_EQ(a["revision"]["deriveState"], "DERIVE_STATE_PENDING");
  }
  // New bytes under the same name: revision 2 of the same entry; the same bytes again: nothing new.
  auto first = upload("bracket.stl", boxStl(10));
  // The entry is found by its name, and the bytes decide whether a revision is added.
  auto second = upload("bracket.stl", boxStl(12));
  EXPECT_EQ(second["entry"]["id"], first["entry"]["id"]);
  EXPECT_EQ(second["revision"]["number"], 2);
  EXPECT_EQ(upload("bracket.stl", boxStl(12))["revision"]["id"], second["revision"]["id"]);
  // Counting the one in the table, bracket.stl has been sent four times, with sizes 10, 10, 12 and
  // 12. Only a change of content adds a revision, which leaves two.
  EXPECT_EQ(ok("GetEntry", {{"id", first["entry"]["id"]}})["revisions"].size(), 2u);

  // A name with folders in backslashes keeps its last part; a path from a device is a place of its own.
  auto win = upload("C:\\parts\\bracket.STL", boxStl(10));
  // The folders are dropped but the capitals of the ending stay: STL is taken as well as stl and
  // is not rewritten.
  EXPECT_EQ(win["entry"]["name"], "bracket.STL");
  auto placed = upload("bracket.stl", boxStl(10), "jobs/bracket.stl", " bench ");
  // The device name is trimmed and becomes the first folder of the path: " bench " and
  // "jobs/bracket.stl" give "bench/jobs/bracket.stl".
  EXPECT_EQ(placed["entry"]["path"], "bench/jobs/bracket.stl");
  auto other = upload("bracket.stl", boxStl(10), "jobs/bracket.stl", "desk");
  // Name, bytes and path are all the same here; the device alone makes it another entry.
  EXPECT_NE(other["entry"]["id"], placed["entry"]["id"]);

  auto found = ok("ListEntries", {{"text", "cylinder"}});
  ASSERT_EQ(found["entries"].size(), 1u) << found.dump();
  EXPECT_EQ(found["entries"][0]["name"], "cylinder.3mf");
  EXPECT_EQ(found["entries"][0]["latest"]["number"], 1);

  ok("ChangeTags", {{"entryIds", {found["entries"][0]["id"]}}, {"add", {"Round"}}}, "/tarvo.v1.TagService/");
  // The tag was put on as "Round" and is asked for as "round": the filter does not mind capitals.
  auto tagged = ok("ListEntries", {{"tags", {"round"}}});
  ASSERT_EQ(tagged["entries"].size(), 1u) << tagged.dump();
  EXPECT_EQ(tagged["entries"][0]["name"], "cylinder.3mf");
}

TEST_F(Library, UploadRefusals) {
  // These bytes really are in the store, so the cases that use them are refused for their name or
  // path and not for a missing file. Only the last case names bytes that were never sent.
  std::string sha = put(boxStl(5));
  std::string unknown = base::sha256Hex("never sent");
  // A malformed hash is the caller's invalid_argument, while the store's own rules answer
  // failed_precondition. The ending alone does not decide: plate.gcode.3mf and .hidden.stl are
  // refused although .3mf and .stl files are taken elsewhere. README has no ending, which is why
  // its message has two spaces in a row.
  struct Case {
    json req;
    std::string code, message;
  } cases[] = {
      {{{"name", "a.stl"}, {"sha256", "ABC"}}, "invalid_argument", "sha256 must be 64 lowercase hex characters"},
      {{{"name", "a.stl"}, {"sha256", std::string(64, 'A')}}, "invalid_argument",
       "sha256 must be 64 lowercase hex characters"},
      {{{"name", "plate.gcode.3mf"}, {"sha256", sha}}, "failed_precondition", "store: tarvo does not take .3mf files"},
      {{{"name", ".hidden.stl"}, {"sha256", sha}}, "failed_precondition", "store: tarvo does not take .stl files"},
      {{{"name", "notes.txt"}, {"sha256", sha}}, "failed_precondition", "store: tarvo does not take .txt files"},
      {{{"name", "README"}, {"sha256", sha}}, "failed_precondition", "store: tarvo does not take  files"},
      {{{"name", "a.stl"}, {"sha256", sha}, {"path", "x/../a.stl"}, {"device", "d"}}, "failed_precondition",
       "store: path \"d/x/../a.stl\" leaves its folder"},
      {{{"name", "/"}, {"sha256", sha}}, "failed_precondition", "store: empty path"},
      {{{"name", "a.stl"}, {"sha256", unknown}}, "failed_precondition", "store: upload the file's bytes first"},
  };
  for (const auto& c : cases) {
    auto [code, msg] = refused("AddUpload", c.req);
    EXPECT_EQ(code, c.code) << c.req.dump();
    EXPECT_EQ(msg, c.message) << c.req.dump();
  }
  // Asking for gone entries as well shows that no refused upload made an entry and then hid it.
  EXPECT_TRUE(ok("ListEntries", {{"includeGone", true}})["entries"].empty());
}

TEST_F(Library, AStoreFailureIsTheServersNotTheCallers) {
  std::string sha = put(boxStl(5));
  auto bg = base::Context::background();
  // With the table gone, a request that is otherwise valid fails inside the store. The answer must
  // then be "internal", not one of the codes that blame the request.
  ASSERT_TRUE(r.st().db().exec(bg, "DROP TABLE revisions"));
  auto [code, msg] = refused("AddUpload", {{"name", "a.stl"}, {"sha256", sha}});
  EXPECT_EQ(code, "internal") << msg;
}

TEST_F(Library, AFailedReadingIsPutBackInLine) {
  auto a = upload("lid.stl", boxStl(8));
  std::string entry = a["entry"]["id"], rev = a["revision"]["id"];
  // A new upload is already waiting to be read, so there is nothing to put back yet.
  EXPECT_EQ(refused("RederiveRevision", {{"entryId", entry}}).second, "it is being read already; try again in a moment");
  finish(rev, false, "", "the file is torn");
  auto back = ok("RederiveRevision", {{"entryId", entry}});
  EXPECT_EQ(back["revision"]["deriveState"], "DERIVE_STATE_PENDING");
  // Going back to pending also clears the old error, and a cleared field is left out of the JSON,
  // hence the test for its absence.
  EXPECT_FALSE(back["revision"].contains("deriveError"));
  finish(rev, false, "", "the file is torn");
  // Sending the same bytes to the same place again does the same, without a new revision.
  auto again = upload("lid.stl", boxStl(8));
  EXPECT_EQ(again["revision"]["id"], rev);
  EXPECT_EQ(again["revision"]["deriveState"], "DERIVE_STATE_PENDING");
  // The revision's own file serves as its preview, which spares the test another upload.
  finish(rev, true, a["revision"]["sha256"]);
  EXPECT_EQ(refused("RederiveRevision", {{"revisionId", rev}}).second,
            "it was read without a fault: there is nothing to read again");
  auto other = upload("other.stl", boxStl(9));
  // Both ids exist, but the revision belongs to lid.stl. The mismatch is refused as such and not
  // as something not found.
  EXPECT_EQ(refused("RederiveRevision", {{"entryId", other["entry"]["id"]}, {"revisionId", rev}}),
            Refusal("invalid_argument", "that revision is of another part"));
  EXPECT_EQ(refused("RederiveRevision", {{"entryId", "nothere"}}).first, "not_found");
}

TEST_F(Library, APartOnABedStillToPrintStays) {
  auto a = upload("Hinge - left.stl", boxStl(8));
  std::string entry = a["entry"]["id"];
  // The bed is made in the store: what this test needs of it is only that it holds the part.
  auto bg = base::Context::background();
  // The item names both the entry and the exact revision.
  store::NewBed nb;
  nb.Name = "hinges";
  store::NewBedItem it;
  it.EntryID = entry;
  it.RevisionID = a["revision"]["id"];
  nb.Items.push_back(it);
  auto bed = r.st().CreateBed(bg, nb);
  ASSERT_TRUE(bed) << bed.error().text();
  // Read while the bed still exists, because the refusal below has to quote this title word for
  // word.
  std::string title = r.st().Bed(bg, *bed)->title();
  // The message calls the part "Hinge" although its file is "Hinge - left.stl": what follows the
  // dash is not shown.
  EXPECT_EQ(refused("RemoveEntry", {{"id", entry}}),
            Refusal("failed_precondition", "Hinge is on " + title + ": take it off first"));
  ASSERT_TRUE(r.st().DeleteBed(bg, *bed));
  ok("RemoveEntry", {{"id", entry}});
  // Removing an entry that is already gone succeeds too, so a client may repeat the call.
  ok("RemoveEntry", {{"id", entry}});
  EXPECT_TRUE(ok("ListEntries", json::object())["entries"].empty());
  // Removal marks the entry and keeps its record: the plain list hides it, and includeGone still
  // shows it.
  EXPECT_EQ(ok("ListEntries", {{"includeGone", true}})["entries"][0]["gone"], true);
}

TEST_F(Library, BringPartsAnswersInOrderWithReadableMeshes) {
  std::vector<std::string> ids;
  // Sizes run from 5 to 6.99 mm in steps of 0.01, so these are 200 different files, and 200 is
  // also the most that one call takes.
  for (int i = 0; i < 200; ++i) {
    ids.push_back(upload("part" + std::to_string(i) + ".stl", boxStl(5 + i * 0.01))["entry"]["id"]);
  }
  json parts = json::array();
  for (const auto& id : ids) parts.push_back({{"entryId", id}});
  auto got = ok("BringParts", {{"parts", parts}});
  ASSERT_EQ(got["parts"].size(), 200u);
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& p = got["parts"][i];
    EXPECT_EQ(p["entry"]["id"], ids[i]);
    // Not read yet: the file itself under the entry's name.
    EXPECT_EQ(p["meshSha256"], p["revision"]["sha256"]);
    EXPECT_EQ(p["meshName"], "part" + std::to_string(i) + ".stl");
  }
  // The cache holds one mesh for each distinct file, so equal sizes above would make this count
  // smaller.
  EXPECT_EQ(r.srv->library().meshes.size(), 200u);

  // Once read, the preview stands for it.
  std::string rev0 = got["parts"][0]["revision"]["id"];
  finish(rev0, true, got["parts"][0]["revision"]["sha256"]);
  // The extra pair of braces is needed: it makes "parts" a list holding one object. With one pair
  // fewer the JSON library would build a bare object.
  auto read = ok("BringParts", {{"parts", {{{"entryId", ids[0]}}}}});
  EXPECT_EQ(read["parts"][0]["meshName"], "preview.stl");

  // This repeats the first part as number 201. Repeats count towards the limit, which is on the
  // length of the list and not on distinct parts.
  parts.push_back({{"entryId", ids[0]}});
  EXPECT_EQ(refused("BringParts", {{"parts", parts}}),
            Refusal("invalid_argument", "at most 200 parts at once"));
  EXPECT_EQ(refused("BringParts", json::object()).second, "say which parts to bring in");
  EXPECT_EQ(refused("BringParts", {{"parts", {json::object()}}}).second,
            "say which part: one tarvo has, a file, or an Onshape part");
  // A revision that does not exist is not_found, whereas in the next check a real revision of
  // another entry is invalid_argument.
  EXPECT_EQ(refused("BringParts", {{"parts", {{{"entryId", ids[0]}, {"revisionId", "gone"}}}}}).first, "not_found");
  EXPECT_EQ(refused("BringParts", {{"parts", {{{"entryId", ids[0]}, {"revisionId", got["parts"][1]["revision"]["id"]}}}}}),
            Refusal("invalid_argument", "that revision is of another part"));
}

TEST_F(Library, BringPartsWordsMeshesThatDoNotRead) {
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"empty.obj", "v 0 0 0\nv 1 0 0\n", "the part's mesh does not read: no faces"},
      {"junk.stl", "this is not a mesh at all", "the part's mesh does not read: not an STL file"},
  };
  for (const auto& c : cases) {
    // Only the bytes are sent beforehand. BringParts makes the entry itself from the "file" form,
    // so it also has to take that entry away when the mesh does not read.
    auto sha = put(c.bytes);
    auto [code, msg] = refused("BringParts", {{"parts", {{{"file", {{"name", c.name}, {"sha256", sha}}}}}}});
    EXPECT_EQ(code, "failed_precondition") << c.name;
    EXPECT_EQ(msg, c.message) << c.name;
    // The part its refused file would have made is not left in the library.
    EXPECT_EQ(ok("ListEntries", {{"text", c.name}})["entries"].size(), 0u) << c.name;
  }
  // A part the library had before is refused as well, and stays.
  std::string kept = upload("kept.stl", "still not a mesh")["entry"]["id"];
  EXPECT_EQ(refused("BringParts", {{"parts", {{{"entryId", kept}}}}}).second,
            "the part's mesh does not read: not an STL file");
  EXPECT_EQ(ok("ListEntries", {{"text", "kept.stl"}})["entries"].size(), 1u);
}

TEST_F(Library, TagsGoOnAndOffBedsAndPartsInOneCall) {
  constexpr std::string_view kTags = "/tarvo.v1.TagService/";
  std::string part = upload("clip.stl", boxStl(6))["entry"]["id"];
  store::NewBed nb;
  nb.Name = "clips";
  auto made = r.st().CreateBed(base::Context::background(), nb);
  ASSERT_TRUE(made) << made.error().text();
  std::string bed = *made;
  // Three rules in one call: runs of spaces inside a tag shrink to one, so "big   blue" becomes
  // "big blue"; removal wins over adding, so "gone" does not stay; and "GONE" matches "gone"
  // whatever the capitals.
  auto t = ok("ChangeTags", {{"bedIds", {bed}}, {"entryIds", {part}}, {"add", {"Spares", "big   blue", "gone"}}, {"remove", {"GONE"}}}, kTags);
  ASSERT_EQ(t["tagged"].size(), 2u) << t.dump();
  // Beds come before entries in the answer.
  EXPECT_EQ(t["tagged"][0]["id"], bed);
  EXPECT_EQ(t["tagged"][0]["tags"], json({"Spares", "big blue"}));
  // The spelling first put on stays.
  t = ok("ChangeTags", {{"entryIds", {part}}, {"add", {"spares"}}}, kTags);
  EXPECT_EQ(t["tagged"][0]["tags"], json({"Spares", "big blue"}));
  auto uses = ok("ListTags", json::object(), kTags);
  ASSERT_EQ(uses["tags"].size(), 2u) << uses.dump();
  for (const auto& u : uses["tags"]) {
    // Each tag went onto one bed and one part. Adding "spares" to the part again did not raise the
    // count.
    EXPECT_EQ(u["beds"], 1) << u.dump();
    EXPECT_EQ(u["parts"], 1) << u.dump();
  }
  ASSERT_FALSE(uses["addedBy"].empty());
  EXPECT_EQ(uses["addedBy"][0]["tag"], "ann");

  std::vector<std::string> many;
  // Together with the two tags the bed already has, these 29 make 31, one over the limit of 30.
  // The list alone would fit, so the check has to count what is there before.
  for (int i = 0; i < 29; ++i) many.push_back("t" + std::to_string(i));
  struct Case {
    json req;
    Refusal want;
  } cases[] = {
      {{{"add", {"x"}}}, {"invalid_argument", "say which beds or parts to tag"}},
      {{{"bedIds", {bed}}}, {"invalid_argument", "say which tags to put on or take off"}},
      {{{"bedIds", {bed}}, {"add", {" \t "}}}, {"invalid_argument", "a tag has at least one character"}},
      {{{"bedIds", {bed}}, {"add", {"a\u0001b"}}}, {"invalid_argument", "a tag is plain words, not control characters"}},
      {{{"bedIds", {bed}}, {"add", {std::string(41, 'x')}}},
       {"invalid_argument", "a tag is at most 40 characters; \"" + std::string(41, 'x') + "\" is 41"}},
      {{{"bedIds", {bed}}, {"entryIds", {part}}, {"add", many}}, {"invalid_argument", "a bed carries at most 30 tags"}},
      {{{"bedIds", {"nothere"}}, {"add", {"x"}}}, {"not_found", "no bed nothere"}},
  };
  // Code and message are compared as a pair, so the right sentence under the wrong code fails as
  // well.
  for (const auto& c : cases) EXPECT_EQ(refused("ChangeTags", c.req, kTags), c.want) << c.req.dump();
  // A refused call changed nothing, the part's tags included.
  EXPECT_EQ(ok("ListTags", json::object(), kTags)["tags"].size(), 2u);
}

TEST_F(Library, TheLayoutEngineReadsPartsByRevision) {
  auto a = upload("block.stl", stlOf(mesh::Box({0, 0, 0}, {30, 20, 10})));
  ASSERT_TRUE(r.srv->room().layoutEngine());
  auto bed = std::make_shared<engine::Bed>();
  bed->ID = "b";
  bed->Room = {256, 256, 0, {}, false};
  auto item = std::make_shared<engine::Item>();
  item->ID = "i";
  // The engine's mesh key is the revision's id, not the SHA-256 of its file; the server turns one
  // into the other when the engine asks for the mesh.
  item->Mesh = a["revision"]["id"];
  item->Place = engine::Place{100, 100, 0};
  bed->Items.push_back(item);
  auto fp = r.srv->room().layoutEngine()->Footprint(*item);
  ASSERT_TRUE(fp) << fp.error().text();
  EXPECT_NEAR(fp->second, 10, 1e-9);
  // An unknown revision must come back as an error value with its own code, not as an empty mesh.
  auto missing = r.srv->library().revisionMeshes("nothere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), base::Code::NotFound);
}

TEST_F(Library, ChangesArePublishedOnlyWhenSomethingChanged) {
  auto sub = r.srv->hub().subscribe();
  // Empties the subscription's queue, so each call reports only what came since the one before.
  // Events other than changes are dropped on the way.
  auto changes = [&] {
    std::vector<std::string> out;
    while (auto e = sub->tryPop()) {
      if ((*e)->has_change()) out.push_back(v1::Topic_Name((*e)->change().topic()) + " " + (*e)->change().id());
    }
    return out;
  };
  auto a = upload("gear.stl", boxStl(4));
  std::string id = a["entry"]["id"];
  EXPECT_EQ(changes(), std::vector<std::string>{"TOPIC_LIBRARY " + id});
  upload("gear.stl", boxStl(4));
  // The same bytes at the same place, with the reading still pending, change nothing, so
  // subscribers hear nothing.
  EXPECT_TRUE(changes().empty());
  finish(a["revision"]["id"], false, "", "torn");
  ok("RederiveRevision", {{"entryId", id}});
  // The failed reading was written directly to the store; between them, that and putting it back
  // in line yield exactly one event.
  EXPECT_EQ(changes(), std::vector<std::string>{"TOPIC_LIBRARY " + id});
  refused("RederiveRevision", {{"entryId", id}});
  ok("RemoveEntry", {{"id", id}});
  EXPECT_TRUE(changes().empty());
  r.srv->hub().unsubscribe(sub);
}

TEST_F(Library, AFileTheServerCannotReadWaitsForAWorker) {
  auto bg = base::Context::background();
  auto tok = r.st().MintToken(bg, "alpha", "agent");
  ASSERT_TRUE(tok);
  testing::AgentStub alpha(r.url(), *tok);
  v1::ConnectRequest cr;
  cr.set_version("test");
  cr.add_capabilities(v1::CAPABILITY_WORKER);
  alpha.open(cr);
  // Work is handed out by an explicit call further down, so the agent has to be connected and past
  // its settling before the test goes on.
  ASSERT_TRUE(testkit::eventually([&] {
    auto c = r.srv->agents().agent("alpha");
    return c && !c->settling;
  }));
  // Just the opening and closing lines of a STEP file. Nothing here parses it, since the stub
  // plays the worker and makes up the result.
  std::string step = "ISO-10303-21;\nEND-ISO-10303-21;\n";
  std::string sha = put(step, "gear.step");
  json got;
  // BringParts does not answer until the reading ends, so it needs a thread of its own while this
  // one plays the worker. The thread writes "got", which may be read only after join().
  std::thread bring([&] {
    json body = {{"parts", {{{"file", {{"name", "gear.step"}, {"sha256", sha}}}}}}};
    got = json::parse(r.call("POST", "/tarvo.v1.LibraryService/BringParts", r.app, body.dump()).body);
  });
  // The upload waits for derive work; the worker reads it and answers with its mesh facts.
  ASSERT_TRUE(testkit::eventually([&] { return r.st().Entries(bg, {})->size() == 1; }));
  r.srv->agents().assignWork(bg);
  auto work = alpha.nextWork();
  ASSERT_TRUE(work && work->has_derive());
  EXPECT_EQ(work->derive().kind(), v1::FILE_KIND_STEP);
  // The preview's bytes are stored before the answer below refers to them by hash.
  std::string preview = put(boxStl(9), "preview.stl");
  v1::FinishDeriveRequest f;
  f.set_revision_id(work->derive().revision_id());
  f.set_ok(true);
  f.set_preview_sha256(preview);
  f.mutable_mesh()->set_triangles(12);
  f.mutable_mesh()->set_watertight(true);
  // This goes through the agent's client, the way a worker answers, and not straight to the store
  // as finish() does.
  ASSERT_TRUE(alpha.client().FinishDerive(bg, alpha.req(f)));
  bring.join();
  ASSERT_EQ(got["parts"].size(), 1u) << got.dump();
  EXPECT_EQ(got["parts"][0]["meshSha256"], preview);
  EXPECT_EQ(got["parts"][0]["meshName"], "preview.stl");
  EXPECT_EQ(got["parts"][0]["revision"]["mesh"]["triangles"], 12);
  // The revision in the answer is the one after the wait: it carries the worker's triangle count
  // and state, not the pending state it had when the call began.
  EXPECT_EQ(got["parts"][0]["revision"]["deriveState"], "DERIVE_STATE_DONE");
}

// These checks are called on the class itself and need neither server nor store, so the test does
// without the fixture.
TEST(ItemChecks, MarksAndTheirPlaces) {
  // Arguments are the text's direction, the face's normal and the letter height. The mark's
  // position is left unset.
  auto place = [](double ux, double uy, double uz, double nx, double ny, double nz, double cap) {
    v1::MarkPlace p;
    p.set_u_x(ux), p.set_u_y(uy), p.set_u_z(uz);
    p.set_normal_x(nx), p.set_normal_y(ny), p.set_normal_z(nz);
    p.set_cap_height(cap);
    return p;
  };
  const std::string directions =
      "a mark's directions are two unit vectors at right angles: the way the text runs, and the way its face points";
  // The numbers sit just past the tolerance. (1, 0, 0.03) is almost exactly of length 1 but its
  // dot product with the normal is 0.03, so it fails on the angle; (1.02, 0, 0) is at a right
  // angle but 0.02 too long.
  struct Case {
    v1::MarkPlace p;
    std::string want;
  } cases[] = {
      {place(1, 0, 0, 0, 0, 1, 5), ""},
      {place(1, 0, 0.03, 0, 0, 1, 5), directions},
      {place(1.02, 0, 0, 0, 0, 1, 5), directions},
      {place(1, 0, 0, 0, 0, 1, 1.5), "a mark's letters are 2 to 15 mm tall, not 1.5"},
      {place(1, 0, 0, 0, 0, std::numeric_limits<double>::infinity(), 5), "a mark's place is numbers in mm"},
      {place(std::nan(""), 0, 0, 0, 0, 1, 5), "a mark's place is numbers in mm"},
  };
  for (const auto& c : cases) {
    auto st = server::Library::checkPlace(c.p);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.p.DebugString();
    if (!st) {
      EXPECT_EQ(st.error().code(), base::Code::InvalidArgument);
    }
  }

  v1::BedItem item;
  // Eight marks are the most a part takes. They are added without ids on purpose.
  for (int i = 0; i < 8; ++i) item.add_text_marks()->set_text("T" + std::to_string(i));
  // The check also writes to the item: it gives each mark without an id a six-character one, and
  // the ids have to differ within the part.
  ASSERT_TRUE(server::Library::checkMarks(item));
  std::set<std::string> ids;
  for (const auto& tm : item.text_marks()) ids.insert(tm.id());
  EXPECT_EQ(ids.size(), 8u);
  for (const auto& id : ids) EXPECT_EQ(id.size(), 6u);
  item.add_text_marks()->set_text("T9");
  EXPECT_EQ(server::Library::checkMarks(item).error().text(), "a part takes at most 8 text marks");

  // The engraving text shares the uid's mark: room for three lines under it.
  v1::BedItem engraved;
  // The uid takes one of the mark's four lines. Three lines of engraving fill it exactly; the four
  // tried next would make five.
  engraved.set_engrave_text("one\ntwo\nthree");
  EXPECT_TRUE(server::Library::checkMarks(engraved));
  engraved.set_engrave_text("one\ntwo\nthree\nfour");
  EXPECT_EQ(server::Library::checkMarks(engraved).error().text(), "the uid's mark: a mark has at most 4 lines");
  *engraved.mutable_version_mark()->mutable_place() = place(1, 0, 0.5, 0, 0, 1, 5);
  // With the engraving cleared, the version mark's place is the only fault left. Its direction has
  // a dot product of 0.5 with the normal, which shows that checkMarks applies the rules of
  // checkPlace as well.
  engraved.set_engrave_text("");
  EXPECT_EQ(server::Library::checkMarks(engraved).error().text(), directions);
}

TEST_F(Library, ShapesHaveKindsIdsAndKeptMeshes) {
  std::string kept = put(boxStl(3));
  auto vol = [](std::string id, v1::VolumeKind k, std::string sha) {
    v1::ItemVolume v;
    v.set_id(std::move(id));
    v.set_kind(k);
    v.set_mesh_sha256(std::move(sha));
    return v;
  };
  // Unlike the mark checks, this one needs the running server, because it looks up whether each
  // mesh is kept. An empty string means accepted.
  auto check = [&](std::vector<v1::ItemVolume> vs) {
    google::protobuf::RepeatedPtrField<v1::ItemVolume> f(vs.begin(), vs.end());
    auto st = r.srv->library().checkVolumes(base::Context::background(), f);
    return st ? std::string() : st.error().text();
  };
  const std::string own = "a shape of a part has a kind and an id of its own";
  // Two shapes may share one mesh; only their ids must differ, as the next line shows.
  EXPECT_EQ(check({vol("1", v1::VOLUME_KIND_MODIFIER, kept), vol("2", v1::VOLUME_KIND_NEGATIVE, kept)}), "");
  EXPECT_EQ(check({vol("1", v1::VOLUME_KIND_MODIFIER, kept), vol("1", v1::VOLUME_KIND_NEGATIVE, kept)}), own);
  EXPECT_EQ(check({vol("", v1::VOLUME_KIND_MODIFIER, kept)}), own);
  EXPECT_EQ(check({vol("1", v1::VOLUME_KIND_UNSPECIFIED, kept)}), own);
  // The hash is well formed but its bytes were never sent, and the message picks out the shape by
  // its id.
  EXPECT_EQ(check({vol("7", v1::VOLUME_KIND_MODIFIER, base::sha256Hex("never"))}),
            "the mesh of shape 7 is not one this account keeps");
}

// A file a worker must convert: BringParts waits for its reading, on the server's clock.
TEST(LibraryWaits, AConvertedPartIsBroughtOnceItsReadingEnds) {
  // Declared ahead of the server so that it is destroyed after it: the server's store runs on this
  // clock until it shuts down.
  base::FakeClock clock;
  Running r(nullptr, [&](Config& c) { c.Store->SetClock(clock); });
  auto bg = base::Context::background();
  std::string step = "ISO-10303-21;\nEND-ISO-10303-21;\n";
  std::string sha = base::sha256Hex(step);
  ASSERT_EQ(r.call("PUT", "/blobs/" + sha + "?kind=part", r.app, step).status, 201);
  // Used again below under other names. The bytes stay the same, but each name makes an entry of
  // its own.
  v1::AddUploadRequest up;
  up.set_name("gear.step");
  up.set_sha256(sha);
  auto& lib = r.srv->library();

  // Brought while PENDING: the call waits, then answers the preview once a worker reads it.
  std::string preview = boxStl(7);
  std::string previewSha = base::sha256Hex(preview);
  ASSERT_EQ(r.call("PUT", "/blobs/" + previewSha + "?kind=part&name=preview.stl", r.app, preview).status, 201);
  json got;
  std::thread bring([&] {
    json body = {{"parts", {{{"file", {{"name", "gear.step"}, {"sha256", sha}}}}}}};
    auto a = r.call("POST", "/tarvo.v1.LibraryService/BringParts", r.app, body.dump());
    got = json::parse(a.body);
  });
  // A timer on the fake clock shows that BringParts has reached its wait. Moving the clock any
  // sooner could pass before there was anyone to wake.
  ASSERT_TRUE(clock.waitForTimers(1));
  auto listed = r.st().Entries(bg, {});
  ASSERT_TRUE(listed && listed->size() == 1);
  v1::FinishDeriveRequest f;
  f.set_revision_id(listed->front().latest().id());
  f.set_ok(true);
  f.set_preview_sha256(previewSha);
  ASSERT_TRUE(r.st().FinishDerive(bg, f));
  // The reading is stored before the clock moves, so the waiting call finds it finished when it
  // wakes. The fake clock stands still otherwise, and without this step join() would hang.
  clock.advance(std::chrono::milliseconds(200));
  bring.join();
  ASSERT_EQ(got["parts"].size(), 1u) << got.dump();
  EXPECT_EQ(got["parts"][0]["meshSha256"], previewSha);
  EXPECT_EQ(got["parts"][0]["meshName"], "preview.stl");

  // Not read within 180 s: refused, and the upload stays.
  up.set_name("other.step");
  auto add = lib.addUpload(bg, up);
  ASSERT_TRUE(add) << add.error().text();
  // Runs the call while moving the fake clock forward, so the 180 seconds pass without a real
  // wait. No worker answers, so the wait can only run out.
  auto waited = testkit::driven(clock, [&] { return lib.awaitRead(bg, add->Entry, add->Revision); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code(), base::Code::FailedPrecondition);
  EXPECT_EQ(waited.error().text(), "other.step is still being read: try again in a moment");

  // A failed reading ends the wait with the worker's sentence.
  v1::FinishDeriveRequest bad;
  // The ok field is left unset, which protobuf reads as false: a failed reading.
  bad.set_revision_id(add->Revision.id());
  bad.set_error("the STEP file holds no solid");
  ASSERT_TRUE(r.st().FinishDerive(bg, bad));
  // The same revision is awaited again. Running out of time did not alter it, so it could still be
  // finished, and the error now gives the worker's reason in place of "try again".
  auto failed = testkit::driven(clock, [&] { return lib.awaitRead(bg, add->Entry, add->Revision); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "other.step could not be read: the STEP file holds no solid");

  // A preview of a STEP file waits for its reading too, and leaves its entry behind either way.
  up.set_name("third.stp");
  // Makes its own entry from the request, unlike awaitRead, which is handed one. Nobody reads this
  // file either, so it ends at the time limit.
  auto shown = testkit::driven(clock, [&] { return lib.previewByWorker(bg, up); });
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().text(), "third.stp is still being read: try again in a moment");
  store::EntryFilter third;
  third.Text = "third";
  EXPECT_EQ(r.st().Entries(bg, third)->size(), 1u);
}

}  // namespace
}  // namespace tarvo::server
