// The reading commands against tarvo serve: stats, tasks, telemetry and tags, on a
// workshop written into the store before the server starts, its times set back from
// now. The exact text forms are held on fixed answers in internal/cli; here each
// command asks the real server and narrows, pages or changes what it should.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/addedby/addedby.h"
#include "internal/cli/shell.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tags.pb.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/stats.stats_service.connect.h"
#include "tarvo/v1/tarvov1connect/tags.tag_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Times in this test are milliseconds, the unit nowMs() gives, so kHour is 3,600,000.
constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 60 * kMin;

// Each test gets a folder, a store and a server of its own. SetUp fills the store directly, closes
// it, and only then starts tarvo serve on the same folder. The tests then run the real program
// through run() or ok() and hold its text against the seeded numbers. Where --json is checked,
// client() puts the same question to the same server, and the two answers must agree byte for
// byte. A change to a seeded time or value therefore shows up in the expected texts of several
// tests.
class ReadingsShell : public ::testing::Test {
 protected:
  // Declared before serve, so it is destroyed after it: the folder outlives the object that runs a
  // server on it.
  testkit::TempDir dir;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;
  // Read once per test, so the seeded times keep exact distances from each other. The server reads
  // its own clock, a little later, so ages are only checked in units coarse enough to absorb the
  // start-up.
  const int64_t now = base::systemClock().nowMs();
  // Bed ids, known only once SetUp has created the beds. A failed creation leaves an empty string
  // and a recorded failure.
  std::string brackets, gears, failed;

