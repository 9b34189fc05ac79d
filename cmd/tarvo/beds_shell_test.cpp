// The bed, folder and queue commands of the shell against tarvo serve: a fixed
// workshop written into the store (its times from a clock set in the past), the text
// of each form held to an expected file, --json held to the schema's own JSON, and the
// commands that change beds and folders checked on the server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sstream>

#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/crypto.h"
#include "internal/cli/shell.h"
#include "internal/http/http.h"
#include "internal/layout/layout.h"
#include "internal/server/projectfile_test.h"
#include "internal/store/beds.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace tarvov1connect;

// 2026-03-07 21:05:00 UTC: every time of the fixed workshop.
constexpr int64_t kThen = 1772917500000;

// A fixed workshop: two printers, folders two deep, beds at the top and in folders,
// prints queued, in Later and running, and the versions of one set.
struct Workshop {
  std::map<std::string, std::string> ids;  // name -> id
  std::string gearsGroup;
  // Gears placed and for a model: a Gears brought back by a going back then waits for
  // a worker to slice it anew, where unplaced its slice fails once the slicing pass
  // takes it (two seconds after the change), and its prints are refused.
  bool gearsSliceable = false;

  void seed(const fs::path& data) {
    base::FakeClock clock(kThen);
    testkit::Seed s(data, &clock);
    s.printer("01P00A000000001", "B-2", "X1C");
    s.printer("01P00A000000002", "bird", "X1C");
    s.part("e1", "Parts/gear.stl", "gear.stl");
    auto folder = [&](const std::string& key, const std::string& name, const std::string& parent) {
      auto f = s.st->CreateFolder(s.bg, name, parent.empty() ? "" : ids[parent]);
      ASSERT_TRUE(f) << f.error().text();
      ids[key] = f->id();
    };
    folder("modc", "Module C", "");
    folder("drawc", "Drawers", "modc");
    folder("modd", "Module D", "");
    folder("drawd", "Drawers", "modd");
    folder("modc10", "Module C 10", "");
    folder("modc2", "Module C 2", "");
    ids["gears"] = s.bed("Gears", true);
    if (gearsSliceable) {
      s.exec("UPDATE bed_items SET placed = 1, place_x = 128, place_y = 128 WHERE bed_id = '" + ids["gears"] + "'");
      s.exec(R"(UPDATE beds SET settings = json_set(settings, '$.model', 'X1C', '$.filament', 'Bambu PLA Basic @BBL X1C')
                WHERE id = ')" + ids["gears"] + "'");
    }
    ids["hooks"] = s.bed("Spare hooks", false, ids["drawc"]);
    ids["brkts"] = s.bed("Brackets", true, ids["drawc"]);
    ids["lid"] = s.bed("Lid", false, ids["modd"]);
    for (const char* b : {"gears", "brkts"}) {
      auto made = s.st->Bed(s.bg, ids[b]);
      ASSERT_TRUE(made && made->items_size() == 1);
      ids[std::string(b) == "gears" ? "gpart" : "bpart"] = made->items(0).id();
    }

    // Gears twice in Ready and once in Later.
    auto queue = [&](const std::string& bed, bool later, int count) {
      store::NewJob nj;
      nj.BedID = ids[bed];
      nj.Name = bed == "gears" ? "Gears" : "Brackets";
      nj.Later = later;
      nj.Count = count;
      auto q = s.st->Enqueue(s.bg, nj);
      EXPECT_TRUE(q) << q.error().text();
      return q ? *q : std::vector<v1::Job>{};
    };
    auto ready = queue("gears", false, 2);
    ids["job1"] = ready.at(0).id();
    ids["job2"] = ready.at(1).id();
    ids["job3"] = queue("gears", true, 1).at(0).id();
    // Brackets printed once, and printing again on B-2.
    const std::string done = queue("brkts", false, 1).at(0).id();
    ids["done"] = done;
    ASSERT_TRUE(s.st->StartingJob(s.bg, done, "01P00A000000002", "s-" + ids["brkts"], "Brackets", "plate.3mf", "1", "",
                                  nullptr));
    ASSERT_TRUE(s.st->JobPrinting(s.bg, done, clock.nowMs(), "task-0", "0"));
    clock.advance(30min);
    ASSERT_TRUE(s.st->EndJob(s.bg, done, v1::JOB_STATE_SUCCEEDED, "", "printer"));
    const std::string running = queue("brkts", false, 1).at(0).id();
    ids["run"] = running;
    clock.advance(95min);
    ASSERT_TRUE(s.st->StartingJob(s.bg, running, "01P00A000000001", "s-" + ids["brkts"], "Brackets", "plate.3mf", "1",
                                  "", nullptr));
    ASSERT_TRUE(s.st->JobPrinting(s.bg, running, clock.nowMs(), "task-1", "1"));

    // Two versions of the Gears set, the second going back to the first.
    auto group = s.st->GroupOf(s.bg, ids["gears"]);
    ASSERT_TRUE(group) << group.error().text();
    gearsGroup = *group;
    auto words = [](std::string w) {
      return [w](const v1::BedGroupState*, const v1::BedGroupState&) { return w; };
    };
    ASSERT_TRUE(s.st->RecordVersion(s.bg, gearsGroup, "Ann", 0, words("made the bed with 1 part")));
    clock.advance(26h);
    s.exec("UPDATE beds SET name = 'Gears, 2 of each' WHERE id = '" + ids["gears"] + "'");
    auto second = s.st->RecordVersion(s.bg, gearsGroup, "the agent", 0, words("renamed it"));
    ASSERT_TRUE(second && *second) << "no second version";
  }

  // The text with every id of the workshop as a name of the same width, so that the
  // columns of the expected files stand as printed.
  std::string named(std::string text) const {
    for (int whole = 1; whole >= 0; --whole) {
      for (const auto& [name, id] : ids) {
        std::string token = "{" + name;
        const size_t width = whole ? id.size() : 8;
        if (token.size() + 1 > width) continue;  // names are kept short
        token.append(width - 1 - token.size(), '.');
        token += "}";
        const std::string find = whole ? id : id.substr(0, 8);
        for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + token.size())) {
          text.replace(at, find.size(), token);
        }
      }
    }
    return text;
  }
};

class BedsShell : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  Workshop shop;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;
  std::unique_ptr<cli::Client> c;
  const base::Context bg = base::Context::background();
  fs::path runsIn;  // where the shell runs; empty: the test's folder

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shop.seed(dir / "data"));
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
    app = serve->mint("ann", "app");
    c = cli::clientOf(cli::Connection{serve->url(), app, hop::Via{false, false, serve->url()}}, "bench", "");
  }

  testkit::ProcessResult tarvo(std::vector<std::string> words, std::map<std::string, std::string> env = {}) {
    testkit::ProcessOptions o;
    o.env = std::move(env);
    o.env.emplace("HOME", (dir / "home").string());
    o.env.emplace("TZ", "UTC");
    o.env.emplace("TMPDIR", (dir / "tmp").string());
    if (!o.env.contains("TARVO_SERVER")) {
      o.env["TARVO_SERVER"] = serve->url();
      o.env["TARVO_TOKEN"] = app;
    }
    for (const auto& n : testkit::outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    o.cwd = runsIn.empty() ? dir.path() : runsIn;
    words.insert(words.begin(), testkit::tarvoBin());
    auto r = testkit::runProcess(words, o);
    EXPECT_EQ(r.out.find(app), std::string::npos) << "the token was printed";
    EXPECT_EQ(r.err.find(app), std::string::npos) << "the token was printed";
    return r;
  }
  // The command's output; it must succeed.
  std::string out(const std::vector<std::string>& words) {
    auto r = tarvo(words);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err;
    return r.out;
  }
  // The command's error line; it must fail and print nothing.
  std::string err(const std::vector<std::string>& words) {
    auto r = tarvo(words);
    EXPECT_EQ(r.status, 1) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(r.out, "") << fmt::format("{}", fmt::join(words, " "));
    std::string e = r.err;
    if (e.starts_with("tarvo: ")) e.erase(0, 7);
    if (e.ends_with("\n")) e.pop_back();
    return e;
  }

  v1::Bed bed(const std::string& id) {
    v1::GetBedRequest g;
    g.set_id(id);
    auto r = cli::call(bg, c->bedSvc, &BedServiceClient::GetBed, g);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->bed() : v1::Bed{};
  }
};

class BedsShellGoingBack : public BedsShell {
 protected:
  void SetUp() override {
    shop.gearsSliceable = true;
    BedsShell::SetUp();
  }
};

// The expected text of a form, kept in testdata/beds (TARVO_WRITE_TESTDATA=1 writes it
// anew).
void expectForm(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, testkit::expectedText(fs::path(TARVO_SOURCE_DIR) / "cmd/tarvo/testdata/beds" / name, got)) << name;
}

TEST_F(BedsShell, TheFormsOfAFixedWorkshop) {
  const auto& id = shop.ids;
  expectForm("beds.txt", shop.named(out({"beds"})));
  expectForm("beds-in.txt", shop.named(out({"beds", "--in", "module c/drawers", "--limit", "1"}) +
                                       out({"beds", "--in", "/", "--not-queued"}) + out({"beds", "--in", "Module C 2"})));
  expectForm("bed.txt", shop.named(out({"bed", id.at("brkts").substr(0, 5)})));
  expectForm("folders.txt", shop.named(out({"folders"})));
  expectForm("folder.txt", shop.named(out({"folder", "Module C"}) + out({"folder", "/module d/drawers"})));
  expectForm("queue.txt", shop.named(out({"queue"})));
  expectForm("history.txt", shop.named(out({"bed", id.at("gears"), "history"})));
}

