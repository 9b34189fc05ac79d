// The printer's requests, as the simulated printer receives them.
#include <gtest/gtest.h>

#include <future>

#include "internal/bambu/client.h"
#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo::bambu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace sim = printersim;

constexpr const char* kSerial = "00M09A350100456";
constexpr const char* kCode = "12345678";

using testkit::eventually;

// Joins a real Client to a simulated printer through a broker of its own for each test. Tests call
// the client inside sent and compare the body that arrived with the one they expect.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVO_NEED_BROKER();
    broker = std::make_unique<sim::Broker>(dir.path(), kSerial, kCode);
    ASSERT_TRUE(broker->ok());
    printer = std::make_unique<sim::Printer>(*broker, kSerial);
    ASSERT_TRUE(printer->ok());
    // The connection details are all in place before start, which begins connecting with them.
    client.host = "127.0.0.1";
    client.port = broker->tlsPort();
    client.serial = kSerial;
    client.accessCode = kCode;
    client.model = "X1C";
    client.logger = base::Logger([](std::string_view) {}, base::Level::Error);
    client.start();
    // Both first requests (pushall, get_version) answered: the printer has seen them,
    // so that a test's request count starts after them.
    ASSERT_TRUE(eventually([&] { return client.online() && client.status().funKnown && !client.status().firmware.empty(); }));
    // One ten-second limit for all the requests of a test that use ctx, not ten seconds for each.
    auto [c, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
    ctx = c;
    cancelCtx = cancel;
  }
  // Stops the client while the broker and printer it talks to still exist.
  void TearDown() override { client.stop(); }

  // Sends through fn and returns the body the printer received under "print".
  template <class F>
  json sent(F fn) {
    // The count before the call is also the index of the request the call is about to send.
    size_t before = printer->requestCount();
    auto r = fn();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    auto reqs = printer->requests();
    EXPECT_EQ(reqs.size(), before + 1);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so this keeps the index below in range when nothing arrived.
    if (reqs.size() <= before) return {};
    json body = reqs[before]["print"];
    EXPECT_TRUE(body.is_object()) << reqs[before].dump();
    // The message holds "print" and no other top-level key.
    EXPECT_EQ(reqs[before].size(), 1u);
    return body;
  }

  // Nothing was sent since before: a request sent now is the very next one the
  // printer gets (one connection keeps its order).
  void nothingSentSince(size_t before) {
    sent([&] { return client.control(ctx, "resume"); });
    auto reqs = printer->requests();
    // sent counts from its own start, so it would not notice an earlier stray request. Comparing
    // with the older count does: one stray would make this before + 2.
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs[before]["print"]["command"], "resume");
  }

  // Sets the feature bits the printer reports, as a hex string, and waits until the client has
  // taken them in. jog and home choose their command by these bits, so calling them sooner could
  // test the old value.
  void setFun(const std::string& fun) {
    printer->push({{"print", {{"fun", fun}}}});
    ASSERT_TRUE(eventually([&] { return client.status().fun == std::stoull(fun, nullptr, 16); }));
  }

  // Members are destroyed in reverse order, so the client goes before the printer, the printer
  // before the broker it was built on, and the broker before its directory. Keep this order when
  // adding members.
  testkit::TempDir dir;
  std::unique_ptr<sim::Broker> broker;
  std::unique_ptr<sim::Printer> printer;
  Client client;
  base::Context ctx = base::Context::background();
  base::CancelFunc cancelCtx;
};

