// The bed service over HTTP: saving sets at a version, its refusals, versions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/mesh/mesh.h"
#include "internal/server/beds/beds.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/errors.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;

// Connect serves a procedure at a path made of the service's full name and the procedure's own
// name, so rpc() only has to append the latter: "SaveSets" goes to /tarvo.v1.BedService/SaveSets.
constexpr std::string_view kBeds = "/tarvo.v1.BedService/";

// One library part ("e-clip", revision "r-clip") for items to stand on.
void libraryPart(Running& r) {
  auto bg = base::Context::background();
  // The rows go in parent first: the entry names folder 'lib' and the revision names 'e-clip'. The
  // ids are the ones item() refers to, so a change here has to be made there too.
  for (const char* q : {"INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)",
                        "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                        "VALUES ('e-clip', 'lib', 'clip', 'clip', 1, 0, 0)",
                        "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                        "VALUES ('r-clip', 'e-clip', 1, 'abc', 1, 0, 2)"}) {
    auto res = r.st().db().exec(bg, q);
    // A failed ASSERT leaves only this helper, not the test that called it. From SetUp that still
    // keeps the test body from running, since gtest skips the body after a fatal failure there;
    // BedsThroughNode calls the helper from its body and would run on.
    ASSERT_TRUE(res) << res.error().text();
  }
}

// Inside this unnamed namespace Beds means this fixture and hides the Beds of beds.h, so a test
// that needs the feature itself goes through r.srv->beds(). gtest builds a new fixture, and with
// it a new Running, for each test.
struct Beds : ::testing::Test {
  Running r;
  void SetUp() override {
    libraryPart(r);
    testing::readyToSlice(*r.srv);
  }

  // Posts one call as r.app and hands back the reply whatever its status, which is what the
  // refusal tests need. The status is stored before the body is parsed, and an empty body is read
  // as "{}" because json::parse throws on empty text.
  json rpc(std::string_view proc, const json& body, int* status = nullptr) {
    auto a = r.call("POST", std::string(kBeds) + std::string(proc), r.app, body.dump());
    if (status) *status = a.status;
    return json::parse(a.body.empty() ? "{}" : a.body);
  }
  // For calls that must succeed. A function that returns a value cannot use ASSERT, so a failure
  // is reported with the reply's text and the test goes on with the error body; a field looked up
  // in it is then usually null.
  json ok(std::string_view proc, const json& body) {
    int st = 0;
    auto j = rpc(proc, body, &st);
    EXPECT_EQ(st, 200) << proc << ": " << j.dump();
    return j;
  }
  json newBed(const std::string& name) { return ok("CreateBed", {{"name", name}})["bed"]; }
  // The smallest item the tests save: its name is its id, and it stands on the revision that
  // libraryPart inserted. The tests add or replace single fields to make their cases.
  static json item(const std::string& id) {
    return {{"id", id}, {"name", id}, {"entryId", "e-clip"}, {"revisionId", "r-clip"}};
  }
};

TEST_F(Beds, NewBedsGetTheDefaultsAndAFirstVersion) {
  auto bed = newBed("one");
  EXPECT_EQ(bed["settings"]["walls"], 2);
  EXPECT_EQ(bed["settings"]["infillPercent"], 15);
  EXPECT_EQ(bed["settings"]["overrides"]["sparse_infill_pattern"], "grid");
  auto v = ok("ListBedVersions", {{"groupId", bed["groupId"]}});
  // Creating the bed records a version by itself, so a client's first save has to name version 1.
  EXPECT_EQ(v["current"], 1) << v.dump();
  // A full infill gets no pattern; walls that are set stay.
  auto full = ok("CreateBed", {{"name", "full"}, {"settings", {{"infillPercent", 100}, {"walls", 3}}}})["bed"];
  // Protobuf's JSON leaves out an empty map, so no overrides shows as a missing key. At 100
  // percent infill the "grid" pattern given to the 15 percent bed above is not set.
  EXPECT_FALSE(full["settings"].contains("overrides")) << full.dump();
  EXPECT_EQ(full["settings"]["walls"], 3);
}

TEST_F(Beds, SaveAtTheReadVersionThenAStaleSaveIsAborted) {
  auto bed = newBed("one");
  std::string g = bed["groupId"];
  json b = {{"id", bed["id"]}, {"title", "one"}, {"items", {item("i1")}}};
  // The version sent is the one the client read. The set stands at 1, so this save passes and
  // makes version 2. In these nested braces a list of name and value pairs becomes an object, and
  // other lists become arrays.
  auto saved = ok("SaveSets", {{"sets", {{{"groupId", g}, {"version", 1}, {"beds", {b}}}}}, {"what", "added i1"}});
  ASSERT_EQ(saved["beds"].size(), 1u);
  auto v = ok("ListBedVersions", {{"groupId", g}});
  EXPECT_EQ(v["current"], 2);
  EXPECT_EQ(v["versions"][0]["what"], "added i1");
  // The request carries no name for the writer; the server fills it in.
  EXPECT_EQ(v["versions"][0]["by"], "ann");

  b["items"].push_back(item("i2"));
  int st = 0;
  // This repeats version 1 while the set is at 2, so it must fail even though the beds in it are
  // well formed. b keeps i2 locally, which is why the next save, at version 2, stores two items.
  auto stale = rpc("SaveSets", {{"sets", {{{"groupId", g}, {"version", 1}, {"beds", {b}}}}}}, &st);
  EXPECT_EQ(stale["code"], "aborted") << stale.dump();
  EXPECT_EQ(stale["message"], "the beds have changed since: read them again");
  EXPECT_EQ(ok("GetBed", {{"id", bed["id"]}})["bed"]["items"].size(), 1u);  // nothing half-saved

  // A second bed in the set of a single bed at the top: the set becomes a folder.
  json b2 = {{"id", "second-bed"}, {"title", "two"}};
  saved = ok("SaveSets", {{"sets", {{{"groupId", g}, {"version", 2}, {"beds", {b, b2}}}}}});
  ASSERT_EQ(saved["beds"].size(), 2u);
  std::string folder = saved["beds"][0]["groupId"];
  // A single bed's set goes by another id than the folder it turns into, so g no longer names the
  // set after this save. Later saves have to take the group id from the reply, as the restore test
  // does with f.
  EXPECT_NE(folder, g);
  EXPECT_EQ(saved["beds"][1]["groupId"], folder);
  EXPECT_EQ(saved["beds"][0]["items"].size(), 2u);
}

TEST_F(Beds, TwoWritersAtOneVersionExactlyOneWins) {
  auto bed = newBed("one");
  std::string g = bed["groupId"];
  constexpr int kWriters = 6;
  std::vector<int> status(kWriters);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; i++) {
    // i is captured by value because the loop changes it while the threads run. The rest is shared
    // by reference: status has its full size beforehand and each thread writes its own element, so
    // no lock is needed.
    ts.emplace_back([&, i] {
      json b = {{"id", bed["id"]}, {"title", "w" + std::to_string(i)}, {"items", {item("w" + std::to_string(i))}}};
      rpc("SaveSets", {{"sets", {{{"groupId", g}, {"version", 1}, {"beds", {b}}}}}}, &status[i]);
    });
  }
  // The results are read only after every thread has been joined; before that, reading status
  // would race with the writers.
  for (auto& t : ts) t.join();
  int won = 0, aborted = 0;
  for (int s : status) {
    if (s == 200) won++;
    // 409 is the HTTP status Connect gives for Aborted. A writer that failed in another way is
    // counted in neither total, so the sum would fall short of kWriters and the second check would
    // fail.
    if (s == 409) aborted++;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(aborted, kWriters - 1);
  auto v = ok("ListBedVersions", {{"groupId", g}});
  // Creation made version 1 and the one winner made version 2. A higher number would mean that a
  // refused writer had recorded a version as well.
  EXPECT_EQ(v["current"], 2);
}

TEST_F(Beds, SaveSetsRefusesBadInputBeforeWriting) {
  auto bed = newBed("one");
  json id = bed["id"];
  std::string g = bed["groupId"];
  auto set = [&](json beds) { return json{{"groupId", g}, {"version", 1}, {"beds", beds}}; };
  // Wraps one item in a save that is otherwise good, with the right set, version and bed, so that
  // a refusal can only come from the item.
  auto withItem = [&](json it) { return json{{"sets", {set({{{"id", id}, {"items", {it}}}})}}}; };
  json many = json::array();
  // 201 parts is one more than a bed holds. Their ids differ, so the count is what gets refused
  // and not a repeated id.
  for (int i = 0; i < 201; i++) many.push_back(item("m" + std::to_string(i)));
  json place = item("p");
  // Half a millimetre past the largest position allowed, 100000, which is itself saved at the end
  // of this test.
  place["placement"] = {{"x", 100000.5}};
  json nan = item("p");
  // JSON has no number for NaN or infinity, and protobuf's JSON writes them as strings. They
  // therefore parse as real doubles and reach the placement check.
  nan["placement"] = {{"yawDegrees", "NaN"}};
  json inf = item("p");
  inf["placement"] = {{"y", "Infinity"}};
  json over = item("o");
  over["overrides"] = {{"", "1"}};
  json sup = item("s");
  sup["supports"] = 7;
  // The expected messages are compared whole. The case of one part id on two beds puts the second
  // bed in a set "other" that does not exist, and the answer is still about the part's id: ids are
  // compared across the whole request, and that refusal comes ahead of one for the unknown set.
  struct Case {
    const char* name;
    json body;
    std::string message;
  } cases[] = {
      {"no sets", json::object(), "say which sets of beds to save"},
      {"no set id", {{"sets", {{{"version", 1}}}}}, "say which set each state is of"},
      {"set twice", {{"sets", {set(json::array()), set(json::array())}}}, "a set is given twice"},
      {"bed without id", {{"sets", {set({{{"title", "x"}}})}}}, "each bed has an id of its own"},
      {"bed twice", {{"sets", {set({{{"id", id}}, {{"id", id}}})}}}, "each bed has an id of its own"},
      {"201 parts", {{"sets", {set({{{"id", id}, {"items", many}}})}}}, "a bed holds at most 200 parts"},
      {"part twice on two beds",
       {{"sets", {set({{{"id", id}, {"items", {item("x")}}}}), {{"groupId", "other"}, {"beds", {{{"id", "b2"}, {"items", {item("x")}}}}}}}}},
       "each part on a bed has an id of its own"},
      {"part without id", withItem({{"name", "n"}, {"entryId", "e-clip"}, {"revisionId", "r-clip"}}), "each part on a bed has an id of its own"},
      {"far placement", withItem(place), "a placement is a position in mm on the plate and a yaw in degrees"},
      {"NaN yaw", withItem(nan), "a placement is a position in mm on the plate and a yaw in degrees"},
      {"infinite y", withItem(inf), "a placement is a position in mm on the plate and a yaw in degrees"},
      {"empty override key", withItem(over), "a setting of its own is named by Bambu Studio's key"},
      {"bad supports", withItem(sup), "supports must take the bed's, be off, normal or tree"},
  };
  for (const auto& c : cases) {
    int st = 0;
    auto got = rpc("SaveSets", c.body, &st);
    EXPECT_EQ(st, 400) << c.name << ": " << got.dump();
    EXPECT_EQ(got["message"], c.message) << c.name;
  }
  // The cases all sent version 1, and the save below sends it too, so it depends on the refusals
  // having left the set where it was.
  EXPECT_EQ(ok("ListBedVersions", {{"groupId", g}})["current"], 1);  // nothing was saved
  // The edges that are allowed: 200 parts, a placement at 100000.
  many.erase(many.end() - 1);
  // With one part erased, 200 remain. The limit on a placement includes its ends on both sides:
  // 100000 and -100000 pass where 100000.5 was refused.
  many[0]["placement"] = {{"x", 100000}, {"y", -100000}, {"yawDegrees", 100000}};
  ok("SaveSets", {{"sets", {set({{{"id", id}, {"items", many}}})}}});
}

TEST_F(Beds, RestoreGoesBackAndKeepsABedWhosePrintIsPaused) {
  std::string x = newBed("x")["id"];
  json bx = {{"id", x}, {"title", "x"}}, by = {{"id", "bed-y"}, {"title", "y"}}, bz = {{"id", "bed-z"}, {"title", "z"}};
  // Adding bed-y turns the single bed into a folder, and the folder counts its versions afresh:
  // this state, x and y, is its version 1, which the next save names as the one it read.
  auto saved = ok("SaveSets", {{"sets", {{{"groupId", x}, {"version", 1}, {"beds", {bx, by}}}}}});
  std::string f = saved["beds"][0]["groupId"];
  json withClip = bx;
  withClip["items"] = {item("i1")};
  // A save gives the whole set, so a bed left out of it is deleted; y goes here, although the
  // request does not mention it.
  ok("SaveSets", {{"sets", {{{"groupId", f}, {"version", 1}, {"beds", {withClip}}}}}});  // v2: x with a part
  ok("SaveSets", {{"sets", {{{"groupId", f}, {"version", 2}, {"beds", {bx, bz}}}}}});    // v3: bare x, z
  auto bg = base::Context::background();
  ASSERT_TRUE(r.st().Enqueue(bg, {"bed-z", "z", 1, false, false, std::nullopt}));
  // The paused state is written straight into the job's row, so the test needs no printer. Without
  // it z would have nothing to keep it, as version 2 has only x.
  ASSERT_TRUE(r.st().db().exec(bg, "UPDATE jobs SET state = ? WHERE bed_id = ?", {v1::JOB_STATE_PAUSED, "bed-z"}));

  auto back = ok("RestoreBedVersion", {{"groupId", f}, {"number", 2}});
  // Going back does not rewind the count: versions 1 to 3 stay, and the old state is recorded
  // again as number 4.
  EXPECT_EQ(back["version"], 4) << back.dump();
  ASSERT_EQ(back["beds"].size(), 2u) << back.dump();  // z stays: its print is paused
  EXPECT_EQ(back["beds"][0]["items"].size(), 1u) << back.dump();
  auto v = ok("ListBedVersions", {{"groupId", f}});
  // current is the version whose state the set has, not the newest number: 4 is a restore of 2, so
  // the answer is 2 even though z stayed on.
  EXPECT_EQ(v["current"], 2);
  EXPECT_EQ(v["versions"][0]["restored"], 2);
  EXPECT_EQ(v["versions"][0]["what"], "went back to version 2");

  auto same = ok("RestoreBedVersion", {{"groupId", f}, {"number", 4}});
  EXPECT_EQ(same["note"], "The beds are as version 4 has them already.");
  // Restoring the state the set already has records nothing, so the reply brings a note in place
  // of a version number.
  EXPECT_FALSE(same.contains("version"));

  auto first = ok("RestoreBedVersion", {{"groupId", f}, {"number", 1}});  // the deleted y comes back
  // Collected in a set because only which beds come back matters here, not their order. z is still
  // there as its job is still paused.
  std::set<std::string> ids;
  for (const auto& b : first["beds"]) ids.insert(b["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{x, "bed-y", "bed-z"}));

  int st = 0;
  EXPECT_EQ(rpc("RestoreBedVersion", {{"groupId", f}, {"number", 99}}, &st)["code"], "not_found");
  // A number left out arrives as 0, which counts as not given, so the answer is a refusal of the
  // request and not "no version 0".
  EXPECT_EQ(rpc("RestoreBedVersion", {{"groupId", f}}, &st)["message"],
            "say which set of beds, and which version of it");
}

// Only the newest 200 versions stay; a restore of a restore follows the chain back.
TEST_F(Beds, TheNewest200VersionsAndChainsOfRestores) {
  auto bed = newBed("v");
  std::string g = bed["groupId"];
  // The settings and target go back as they were read, so that the note is the only difference
  // between one save and the next; the words "changed the note" checked below depend on that.
  json b = {{"id", bed["id"]}, {"name", "v"}, {"settings", bed["settings"]}, {"target", bed["target"]}};
  // v is the version read: the bed is created at 1, save v makes version v + 1, and the last save,
  // at 200, makes 201.
  for (int v = 1; v <= 200; ++v) {
    b["note"] = "take " + std::to_string(v);
    ok("SaveSets", {{"sets", {{{"groupId", g}, {"version", v}, {"beds", {b}}}}}});
  }
  auto list = ok("ListBedVersions", {{"groupId", g}});
  ASSERT_EQ(list["versions"].size(), 200u);
  EXPECT_EQ(list["versions"][0]["number"], 201);
  // No words were sent with the saves, so the server worked these out from what had changed.
  EXPECT_EQ(list["versions"][0]["what"], "changed the note");
  // 201 versions were made and 200 are kept, newest first, so the last entry, at index 199, is
  // number 2 and number 1 is gone.
  EXPECT_EQ(list["versions"][199]["number"], 2);
  int st = 0;
  auto gone = rpc("RestoreBedVersion", {{"groupId", g}, {"number", 1}}, &st);
  EXPECT_EQ(gone["code"], "not_found");
  EXPECT_EQ(gone["message"], "no version 1 of that set (older ones are not kept)");

  ok("RestoreBedVersion", {{"groupId", g}, {"number", 150}});  // 202 goes back to 150
  // The newest version is 202, a restore of 150, so following it back gives 150.
  EXPECT_EQ(ok("ListBedVersions", {{"groupId", g}})["current"], 150);
  auto again = ok("RestoreBedVersion", {{"groupId", g}, {"number", 202}});  // as it is: nothing new
  EXPECT_EQ(again["note"], "The beds are as version 202 has them already.");
  EXPECT_EQ(ok("ListBedVersions", {{"groupId", g}})["current"], 150);
}

// A stock Connect client makes, changes, versions and restores a set while a
// Watch stream is open; every bed touched is announced on it.
TEST(BedsThroughNode, SetsVersionedRestoredAndWatched) {
  TARVO_NEED_PEER();
  Running r;
  libraryPart(r);
  testing::readyToSlice(*r.srv);
  testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = testkit::peersDir();
  po.timeoutSeconds = 60;
  // The script gets the server's address, the compiled descriptor of the API and the app's
  // credential as arguments, and prints one JSON object with what it saw. All checks are made
  // here, on that object.
  auto run = testkit::runProcess({"/usr/bin/env", "node", std::string(TARVO_TESTDATA) + "/beds.cjs", r.url(),
                                  std::string(TARVO_BINARY_DIR) + "/gen/tarvo/v1/descriptor.pb", r.app},
                                 po);
  // The exit status comes before the parsing: a script that failed may have printed no JSON, and
  // its stderr tells more than a parse error would.
  ASSERT_EQ(run.status, 0) << run.err;
  auto got = json::parse(run.out);
  std::string a = got["created"]["id"];
  // A bed at the top, in no folder, is a set of its own and has its own id as its group id.
  EXPECT_EQ(got["created"]["groupId"], a);
  EXPECT_EQ(got["created"]["walls"], 2);
  std::string folder = got["saved"]["folder"];
  EXPECT_NE(folder, a);
  EXPECT_EQ(got["saved"]["beds"], json({a, "plate-b"}));
  EXPECT_EQ(got["saved"]["items"], 1);
  EXPECT_EQ(got["stale"], "Aborted: the beds have changed since: read them again");
  EXPECT_EQ(got["afterDrop"], json({a}));
  EXPECT_EQ(got["restore"]["beds"], json({a, "plate-b"}));
  EXPECT_EQ(got["restore"]["version"], 3);
  // The folder's versions are 1 with two plates, 2 with one and 3 as the restore of 1. current
  // follows 3 back to 1, while the restore itself answered 3.
  EXPECT_EQ(got["current"], 1);
  ASSERT_EQ(got["versions"].size(), 3u) << got.dump();
  EXPECT_EQ(got["versions"][0]["what"], "went back to version 1");
  EXPECT_EQ(got["versions"][0]["restored"], 1);
  EXPECT_EQ(got["versions"][1]["what"], "one plate");
  EXPECT_EQ(got["versions"][1]["beds"], 1);
  EXPECT_EQ(got["versions"][2]["what"], "two plates");
  EXPECT_EQ(got["versions"][2]["by"], "ann");
  EXPECT_EQ(got["badRestore"], "InvalidArgument: say which set of beds, and which version of it");
  EXPECT_EQ(got["shelf"], "shelf");
  EXPECT_EQ(got["moved"], json({"plate-b"}));
  EXPECT_EQ(got["loop"], "InvalidArgument: a folder cannot go into itself or into a folder inside it");
  EXPECT_EQ(got["afterMove"], "moved a plate out");
  EXPECT_EQ(got["shelfVersions"], 1);
  EXPECT_EQ(got["noName"], "InvalidArgument: a folder needs a name");
  EXPECT_EQ(got["words"], json({"made the bed", "added 2 × clip", "moved clip and colored clip"}));
  EXPECT_EQ(got["color"], "#00AE42");
  EXPECT_EQ(got["badColor"], "InvalidArgument: a color is #RRGGBB, not #abc");
  EXPECT_EQ(got["noPrinter"], "InvalidArgument: no such printer");
  std::set<std::string> seen(got["changes"].begin(), got["changes"].end());
  // Only presence is checked, since one bed may be announced several times and in an order that is
  // not fixed. The folder's id has to be among them as well as the beds'.
  EXPECT_TRUE(seen.contains(a) && seen.contains("plate-b") && seen.contains(folder)) << got.dump();
}

// A folder's name is trimmed; one a folder path would read as a place ("..", ".",
// "a/b") is refused, whoever asks, so that no move goes into it by mistake.
TEST(FolderNames, NamesThatPathsUseAreRefused) {
  // The cases show that trimming comes first, as " . " is refused as ".". Dots are refused only
  // when they are the whole name, so "..x" and "a.b" are kept, while a slash is refused wherever
  // it stands.
  struct Case {
    std::string given, kept;  // kept empty: refused
  } cases[] = {
      {"  Drafts\t", "Drafts"}, {"..x", "..x"}, {"a.b", "a.b"}, {"-h", "-h"},
      {"..", ""},              {" . ", ""},  {"a/b", ""}, {"/", ""},   {"x/", ""},
  };
  for (const auto& c : cases) {
    auto got = folderName(c.given);
    if (!c.kept.empty()) {
      // value_or turns an unexpected refusal into a plain mismatch with the word "refused", so the
      // loop goes on to the remaining names.
      EXPECT_EQ(got.value_or("refused"), c.kept) << c.given;
      continue;
    }
    ASSERT_FALSE(got) << c.given;
    EXPECT_EQ(got.error().code(), base::Code::InvalidArgument);
    // Only the end of the message is compared, which leaves its beginning free to differ from name
    // to name.
    EXPECT_TRUE(got.error().text().ends_with(
        "cannot be a folder's name: folder paths are written with \".\", \"..\" and \"/\", so give a name without them"))
        << got.error().text();
  }
}

TEST(BedErrors, StoreFailuresAreNeverTheCallersFault) {
  // The first two errors carry no code of their own and must come out as Internal. The others are
  // the store's own refusals, which keep their codes; ErrBedsChanged is the one behind the
  // "aborted" of a stale save.
  struct Case {
    base::Error err;
    base::Code code;
  } cases[] = {
      {base::Error("database is locked"), base::Code::Internal},
      {base::Error("disk I/O error"), base::Code::Internal},
      {store::missing("no folder f1"), base::Code::NotFound},
      {store::printing("Bed A"), base::Code::FailedPrecondition},
      {base::Error(store::ErrBedsChanged), base::Code::Aborted},
      {store::badTag("a tag is at most 40 characters"), base::Code::InvalidArgument},
  };
  for (const auto& c : cases) {
    auto e = writeErr(c.err);
    // Checked first so that code() is only asked of an error that has one. The text must pass
    // through unchanged, as callers are shown it.
    ASSERT_TRUE(e.hasCode()) << c.err.text();
    EXPECT_EQ(e.code(), c.code) << c.err.text();
    EXPECT_EQ(e.text(), c.err.text());
  }
}

TEST_F(Beds, DeleteAndCopyRecordVersionsAndAnswerNotFound) {
  auto bed = newBed("one");
  auto copy = ok("CopyBed", {{"bedId", bed["id"]}})["bed"];
  EXPECT_NE(copy["id"], bed["id"]);
  // The copied bed stands at the top, so its copy starts a set of its own, with a first version of
  // its own.
  EXPECT_EQ(ok("ListBedVersions", {{"groupId", copy["groupId"]}})["current"], 1);
  ok("DeleteBed", {{"id", bed["id"]}});
  int st = 0;
  auto again = rpc("DeleteBed", {{"id", bed["id"]}}, &st);
  EXPECT_EQ(again["code"], "not_found") << again.dump();
  // A copy of the bed just deleted says so, and one of an id never used says that.
  std::string gone = bed["id"];
  auto copied = rpc("CopyBed", {{"bedId", gone}}, &st);
  EXPECT_EQ(copied["code"], "not_found") << copied.dump();
  EXPECT_EQ(copied["message"], "bed " + gone +
                                   " was deleted, so there is nothing to copy: going back to a version of its set "
                                   "from before the delete brings it back");
  EXPECT_EQ(rpc("CopyBed", {{"bedId", "no-such"}}, &st)["message"], "no bed no-such");
  // A group id that names no set is refused; it does not make a new set under that id.
  auto set = rpc("CreateBed", {{"name", "x"}, {"groupId", "no-such"}}, &st);
  EXPECT_EQ(set["message"], "no such set of beds");
}

// What an item brings beyond its own fields is checked by the library: marks,
// shapes, support paint and custom uids; each refusal reaches the caller whole.
TEST_F(Beds, ItemsPassTheLibraryChecks) {
  auto bed = newBed("one");
  std::string g = bed["groupId"];
  // Sends version 1 each time. That holds for all the cases because a refused save records
  // nothing, and the good save after them relies on it too.
  auto save = [&](json it, int* st) {
    return rpc("SaveSets", {{"sets", {{{"groupId", g}, {"version", 1}, {"beds", {{{"id", bed["id"]}, {"items", {it}}}}}}}}},
               st);
  };
  json marks = item("m");
  // Nine is one more than a part takes. The first push_back turns the missing field into an array.
  for (int i = 0; i < 9; i++) marks["textMarks"].push_back({{"text", "A"}});
  json shape = item("v");
  // The hash has the right form, 64 hex digits, but no mesh was uploaded under it, so what fails
  // is the lookup and not the format.
  shape["volumes"] = {{{"id", "v1"}, {"kind", "VOLUME_KIND_MODIFIER"}, {"meshSha256", std::string(64, 'a')}}};
  json kindless = item("v");
  kindless["volumes"] = {{{"id", "v1"}, {"meshSha256", std::string(64, 'a')}}};
  json paint = item("p");
  paint["supportPaint"] = {{"faces", {0}}, {"belowMm", 3}};
  json uid = item("u");
  uid["uid"] = "not a uid";
  uid["uidCustom"] = true;
  struct Case {
    const char* name;
    json item;
    std::string message;
  } cases[] = {
      {"nine text marks", marks, "a part takes at most 8 text marks"},
      {"a shape of no kind", kindless, "a shape of a part has a kind and an id of its own"},
      {"a shape whose mesh is not kept", shape, "the mesh of shape v1 is not one this account keeps"},
      {"paint two ways, with the part's name", paint,
       "r-clip: supports are painted on faces, below a height, or on triangles, one of them"},
      {"a uid of spaces", uid, "a uid is letters, digits and hyphens, at most 64 long: \"not a uid\" is not one"},
  };
  for (auto& c : cases) {
    // The refusal of paint opens with the part's name, so this item needs the name that the
    // expected message starts with; item("p") named it "p".
    if (c.item.contains("supportPaint")) c.item["name"] = "r-clip";
    int st = 0;
    auto got = save(c.item, &st);
    EXPECT_EQ(st, 400) << c.name << ": " << got.dump();
    EXPECT_EQ(got["message"], c.message) << c.name;
  }
  EXPECT_EQ(ok("ListBedVersions", {{"groupId", g}})["current"], 1);  // nothing was saved

  // A custom uid is kept trimmed and in lower case; text marks get ids.
  json own = item("u1");
  own["uid"] = " Clip-7 ";
  own["uidCustom"] = true;
  own["engrave"] = true;
  own["textMarks"] = {{{"text", "AB"}}};
  int st = 0;
  auto saved = save(own, &st);
  ASSERT_EQ(st, 200) << saved.dump();
  EXPECT_EQ(saved["beds"][0]["items"][0]["uid"], "clip-7");
  EXPECT_FALSE(saved["beds"][0]["items"][0]["textMarks"][0]["id"].get<std::string>().empty());

  // Another bed cannot take it.
  auto other = newBed("two");
  json taken = item("u2");
  // The same uid in other letters, on a bed of another set: uids are compared in lower case and
  // across sets, so "CLIP-7" meets the stored "clip-7".
  taken["uid"] = "CLIP-7";
  taken["uidCustom"] = true;
  taken["engrave"] = true;
  auto refused = rpc("SaveSets", {{"sets", {{{"groupId", other["groupId"]}, {"version", 1},
                                             {"beds", {{{"id", other["id"]}, {"items", {taken}}}}}}}}},
                     &st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(refused["message"], "the uid CLIP-7 is already the uid of clip on clip") << refused.dump();
}

// What a stored item already passed is not checked again: an unchanged custom uid,
// unchanged shapes, and paint on a part that was only moved. Turning a painted part
// checks its paint again. The revision here has no readable mesh, so any paint check fails.
TEST_F(Beds, WhatTheStoredItemPassedIsNotCheckedAgain) {
  auto one = newBed("one");
  json held = item("h");
  held["uid"] = "clip-9";
  held["uidCustom"] = true;
  held["engrave"] = true;
  // Saved for real, so that "clip-9" is taken by a part on another bed. The item built below asks
  // for the same uid and is never stored; it is only handed to checkItem as if it were.
  ok("SaveSets", {{"sets", {{{"groupId", one["groupId"]}, {"version", 1}, {"beds", {{{"id", one["id"]}, {"items", {held}}}}}}}}});

  auto ctx = base::Context::background();
  v1::BedItem was;
  was.set_id("i");
  was.set_name("clip.stl");
  was.set_entry_id("e-clip");
  was.set_revision_id("r-clip");
  was.set_uid("clip-9");
  was.set_uid_custom(true);
  auto* v = was.add_volumes();
  v->set_id("v1");
  v->set_kind(v1::VOLUME_KIND_MODIFIER);
  v->set_mesh_sha256(std::string(64, 'b'));
  // As the revision has no readable mesh, this paint passes only while its check is left out. The
  // same goes for the uid, which is taken, and for the shape, whose mesh is not kept.
  was.mutable_support_paint()->set_below_mm(4);
  // w = 1 with the rest 0 is the quaternion of no turn; the "turned" case sets x and so differs
  // from it.
  was.mutable_rotation()->set_w(1);

  struct Case {
    const char* name;
    // Applied to a copy of was. A move on the plate leaves the paint unchecked, but a turn does
    // not, since it changes which part of the model lies below the painted height. A new name on a
    // shape is already enough to have its mesh looked up again.
    std::function<void(v1::BedItem&)> change;
    bool stored;
    std::string refusal;  // a prefix; empty: passes
  } cases[] = {
      {"unchanged", [](v1::BedItem&) {}, true, ""},
      {"moved", [](v1::BedItem& it) { it.mutable_placement()->set_x(30); }, true, ""},
      {"new item", [](v1::BedItem&) {}, false, "the uid CLIP-9 is already"},
      {"the same uid with blanks", [](v1::BedItem& it) { it.set_uid(" clip-9 "); }, true, ""},
      {"uid given anew", [](v1::BedItem& it) { it.set_uid("Clip-9"); }, false, "the uid CLIP-9 is already"},
      {"shape changed", [](v1::BedItem& it) { it.mutable_volumes(0)->set_name("x"); }, true,
       "the mesh of shape v1 is not one"},
      {"turned", [](v1::BedItem& it) { it.mutable_rotation()->set_x(1); }, true, "clip: "},
      {"paint changed", [](v1::BedItem& it) { it.mutable_support_paint()->set_below_mm(5); }, true, "clip: "},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, because checkItem changes the item in place, for example by
    // trimming " clip-9 " before it compares the uid with the stored one.
    v1::BedItem it = was;
    if (!c.stored) it.set_uid_custom(true);
    c.change(it);
    // Called directly, with no filament to judge against. With nullptr nothing counts as passed
    // already; the new item then has a taken uid, an unknown mesh and unreadable paint, and the
    // uid is the one reported.
    auto st = r.srv->beds().checkItem(ctx, "b", "", it, c.stored ? &was : nullptr);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), base::Code::InvalidArgument) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.refusal)) << c.name << ": " << st.error().text();
  }
}