TEST_F(BedsShell, JsonIsTheSchemasOwnJsonOfEachAnswer) {
  TARVO_NEED_PEER();
  const auto& id = shop.ids;
  v1::GetBedRequest getBed;
  getBed.set_id(id.at("brkts"));
  v1::ListBedVersionsRequest versions;
  versions.set_group_id(shop.gearsGroup);
  auto folders = cli::call(bg, c->folderSvc, &FolderServiceClient::ListFolders, v1::ListFoldersRequest{});
  ASSERT_TRUE(folders) << folders.error().text();
  v1::Folder modc;
  for (const auto& f : folders->folders()) {
    if (f.id() == id.at("modc")) modc = f;
  }
  // Each command beside the same question asked here; nothing changes in between.
  std::vector<std::pair<std::vector<std::string>, std::unique_ptr<google::protobuf::Message>>> asked;
  auto ask = [&](std::vector<std::string> words, auto answer) {
    ASSERT_TRUE(answer) << answer.error().text();
    asked.emplace_back(std::move(words), std::make_unique<std::decay_t<decltype(*answer)>>(*answer));
  };
  ask({"beds", "--json"}, cli::call(bg, c->bedSvc, &BedServiceClient::ListBeds, v1::ListBedsRequest{}));
  ask({"bed", id.at("brkts").substr(0, 6), "--json"}, cli::call(bg, c->bedSvc, &BedServiceClient::GetBed, getBed));
  ask({"folders", "--json"}, folders);
  ask({"folder", "Module C", "--json"}, base::Result<v1::Folder>(modc));
  ask({"queue", "--json"}, cli::call(bg, c->queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{}));
  ask({"bed", id.at("gears"), "history", "--json"},
      cli::call(bg, c->bedSvc, &BedServiceClient::ListBedVersions, versions));
  std::vector<std::pair<std::string, std::string>> binary;
  for (const auto& [words, m] : asked) binary.emplace_back(m->GetDescriptor()->full_name(), *wire::encode(*m));
  auto theirs = testkit::peerJson(dir.path(), binary);
  ASSERT_EQ(theirs.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(out(asked[i].first), theirs[i] + "\n") << asked[i].first[0];
}

TEST_F(BedsShell, RefusalsNameWhatIsWrongBeforeAnythingChanges) {
  const std::string gears = shop.ids.at("gears");
  testkit::writeFile(dir / "part.stl", "solid p\nendsolid p\n");
  testkit::writeFile(dir / "plate.gcode.3mf", "PK");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bed"}, "say which bed (or new)"},
      {{"bed", gears, "Copy"}, "no bed command \"Copy\": tarvo help"},
      {{"bed", gears, "back"}, "say which version: tarvo bed BED back N (tarvo bed BED history lists them)"},
      {{"bed", gears, "back", "1", "2"}, "say which version: tarvo bed BED back N (tarvo bed BED history lists them)"},
      {{"bed", gears, "back", "two"}, "\"two\" is not a version number: tarvo bed " + gears.substr(0, 8) + " history lists them"},
      {{"bed", gears, "back", "0"}, "\"0\" is not a version number: tarvo bed " + gears.substr(0, 8) + " history lists them"},
      {{"bed", gears, "back", "-2"}, "\"-2\" is not a version number: tarvo bed " + gears.substr(0, 8) + " history lists them"},
      {{"bed", gears, "set"},
       "say what to change: --name, where it prints (--any, --printer, --model) or how (--process, --filament, --plate, "
       "--supports, --support-angle, --infill, --walls, --brim, --color, --set)"},
      {{"bed", gears, "set", "--any", "--model", "X1C"},
       "--any is any printer: leave out --printer and --model, or leave out --any"},
      // A plate type the slicer does not have would be sliced on another plate.
      {{"bed", gears, "set", "--plate", "nope"},
       "the slicer has no plate type \"nope\": Textured PEI Plate, Cool Plate, Engineering Plate, "
       "High Temp Plate, Supertack Plate"},
      {{"bed", gears, "set", "--plate", " "},
       "--plate takes a plate type (tarvo presets lists them), or own for the printer's own"},
      // Farther out than any plate, a place is said as one off the plate.
      {{"bed", gears, "item", "1", "--at", "-1e308,5"},
       "gear is off the plate: give it another place with --at X,Y, or leave --at out for tarvo to find it room"},
      {{"bed", gears, "slice"}, "say where to save it: tarvo bed BED slice --out FILE"},
      {{"bed", gears, "slice", "--out", "f.3mf", "--model", "P1S"}, "the bed is not sliced for P1S: it is sliced for any"},
      {{"bed", gears, "queue", "--count", "0"}, "--count is at least 1"},
      {{"bed", gears, "queue", "--count", "two"}, "--count takes a number from 1 to 50"},
      {{"bed", gears, "queue", "--before", shop.ids.at("job1"), "--front"},
       "--front and --before are two places in the queue: give one of them"},
      {{"bed", gears, "queue", "--before", shop.ids.at("done")},
       "print " + shop.ids.at("done").substr(0, 8) +
           " (Brackets) is not waiting in the queue: leave out --before, and the prints go last"},
      {{"bed", gears, "queue", "--before", shop.ids.at("job3"), "--ready"},
       "print " + shop.ids.at("job3").substr(0, 8) +
           " (Gears, 2 of each) is in Later: leave out --ready, or name a print in Ready"},
      {{"bed", gears, "move"}, "say where to: tarvo bed BED move FOLDER (/ is the top)"},
      {{"bed", gears, "move", "drawers"},
       "2 folders are named \"drawers\" (Module C/Drawers " + shop.ids.at("drawc").substr(0, 8) + ", Module D/Drawers " +
           shop.ids.at("drawd").substr(0, 8) + "): say a path from the top (/Module C/Drawers) or the start of an id"},
      {{"bed", gears, "add"}, "say which parts to put on the bed: tarvo bed BED add PART..."},
      {{"bed", gears, "add", "part.stl", "--at", "20,35", "--copies", "2"}, "--at puts one part at a place: leave out --copies"},
      {{"bed", gears, "add", "part.stl", "--yaw", "90"}, "--yaw turns a part put at a place: say where with --at X,Y"},
      {{"bed", gears, "add", "part.stl", "--at", "20"}, "--at takes X,Y in mm from the plate's front left, like --at 20,35"},
      {{"bed", gears, "add", "part.stl", "gear", "--at", "20,35"}, "--at puts one part at a place: name one part"},
      {{"bed", "new", "missing.stl"}, "no file missing.stl on this computer, and no part tarvo has is named so"},
      {{"bed", "new", "Sprocket"},
       "\"Sprocket\" is not a file on this computer, an Onshape address or a part tarvo has (tarvo parts lists them)"},
      {{"bed", "new", "part.stl", "--copies", "0"}, "--copies is at least 1"},
      {{"bed", "new", "part.stl", "--uid", "maybe"}, "--uid is on or off"},
      {{"bed", "new", "part.stl", "--part", "JHD"}, "--part names parts of an Onshape address: give the address"},
      {{"bed", "new", "part.stl", "--tag", " "}, "--tag takes a tag: tarvo tags lists those in use"},
      {{"beds", "--queued", "--printed"}, "--queued, --not-queued and --printed are three lists: give one of them"},
      {{"beds", "import"}, "say which project: tarvo beds import FILE.3mf [--in FOLDER]"},
      {{"beds", "import", "missing.3mf"}, "no file missing.3mf on this computer"},
      {{"folder"}, "say which folder (or new)"},
      {{"folder", "new", "Two", "Words"}, "say the folder's name as one word, in quotes when it has spaces"},
      {{"folder", "Module C", "shred"}, "no folder command \"shred\": tarvo help"},
      {{"folder", "Module C", "move"}, "say where to: tarvo folder FOLDER move FOLDER (/ is the top)"},
      {{"folder", "Module C", "queue", "--count", "0"}, "--count is at least 1"},
      {{"queue", "shuffle"}, "no queue command \"shuffle\": tarvo help"},
      {{"queue", "move", shop.ids.at("job3"), "--first", "--last"},
       "say where it goes: --first, --last or --before JOB, and --ready or --later for the part"},
      {{"queue", "move", shop.ids.at("job3"), "--ready", "--later"},
       "--ready and --later are two parts of the queue: give one of them"},
      {{"queue", "move", shop.ids.at("job1"), "--first"}, "Gears is first already"},
      {{"cancel"}, "say which print"},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(err(words), want) << fmt::format("{}", fmt::join(words, " "));

  // A sliced file is refused before anything is sent; nothing above made a bed.
  EXPECT_TRUE(err({"beds", "import", "plate.gcode.3mf"}).starts_with("plate.gcode.3mf is a sliced file")) << serve->log();
  EXPECT_FALSE(cli::hasBlob(*c, bg, base::sha256Hex("PK")));
  auto all = cli::call(bg, c->bedSvc, &BedServiceClient::ListBeds, v1::ListBedsRequest{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->beds_size(), 4);
}

// Every count the shell takes is read whole before anything is sized by it: one too
// large for any number, for the wire's int32 or for what it counts, below its least
// or no number at all is refused at once with its bound, and nothing is printed.
TEST_F(BedsShell, EveryCountIsAnsweredAtOnceWithItsBound) {
  const std::string gears = shop.ids.at("gears");
  testkit::writeFile(dir / "part.stl", "solid p\nendsolid p\n");
  const std::string copies = "--copies is at most 200: a bed holds at most 200 parts";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bed", "new", "part.stl", "--copies", "2147483647"}, copies},
      {{"bed", "new", "part.stl", "--copies", "2147483648"}, copies},
      {{"bed", "new", "part.stl", "--copies", "4294967296"}, copies},
      {{"bed", "new", "part.stl", "--copies", "99999999999"}, copies},
      {{"bed", "new", "part.stl", "--copies", "99999999999999999999"}, copies},
      {{"bed", gears, "add", "part.stl", "--copies", "2147483647"}, copies},
      {{"bed", "new", "part.stl", "--copies", "-5"}, "--copies is at least 1"},
      {{"bed", "new", "part.stl", "--copies", "many"}, "--copies takes a number from 1 to 200"},
      {{"bed", gears, "queue", "--count", "2147483648"},
       "--count is at most 50: the queue takes at most 50 prints at once"},
      {{"folder", "Module C", "queue", "--count", "-1"}, "--count is at least 1"},
      {{"beds", "--limit", "-1"}, "--limit is at least 1"},
      {{"history", "--limit", "4294967296"}, "--limit is at most 500"},
      {{"log", "B-2", "--limit", "1001"}, "--limit is at most 1000"},
      {{"stats", "--days", "99999999999"}, "--days is at most 1000000"},
      {{"bed", gears, "set", "--infill", "4294967297"}, "--infill is at most 100"},
      {{"bed", gears, "set", "--walls", "2147483648"}, "--walls is at most 100"},
      {{"bed", gears, "back", "99999999999"},
       "\"99999999999\" is not a version number: tarvo bed " + gears.substr(0, 8) + " history lists them"},
      {{"tray", "B-2", "4294967296"}, "a slot is 1 to 4 (5 to 8 a second AMS), or ext"},
      {{"jog", "B-2", "X", "1e300"}, "move it at most 100 mm at a time"},
      {{"changer", "B-2", "--plates", "99999999999999999999"}, "--plates is at most 200: a stack holds 0 to 200 plates"},
      {{"changer", "B-2", "--plates", "2147483648"}, "--plates is at most 200: a stack holds 0 to 200 plates"},
      // Refused before the kind it names is put on.
      {{"changer", "B-2", "--kind", "custom", "--plates", "-1"}, "--plates is at least 0"},
      {{"part", "gear", "rederive", "--revision", "99999999999999999999999"},
       "--revision is at most 1: gear.stl has revisions 1 to 1"},
      {{"part", "gear", "rederive", "--revision", "0"}, "--revision is at least 1"},
  };
  for (const auto& [words, want] : cases) EXPECT_EQ(err(words), want) << fmt::format("{}", fmt::join(words, " "));
  EXPECT_NE(out({"changer", "B-2"}).find("B-2 has no plate changer"), std::string::npos) << "a refused count put one on";
  // The listing of beds has no bound: a limit past every bed there is, of any size, lists them all.
  const std::string every = out({"beds"});
  for (const std::string n : {"2147483648", "99999999999", "99999999999999999999"}) {
    EXPECT_EQ(out({"beds", "--limit", n}), every) << n;
  }

  // The server holds a bed's own counts to their bounds too, whoever sends them.
  v1::CreateBedRequest many;
  many.mutable_settings()->set_walls(INT32_MAX);
  auto walls = cli::call(bg, c->bedSvc, &BedServiceClient::CreateBed, many);
  ASSERT_FALSE(walls);
  EXPECT_EQ(walls.error().text(), "a part has 1 to 100 walls");
  many.mutable_settings()->set_walls(0);
  many.mutable_settings()->set_infill_percent(-1);
  auto infill = cli::call(bg, c->bedSvc, &BedServiceClient::CreateBed, many);
  ASSERT_FALSE(infill);
  EXPECT_EQ(infill.error().text(), "infill is 0 to 100 percent");
}

TEST_F(BedsShell, TheBedVerbsChangeTheServer) {
  const std::string gears = shop.ids.at("gears"), g8 = gears.substr(0, 8);
  // Settings, their colour following the filament, and what the server kept.
  std::string set = out({"bed", g8, "set", "--name", "Gears v3", "--filament", "Bambu PLA Basic @BBL X1C", "--color",
                         "blue", "--supports", "tree", "--brim", "5mm", "--set", "top_shell_layers=5", "--support-angle",
                         "45°", "--plate", "Textured PEI Plate", "--walls", "3"});
  set += out({"bed", g8, "set", "--filament", "Bambu PETG HF @BBL X1C"});
  set += out({"bed", g8, "set", "--color", "black"});
  set += out({"bed", g8, "set", "--filament", "Bambu PLA Basic @BBL X1C"});
  set += out({"bed", g8, "set", "--any", "--set", "top_shell_layers="});
  expectForm("set.txt", shop.named(set));
  auto now = bed(gears);
  EXPECT_EQ(now.name(), "Gears v3");
  EXPECT_TRUE(now.target().any());
  // For any printer the server keeps the filament's base name.
  EXPECT_EQ(now.settings().filament(), "Bambu PLA Basic");
  EXPECT_EQ(now.settings().color(), "#000000");
  EXPECT_EQ(now.settings().color_code(), "10101");
  EXPECT_EQ(now.settings().supports(), v1::SUPPORTS_TREE);
  EXPECT_TRUE(now.settings().brim());
  EXPECT_EQ(now.settings().brim_from_mm(), 5);
  EXPECT_EQ(now.settings().walls(), 3);
  EXPECT_EQ(now.settings().plate_type(), "") << "another model's plate type goes with it";
  EXPECT_EQ(now.settings().overrides().size(), 1u);
  EXPECT_EQ(now.settings().overrides().at("support_threshold_angle"), "45");

  // Going back: undo restores the version before, twice; back N to a version and to
  // the one the beds are as already.
  auto versions = [&] {
    v1::ListBedVersionsRequest r;
    r.set_group_id(shop.gearsGroup);
    auto v = cli::call(bg, c->bedSvc, &BedServiceClient::ListBedVersions, r);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : v1::ListBedVersionsResponse{};
  };
  const int32_t last = versions().current();
  ASSERT_EQ(last, 7);  // two seeded, five sets
  std::string undo = out({"bed", g8, "undo"});
  EXPECT_TRUE(undo.starts_with("Went back to version 6 (")) << undo;
  EXPECT_NE(undo.find("); that is version 8 now. The set has 1:\n  " + g8 + "  Gears v3  "), std::string::npos) << undo;
  EXPECT_FALSE(bed(gears).target().any());
  undo = out({"bed", g8, "undo"});
  EXPECT_TRUE(undo.starts_with("Went back to version 5 (")) << undo;
  EXPECT_EQ(bed(gears).settings().color(), "#000000");
  EXPECT_EQ(bed(gears).settings().filament(), "Bambu PETG HF @BBL X1C");
  std::string back = out({"bed", g8, "back", "1"});
  EXPECT_TRUE(back.starts_with("Went back to version 1 (Mar 7, 11:10 pm); that is version 10 now. The set has 1:\n  " +
                               g8 + "  Gears" + std::string(39, ' ') + "  queued #1, #2, later any X1C        0% full  "))
      << back;
  EXPECT_EQ(bed(gears).name(), "Gears");
  EXPECT_EQ(out({"bed", g8, "back", "10"}), "The beds are as version 10 has them already.\n");
  std::string history = out({"bed", g8, "history"});
  // The server names the version gone back to as the one the beds are as.
  EXPECT_NE(history.find("\n   10  "), std::string::npos) << history;
  EXPECT_TRUE(history.ends_with("  Ann         made the bed with 1 part  <- the beds are as this has them\n")) << history;

  // Copy, reslice, delete.
  const std::string brkts = shop.ids.at("brkts");
  std::string copy = out({"bed", brkts, "copy"});
  ASSERT_TRUE(copy.starts_with("A held copy of bed " + brkts.substr(0, 8) + ", in its folder (tarvo bed " +
                               brkts.substr(0, 8) + " queue --group queues it too, with the other beds there):\nBrackets  ("))
      << copy;
  const std::string copied = copy.substr(copy.find("\nBrackets  (") + 12, 12);
  auto made = bed(copied);
  EXPECT_EQ(made.state(), v1::BED_STATE_HELD);
  EXPECT_EQ(made.folder_id(), shop.ids.at("drawc"));
  EXPECT_EQ(made.items_size(), 1);
  EXPECT_TRUE(copy.ends_with("Look at it: tarvo bed " + copied.substr(0, 8) +
                             " --picture FILE (it waits for the slice).\nIt is held: it prints once queued (tarvo bed " +
                             copied.substr(0, 8) + " queue).\n"))
      << copy;
  // A copy of a bed at the top is a set of its own, which the original's --group does not queue.
  const std::string alone = out({"bed", g8, "copy"});
  EXPECT_TRUE(alone.starts_with("A held copy of bed " + g8 + ", at the top beside it:\nGears  (")) << alone;
  EXPECT_EQ(alone.find("--group"), std::string::npos) << alone;
  EXPECT_TRUE(out({"bed", g8, "reslice"}).starts_with("Gears  (" + gears + ")  queued #1, #2, later, for any X1C, "));
  EXPECT_TRUE(bed(gears).stale() || bed(gears).slice_state() != v1::SLICE_STATE_READY);
  EXPECT_EQ(out({"bed", copied, "delete", "--json"}), "{}\n");
  v1::GetBedRequest gone;
  gone.set_id(copied);
  auto deleted = cli::call(bg, c->bedSvc, &BedServiceClient::GetBed, gone);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code(), base::Code::NotFound);
  EXPECT_EQ(err({"bed", brkts, "delete"}), "it is printing; stop the print first") << "a printing bed stays";
}

