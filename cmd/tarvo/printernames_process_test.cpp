// Printers that share a name, with the real programs: tarvo serve, tarvo agent and
// printersim printers. A command that names a printer never picks one of two by
// itself; the serial still reaches each of them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <sstream>

#include "cmd/tarvo/seeded_beds.h"
#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testkit::eventually;

// Runs the simulator, the server and the agent as real processes and drives them with the shell,
// for tests of what a shared printer name does. Each test types commands through tarvo() or ok(),
// then checks the outcome from the server's JSON calls or from the requests the simulator wrote
// down. SetUp builds the chain in the order its parts need each other: simulator, stored bed,
// server, tokens, agent. The tests index printers() by position, so they rely on SetUp having
// waited until both configured printers were listed.
class PrinterNames : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  testkit::Simulator sim;
  printersim::Process agentProc;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app, bedId;

  // Three printers: the agent is set up with the first two, both named "Sim 1", and
  // hears the third.
  void SetUp() override {
    TARVO_NEED_SIMULATOR();
    // The first two are the same model, so neither name nor model tells them apart; the third is
    // an X1C, which a heading such as "sim 1 (X1C)" can be known by.
    ASSERT_TRUE(sim.start(dir.path(), {"-printers", "3", "-models", "P1S,P1S,X1C", "-code", "12345678"}, 3))
        << sim.log();
    const std::string file =
        base::readFile(fs::path(TARVO_SOURCE_DIR) / "internal/server/testdata/3mf/box.3mf").value_or("");
    ASSERT_FALSE(file.empty());
    // The bed is written straight into the data folder, so this has to come before the server
    // starts and opens its store there.
    auto beds = testkit::slicedBeds(dir / "data", file, {"Box"}, 600);
    ASSERT_EQ(beds.size(), 1u);
    bedId = beds[0];
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0);
    app = serve->mint("ann", "app");
    testkit::writeFile(dir / "token", serve->mint("printers", "agent") + "\n");
    agentProc = testkit::startAgent(dir.path(), serve->url(), {{sim[0], "Sim 1"}, {sim[1], "Sim 1"}});
    // all_of is true of an empty list, so the count is checked too. The JSON carries
    // controlCheckedAt as a string, and "0" stands in when the field is absent: a printer counts
    // as ready once it is online and its control has been checked.
    ASSERT_TRUE(eventually(
        [&] {
          auto all = printers();
          return all.size() == 2 && std::all_of(all.begin(), all.end(), [](const json& p) {
                   return p.value("online", false) && p.value("controlCheckedAt", "0") != "0";
                 });
        },
        90s))
        << logs();
  }
  // Stops in the reverse of the starting order. googletest calls this even when SetUp failed
  // halfway, so serve may still be null.
  void TearDown() override {
    agentProc.stop();
    if (serve) serve->stop();
    sim.stop();
  }

  std::string logs() {
    return "agent:\n" + testkit::readFile(dir / "agent.log") + "\nserve:\n" + (serve ? serve->log() : "") +
           "\nsim:\n" + testkit::readFile(dir / "sim.log");
  }

  testkit::ProcessResult tarvo(const std::vector<std::string>& words) {
    return testkit::runShell(dir / "home", serve->url(), app, words);
  }
  // EXPECT, as ASSERT cannot be used in a function that returns a value: after a failure the test
  // goes on with whatever was printed.
  std::string ok(const std::vector<std::string>& words) {
    auto r = tarvo(words);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << "\n" << r.err << "\n" << logs();
    return r.out;
  }

  std::pair<int, json> rpc(const std::string& path, const json& body = json::object()) {
    return testkit::jsonCall(serve->url(), app, path, body);
  }
  // The printers as the server lists them, in its order.
  std::vector<json> printers() {
    // The status is not looked at: a reply without printers gives an empty list, which a waiting
    // caller takes as not there yet.
    auto [status, body] = rpc("/tarvo.v1.PrinterService/ListPrinters");
    std::vector<json> out;
    for (const auto& p : body.value("printers", json::array())) out.push_back(p);
    return out;
  }
  // What a command could have changed of each printer and of the bed.
  std::string marks() {
    std::string out;
    for (const auto& p : printers()) {
      // A printer that was removed loses its whole line, so "printers remove" shows here as well.
      // The dumps can be compared as text because nlohmann's json keeps object keys sorted.
      out += p.value("id", "") + " " + p.value("plateMark", json::object()).dump() + " " +
             p.value("broken", json::object()).dump() + " " + p.value("plateChanger", json::object()).dump() + "\n";
    }
    auto [status, bed] = rpc("/tarvo.v1.BedService/GetBed", {{"id", bedId}});
    auto [listed, beds] = rpc("/tarvo.v1.BedService/ListBeds");
    // The target shows a "bed set" that went through, the number of beds a "bed new".
    return out + bed["bed"].value("target", json::object()).dump() + " " +
           std::to_string(beds.value("beds", json::array()).size());
  }
  // The requests of one command a printer got.
  size_t requests(const std::string& serial, const std::string& command) {
    size_t n = 0;
    for (const auto& j : sim.lines()) {
      // contains comes first because j is const, and reading a missing key of a const object with
      // [] is undefined. The bool adds 0 or 1.
      n += j.value("serial", "") == serial && j.contains("print") && j["print"].value("command", "") == command;
    }
    return n;
  }
};

