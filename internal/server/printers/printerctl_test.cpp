// Print control over a running server: commands reach the agent stub, and its
// answers (or none, on the server's fake clock) come back as RPC errors and
// printer events.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/agentstub.h"
#include "internal/server/testutil.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::AgentStub;
using testing::Answer;
using testing::Running;

// Each test gets a running server and an agent stub named "box" that holds one printer, P1, online
// and idle once SetUp is done.
class Control : public ::testing::Test {
 protected:
  // Declared before the server, whose set-up uses it, and so destroyed after it. Time stands still
  // until a test advances it, which lets the 20 s limit pass at once.
  base::FakeClock clock{1'800'000'000'000};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
            }};
  // Declared after the server, so the stub is destroyed while the server still exists.
  std::unique_ptr<AgentStub> a;
  const base::Context bg = base::Context::background();

  void SetUp() override {
    a = std::make_unique<AgentStub>(r.url(), *r.st().MintToken(bg, "box", "agent"));
    a->open({"P1"});
    // The server takes up the agent's stream in its own time. Waiting until P1 belongs to "box"
    // keeps the first report and the first command from racing it.
    ASSERT_TRUE(testkit::eventually([&] {
      auto p = r.srv->printer("P1");
      return p && p->agent() == "box";
    }));
    report(v1::PRINTER_STATUS_IDLE);
  }
  // Sets only id, status and online. Control stays unchecked, so jogs are not refused beforehand,
  // and no current print is named, so commands carry no job.
  void report(v1::PrinterStatus status, bool online = true) {
    v1::Printer p;
    p.set_id("P1");
    p.set_online(online);
    p.set_status(status);
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(req)));
  }
  // Blocks until the server answers. Use it where no command should reach the agent; otherwise the
  // test would hang waiting for its own answer, and calling is the one to use.
  Answer call(const std::string& proc, const nlohmann::json& body) {
    return r.call("POST", "/tarvo.v1.PrinterService/" + proc, r.app, body.dump());
  }
  // Calls on a thread of its own; the agent stub answers the command it gets.
  std::future<Answer> calling(const std::string& proc, const nlohmann::json& body) {
    return std::async(std::launch::async, [this, proc, body] { return call(proc, body); });
  }
  // Without a command the test is marked failed and an empty message is returned, so the checks
  // that follow fail too instead of reading a missing value.
  v1::ConnectResponse command() {
    auto c = a->next();
    EXPECT_TRUE(c);
    return c ? *c : v1::ConnectResponse();
  }
  // The store lists the newest event first; inserting each at the front gives the order in which
  // they happened, so tests can append what they expect.
  std::vector<std::string> commandEvents() {
    std::vector<std::string> kinds{"command"};
    auto ev = r.st().PrinterEvents(bg, "P1", 0, 100, kinds);
    std::vector<std::string> out;
    for (const auto& e : ev->first) out.insert(out.begin(), e.text());
    return out;
  }
  // A body without the field gives an empty string, so a call that wrongly succeeded shows up as a
  // plain mismatch.
  static std::string message(const Answer& res) { return nlohmann::json::parse(res.body).value("message", ""); }
  static std::string code(const Answer& res) { return nlohmann::json::parse(res.body).value("code", ""); }
};

