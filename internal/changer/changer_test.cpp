/*
 * Checks the kit reader from recognizing a kit's name down to parsing keep-out corners. Preset
 * text, or zips built by a helper, go to Read as a name plus bytes; what it finds is checked by
 * entry path, and presets are then compared through Diff and Merge. Refusals are compared with
 * their whole wording, so a changed message fails here too. The tests share only a small printer
 * preset, which serves as the valid entry beside broken, nested or oversized ones.
 */
#include "internal/changer/changer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "internal/testkit/testkit.h"

namespace tarvo::changer {
namespace {

using ::testing::ElementsAre;

// A zip of the given entries, in the given order.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  testkit::TempDir dir;
  auto path = (dir / "z.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_TRUE(z);
  // libzip does not copy these buffers and reads them only in zip_close, so the bytes must stay
  // alive and in place until then. Sizing the vector up front keeps a short string's inline bytes
  // from moving in a reallocation.
  std::vector<std::string> keep(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    keep[i] = entries[i].second;
    zip_source_t* s = zip_source_buffer(z, keep[i].data(), keep[i].size(), 0);
    EXPECT_GE(zip_file_add(z, entries[i].first.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  // Closing is what writes the archive to disk, so it has to come before the file is read back.
  EXPECT_EQ(zip_close(z), 0);
  return testkit::readFile(path);
}

const std::string kPrinter = R"({"type":"machine","name":"A1 swap","printer_model":"Bambu Lab A1"})";

TEST(Kits, RecognizeAndSort) {
  auto k = Recognize("Bambu Lab A1 0.4 nozzle - Infinity Flow Bed Swap", "bambu lab a1");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->ID, "infinity-flow-a1");
  // The preset name says A1 in both calls; the printer model given beside it picks the mini kit.
  // The model's letter case does not matter, as the call above shows.
  EXPECT_EQ(Recognize("Bambu Lab A1 0.4 nozzle - Infinity Flow Bed Swap", "Bambu Lab A1 mini")->ID,
            "infinity-flow-a1-mini");
  // Part of a kit's wording is not enough: without "Bed Swap" nothing is recognized.
  EXPECT_FALSE(Recognize("Bambu Lab A1 0.4 nozzle - Infinity Flow", "Bambu Lab A1"));
  EXPECT_FALSE(Recognize("Custom", ""));
  EXPECT_EQ(SortOf("P1S Auto Clear 2.0"), v1::CHANGER_SORT_CLEARER);
  // "clear" alone does not make a clearer when the name also speaks of swapping. A name that says
  // neither, as below, counts as a stack too.
  EXPECT_EQ(SortOf("clear and swap"), v1::CHANGER_SORT_STACK);
  EXPECT_EQ(SortOf("Custom"), v1::CHANGER_SORT_STACK);
  // An empty model list fits any printer; otherwise the whole name must match apart from case, so
  // "A1" does not cover "A1 mini".
  EXPECT_TRUE(Fits({}, "X1C"));
  EXPECT_TRUE(Fits({"A1 Mini"}, "a1 mini"));
  EXPECT_FALSE(Fits({"A1"}, "A1 mini"));
}

// A type that is filled in decides by itself, so a filament with a printer_model is still no
// printer. With the type missing or empty the other keys decide: printer_model counts unless
// print_settings_id is there too, and a null value does not count.
TEST(Read, PrinterPresetTest) {
  struct Case {
    std::string json;
    bool printer;
  } cases[] = {
      {R"({"type":"machine"})", true},
      {R"({"type":"filament","printer_model":"x"})", false},
      {R"({"printer_model":"x"})", true},
      {R"({"printer_model":"x","print_settings_id":"p"})", false},
      {R"({"type":"","machine_end_gcode":"G28"})", true},
      {R"({"printer_model":null})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrinter(Json::parse(c.json)), c.printer) << c.json;
}

TEST(Read, FilesBundlesAndZips) {
  auto one = Read("kits/A1 swap.json", kPrinter);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].File, "A1 swap.json");
  EXPECT_EQ((*one)[0].Name(), "A1 swap");
  EXPECT_EQ((*one)[0].PrinterModel(), "Bambu Lab A1");
  EXPECT_EQ((*one)[0].Inherits(), "");

  std::string bundle = zipOf({{"printer/b.json", kPrinter}, {"filament/f.json", R"({"type":"filament"})"}});
  // With kit.zip and deep.zip around it, this preset sits inside five archives, and it must be
  // passed over without failing the read. The bundle's preset, two archives down, is found.
  std::string deep = zipOf({{"x.zip", zipOf({{"y.zip", zipOf({{"z.zip", zipOf({{"p.json", kPrinter}})}})}})}});
  std::string kit = zipOf({{"kit.bbscfg", bundle},
                           {"a.json", kPrinter},
                           {"bad.json", "{not json"},
                           {"__MACOSX/._a.json", kPrinter},
                           {"._b.json", kPrinter},
                           {"readme.txt", kPrinter},
                           {"deep.zip", deep}});
  auto got = Read("kit.zip", kit);
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> files;
  for (const auto& f : *got) files.push_back(f.File);
  // The bundle was added before a.json yet comes after it here: results do not follow the
  // archive's order.
  EXPECT_THAT(files, ElementsAre("kit.zip/a.json", "kit.zip/kit.bbscfg/printer/b.json"));
}

TEST(Read, Refusals) {
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"f.json", R"({"type":"filament"})",
       "f.json holds no Bambu Studio printer preset: use the kit's own preset file, or export the printer preset from "
       "Bambu Studio"},
      {"x.txt", "hello", "x.txt is not a Bambu Studio preset, a preset bundle or a zip of them"},
      {"z.zip", std::string("PK\x03\x04", 4) + "broken", "z.zip does not open as a zip: it is damaged, or cut short"},
      {"bad.json", "\n {not json", "bad.json is not JSON: it goes wrong at line 2, column 4"},
      {"cut.json", "{\"printer_model\": ", "cut.json is not JSON: it breaks off at line 1, column 19"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.name, c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// A kit nested deeper than any preset is refused before it is decoded: walking and
// comparing such a value once overflowed the stack.
TEST(Read, DeepNestingIsRefusedBeforeDecoding) {
  // Wraps the value 1 in the given number of levels inside an otherwise valid preset, so that
  // depth is the only possible reason for a refusal. The preset's own object counts as well: 63
  // levels here make 64 in all, the most allowed.
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s = R"({"type":"machine","name":"A1 swap","printer_model":"Bambu Lab A1","x":)";
    for (int i = 0; i < depth; ++i) s += open;
    s += "1";
    for (int i = 0; i < depth; ++i) s += close;
    return s + "}";
  };
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"k":)", "}"}}) {
    auto deep = Read("deep.json", nested(100000, open, close));
    ASSERT_FALSE(deep) << open;
    EXPECT_EQ(deep.error().text(), "deep.json is not a Bambu Studio preset: JSON message nests deeper than 64 levels");
    // Inside a zip it is passed over like any unreadable entry.
    auto zipped = Read("kit.zip", zipOf({{"deep.json", nested(100000, open, close)}, {"a.json", kPrinter}}));
    ASSERT_TRUE(zipped) << zipped.error().text();
    EXPECT_EQ(zipped->size(), 1u);
    // 63 levels below the preset's own object are still a preset.
    auto fine = Read("fine.json", nested(63, open, close));
    ASSERT_TRUE(fine) << fine.error().text();
    // Against an empty stock preset every key is new, so the empty diff also shows that type, name
    // and printer_model are not reported.
    changer::Json stock = changer::Json::object();
    EXPECT_TRUE(Diff(stock, (*fine)[0].Preset).empty());  // no text values: nothing to keep
  }
  // Brackets inside strings are text, not nesting.
  std::string quoted = R"({"type":"machine","name":")" + std::string(200, '[') + R"(\"{","printer_model":"Bambu Lab A1"})";
  // The 200 brackets would pass the limit if counted, and the escaped quote catches a scan that
  // takes it for the end of the string.
  auto q = Read("q.json", quoted);
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ((*q)[0].Name(), std::string(200, '[') + "\"{");
  // Bytes that are not UTF-8 are refused by the same check, with its words.
  auto bad = Read("bad.json", R"({"type":"machine","name":"A1 )" "\xff" R"(","printer_model":"Bambu Lab A1"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad.json is not a Bambu Studio preset: invalid UTF-8 in JSON message");
}

