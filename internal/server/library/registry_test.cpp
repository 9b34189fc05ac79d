// The part registry on the server, against the stand-in registry on loopback HTTPS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/registry/registry.h"
#include "internal/server/library/library.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/standins/standin.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;
namespace fs = std::filesystem;

base::Context bg() { return base::Context::background(); }

// A wrong status is reported together with the body, and the test goes on. An empty body reads as
// an empty object, so lookups by the caller still work.
json call(Running& r, const std::string& proc, const json& body, int want = 200) {
  auto a = r.call("POST", "/tarvo.v1.SettingsService/" + proc, r.app, body.dump());
  EXPECT_EQ(a.status, want) << proc << " " << a.body;
  return json::parse(a.body.empty() ? "{}" : a.body);
}

json setRegistry(Running& r, const json& body, int want = 200) { return call(r, "SetRegistry", body, want); }

// Element and version are fixed, so only part and document tell two references apart: importing P7
// twice gives one entry with two revisions.
v1::OnshapeRef ref(const std::string& part, const std::string& document = "d1") {
  v1::OnshapeRef o;
  o.set_document_id(document);
  o.set_element_id("e1");
  o.set_part_id(part);
  o.set_version_id("v1");
  return o;
}

// A revision from Onshape of part (a new entry, or a new revision of the part's).
store::LibraryAdd imported(Running& r, const std::string& part, const std::string& content,
                           std::map<std::string, std::string> fields = {}) {
  // The hash follows the content, so "m7" and "m7 again" are different blobs, while the size is
  // recorded as 10 for both.
  std::string sha = base::sha256Hex(content);
  EXPECT_TRUE(r.st().PutBlob(bg(), store::Blob{sha, 10, "x", 0, "part"}));
  auto add = r.st().ImportOnshape(bg(), ref(part), sha, 10, fields);
  EXPECT_TRUE(add) << add.error().text();
  // A failed import has been reported above; the empty result keeps the test from reading a value
  // that is not there.
  return add.value_or(store::LibraryAdd{});
}

// The parts each question asked about, by their keys.
std::vector<size_t> batches(standins::Standin& reg) {
  std::vector<size_t> out;
  for (const auto& ask : reg.log()) {
    // The trial question of a new address has an empty list of keys and so shows up as 0.
    if (ask["keys"].is_array()) out.push_back(ask["keys"].size());
  }
  return out;
}

// Part and version number are fixed, so two of these answers differ only in mark and message, the
// two things the bed test has to tell apart.
json knownAs(const std::string& mark, const std::string& message = "") {
  return {{"state", "known"},
          {"part", {{"id", "P-1"}, {"name", "Bracket"}}},
          {"version", {{"number", "1"}, {"mark", mark}, {"message", message}}}};
}

class Registry : public ::testing::Test {
 protected:
  json useStandin() {
    return setRegistry(r, {{"url", reg.url() + "/ask"}, {"key", reg.secret()}})["registry"];
  }
  // A failed read gives "?", which cannot pass for the blank of a setting that is not there.
  std::string stored(const std::string& key) { return r.st().GetValue(bg(), key).value_or("?"); }

  // Declared before the server, whose configuration reads its certificate file; members are
  // destroyed in reverse, so it also outlasts the server.
  standins::Standin reg{"registry"};
  Running r{nullptr, [this](Config& c) { c.RegistryCA = reg.caFile(); }};
};