TEST_F(Control, AnswersBecomeErrorsAndEvents) {
  nlohmann::json pause = {{"printerId", "P1"}, {"action", "PRINT_ACTION_PAUSE"}};
  // The three answers an agent can give to a pause, with the HTTP status, error and event each
  // must turn into.
  struct Case {
    std::string name;
    bool ok, refused;
    std::string error;
    int status;
    std::string code, message, event;
  } cases[] = {
      {"done", true, false, "", 200, "", "", "pause"},
      {"refused", false, true, "", 400, "failed_precondition",
       "name of P1 refuses commands: turn on LAN Only and Developer Mode on its screen",
       "pause: refused (LAN Only or Developer Mode is off)"},
      {"not done", false, false, "the printer is not printing", 409, "aborted", "the printer is not printing",
       "pause: not done, the printer is not printing"},
  };
  // Needed for the pauses below: an idle printer would be refused before any command went out.
  report(v1::PRINTER_STATUS_PRINTING);
  std::vector<std::string> events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = calling("ControlPrint", pause);
    auto cmd = command();
    ASSERT_TRUE(cmd.has_control());
    EXPECT_EQ(cmd.control().action(), v1::PRINT_ACTION_PAUSE);
    // The answer is matched to the waiting call by the command's id.
    ASSERT_TRUE(a->answer(cmd.id(), c.ok, c.error, c.refused));
    auto got = res.get();
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status != 200) {
      EXPECT_EQ(code(got), c.code);
      EXPECT_EQ(message(got), c.message);
    }
    // The whole history is compared after each case, so a missing event or an extra one fails as
    // well as a wrong text.
    events.push_back(c.event);
    EXPECT_EQ(commandEvents(), events);
  }

  // No answer within 20 s of the server's clock.
  auto res = calling("ControlPrint", pause);
  // Taking the command first matters: the server sets its limit before it sends, so once the
  // command is here the limit is already counting and the advance is sure to reach it.
  ASSERT_TRUE(command().has_control());
  clock.advance(20s);
  auto got = res.get();
  EXPECT_EQ(code(got), "deadline_exceeded");
  EXPECT_EQ(message(got),
            "The printers' client did not answer for name of P1 in 20s: it may be disconnected or busy");
  EXPECT_EQ(commandEvents().back(), "pause: no answer");

  // A stop of a print not of ours sends the stop and gives no job.
  auto stop = calling("ControlPrint", {{"printerId", "P1"}, {"action", "PRINT_ACTION_STOP"}});
  auto cmd = command();
  ASSERT_EQ(cmd.control().action(), v1::PRINT_ACTION_STOP);
  ASSERT_TRUE(a->answer(cmd.id(), true));
  auto stopped = stop.get();
  EXPECT_EQ(stopped.status, 200);
  // No current print was reported and no job of ours is active, so the job field is left out of
  // the JSON.
  EXPECT_EQ(stopped.body, "{}");

  // A printer that prints nothing is sent no pause or resume: the answer says so.
  report(v1::PRINTER_STATUS_IDLE);
  // Remembers the events so far, to show that the refused calls below add none.
  auto sent = commandEvents();
  for (const char* action : {"PRINT_ACTION_PAUSE", "PRINT_ACTION_RESUME"}) {
    auto idle = call("ControlPrint", {{"printerId", "P1"}, {"action", action}});
    EXPECT_EQ(code(idle), "failed_precondition") << action;
    // Cutting 13 characters takes off "PRINT_ACTION_", so PRINT_ACTION_PAUSE becomes "pause".
    EXPECT_EQ(message(idle), fmt::format("name of P1 prints nothing: there is no print to {}",
                                         base::toLower(std::string_view(action).substr(13))));
  }
  EXPECT_EQ(commandEvents(), sent);

  // A stop is sent all the same (the printer may print what its report does not say
  // yet) and gives no job.
  auto idleStop = calling("ControlPrint", {{"printerId", "P1"}, {"action", "PRINT_ACTION_STOP"}});
  cmd = command();
  ASSERT_EQ(cmd.control().action(), v1::PRINT_ACTION_STOP);
  ASSERT_TRUE(a->answer(cmd.id(), true));
  auto idleStopped = idleStop.get();
  // An idle printer shows no ended print either, so the stop's answer names no job and is still a
  // success.
  EXPECT_EQ(idleStopped.status, 200) << idleStopped.body;
  EXPECT_EQ(idleStopped.body, "{}");
  // Exactly one more event, from the stop alone.
  sent.push_back("stop");
  EXPECT_EQ(commandEvents(), sent);
}

