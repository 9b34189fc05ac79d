// The onshape and registry commands as processes against tarvo serve: Onshape through
// the app's agent in front of the stand-in, and the part registry as its stand-in on
// loopback HTTPS. The exact text forms are held on fixed answers in internal/cli; here
// each command asks the real server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/tarvo/onshape_process.h"
#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/cli/shell.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tools/standins/standin.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A command of the shell with a token, the environment of the test's own shell left out.
testkit::ProcessResult shell(const fs::path& home, const std::string& url, const std::string& token,
                             const std::vector<std::string>& words) {
  testkit::ProcessOptions o;
  o.env = {{"HOME", home.string()}, {"TARVO_SERVER", url}, {"TARVO_TOKEN", token}, {"TZ", "UTC"}};
  for (const auto& n : testkit::outside()) {
    if (!o.env.contains(n)) o.unset.push_back(n);
  }
  std::vector<std::string> argv{testkit::tarvoBin()};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = testkit::runProcess(argv, o);
  EXPECT_EQ(r.out.find(token), std::string::npos);
  EXPECT_EQ(r.err.find(token), std::string::npos);
  return r;
}

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

class OnshapeShell : public testkit::OnshapeServed {
 protected:
  // A printer and the slicer's presets, so that beds can be made for it.
  void SetUp() override {
    {
      testkit::Seed s(dir / "data");
      s.printer("01P00A000000001", "B-2", "X1C");
    }
    OnshapeServed::SetUp();
  }
  testkit::ProcessResult run(const std::vector<std::string>& words) {
    return shell(dir / "home", serve->url(), viewer, words);
  }
  std::string ok(const std::vector<std::string>& words) {
    auto r = run(words);
    EXPECT_EQ(r.status, 0) << joined(words) << ": " << r.err << logs();
    return r.out;
  }
  std::string link(const std::string& element = "") const {
    std::string l = "https://cad.onshape.com/documents/" + machine.id + "/w/" + machine.workspaceId;
    return element.empty() ? l : l + "/e/" + element;
  }
  // The bed new the listing suggests: the address and the branch and element it was read at.
  std::string hint(const std::string& address, const std::string& place = "") const {
    return "Put parts on a bed: tarvo bed new " + address + place + " --part NAME|ID [--part NAME|ID]...\n";
  }
  const onshapestub::Element& studio(const std::string& name) const {
    for (const auto& e : machine.elements) {
      if (e.name == name) return e;
    }
    throw std::out_of_range("no element " + name);
  }
};