  void SetUp() override {
    {
      // What the store records by itself happened two hours ago.
      base::FakeClock clock(now - 2 * kHour);
      // The seed holds the store open until the inner block ends, which is before the server opens
      // it. The clock is declared first because the seed keeps using it through its pointer.
      testkit::Seed s(dir / "data", &clock);
      s.printer("01P00A000000001", "B-2", "X1C");
      s.printer("01P00A000000002", "bird", "P1S");
      s.part("e1", "Parts/bracket.stl", "bracket.stl");
      // Every event goes to the first printer, which is why stats has nothing to say about "bird".
      auto event = [&](int64_t at, std::string kind, std::string text) {
        v1::PrinterEvent e;
        e.set_at(at);
        e.set_kind(std::move(kind));
        e.set_text(std::move(text));
        EXPECT_TRUE(s.st->AddPrinterEvent(s.bg, e, "01P00A000000001"));
      };
      // Two hours of printing, then a plate cleared an hour after the print ended.
      event(now - 5 * kHour, "online", "answering again");
      // The state runs from 5 h to 3 h ago, which is the "printing 2 h" that stats shows for B-2
      // and again for all printers.
      event(now - 5 * kHour, "state", "printing: Brackets");
      // The two signal readings, -50 and -61, have a mean of -55.5, which stats prints as -55 dBm.
      event(now - 4 * kHour, "reading", "nozzle 220 °C, bed 55 °C, signal -50 dBm, printing");
      event(now - 4 * kHour, "reading", "nozzle 220 °C, bed 55 °C, signal -61 dBm, printing");
      event(now - 4 * kHour, "error", "HMS_0300_0100_0001_0007: The heatbed temperature is abnormal");
      event(now - 3 * kHour, "state", "finished: Brackets");
      event(now - 2 * kHour, "plate", "plate clear (ann, by hand)");

      std::vector<v1::TelemetryEvent> telemetry;
      // Only an event with a code gets a message, so the slow calls carry neither. The events are
      // gathered here and stored in one call below.
      auto seen = [&](int64_t at, std::string kind, std::string what, int64_t ms, std::string code = "") {
        v1::TelemetryEvent e;
        e.set_at(at);
        e.set_source("server");
        e.set_kind(std::move(kind));
        e.set_what(std::move(what));
        e.set_ms(ms);
        e.set_code(std::move(code));
        if (!e.code().empty()) e.set_message("the printer did not answer");
        telemetry.push_back(std::move(e));
      };
      // The ages 1 h, 3 h and 30 h are chosen against the spans asked for later: 30m holds none of
      // them, the default 24h the first two, and 36h all three.
      seen(now - kHour, "failed", "/tarvo.v1.PrinterService/GetCamera", 30'000, "unavailable");
      seen(now - 3 * kHour, "slow", "/tarvo.v1.BedService/ListBeds", 2'400);
      seen(now - 30 * kHour, "slow", "/tarvo.v1.BedService/ListBeds", 3'100);
      EXPECT_TRUE(s.st->AddTelemetry(s.bg, telemetry));

      // Beds: one tagged from the start, one made by ann, and one whose slice failed.
      store::NewBed nb;
      nb.Name = "Brackets";
      nb.Tags = {"test print"};
      auto b = s.st->CreateBed(s.bg, nb);
      EXPECT_TRUE(b) << b.error().text();
      brackets = b.value_or("");
      nb = {};
      nb.Name = "Gears";
      // The context names who adds the bed. Brackets is made with the plain context, so Gears is
      // the one bed that --by ann and the "Added by" list find.
      auto g = s.st->CreateBed(addedby::With(s.bg, "ann"), nb);
      EXPECT_TRUE(g) << g.error().text();
      gears = g.value_or("");
      failed = s.bed("Drawer fronts", false);
      v1::Slice sl;
      sl.set_id("s-" + failed);
      sl.set_bed_id(failed);
      sl.set_state(v1::SLICE_STATE_PENDING);
      EXPECT_TRUE(s.st->CreateSlice(s.bg, sl, {}, {"k-" + failed, "slicer"}));
      v1::FinishSliceRequest fin;
      fin.set_slice_id(sl.id());
      fin.set_error("the slicer stopped: out of memory");
      // Finishing with an error is what turns the pending slice into a failed one. The store
      // stamps it with the fake clock, hence the "2 h ago" in the tasks listing.
      EXPECT_TRUE(s.st->FinishSlice(s.bg, fin));
      // The bed is read back after the slice is finished because SetBedSlice takes the bed's
      // updated_at, and this gives the current one. If the read fails, 0 is passed and the failure
      // is already recorded.
      auto drawer = s.st->Bed(s.bg, failed);
      EXPECT_TRUE(drawer) << drawer.error().text();
      EXPECT_TRUE(s.st->SetBedSlice(s.bg, failed, sl.id(), drawer ? drawer->updated_at() : 0));
      // A part brought in whose file waits for a slicing worker to read it.
      s.exec("INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
             "VALUES ('e2000000000a', 'lib', 'Parts/gear.step', 'gear.step', 1, 0, 0)");
      // The state number comes from the enum, so the row stays pending if the schema's numbers
      // change. No test here starts a worker, so the part is still waiting when tasks is asked.
      s.exec(fmt::format("INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                         "VALUES ('re2', 'e2000000000a', 1, 'def', 1, 0, {})",
                         static_cast<int>(v1::DERIVE_STATE_PENDING)));
    }
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    // A port of 0 means the server did not start. A fatal failure in SetUp keeps the test body
    // from running, so no command is sent to a server that is not there.
    ASSERT_NE(serve->port(), 0) << serve->log();
    app = serve->mint("ann", "app");
  }

  // Runs the built program as ann, with HOME inside the test's folder. TZ is UTC so that a day is
  // 24 h wherever the test runs.
  testkit::ProcessResult run(const std::vector<std::string>& words) {
    testkit::ProcessOptions o;
    o.env = {{"HOME", (dir / "home").string()}, {"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}, {"TZ", "UTC"}};
    // Variables of the caller's own environment that could change the answer are removed, except
    // those set just above, which must stay.
    for (const auto& n : testkit::outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    std::vector<std::string> argv{testkit::tarvoBin()};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testkit::runProcess(argv, o);
    // Checked on every run, refusals included: the token must not appear in anything a command
    // prints.
    EXPECT_EQ(r.out.find(app), std::string::npos);
    EXPECT_EQ(r.err.find(app), std::string::npos);
    return r;
  }
  // Uses EXPECT because a function that returns a value cannot hold an ASSERT. After a failure the
  // test goes on with whatever was printed.
  std::string ok(const std::vector<std::string>& words) {
    auto r = run(words);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err;
    return r.out;
  }
  // Carries the same address and token as run(), so both ask as the same caller and their answers
  // can be compared.
  std::unique_ptr<cli::Client> client() {
    return cli::clientOf(cli::Connection{serve->url(), app, hop::Via{false, false, serve->url()}}, "test", "");
  }
};

TEST_F(ReadingsShell, StatsOfEachPrinterOneOfThemAndAllTogether) {
  auto text = ok({"stats"});
  EXPECT_TRUE(text.starts_with("The last 30 days.\n\nB-2\n  time      printing 2 h (")) << text;
  // Each piece begins and ends with a line break where it stands for a whole line, so a longer
  // line does not match. The last piece runs from bird into "All printers", which proves that
  // nothing stands between them.
  for (const char* line : {"\n  prints    none\n", "\n  plates    wait 1 h to be cleared (median of 1)\n",
                           "\n  signal    -55 dBm on average\n",
                           "\n  error     1 x HMS_0300_0100_0001_0007: The heatbed temperature is abnormal\n",
                           "\n\nbird\n  nothing recorded in this time\n\nAll printers\n  time      printing 2 h ("}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // The sum carries no errors.
  EXPECT_EQ(text.find("  error", text.find("All printers")), std::string::npos) << text;

  // The printer is named "B-2": a name is matched without regard to case. Further down the same
  // printer is found by its id.
  auto one = ok({"stats", "--printer", "b-2", "--days", "7"});
  EXPECT_TRUE(one.starts_with("The last 7 days.\n\nB-2\n")) << one;
  EXPECT_EQ(one.find("All printers"), std::string::npos) << one;
  EXPECT_EQ(one.find("bird"), std::string::npos) << one;

  // The span asked for: seven days back at the same clock time (in UTC, 7 times 24 h).
  const std::string printed = ok({"stats", "--printer", "01P00A000000001", "--days", "7", "--json"});
  auto asked = json::parse(printed);
  // Protobuf's JSON form writes 64-bit integers as strings, so they are read as text and then
  // converted.
  const int64_t to = std::stoll(asked.value("to", "0")), from = std::stoll(asked.value("from", "0"));
  EXPECT_EQ(to - from, 7 * 24 * kHour);
  EXPECT_NEAR(static_cast<double>(to), static_cast<double>(base::systemClock().nowMs()), 60'000.0);
  ASSERT_EQ(asked["printers"].size(), 1u);
  EXPECT_EQ(asked["printers"][0].value("printerId", ""), "01P00A000000001");

  // --json is the narrowed answer as the schema writes it: the same question asked
  // here, narrowed the same way.
  TARVO_NEED_PEER();
  auto c = client();
  v1::GetStatsRequest req;
  // The span is taken from what the command printed. Computing it anew would use a later clock,
  // and the two answers would differ in from and to.
  req.set_from(from);
  req.set_to(to);
  req.set_zone("UTC");
  auto res = cli::call(base::Context::background(), c->statsSvc, &tarvov1connect::StatsServiceClient::GetStats, req);
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_EQ(res->printers_size(), 2);
  // The server answers for both printers, and the command's --printer keeps one. Dropping the
  // last, bird, leaves the same B-2 answer.
  res->mutable_printers()->RemoveLast();
  auto theirs = testkit::peerJson(dir.path(), {{"tarvo.v1.GetStatsResponse", *wire::encode(*res)}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(printed, theirs[0] + "\n");
}

TEST_F(ReadingsShell, TasksInHandAndAFailedSlice) {
  // The part waits for a slicing worker to read it; the slice failed two hours ago.
  const std::string text = ok({"tasks"});
  // The name column is 36 wide with two spaces after it, and the bed is shown by the first eight
  // characters of its id.
  EXPECT_NE(text.find(fmt::format("failed    slicing a bed           {}the slicer stopped: out of memory (2 h ago)  "
                                  "bed {}\n",
                                  cli::pad("Drawer fronts", 36) + "  ", failed.substr(0, 8))),
            std::string::npos)
      << text;
  // "gear" and 32 more characters fill the same 36-wide column. The (?m) lets ^ and $ match at
  // line ends, so this must be one whole line of the listing.
  EXPECT_TRUE(RE2::PartialMatch(text, R"((?m)^waiting   reading a part          gear.{32}  No slicer is connected  )"
                                      R"(part e2000000$)"))
      << text;
  // If no task names the bed this stays null, and value() on a null throws, which fails the test
  // instead of passing it unnoticed.
  json failedTask;
  for (const auto& t : json::parse(ok({"tasks", "--json"})).value("tasks", json::array())) {
    if (t.value("bedId", "") == failed) failedTask = t;
  }
  EXPECT_EQ(failedTask.value("state", ""), "TASK_STATE_FAILED") << failedTask;
  EXPECT_EQ(failedTask.value("detail", ""), "the slicer stopped: out of memory");
}

TEST_F(ReadingsShell, TelemetryOverTheSpanAskedFor) {
  // The last day holds two of the three events; the failed one comes first.
  auto day = ok({"telemetry"});
  EXPECT_TRUE(day.starts_with("What was slow or failed in the last 24h0m0s (2 events): `tarvo telemetry --raw` lists "
                              "each.\n\nfailed ×1  /tarvo.v1.PrinterService/GetCamera\n  took     30s typically, 30s at "
                              "most\n  seen by  server; last "))
      << day;
  EXPECT_NE(day.find("\n  last     unavailable: the printer did not answer\n\nslow ×1  /tarvo.v1.BedService/ListBeds\n"
                     "  took     2.4s typically, 2.4s at most\n"),
            std::string::npos)
      << day;
  auto longer = ok({"telemetry", "--since", "36h"});
  EXPECT_NE(longer.find("(3 events)"), std::string::npos) << longer;
  // Of two calls, 2.4 s and 3.1 s, the typical one is the upper and not the 2.75 s between them,
  // so both figures read 3.1s.
  EXPECT_NE(longer.find("slow ×2  /tarvo.v1.BedService/ListBeds\n  took     3.1s typically, 3.1s at most\n"),
            std::string::npos)
      << longer;
  EXPECT_EQ(ok({"telemetry", "--since", "30m"}), "Nothing was slow or failed in the last 30m0s.\n");
  auto raw = ok({"telemetry", "--raw", "--since", "36h"});
  // The newest event comes first. The clock times depend on when the test runs, so only their form
  // is matched. Rows without a code end in spaces.
  EXPECT_TRUE(RE2::FullMatch(raw,
                             R"(\w{3} \d+ \d+:\d\d:\d\d [ap]m  server failed     30s  /tarvo.v1.PrinterService/GetCamera  )"
                             R"(unavailable the printer did not answer\n)"
                             R"(\w{3} \d+ \d+:\d\d:\d\d [ap]m  server slow      2.4s  /tarvo.v1.BedService/ListBeds   \n)"
                             R"(\w{3} \d+ \d+:\d\d:\d\d [ap]m  server slow      3.1s  /tarvo.v1.BedService/ListBeds   \n)"))
      << raw;
  // Days are no unit of a duration, and a span below zero would look into the future.
  const std::pair<std::string, std::string> refusals[] = {
      {"2d", "tarvo: \"2d\" is not a duration such as 6h or 72h\n"},
      {"-5h", "tarvo: --since -5h is below zero: it is how far back to look, such as 6h or 72h\n"},
  };
  for (const auto& [since, err] : refusals) {
    auto refused = run({"telemetry", "--since", since});
    EXPECT_EQ(refused.status, 1) << since;
    EXPECT_EQ(refused.out, "") << since;
    EXPECT_EQ(refused.err, err);
  }

  // --raw changes only the text: --json is every event the server gave.
  TARVO_NEED_PEER();
  auto printed = ok({"telemetry", "--since", "36h", "--raw", "--json"});
  auto c = client();
  v1::ListTelemetryRequest req;
  // This reaches back 40 h where the command went 36 h. The two need not agree, because the oldest
  // event is 30 h old and both spans hold the same three.
  req.set_since(now - 40 * kHour);
  req.set_limit(10000);
  auto res = cli::call(base::Context::background(), cli::settingsSvc(*c),
                       &tarvov1connect::SettingsServiceClient::ListTelemetry, req);
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_EQ(res->events_size(), 3);
  auto theirs = testkit::peerJson(dir.path(), {{"tarvo.v1.ListTelemetryResponse", *wire::encode(*res)}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(printed, theirs[0] + "\n");
}

TEST_F(ReadingsShell, TagsOnBedsAndTheListingsTheyNarrow) {
  // A bed can be named by the start of its id. Six characters are used for Brackets and the whole
  // id for Gears, so both ways are tried.
  const std::string b = brackets.substr(0, 6);
  // New tags go behind those already there, in the order given, and keep their own capitals.
  EXPECT_EQ(ok({"bed", b, "tag", "add", "Module C", "spares"}), "Brackets is tagged test print, Module C, spares.\n");
  EXPECT_EQ(ok({"bed", gears, "tag", "add", "spares"}), "Gears is tagged spares.\n");
  auto tags = ok({"tags"});
  // Ann's token has just tagged Brackets, yet she still counts one bed: tagging a bed does not
  // make her the one who added it.
  EXPECT_EQ(tags,
            "Module C                         1 bed\n"
            "spares                           2 beds\n"
            "test print                       1 bed\n"
            "\n"
            "Added by (tarvo beds --by WHO, tarvo parts --by WHO):\n"
            "ann                              1 bed\n")
      << tags;

  // The listings send the tags (all of them must be on a bed) and the last --by.
  auto ids = [&](const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const auto& bed : json::parse(ok(words)).value("beds", json::array())) out.push_back(bed.value("id", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto both = std::vector<std::string>{brackets, gears};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids({"beds", "--tag", "spares", "--json"}), both);
  // Both beds carry spares, but only Brackets carries the second tag as well, which is found
  // although it is written in small letters here.
  EXPECT_EQ(ids({"beds", "--tag", "spares", "--tag", "module c", "--json"}), std::vector<std::string>{brackets});
  EXPECT_EQ(ids({"beds", "--by", "bob", "--by", "ann", "--json"}), std::vector<std::string>{gears});
  // Different filters narrow together: two beds have the tag, and one of those was added by ann.
  EXPECT_EQ(ids({"beds", "--tag", "spares", "--by", "ann", "--json"}), std::vector<std::string>{gears});

  // This removal and the next also set up the refusals below, which expect Gears to have no tags
  // and Brackets to have test print and Module C.
  EXPECT_EQ(ok({"bed", gears, "tag", "remove", "spares"}), "Gears has no tags.\n");
  auto changed = json::parse(ok({"bed", b, "tag", "remove", "spares", "--json"}));
  EXPECT_EQ(changed["tagged"][0]["tags"], json::parse(R"(["test print", "Module C"])"));

  struct Refusal {
    std::vector<std::string> words;
    std::string err;
  } refusals[] = {
      {{"bed", b, "tag", "add"},
       "tarvo: say what to do with the tags: add TAG... or remove TAG... (tarvo tags lists those in use)\n"},
      {{"bed", b, "tag", "put", "x"},
       "tarvo: say what to do with the tags: add TAG... or remove TAG... (tarvo tags lists those in use)\n"},
      {{"beds", "--tag", " "}, "tarvo: --tag takes a tag: tarvo tags lists those in use\n"},
      // A removal that takes nothing off says what it carries, not that all went well.
      {{"bed", b, "tag", "remove", "spares"}, "tarvo: Brackets has no tag \"spares\": its tags are test print, Module C\n"},
      {{"bed", gears, "tag", "remove", "spares", "x"}, "tarvo: Gears has none of the tags \"spares\", \"x\": it has no tags\n"},
      {{"stats", "--printer", "nobody"}, "tarvo: no printer \"nobody\"\n"},
  };
  for (const auto& r : refusals) {
    auto got = run(r.words);
    EXPECT_EQ(got.status, 1) << fmt::format("{}", fmt::join(r.words, " "));
    EXPECT_EQ(got.err, r.err);
  }
  // The server's own refusal of a tag comes as it is.
  auto bad = run({"bed", b, "tag", "add", std::string(200, 'x')});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "tarvo: a tag is at most 40 characters; \"" + std::string(200, 'x') + "\" is 200\n");
  // The refused tag must not have been stored either, so it may not turn up in the list of tags in
  // use.
  EXPECT_EQ(ok({"tags"}).find("xxxx"), std::string::npos);

  TARVO_NEED_PEER();
  auto c = client();
  // Asked after the last change to the tags, so this answer and the command's describe the same
  // state.
  auto listed = cli::call(base::Context::background(), c->tagSvc, &tarvov1connect::TagServiceClient::ListTags,
                          v1::ListTagsRequest{});
  ASSERT_TRUE(listed) << listed.error().text();
  auto theirs = testkit::peerJson(dir.path(), {{"tarvo.v1.ListTagsResponse", *wire::encode(*listed)}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(ok({"tags", "--json"}), theirs[0] + "\n");
}

}  // namespace
}  // namespace tarvo