TEST_F(Control, JogsAndHoming) {
  // Requests that must fail before a command is sent. The first leaves the axis out, which arrives
  // as the unspecified one; the string "NaN" is how protobuf's JSON writes that number; P9 passes
  // the checks on the jog and fails at the lookup.
  struct Refused {
    nlohmann::json req;
    std::string message;
  } refused[] = {
      {{{"printerId", "P1"}, {"millimeters", 5}}, "say which axis: X, Y, Z or E"},
      {{{"printerId", "P1"}, {"axis", "AXIS_Z"}, {"millimeters", 0}}, "say how far to move it"},
      {{{"printerId", "P1"}, {"axis", "AXIS_Z"}, {"millimeters", "NaN"}}, "say how far to move it"},
      {{{"printerId", "P1"}, {"axis", "AXIS_Z"}, {"millimeters", 100.5}}, "move it at most 100 mm at a time"},
      {{{"printerId", "P9"}, {"axis", "AXIS_Z"}, {"millimeters", 1}}, "no such printer"},
  };
  for (const auto& c : refused) EXPECT_EQ(message(call("Jog", c.req)), c.message) << c.req.dump();

  auto jog = calling("Jog", {{"printerId", "P1"}, {"axis", "AXIS_Z"}, {"millimeters", 10}});
  auto cmd = command();
  ASSERT_TRUE(cmd.has_motion());
  // The distance must reach the agent unchanged.
  EXPECT_EQ(cmd.motion().millimeters(), 10);
  ASSERT_TRUE(a->answer(cmd.id(), true));
  EXPECT_EQ(jog.get().status, 200);
  // Exactly 100 mm is still allowed, here in the negative direction, so this jog gets as far as
  // the agent.
  auto far = calling("Jog", {{"printerId", "P1"}, {"axis", "AXIS_X"}, {"millimeters", -100}});
  cmd = command();
  ASSERT_TRUE(a->answer(cmd.id(), false, "the axis is not homed"));
  auto farGot = far.get();
  // The same kind of answer to a pause gives "aborted"; a move gives this code instead.
  EXPECT_EQ(code(farGot), "failed_precondition");
  EXPECT_EQ(message(farGot), "the axis is not homed");
  auto home = calling("Home", {{"printerId", "P1"}});
  cmd = command();
  // Homing travels as the same motion command, with only its flag set.
  ASSERT_TRUE(cmd.motion().home());
  ASSERT_TRUE(a->answer(cmd.id(), true));
  EXPECT_EQ(home.get().status, 200);
  // The refused requests at the top left no events; only moves that reached the agent are listed,
  // including the one not done.
  EXPECT_EQ(commandEvents(), (std::vector<std::string>{"move Z +10.0 mm", "move X -100.0 mm: not done, the axis is not homed",
                                                        "home"}));

  // From here on nothing is answered by the stub: the server must turn the moves down by itself,
  // first for a running print, then for a printer that is offline though idle.
  report(v1::PRINTER_STATUS_PRINTING);
  EXPECT_EQ(message(call("Home", {{"printerId", "P1"}})),
            "name of P1 is printing: moving it now would spoil the print");
  report(v1::PRINTER_STATUS_IDLE, false);
  EXPECT_EQ(message(call("Home", {{"printerId", "P1"}})), "name of P1 is offline");
}