TEST_F(Registry, SettingsAreCheckedKeptAndForgotten) {
  struct Case {
    std::string url;
    std::string refusal;
  } refused[] = {
      {"ftp://registry.example/ask", "a part registry is asked over https"},
      {"https://ann:pw@registry.example/ask", "the key goes in its own field, not in the address"},
      {"registry", "that is not an address"},
  };
  for (const auto& c : refused) {
    // A key goes along with each bad address, so the blank settings below prove that neither of
    // the two was written.
    auto got = setRegistry(r, {{"url", c.url}, {"key", "k"}}, 400);
    EXPECT_EQ(got["code"], "invalid_argument") << c.url;
    EXPECT_EQ(got["message"], c.refusal) << c.url;
  }
  EXPECT_EQ(stored("registry.url"), "") << "a refused address changes nothing";
  EXPECT_EQ(stored("registry.key"), "");
  // A failed precondition goes out as HTTP 400, the same status as a bad argument, so the code is
  // what tells them apart.
  auto none = call(r, "CheckRegistry", json::object(), 400);
  EXPECT_EQ(none["code"], "failed_precondition");
  EXPECT_EQ(none["message"], "no part registry is set");

  auto set = useStandin();
  EXPECT_EQ(set["url"], reg.url() + "/ask");
  EXPECT_EQ(set["hasKey"], true);
  EXPECT_FALSE(set.contains("error")) << set;
  EXPECT_FALSE(set.contains("answeredAt")) << "only a sweep answers";
  auto probe = reg.log();
  ASSERT_EQ(probe.size(), 1u) << "a new address is tried at once";
  // The trial asks about no part, but it does carry the key, which is what makes it a test of
  // both.
  EXPECT_EQ(probe[0]["keys"], json::array());
  EXPECT_EQ(probe[0]["keyed"], true);
  EXPECT_TRUE(probe[0]["agent"].get<std::string>().starts_with("tarvo/")) << probe[0]["agent"];

  // The address alone keeps the key; a blank key removes it.
  EXPECT_EQ(setRegistry(r, {{"url", " " + reg.url() + "/ask "}})["registry"]["hasKey"], true);
  // Entry 1 belongs to the change without a key, whose address also had blanks around it that the
  // reply must not mind.
  EXPECT_EQ(reg.log()[1]["keyed"], true);
  EXPECT_FALSE(setRegistry(r, {{"url", reg.url() + "/ask"}, {"key", "  "}})["registry"].contains("hasKey"));
  EXPECT_EQ(stored("registry.key"), "");
  // With the key removed, the question still goes out, only without the header.
  EXPECT_EQ(reg.log()[2]["authorization"], "");

  // A blank address turns asking off and keeps the key.
  useStandin();
  auto off = setRegistry(r, {{"url", "  "}})["registry"];
  EXPECT_FALSE(off.contains("url"));
  EXPECT_EQ(off["hasKey"], true);
  EXPECT_EQ(call(r, "CheckRegistry", json::object(), 400)["message"], "no part registry is set");

  // An address that does not answer is kept, and says why.
  auto down = setRegistry(r, {{"url", "https://127.0.0.1:1/ask"}})["registry"];
  EXPECT_EQ(down["url"], "https://127.0.0.1:1/ask");
  // The text depends on how the connection fails, so only its presence is checked.
  EXPECT_FALSE(down.value("error", "").empty()) << down;
  // The error must be in the settings read later too, not only in the reply to the change.
  EXPECT_EQ(call(r, "GetSettings", json::object())["registry"], down);
}

TEST_F(Registry, AServerOfAnAccountTakesOnlyHttpsToTheInternet) {
  // An account id makes the client and the address check use the stricter rule. The fixture's own
  // server has none, which is why the other tests can use a registry on loopback.
  Running account{nullptr, [this](Config& c) {
                    c.AccountID = "acct";
                    c.RegistryCA = reg.caFile();
                  }};
  auto& lib = account.srv->library();
  // Called without HTTP, so the code and text of the error are seen as the library gives them.
  auto plain = lib.setRegistry(bg(), "http://192.168.1.20/ask", std::nullopt);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(plain.error().text(), "a part registry is asked over https");
  // The stand-in is on loopback: refused when dialled, and kept as the error.
  auto set = lib.setRegistry(bg(), reg.url() + "/ask", std::string(reg.secret()));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->error(), "a part registry is on the internet, not on this network");
  EXPECT_TRUE(reg.log().empty());
}

