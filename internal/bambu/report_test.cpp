/*
 * Feeds hand-written JSON messages to a ReportState and checks the Status it hands out, the answer
 * it returns and the count of what it ignored. A typical test sends one message to set the state,
 * sends a second that is partial, wrong or an echo, and compares snapshots taken before and after.
 * The states are local to their tests or loop rounds, so the order of messages within one state is
 * what matters. Times are passed in by hand, which lets the tests check exact confirmation times
 * without a real clock.
 */
#include "internal/bambu/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo::bambu {
namespace {

using namespace std::chrono_literals;

// A clock moved by hand. It starts 1000 hours after the epoch, so a time taken from it cannot be
// mistaken for the default Time{} of a tray that was never confirmed.
struct FakeNow {
  Time t = Time{} + 1000h;
};

// Applies a message that has to decode, and drops any answer it carries. A failed ASSERT returns
// from this helper alone, so the calling test runs on with the state as it was. Tests that do not
// look at times leave the last argument out and get the epoch.
void must(ReportState& s, std::string_view msg, Time at = Time{}) {
  auto r = s.apply(msg, at);
  ASSERT_TRUE(r.has_value()) << r.error().text() << " for " << msg;
}

TEST(Report, PercentAloneChangesOnlyPercent) {
  ReportState s;
  must(s, R"({"print":{"gcode_state":"RUNNING","layer_num":7,"nozzle_temper":210.5}})");
  Status before = s.snapshot();
  // The fraction is cut off, not rounded: 42.9 reads as 42.
  must(s, R"({"print":{"mc_percent":42.9}})");
  Status after = s.snapshot();
  EXPECT_EQ(after.percent, 42);
  // With percent put back, the whole Status can be compared, so a field added later is covered
  // too. Both messages carry the same time, so no time field can differ.
  after.percent = before.percent;
  EXPECT_EQ(after, before);
}

TEST(Report, ProgressResetsOnlyWhenAPrintBegins) {
  struct Case {
    const char* from;
    const char* to;
    bool zeroed;
  };
  // Entering PREPARE or RUNNING from a finished or idle state zeroes the four progress values. A
  // pause is still the same print, and going from FAILED to IDLE starts none, so both keep them.
  for (const Case& c : {Case{"FINISH", "PREPARE", true}, Case{"RUNNING", "PAUSE", false},
                        Case{"IDLE", "RUNNING", true}, Case{"FAILED", "IDLE", false}}) {
    ReportState s;
    // Doubled braces are literal ones to fmt; the single pair takes the state word.
    must(s, fmt::format(R"({{"print":{{"gcode_state":"{}","mc_percent":80,"layer_num":50,"total_layer_num":60,"mc_remaining_time":9}}}})",
                        c.from));
    must(s, fmt::format(R"({{"print":{{"gcode_state":"{}"}}}})", c.to));
    Status st = s.snapshot();
    EXPECT_EQ(st.gcodeState, c.to);
    if (c.zeroed) {
      EXPECT_EQ(st.percent + st.layer + st.totalLayers + st.remainingMinutes, 0) << c.from << "→" << c.to;
    } else {
      EXPECT_EQ(st.percent, 80) << c.from << "→" << c.to;
      EXPECT_EQ(st.layer, 50);
      EXPECT_EQ(st.totalLayers, 60);
      EXPECT_EQ(st.remainingMinutes, 9);
    }
  }
  ReportState s;
  must(s, R"({"print":{"gcode_state":"IDLE","mc_percent":100}})");
  // The reset has to come before the message's own values are merged: the old 100 goes, but the 3
  // sent along with PREPARE stays.
  must(s, R"({"print":{"gcode_state":"PREPARE","mc_percent":3}})");
  EXPECT_EQ(s.snapshot().percent, 3);
}

TEST(Report, HmsListReplacedOrKept) {
  ReportState s;
  // Each entry is printed as two 32-bit numbers in hex, cut into groups of four: 83886592 is
  // 0x05000200 and 131073 is 0x00020001. The second entry has the largest attr that 32 bits can
  // hold.
  must(s, R"({"print":{"hms":[{"attr":83886592,"code":131073},{"attr":4294967295,"code":0}]}})");
  EXPECT_EQ(s.snapshot().hms, (std::vector<std::string>{"0500_0200_0002_0001", "FFFF_FFFF_0000_0000"}));
  // A message without the key keeps the list, while an empty list, as in the next message, clears
  // it.
  must(s, R"({"print":{"mc_percent":1}})");
  EXPECT_EQ(s.snapshot().hms.size(), 2u);
  must(s, R"({"print":{"hms":[]}})");
  EXPECT_TRUE(s.snapshot().hms.empty());
}

TEST(Report, TextNumbersKeepOrFallBack) {
  ReportState s;
  // The fun text is hexadecimal and may have spaces around it: a 4 and nine zeros is 4 × 16^9, or
  // 2^38, which needs more than 32 bits. The home_flag 5 has bits 0 and 2 set, for X and Z, so Y
  // reads as not homed.
  must(s, R"({"print":{"wifi_signal":"-67dBm","fun":" 4000000000 ","home_flag":5}})");
  Status st = s.snapshot();
  EXPECT_EQ(st.wifiDBM, -67);
  EXPECT_EQ(st.fun, uint64_t{1} << 38);
  EXPECT_TRUE(st.funKnown);
  // Texts that hold no number are no error here; the earlier values stay.
  must(s, R"({"print":{"wifi_signal":"strong","fun":"xyz"}})");
  st = s.snapshot();
  EXPECT_EQ(st.wifiDBM, -67);
  EXPECT_EQ(st.fun, uint64_t{1} << 38);
  EXPECT_FALSE(st.homed('y'));
  EXPECT_TRUE(st.homed('X'));
  EXPECT_TRUE(st.homed('z'));
  must(s, R"({"print":{"home_flag":0}})");
  // A flag of 0 counts as the printer not having said, so Y reads as homed again, just as in a
  // fresh state.
  EXPECT_TRUE(s.snapshot().homed('Y'));
  EXPECT_TRUE(ReportState().snapshot().homed('Y'));
}

// The bit means refusal: 0x20000000 is 2^29, and with it set the printer does not take commands. A
// fun of 0 is a known yes, which differs from a fun that was never sent.
TEST(Report, TakesCommandsReadsBit29) {
  ReportState s;
  EXPECT_FALSE(s.snapshot().takesCommands().known);
  must(s, R"({"print":{"fun":"20000000"}})");
  auto t = s.snapshot().takesCommands();
  EXPECT_TRUE(t.known);
  EXPECT_FALSE(t.takes);
  must(s, R"({"print":{"fun":"0"}})");
  t = s.snapshot().takesCommands();
  EXPECT_TRUE(t.known && t.takes);
}

// Decoding must finish before anything is merged. In the first message gcode_state is good, but
// the percent sent as text spoils the whole, so RUNNING must not get through. The others cover an
// object in place of a list, negative and fractional codes, a section or a report that is a list,
// and a text cut short.
TEST(Report, WrongTypesDropTheWholeMessage) {
  for (const char* msg : {
           R"({"print":{"mc_percent":"5","gcode_state":"RUNNING"}})",
           R"({"print":{"gcode_state":7}})",
           R"({"print":{"ams":{"ams":{}}}})",
           R"({"print":{"hms":[{"attr":-1,"code":0}]}})",
           R"({"print":{"hms":[{"attr":1.5,"code":0}]}})",
           R"({"print":[]})",
           R"({"print":{"gcode_state":"RUNNING"})",
           R"([1,2])",
       }) {
    ReportState s;
    must(s, R"({"print":{"gcode_state":"IDLE","mc_percent":1}})");
    Status before = s.snapshot();
    auto r = s.apply(msg, Time{});
    EXPECT_FALSE(r.has_value()) << msg;
    EXPECT_EQ(s.snapshot(), before) << msg;
  }
  ReportState s;
  // A null is treated as a key left out, not as a wrong type, so the rest of the message is
  // merged.
  must(s, R"({"print":{"mc_percent":null,"gcode_state":"IDLE"}})");
  EXPECT_EQ(s.snapshot().gcodeState, "IDLE");
}

// Colours are cut to six digits and put in capitals, so ff8000ff gives #FF8000; three digits give
// none. A digit other than zero in either tag_uid or tray_uuid makes the source Tag, while ABS,
// which names neither, stays Unknown and not Hand. An empty type drops colour and source even
// though a tag id is there. An unreadable or missing remain gives -1.
TEST(Report, TrayColourSourceAndRemaining) {
  struct Case {
    const char* fields;
    std::string color;
    TraySource source;
    int remaining;
  };
  const Case cases[] = {
      {R"("tray_type":"PLA","tray_color":"ff8000ff","tag_uid":"0000000000000000","tray_uuid":"00000000","remain":50)",
       "#FF8000", TraySource::Hand, 50},
      {R"("tray_type":"","tray_color":"ff8000ff","tag_uid":"12AB0000")", "", TraySource::Unknown, -1},
      {R"("tray_type":"PETG","tray_color":"00ff00","tag_uid":"00A1000","remain":-1)", "#00FF00", TraySource::Tag, -1},
      {R"("tray_type":"PETG","tray_uuid":"0F00","remain":"lots")", "", TraySource::Tag, -1},
      {R"("tray_type":"ABS","tray_color":"fff")", "", TraySource::Unknown, -1},
  };
  for (const Case& c : cases) {
    ReportState s;
    must(s, fmt::format(R"({{"print":{{"ams":{{"ams":[{{"id":"1","tray":[{{"id":"2",{}}}]}}]}}}}}})", c.fields));
    Status st = s.snapshot();
    ASSERT_EQ(st.trays.size(), 1u) << c.fields;
    // Unit 1, slot 2: 1 × 4 + 2 = 6.
    EXPECT_EQ(st.trays[0].index, 6);
    EXPECT_EQ(st.trays[0].color, c.color) << c.fields;
    EXPECT_EQ(st.trays[0].source, c.source) << c.fields;
    EXPECT_EQ(st.trays[0].remaining, c.remaining) << c.fields;
  }
}

TEST(Report, ExistBitsEmptyUnfilledSlots) {
  FakeNow clock;
  ReportState s;
  must(s, R"({"print":{"ams":{"ams":[{"id":"0","tray":[
      {"id":"0","tray_type":"PLA","nozzle_temp_min":"190","nozzle_temp_max":"230"},
      {"id":"1","tray_type":"PLA"},{"id":"2","tray_type":"PLA"},{"id":"3","tray_type":"PETG"}]},
      {"id":"16","tray":[{"id":"0","tray_type":"PLA"}]}]}}})", clock.t);
  clock.t += 10s;
  // The bits are hexadecimal text, one bit per tray index, so "1" leaves slot 0 filled and empties
  // slots 1 to 3.
  must(s, R"({"print":{"ams":{"tray_exist_bits":"1"}}})", clock.t);
  Status st = s.snapshot();
  ASSERT_EQ(st.trays.size(), 5u);
  EXPECT_TRUE(st.trays[0].present);
  EXPECT_EQ(st.trays[0].material, "PLA");
  EXPECT_EQ(st.trays[0].nozzleMin, 190);
  EXPECT_EQ(st.trays[0].nozzleMax, 230);
  // A set bit does not renew the time: slot 0 keeps that of the message that described it. The
  // emptied slots below take the new time, since the bits were news about them.
  EXPECT_EQ(st.trays[0].confirmedAt, clock.t - 10s);
  for (int i = 1; i <= 3; i++) {
    EXPECT_FALSE(st.trays[i].present);
    EXPECT_EQ(st.trays[i].material, "") << i;
    EXPECT_EQ(st.trays[i].index, i);
    EXPECT_EQ(st.trays[i].confirmedAt, clock.t);
  }
  // Unit 16's slot has index 64: never emptied, never present.
  EXPECT_EQ(st.trays[4].index, 64);
  EXPECT_EQ(st.trays[4].material, "PLA");
  EXPECT_FALSE(st.trays[4].present);
  EXPECT_EQ(st.unreadSlots(), std::vector<int>{});
  must(s, R"({"print":{"ams":{"tray_exist_bits":"f"}}})", clock.t);
  // The bits "f" fill all four slots again, but the materials dropped when slots 1 to 3 were
  // emptied do not return, so these now count as unread. Slot 0 still has its material and is not
  // listed, although no tag id was sent for it.
  EXPECT_EQ(s.snapshot().unreadSlots(), (std::vector<int>{1, 2, 3}));
}