TEST_F(Control, RenamesPlatesAndEvents) {
  // A name of spaces is trimmed to nothing before it is judged.
  EXPECT_EQ(message(call("RenamePrinter", {{"printerId", "P1"}, {"name", "   "}})), "a printer needs a name");
  auto renamed = call("RenamePrinter", {{"printerId", "P1"}, {"name", " Ada "}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // Read from the server's live record, not from the response, to show that the rename was taken
  // up there too.
  EXPECT_EQ(r.srv->printer("P1")->name(), "Ada");

  // As long as a full id but never stored, so it fails both the exact lookup and the search by
  // beginning.
  EXPECT_EQ(message(call("SetPlateClear", {{"printerId", "P1"}, {"clear", true}, {"frameSha256", std::string(64, 'a')}})),
            "no such camera picture: take one with GetCamera");
  auto cleared =
      call("SetPlateClear", {{"printerId", "P1"}, {"clear", true}, {"by", "Ann\u0007 \n at\tthe desk"}, {"note", " ok "}});
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  auto p = r.srv->printer("P1");
  EXPECT_TRUE(p->plate_clear());
  // No picture was given with this mark, so it counts as made by hand.
  EXPECT_EQ(p->plate_mark().how(), "hand");
  EXPECT_EQ(p->plate_mark().by(), "Ann at the desk, on ann");  // cleaned as who-added names

  std::vector<std::string> kinds{"plate"};
  auto plates = r.st().PrinterEvents(bg, "P1", 0, 10, kinds);
  // One event, not two: the call with the unknown picture failed before it could mark the plate.
  ASSERT_EQ(plates->first.size(), 1u);
  // A limit above the maximum is cut down, not refused.
  auto listed = call("ListPrinterEvents", {{"printerId", "P1"}, {"limit", 5000}, {"kinds", {"plate"}}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto j = nlohmann::json::parse(listed.body);
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["kind"], "plate");

  // A camera picture is named by the start of its SHA-256 too, as ids are elsewhere;
  // a part's bytes are no camera picture.
  const std::string one = "ab" + std::string(62, '1'), two = "ab" + std::string(62, '2');
  // All three ids begin with "ab", but only the first two are stored as pictures.
  const std::string part = "ab" + std::string(62, '3');
  for (auto [h, kind] : {std::pair{one, "picture"}, {two, "picture"}, {part, "part"}}) {
    ASSERT_TRUE(r.st().PutBlob(bg, store::Blob{h, 1, "l", 0, kind}));
  }
  auto clear = [&](const std::string& frame) {
    return call("SetPlateClear", {{"printerId", "P1"}, {"clear", true}, {"frameSha256", frame}});
  };
  // "ab" fits both pictures, so it is ambiguous. "ab3" fits only the part, which a search by
  // beginning does not consider, so nothing is found.
  EXPECT_EQ(message(clear("ab")), "several camera pictures start \"ab\": say more of it");
  EXPECT_EQ(message(clear("ab3")), "no such camera picture: take one with GetCamera");
  ASSERT_EQ(clear("ab2").status, 200);
  // The mark holds the full id although only "ab2" was sent.
  EXPECT_EQ(r.srv->printer("P1")->plate_mark().frame_sha256(), two);
  EXPECT_EQ(r.srv->printer("P1")->plate_mark().how(), "camera");
  ASSERT_EQ(clear(part).status, 200);  // named whole, any stored file counts, as before
}

// A report of P1 with these error codes; takesCommands says its control was checked and allowed.
v1::ReportPrintersRequest errorsReport(const std::vector<std::string>& codes, bool takesCommands) {
  v1::ReportPrintersRequest req;
  auto* p = req.add_printers();
  p->set_id("P1");
  p->set_online(true);
  p->set_status(v1::PRINTER_STATUS_FAILED);
  if (takesCommands) {
    // Both fields are needed: without a check time the server treats the printer as not known to
    // take commands and sends it nothing.
    p->set_control_allowed(true);
    p->set_control_checked_at(1);
  }
  for (const auto& c : codes) p->add_errors()->set_code(c);
  return req;
}

TEST_F(Control, ClearErrorsSetsCodesAsideAndClearsThePrinter) {
  EXPECT_EQ(message(call("ClearErrors", {{"printerId", "P9"}})), "no such printer");

  // Read only: the codes go aside (the print-canceled one never, a repeat once)
  // and nothing is sent to the printer.
  ASSERT_TRUE(a->client().ReportPrinters(
      bg, a->req(errorsReport({"HMS_0C00_0100_0001_0004", "0500_400E", "0300_8000", "HMS_0C00_0100_0001_0004"}, false))));
  auto first = call("ClearErrors", {{"printerId", "P1"}, {"by", "Bob"}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = nlohmann::json::parse(first.body);
  // Of four codes reported two remain: 0500_400E is the print-canceled one, and the repeated HMS
  // code is kept once. HMS codes are set aside like the others.
  EXPECT_EQ(j["printer"]["codesAside"], (nlohmann::json{"HMS_0C00_0100_0001_0004", "0300_8000"}));
  // A false value is left out of the JSON, so the field being absent means that the printer was
  // not cleared.
  EXPECT_FALSE(j.contains("clearedOnPrinter"));
  EXPECT_TRUE(r.srv->printer("P1")->codes_aside_size() == 2);
  ASSERT_EQ(call("ClearErrors", {{"printerId", "P1"}}).status, 200);  // nothing new: no second event
  std::vector<std::string> codesKind{"codes"};
  auto codes = r.st().PrinterEvents(bg, "P1", 0, 10, codesKind);
  ASSERT_EQ(codes->first.size(), 1u);
  EXPECT_EQ(codes->first[0].text(), "set aside HMS_0C00_0100_0001_0004, 0300_8000: prints start on it anyway");
  // The name given and the calling user are joined when they differ.
  EXPECT_EQ(codes->first[0].by(), "Bob, on ann");
  // Print errors were reported, but control was never checked, so no command may go out.
  EXPECT_TRUE(commandEvents().empty());

  // Taking commands, with a print error: the printer is asked to clear it.
  struct Case {
    std::string name;
    bool ok, refused;
    std::string error;
    bool cleared;
    std::string event;
  } cases[] = {
      {"ok", true, false, "", true, "cleared its error on the printer"},
      {"refused", false, true, "", false, "clear its error: refused (LAN Only or Developer Mode is off)"},
      {"not done", false, false, "no print error", false, "clear its error: not done, no print error"},
  };
  std::vector<std::string> events;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal marks it read only: each case starts from a printer that takes commands.
    ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(errorsReport({"0300_8001"}, true))));
    // The code is already set aside after the first case, yet the printer is asked again: the
    // command depends on the errors reported, not on what is aside.
    auto res = calling("ClearErrors", {{"printerId", "P1"}});
    auto cmd = command();
    ASSERT_TRUE(cmd.has_clear_print_error());
    EXPECT_EQ(cmd.clear_print_error().printer_id(), "P1");
    ASSERT_TRUE(a->answer(cmd.id(), c.ok, c.error, c.refused));
    auto got = res.get();
    ASSERT_EQ(got.status, 200) << got.body;
    // The default stands in for the field that a false value leaves out.
    EXPECT_EQ(nlohmann::json::parse(got.body).value("clearedOnPrinter", false), c.cleared);
    events.push_back(c.event);
    EXPECT_EQ(commandEvents(), events);
  }
  ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(errorsReport({"0300_8001"}, true))));
  auto silent = calling("ClearErrors", {{"printerId", "P1"}});
  ASSERT_TRUE(command().has_clear_print_error());
  // Advanced only after the command was taken, so the limit is running; the silence ends in
  // success with an event, not in a deadline error as for a pause.
  clock.advance(20s);
  EXPECT_EQ(silent.get().status, 200);
  EXPECT_EQ(commandEvents().back(), "clear its error: no answer");

  // Only HMS codes: set aside, and no command goes out.
  ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(errorsReport({"HMS_0700_2000_0002_0001"}, true))));
  auto hms = call("ClearErrors", {{"printerId", "P1"}});
  ASSERT_EQ(hms.status, 200) << hms.body;
  EXPECT_EQ(nlohmann::json::parse(hms.body)["printer"]["codesAside"], (nlohmann::json{"HMS_0700_2000_0002_0001"}));
  // The one event beyond the cases' own is the silent call's; the HMS code added none.
  EXPECT_EQ(commandEvents().size(), events.size() + 1);
}