// Looks for the key in each place it could leak to: the settings reply, the files in the data
// folder and the log lines. Then it shows that a changed stored value yields no key.
TEST_F(Registry, TheKeyIsKeptSealedAndNeverShown) {
  const std::string key = "rk-5c1e7d0a9b3f";
  setRegistry(r, {{"url", reg.url() + "/ask"}, {"key", key}});
  EXPECT_EQ(reg.log()[0]["authorization"], "Bearer " + key);
  auto settings = call(r, "GetSettings", json::object());
  EXPECT_EQ(settings["registry"]["hasKey"], true);
  // The whole reply is searched, not just its registry part.
  EXPECT_EQ(settings.dump().find(key), std::string::npos);

  // Neither the database (nor its journal) nor the log holds it.
  fs::path sealFile;
  for (const auto& f : fs::directory_iterator(r.dir / "data")) {
    // This file holds the sealing key and is left out of the search; its permissions are checked
    // below.
    if (f.path().filename() == "registry-key.seal") {
      sealFile = f.path();
      continue;
    }
    auto bytes = base::readFile(f.path());
    ASSERT_TRUE(bytes) << f.path();
    EXPECT_EQ(bytes->find(key), std::string::npos) << f.path();
  }
  ASSERT_FALSE(sealFile.empty()) << "the sealing key is beside the database";
  struct stat st {};
  ASSERT_EQ(::stat(sealFile.c_str(), &st), 0);
  // The mask leaves only the permission bits, so the file type in st_mode does not count: reading
  // and writing for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The lock ends with this block, before the altered key below makes registryClient log a
    // warning.
    std::lock_guard<std::mutex> g(r.linesMu);
    for (const auto& l : r.lines) EXPECT_EQ(l.find(key), std::string::npos) << l;
  }

  // Read back for the header only, and not at all once changed at rest.
  auto client = r.srv->library().registryClient(bg());
  ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->Key, key);
  std::string kept = stored("registry.key");
  // One character is swapped for another of the base64 alphabet, "A" for "B" or anything else for
  // "A". The value therefore still decodes, and it is the sealer that has to refuse it.
  kept[kept.size() / 2] = kept[kept.size() / 2] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(r.st().PutValue(bg(), "registry.key", kept));
  client = r.srv->library().registryClient(bg());
  // The client is still made, with a blank key in place of an error.
  ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->Key, "");
}

TEST_F(Registry, SweepsAskInBatchesOfFiveHundredAndKeepWhatCameBeforeAFailure) {
  std::vector<std::string> revisions;
  // Each revision has its own part and content, so 1200 of them make questions of 500, 500 and
  // 200.
  for (int i = 0; i < 1200; ++i) revisions.push_back(imported(r, fmt::format("P{}", i), fmt::format("m{}", i)).Revision.id());
  ASSERT_TRUE(r.st().PutBlob(bg(), store::Blob{base::sha256Hex("plain"), 10, "x", 0, "part"}));
  // An upload has no Onshape reference and must not turn up in any question.
  auto upload = r.st().AddUpload(bg(), "plain.stl", base::sha256Hex("plain"), 10, "", "");
  ASSERT_TRUE(upload) << upload.error().text();
  reg.control("POST", "answers", {{"parts", {{"*", knownAs("B1")}}}});
  useStandin();
  reg.control("POST", "mode", {{"mode", "500"}, {"after", 3}});  // the probe and two questions

  // Whatever ends a check early comes back as unavailable, which is HTTP 503.
  auto failed = call(r, "CheckRegistry", json::object(), 503);
  EXPECT_EQ(failed["code"], "unavailable");
  EXPECT_TRUE(failed["message"].get<std::string>().starts_with("the part registry answered 500: the registry broke"))
      << failed;
  // The last 200 were asked about as well; it is their answer that failed.
  EXPECT_EQ(batches(reg), (std::vector<size_t>{0, 500, 500, 200}));
  auto kept = [&] {
    int n = 0;
    // The comparison adds 1 for each revision whose stored state is known.
    for (const auto& id : revisions) n += r.st().Revision(bg(), id)->registration().state() == v1::REGISTRY_STATE_KNOWN;
    return n;
  };
  // The two batches answered before the failure, 500 each, were stored as they came.
  EXPECT_EQ(kept(), 1000);
  auto after = call(r, "GetSettings", json::object())["registry"];
  EXPECT_EQ(after["error"], failed["message"]);
  // Two good answers do not make an answered sweep: only one that ends without an error sets the
  // time.
  EXPECT_FALSE(after.contains("answeredAt"));

  reg.control("POST", "mode", {{"mode", "ok"}});
  auto ok = call(r, "CheckRegistry", json::object());
  // The 1000 already known are asked about again, so both counts are those of a full sweep.
  EXPECT_EQ(ok["asked"], 1200);
  EXPECT_EQ(ok["known"], 1200);
  EXPECT_FALSE(ok["registry"].contains("error"));
  // A 64-bit number travels as a string in protobuf's JSON, hence the conversion.
  EXPECT_GT(std::stoll(ok["registry"]["answeredAt"].get<std::string>()), 0);
  EXPECT_EQ(kept(), 1200);
  auto log = reg.log();
  // The log still holds the questions of both sweeps, so this covers the failed one too.
  for (const auto& ask : log) {
    for (const auto& k : ask["keys"]) EXPECT_NE(k, upload->Revision.id()) << "a revision not from Onshape";
  }

  // One entry: all its revisions from Onshape, and none of an uploaded entry's.
  imported(r, "P7", "m7 again");
  // Revision 7 belongs to part P7, whose entry now has two revisions, "m7" and "m7 again".
  EXPECT_EQ(call(r, "CheckRegistry", {{"entryId", r.st().EntryIDOfRevision(bg(), revisions[7]).value()}})["asked"], 2);
  auto plain = call(r, "CheckRegistry", {{"entryId", upload->Entry.id()}});
  // A count of zero is left out of the JSON, so a missing field means that nothing was asked.
  EXPECT_FALSE(plain.contains("asked")) << plain;
}

