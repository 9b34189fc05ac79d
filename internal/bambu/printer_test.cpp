/*
 * Pins the lookup tables, the HMS texts and the datagram parser through the public functions, with
 * no network. Most tests run a local table of cases through one function and print the input on a
 * mismatch. The text tests read the real embedded tables, so new HMS data can change what they
 * must expect.
 */
#include "internal/bambu/printer.h"

#include <gtest/gtest.h>

#include "internal/bambu/embedded.h"

namespace tarvo::bambu {
namespace {

// Covers both directions of the code table and the serial prefixes. "01" is shorter than a prefix
// and "ZZZ" matches none, so both must give an empty model.
TEST(Models, SerialsAndCodes) {
  struct Case {
    const char* serial;
    const char* model;
  };
  for (const Case& c : {Case{"01P00A000000001", "P1S"}, Case{"01S00C000000002", "P1P"}, Case{"00M09A0000", "X1C"},
                        Case{"0309DA000000001", "A1 mini"}, Case{"094000000000001", "H2D"}, Case{"01", ""},
                        Case{"ZZZ", ""}}) {
    EXPECT_EQ(modelOfSerial(c.serial), c.model) << c.serial;
  }
  // The two lookups read the same table from opposite sides; "N9" stands for a code the table
  // lacks.
  EXPECT_EQ(modelCode("X1C"), "BL-P001");
  EXPECT_EQ(modelOfCode("N1"), "A1 mini");
  EXPECT_EQ(modelOfCode("N9"), "");
  EXPECT_TRUE(bedMovesY("  a1 mini "));
  EXPECT_FALSE(bedMovesY("P1S"));
  EXPECT_TRUE(recordsOwnTimelapse("X1C"));
  EXPECT_FALSE(recordsOwnTimelapse("A1"));
}

// Checks the edges of the stage list, 35 being the last entry, and that plate names match by exact
// case.
TEST(Words, StagesBedsAndFilamentSteps) {
  EXPECT_EQ(stageName(0), "Printing");
  EXPECT_EQ(stageName(35), "Paused: nozzle clog");
  EXPECT_EQ(stageName(36), "");
  EXPECT_EQ(stageName(-1), "");
  EXPECT_EQ(bedType("Textured PEI Plate"), std::optional<std::string>("textured_plate"));
  EXPECT_EQ(bedType("High Temp Plate"), std::optional<std::string>("hot_plate"));
  EXPECT_EQ(bedType("textured pei plate"), std::nullopt);
  struct Case {
    int status, target;
    const char* words;
  };
  // The same step reads differently by target: step 3 cuts "the filament" for 255 and "the old
  // filament" for slot 3, and has no words for 254. A high byte of 2 or 0 must give an empty text.
  for (const Case& c : {Case{0x0103, 255, "cutting the filament"}, Case{0x0103, 3, "cutting the old filament"},
                        Case{0x0103, 254, "at step 3"}, Case{0x0203, 3, ""}, Case{0x0003, 3, ""},
                        Case{0x0106, 254, "waiting for the filament to be seen coming out of the nozzle"},
                        Case{0x0106, 0, "pushing the new filament into the extruder"},
                        Case{0x010B, 7, "checking where the filament is"}, Case{0x0109, 255, "at step 9"},
                        Case{0x0102, 254, "heating the nozzle"}}) {
    EXPECT_EQ(filamentStep(c.status, c.target), c.words) << std::hex << c.status << " " << std::dec << c.target;
  }
}

// Shows that one code finds its text with or without "HMS_" and underscores, and that a model's
// own table goes before the general one.
TEST(Words, CodesInEveryWrittenForm) {
  // The two texts differ in the part to clean, carbon rod or linear rail, which shows which table
  // answered.
  const std::string general =
      "The resonance frequency of the X-axis differs significantly from the last calibration. Please clean the "
      "carbon rod and conduct a calibration after printing.";
  const std::string rail =
      "The resonance frequency of the X-axis differs significantly from the last calibration. Please clean the "
      "X-axis linear rail and conduct a calibration after printing.";
  struct Case {
    const char* serial;
    const char* code;
    std::string want;
  };
  const Case cases[] = {
      {"00M09A000000001", "HMS_0300_1000_0002_0002", general},
      {"00M09A000000001", "0300100000020002", general},
      {"0309DA000000001", "HMS_0300_1000_0002_0002", rail},  // A1 mini has its own text
      {"0309da000000001", "0300100000020002", rail},         // prefix put in upper case
      {"039000000000001", "0300100000020002", rail},
      {"039000000000001", "hms_0300_1000_0002_0002", ""},  // only "HMS_" is dropped
      {"094000000000001", "0300_1000_0002_0002", rail},
      {"01", "0300100000020002", general},  // too short for a model table
      {"01S00C000000002", "HMS_0300_0100_0001_0001", "The heatbed temperature is abnormal; the heater may have a short circuit."},
      {"22E000000000001", "0300400C", "The task was canceled."},
      {"22E000000000001", "0300_400C", "The task was canceled."},
      {"01P00A000000001", "FFFF_FFFF_FFFF_FFFF", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(words(c.serial, c.code), c.want) << c.serial << " " << c.code;
  // The last digit is given in lower case to show that the key is upper-cased.
  EXPECT_EQ(codeKey("HMS_0300_1000_0002_000a"), "030010000002000A");
}

// Checks the raw files ahead of any parsing, so a table that is missing or built in another shape
// fails here by name and not as an odd text elsewhere.
TEST(Words, EmbeddedTablesHaveTheirShape) {
  for (const char* name : {"general", "00M", "01P", "030", "039", "03W", "094", "22E"}) {
    std::string_view body = embeddedFile(std::string("hms/") + name + ".json");
    // Stops the test at a missing file, as the shape check after it would tell nothing more.
    ASSERT_FALSE(body.empty()) << name;
    EXPECT_TRUE(body.starts_with("{\"version\":")) << name;
  }
  // P1P has no table, so its serials are answered from the general one.
  EXPECT_TRUE(embeddedFile("hms/01S.json").empty());
  // The X1C has no texts of its own.
  EXPECT_NE(embeddedFile("hms/00M.json").find("\"words\":{}"), std::string_view::npos);
}

// Each refused switch code departs from an accepted one in a single place: the last group, the
// digits after the slot, the digit before it, the first group, or the length.
TEST(Words, SwitchAndCancelNotices) {
  EXPECT_TRUE(switched("0701220000030002"));
  EXPECT_TRUE(switched("HMS_1201_2300_0003_0002"));
  EXPECT_TRUE(switched("1801_2100_0003_0002"));
  EXPECT_FALSE(switched("0701220000030001"));
  EXPECT_FALSE(switched("0701221000030002"));  // "00" must follow the slot
  EXPECT_FALSE(switched("0701320000030002"));
  EXPECT_FALSE(switched("0501220000030002"));
  EXPECT_FALSE(switched("070122000003000"));
  EXPECT_TRUE(canceled("0300400C"));
  EXPECT_TRUE(canceled("0500_400e"));
  EXPECT_FALSE(canceled("0300400D"));
}

// The full notice comes first, with every field checked; the table then covers search answers,
// fallbacks and refusals.
TEST(Announcements, Parse) {
  const std::string notify =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nServer: UPnP/1.0\r\nLocation: 192.168.1.40\r\n"
      "NT: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01P00A000000001 \r\nDevModel.bambu.com: C12\r\n"
      "DevName.bambu.com: Workshop P1S\r\nDevConnect.bambu.com: LAN\r\nDevVersion.bambu.com: 01.07.00.00\r\n\r\n";
  // An arbitrary time other than the default, so a stamp that was not copied would show.
  Time at = Time{} + std::chrono::hours(5);
  // The sender differs from Location on purpose: the address in Location must win.
  auto a = parseAnnouncement(notify, std::string("10.0.0.9"), at);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->serial, "01P00A000000001");
  EXPECT_EQ(a->name, "Workshop P1S");
  EXPECT_EQ(a->model, "P1S");
  EXPECT_EQ(a->host, "192.168.1.40");
  EXPECT_EQ(a->firmware, "01.07.00.00");
  EXPECT_TRUE(a->lanOnly);
  EXPECT_EQ(a->at, at);

  struct Case {
    std::string text;
    std::optional<std::string> sender;
    bool is;
    std::string model, host;
  };
  // The accepted cases cover bare newlines with a host name in Location, lower-case headers with
  // an unknown model code, and a broken line, after which DevModel is not read, so the model comes
  // from serial 01S. The refused ones are a search, another device type, a missing USN, no headers
  // and an empty datagram.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\nST: urn:bambulab-com:device:3dprinter:1\nUSN: 0309DA0000\nDevModel.bambu.com: N1\n"
       "location: printer.local\n\n",
       "10.0.0.9", true, "A1 mini", "10.0.0.9"},
      {"NOTIFY * HTTP/1.1\r\nnt: urn:bambulab-com:device:3dprinter:1\r\nusn: 094ABC\r\nDevModel.bambu.com: ZZ\r\n"
       "Location: printer.local\r\n",
       std::nullopt, true, "H2D", "printer.local"},
      {"NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01S1\r\nLocation: fe80::1\r\nbroken line\r\n"
       "DevModel.bambu.com: N1\r\n\r\n",
       "10.0.0.9", true, "P1P", "fe80::1"},
      {"M-SEARCH * HTTP/1.1\r\nST: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01P1\r\n\r\n", std::nullopt, false,
       "", ""},
      {"NOTIFY * HTTP/1.1\r\nNT: urn:other:device:printer:1\r\nUSN: 01P1\r\n\r\n", std::nullopt, false, "", ""},
      {"NOTIFY * HTTP/1.1\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nLocation: 10.0.0.2\r\n\r\n", std::nullopt,
       false, "", ""},
      {"NOTIFY * HTTP/1.1\r\nno colon here\r\n", std::nullopt, false, "", ""},
      {"", std::nullopt, false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = parseAnnouncement(c.text, c.sender, at);
    EXPECT_EQ(got.has_value(), c.is) << c.text;
    if (got && c.is) {
      EXPECT_EQ(got->model, c.model) << c.text;
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_FALSE(got->lanOnly);
    }
  }
}

// Compares the default request byte for byte, including the blank line that ends it.
TEST(Announcements, SearchRequest) {
  std::string s = searchRequest();
  EXPECT_EQ(s.size(), 121u);
  EXPECT_EQ(s,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:bambulab-com:device:3dprinter:1\r\n\r\n");
}

}  // namespace
}  // namespace tarvo::bambu