// Checks a full start request as it arrives, then the variations on startPrintParams alone, which
// needs no connection.
TEST_F(Requests, StartPrint) {
  PrintOptions o;
  o.fileName = "bed-7.gcode.3mf";
  o.subtaskName = "bed-7";
  o.useAMS = true;
  o.timelapse = true;
  json body = sent([&] { return client.startPrint(ctx, o); });
  // The client picks the sequence id, so it is read back and put into the expected body. The
  // comparison covers the whole object, and an extra or missing key fails it.
  std::string seq = body["sequence_id"];
  EXPECT_EQ(body, (json{{"sequence_id", seq},
                        {"command", "project_file"},
                        {"param", "Metadata/plate_1.gcode"},
                        {"url", "file:///mnt/sdcard/bed-7.gcode.3mf"},
                        {"file", "bed-7.gcode.3mf"},
                        {"subtask_name", "bed-7"},
                        {"project_id", "0"},
                        {"profile_id", "0"},
                        {"task_id", "0"},
                        {"subtask_id", "0"},
                        {"bed_type", "auto"},
                        {"bed_leveling", false},
                        {"bed_levelling", false},
                        {"timelapse", true},
                        {"flow_cali", false},
                        {"vibration_cali", false},
                        {"layer_inspect", false},
                        {"use_ams", true},
                        {"ams_mapping", json::array()}}));
  // The printer takes it up: the start shows in the next report.
  ASSERT_TRUE(eventually([&] { return client.status().gcodeState == "PREPARE"; }));
  EXPECT_EQ(client.status().subtask, "bed-7");

  o.plate = 3;
  o.bedType = "textured_plate";
  // The mapping must arrive in the same order, with -1 passed through untouched.
  o.amsMapping = {2, -1, 0};
  o.bedLeveling = true;
  json p = Client::startPrintParams(o, "P1S");
  EXPECT_EQ(p["param"], "Metadata/plate_3.gcode");
  EXPECT_EQ(p["url"], "file:///sdcard/bed-7.gcode.3mf");
  EXPECT_EQ(p["bed_type"], "textured_plate");
  EXPECT_EQ(p["ams_mapping"], json::array({2, -1, 0}));
  EXPECT_EQ(p["bed_leveling"], true);
  EXPECT_EQ(p["bed_levelling"], true);
  // A negative plate falls back to 1, and X1E takes the X1 storage root by its prefix.
  o.plate = -2;
  EXPECT_EQ(Client::startPrintParams(o, "X1E")["param"], "Metadata/plate_1.gcode");
  EXPECT_EQ(Client::startPrintParams(o, "X1E")["url"], "file:///mnt/sdcard/bed-7.gcode.3mf");
}

TEST_F(Requests, SetTrayAndClearError) {
  // In order: AMS, tray, filament id, type, colour, lowest and highest nozzle temperature.
  TraySetting t{1, 2, "GFL99", "PETG", "FF0000FF", 220, 250};
  json body = sent([&] { return client.setTray(ctx, t); });
  EXPECT_EQ(body["command"], "ams_filament_setting");
  EXPECT_EQ(body["ams_id"], 1);
  EXPECT_EQ(body["tray_id"], 2);
  EXPECT_EQ(body["tray_info_idx"], "GFL99");
  EXPECT_EQ(body["tray_type"], "PETG");
  EXPECT_EQ(body["tray_color"], "FF0000FF");
  EXPECT_EQ(body["nozzle_temp_min"], 220);
  EXPECT_EQ(body["nozzle_temp_max"], 250);
  // Seven settings plus command and sequence_id.
  EXPECT_EQ(body.size(), 9u);
  // The printer's report of the slot set by hand.
  ASSERT_TRUE(eventually([&] {
    for (const Tray& tr : client.status().trays) {
      // Index 6 is AMS 1, tray 2, counting four trays to an AMS: 1 * 4 + 2.
      if (tr.index == 6 && tr.material == "PETG") return tr.source == TraySource::Hand;
    }
    return false;
  }));

  // clearError copies the subtask and error code out of the client's status, so a failure is
  // pushed and awaited before the call.
  printer->push({{"print", {{"gcode_state", "FAILED"}, {"subtask_id", "778899"}, {"print_error", 0x0500400E}}}});
  ASSERT_TRUE(eventually([&] { return client.status().printError == 0x0500400E; }));
  body = sent([&] { return client.clearError(ctx); });
  EXPECT_EQ(body["command"], "clean_print_error");
  EXPECT_EQ(body["subtask_id"], "778899");
  EXPECT_EQ(body["print_error"], 0x0500400E);
  // The simulated printer acts on the request, and the cleared code comes back in a report.
  ASSERT_TRUE(eventually([&] { return client.status().printError == 0; }));
}

TEST_F(Requests, ControlAndItsArgument) {
  for (const char* action : {"pause", "resume", "stop"}) {
    json body = sent([&] { return client.control(ctx, action); });
    EXPECT_EQ(body["command"], action);
    EXPECT_EQ(body["param"], "");
    // command, param and sequence_id.
    EXPECT_EQ(body.size(), 3u);
  }
  size_t before = printer->requestCount();
  // The match is case-sensitive, so a capital letter is enough to be turned down before anything
  // is sent.
  auto r = client.control(ctx, "Pause");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bambu: no such control \"Pause\"");
  nothingSentSince(before);
}