TEST_F(PrinterNames, ANameTwoPrintersShareIsRefusedByEveryCommand) {
  const auto listed = printers();
  // The refusal lists the serials in the server's order, so they are joined as listed.
  const std::string both = fmt::format("{}, {}", listed[0].value("id", ""), listed[1].value("id", ""));
  const std::string before = marks();

  struct Line {
    std::vector<std::string> words;
    // The match ignores case but the message quotes what was typed: "SIM 1" is refused as "SIM 1",
    // not as "Sim 1".
    std::string name;  // as typed
  } lines[] = {
      {{"clear", "Sim 1"}, "Sim 1"},
      {{"clear", "sim 1", "--not"}, "sim 1"},
      {{"clear", "Sim 1", "--codes", "--as", "Bob"}, "Sim 1"},
      {{"camera", "Sim 1", "--picture", (dir / "cam.jpg").string()}, "Sim 1"},
      {{"stop", "Sim 1", "--failed", "spaghetti"}, "Sim 1"},
      {{"pause", "Sim 1"}, "Sim 1"},
      {{"resume", "Sim 1"}, "Sim 1"},
      {{"broken", "SIM 1", "--note", "belt slips"}, "SIM 1"},
      {{"mended", "Sim 1"}, "Sim 1"},
      {{"log", "Sim 1"}, "Sim 1"},
      {{"home", "Sim 1"}, "Sim 1"},
      {{"jog", "Sim 1", "X", "-0.5"}, "Sim 1"},
      {{"tray", "Sim 1", "1", "--material", "PETG", "--color", "black"}, "Sim 1"},
      {{"read-tags", "Sim 1"}, "Sim 1"},
      {{"check", "Sim 1"}, "Sim 1"},
      {{"filaments", "Sim 1"}, "Sim 1"},
      {{"buildplate", "Sim 1", "--none"}, "Sim 1"},
      {{"changer", "Sim 1", "--plates", "3"}, "Sim 1"},
      {{"printers", "remove", "Sim 1"}, "Sim 1"},
      {{"history", "--printer", "Sim 1"}, "Sim 1"},
      {{"stats", "--printer", "Sim 1"}, "Sim 1"},
      {{"bed", bedId, "set", "--printer", "Sim 1"}, "Sim 1"},
      {{"bed", "new", "--printer", "Sim 1", "--name", "x"}, "Sim 1"},
  };
  for (const auto& l : lines) {
    auto r = tarvo(l.words);
    const std::string line = fmt::format("{}", fmt::join(l.words, " "));
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, fmt::format("tarvo: 2 printers are named {} ({}): give the serial\n", base::quote(l.name), both))
        << line;
  }
  // Compared once after all the lines, so a failure tells that something changed but not which
  // command did it.
  EXPECT_EQ(marks(), before) << "a refused command changed something";

  // The serial reaches the one printer it names, and only that one.
  const std::string first = listed[0].value("id", ""), second = listed[1].value("id", "");
  EXPECT_EQ(ok({"clear", first, "--as", "Ann"}), "Sim 1's plate is clear.\n");
  // The name given with --as, then the name the app token was minted for.
  EXPECT_EQ(printers()[0].value("plateMark", json::object()).value("by", ""), "Ann, on ann");
  EXPECT_EQ(printers()[1].value("plateMark", json::object()).value("by", ""), "");
  EXPECT_EQ(ok({"home", second}), "Homed Sim 1.\n");
  // The simulator may write the request down after the command has returned, hence the wait. Its
  // lines go back to its start, so these two counts also take in the refused "home Sim 1" above:
  // one request that reached either printer would add to them.
  ASSERT_TRUE(eventually([&] { return requests(second, "back_to_center") == 1; }, 30s)) << logs();
  EXPECT_EQ(requests(first, "back_to_center"), 0u);
}