// A refusal reads as its sentence; under --json the code's name goes before it, for a
// script that tells refusals apart.
TEST_F(BedsShell, ARefusalIsItsSentenceAndUnderJsonItsCode) {
  const std::string brkts = shop.ids.at("brkts");
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string sentence, code;
  };
  const Case cases[] = {
      {{"folder", "new", ".."}, {},
       "\"..\" cannot be a folder's name: folder paths are written with \".\", \"..\" and \"/\", so give a name "
       "without them", "invalid_argument"},
      {{"bed", brkts, "delete"}, {}, "it is printing; stop the print first", "failed_precondition"},
      {{"beds"}, {{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", "not-a-token"}},
       "The tarvo server refused this computer's token (401): that token is not valid", "unauthenticated"},
  };
  for (const auto& k : cases) {
    const std::string said = fmt::format("{}", fmt::join(k.words, " "));
    auto plain = tarvo(k.words, k.env);
    EXPECT_EQ(plain.status, 1) << said;
    EXPECT_EQ(plain.err, "tarvo: " + k.sentence + "\n") << said;
    std::vector<std::string> withJson = k.words;
    withJson.push_back("--json");
    auto json = tarvo(withJson, k.env);
    EXPECT_EQ(json.status, 1) << said;
    EXPECT_EQ(json.out, "") << said;
    EXPECT_EQ(json.err, "tarvo: " + k.code + ": " + k.sentence + "\n") << said;
  }
  EXPECT_EQ(bed(brkts).id(), brkts) << "a printing bed stays";
}

// Going back to a version of a set from before a bed came into it removes the bed and
// cancels its queued prints, as the server's restore does: the answer names both and
// the command lines that bring them back, each print to its part of the queue and its
// place there among another bed's prints, which work when pasted; --json carries the
// same; and the removed bed's whole id still reaches its set.
TEST_F(BedsShellGoingBack, GoingBackThatRemovesABedNamesItAndTheWayBack) {
  const auto& id = shop.ids;
  const std::string gears = id.at("gears"), g8 = gears.substr(0, 8), brkts = id.at("brkts");
  const std::string j1 = id.at("job1").substr(0, 8), j2 = id.at("job2").substr(0, 8), j3 = id.at("job3").substr(0, 8);
  // The waiting prints in order: their ids, and each one's bed and part.
  struct Waiting {
    std::vector<std::string> ids, places;
  };
  auto waiting = [&] {
    Waiting w;
    auto q = cli::call(bg, c->queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
    EXPECT_TRUE(q) << q.error().text();
    for (const auto& j : q->jobs()) {
      if (j.state() != v1::JOB_STATE_QUEUED) continue;
      w.ids.push_back(j.id());
      w.places.push_back(j.bed_id() + (j.later() ? " later" : " ready"));
    }
    return w;
  };
  // Prints of Brackets between and before those of Gears: Ready j1, b1, j2; Later b2, j3.
  out({"bed", brkts, "queue", "--ready"});
  out({"queue", "move", j2, "--last"});
  out({"bed", brkts, "queue"});
  const Waiting was = waiting();
  ASSERT_EQ(was.ids.size(), 5u);
  const std::string b1 = was.ids[1].substr(0, 8), b2 = was.ids[4].substr(0, 8);
  out({"queue", "move", b2, "--first"});
  const Waiting queued = waiting();
  ASSERT_EQ(queued.places, (std::vector<std::string>{gears + " ready", brkts + " ready", gears + " ready",
                                                     brkts + " later", gears + " later"}));

  out({"bed", g8, "move", "Module C 10"});
  out({"bed", g8, "move", "/"});
  const std::string undo = out({"bed", g8, "undo"});
  std::vector<std::string> lines;
  for (std::string_view rest = undo; !rest.empty();) {
    lines.emplace_back(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), lines.back().size() + 1));
  }
  ASSERT_EQ(lines.size(), 7u) << undo;
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(Went back to version 3 \(\d+:\d\d [ap]m\); that is version 5 now\. The set has no beds\.)"))
      << lines[0];
  EXPECT_EQ(lines[1], "Going back removed bed " + g8 + " (Gears, 2 of each) and cancelled its queued prints " + j1 +
                          ", " + j2 + " and " + j3 + ".");
  EXPECT_EQ(lines[2], "To bring it back as version 4 has it: tarvo bed " + gears + " back 4");
  EXPECT_EQ(lines[3], "Its prints stay cancelled; to queue them again where they were once bed " + g8 +
                          " is back, in this order:");
  const std::vector<std::string> requeue = {"tarvo bed " + g8 + " queue --ready --before " + b1,
                                            "tarvo bed " + g8 + " queue --ready", "tarvo bed " + g8 + " queue"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end()),
            (std::vector<std::string>{"  " + requeue[0], "  " + requeue[1], "  " + requeue[2]}));
  v1::GetBedRequest get;
  get.set_id(gears);
  auto gone = cli::call(bg, c->bedSvc, &BedServiceClient::GetBed, get);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), base::Code::NotFound);
  EXPECT_EQ(waiting().places, (std::vector<std::string>{brkts + " ready", brkts + " later"}));

  // Its whole id reaches the set it was in.
  const std::string history = out({"bed", gears, "history"});
  EXPECT_TRUE(history.starts_with("No bed " + gears + " is there now; the versions of its set, newest first (tarvo bed " +
                                  gears + " back N goes to one):\n    5  "))
      << history;
  EXPECT_NE(history.find("went back to version 3\n"), std::string::npos) << history;
  EXPECT_NE(history.find("  <- the beds are as this has them\n    2  "), std::string::npos) << history;

  // The command lines of the answer, pasted in their order, give the queue back as it was.
  auto pasted = [&](const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line.substr(line.find("tarvo ") + 6));
    for (std::string w; in >> w;) words.push_back(w);
    return out(words);
  };
  const std::string back = pasted(lines[2]);
  EXPECT_TRUE(back.starts_with("Went back to version 4 (")) << back;
  EXPECT_NE(back.find("; that is version 6 now. The set has 1:\n  " + g8 + "  Gears, 2 of each  "), std::string::npos)
      << back;
  const v1::Bed again = bed(gears);
  EXPECT_EQ(again.folder_id(), "");
  EXPECT_EQ(again.items_size(), 1);
  const std::string first = pasted(requeue[0]);
  EXPECT_TRUE(first.starts_with("Queued 1 print in Ready, before " + b1 + " (Brackets):\n")) << first;
  for (size_t i = 1; i < requeue.size(); ++i) pasted(requeue[i]);
  const Waiting restored = waiting();
  EXPECT_EQ(restored.places, queued.places);

  // --json: the removed bed, each print it cancelled and the command lines, beside the answer.
  const json undone = json::parse(out({"bed", g8, "undo", "--json"}));
  EXPECT_EQ(undone.value("version", 0), 7) << undone.dump();
  ASSERT_EQ(undone["removed"].size(), 1u) << undone.dump();
  EXPECT_EQ(undone["removed"][0]["bed"].value("id", ""), gears);
  std::vector<std::string> cancelled;
  for (const auto& j : undone["removed"][0]["cancelled"]) cancelled.push_back(j.value("id", ""));
  ASSERT_EQ(restored.ids.size(), 5u);
  EXPECT_EQ(cancelled, (std::vector<std::string>{restored.ids[0], restored.ids[2], restored.ids[4]}));
  std::vector<std::string> commands = {"tarvo bed " + gears + " back 6"};
  commands.insert(commands.end(), requeue.begin(), requeue.end());
  EXPECT_EQ(undone["commands"], json(commands));
}