// Codes set aside that the printer no longer reports leave the list, in the live
// record and the store alike, also when the same report starts a print (which
// reloads the printer from the store to mark its plate used).
TEST_F(Control, CodesNoLongerReportedLeaveTheAsideList) {
  // Both are set aside first; then a report that still shows only the first must drop the second.
  const std::string kept = "HMS_0300_0100_0001_0007", gone = "HMS_0700_2000_0002_0001";
  ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(errorsReport({kept, gone}, false))));
  ASSERT_EQ(call("ClearErrors", {{"printerId", "P1"}}).status, 200);
  ASSERT_EQ(r.srv->printer("P1")->codes_aside_size(), 2);
  v1::PlateMark clear;
  clear.set_clear(true);
  clear.set_by("ann");
  // Marks the plate straight in the store, so the live record has to be refreshed before it shows
  // the plate as clear.
  ASSERT_TRUE(r.st().MarkPlate(bg, "P1", clear));
  ASSERT_TRUE(r.srv->refreshPrinter(bg, "P1"));
  ASSERT_TRUE(r.srv->printer("P1")->plate_clear());

  // A print started on the printer itself, with one of the two codes still shown.
  auto req = errorsReport({kept}, false);
  // Naming a current print makes the report look like a print just started, which uses up the
  // plate mark in the same step that trims the codes.
  req.mutable_printers(0)->set_status(v1::PRINTER_STATUS_PRINTING);
  req.mutable_printers(0)->mutable_current()->set_name("bracket");
  ASSERT_TRUE(a->client().ReportPrinters(bg, a->req(req)));
  auto live = r.srv->printer("P1");
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->plate_clear()) << "the print's start marks the plate used";
  EXPECT_EQ(std::vector<std::string>(live->codes_aside().begin(), live->codes_aside().end()),
            std::vector<std::string>{kept});
  // The store's row is checked apart from the live record, because a reload from a stale row would
  // bring the dropped code back.
  auto row = r.st().Printer(bg, "P1");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->CodesAside, std::vector<std::string>{kept});
}