TEST(Report, PartialAmsUpdatesOneTray) {
  FakeNow clock;
  ReportState s;
  must(s, R"({"print":{"ams":{"ams":[{"id":"0","tray":[{"id":"0","tray_type":"PLA","remain":80},{"id":"1","tray_type":"ABS","remain":20}]}]}}})", clock.t);
  Time first = clock.t;
  clock.t += 1min;
  // Names one field of one slot: slot 1 keeps its ABS and gets a new time, and slot 0 keeps both
  // its values and its old time.
  must(s, R"({"print":{"ams":{"ams":[{"id":"0","tray":[{"id":"1","remain":15}]}]}}})", clock.t);
  Status st = s.snapshot();
  ASSERT_EQ(st.trays.size(), 2u);
  EXPECT_EQ(st.trays[0].remaining, 80);
  EXPECT_EQ(st.trays[0].confirmedAt, first);
  EXPECT_EQ(st.trays[1].material, "ABS");
  EXPECT_EQ(st.trays[1].remaining, 15);
  EXPECT_EQ(st.trays[1].confirmedAt, clock.t);
}

TEST(Report, ExternalHolderAndToolhead) {
  ReportState s;
  Status st = s.snapshot();
  EXPECT_EQ(st.targetTray, -1);
  EXPECT_EQ(st.previousTray, -1);
  EXPECT_EQ(st.amsStatus, 0);
  EXPECT_FALSE(st.activeKnown);
  // The tray numbers come as text: " 3 " reads as 3 in spite of the spaces, and "x" leaves the
  // previous tray at -1. The holder has no bit among the exist bits, so it is external but not
  // present.
  must(s, R"({"print":{"vt_tray":{"id":"254","tray_type":"TPU","tray_color":"000000FF"},
      "ams":{"tray_now":"255","tray_tar":" 3 ","tray_pre":"x"},"ams_status":259,"hw_switch_state":1}})");
  st = s.snapshot();
  ASSERT_EQ(st.trays.size(), 1u);
  EXPECT_EQ(st.trays[0].index, 254);
  EXPECT_TRUE(st.trays[0].external);
  EXPECT_FALSE(st.trays[0].present);
  // Black is a colour of its own and must not come out as the empty text that means none.
  EXPECT_EQ(st.trays[0].color, "#000000");
  EXPECT_EQ(st.activeTray, 255);
  EXPECT_TRUE(st.activeKnown);
  EXPECT_EQ(st.targetTray, 3);
  EXPECT_EQ(st.previousTray, -1);
  EXPECT_EQ(st.amsStatus, 259);
  EXPECT_TRUE(st.headSeesFilament && st.headSensorKnown);
}

