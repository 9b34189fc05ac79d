// The words by which commands show beds, their standing and printers, and which part
// files are taken. The client's caches stand in for the server's lists here.
#include <gtest/gtest.h>

#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

// A bed without items, target or slice state, so that each test adds what it checks; without items
// its slice reads "empty". fill is a fraction, shown in percent: 0.375 prints as "38% full".
v1::Bed bed(std::string id, std::string title, v1::BedState state, double fill = 0.5) {
  v1::Bed b;
  b.set_id(std::move(id));
  b.set_title(std::move(title));
  b.set_state(state);
  b.set_fill(fill);
  return b;
}

void summary(v1::SliceSummary* s, int seconds, double grams) {
  s->set_estimate_seconds(seconds);
  s->set_grams(grams);
}

// A client whose printers and standing are known without asking a server.
struct Known {
  Client c;
  base::Context ctx = base::Context::background();
  // Shared with the client, so that a test can change the standing through k.stood after the
  // client was made.
  std::shared_ptr<Standing> stood = std::make_shared<Standing>();
  Known() {
    auto list = std::make_shared<v1::ListPrintersResponse>();
    for (auto [id, name, model] : {std::tuple{"01P00A000000001", "B-2", "X1C"}, {"01P00A000000002", "bird", "X1C"},
                                   {"01S00C000000003", "tall one", "P1S"}}) {
      auto* p = list->add_printers();
      p->set_id(id);
      p->set_name(name);
      p->set_model(model);
    }
    c.known = list;
    c.stood = stood;
  }
};

TEST(BedWords, WhereItMayPrint) {
  Known k;
  v1::Target t;
  // A target that names nothing still gets "any " with the empty model after it, hence the blank
  // at the end.
  EXPECT_EQ(where(k.c, k.ctx, t), "any ");
  t.set_model("X1C");
  EXPECT_EQ(where(k.c, k.ctx, t), "any X1C");
  t.set_any(true);
  EXPECT_EQ(where(k.c, k.ctx, t), "any printer");
  t.add_printer_ids("01P00A000000002");
  t.add_printer_ids("0123456789gone");
  // Printers named by id win over both the flag and the model. A known id shows its name; one the
  // client does not know is cut to its first eight characters.
  EXPECT_EQ(where(k.c, k.ctx, t), "bird, 01234567");
}

TEST(BedWords, SliceWordAndEstimate) {
  auto b = bed("b1", "Gears", v1::BED_STATE_HELD);
  b.set_stale(true);
  EXPECT_EQ(sliceWord(b), "empty");  // no items: empty even when stale
  b.add_items();
  EXPECT_EQ(sliceWord(b), "slicing");
  b.set_stale(false);
  b.set_slice_state(v1::SLICE_STATE_FAILED);
  b.set_slice_error("the slicer crashed");
  EXPECT_EQ(sliceWord(b), "slice failed: the slicer crashed");
  b.set_slice_state(v1::SLICE_STATE_READY);
  EXPECT_EQ(sliceWord(b), "");

  summary(b.mutable_summary(), 1800, 12.4);
  EXPECT_EQ(sliceWord(b), "30 min, 12 g");
  for (auto [seconds, grams, state] : {std::tuple{1800, 12.2, v1::SLICE_STATE_READY}, {2700, 12.0, v1::SLICE_STATE_READY},
                                       {9000, 90.0, v1::SLICE_STATE_FAILED}}) {
    auto* v = b.add_variants();
    v->set_slice_state(state);
    summary(v->mutable_summary(), seconds, grams);
  }
  // The failed variant counts for nothing; all weights print as 12.
  EXPECT_EQ(estimate(b), "30 min to 45 min, 12 g");
  // Index 1 is the second variant. 1790 s round to the same 30 min as the first one's 1800 s, so
  // one time is printed; the weights 12.2 and 20.6 g print as 12 and 21 and stay a range. Equal
  // texts, not equal values, fold a range.
  summary(b.mutable_variants(1)->mutable_summary(), 1790, 20.6);
  EXPECT_EQ(estimate(b), "30 min, 12 to 21 g");
}

