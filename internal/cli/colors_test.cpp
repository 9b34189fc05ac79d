// Colours read from what a person types, worded back, and the colors listing, on a
// small colour table and printers the client already holds: no server is asked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/cli/colortable.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

// A client that keeps what it prints.
struct Shown {
  Client c;
  char* buf = nullptr;
  size_t len = 0;
  Shown() { c.out = open_memstream(&buf, &len); }
  ~Shown() {
    std::fclose(c.out);
    std::free(buf);
  }
  std::string text() {
    std::fflush(c.out);
    return std::string(buf, len);
  }
};

// A client holding a colour table of three lines and two printers, so that colors
// asks no server.
struct Colored : Shown {
  Colored() {
    v1::PresetCatalog cat;
    auto color = [&](std::string id, std::string line, std::string code, std::string name,
                     std::vector<std::string> hex) {
      auto* c = cat.add_colors();
      c->set_filament_id(std::move(id));
      c->set_filament(std::move(line));
      c->set_code(std::move(code));
      c->set_name(std::move(name));
      for (auto& h : hex) c->add_colors(h);
    };
    color("GFA01", "PLA Matte", "11400", "Ivory White", {"#FFFFFF"});
    color("GFA01", "PLA Matte", "11800", "Dark Brown", {"#7D6556"});
    color("GFA01", "PLA Matte", "11801", "Latte Brown", {"#D3B7A7"});
    color("GFA00", "PLA Basic", "10800", "Brown", {"#9D432C"});
    color("GFA05", "PLA Silk Multi-Color", "13900", "Dawn Radiance", {"#EC984C", "#6CD4BC"});
    auto* x1c = cat.add_models();
    for (auto [name, id] : {std::pair{"Bambu PLA Matte @BBL X1C", "GFA01"}, {"Bambu PLA Basic @BBL X1C", "GFA00"}}) {
      auto* f = x1c->add_filaments();
      f->set_name(name);
      f->set_material("PLA");
      f->set_filament_id(id);
    }
    auto t = std::make_shared<ColorTable>();
    t->table = filament::Table::New(&cat);
    c.colors = t;
    auto printers = std::make_shared<v1::ListPrintersResponse>();
    auto printer = [&](std::string name, std::vector<std::pair<int, std::string>> trays) {
      auto* p = printers->add_printers();
      p->set_name(std::move(name));
      for (auto& [i, code] : trays) {
        auto* tr = p->add_trays();
        tr->set_index(i);
        tr->set_external(i == kExternalTray);
        tr->set_color_code(code);
      }
    };
    printer("B-2", {{0, "11800"}, {1, "10800"}, {kExternalTray, "11800"}});
    printer("bird", {{3, "11800"}, {0, ""}});
    c.known = printers;
  }
};

std::string colors(std::vector<std::string> words, bool json = false) {
  Colored s;
  s.c.json = json;
  Args a;
  a.command = "colors";
  a.words = std::move(words);
  auto st = colorsCmd(s.c, base::Context::background(), a);
  EXPECT_TRUE(st) << st.error().text();
  return s.text();
}

TEST(ColorsText, ALineThenNameWords) {
  EXPECT_EQ(colors({"pla", "matte", "brown"}),
            "PLA Matte  (GFA01)\n"
            "  Dark Brown             #7D6556  loaded: B-2 slot 1, B-2 external spool, bird slot 4\n"
            "  Latte Brown            #D3B7A7  not loaded\n");
  // When the first words name no line, every word is a name word: across all lines.
  EXPECT_EQ(colors({"brown"}),
            "PLA Matte  (GFA01)\n"
            "  Dark Brown             #7D6556  loaded: B-2 slot 1, B-2 external spool, bird slot 4\n"
            "  Latte Brown            #D3B7A7  not loaded\n"
            "PLA Basic  (GFA00)\n"
            "  Brown                  #9D432C  loaded: B-2 slot 2\n");
  EXPECT_EQ(colors({"GFA05"}),
            "PLA Silk Multi-Color  (GFA05)\n"
            "  Dawn Radiance          #EC984C #6CD4BC  not loaded\n");
  EXPECT_EQ(colors({"PLA", "Basic", "plum"}),
            "No Bambu color matches. tarvo colors lists them all; tarvo colors \"PLA Matte\" brown narrows it.\n");
  // --json: a catalogue of the colours found alone.
  EXPECT_EQ(colors({"pla", "basic"}, true),
            "{\n  \"colors\": [\n    {\n      \"filamentId\": \"GFA00\",\n      \"filament\": \"PLA Basic\",\n"
            "      \"code\": \"10800\",\n      \"name\": \"Brown\",\n      \"colors\": [\n        \"#9D432C\"\n"
            "      ]\n    }\n  ]\n}\n");
}

TEST(ColorsText, WithoutATableThereIsNothingToList) {
  Shown s;
  s.c.colors = std::make_shared<ColorTable>();
  Args a;
  auto st = colorsCmd(s.c, base::Context::background(), a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "this tarvo has no table of Bambu's colors: its slicer's Bambu Studio lacks one");
}

TEST(Colors, ReadFromWords) {
  const auto bg = base::Context::background();
  struct Case {
    std::string text, preset;
    bool table;
    std::string hex, code;  // both empty with err empty: no colour
    std::string err;
  } cases[] = {
      {"8E9089", "", false, "#8E9089", "", ""},
      {"#8e9089", "", true, "#8E9089", "", ""},
      {"gray", "", false, "#8E9089", "", ""},
      {"Grey", "", true, "#8E9089", "", ""},
      {" any ", "", false, "", "", ""},
      {"  ", "", true, "", "", ""},
      {"facade", "", false, "#FACADE", "", ""},  // six letters a to f are a code
      {"Dark Brown", "", false, "", "", "a color is a name (black, white, gray, red, ...) or #RRGGBB"},
      {"Dark Brown", "", true, "#7D6556", "", ""},                                // across every line
      {"dark brown", "Bambu PLA Matte @BBL X1C", true, "#7D6556", "11800", ""},  // on the preset's line
      {"brown", "Bambu PLA Basic @BBL X1C", true, "#9D432C", "10800", ""},
      {"white", "", true, "#FFFFFF", "", ""},  // a colour word before the table's names
  };
  for (const auto& k : cases) {
    Colored s;
    if (!k.table) s.c.colors = std::make_shared<ColorTable>();
    auto got = colorOf(s.c, bg, k.text, k.preset);
    const std::string what = k.text + " / " + k.preset;
    if (!k.err.empty()) {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().text(), k.err) << what;
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error().text();
    EXPECT_EQ(got->hex, k.hex) << what;
    EXPECT_EQ(got->code, k.code) << what;
  }
}

TEST(Colors, WordedBack) {
  const auto bg = base::Context::background();
  Colored with;
  EXPECT_EQ(colorWord(with.c, bg, "#7d6556", "11800"), "PLA Matte Dark Brown #7d6556");
  EXPECT_EQ(colorWord(with.c, bg, "#7D6556", "10800"), "#7D6556");  // the code is another colour's
  EXPECT_EQ(colorWord(with.c, bg, "#8E9089", ""), "#8E9089");       // a table: no colour words
  Colored without;
  without.c.colors = std::make_shared<ColorTable>();
  EXPECT_EQ(colorWord(without.c, bg, "#8E9089", ""), "gray");
  EXPECT_EQ(colorWord(without.c, bg, "#123456", ""), "#123456");
}

}  // namespace
}  // namespace tarvo::cli