// An answer needs a result and a sequence_id, and push_status is a report even with both. Numbers
// in sequence_id and err_code become text. In the last case the print section lacks a sequence_id,
// so the answer is taken from info.
TEST(Report, AnswersAndTheirSections) {
  struct Case {
    const char* msg;
    std::optional<Response> want;
  };
  const Case cases[] = {
      {R"({"print":{"command":"push_status","result":"ok","sequence_id":"1001"}})", std::nullopt},
      {R"({"print":{"command":"pause","gcode_state":"PAUSE"}})", std::nullopt},
      {R"({"print":{"command":"pause","sequence_id":1005,"result":"success"}})",
       Response{"print", "pause", "1005", "success", "", ""}},
      {R"({"print":{"command":"project_file","sequence_id":"1003","result":"failed","reason":"Denied","err_code":84033543}})",
       Response{"print", "project_file", "1003", "failed", "Denied", "84033543"}},
      {R"({"system":{"command":"get_version","sequence_id":"7","result":"ok"}})",
       Response{"system", "get_version", "7", "ok", "", ""}},
      {R"({"print":{"command":"pause","result":"ok"},"info":{"command":"get_version","sequence_id":"2","result":"ok"}})",
       Response{"info", "get_version", "2", "ok", "", ""}},
  };
  for (const Case& c : cases) {
    ReportState s;
    auto r = s.apply(c.msg, Time{});
    ASSERT_TRUE(r.has_value()) << c.msg;
    EXPECT_EQ(*r, c.want) << c.msg;
  }
  ReportState s;
  // The firmware is the version of the ota module; mc is passed over, and the later ota entry with
  // an empty version does not wipe the one found.
  must(s, R"({"info":{"command":"get_version","sequence_id":"1002","module":[{"name":"mc","sw_ver":"9"},{"name":"ota","sw_ver":"01.08.02.00"},{"name":"ota","sw_ver":""}]}})");
  EXPECT_EQ(s.snapshot().firmware, "01.08.02.00");
}