TEST(BedWords, LineAndHead) {
  Known k;
  auto b = bed("0a1b2c3d4e5f", "Gears for the front door", v1::BED_STATE_QUEUED, 0.375);
  b.mutable_target()->add_printer_ids("01P00A000000001");
  b.add_tags("red");
  b.add_tags("door");
  k.stood->ready["0a1b2c3d4e5f"] = {2, 5};
  k.stood->later["0a1b2c3d4e5f"] = 1;
  // The id is cut to eight characters and the title padded to 44 columns. The standing is longer
  // than its column and printed whole, and 0.375 rounds up to 38%.
  EXPECT_EQ(bedLine(k.c, k.ctx, b),
            "0a1b2c3d  Gears for the front door                      queued #2, #5, later B-2           38% full  "
            "empty  [red, door]");
  EXPECT_EQ(bedHead(k.c, k.ctx, b), "Gears for the front door  (0a1b2c3d4e5f)  queued #2, #5, later, for B-2, 38% full");

  // A long title is cut to its column, so that the rest stays in place.
  auto held = bed("99", std::string(50, 'x'), v1::BED_STATE_HELD, 1);
  // 43 letters and the ellipsis make the 44 columns of the title. The id "99" is shorter than
  // eight characters and is not padded.
  EXPECT_EQ(bedLine(k.c, k.ctx, held), "99  " + std::string(43, 'x') + "…  held     any          100% full  empty");
}

TEST(Standing, WordsOfABed) {
  Standing s;
  s.ready["a"] = {2, 5};
  s.later["a"] = 1;
  s.printing["b"] = {"B-2"};
  s.later["b"] = 2;
  s.printing["c"] = {"", ""};
  s.printing["d"] = {"B-2", "", "bird"};
  auto words = [&](const char* id) {
    v1::Bed b;
    b.set_id(id);
    return s.words(b);
  };
  EXPECT_EQ(words("a"), (std::vector<std::string>{"queued #2, #5", "later"}));
  EXPECT_EQ(words("b"), (std::vector<std::string>{"printing on B-2", "later x2"}));
  // Without a printer's name there is nothing to list, so two such prints read as plain
  // "printing".
  EXPECT_EQ(words("c"), (std::vector<std::string>{"printing"}));
  // The nameless entry is left out of the count too: three entries, two printers.
  EXPECT_EQ(words("d"), (std::vector<std::string>{"printing on 2 printers (B-2, bird)"}));
  EXPECT_TRUE(words("e").empty());

  // Only a QUEUED or PRINTING bed stands somewhere; the others, and one the standing
  // does not know, read as their state.
  Known k;
  *k.stood = s;
  EXPECT_EQ(standingWord(k.c, k.ctx, bed("a", "", v1::BED_STATE_HELD)), "held");
  EXPECT_EQ(standingWord(k.c, k.ctx, bed("b", "", v1::BED_STATE_PRINTED)), "printed");
  EXPECT_EQ(standingWord(k.c, k.ctx, bed("b", "", v1::BED_STATE_PRINTING)), "printing on B-2, later x2");
  EXPECT_EQ(standingWord(k.c, k.ctx, bed("e", "", v1::BED_STATE_QUEUED)), "queued");
}

TEST(Standing, WhereAReadyPrintGoesNext) {
  auto job = [](std::vector<std::pair<std::string, int>> lines) {
    v1::Job j;
    for (auto& [p, place] : lines) {
      auto* l = j.add_lines();
      l->set_printer_id(p);
      l->set_place(place);
    }
    return j;
  };
  auto same = [](const std::string& id) { return id; };
  EXPECT_EQ(lineWords(job({}), same), "No printer can take it");
  EXPECT_EQ(lineWords(job({{"bird", 1}}), same), "Next on bird");
  // The lowest place counts, here 2, and the printers that share it are named in line order; Z at
  // place 3 is left out.
  EXPECT_EQ(lineWords(job({{"X", 2}, {"Z", 3}, {"Y", 2}}), same), "2nd on X or Y");
  EXPECT_EQ(lineWords(job({{"a", 3}, {"b", 3}, {"c", 3}}), same), "3rd on a, b or c");
  // Up to three printers are named, four are counted. The fifth is at place 2 and does not add to
  // the count.
  EXPECT_EQ(lineWords(job({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 2}}), same), "Next on 4 printers");
  EXPECT_EQ(lineWords(job({{"a", 0}}), same), "Next on a");

  // 11, 12, 13, 111 and 112 take "th" although they end in 1, 2 or 3.
  const std::pair<int, std::string> ords[] = {{1, "1st"},    {2, "2nd"},    {3, "3rd"},   {4, "4th"},
                                              {11, "11th"},  {12, "12th"},  {13, "13th"}, {21, "21st"},
                                              {22, "22nd"},  {23, "23rd"},  {101, "101st"}, {111, "111th"},
                                              {112, "112th"}};
  for (const auto& [n, want] : ords) EXPECT_EQ(ordinal(n), want);
  EXPECT_EQ(orWords({}), "");
  EXPECT_EQ(orWords({"a"}), "a");
  EXPECT_EQ(printersWords({}), "");
}