TEST_F(Registry, AChangedMarkSlicesTheBedsStillToPrintAgain) {
  // The area does not read as a number, which the check of the measures at the end relies on.
  auto part = imported(r, "P1", "m1", {{"onshape_volume", "1250.5"}, {"onshape_area", "x"}});
  store::NewBed nb;
  nb.Name = "brackets";
  store::NewBedItem it;
  it.EntryID = part.Entry.id();
  it.RevisionID = part.Revision.id();
  nb.Items = {it};
  auto bed = r.st().CreateBed(bg(), nb);
  ASSERT_TRUE(bed) << bed.error().text();
  // Run before each step, so a stale bed can only come from that step. Without it the mark of the
  // first answer would still be there when the second expects none.
  auto fresh = [&] {  // as a slicing pass leaves it
    auto b = r.st().Bed(bg(), *bed);
    ASSERT_TRUE(r.st().SetBedSlice(bg(), *bed, "s1", b->updated_at()));
  };
  fresh();
  useStandin();
  // Subscribed after the import, the bed and the settings were made, so that none of their events
  // are taken for a step's.
  auto sub = r.srv->hub().subscribe();
  auto changes = [&] {
    std::vector<std::string> out;
    // Taking without waiting is enough, because the check publishes before its reply goes out. It
    // also empties the queue, so the next step sees only its own events.
    while (auto e = sub->tryPop()) {
      if ((*e)->has_change()) out.push_back(fmt::format("{} {}", v1::Topic_Name((*e)->change().topic()), (*e)->change().id()));
    }
    return out;
  };
  // The entry comes before the bed, the order in which keepRegistrations publishes them.
  std::vector<std::string> both{"TOPIC_LIBRARY " + part.Entry.id(), "TOPIC_BEDS " + *bed};
  struct Step {
    json answer;
    bool stale;
    std::vector<std::string> published;
  } steps[] = {
      {knownAs("B1", "first"), true, both},
      {knownAs("B1", "first"), false, {}},         // the same answer: nothing written, nothing told
      {knownAs("B1", "thicker wall"), false, both},  // only the message: told, not sliced again
      {knownAs("B2", "thicker wall"), true, both},
  };
  // The order matters, as each answer is compared with the one stored by the step before it.
  for (size_t i = 0; i < std::size(steps); ++i) {
    reg.control("POST", "answers", {{"parts", {{"P1", steps[i].answer}}}});
    // Known counts answers and not changes, so it is 1 even in the step where nothing is written.
    EXPECT_EQ(call(r, "CheckRegistry", json::object())["known"], 1) << i;
    EXPECT_EQ(r.st().Bed(bg(), *bed)->stale(), steps[i].stale) << i;
    EXPECT_EQ(changes(), steps[i].published) << i;
    fresh();
  }
  // The recorded measures go with the question only when both read.
  EXPECT_FALSE(reg.log().back()["parts"][0].contains("measure"));
  EXPECT_EQ(r.st().Revision(bg(), part.Revision.id())->registration().version_message(), "thicker wall");
}