// Answers repeat our request's parameters; only reports change the state.
TEST(Report, AnswersEchoingParametersChangeNothing) {
  const char* echoes[] = {
      // clean_print_error sends the error it clears: after the clearing report, the echo must not bring it back.
      R"({"print":{"command":"clean_print_error","sequence_id":"1007","subtask_id":"88","print_error":50348044,"result":"success"}})",
      // project_file sends "0" for every id.
      R"({"print":{"command":"project_file","sequence_id":"1003","task_id":"0","subtask_id":"0","subtask_name":"cube",)"
      R"("project_id":"0","profile_id":"0","param":"Metadata/plate_1.gcode","result":"success"}})",
      // Any command, with or without a result, whatever keys it repeats.
      R"({"print":{"command":"pause","gcode_state":"PAUSE","mc_percent":99,"ams":{"ams":[{"id":"0","tray":[{"id":"0","tray_type":"ABS"}]}],"tray_exist_bits":"0"}}})",
      R"({"print":{"command":"ams_filament_setting","ams_id":0,"tray_id":0,"tray_type":"ABS","vt_tray":{"id":"254","tray_type":"ABS"},"result":"ok"}})",
  };
  for (const char* echo : echoes) {
    ReportState s;
    must(s, R"({"print":{"command":"push_status","gcode_state":"RUNNING","mc_percent":40,"task_id":"5120","subtask_id":"88",)"
            R"("print_error":50348044,"ams":{"ams":[{"id":"0","tray":[{"id":"0","tray_type":"PLA"}]}],"tray_exist_bits":"1"},)"
            R"("vt_tray":{"id":"254","tray_type":"TPU"}}})");
    // This report has no command at all and is still merged. What marks an echo is a command other
    // than push_status.
    must(s, R"({"print":{"print_error":0}})");
    Status before = s.snapshot();
    auto r = s.apply(echo, Time{});
    ASSERT_TRUE(r.has_value()) << echo;
    // Comparing the whole Status also catches an echoed key that the named checks below do not
    // look at.
    EXPECT_EQ(s.snapshot(), before) << echo;
    EXPECT_EQ(s.snapshot().printError, 0);
    EXPECT_EQ(s.snapshot().taskID, "5120");
  }
  // The full report that answers "pushall" carries push_status and is merged.
  ReportState s;
  must(s, R"({"print":{"command":"push_status","sequence_id":"1001","task_id":"77"}})");
  EXPECT_EQ(s.snapshot().taskID, "77");
}