TEST(PrinterWords, MarksChangesAndChangers) {
  Client c;
  v1::PlateMark m;
  m.set_how("camera");
  EXPECT_EQ(markWord(c, m), "from the camera, never");
  m.set_by("Ann");
  m.set_how("fingers");
  m.set_at(c.clock->nowMs() - 3 * 60'000);
  EXPECT_EQ(markWord(c, m), "Ann, , 3 min ago");
  v1::PlateMark bare;
  bare.set_how("elsewhere");
  EXPECT_EQ(markWord(c, bare), "never");

  v1::Printer p;
  p.mutable_filament_change()->set_step("heating the nozzle");
  struct Case {
    int to;
    std::string want;
  };
  // 255 reads as unloading, 254 as the external spool and -1 as a change without a named target.
  // Slots count from 0, so 5 is shown as slot 6.
  for (const auto& k : {Case{255, "unloading filament: heating the nozzle"},
                        Case{-1, "changing filament: heating the nozzle"},
                        Case{254, "loading the external spool: heating the nozzle"},
                        Case{5, "loading slot 6: heating the nozzle"}}) {
    p.mutable_filament_change()->set_to(k.to);
    EXPECT_EQ(changeWord(p), k.want);
  }
  // Set to false, not left unset: the words above say nothing of the sensor because the field was
  // absent, so unset and false differ.
  p.set_head_sees_filament(false);
  EXPECT_EQ(changeWord(p), "loading slot 6: heating the nozzle; the head's sensor sees no filament");

  v1::PlateChanger pc;
  pc.set_plates_left(3);
  pc.set_plates_loaded(5);
  EXPECT_EQ(changerState(pc), "3 of 5 plates left in its stack");
  // The request to load wins over the count, so the 3 plates left are no longer shown.
  pc.set_asked_to_load(true);
  EXPECT_EQ(changerState(pc), "out of plates: load its stack and say how many (--plates N); 5 were loaded last");
  // A clearer is described by its sort alone, though the counts and the request to load are still
  // set.
  pc.set_sort(v1::CHANGER_SORT_CLEARER);
  EXPECT_EQ(changerState(pc), "clears the plate it printed on after each print");
}

TEST(PartFiles, TheKindsTaken) {
  const std::string kinds = ".stl, .obj, .3mf, .step, .stp, .amf, .gltf, .glb or .fbx";
  // The last extension decides, whatever its case: "x.y.stp" is a .stp and "A.STEP" a .step.
  for (auto ok : {"a.stl", "A.STEP", "x.y.stp", "p.3mf", "b.glb", "c.gltf", "d.amf", "e.fbx", "f.obj"}) {
    EXPECT_TRUE(partFile(ok)) << ok;
  }
  // The name also ends in .3mf, which is taken, so the longer .gcode.3mf has to be looked at
  // first.
  EXPECT_EQ(partFile("Plate.GCODE.3MF").error().text(),
            "Plate.GCODE.3MF is a sliced file: tarvo slices parts itself, so put the part on a bed (" + kinds + ")");
  for (auto refused : {"a.ply", "stl", "a.stl.txt", "noext"}) {
    EXPECT_EQ(partFile(refused).error().text(), std::string(refused) + " is not a part tarvo takes: it takes " + kinds +
                                                    " files");
  }
}

}  // namespace
}  // namespace tarvo::cli