// A bed that prints stays in its set whatever version its set goes back to: the
// answer says so, whether something else changed or nothing did.
TEST_F(BedsShell, GoingBackSaysABedStayedAsItPrints) {
  const std::string brkts = shop.ids.at("brkts"), b8 = brkts.substr(0, 8), hooks = shop.ids.at("hooks");
  out({"bed", brkts, "move", "/"});
  out({"bed", brkts, "move", "Module C/Drawers"});
  out({"bed", hooks, "set", "--name", "Spare hooks v2"});
  const std::string stays = "Bed " + b8 + " (Brackets) stays, as it is printing: version 2 does not hold it.";
  std::string back = out({"bed", hooks, "back", "2"});
  EXPECT_TRUE(back.starts_with("Went back to version 2 (")) << back;
  EXPECT_NE(back.find("\n" + stays + "\n"), std::string::npos) << back;
  EXPECT_EQ(bed(hooks).name(), "Spare hooks");
  EXPECT_EQ(out({"bed", hooks, "back", "2"}), stays + " Nothing else changed.\n");
  EXPECT_EQ(bed(brkts).folder_id(), shop.ids.at("drawc"));
}

// The way to the server that runs hold() on each MoveJob before passing it on, so
// that another client's change lands between the shell's read of the queue and its
// move, every time, with nothing timed.
class HeldMoves {
 public:
  HeldMoves(std::string server, std::function<void()> hold) : server_(std::move(server)), hold_(std::move(hold)) {
    auto s = http::Server::listen("127.0.0.1:0", [this](http::Request& r, http::ResponseWriter& w) { pass(r, w); });
    EXPECT_TRUE(s) << s.error().text();
    if (s) listener_ = std::move(*s);
  }
  ~HeldMoves() {
    if (listener_) listener_->shutdown();
  }
  std::string url() const { return "http://" + listener_->address(); }
  std::atomic<int> moves = 0;

 private:
  void pass(http::Request& r, http::ResponseWriter& w) {
    auto body = r.readAll(16 << 20);
    if (!body) return w.writeHeader(400);
    if (r.path.ends_with("/MoveJob")) {
      ++moves;
      hold_();
    }
    http::ClientRequest out;
    out.method = r.method;
    out.url = server_ + r.target;
    for (const auto& [k, v] : r.header) {
      if (!http::equalFold(k, "host") && !http::equalFold(k, "content-length")) out.header.add(k, v);
    }
    out.body = std::move(*body);
    auto a = client_.send(r.ctx(), std::move(out));
    if (!a) return w.writeHeader(502);
    for (const auto& [k, v] : (*a)->header) {
      if (!http::equalFold(k, "content-length") && !http::equalFold(k, "transfer-encoding") &&
          !http::equalFold(k, "connection")) {
        w.header().add(k, v);
      }
    }
    auto answer = (*a)->readAll();
    w.writeHeader((*a)->status);
    if (answer) (void)w.write(*answer);
  }