TEST_F(OnshapeShell, DocumentsAndTheirParts) {
  const std::string docs = ok({"onshape", "docs"});
  for (const auto& d : app.world().documents()) {
    EXPECT_NE(docs.find(d.id + "  " + cli::pad(d.name, 50) + "  changed "), std::string::npos) << d.name << "\n" << docs;
  }
  const std::string one = ok({"onshape", "docs", "machine"});
  EXPECT_TRUE(one.starts_with(machine.id + "  Machine ")) << one;
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1) << one;

  // The workspace the link names, every part studio and no assembly.
  const std::string pieces = "  " + cli::pad("Pieces", 28) + " ";
  const std::string listed = pieces + "Plate  [JAD]\n" + pieces + "Pin  [JBD]\n" + pieces + "Wheel  [JCD]\n" + pieces +
                             "Collar  [JED]\n";
  EXPECT_EQ(ok({"onshape", "parts", link()}), "Machine, Main\n" + listed + hint(link()));
  // The document's bare id: its default workspace.
  EXPECT_EQ(ok({"onshape", "parts", machine.id}), "Machine, Main\n" + listed + hint(machine.id));

  // --json: one answer for the parts of every element read.
  auto shown = json::parse(ok({"onshape", "parts", link(), "--json"}));
  ASSERT_EQ(shown["parts"].size(), 4u) << shown;
  for (const auto& p : shown["parts"]) {
    EXPECT_EQ(p.value("elementName", ""), "Pieces") << p;
    EXPECT_EQ(p.value("documentId", ""), machine.id) << p;
  }
  EXPECT_FALSE(shown.contains("filters")) << shown;

  // A branch named in another case: the workspace, and a version of another document.
  EXPECT_EQ(ok({"onshape", "parts", machine.id, "--branch", "MAIN"}),
            "Machine, Main\n" + listed + hint(machine.id, " --branch MAIN"));
  const auto& bracketsDoc = app.world().doc("Brackets");
  const std::string atV2 = ok({"onshape", "parts", bracketsDoc.id, "--branch", "v2"});
  EXPECT_TRUE(atV2.starts_with("Brackets, V2\n  Parts ")) << atV2;
  // Followed, the suggestion reads the same version again, not the workspace.
  EXPECT_TRUE(atV2.ends_with(hint(bracketsDoc.id, " --branch v2"))) << atV2;
  auto none = run({"onshape", "parts", link(), "--branch", "V9"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "tarvo: no branch or version \"V9\"\n");

  // --element names the assembly: its parts, copies counted, two configurations of one part.
  const std::string assembly = ok({"onshape", "parts", link(), "--element", "MACHINE"});
  EXPECT_TRUE(assembly.starts_with("Machine, Main\n")) << assembly;
  const std::string in = "  " + cli::pad("Machine", 28) + " ";
  EXPECT_TRUE(RE2::PartialMatch(assembly, "\n" + RE2::QuoteMeta(in) + R"(Wheel ×\d+  \[JCD\]\n)")) << assembly;
  size_t brackets = 0;
  for (size_t at = assembly.find(in + "Bracket  [JHD]\n"); at != std::string::npos;
       at = assembly.find(in + "Bracket  [JHD]\n", at + 1)) {
    brackets++;
  }
  EXPECT_EQ(brackets, 2u) << assembly;
  // A link to the assembly reads the same without --element.
  const std::string toAssembly = link(studio("Machine").id);
  EXPECT_EQ(ok({"onshape", "parts", toAssembly}), assembly.substr(0, assembly.rfind("Put parts")) + hint(toAssembly));

  auto refused = run({"onshape", "parts", "bracket.stl"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "tarvo: \"bracket.stl\" is not an Onshape link or document id\n");
}

TEST_F(OnshapeShell, PartsPutOnABedFromTheirAddress) {
  const std::string out = ok({"bed", "new", link(), "--part", "wheel", "--name", "Wheels"});
  EXPECT_NE(out.find("Wheels"), std::string::npos) << out;
  EXPECT_NE(out.find("Wheel"), std::string::npos) << out;

  // The bed holds the part brought in from Onshape.
  auto [listed, beds] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.BedService/ListBeds", json::object());
  ASSERT_EQ(listed, 200) << beds;
  ASSERT_EQ(beds["beds"].size(), 1u) << beds;
  ASSERT_EQ(beds["beds"][0]["items"].size(), 1u) << beds;
  const std::string entry = beds["beds"][0]["items"][0].value("entryId", "");
  auto [got, e] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.LibraryService/GetEntry", {{"id", entry}});
  ASSERT_EQ(got, 200) << e;
  EXPECT_EQ(e["entry"]["onshape"].value("partId", ""), "JCD") << e;
  EXPECT_EQ(e["entry"]["onshape"].value("workspaceId", ""), machine.workspaceId) << e;

  // Listed again, the part says it is in the library.
  EXPECT_NE(ok({"onshape", "parts", link()}).find("Wheel  [JCD]  (in the library: " + entry.substr(0, 8) + ")\n"),
            std::string::npos);

  // An id two parts of the assembly share (two configurations of one bracket) names neither.
  auto twice = run({"bed", "new", link(studio("Machine").id), "--part", "JHD"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err,
            "tarvo: \"JHD\" is 2 parts (Machine [JHD], Machine [JHD]): name one by its Onshape part id, or its part "
            "studio with --element\n");
  auto missing = run({"bed", "new", link(), "--part", "Gear"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tarvo: no part \"Gear\" in Machine, Main: tarvo onshape parts " + link() + " lists them\n");
  auto [again, still] = testkit::jsonCall(serve->url(), viewer, "/tarvo.v1.BedService/ListBeds", json::object());
  ASSERT_EQ(again, 200) << still;
  EXPECT_EQ(still["beds"].size(), 1u) << still;
}

TEST_F(OnshapeShell, LoadingAheadReachesOnshape) {
  // What the stand-in is asked to draw a whole studio.
  constexpr const char* kStudioDrawing = "tessellatedfaces?angleTolerance=0.1&";
  const std::string out = ok({"onshape", "warm", link(), "--no-exports"});
  EXPECT_TRUE(out.starts_with("Loading ahead in Machine, behind anything else asked of Onshape:\n"
                              "  Pieces (part studio) at "))
      << out;
  EXPECT_EQ(out.find("each part as a bed brings it in"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(
      "\nOpened in tarvo once it is done, it comes at once. tarvo's top bar shows it while it loads.\n"))
      << out;
  EXPECT_TRUE(testkit::eventually([&] { return app.asked(kStudioDrawing) >= 1; }, 60s)) << app.log().dump() << logs();
}

// A workshop's own server, so that it may ask the stand-in registry on loopback, with
// two parts from Onshape in its library.
class RegistryShell : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  standins::Standin reg{"registry"};
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;
  std::vector<std::string> entries;

  void SetUp() override {
    {
      testkit::Seed s(dir / "data");
      for (const char* id : {"P1", "P2"}) {
        std::string sha = base::sha256Hex(id);
        EXPECT_TRUE(s.st->PutBlob(s.bg, store::Blob{sha, 10, "x", 0, "part"}));
        v1::OnshapeRef ref;
        ref.set_document_id("d1");
        ref.set_element_id("e1");
        ref.set_part_id(id);
        ref.set_version_id("v1");
        auto add = s.st->ImportOnshape(s.bg, ref, sha, 10, {});
        EXPECT_TRUE(add) << add.error().text();
        if (add) entries.push_back(add->Entry.id());
      }
    }
    reg.control("POST", "answers",
                {{"parts",
                  {{"*", {{"state", "known"}, {"part", {{"id", "P-1"}}}, {"version", {{"number", "1"}, {"mark", "B1"}}}}}}}});
    ::setenv("TARVO_REGISTRY_CA", reg.caFile().c_str(), 1);
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ::unsetenv("TARVO_REGISTRY_CA");
    ASSERT_NE(serve->port(), 0) << serve->log();
    app = serve->mint("ann", "app");
  }

  testkit::ProcessResult run(const std::vector<std::string>& words) {
    auto r = shell(dir / "home", serve->url(), app, words);
    EXPECT_EQ(r.out.find(reg.secret()), std::string::npos) << joined(words);
    EXPECT_EQ(r.err.find(reg.secret()), std::string::npos) << joined(words);
    return r;
  }
  std::string ok(const std::vector<std::string>& words) {
    auto r = run(words);
    EXPECT_EQ(r.status, 0) << joined(words) << ": " << r.err;
    return r.out;
  }
  json registry() {
    auto [code, got] = testkit::jsonCall(serve->url(), app, "/tarvo.v1.SettingsService/GetSettings", json::object());
    EXPECT_EQ(code, 200) << got;
    return got.value("registry", json::object());
  }
};

TEST_F(RegistryShell, SetCheckedAndSwitchedOff) {
  const std::string unset = "No part registry is set: tarvo registry set URL --key-file F\n";
  EXPECT_EQ(ok({"registry"}), unset);
  EXPECT_EQ(ok({"registry", "--json"}), "{}\n");

  // The key file ends with a line feed that is no part of the key.
  const std::string url = reg.url() + "/ask";
  testkit::writeFile(dir / "registry.key", reg.secret() + "\n");
  const std::string set = ok({"registry", "set", url, "--key-file", (dir / "registry.key").string()});
  EXPECT_TRUE(set.starts_with("Asks " + url + ", with a key.\n")) << set;

  // Setting it starts a sweep: once answered, the command says when.
  ASSERT_TRUE(testkit::eventually([&] { return registry().contains("answeredAt"); }, 60s)) << serve->log();
  const std::string shown = ok({"registry"});
  EXPECT_TRUE(RE2::FullMatch(shown, RE2::QuoteMeta("Asks " + url + ", with a key.\n") + R"(  answered [^\n]+\n)"))
      << shown;

  // Everything in use, then one part by the start of its id.
  const std::string checked = ok({"registry", "check"});
  EXPECT_TRUE(checked.starts_with("Asked about 2 states of parts; it knows 2 of them as versions.\nAsks " + url +
                                  ", with a key.\n"))
      << checked;
  auto one = json::parse(ok({"registry", "check", entries[0].substr(0, 8), "--json"}));
  EXPECT_EQ(one.value("asked", 0), 1) << one;
  EXPECT_EQ(one.value("known", 0), 1) << one;
  EXPECT_EQ(one["registry"].value("url", ""), url) << one;
  auto log = reg.log();
  ASSERT_FALSE(log.empty());
  for (const auto& ask : log) EXPECT_EQ(ask["keyed"], true) << ask;

  // A part that is not there ends the check before anything is asked.
  const size_t asked = reg.log().size();
  auto nothing = run({"registry", "check", "gear"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err, "tarvo: no part matches \"gear\"\n");
  EXPECT_EQ(reg.log().size(), asked);

  // Set again without a key file: the stored key stays.
  EXPECT_TRUE(ok({"registry", "set", url}).starts_with("Asks " + url + ", with a key.\n"));
  EXPECT_EQ(registry().value("hasKey", false), true);

  // Off: neither the address nor the key is kept.
  EXPECT_EQ(ok({"registry", "off"}), unset);
  auto off = registry();
  EXPECT_EQ(off.value("url", ""), "") << off;
  EXPECT_EQ(off.value("hasKey", false), false) << off;

  auto wrong = run({"registry", "on"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "tarvo: tarvo registry takes set, off or check, not \"on\"\n");
}

// A key file that is empty is refused, and the key the server has stays; a registry out
// of reach is said in the system's words, not the transport's.
TEST_F(RegistryShell, AnEmptyKeyFileAndARegistryOutOfReach) {
  const std::string url = reg.url() + "/ask";
  testkit::writeFile(dir / "registry.key", reg.secret() + "\n");
  ok({"registry", "set", url, "--key-file", (dir / "registry.key").string()});
  const std::string empty = (dir / "empty.key").string();
  testkit::writeFile(empty, "\n");
  auto refused = run({"registry", "set", url, "--key-file", empty});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tarvo: --key-file " + empty +
                             " is empty: put the registry's key in it, or leave --key-file out to keep the key the "
                             "server has (tarvo registry off removes it)\n");
  EXPECT_EQ(registry().value("hasKey", false), true);
  // An empty address would turn it off, as registry off does.
  auto blank = run({"registry", "set", " "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "tarvo: say the registry's address: tarvo registry set URL (tarvo registry off stops asking it)\n");
  EXPECT_EQ(registry().value("url", ""), url);

  const std::string away = "https://127.0.0.1:1/ask";
  const std::string unreached = "the part registry at 127.0.0.1:1 cannot be reached (connection refused)";
  EXPECT_EQ(ok({"registry", "set", away}), "Asks " + away + ", with a key.\n  last time: " + unreached + "\n");
  auto checked = run({"registry", "check"});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, "");
  EXPECT_EQ(checked.err, "tarvo: " + unreached + "\n");
}

}  // namespace
}  // namespace tarvo