// Runs the control probe against each way the simulated printer can answer. A plain failure and
// silence both give ControlUnknown, and only a refusal gives ControlRefused.
TEST_F(Requests, CheckControl) {
  struct Case {
    sim::Answer answer;
    Control want;
  };
  for (const Case& c : {Case{sim::Answer::Normal, ControlAllowed}, Case{sim::Answer::Refuse, ControlRefused},
                        Case{sim::Answer::Fail, ControlUnknown}, Case{sim::Answer::Never, ControlUnknown}}) {
    printer->setAnswer(c.answer);
    size_t before = printer->requestCount();
    // A printer that never answers is given up on at the caller's deadline, on a
    // clock the test moves once the printer has the request.
    base::FakeClock clock;
    auto [short_, cancel] = base::Context::withTimeout(base::Context::withClock(base::Context::background(), clock), 1s);
    // Runs on another thread because the call blocks until an answer or its deadline, and this
    // thread has to move the clock meanwhile. Inside the lambda ctx is the short context, not the
    // fixture's.
    auto pending = std::async(std::launch::async, [&, ctx = short_] { return client.checkControl(ctx); });
    if (c.answer == sim::Answer::Never) {
      // Moving the clock before the request is out could end the call with nothing sent, and the
      // count below would then be wrong.
      ASSERT_TRUE(printer->waitRequest("gcode_line", before));
      clock.advance(1s);
    }
    EXPECT_EQ(pending.get(), c.want) << static_cast<int>(c.answer);
    auto reqs = printer->requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs[before]["print"]["command"], "gcode_line");
    EXPECT_EQ(reqs[before]["print"]["param"], "; tarvo control check\n");
  }
}

TEST_F(Requests, ReadTag) {
  // 253 is the highest slot readTag accepts.
  json body = sent([&] { return client.readTag(ctx, 253); });
  EXPECT_EQ(body["command"], "gcode_line");
  EXPECT_EQ(body["param"], "M620 R253 \n");
  body = sent([&] { return client.readTag(ctx, 1); });
  EXPECT_EQ(body["param"], "M620 R1 \n");
  // The printer reads the tag and reports the slot.
  ASSERT_TRUE(eventually([&] {
    for (const Tray& t : client.status().trays) {
      // TraySource::Tag sets this apart from a slot filled in by setTray, which is reported as
      // Hand.
      if (t.index == 1) return t.source == TraySource::Tag && t.name == "Matte" && t.color == "#0000FF";
    }
    return false;
  }));
  size_t before = printer->requestCount();
  // The first two values past the upper edge, and one below zero.
  for (int slot : {254, 255, -1}) {
    auto r = client.readTag(ctx, slot);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), fmt::format("bambu: no AMS slot {}", slot));
  }
  nothingSentSince(before);
}

// Checks which command each jog and home turns into, given the feature bits the printer has
// reported.
TEST_F(Requests, JogAndHome) {
  struct Case {
    std::string fun;
    char axis;
    double mm;
    json want;  // the body less its sequence id
  };
  const std::string withXYZ = "4100000000";  // bits 38 and 32
  const std::string without = "0";
  // With bit 38 set, 10 and 1 mm go as xyz_ctrl, with the sign in dir and the size in mode, while
  // 5 mm goes as G-code. Without the bit even 10 mm is G-code, and E ignores it. Z is slower, at
  // F900. The value -2.25 is an exact tie when cut to one decimal and rounds to the even digit,
  // -2.2.
  const Case cases[] = {
      {withXYZ, 'x', 10, {{"command", "xyz_ctrl"}, {"axis", "X"}, {"dir", 1}, {"mode", 1}}},
      {withXYZ, 'Y', -1, {{"command", "xyz_ctrl"}, {"axis", "Y"}, {"dir", -1}, {"mode", 0}}},
      {withXYZ, 'x', 5,
       {{"command", "gcode_line"},
        {"param", "M211 S \nM211 X1 Y1 Z1\nM1002 push_ref_mode\nG91 \nG1 X5.0 F3000\nM1002 pop_ref_mode\nM211 R\n"}}},
      {withXYZ, 'z', 5,
       {{"command", "gcode_line"},
        {"param", "M211 S \nM211 X1 Y1 Z1\nM1002 push_ref_mode\nG91 \nG1 Z5.0 F900\nM1002 pop_ref_mode\nM211 R\n"}}},
      {without, 'X', 10,
       {{"command", "gcode_line"},
        {"param", "M211 S \nM211 X1 Y1 Z1\nM1002 push_ref_mode\nG91 \nG1 X10.0 F3000\nM1002 pop_ref_mode\nM211 R\n"}}},
      {withXYZ, 'e', 10, {{"command", "gcode_line"}, {"param", "M83 \nG0 E10.0 F900\n"}}},
      {withXYZ, 'E', -2.25, {{"command", "gcode_line"}, {"param", "M83 \nG0 E-2.2 F900\n"}}},
  };
  for (const Case& c : cases) {
    setFun(c.fun);
    json body = sent([&] { return client.jog(ctx, c.axis, c.mm); });
    // Left out of the expected bodies because the client picks it.
    body.erase("sequence_id");
    EXPECT_EQ(body, c.want) << c.axis << " " << c.mm;
  }
  size_t before = printer->requestCount();
  // The error quotes the axis as it was given, in lower case, where motionRefusal quotes it in
  // upper case.
  auto r = client.jog(ctx, 'w', 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "bambu: no axis \"w\"");
  nothingSentSince(before);

  setFun(withXYZ);
  json body = sent([&] { return client.home(ctx); });
  EXPECT_EQ(body, (json{{"sequence_id", body["sequence_id"]}, {"command", "back_to_center"}}));
  // Only bit 38 is left. home looks at bit 32, so it falls back to G28.
  setFun("4000000000");
  body = sent([&] { return client.home(ctx); });
  EXPECT_EQ(body["command"], "gcode_line");
  EXPECT_EQ(body["param"], "G28 \n");
}