  std::string server_;
  std::function<void()> hold_;
  http::Client client_;
  std::unique_ptr<http::Server> listener_;
};

// --first while another client moves or ends the print that was first: the shell
// says the move is done only with the print first, and else where it stands.
TEST_F(BedsShell, AMoveToTheFrontRacingAnotherClientIsSaidAsDoneOnlyWhenFirst) {
  const auto& id = shop.ids;
  const std::string j1 = id.at("job1"), j2 = id.at("job2"), j3 = id.at("job3");
  auto ready = [&] {
    auto q = cli::call(bg, c->queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
    EXPECT_TRUE(q) << q.error().text();
    std::vector<std::string> order;
    for (const auto& j : q->jobs()) {
      if (!j.later()) order.push_back(j.id());
    }
    return order;
  };
  // What another client does to the first print of Ready while the shell's move is held.
  int left = 0;
  std::function<void(const std::string&)> other;
  HeldMoves held(serve->url(), [&] {
    if (left == 0) return;
    --left;
    other(ready().at(0));
  });
  auto toEnd = [&](const std::string& first) {
    v1::MoveJobRequest m;
    m.set_job_id(first);
    EXPECT_TRUE(cli::call(bg, c->queueSvc, &QueueServiceClient::MoveJob, m));
  };
  auto cancel = [&](const std::string& first) {
    v1::CancelJobRequest m;
    m.set_job_id(first);
    EXPECT_TRUE(cli::call(bg, c->queueSvc, &QueueServiceClient::CancelJob, m));
  };
  const std::map<std::string, std::string> via{{"TARVO_SERVER", held.url()}, {"TARVO_TOKEN", app}};

  // The first print sent to the end once (the move left Gears second of three), then
  // taken off once (the move was refused for a print nobody named): each time the
  // shell moves it again before the print that is first now.
  left = 1;
  other = toEnd;
  auto r = tarvo({"queue", "move", j3, "--first", "--ready"}, via);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Moved Gears into Ready.\nReady (each starts by itself")) << r.out;
  EXPECT_EQ(ready(), (std::vector<std::string>{j3, j2, j1}));
  left = 1;
  other = cancel;
  r = tarvo({"queue", "move", j1, "--first"}, via);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ready(), (std::vector<std::string>{j1, j2}));

  // Moved away at every try: after its few tries the shell says where it stands.
  v1::EnqueueRequest more;
  more.add_bed_ids(id.at("gears"));
  auto queued = cli::call(bg, c->queueSvc, &QueueServiceClient::Enqueue, more);
  ASSERT_TRUE(queued && queued->jobs_size() == 1);
  const std::string j4 = queued->jobs(0).id();
  left = 100;
  other = toEnd;
  held.moves = 0;
  r = tarvo({"queue", "move", j4, "--first", "--ready"}, via);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarvo: moved " + queued->jobs(0).name() +
                       " into Ready, but others kept changing the queue and it stands 2 of 3 there: move it again "
                       "(tarvo queue move " + j4.substr(0, 8) + " --first)\n");
  EXPECT_EQ(ready().at(1), j4);
  EXPECT_EQ(held.moves, 4);
}

TEST_F(BedsShell, ThePrintsOfTheQueueMoveAndEnd) {
  const auto& id = shop.ids;
  const std::string j1 = id.at("job1").substr(0, 8), j2 = id.at("job2").substr(0, 8), j3 = id.at("job3").substr(0, 8);
  auto queue = [&] {
    auto q = cli::call(bg, c->queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
    EXPECT_TRUE(q) << q.error().text();
    std::vector<std::string> order;
    for (const auto& j : q->jobs()) order.push_back(j.id().substr(0, 8) + (j.later() ? " later" : ""));
    return order;
  };
  // Later's print to the front of Ready, then the second Ready print before the first.
  std::string moved = out({"queue", "move", j3, "--first", "--ready"});
  EXPECT_TRUE(moved.starts_with("Moved Gears into Ready.\nReady (each starts by itself")) << moved;
  EXPECT_EQ(queue(), (std::vector<std::string>{j3, j1, j2}));
  EXPECT_EQ(out({"queue", "move", j2, "--before", j1, "--json"}), "{}\n");
  EXPECT_EQ(queue(), (std::vector<std::string>{j3, j2, j1}));
  EXPECT_EQ(out({"queue", "move", j1, "--later"}).substr(0, 24), "Moved Gears into Later.\n");
  EXPECT_EQ(queue(), (std::vector<std::string>{j3, j2, j1 + " later"}));
  EXPECT_EQ(out({"cancel", j2}), "Took Gears off the queue.\n");

  // Queueing a bed: at the front of Ready, two prints.
  const std::string gears = id.at("gears");
  std::string queued = out({"bed", gears, "queue", "--count", "2", "--ready", "--front"});
  auto after = queue();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(queued, "Queued 2 prints in Ready:\n  " + after[0] + "  Gears, 2 of each  (bed " + gears.substr(0, 8) +
                        ", for any X1C)\n  " + after[1] + "  Gears, 2 of each  (bed " + gears.substr(0, 8) +
                        ", for any X1C)\nEach starts by itself once a printer it may print on is free, has its filament "
                        "and a clear plate (tarvo queue shows what it waits for).\n");
  std::string later = out({"bed", gears, "queue"});
  EXPECT_TRUE(later.starts_with("Queued 1 print in Later:\n")) << later;
  EXPECT_TRUE(later.ends_with("or queue the bed with --ready.\n")) << later;

  // The running print marked failed and queued again first.
  const std::string done = id.at("done").substr(0, 8);
  std::string failed = out({"fail", done, "--note", "spaghetti", "--retry"});
  ASSERT_TRUE(failed.starts_with("Marked Brackets failed.\nQueued it again first (")) << failed;
  const std::string retry = failed.substr(failed.find('(') + 1, 8);
  EXPECT_EQ(queue().front(), retry);
  v1::GetJobRequest gj;
  gj.set_id(id.at("done"));
  auto job = cli::call(bg, c->historySvc, &HistoryServiceClient::GetJob, gj);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->job().state(), v1::JOB_STATE_FAILED);
  EXPECT_EQ(job->job().failure(), "spaghetti");
}

// A print that is no longer in the queue is neither cancelled nor moved, and the
// refusal says where it is instead; the queue stays as it was. A retry of a print
// whose bed a going back removed leaves the print marked failed and gives the command
// lines that bring the bed back and queue it, which work when pasted.
TEST_F(BedsShellGoingBack, APrintNoLongerQueuedIsSaidAsItIs) {
  const auto& id = shop.ids;
  const std::string done = id.at("done").substr(0, 8), run = id.at("run").substr(0, 8);
  const std::string j1 = id.at("job1").substr(0, 8), j3 = id.at("job3").substr(0, 8);
  auto order = [&] {
    auto q = cli::call(bg, c->queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
    EXPECT_TRUE(q) << q.error().text();
    std::string ids;
    for (const auto& j : q->jobs()) ids += j.id() + (j.later() ? " later\n" : "\n");
    return ids;
  };
  const std::string before = order();
  const struct {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"cancel", done}, "that print has ended (it succeeded), so there is nothing to cancel"},
      {{"queue", "move", done, "--first"},
       "that print has ended (it succeeded), so there is nothing to move"},
      {{"cancel", run},
       "that print is printing now, so there is nothing to cancel in the queue: stop it on its "
       "printer instead"},
      {{"queue", "move", j1, "--before", done},
       "the print it should go before has ended (it succeeded): name one that waits in Ready"},
      {{"queue", "move", j1, "--before", j3, "--ready"},
       "the print it should go before waits in Later, not in Ready"},
      {{"queue", "move", j1, "--before", j1}, "a print cannot go before itself"},
  };
  for (const auto& cs : cases) EXPECT_EQ(err(cs.words), cs.err);
  EXPECT_EQ(order(), before);

  // The first Gears print printed, written while the server is stopped.
  serve->stop();
  {
    base::FakeClock clock(kThen + 3 * 3600'000);
    auto opened = store::Store::Open((dir / "data").string());
    ASSERT_TRUE(opened) << opened.error().text();
    auto& st = **opened;
    st.SetClock(clock);
    const std::string job = id.at("job1");
    ASSERT_TRUE(st.StartingJob(bg, job, "01P00A000000002", "s-" + id.at("gears"), "Gears", "plate.3mf", "2", "", nullptr));
    ASSERT_TRUE(st.JobPrinting(bg, job, clock.nowMs(), "task-2", "2"));
    clock.advance(30min);
    ASSERT_TRUE(st.EndJob(bg, job, v1::JOB_STATE_SUCCEEDED, "", "printer"));
    ASSERT_TRUE(st.Close());
  }
  serve = std::make_unique<testkit::ServeProcess>(dir.path());
  ASSERT_NE(serve->port(), 0) << serve->log();
  c = cli::clientOf(cli::Connection{serve->url(), app, hop::Via{false, false, serve->url()}}, "bench", "");

  // Going back removes Gears, as in BedsShellGoingBack.GoingBackThatRemovesABedNamesItAndTheWayBack.
  const std::string gears = id.at("gears"), g8 = gears.substr(0, 8);
  out({"bed", g8, "move", "Module C 10"});
  out({"bed", g8, "move", "/"});
  out({"bed", g8, "undo"});
  const std::string refused = err({"fail", j1, "--note", "it warped", "--retry"});
  EXPECT_EQ(refused, "marked Gears failed, but did not queue it again: its bed " + g8 +
                         " was removed; bring it back as version 4 has it (tarvo bed " + gears +
                         " back 4), then queue it (tarvo bed " + g8 + " queue --ready --front)");
  v1::GetJobRequest gj;
  gj.set_id(id.at("job1"));
  auto job = cli::call(bg, c->historySvc, &HistoryServiceClient::GetJob, gj);
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->job().state(), v1::JOB_STATE_FAILED);
  EXPECT_EQ(job->job().failure(), "it warped");

  // The two command lines, pasted.
  std::vector<std::string> lines;
  for (size_t at = refused.find("(tarvo "); at != std::string::npos; at = refused.find("(tarvo ", at + 1)) {
    lines.push_back(refused.substr(at + 7, refused.find(')', at) - at - 7));
  }
  ASSERT_EQ(lines.size(), 2u) << refused;
  auto pasted = [&](const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return out(words);
  };
  EXPECT_TRUE(pasted(lines[0]).starts_with("Went back to version 4 (")) << lines[0];
  EXPECT_EQ(bed(gears).items_size(), 1);
  EXPECT_TRUE(pasted(lines[1]).starts_with("Queued 1 print in Ready:\n")) << lines[1];
  auto q = cli::call(bg, c->queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
  ASSERT_TRUE(q) << q.error().text();
  ASSERT_GT(q->jobs_size(), 0);
  EXPECT_EQ(q->jobs(0).bed_id(), gears) << "queued first";
}