TEST(Read, AnEntryTooBigEndsTheRead) {
  // 65 MiB of spaces pack into a tiny zip, so the refusal below concerns the entry's unpacked
  // size, not the archive's.
  std::string big(65u << 20, ' ');
  auto passed = Read("kit.zip", zipOf({{"big.txt", big}, {"a.json", kPrinter}}));
  ASSERT_TRUE(passed) << passed.error().text();  // not a preset's ending: never read
  // Unlike an entry that is not JSON or nests too deep, an oversized one fails the whole read,
  // even with a good preset beside it.
  auto r = Read("kit.zip", zipOf({{"a.json", kPrinter}, {"big.json", big}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "kit.zip/big.json is too big to read");
}

TEST(Diff, OnlyRealDifferences) {
  Json base = {{"nozzle_diameter", "0.4"},
               {"machine_end_gcode", "G1 X0\r\nM400  \n"},
               {"printable_area", {"0x0", "10,20"}},
               {"z", "1"},
               {"n", 1000000}};
  Json kit = {{"name", "kit"},
              {"printhost_apikey", "k"},
              {"print_host", "h"},
              {"nozzle_diameter", {"0.4", "0.4"}},
              {"machine_end_gcode", "G1 X0\nM400"},
              {"printable_area", {"0x0", "10x20"}},
              {"n", "1e+06"},
              {"bed_exclude_area", {"0x0", "20x0", "20x20"}},
              {"z", {1}},
              {"empty", ""}};
  // Spelling alone is no difference: a value against a list repeating it, CRLF and trailing
  // blanks, "10,20" against "10x20", 1000000 against "1e+06". An empty text missing from the base
  // is not reported, nor are the name, host and key.
  auto d = Diff(base, kit);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].key(), "bed_exclude_area");
  EXPECT_TRUE(d[0].list());
  EXPECT_THAT(d[0].values(), ElementsAre("0x0", "20x0", "20x20"));
  kit["machine_end_gcode"] = "G1 X1\nM400";
  d = Diff(base, kit);
  EXPECT_EQ(Text(Setting(d, "machine_end_gcode")), "G1 X1\nM400");
  EXPECT_FALSE(Setting(d, "name"));

  // The second list wins where both have a key, and an empty list is a value that replaces the
  // corners rather than being ignored. The result comes out ordered by key.
  auto m = Merge(d, {*FromValue("a", Json("1")), *FromValue("bed_exclude_area", Json::array())});
  std::vector<std::string> keys;
  for (const auto& s : m) keys.push_back(s.key());
  EXPECT_THAT(keys, ElementsAre("a", "bed_exclude_area", "machine_end_gcode"));
  EXPECT_EQ(Setting(m, "bed_exclude_area")->values_size(), 0);
  // Only texts and lists made wholly of texts become settings; a bare number or a mixed list gives
  // nothing.
  EXPECT_FALSE(FromValue("k", Json(3)));
  EXPECT_FALSE(FromValue("k", Json::array({"a", 1})));
}