// A bed handed out carries its plate with the prime tower, the share of the plate
// its parts cover, and for a bed that may print on several models, its variants.
TEST_F(Beds, HandedOutBedsCarryTowerFillAndVariants) {
  std::string stl;
  ASSERT_TRUE(mesh::WriteBinary(mesh::Box({0, 0, 0}, {40, 40, 40}), [&](std::string_view b) {
    stl.append(b);
    return base::ok();
  }));
  std::string sha = base::sha256Hex(stl);
  // The file is uploaded under the hash of its bytes before AddUpload refers to it by that hash.
  ASSERT_EQ(r.call("PUT", "/blobs/" + sha, r.app, stl).status, 201);
  auto added = json::parse(r.call("POST", "/tarvo.v1.LibraryService/AddUpload", r.app,
                                  json({{"name", "cube.stl"}, {"sha256", sha}}).dump())
                               .body);
  ASSERT_TRUE(added.contains("revision")) << added.dump();
  // Each cube is 40 mm wide, so at x = 10 and x = 60 they stand 10 mm apart. An empty colour
  // leaves the field out, so the part asks for none of its own.
  auto cube = [&](const std::string& id, double x, const std::string& color) {
    json it = {{"id", id}, {"name", "cube.stl"}, {"entryId", added["entry"]["id"]},
               {"revisionId", added["revision"]["id"]}, {"placement", {{"x", x}, {"y", 10}}}};
    if (!color.empty()) it["color"] = color;
    return it;
  };
  auto bed = ok("CreateBed", {{"name", "two colours"}, {"target", {{"model", "A1 mini"}}}})["bed"];
  // Protobuf's JSON leaves out a zero, so a share of 0 shows as a missing key.
  EXPECT_FALSE(bed.contains("fill")) << bed.dump();  // empty: nothing covered
  EXPECT_FALSE(bed["plate"].contains("primeTower"));
  json b = {{"id", bed["id"]}, {"items", {cube("a", 10, "#FF0000"), cube("b", 60, "#0000FF")}}};
  ok("SaveSets", {{"sets", {{{"groupId", bed["groupId"]}, {"version", 1}, {"beds", {b}}}}}});
  auto got = ok("GetBed", {{"id", bed["id"]}})["bed"];
  ASSERT_TRUE(got["plate"].contains("primeTower")) << got["plate"].dump();
  // x0 is read with a default of 0 for the same reason: a tower at the plate's very edge would
  // have no x0 in the reply.
  EXPECT_GT(got["plate"]["primeTower"]["x1"].get<double>(), got["plate"]["primeTower"].value("x0", 0.0));
  // Two 40 mm squares of the plate's room less the tower's corner.
  EXPECT_NEAR(got["fill"].get<double>(), 0.1, 0.015) << got.dump();
  // Listed the same way.
  auto listed = ok("ListBeds", {{"ids", {bed["id"]}}})["beds"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["fill"], got["fill"]);

  // On any printer: one variant per model, each waiting for its slice.
  auto any = ok("CreateBed", {{"name", "anywhere"}, {"target", {{"any", true}}}})["bed"];
  json a = {{"id", any["id"]}, {"items", {cube("c", 10, "")}}};
  ok("SaveSets", {{"sets", {{{"groupId", any["groupId"]}, {"version", 1}, {"beds", {a}}}}}});
  got = ok("GetBed", {{"id", any["id"]}})["bed"];
  ASSERT_EQ(got["variants"].size(), 2u) << got.dump();
  EXPECT_EQ(got["variants"][0]["model"], "A1 mini");
  EXPECT_EQ(got["variants"][1]["model"], "X1C");
  // Nothing has been sliced in this test, so the bed as a whole reports that it is still slicing.
  EXPECT_EQ(got["sliceState"], "SLICE_STATE_SLICING");
  EXPECT_FALSE(got["plate"].contains("primeTower"));  // one colour
}

}  // namespace
}  // namespace tarvo::server