// --help and -h anywhere after a command print its own lines of the usage text, exit 0
// and change nothing; after "--" a word is a word, so a folder may be named "-h". A
// word that is not UTF-8 text is refused by the shell, saying which, and nothing is
// sent. A name that a folder path would read as a place is refused by the server.
TEST_F(BedsShell, HelpNamesAndTextChangeNothingUnlessMeant) {
  const std::string gears = shop.ids.at("gears").substr(0, 8);
  auto folders = [&] {
    auto all = cli::call(bg, c->folderSvc, &FolderServiceClient::ListFolders, v1::ListFoldersRequest{});
    EXPECT_TRUE(all) << all.error().text();
    std::vector<std::string> names;
    if (all) {
      for (const auto& f : all->folders()) names.push_back(f.name());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = folders();
  const std::string title = bed(shop.ids.at("gears")).title();
  struct Help {
    std::vector<std::string> words;
    std::string first;  // the first line of what it prints
  } helps[] = {
      {{"folder", "new", "-h"}, "  tarvo folder new NAME [--in FOLDER]"},
      {{"folder", "new", "Drafts", "--help"}, "  tarvo folder new NAME [--in FOLDER]"},
      {{"folder", "new", "--in", "-h"}, "  tarvo folder new NAME [--in FOLDER]"},
      {{"folder", "Module C", "rename", "-h"}, "  tarvo folder FOLDER rename NAME"},
      {{"bed", gears, "tag", "add", "-h"}, "  tarvo bed BED tag add|remove TAG..."},
      {{"bed", gears, "set", "--name", "x", "--help"}, "  tarvo bed BED set"},
      {{"bed", gears, "delete", "-h"}, "  tarvo bed BED delete"},
      {{"printers", "--help=yes"}, "  tarvo printers  "},
      {{"help", "queue"}, "  tarvo queue  "},
  };
  for (const auto& h : helps) {
    const std::string line = fmt::format("{}", fmt::join(h.words, " "));
    auto r = tarvo(h.words);
    EXPECT_EQ(r.status, 0) << line << ": " << r.err;
    EXPECT_EQ(r.err, "") << line;
    EXPECT_TRUE(r.out.starts_with(h.first)) << line << ": " << r.out;
    EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 60) << line << ": the whole usage";
  }
  EXPECT_EQ(folders(), before);
  EXPECT_EQ(bed(shop.ids.at("gears")).title(), title);
  EXPECT_TRUE(bed(shop.ids.at("gears")).tags().empty());

  const std::string why = " is not UTF-8 text: tarvo takes names and texts as UTF-8 (the terminal may use another "
                          "character set)";
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"folder", "new", "nb9\xff\xfe"}, "the word \"nb9\\xff\\xfe\"" + why},
      {{"bed", gears, "set", "--name", "B\xe9" "d"}, "--name \"B\\xe9d\"" + why},
      {{"bed", gears, "tag", "add", "\xc3("}, "the word \"\\xc3(\"" + why},
      {{"clear", "B-2", "--note", "\xff"}, "--note \"\\xff\"" + why},
      {{"folder", "new", ".."}, "\"..\" cannot be a folder's name: folder paths are written with "
                                "\".\", \"..\" and \"/\", so give a name without them"},
      {{"folder", "new", "."}, "\".\" cannot be a folder's name: folder paths are written with "
                               "\".\", \"..\" and \"/\", so give a name without them"},
      {{"folder", "new", "a/b"}, "\"a/b\" cannot be a folder's name: folder paths are written with "
                                 "\".\", \"..\" and \"/\", so give a name without them"},
      {{"folder", "Module C", "rename", ".."},
       "\"..\" cannot be a folder's name: folder paths are written with \".\", \"..\" and \"/\", "
       "so give a name without them"},
  };
  for (const auto& [words, said] : refused) EXPECT_EQ(err(words), said) << fmt::format("{}", fmt::join(words, " "));
  EXPECT_EQ(folders(), before);
  EXPECT_EQ(bed(shop.ids.at("gears")).title(), title);

  // A name that really is "-h", after "--".
  std::string made = out({"folder", "new", "--", "-h"});
  EXPECT_TRUE(made.starts_with("Made folder -h (")) << made;
  auto now = folders();
  EXPECT_EQ(now.size(), before.size() + 1);
  EXPECT_NE(std::find(now.begin(), now.end(), "-h"), now.end());
}