TEST_F(Registry, AnImportAndAListingAreAskedAsTheyHappen) {
  auto& lib = r.srv->library();
  auto part = imported(r, "P1", "m1", {{"onshape_volume", "1250.5"}, {"onshape_area", "900"}});
  v1::Revision rev = part.Revision;
  lib.registerRevision(bg(), rev);
  EXPECT_FALSE(rev.has_registration()) << "no registry set: nothing asked";

  // The filters come out of order and with "early" twice, of which the first, at position 1 and
  // with a label, must win. The two at position 5 must keep their order.
  reg.control("POST", "answers", {{"parts", {{"P1", knownAs("B1")}}},
                                  {"filters",
                                   {{{"key", "late"}, {"position", 5}},
                                    {{"key", "early"}, {"label", "Early"}, {"position", 1}},
                                    {{"key", "also-late"}, {"position", 5}},
                                    {{"key", "early"}, {"position", 0}}}}});
  useStandin();
  lib.registerRevision(bg(), rev);
  EXPECT_EQ(rev.registration().version_mark(), "B1");
  EXPECT_EQ(r.st().Revision(bg(), rev.id())->registration().version_mark(), "B1") << "kept";
  // Both measures read as numbers here, so this time they go with the question.
  EXPECT_EQ(reg.log().back()["parts"][0]["measure"], json({{"volume", 1250.5}, {"area", 900}}));

  v1::ListPartsResponse listing;
  // The rows differ in what decides about the branch: the first is of the listed document with no
  // microversion, the second has one, and the third is of another document.
  auto add = [&](const std::string& document, const std::string& partId, const std::string& microversion) {
    auto* p = listing.add_parts();
    p->set_document_id(document);
    p->set_element_id("e1");
    p->set_part_id(partId);
    p->set_microversion(microversion);
  };
  add("d1", "P1", "");
  add("d1", "P2", "m5");
  add("d9", "P1", "");
  v1::OnshapeBranch branch;
  branch.set_kind(v1::BRANCH_KIND_WORKSPACE);
  branch.set_id("w1");
  auto filters = lib.markRegistered(bg(), "d1", &branch, *listing.mutable_parts());
  std::vector<std::string> keys;
  for (const auto& f : filters) keys.push_back(f.key() + ":" + f.label());
  // A filter sent without a label has its key as the label, so "late" reads "late:late".
  EXPECT_EQ(keys, (std::vector<std::string>{"early:Early", "late:late", "also-late:also-late"}));
  auto asked = reg.log().back()["parts"];
  ASSERT_EQ(asked.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& p : asked) {
    seen.push_back(fmt::format("{} {} {} {}", p["key"].get<std::string>(), p["onshape"]["version_id"].get<std::string>(),
                               p["onshape"]["workspace_id"].get<std::string>(), p.contains("measure")));
  }
  // Each line is key, version, workspace and whether a measure went along. Only part 0 takes the
  // workspace w1 from the branch; blank ids leave the double spaces.
  EXPECT_EQ(seen, (std::vector<std::string>{"0  w1 false", "1   false", "2   false"}));
  EXPECT_EQ(listing.parts(0).registration().version_mark(), "B1");
  EXPECT_EQ(listing.parts(2).registration().version_mark(), "B1");
  EXPECT_FALSE(listing.parts(1).has_registration());

  branch.set_kind(v1::BRANCH_KIND_VERSION);
  branch.set_id("v7");
  (void)lib.markRegistered(bg(), "d1", &branch, *listing.mutable_parts());  // the filters were read above
  // The same row now carries the branch's id as a version, since the kind of the branch chooses
  // the field.
  EXPECT_EQ(reg.log().back()["parts"][0]["onshape"]["version_id"], "v7");

  // A registry that fails leaves the import and the listing as they were.
  reg.control("POST", "mode", {{"mode", "500"}});
  // The import itself does not ask, so it succeeds although the registry is failing.
  v1::Revision again = imported(r, "P3", "m3").Revision;
  lib.registerRevision(bg(), again);
  EXPECT_FALSE(again.has_registration());
  v1::ListPartsResponse other;
  *other.add_parts() = listing.parts(1);
  // A listing without a branch is allowed; the parts then go with only the ids they have.
  EXPECT_TRUE(lib.markRegistered(bg(), "d1", nullptr, *other.mutable_parts()).empty());
  EXPECT_FALSE(other.parts(0).has_registration());
  std::lock_guard<std::mutex> g(r.linesMu);
  auto logged = [&](const std::string& what) {
    return std::any_of(r.lines.begin(), r.lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
  };
  // The failures returned nothing to the caller, so the log is where they can be seen.
  EXPECT_TRUE(logged("msg=\"registry: asking about a part that came in\""));
  EXPECT_TRUE(logged("msg=\"registry: asking about listed parts\""));
}

// The main loop's sweeps, on the server's clock.
class Sweeps : public ::testing::Test {
 protected:
  standins::Standin reg{"registry"};
  base::FakeClock clock{1'800'000'000'000};
  base::FakeExecutor ex{clock};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &ex;
              c.RegistryCA = reg.caFile();
            }};
};