// motionRefusal needs nothing but a Status, so these are filled in by hand and no printer is
// started.
TEST(Refusal, Motion) {
  Status idle;
  idle.gcodeState = "IDLE";
  // Just under the limit: refused, although the message rounds it to 170. The hot case at exactly
  // 170 passes.
  idle.nozzle = 169.6;
  Status running = idle;
  running.gcodeState = "RUNNING";
  Status hot = idle;
  hot.nozzle = 170;
  Status unhomed = idle;
  unhomed.homeKnown = true;
  unhomed.homeFlag = 5;  // X and Z homed, Y not
  struct Case {
    bool homing;
    char axis;
    double mm;
    const Status* s;
    std::string want;
  };
  // The order of the checks shows in the first rows: printing stops even homing, and homing passes
  // with a distance of 0. The limit of 100 mm is inclusive and applies to both directions. Axis
  // letters are accepted in lower case and shown in upper case.
  const Case cases[] = {
      {true, 'X', 0, &running, "it is printing: moving it now would spoil the print"},
      {true, 'X', 0, &idle, ""},
      {false, 'X', 0, &idle, "say how far to move it"},
      {false, 'X', std::nan(""), &idle, "say how far to move it"},
      {false, 'X', 100, &idle, ""},
      {false, 'X', -100.5, &idle, "move it at most 100 mm at a time"},
      {false, 'e', 5, &idle, "the nozzle is at 170 °C: heat it to 170 °C or more first"},
      {false, 'E', 5, &hot, ""},
      {false, 'y', 5, &unhomed, "Y has not been homed since the printer started: home it first"},
      {false, 'z', 5, &unhomed, ""},
      {false, 'q', 5, &idle, "there is no axis \"Q\": X, Y, Z or E"},
  };
  for (const Case& c : cases) EXPECT_EQ(motionRefusal(c.homing, c.axis, c.mm, *c.s), c.want) << c.axis << c.mm;
}

TEST(Refusal, TagRead) {
  // Passes each check; the statuses below change one field each, so a single reason can apply.
  Status ready;
  ready.gcodeState = "IDLE";
  ready.activeKnown = true;
  ready.activeTray = 255;
  Status printing = ready;
  // PREPARE counts as printing, as RUNNING does in the motion cases.
  printing.gcodeState = "PREPARE";
  Status unknown = ready;
  unknown.activeKnown = false;
  Status loaded = ready;
  loaded.activeTray = 2;
  Status busy = ready;
  busy.amsStatus = 0x0103;
  struct Case {
    const char* model;
    const Status* s;
    std::string want;
  };
  // H2D and P2S get the ready status, so only the model can be the reason.
  const Case cases[] = {
      {"H2D", &ready, "tarvo does not read tags on a H2D: only the P1, A1 and X1 families"},
      {"P2S", &ready, "tarvo does not read tags on a P2S: only the P1, A1 and X1 families"},
      {"A1 mini", &ready, ""},
      {"X1C", &printing, "it is printing"},
      {"P1S", &unknown, "it has not said whether filament is loaded at the toolhead"},
      {"P1P", &loaded, "filament is loaded at the toolhead: unload it first"},
      {"X1E", &busy, "its AMS is busy"},
  };
  for (const Case& c : cases) EXPECT_EQ(tagReadRefusal(c.model, *c.s), c.want) << c.model;
}

}  // namespace
}  // namespace tarvo::bambu