TEST(Corners, AreasAndParsing) {
  auto sq = Areas({"0x0", "10x0", "10x10", "0x10"});
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->size(), 1u);
  EXPECT_EQ(AreaOf({"0x0", "10x0", "10x10", "0x10"}), 100);
  // Eight corners are read as two separate squares of four, while six stay one outline.
  EXPECT_EQ(Areas({"0x0", "1x0", "1x1", "0x1", "5x5", "6x5", "6x6", "5x6"})->size(), 2u);
  EXPECT_EQ(Areas({"0x0", "1x0", "1x1", "0x1", "5x5", "6x5"})->size(), 1u);
  // Too few corners for an outline measure 0 instead of failing.
  EXPECT_EQ(AreaOf({"0x0", "1x0"}), 0);
  EXPECT_TRUE(Areas({})->empty());

  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"0,0 10,0 10,10 0,10", {"0x0", "10x0", "10x10", "0x10"}, ""},
      {"0 0 10", {}, "corners come in pairs: X then Y"},
      {"0x0,10x0,10x10", {"0x0", "10x0", "10x10"}, ""},
      {"0X0 10x0", {}, "an area needs at least three corners"},
      {"10,20 30x40", {}, R"("10" is not a corner: write it XxY, in mm)"},
      {"18.5x-2; 0x0\n1x1", {"18.5x-2", "0x0", "1x1"}, ""},
  };
  for (const auto& c : cases) {
    // A comma can join X to Y or separate corners. With no "x" in the text, numbers are paired in
    // turn, so "0,0 10,0" gives 0x0 and 10x0, and an odd count is refused. Once an "x" appears,
    // each piece must be a whole corner, which is why "10" fails in "10,20 30x40".
    auto r = ParseCorners(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.err) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarvo::changer
