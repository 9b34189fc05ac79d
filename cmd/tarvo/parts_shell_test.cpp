// The parts commands against tarvo serve, the app's Onshape agent and the Onshape
// stand-in: a part taken from a workspace, put on beds, changed in Onshape, checked
// and brought in from the shell, and the two Onshape settings of updates. The exact
// text forms are held on fixed answers in internal/cli; here each command asks the
// real server and its words follow what the server did.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/tarvo/onshape_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/cli/shell.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class PartsShell : public testkit::OnshapeServed {
 protected:
  const onshapestub::Document& brackets = app.world().doc("Brackets");

  // Beds are made only for what a printer can print: one printer and the presets.
  void SetUp() override {
    {
      testkit::Seed s(dir / "data");
      s.printer("01P00A000000001", "B-2", "X1C");
    }
    OnshapeServed::SetUp();
  }
  // The Block grows by 0.00001 mm with each state of its document, and a part's file
  // keeps 0.0001 mm: ten states make a file of its own, not only a new measure.
  void grow() {
    for (int i = 0; i < 10; ++i) app.bump(brackets.id);
  }

  testkit::ProcessResult run(const std::vector<std::string>& words) {
    testkit::ProcessOptions o;
    o.env = {{"HOME", (dir / "home").string()}, {"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", viewer}, {"TZ", "UTC"}};
    for (const auto& n : testkit::outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), words.begin(), words.end());
    return testkit::runProcess(argv, o);
  }
  std::string ok(const std::vector<std::string>& words) {
    auto r = run(words);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err << logs();
    return r.out;
  }
  json library(const std::string& method, const json& body) {
    auto [code, got] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.LibraryService/" + method, body);
    EXPECT_EQ(code, 200) << method << ": " << got.dump();
    return got;
  }
};