TEST_F(BedsShell, FoldersAreMadeMovedListedQueuedAndDeleted) {
  const auto& id = shop.ids;
  auto idIn = [](const std::string& text) { return text.substr(text.find('(') + 1, 8); };
  std::string made = out({"folder", "new", "Shelves"});
  const std::string shelves = idIn(made);
  EXPECT_EQ(made, "Made folder Shelves (" + shelves + ") in the top.\n");
  made = out({"folder", "new", "Top", "--in", "shelves"});
  const std::string top = idIn(made);
  EXPECT_EQ(made, "Made folder Top (" + top + ") in Shelves.\n");
  EXPECT_EQ(out({"folder", top, "rename", "Top shelf"}), "Renamed folder " + top + " to Top shelf.\n");
  EXPECT_EQ(out({"folder", "top shelf", "move", "/"}), "Moved folder Top shelf (" + top + ") to the top, with what it holds.\n");
  EXPECT_EQ(out({"folder", "top shelf", "move", "/"}), "Folder " + top + " is in the top already.\n");
  EXPECT_EQ(out({"folder", "Shelves", "move", "Top shelf"}), "Moved folder Shelves (" + shelves + ") to Top shelf, with what it holds.\n");
  std::string into = err({"folder", "Top shelf", "move", "Top shelf/Shelves"});
  EXPECT_FALSE(into.empty());
  // Beds into them, and the tree.
  const std::string gears = id.at("gears").substr(0, 8), copy = out({"bed", id.at("brkts"), "copy"});
  const std::string copied = copy.substr(copy.find("\nBrackets  (") + 12, 8);
  // The seeded part has no place on its plate (nor a mesh to lay it out by): placed now,
  // or a slicing pass may refuse the copy before the folder is queued below.
  auto copyBed = cli::findBed(*c, bg, copied);
  ASSERT_TRUE(copyBed) << copyBed.error().text();
  auto placed = c->lay->Edit(bg, copyBed->id(), "placed", [&](std::vector<v1::Bed>& beds) -> base::Status {
    for (auto& b : beds) {
      if (b.id() != copyBed->id()) continue;
      for (auto& it : *b.mutable_items()) {
        it.mutable_placement()->set_x(128);
        it.mutable_placement()->set_y(128);
      }
    }
    return {};
  });
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(out({"bed", gears, "move", "Top shelf/Shelves"}), "Moved bed " + gears + " to Top shelf/Shelves.\n");
  EXPECT_EQ(out({"bed", gears, "move", "/top shelf/shelves"}), "Bed " + gears + " is in Top shelf/Shelves already.\n");
  EXPECT_EQ(out({"bed", copied, "move", "Top shelf"}), "Moved bed " + copied + " to Top shelf.\n");
  EXPECT_EQ(bed(id.at("gears")).folder_id().substr(0, 8), shelves);
  for (auto [name, word] : {std::pair{"shelf", shelves}, {"top", top}}) {
    auto f = cli::findFolder(*c, bg, word);
    ASSERT_TRUE(f) << f.error().text();
    shop.ids[name] = f->id();
  }
  expectForm("folders-after.txt", shop.named(out({"folders"})));
  std::string shown = out({"folder", "Top shelf"});
  EXPECT_TRUE(shown.starts_with("Top shelf  (" + top)) << shown;
  EXPECT_NE(shown.find("\n  folder  " + shelves + "  Shelves" + std::string(37, ' ') + "  1 bed\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n  bed     " + copied + "  Brackets  "), std::string::npos) << shown;

  // The whole folder queued: the held copy is queued, Gears is left out as queued already.
  std::string queued = out({"folder", "Top shelf", "queue", "--ready"});
  auto q = cli::call(bg, c->queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
  ASSERT_TRUE(q);
  std::vector<std::string> forCopy;
  for (const auto& j : q->jobs()) {
    if (j.bed_id().starts_with(copied)) forCopy.push_back(j.id().substr(0, 8) + (j.later() ? " later" : " ready"));
  }
  ASSERT_EQ(forCopy.size(), 1u) << queued << q->DebugString();
  EXPECT_TRUE(queued.starts_with("Queued 1 print from Top shelf, in name order:\n  " + forCopy[0].substr(0, 8) +
                                 "  Brackets  (bed " + copied + ", for any X1C)\nEach starts by itself"))
      << queued;
  EXPECT_TRUE(queued.ends_with("Left out Gears, 2 of each (bed " + gears + "): it is queued already.\n")) << queued;
  EXPECT_EQ(forCopy[0].substr(9), "ready");

  // Deleted: what it held goes to its parent, the top.
  EXPECT_EQ(out({"folder", "Top shelf", "rm"}),
            "Deleted folder Top shelf (" + top + "). What it held is in the top now; no bed was deleted.\n");
  EXPECT_EQ(bed(id.at("gears")).folder_id().substr(0, 8), shelves);
  std::string tree = out({"folders"});
  EXPECT_NE(tree.find(shelves + "  Shelves"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Top shelf"), std::string::npos) << tree;
}

TEST_F(BedsShell, NewBedsTakePartFilesAndProjectsBecomeBeds) {
  using namespace server::testing::projects;
  testkit::writeFile(dir / "part.stl", stlOf(cube(20)));
  const auto& id = shop.ids;

  // Three copies of a file on a new bed in a folder, laid out in this process.
  std::string made = out({"bed", "new", "part.stl", "--copies", "3", "--name", "Cubes", "--in", "Module D", "--tag",
                          "shelf", "--model", "X1C", "--process", "0.20mm Standard @BBL X1C"});
  ASSERT_TRUE(made.starts_with("Cubes  (")) << made;
  const std::string cubes = made.substr(8, 12);
  auto b = bed(cubes);
  EXPECT_EQ(b.folder_id(), id.at("modd"));
  EXPECT_EQ(std::vector<std::string>(b.tags().begin(), b.tags().end()), std::vector<std::string>{"shelf"});
  EXPECT_EQ(b.settings().process(), "0.20mm Standard @BBL X1C");
  EXPECT_EQ(b.target().model(), "X1C");
  ASSERT_EQ(b.items_size(), 3);
  std::string lines = fmt::format("Cubes  ({})  held, for any X1C, {:.0f}% full\n  parts made (3)\n", cubes, b.fill() * 100);
  for (int i = 0; i < 3; ++i) {
    const auto& it = b.items(i);
    ASSERT_TRUE(it.has_placement()) << it.DebugString();
    EXPECT_EQ(it.name(), "part.stl");
    lines += fmt::format("    {:3}  {}  part.stl rev 1  at X {}, Y {}, yaw {}°  lies as drawn  supports bed  color bed  uid {}",
                         i + 1, it.id().substr(0, 8), base::gfmt(it.placement().x()), base::gfmt(it.placement().y()),
                         base::gfmt(it.placement().yaw_degrees()), it.uid());
    lines += it.derive_state() == v1::DERIVE_STATE_PENDING ? "  (being read)\n" : "\n";
  }
  const std::string c8 = cubes.substr(0, 8);
  lines += "Look at it: tarvo bed " + c8 + " --picture FILE (it waits for the slice).\nIt is held: it prints once queued "
           "(tarvo bed " + c8 + " queue).\n";
  EXPECT_EQ(made, lines);

  // One more, put at a place: only it is listed.
  std::string added = out({"bed", c8, "add", "part.stl", "--at", "30,40", "--yaw", "90"});
  b = bed(cubes);
  ASSERT_EQ(b.items_size(), 4);
  const auto& placed = b.items(3);
  EXPECT_EQ(placed.placement().x(), 30);
  EXPECT_EQ(placed.placement().y(), 40);
  EXPECT_EQ(placed.placement().yaw_degrees(), 90);
  EXPECT_TRUE(added.starts_with(fmt::format("Cubes  ({})  held, for any X1C, {:.0f}% full\n  parts made (1)\n      4  {}  "
                                            "part.stl rev 1  at X 30, Y 40, yaw 90°",
                                            cubes, b.fill() * 100, placed.id().substr(0, 8))))
      << added;

  // An empty bed shows its none line and nothing of what comes next.
  std::string empty = out({"bed", "new", "--name", "Nothing yet"});
  const std::string e8 = empty.substr(empty.find('(') + 1, 8);
  EXPECT_EQ(empty, "Nothing yet  (" + empty.substr(empty.find('(') + 1, 12) + ")  held, for any printer, 0% full\n  parts     none: put some on it with tarvo bed " +
                       e8 + " add PART...\n");
  EXPECT_TRUE(bed(empty.substr(empty.find('(') + 1, 12)).settings().ByteSizeLong() > 0)
      << "the server's defaults for a new bed";

  // A project of three plates becomes a folder of three held beds.
  ProjectFile p;
  p.settings = x1cSettings();
  p.objects = {{"bracket.stl", {Part{}}}, {"hinge", {Part{.mesh = cube(8)}}}, {"lid", {Part{.mesh = cube(14)}}}};
  p.build = {at(0, 10, 20), at(1, 307.2 + 30, 30), at(2, 60, -307.2 + 50)};
  p.plates = {{"Brackets", {0}}, {"", {1}}, {"Spares", {2}}};
  testkit::writeFile(dir / "Workshop.3mf", p.bytes());
  std::string imported = out({"beds", "import", "Workshop.3mf", "--in", "/module d/"});
  ASSERT_TRUE(imported.starts_with("Workshop.3mf has 3 plates: a folder \"Workshop\" holds them, each a plate of it.\nBrackets  ("))
      << imported;
  EXPECT_NE(imported.find("\n  Imported from Workshop.3mf, plate 1.\n"), std::string::npos) << imported;
  EXPECT_TRUE(imported.ends_with(
      "They are held: each prints once queued (tarvo bed BED queue). Look at one: tarvo bed BED --picture FILE.\n"));
  auto workshop = cli::findFolder(*c, bg, "Module D/Workshop");
  ASSERT_TRUE(workshop) << workshop.error().text();
  v1::ListBedsRequest all;
  auto listed = cli::call(bg, c->bedSvc, &BedServiceClient::ListBeds, all);
  ASSERT_TRUE(listed);
  int inWorkshop = 0;
  for (const auto& x : listed->beds()) inWorkshop += x.folder_id() == workshop->id();
  EXPECT_EQ(inWorkshop, 3);

  // One of the 3MF Consortium's own files: one plate of its parts, at the top.
  fs::copy_file(fs::path(TARVO_SOURCE_DIR) / "internal/server/testdata/3mf/cube_gears.3mf", dir / "cube_gears.3mf");
  std::string gears = out({"beds", "import", "cube_gears.3mf"});
  ASSERT_TRUE(gears.starts_with("cube_gears.3mf has one plate.\ncube_gears  (")) << gears;
  const std::string imported1 = gears.substr(gears.find('(') + 1, 12);
  EXPECT_NE(gears.find("\n  parts made (17)\n"), std::string::npos) << gears;
  auto one = bed(imported1);
  EXPECT_EQ(one.items_size(), 17);
  EXPECT_EQ(one.folder_id(), "");
  EXPECT_EQ(one.state(), v1::BED_STATE_HELD);
}

// A part file is the file its path names from where the shell runs, ".." and all, and
// is kept at that file's own place. What cannot be a part's file is said as what it
// is, before anything is sent, and a file the server refuses leaves no part behind.
TEST_F(BedsShell, APartFileIsTheFileItsPathNames) {
  using namespace server::testing::projects;
  testkit::writeFile(dir / "part.stl", stlOf(cube(20)));
  fs::create_directories(dir / "sub/deeper");
  fs::create_directories(dir / "home");
  const std::string home = (dir / "home").string();
  struct Named {
    fs::path at;
    std::string path;
  } named[] = {
      {dir / "sub", "../part.stl"},
      {dir.path(), "sub/../part.stl"},
      {dir / "sub/deeper", "../../sub/./../part.stl"},
      {dir / "sub", home + "/../part.stl"},
      {dir.path(), "./part.stl"},
  };
  for (const auto& n : named) {
    runsIn = n.at;
    auto r = tarvo({"bed", "new", n.path, "--name", "Cube"});
    EXPECT_EQ(r.status, 0) << n.path << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("Cube  (")) << n.path << ": " << r.out;
  }
  runsIn.clear();
  auto parts = cli::call(bg, c->librarySvc, &LibraryServiceClient::ListEntries, v1::ListEntriesRequest{});
  ASSERT_TRUE(parts) << parts.error().text();
  std::vector<std::string> paths;
  for (const auto& e : parts->entries()) {
    if (e.name() == "part.stl") paths.push_back(e.path());
  }
  ASSERT_EQ(paths.size(), 1u) << "one file, one part: " << testing::PrintToString(paths);
  EXPECT_TRUE(paths[0].ends_with((dir.path() / "part.stl").string())) << paths[0];

  // A pipe, a file larger than the server takes (sparse: nothing of it is read) and
  // a file that holds no mesh.
  ASSERT_EQ(::mkfifo((dir / "pipe.stl").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.3mf").c_str(), 0600), 0);
  testkit::writeFile(dir / "big.stl", "");
  fs::resize_file(dir / "big.stl", static_cast<uintmax_t>(3) << 30);
  testkit::writeFile(dir / "garbage.stl", "this is not a mesh at all");
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"bed", "new", "pipe.stl"}, "pipe.stl is not a regular file (a pipe, a device or a socket): give the part's own file"},
      {{"beds", "import", "pipe.3mf"},
       "pipe.3mf is not a regular file (a pipe, a device or a socket): give the part's own file"},
      {{"bed", "new", "big.stl"}, "big.stl is 3.0 GiB: the tarvo server takes a file of at most 2.0 GiB at once"},
      {{"bed", "new", "garbage.stl"}, "the part's mesh does not read: not an STL file"},
  };
  for (const auto& [words, said] : refused) EXPECT_EQ(err(words), said) << words[2];
  auto after = cli::call(bg, c->librarySvc, &LibraryServiceClient::ListEntries, v1::ListEntriesRequest{});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->entries_size(), parts->entries_size()) << "a refused file left a part behind";
}