TEST_F(Control, BrokenMarks) {
  // The note is trimmed before the test, so spaces don't pass as a reason.
  EXPECT_EQ(message(call("SetBroken", {{"printerId", "P1"}, {"broken", true}, {"note", "  "}})),
            "say what is wrong with it");
  EXPECT_EQ(message(call("SetBroken", {{"printerId", "P9"}, {"broken", true}, {"note", "belt"}})), "no such printer");
  auto broken = call("SetBroken", {{"printerId", "P1"}, {"broken", true}, {"note", " belt slips "}});
  ASSERT_EQ(broken.status, 200) << broken.body;
  auto j = nlohmann::json::parse(broken.body);
  EXPECT_EQ(j["printer"]["broken"]["note"], "belt slips");
  EXPECT_EQ(j["printer"]["broken"]["by"], "ann");
  EXPECT_TRUE(r.srv->printer("P1")->has_broken());
  // With "broken" left out the request means false, which mends the printer and needs no note.
  auto mended = call("SetBroken", {{"printerId", "P1"}});
  ASSERT_EQ(mended.status, 200) << mended.body;
  EXPECT_FALSE(nlohmann::json::parse(mended.body)["printer"].contains("broken"));
  EXPECT_FALSE(r.srv->printer("P1")->has_broken());
  std::vector<std::string> kinds{"broken", "mended"};
  auto ev = r.st().PrinterEvents(bg, "P1", 0, 10, kinds);
  ASSERT_EQ(ev->first.size(), 2u);
  // Newest first: the mending comes before the marking, whose text carries the trimmed note.
  EXPECT_EQ(ev->first[0].text(), "marked mended");
  EXPECT_EQ(ev->first[1].text(), "marked broken: belt slips");
  EXPECT_EQ(ev->first[1].by(), "ann");
}

}  // namespace
}  // namespace tarvo::server