// The lines of a text that match a pattern, each whole.
std::vector<std::string> linesLike(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (RE2::FullMatch(line, pattern)) out.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

TEST_F(PartsShell, APartChangedInOnshapeIsCheckedAndBroughtInWithItsBeds) {
  // A worker reads what comes into the library, so that the part can go on beds.
  auto worker = slicingWorker(serve->mint("shop", "agent"));
  std::mutex mu;
  int libraryChanges = 0;
  testkit::Watcher watch(serve->url(), viewer, [&](const v1::WatchResponse& m) {
    if (!m.has_change() || m.change().topic() != v1::TOPIC_LIBRARY) return;
    std::lock_guard g(mu);
    libraryChanges++;
  });

  // The Block of the Brackets studio: its height is what a new state of the document changes.
  const json branch{{"kind", "BRANCH_KIND_WORKSPACE"}, {"id", brackets.workspaceId}, {"name", brackets.workspaceName}};
  const auto& studio = brackets.elements.at(0);
  auto [listed, parts] = onshapeCall("ListParts", {{"documentId", brackets.id},
                                                   {"branch", branch},
                                                   {"elementId", studio.id},
                                                   {"elementType", "ELEMENT_TYPE_PART_STUDIO"}});
  ASSERT_EQ(listed, 200) << parts.dump() << logs();
  json block;
  for (const auto& p : parts["parts"]) {
    if (p.value("name", "") == "Block") block = p;
  }
  ASSERT_FALSE(block.is_null()) << parts.dump();
  auto [imported, got] = onshapeCall(
      "ImportParts", {{"documentId", brackets.id}, {"branch", branch}, {"parts", json::array({block})}});
  ASSERT_EQ(imported, 200) << got.dump() << logs();
  ASSERT_FALSE(got["results"][0].contains("error")) << got.dump();
  const std::string id = got["results"][0]["entry"]["id"];
  const std::string shortId = id.substr(0, 8);
  auto entry = [&] { return library("GetEntry", {{"id", id}})["entry"]; };
  ASSERT_TRUE(testkit::eventually(
      [&] {
        std::lock_guard g(mu);
        return libraryChanges > 0 && entry()["latest"].value("deriveState", "") == "DERIVE_STATE_DONE";
      },
      60s))
      << entry().dump() << logs() << "\n--- worker\n" << testkit::readFile(dir / "worker.log");
  const std::string name = entry()["name"], path = entry()["path"];

  // On two beds, one with two copies.
  ok({"bed", "new", name, "--name", "Jigs"});
  ok({"bed", "new", name, "--name", "Spares", "--copies", "2"});

  // Never checked: showing it checks it first.
  std::string shown = ok({"part", shortId});
  EXPECT_NE(shown.find(fmt::format("{}  ({})\n  path      {}\n", name, id, path)), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n  onshape   Brackets / Parts / Block, Main\n"
                       "  update    up to date with Onshape, checked just now\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(linesLike(shown, R"(   [ *] [0-9a-f]{8}  (Jigs|Spares)  \(held\)  changed .+, never printed, .*)").size(), 2u)
      << shown;
  EXPECT_EQ(linesLike(shown, R"(   [ *] [0-9a-f]{8}  Spares  \(held\)  .*, 2 copies, revision 1)").size(), 1u) << shown;

  // Onshape changes it.
  grow();
  const std::string checked = ok({"parts", "check"});
  EXPECT_EQ(linesLike(checked, fmt::format(R"({}  {}  changed in Onshape .+, checked just now)", shortId,
                                           RE2::QuoteMeta(cli::pad(path, 48))))
                .size(),
            1u)
      << checked;
  EXPECT_TRUE(checked.ends_with("Checked 1 part against Onshape: 1 changed, 0 gone.\n"
                                "Bring one in with tarvo part PART update [--beds all|none|BED,...].\n"))
      << checked;
  auto asJson = json::parse(ok({"parts", "check", name, "--json"}));
  ASSERT_EQ(asJson["entries"].size(), 1u) << asJson.dump();
  EXPECT_EQ(asJson["entries"][0]["id"], id);
  EXPECT_EQ(asJson["entries"][0]["update"].value("changed", false), true) << asJson.dump();

  const std::string updates = ok({"parts", "--updates"});
  EXPECT_EQ(linesLike(updates, fmt::format(R"({}  .*  rev 1  .*  changed in Onshape .+)", shortId)).size(), 1u)
      << updates;

  // Its page says so, and marks both beds as worth moving.
  shown = ok({"part", name});
  EXPECT_NE(shown.find(fmt::format("\n            tarvo part {} update [--beds all|none|BED,...] brings it in; the "
                                   "beds it names move onto it\n",
                                   shortId)),
            std::string::npos)
      << shown;
  EXPECT_EQ(linesLike(shown, R"(  update    changed in Onshape .+, checked just now)").size(), 1u) << shown;
  EXPECT_EQ(linesLike(shown, R"(   \* [0-9a-f]{8}  (Jigs|Spares)  .*revision 1)").size(), 2u) << shown;

  // Brought in with every bed: both move onto revision 2.
  const std::string brought = ok({"part", shortId, "update", "--beds", "all"});
  EXPECT_TRUE(RE2::FullMatch(brought, fmt::format("Brought in revision 2 of {}\\.\n"
                                                  "Moved 2 beds onto it: (Jigs, Spares|Spares, Jigs)\\.\n",
                                                  RE2::QuoteMeta(name))))
      << brought << logs();
  shown = ok({"part", shortId});
  EXPECT_NE(shown.find("\n  update    up to date with Onshape, checked just now\n"), std::string::npos) << shown;
  EXPECT_EQ(linesLike(shown, R"(    [12]  (just now|\d+ min ago)  [0-9a-f]{8}.*)").size(), 2u) << shown;
  EXPECT_EQ(linesLike(shown, R"(     [0-9a-f]{8}  (Jigs|Spares)  .*revision 2)").size(), 2u) << shown;

  // Changed again and brought in without naming beds: they stay, and the count says so.
  grow();
  ok({"parts", "check"});
  EXPECT_EQ(ok({"part", shortId, "update"}),
            fmt::format("Brought in revision 3 of {}.\n"
                        "2 beds hold an older revision: tarvo part {} update --beds all|BED,... moves them.\n",
                        name, shortId));
  // Nothing new in Onshape: the same revision, and the beds still behind.
  EXPECT_EQ(ok({"part", shortId, "update", "--beds", "NONE"}),
            fmt::format("{} is as Onshape has it: no new revision (revision 3).\n"
                        "2 beds hold an older revision: tarvo part {} update --beds all|BED,... moves them.\n",
                        name, shortId));
  // One bed named moves alone; --json is the server's answer.
  std::string jigs;
  const json held = library("ListPartBeds", {{"entryId", id}});
  for (const auto& b : held.value("beds", json::array())) {
    if (b.value("title", "") == "Jigs") jigs = b.value("bedId", "");
  }
  ASSERT_FALSE(jigs.empty()) << held.dump();
  auto movedJson = json::parse(ok({"part", shortId, "update", "--beds", jigs.substr(0, 8) + ",", "--json"}));
  EXPECT_EQ(movedJson.value("created", false), false) << movedJson.dump();
  ASSERT_EQ(movedJson["beds"].size(), 1u) << movedJson.dump();
  EXPECT_EQ(movedJson["beds"][0]["bedId"], jigs);
  EXPECT_EQ(movedJson["beds"][0].value("moved", false), true) << movedJson.dump();

  auto odd = run({"part", shortId, "refresh"});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, "tarvo: tarvo part PART takes rederive, remove, update or tag, not \"refresh\"\n");
  worker.stop();
}

TEST_F(PartsShell, TheOnshapeSettingsOfUpdates) {
  EXPECT_EQ(ok({"onshape", "auto"}),
            "Automatic updates are off: a changed part waits until it is brought in (tarvo part PART update).\n");
  EXPECT_EQ(ok({"onshape", "auto", "on"}),
            "Automatic updates are now on: parts changed in a workspace come in by themselves, and the person is "
            "asked whether to move the beds still to print onto them.\n");
  auto yes = run({"onshape", "auto", "yes"});
  EXPECT_EQ(yes.status, 1);
  EXPECT_EQ(yes.err, "tarvo: tarvo onshape auto takes on or off\n");

  EXPECT_EQ(ok({"onshape", "eagerness", "NORMAL"}),
            "tarvo asks Onshape from now on normal: every part taken from Onshape checked for changes once an hour, "
            "and the parts of what is open in the browser listed ahead for the extension's menu.\n");
  auto loud = run({"onshape", "eagerness", "loud"});
  EXPECT_EQ(loud.status, 1);
  EXPECT_EQ(loud.err, "tarvo: tarvo onshape eagerness takes quiet, normal or eager\n");

  // Each setting kept the other, as the server holds them.
  EXPECT_EQ(json::parse(ok({"onshape", "eagerness", "--json"})),
            (json{{"autoUpdate", true}, {"eagerness", "ONSHAPE_EAGERNESS_NORMAL"}}));
  EXPECT_EQ(json::parse(ok({"onshape", "auto", "OFF", "--json"})), (json{{"eagerness", "ONSHAPE_EAGERNESS_NORMAL"}}));
}

}  // namespace
}  // namespace tarvo