// Cubes side by side in a grid, one part of about bytes: a file the server takes whole.
std::string gridOfCubes(size_t bytes) {
  using namespace server::testing::projects;
  const mesh::Mesh one = cube(1);
  mesh::Mesh all;
  const size_t cubes = bytes / (one.Triangles.size() * 50);
  for (size_t i = 0; i < cubes; ++i) {
    const auto at = mesh::Vec3{2.0 * static_cast<double>(i % 100), 2.0 * static_cast<double>(i / 100 % 100),
                               2.0 * static_cast<double>(i / 10000)};
    for (const auto& t : one.Translated(at).Triangles) all.Triangles.push_back(t);
  }
  return stlOf(all);
}

// The shell run as tarvo() runs it, and the most memory it held while it ran.
struct Peak {
  int status = -1;
  int64_t bytes = 0;
  std::string err;
};

// A part file goes to the server as it is read from the disk: the shell holds a piece
// of it at a time, never the whole, however large it is.
TEST_F(BedsShell, APartFileIsSentFromTheDiskAPieceAtATime) {
  const std::string stl = gridOfCubes(48 << 20);
  testkit::writeFile(dir / "big.stl", stl);
  fs::create_directories(dir / "home");
  // The peak up to the moment sent() holds (to the end when it never does).
  auto peakOf = [&](std::vector<std::string> words, const std::function<bool()>& sent) {
    std::map<std::string, std::string> set{{"HOME", (dir / "home").string()},
                                           {"TZ", "UTC"},
                                           {"TMPDIR", (dir / "tmp").string()},
                                           {"TARVO_SERVER", serve->url()},
                                           {"TARVO_TOKEN", app}};
    const auto unset = testkit::outside();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v(*e);
      const std::string name = v.substr(0, v.find('='));
      if (!set.contains(name) && std::find(unset.begin(), unset.end(), name) == unset.end()) env.push_back(v);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    words.insert(words.begin(), testkit::tarvoBin());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Peak p;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Its own high-water mark, read while it runs: what it held once stays counted.
    // (The count a wait gives starts from this process's size, which spawned it.)
    int status = 0;
    for (bool frozen = false;;) {
      const std::string st = testkit::readFile(fmt::format("/proc/{}/status", pid));
      int64_t kb = 0;
      if (!frozen && RE2::PartialMatch(st, R"(VmHWM:\s+(\d+) kB)", &kb)) p.bytes = std::max(p.bytes, kb * 1024);
      frozen = frozen || sent();
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      EXPECT_EQ(done, 0);
      if (done != 0) break;
      std::this_thread::sleep_for(1ms);
    }
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    p.err = testkit::readFile(dir / "err");
    return p;
  };
  // What the shell holds for a command that sends no file, and for one that sends it.
  // Up to the moment the server holds the whole file: what the shell does with the
  // bed afterwards (laying its parts out) is no part of the sending.
  auto received = [&] {
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(dir / "blobs", ec)) {
      if (f.is_regular_file(ec) && f.file_size(ec) == stl.size()) return true;
    }
    return false;
  };
  const Peak plain = peakOf({"beds"}, [] { return false; });
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Peak sent = peakOf({"bed", "new", "big.stl", "--name", "Grid"}, received);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(testkit::readFile(dir / "out").starts_with("Grid  (")) << testkit::readFile(dir / "out");
  EXPECT_LT(sent.bytes - plain.bytes, static_cast<int64_t>(stl.size() / 4))
      << "the shell held " << (sent.bytes >> 20) << " MiB by the time the server had a file of " << (stl.size() >> 20) << " MiB ("
      << (plain.bytes >> 20) << " MiB sending none)";
  EXPECT_TRUE(received());
}

TEST_F(BedsShell, APictureWaitsForTheSliceAndGivesUpAfterTwoMinutes) {
  // A copy is sliced anew, and no worker is there to slice it. Its part is given a
  // place, or the server's slicing pass (two seconds after the bed's last change)
  // would refuse the bed; once the pass has asked for its slice it waits for good.
  const std::string copy = out({"bed", shop.ids.at("brkts"), "copy"});
  const std::string copied = copy.substr(copy.find("\nBrackets  (") + 12, 12);
  {
    v1::ListBedVersionsRequest lv;
    lv.set_group_id(bed(copied).group_id());
    auto versions = cli::call(bg, c->bedSvc, &BedServiceClient::ListBedVersions, lv);
    ASSERT_TRUE(versions) << versions.error().text();
    v1::ListBedsRequest lb;
    lb.set_group_id(lv.group_id());
    auto set = cli::call(bg, c->bedSvc, &BedServiceClient::ListBeds, lb);
    ASSERT_TRUE(set) << set.error().text();
    v1::SaveSetsRequest save;
    save.set_what("placed");
    auto* state = save.add_sets();
    state->set_group_id(lv.group_id());
    state->set_version(versions->versions().empty() ? 0 : versions->versions(0).number());
    for (auto b : set->beds()) {
      if (b.id() == copied) {
        b.mutable_items(0)->mutable_placement()->set_x(100);
        b.mutable_items(0)->mutable_placement()->set_y(100);
      }
      *state->add_beds() = std::move(b);
    }
    auto saved = cli::call(bg, c->bedSvc, &BedServiceClient::SaveSets, save);
    ASSERT_TRUE(saved) << saved.error().text();
  }
  ASSERT_TRUE(testkit::eventually([&] {
    v1::GetBedRequest g;
    g.set_id(copied);
    auto got = cli::call(bg, c->bedSvc, &BedServiceClient::GetBed, g);
    return got && !got->bed().stale() && !got->bed().slice_id().empty();
  }));
  std::string shown = out({"bed", copied});
  EXPECT_NE(shown.find("\n  slice     slicing\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("picture"), std::string::npos) << "nothing waited for, no picture" << shown;
  EXPECT_EQ(json::parse(out({"bed", copied, "--json"})).count("picture"), 0u);

  // With --picture it asks again once a second, on the command's clock.
  base::FakeClock clock(kThen);
  auto ctx = base::Context::withClock(bg, clock);
  v1::GetBedRequest g;
  g.set_id(copied);
  auto first = cli::call(bg, c->bedSvc, &BedServiceClient::GetBed, g);
  ASSERT_TRUE(first) << first.error().text();
  std::atomic<bool> waiting = true;
  int ticks = 0;
  std::thread time([&] {
    while (waiting) {
      if (clock.timers() == 0) {
        std::this_thread::yield();
        continue;
      }
      clock.advance(1s);
      ++ticks;
    }
  });
  auto waited = cli::waitSlice(*c, ctx, *first);
  waiting = false;
  time.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "bed " + copied.substr(0, 8) + " is still slicing after 2m0s: ask again in a moment");
  EXPECT_EQ(ticks, 120);

  // A bed that needs no slice is not waited for: an empty one says it has no picture.
  EXPECT_EQ(err({"bed", shop.ids.at("hooks"), "--picture", "p.png"}),
            "bed " + shop.ids.at("hooks").substr(0, 8) + " has no picture yet: empty");
  EXPECT_EQ(err({"bed", shop.ids.at("gears"), "--picture", "p.png"}),
            "bed " + shop.ids.at("gears").substr(0, 8) + " has no picture yet: 30 min, 12 g");
  EXPECT_FALSE(fs::exists(dir / "p.png"));
}

TEST_F(BedsShell, AStoredFileIsSavedWholeOrNotAtAll) {
  const std::string bytes = "solid fetched\nendsolid fetched\n";
  testkit::writeFile(dir / "up" / "fetched.stl", bytes);
  auto up = cli::sendFile(*c, bg, (dir / "up" / "fetched.stl").string());
  ASSERT_TRUE(up) << up.error().text();

  // Over a private file of the same name: replaced whole, readable by others.
  const fs::path to = dir / "down" / "deeper" / "f.stl";
  testkit::writeFile(to, "an older file, longer than the new one by some way");
  ASSERT_EQ(::chmod(to.c_str(), 0600), 0);
  auto n = cli::fetch(*c, bg, up->sha256(), to);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(testkit::readFile(to), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(to.parent_path())) names.push_back(e.path().filename().string());
    return names;
  };
  // Bytes the store no longer has, and bytes that are not the ones asked for.
  const std::string missing(64, 'a');
  auto none = cli::fetch(*c, bg, missing, dir / "down" / "deeper" / "g.stl");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "fetching the file aaaaaaaa: 404 Not Found");
  std::vector<fs::path> stored;
  for (const auto& e : fs::recursive_directory_iterator(dir / "blobs")) {
    if (e.is_regular_file() && e.path().filename().string().find(up->sha256()) != std::string::npos) stored.push_back(e.path());
  }
  ASSERT_EQ(stored.size(), 1u);
  testkit::writeFile(stored[0], "solid changed\nendsolid changed\n");
  auto changed = cli::fetch(*c, bg, up->sha256(), to);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().text().starts_with("the file that came is not the one asked for (sha256 " +
                                                 base::sha256Hex("solid changed\nendsolid changed\n") + ", not " +
                                                 up->sha256() + "): nothing was saved") ||
              changed.error().text().starts_with("fetching the file "))
      << changed.error().text();
  EXPECT_EQ(testkit::readFile(to), bytes);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"f.stl"});
}

}  // namespace
}  // namespace tarvo