// What the shell suggests to type next names a printer whose name another shares by
// its serial, and pasted it does what it says.
TEST_F(PrinterNames, SuggestionsNameThePrinterBySerial) {
  const auto listed = printers();
  const std::string first = listed[0].value("id", ""), second = listed[1].value("id", "");
  EXPECT_EQ(ok({"buildplate", first}), "Sim 1 has no build plate: tarvo buildplate " + first +
                                           " PLATE puts one on (tarvo buildplates lists them).\n");
  EXPECT_EQ(ok({"changer", second}),
            "Sim 1 has no plate changer: tarvo changer " + second + " --kind ID (tarvo changer kinds lists them).\n");
  auto wrong = tarvo({"clear", first, "--frame", "00000000"});
  EXPECT_EQ(wrong.err, "tarvo: no camera picture starts 00000000: tarvo camera " + first + " takes one and says its id\n");

  const std::string cam = ok({"camera", second, "--picture", (dir / "cam.jpg").string()});
  std::string pasted;
  // \S+ cannot match a quoted name with a blank, so the match itself shows that the serial was
  // used. The capture stops before --as, whose value in the suggestion is a placeholder.
  ASSERT_TRUE(RE2::PartialMatch(cam, "\nJudged clear from it: tarvo (clear \\S+ --frame [0-9a-f]{64}) --as", &pasted))
      << cam;
  std::vector<std::string> words;
  std::istringstream in(pasted);
  // Splitting at blanks is enough, as neither a serial nor a hex id has one: clear, the serial,
  // --frame and the id make four words, and --as Ann makes six.
  for (std::string w; in >> w;) words.push_back(w);
  words.insert(words.end(), {"--as", "Ann"});
  EXPECT_EQ(ok(words), "Sim 1's plate is clear.\n");
  EXPECT_EQ(printers()[0].value("plateMark", json::object()).value("how", ""), "");
  // "camera" on the second printer and nothing on the first: the pasted command marked the one
  // whose picture was taken.
  EXPECT_EQ(printers()[1].value("plateMark", json::object()).value("how", ""), "camera");
}

// A name already taken is added all the same (names come from agents too), and the
// answer says what that means.
TEST_F(PrinterNames, AddingUnderATakenNameSaysSo) {
  const auto third = sim[2];
  // The agent is not set up with this printer, so it can be found only once it has been heard.
  // ok() runs on each try, so "printers find" has to succeed even before that.
  ASSERT_TRUE(eventually([&] { return ok({"printers", "find"}).find(third.serial) != std::string::npos; }, 60s))
      << logs();
  const std::string added = ok({"printers", "add", third.serial, "--code", third.code, "--name", "sim 1"});
  std::vector<std::string> named;
  for (const auto& p : printers()) {
    // Lowered, "Sim 1" twice and the new "sim 1" are one name, which makes three. There is no
    // wait: the printer must be listed by the time the add has answered.
    if (base::toLower(p.value("name", "")) == "sim 1") named.push_back(p.value("id", ""));
  }
  ASSERT_EQ(named.size(), 3u);
  const std::string all = fmt::format("{}", fmt::join(named, ", "));
  EXPECT_EQ(added, fmt::format("Added sim 1 (X1C).\n3 printers are named \"sim 1\" now ({}): commands about one of "
                               "them take its serial.\n",
                               all));
  auto r = tarvo({"check", "SIM 1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("tarvo: 3 printers are named \"SIM 1\" ({}): give the serial\n", all));
  // Only the heading is compared. The other two are P1S, so the model shows that the serial
  // reached the printer just added.
  EXPECT_TRUE(ok({"filaments", third.serial}).starts_with("sim 1 (X1C)\n"));
}

}  // namespace
}  // namespace tarvo