TEST(Report, NestingIsBoundedAndFlexibleTextIsFlat) {
  // Wraps the leaf in that many lists: nested(2, "1") gives [[1]].
  auto nested = [](size_t depth, std::string_view leaf) {
    return std::string(depth, '[') + std::string(leaf) + std::string(depth, ']');
  };
  // Deep values in each key read as flexible text, well past any stack.
  for (const char* key : {"sequence_id", "err_code", "nozzle_diameter"}) {
    ReportState s;
    must(s, R"({"print":{"gcode_state":"IDLE"}})");
    std::string deep = fmt::format(R"({{"print":{{"command":"x","result":"ok","{}":{}}}}})", key, nested(70000, "1"));
    auto r = s.apply(deep, Time{});
    ASSERT_FALSE(r.has_value()) << key;
    // The error is the depth limit's own, which shows that the text was turned away for its
    // nesting and not for the type of the value.
    EXPECT_EQ(r.error().text(), "bambu: report nests deeper than 100 levels");
    EXPECT_EQ(s.snapshot().gcodeState, "IDLE");
  }
  // At the limit (the report and print objects count) the value reads, flat.
  ReportState s;
  // 98 lists and the two objects around them make 100, the most allowed; the 99 lists tried below
  // make 101 and are refused.
  must(s, fmt::format(R"({{"print":{{"nozzle_diameter":{}}}}})", nested(98, "0.4")));
  EXPECT_EQ(s.snapshot().nozzleDiameter, nested(98, "0.4"));
  EXPECT_FALSE(s.apply(fmt::format(R"({{"print":{{"nozzle_diameter":{}}}}})", nested(99, "0.4")), Time{}).has_value());
  // Brackets inside texts are not nesting.
  must(s, fmt::format(R"({{"print":{{"subtask_name":"{}\"{}"}}}})", std::string(500, '['), std::string(500, '{')));
  EXPECT_EQ(s.snapshot().subtask, std::string(500, '[') + "\"" + std::string(500, '{'));
  // Objects, escapes and numbers come out as the library writes them.
  const char* mixed = R"({"b":[1,2.5,{"c":"x\"y\u00e9"}],"a":null,"d":{},"e":[],"f":true})";
  must(s, fmt::format(R"({{"print":{{"nozzle_diameter":{}}}}})", mixed));
  // The library keeps object keys sorted, so "a" comes out before "b" though it was sent after it.
  EXPECT_EQ(s.snapshot().nozzleDiameter, nlohmann::json::parse(mixed).dump());
  // The outer object, two lists and the inner object make 4; the brackets inside the text do not
  // count.
  EXPECT_EQ(jsonDepth(R"({"a":"]]]]","b":[[{}]]})"), 4u);
}