// Time moves only when the test moves it, and the sweeps started by watchRegistry are run to their
// end by runUntilIdle, so each count below is exact.
TEST_F(Sweeps, TheLoopAsksEveryThreeMinutesOneSweepAtATime) {
  auto& lib = r.srv->library();
  // This pass finds no address but still counts as the last sweep. The one after setRegistry can
  // run at once only because the change resets that time.
  lib.watchRegistry(bg());
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_TRUE(reg.log().empty()) << "no registry set";

  std::string sha = base::sha256Hex("m1");
  ASSERT_TRUE(r.st().PutBlob(bg(), store::Blob{sha, 10, "x", 0, "part"}));
  ASSERT_TRUE(r.st().ImportOnshape(bg(), ref("P1"), sha, 10, {}));
  reg.control("POST", "answers", {{"parts", {{"*", knownAs("B1")}}}});
  ASSERT_TRUE(lib.setRegistry(bg(), reg.url() + "/ask", std::string(reg.secret())));  // the probe: one question
  // Leaves out the trial question. The size is unsigned, so this must not be used before the
  // address is set.
  auto asks = [&] { return reg.log().size() - 1; };

  lib.watchRegistry(bg());  // setting the address forgot the last sweep
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(asks(), 1u);
  // The fake clock stood still during the sweep, so the time of the answer is exactly now.
  EXPECT_EQ(lib.registrySettings(bg())->answered_at(), clock.nowMs());

  // The advances add up: 0 and 179 seconds after the first sweep are too early, one second more
  // makes 180 and starts the second, and another 180 the third. The counts are totals.
  struct Step {
    std::chrono::seconds advance;
    size_t asks;
  } steps[] = {{std::chrono::seconds(0), 1}, {std::chrono::seconds(179), 1}, {std::chrono::seconds(1), 2},
               {std::chrono::seconds(180), 3}};
  for (const auto& s : steps) {
    ASSERT_TRUE(ex.advance(s.advance));
    lib.watchRegistry(bg());
    ASSERT_TRUE(ex.runUntilIdle());
    EXPECT_EQ(asks(), s.asks) << s.advance.count();
  }

  // A sweep that runs holds the next one off, however long it takes.
  reg.control("POST", "mode", {{"mode", "slow"}, {"seconds", 1}});
  // Nothing is run to its end between the two passes. The second finds three minutes gone by, yet
  // starts nothing because the first sweep still holds its flag or count.
  clock.advance(std::chrono::seconds(180));
  lib.watchRegistry(bg());
  clock.advance(std::chrono::seconds(180));
  lib.watchRegistry(bg());
  ASSERT_TRUE(ex.runUntilIdle());
  // Three from the steps above and one from here; a second sweep would have made it 5.
  EXPECT_EQ(asks(), 4u);
}

// A registry that refused the server stays refused in the settings: a sweep with
// nothing to ask clears no error and answers nothing.
TEST_F(Sweeps, ASweepWithNothingToAskKeepsTheLastError) {
  auto& lib = r.srv->library();
  auto settings = [&] { return call(r, "GetSettings", json::object())["registry"]; };
  ASSERT_TRUE(lib.setRegistry(bg(), reg.url() + "/ask", std::string("not the key")));
  const json refused = settings();
  ASSERT_TRUE(refused.value("error", "").starts_with("the part registry answered 401")) << refused;

  lib.watchRegistry(bg());  // no revision is in use: nothing to ask
  ASSERT_TRUE(ex.runUntilIdle());
  EXPECT_EQ(reg.log().size(), 1u) << "only the probe was asked";
  // The sweep ended without an error, but with nothing asked endSweep neither clears the text nor
  // sets a time, so the settings must be the same in every field.
  EXPECT_EQ(settings(), refused);
}

}  // namespace
}  // namespace tarvo::server
