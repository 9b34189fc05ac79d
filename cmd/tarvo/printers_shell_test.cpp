// Printer commands through the shell on a fixed data set written into the store before
// tarvo serve starts: a printer's log (several events in one millisecond) read page by
// page, build plates and plate changers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/cli/shell.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int64_t kStart = 1'797'235'200'000;  // 2026-12-14T08:00:00Z

class PrintersShell : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;

  void SetUp() override {
    {
      base::FakeClock clock(kStart);
      testkit::Seed s(dir / "data", &clock);
      s.printer("01P00A000000001", "B-2", "X1C");
      auto event = [&](int64_t at, std::string kind, std::string text, std::string by = "") {
        v1::PrinterEvent e;
        e.set_at(at);
        e.set_kind(std::move(kind));
        e.set_text(std::move(text));
        e.set_by(std::move(by));
        EXPECT_TRUE(s.st->AddPrinterEvent(s.bg, e, "01P00A000000001"));
      };
      event(kStart, "online", "answering again");
      event(kStart, "state", "idle");
      event(kStart, "reading", "nozzle 24 °C, bed 23 °C, signal -55 dBm, idle");
      event(kStart + 61'000, "error", "HMS_0300_0100_0001_0007: The heatbed temperature is abnormal");
      event(kStart + 61'000, "codes", "set aside HMS_0300_0100_0001_0007: prints start on it anyway", "Bob, on ann");
      event(kStart + 61'250, "command", "clear its error: no answer", "Bob, on ann");
      event(kStart + 3'600'000, "cleared", "HMS_0300_0100_0001_0007: The heatbed temperature is abnormal");
      clock.advance(std::chrono::hours(2));
      EXPECT_TRUE(s.st->SetBroken(s.bg, "01P00A000000001", true, "belt slips", "ann"));
      clock.advance(std::chrono::minutes(30));
      EXPECT_TRUE(s.st->SetBroken(s.bg, "01P00A000000001", false, "", "ann"));
    }
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
    app = serve->mint("ann", "app");
  }

  std::string tarvo(const std::vector<std::string>& words) {
    auto r = runTarvo(words);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err;
    return r.out;
  }
  testkit::ProcessResult runTarvo(const std::vector<std::string>& words, const std::string& input = "") {
    testkit::ProcessOptions o;
    o.input = input;
    o.env = {{"HOME", (dir / "home").string()}, {"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}, {"TZ", "UTC"}};
    for (const auto& n : testkit::outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), words.begin(), words.end());
    return testkit::runProcess(argv, o);
  }
};

void expectForm(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, testkit::expectedText(fs::path(TARVO_SOURCE_DIR) / "cmd/tarvo/testdata/printers" / name, got)) << name;
}

TEST_F(PrintersShell, PagesNeverSplitAMillisecond) {
  expectForm("log.txt", tarvo({"log", "B-2"}));
  expectForm("log-codes.txt", tarvo({"log", "b-2", "--kind", "codes", "--kind", "command"}));
  expectForm("log-before.txt", tarvo({"log", "B-2", "--before", "2026-12-14 09:00"}));
  EXPECT_EQ(tarvo({"log", "B-2", "--kind", "firmware"}), "Nothing logged for B-2 yet.\n");

  // Pages of 2: the second page would end inside kStart + 61 s, so it stops before it;
  // pages of 1 meet three events in one millisecond and show them together.
  std::string pages;
  for (const char* limit : {"2", "1"}) {
    std::vector<std::string> words{"log", "B-2", "--limit", limit};
    for (int page = 0; page < 20; ++page) {
      std::string out = tarvo(words);
      pages += out + "--\n";
      std::string before;
      if (!RE2::PartialMatch(out, R"re(Older ones: --before "(.*)")re", &before)) break;
      words = {"log", "B-2", "--limit", limit, "--before", before};
    }
  }
  expectForm("log-pages.txt", pages);

  // --json is the server's answer as it came, the page not cut.
  auto j = json::parse(tarvo({"log", "B-2", "--limit", "5", "--json"}));
  ASSERT_EQ(j["events"].size(), 5u);
  EXPECT_TRUE(j.value("more", false));
  EXPECT_EQ(j["events"][4]["kind"], "codes");
  EXPECT_EQ(j["events"][4]["at"], std::to_string(kStart + 61'000));
}

TEST_F(PrintersShell, BuildPlatesAndWhichSideIsUp) {
  EXPECT_EQ(tarvo({"buildplates"}),
            "No build plates yet: tarvo buildplates add TYPE --id \"plate C\" (tarvo presets lists the types).\n");
  EXPECT_EQ(tarvo({"buildplates", "add", "Textured PEI Plate", "--id", "plate C", "--side-1", "front", "--side-2", "back"}),
            "Added build plate plate C (Textured PEI Plate). Put it on a printer: tarvo buildplate PRINTER \"plate C\"\n");
  auto second = json::parse(tarvo({"buildplates", "add", "Cool Plate", "--json"}));
  const std::string coolId = second["plate"].value("id", "");
  ASSERT_FALSE(coolId.empty());

  EXPECT_EQ(tarvo({"buildplate", "B-2"}),
            "B-2 has no build plate: tarvo buildplate B-2 PLATE puts one on (tarvo buildplates lists them).\n");
  EXPECT_EQ(tarvo({"buildplate", "B-2", "PLATE C", "--side", "BACK"}),
            "B-2 has plate C (Textured PEI Plate), back up; put on just now.\n");
  // Put on again without --side, it keeps its side.
  EXPECT_EQ(tarvo({"buildplate", "B-2", "plate c"}), "B-2 has plate C (Textured PEI Plate), back up; put on just now.\n");
  EXPECT_EQ(tarvo({"buildplates", "edit", coolId.substr(0, 6), "--id", "plate D"}),
            "Build plate plate D (Cool Plate): sides \"first side\" and \"second side\".\n");
  expectForm("buildplates.txt", tarvo({"buildplates"}));
  // Any word but its sub-words lists them as well.
  EXPECT_EQ(tarvo({"buildplates", "list"}), tarvo({"buildplates"}));

  struct Refusal {
    std::vector<std::string> words;
    std::string err;
  } refusals[] = {
      {{"buildplate", "B-2", "plate C", "--side", "3"},
       "tarvo: plate C has two sides, \"front\" and \"back\": --side is 1, 2 or the id written on one\n"},
      {{"buildplate", "B-2", "plate E"}, "tarvo: no build plate \"plate E\": tarvo buildplates lists them\n"},
      {{"buildplates", "edit", "plate C"}, "tarvo: say what changes: --type TYPE, --id ID, --side-1 ID, --side-2 ID\n"},
      {{"buildplates", "add"}, "tarvo: say which plate type (tarvo presets MODEL lists them)\n"},
      // A side with no plate put on was dropped unsaid.
      {{"buildplate", "B-2", "--side", "3"},
       "tarvo: --side says which side is up of the plate put on: tarvo buildplate B-2 PLATE --side 1|2|ID\n"},
      {{"buildplate", "B-2", "--none", "--side", "1"},
       "tarvo: --side says which side is up of the plate put on: tarvo buildplate B-2 PLATE --side 1|2|ID\n"},
  };
  for (const auto& c : refusals) {
    auto r = runTarvo(c.words);
    EXPECT_EQ(r.status, 1) << fmt::format("{}", fmt::join(c.words, " "));
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(tarvo({"buildplate", "B-2"}), "B-2 has plate C (Textured PEI Plate), back up; put on just now.\n");

  // Two plates of one label (in any case): the label names neither, the whole id either.
  auto twin = json::parse(tarvo({"buildplates", "add", "Cool Plate", "--id", "PLATE C", "--json"}));
  const std::string twinId = twin["plate"].value("id", "");
  ASSERT_FALSE(twinId.empty());
  auto both = runTarvo({"buildplates", "remove", "plate c"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "tarvo: 2 build plates are called \"plate c\": name one by its own id (tarvo buildplates --json)\n");
  EXPECT_EQ(tarvo({"buildplates", "remove", twinId}),
            "Removed build plate PLATE C. The prints made on it keep their records.\n");
  // A plain name is quoted all the same, as the sentence always writes it.
  EXPECT_EQ(tarvo({"buildplates", "add", "Cool Plate", "--id", "C1"}),
            "Added build plate C1 (Cool Plate). Put it on a printer: tarvo buildplate PRINTER \"C1\"\n");
  EXPECT_EQ(tarvo({"buildplates", "remove", "C1"}), "Removed build plate C1. The prints made on it keep their records.\n");

  EXPECT_EQ(tarvo({"buildplate", "B-2", "--none", "plate nowhere"}),
            "B-2 has no build plate: tarvo buildplate B-2 PLATE puts one on (tarvo buildplates lists them).\n");
  EXPECT_EQ(tarvo({"buildplates", "remove", "plate D"}),
            "Removed build plate plate D. The prints made on it keep their records.\n");
}

TEST_F(PrintersShell, PlateChangers) {
  EXPECT_EQ(tarvo({"changer", "B-2"}),
            "B-2 has no plate changer: tarvo changer B-2 --kind ID (tarvo changer kinds lists them).\n");
  expectForm("changer-kinds.txt", tarvo({"changer", "kinds"}));
  // A stack kind that fits the X1C.
  std::string kind;
  const json listed = json::parse(tarvo({"changer", "kinds", "--json"}));
  for (const auto& k : listed["kinds"]) {
    bool fits = !k.contains("models");
    for (const auto& m : k.value("models", json::array())) fits = fits || m == "X1C";
    if (fits && k.value("sort", "") != "CHANGER_SORT_CLEARER" && kind.empty()) kind = k.value("id", "");
  }
  ASSERT_FALSE(kind.empty());

  auto bad = runTarvo({"changer", "B-2", "--kind", kind, "--areas", "here"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("tarvo: --areas: ")) << bad.err;
  EXPECT_EQ(tarvo({"changer", "B-2"}).find("has no plate changer"), 4u) << "a refused flag changed the printer";

  testkit::writeFile(dir / "end.gcode", "G28\nM400\nG1 Y250\n");
  auto set = tarvo({"changer", "B-2", "--kind", kind, "--routine", (dir / "end.gcode").string(), "--plates", "4"});
  EXPECT_TRUE(set.starts_with("B-2: ")) << set;
  EXPECT_NE(set.find("  4 of 4 plates left in its stack\n"), std::string::npos) << set;
  EXPECT_NE(set.find("  machine_end_gcode            its own  4 lines of G-code\n"), std::string::npos) << set;
  auto printer = json::parse(tarvo({"changer", "B-2", "--json"}));
  EXPECT_EQ(printer["plateChanger"].value("kindId", ""), kind);
  // The same kind again keeps its own end G-code; kind takes it back to the kind's.
  EXPECT_NE(tarvo({"changer", "B-2", "--kind", kind}).find("its own  4 lines of G-code"), std::string::npos);
  EXPECT_EQ(tarvo({"changer", "B-2", "--routine", "kind"}).find("its own"), std::string::npos);

  auto sorted = runTarvo({"changer", "kind", kind, "--sort", "Stack"});
  EXPECT_EQ(sorted.err, "tarvo: --sort is stack or clearer\n");
  EXPECT_EQ(runTarvo({"changer", "kind", "nokind"}).err, "tarvo: no kind \"nokind\": tarvo changer kinds\n");
  EXPECT_EQ(tarvo({"changer", "B-2", "--kind", "none"}),
            "B-2 has no plate changer: tarvo changer B-2 --kind ID (tarvo changer kinds lists them).\n");

  // A kind renamed and made for any printer; its settings stay.
  size_t settings = 0;
  for (const auto& k : listed["kinds"]) {
    if (k.value("id", "") == kind) settings = k.value("settings", json::array()).size();
  }
  EXPECT_EQ(tarvo({"changer", "kind", kind, "--name", "Swap test", "--models", " any, "}),
            fmt::format("Swap test ({}): {} settings\n", kind, settings));
  for (const auto& k : json::parse(tarvo({"changer", "kinds", "--json"}))["kinds"]) {
    if (k.value("id", "") != kind) continue;
    EXPECT_EQ(k.value("name", ""), "Swap test");
    EXPECT_FALSE(k.contains("models")) << k.dump();
  }
}

// What the printer commands say is so: a kind the log does not have is refused with
// the kinds it has, an end routine that did not come on standard input is refused and
// changes nothing, and a printer whose name spells a flag is suggested by its serial.
TEST_F(PrintersShell, WhatTheyTellIsSo) {
  auto bogus = runTarvo({"log", "B-2", "--kind", "bogus"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err,
            "tarvo: a printer's log has no kind \"bogus\": its kinds are state, online, offline, error, cleared, "
            "filament, control, firmware, reading, command, codes, color, plate, broken, mended, changer, buildplate "
            "and timelapse\n");
  // A time or a span given empty is none, not the usual one.
  const std::pair<std::vector<std::string>, std::string> unsaid[] = {
      {{"log", "B-2", "--before", ""}, "tarvo: \"\" is not a time (2026-10-04 15:04, or RFC 3339)\n"},
      {{"telemetry", "--since", ""}, "tarvo: \"\" is not a duration such as 6h or 72h\n"},
  };
  for (const auto& [words, err] : unsaid) {
    auto r = runTarvo(words);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_EQ(r.out, "") << words[0];
    EXPECT_EQ(r.err, err);
  }

  // Named so that the name would be read as one of the flags of the command it is
  // suggested in (or of any other), the printer is named by its serial, and the line
  // pasted does what it says.
  const std::string serial = "01P00A000000001";
  for (const std::string name : {"-kind", "-side", "-not"}) {
    auto [status, renamed] = testkit::jsonCall(serve->url(), app, "/tarvo.v1.PrinterService/RenamePrinter",
                                               {{"printerId", serial}, {"name", name}});
    ASSERT_EQ(status, 200) << renamed.dump();
    EXPECT_EQ(tarvo({"buildplate", serial}),
              name + " has no build plate: tarvo buildplate " + serial + " PLATE puts one on (tarvo buildplates lists them).\n");
    EXPECT_EQ(tarvo({"changer", serial}),
              name + " has no plate changer: tarvo changer " + serial + " --kind ID (tarvo changer kinds lists them).\n");
  }
  // An end routine or areas need a changer to go with, and a routine file that holds
  // nothing is no routine.
  const std::string end = (dir / "end.gcode").string(), blank = (dir / "blank.gcode").string();
  testkit::writeFile(end, "G28\n");
  testkit::writeFile(blank, "\n");
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"changer", serial, "--routine", end},
       "tarvo: -not has no plate changer to take --routine: put one on first (tarvo changer " + serial + " --kind ID)\n"},
      {{"changer", serial, "--kind", "none", "--areas", "0,0,10,0,10,10"},
       "tarvo: -not has no plate changer to take --areas: put one on first (tarvo changer " + serial + " --kind ID)\n"},
      {{"changer", serial, "--kind", "custom", "--routine", blank},
       "tarvo: --routine " + blank + " is empty: name the file of the end G-code\n"},
  };
  for (const auto& [words, err] : refused) {
    auto r = runTarvo(words);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.out, "") << err;
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(tarvo({"changer", serial}).find("Custom"), std::string::npos) << "a refusal put a changer on";
  EXPECT_TRUE(tarvo({"changer", serial, "--kind", "custom"}).starts_with("-not: Custom (custom)\n"));

  // --routine - reads standard input; nothing there is no routine.
  auto empty = runTarvo({"changer", serial, "--routine", "-"}, " \n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err,
            "tarvo: --routine - reads the end G-code from standard input, which held nothing: pipe the file in "
            "(--routine - < end.gcode) or name it (--routine end.gcode)\n");
  EXPECT_EQ(tarvo({"changer", serial}).find("machine_end_gcode"), std::string::npos) << "the refusal set a routine";
  auto piped = runTarvo({"changer", serial, "--routine", "-"}, "G28\nM400\nG1 Y250");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("  machine_end_gcode            its own  3 lines of G-code\n"), std::string::npos) << piped.out;
}

TEST_F(PrintersShell, JsonIsTheSchemasOwnJsonOfEachAnswer) {
  TARVO_NEED_PEER();
  using tarvov1connect::PrinterServiceClient;
  // A build plate on the printer and a plate changer with its kind's settings, so that
  // the answers carry enums, doubles, areas and times.
  tarvo({"buildplates", "add", "Textured PEI Plate", "--id", "plate C", "--side-1", "front", "--side-2", "back"});
  tarvo({"buildplate", "B-2", "plate C", "--side", "back"});
  const json kinds = json::parse(tarvo({"changer", "kinds", "--json"}));
  std::string kind;
  for (const auto& k : kinds["kinds"]) {
    bool fits = !k.contains("models");
    for (const auto& m : k.value("models", json::array())) fits = fits || m == "X1C";
    if (fits && k.value("sort", "") != "CHANGER_SORT_CLEARER" && kind.empty()) kind = k.value("id", "");
  }
  ASSERT_FALSE(kind.empty());
  tarvo({"changer", "B-2", "--kind", kind, "--plates", "3"});

  auto c = cli::clientOf(cli::Connection{serve->url(), app, hop::Via{false, false, serve->url()}}, "test", "");
  const auto bg = base::Context::background();
  auto printers = cli::call(bg, c->printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{});
  ASSERT_TRUE(printers) << printers.error().text();
  ASSERT_EQ(printers->printers_size(), 1);
  const v1::Printer& b2 = printers->printers(0);
  ASSERT_TRUE(b2.has_build_plate() && b2.has_plate_changer());
  v1::ListPrintersResponse justB2;
  *justB2.add_printers() = b2;
  v1::ListPrinterEventsRequest events;
  events.set_printer_id(b2.id());
  events.set_limit(4);
  v1::ListPrinterEventsRequest codes;
  codes.set_printer_id(b2.id());
  codes.add_kinds("codes");
  codes.set_before(kStart + 3'600'000);

  // Each command beside the same question asked here; nothing changes in between.
  std::vector<std::pair<std::vector<std::string>, std::unique_ptr<google::protobuf::Message>>> asked;
  auto ask = [&](std::vector<std::string> words, auto answer) {
    ASSERT_TRUE(answer) << answer.error().text();
    asked.emplace_back(std::move(words), std::make_unique<std::decay_t<decltype(*answer)>>(*answer));
  };
  ask({"printers", "--json"}, printers);
  ask({"filaments", "--json"}, printers);
  ask({"filaments", "b-2", "--json"}, base::Result<v1::ListPrintersResponse>(justB2));
  ask({"log", "B-2", "--limit", "4", "--json"},
      cli::call(bg, c->printersSvc, &PrinterServiceClient::ListPrinterEvents, events));
  ask({"log", "B-2", "--kind", "codes", "--before", "2026-12-14T09:00:00Z", "--json"},
      cli::call(bg, c->printersSvc, &PrinterServiceClient::ListPrinterEvents, codes));
  ask({"buildplates", "--json"},
      cli::call(bg, c->printersSvc, &PrinterServiceClient::ListBuildPlates, v1::ListBuildPlatesRequest{}));
  ask({"buildplate", "B-2", "--json"}, base::Result<v1::Printer>(b2));
  ask({"changer", "kinds", "--json"},
      cli::call(bg, c->printersSvc, &PrinterServiceClient::ListChangerKinds, v1::ListChangerKindsRequest{}));
  ask({"changer", "B-2", "--json"}, base::Result<v1::Printer>(b2));
  std::vector<std::pair<std::string, std::string>> binary;
  for (const auto& [words, m] : asked) binary.emplace_back(m->GetDescriptor()->full_name(), *wire::encode(*m));
  auto theirs = testkit::peerJson(dir.path(), binary);
  ASSERT_EQ(theirs.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(tarvo(asked[i].first), theirs[i] + "\n") << fmt::format("{}", fmt::join(asked[i].first, " "));
  }
}

// A server whose slicer has given no presets yet still knows Bambu Studio's plate
// types, and every server knows the printer models: a plate of another type, or a
// changer kind that fits a model nobody makes, is refused with what there is, and
// nothing is kept.
TEST(PrintersShellBare, PlateTypesAndModelsAreKnownWithoutPresets) {
  testkit::TempDir dir;
  fs::create_directories(dir / "data");
  testkit::ServeProcess serve(dir.path());
  ASSERT_NE(serve.port(), 0) << serve.log();
  const std::string app = serve.mint("ann", "app");
  auto run = [&](const std::vector<std::string>& words) {
    return testkit::runShell(dir / "home", serve.url(), app, words);
  };
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"buildplates", "add", "NOTYPE"},
       "tarvo: the slicer has no plate type \"NOTYPE\": Textured PEI Plate, Cool Plate, Engineering "
       "Plate, High Temp Plate, Supertack Plate\n"},
      {{"changer", "kind", "custom", "--models", "ZZ9"},
       "tarvo: no printer model \"ZZ9\": the models are A1, A1 mini, P1P, P1S, X1C, X1, X1E, H2D, "
       "P2S\n"},
      {{"changer", "kind", "custom", "--models", "A1,ZZ9"},
       "tarvo: no printer model \"ZZ9\": the models are A1, A1 mini, P1P, P1S, X1C, X1, X1E, H2D, "
       "P2S\n"},
      {{"changer", "kind", "custom", "--models", " "},
       "tarvo: --models takes the printer models it fits (A1, P1S, ...), or any\n"},
  };
  for (const auto& [words, err] : refused) {
    auto r = run(words);
    EXPECT_EQ(r.status, 1) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(run({"buildplates"}).out,
            "No build plates yet: tarvo buildplates add TYPE --id \"plate C\" (tarvo presets lists the types).\n");
  for (const auto& k : json::parse(run({"changer", "kinds", "--json"}).out)["kinds"]) {
    if (k.value("id", "") == "custom") {
      EXPECT_FALSE(k.contains("models")) << k.dump();
    }
  }
  // The models as tarvo writes them, whatever their case.
  auto fits = run({"changer", "kind", "custom", "--models", "a1 MINI, p1s"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  for (const auto& k : json::parse(run({"changer", "kinds", "--json"}).out)["kinds"]) {
    if (k.value("id", "") == "custom") {
      EXPECT_EQ(k["models"], json::array({"A1 mini", "P1S"})) << k.dump();
    }
  }
  EXPECT_EQ(run({"buildplates", "add", "Cool Plate", "--id", "C1"}).out,
            "Added build plate C1 (Cool Plate). Put it on a printer: tarvo buildplate PRINTER \"C1\"\n");
}

}  // namespace
}  // namespace tarvo