TEST(Report, AMSUnitsAndSlotsAreBoundedToWhatAPrinterCarries) {
  ReportState s;
  std::string units;
  for (int u = 0; u < 2000; u++) {
    units += fmt::format(R"({}{{"id":"{}","tray":[{{"id":"0","tray_type":"PLA"}},{{"id":"1"}},{{"id":"2"}},{{"id":"3"}},{{"id":"4"}},{{"id":"9"}}]}})",
                         u ? "," : "", u);
  }
  // Sending the same units three times shows that known slots are found again rather than added
  // anew.
  for (int round = 0; round < 3; round++) {
    must(s, fmt::format(R"({{"print":{{"ams":{{"ams":[{}],"tray_exist_bits":"ffff"}}}}}})", units));
  }
  // The count is for the last message, not a sum over the rounds. The 1996 units past the fourth
  // count once each, whatever slots they hold, and the four kept units add two each for slots 4
  // and 9, giving 2004.
  EXPECT_EQ(s.ignored(), (2000u - 4) + 4 * 2);
  Status st = s.snapshot();
  ASSERT_EQ(st.trays.size(), 16u);
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(st.trays[i].index, i);
    EXPECT_TRUE(st.trays[i].present);
  }
  // Known slots still take news; an unknown unit is still ignored.
  must(s, R"({"print":{"ams":{"ams":[{"id":"2","tray":[{"id":"3","tray_type":"PETG"}]},{"id":"4","tray":[{"id":"0"}]},{"id":"-1"}]}}})");
  // Unit 4 and unit -1 make two; the slot listed under unit 4 is not counted as well.
  EXPECT_EQ(s.ignored(), 2u);
  // Unit 2, slot 3: 2 × 4 + 3 = 11.
  EXPECT_EQ(s.snapshot().trays[11].material, "PETG");
  EXPECT_EQ(s.snapshot().trays.size(), 16u);
}

TEST(Report, ResponseOk) {
  struct Case {
    const char* result;
    const char* code;
    bool ok;
  };
  // An empty result counts as success, and upper or lower case does not matter. An error code
  // other than "0" outweighs a result of ok.
  for (const Case& c : {Case{"", "", true}, Case{"SUCCESS", "0", true}, Case{"Ok", "", true},
                        Case{"failed", "", false}, Case{"ok", "84033543", false}}) {
    // The outer parentheses keep the preprocessor from taking the commas in the braces as macro
    // arguments.
    EXPECT_EQ((Response{"print", "x", "1", c.result, "", c.code}.ok()), c.ok) << c.result << "/" << c.code;
  }
}

TEST(Report, LightsAndFlexibleNozzle) {
  ReportState s;
  must(s, R"({"print":{"lights_report":[{"node":"work_light","mode":"on"},{"node":"chamber_light","mode":"on"}],"nozzle_diameter":0.4}})");
  EXPECT_TRUE(s.snapshot().lightOn);
  EXPECT_EQ(s.snapshot().nozzleDiameter, "0.4");
  // Just chamber_light is named here, and the light goes off, so that node decides. A mode other
  // than "on", such as flashing, counts as off.
  must(s, R"({"print":{"lights_report":[{"node":"chamber_light","mode":"flashing"}],"nozzle_diameter":"0.6"}})");
  EXPECT_FALSE(s.snapshot().lightOn);
  EXPECT_EQ(s.snapshot().nozzleDiameter, "0.6");
}

TEST(Report, SnapshotSharesNothing) {
  ReportState s;
  must(s, R"({"print":{"hms":[{"attr":1,"code":2}],"ams":{"ams":[{"id":"0","tray":[{"id":"0"}]}]}}})");
  Status a = s.snapshot();
  // Emptying the lists of one snapshot must reach neither the state nor a snapshot taken later.
  a.hms.clear();
  a.trays.clear();
  Status b = s.snapshot();
  EXPECT_EQ(b.hms.size(), 1u);
  EXPECT_EQ(b.trays.size(), 1u);
}

}  // namespace
}  // namespace tarvo::bambu
