// The text forms of the bed, folder and queue commands on fixed answers: one bed in
// full, the forecast, the folder tree, and the choices they rest on. The client's
// caches stand in for the server's lists, and its clock is a fake one.
#include "internal/cli/utc_test.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/cli/shell.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/forecast.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

namespace fs = std::filesystem;

// 2026-03-07 21:05:00 UTC, a Saturday.
constexpr int64_t kNow = 1772917500000;
// One minute in milliseconds, the unit of kNow and of the times built from it.
constexpr int64_t kMin = 60'000;

using texttest::Utc;

// A client that asks no server: printers, standing and folders are known, and what it
// prints is kept.
struct Shown {
  // Declared first, so it is built before the other members and destroyed after them.
  Utc utc;
  // Has to stand before c, which keeps a pointer to it. Its time is fixed at kNow, so words such
  // as "3 h ago" come out the same on each run.
  base::FakeClock clock{kNow};
  Client c;
  base::Context ctx = base::Context::background();
  // Both are filled in by the stream that open_memstream returns, and are up to date only after a
  // flush or a close.
  char* buf = nullptr;
  size_t len = 0;

  Shown() {
    c.clock = &clock;
    // The stream keeps the addresses of buf and len and writes to them later, so a Shown must stay
    // where it was built: a copied or moved one would leave the stream pointing at the old
    // members.
    c.out = open_memstream(&buf, &len);
    // Two printers are known. The id ending in 0ff, which the full bed also targets, is left out
    // on purpose so that the forms cover a printer that is no longer listed.
    auto printers = std::make_shared<v1::ListPrintersResponse>();
    for (auto [id, name] : {std::pair{"01P00A000000001", "B-2"}, {"01P00A000000002", "bird"}}) {
      auto* p = printers->add_printers();
      p->set_id(id);
      p->set_name(name);
    }
    c.known = printers;
    c.stood = std::make_shared<Standing>();
    auto folders = std::make_shared<v1::ListFoldersResponse>();
    // Drawers lies inside Module C, so a bed in it has a path of two names to print.
    folder(*folders, "f0000000000c", "Module C", "");
    folder(*folders, "f000000000d1", "Drawers", "f0000000000c");
    c.tree = std::make_shared<FolderTree>(folders);
  }
  ~Shown() {
    // The stream is closed before its buffer is freed, since closing flushes what is still pending
    // into that buffer. The buffer comes from the C library, so it is released with free and not
    // delete.
    std::fclose(c.out);
    std::free(buf);
  }
  // Static so that treeOf and the loop test can add folders without a client.
  static void folder(v1::ListFoldersResponse& l, std::string id, std::string name, std::string parent) {
    auto* f = l.add_folders();
    f->set_id(std::move(id));
    f->set_name(std::move(name));
    f->set_parent_id(std::move(parent));
  }
  std::string text() {
    // Without the flush buf and len would still describe an earlier state. The text is everything
    // printed so far, so a second call returns the first part again.
    std::fflush(c.out);
    return std::string(buf, len);
  }
};

// The expected text of a form, kept in testdata (TARVO_WRITE_TESTDATA=1 writes it anew).
void expectForm(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, testkit::expectedText(fs::path(TARVO_TESTDATA) / name, got)) << name;
}

// A bed with nearly every part of the full view filled in, picked so that the branches of the text
// functions are reached. Tests get their own copy and clear or change what they need; changing a
// value here changes the expected text of bed-full.txt.
v1::Bed fullBed() {
  v1::Bed b;
  b.set_id("0a1b2c3d4e5f");
  b.set_title("Brackets for the shelf");
  b.set_state(v1::BED_STATE_QUEUED);
  b.set_fill(0.374);
  b.mutable_target()->add_printer_ids("01P00A000000001");
  b.mutable_target()->add_printer_ids("01P00A0000000ff");  // gone since
  b.set_folder_id("f000000000d1");
  b.set_group_id("g1");
  b.set_note("two of each");
  b.add_tags("shelf");
  b.add_tags("grey");
  b.set_added_by("Ann");
  b.set_slice_id("5a11ce000001");
  b.set_slice_state(v1::SLICE_STATE_READY);

  auto* s = b.mutable_settings();
  s->set_process("0.20mm Standard @BBL X1C");
  s->set_filament("Bambu PLA Basic @BBL X1C");
  s->set_plate_type("Textured PEI Plate");
  s->set_supports(v1::SUPPORTS_TREE);
  s->set_color("#0A2989");
  // Walls stay unset, so the infill line shows "0 walls" with its note about the preset.
  s->set_infill_percent(20);
  (*s->mutable_overrides())["top_shell_layers"] = "5";
  (*s->mutable_overrides())["brim_type"] = "outer_only";
  // Set here and not in the settings, so brimWord takes its longest way: "round parts 150 mm or
  // longer, PLA's default".
  b.mutable_prints_with()->set_brim(true);
  b.mutable_prints_with()->set_brim_from_mm(150);
  b.mutable_defaults()->set_material("PLA");

  auto* p = b.mutable_plate();
  p->set_width(256);
  p->set_depth(256);
  p->set_height(250);
  // Only the far corner is set; the near one stays at 0, as for an area in the plate's corner.
  auto* k = p->add_keep_out();
  k->set_x1(18);
  k->set_y1(28.5);
  p->mutable_prime_tower()->set_x0(200);
  p->mutable_prime_tower()->set_x1(235);
  p->mutable_prime_tower()->set_y0(210);
  p->mutable_prime_tower()->set_y1(245);

  auto* sum = b.mutable_summary();
  sum->set_estimate_seconds(5400);
  sum->set_grams(40.4);
  auto* f1 = sum->add_filaments();
  f1->set_material("PLA");
  f1->set_color("#0A2989");
  f1->set_grams(38.6);
  // The second filament has neither color nor weight and is marked unused, so it reads "any color"
  // and "not printed". Having two of them is also what makes printBedFull print the colors line.
  auto* f2 = sum->add_filaments();
  f2->set_material("PLA");
  f2->set_unused(true);
  auto* r = sum->mutable_review();
  r->set_complete(true);
  r->set_supports_read(true);
  // The first finding leaves its count unset and the second has 3, so the form holds a line
  // without ", 3 of them" and one with it.
  auto* o1 = r->add_findings();
  o1->set_object_id("17e400000001");
  o1->set_name("bracket.stl");
  o1->set_min_z_mm(12.25);
  o1->set_area_mm2(310.6);
  auto* o2 = r->add_findings();
  o2->set_object_id("17e400000002");
  o2->set_name("hook.stl");
  o2->set_min_z_mm(3);
  o2->set_area_mm2(45);
  o2->set_count(3);
  auto* is = r->add_item_supports();
  is->set_object_id("17e400000001");
  is->set_min_x_mm(100.04);
  is->set_max_x_mm(130);
  is->set_min_y_mm(90);
  is->set_max_y_mm(110.55);
  is->set_max_z_mm(12.2);
  is->set_moves(412);

  // Returns the new variant so that a caller can add what only that one has. The five below go
  // through variantWord: ready with overhangs, ready without, failed, left out, and still slicing.
  auto variant = [&](std::string model, v1::SliceState st) {
    auto* v = b.add_variants();
    v->set_model(std::move(model));
    v->set_slice_state(st);
    return v;
  };
  auto* x1c = variant("X1C", v1::SLICE_STATE_READY);
  x1c->set_slice_id("5a11ce000001");
  *x1c->mutable_summary() = *sum;
  auto* p1s = variant("P1S", v1::SLICE_STATE_READY);
  p1s->set_slice_id("5a11ce000002");
  p1s->mutable_summary()->set_estimate_seconds(6600);
  p1s->mutable_summary()->set_grams(41.2);
  variant("P1P", v1::SLICE_STATE_FAILED)->set_slice_error("the slicer stopped: out of memory");
  // PENDING together with a reason shows that the reason wins: the form says "left out" and not
  // "slicing".
  variant("A1 mini", v1::SLICE_STATE_PENDING)->set_left_out("the plate is too small for the brackets");
  variant("A1", v1::SLICE_STATE_SLICING);

  // The three parts differ so that printItems has much to tell: the first has marks of its own,
  // painted faces and a color, the second a turn, supports and a modifier volume, the third a mark
  // still to be made.
  auto* i1 = b.add_items();
  i1->set_id("17e400000001");
  i1->set_name("bracket.stl");
  i1->set_revision_number(2);
  i1->mutable_placement()->set_x(20);
  i1->mutable_placement()->set_y(35.5);
  i1->mutable_placement()->set_yaw_degrees(90);
  i1->mutable_rotation()->set_w(-1);  // the same turn as none
  i1->mutable_support_paint()->add_faces(1);
  i1->mutable_support_paint()->add_faces(2);
  i1->mutable_support_paint()->add_blocked(7);
  i1->mutable_support_paint()->add_blocked(8);
  i1->set_color("#FFFFFF");
  i1->set_engrave(true);
  i1->set_uid("g4291y");
  i1->set_uid_custom(true);
  i1->set_engrave_text("v2");
  i1->set_engrave_depth(0.4);
  auto* i2 = b.add_items();
  i2->set_id("17e400000002");
  i2->set_name("hook.stl");
  // Equal x and w make a quarter turn about the X axis, as 2 * atan2(0.7071, 0.7071) is 90
  // degrees.
  i2->mutable_rotation()->set_x(0.7071);
  i2->mutable_rotation()->set_w(0.7071);
  i2->set_supports(v1::SUPPORTS_TREE);
  i2->set_supports_only_marked(true);
  auto* vol = i2->add_volumes();
  vol->set_id("2");
  vol->set_kind(v1::VOLUME_KIND_MODIFIER);
  vol->set_name("denser top");
  (*vol->mutable_settings())["wall_loops"] = "4";
  (*vol->mutable_settings())["sparse_infill_density"] = "40%";
  (*i2->mutable_overrides())["layer_height"] = "0.12";
  auto* i3 = b.add_items();
  i3->set_id("17e400000003");
  i3->set_name("label.step");
  i3->set_engrave(true);
  i3->set_derive_state(v1::DERIVE_STATE_PENDING);
  auto* t = i3->add_text_marks();
  t->set_id("7e8700000001");
  // The text has a line break in it, so the form also pins how a mark of two lines is shown.
  t->set_text("shelf\nleft");
  return b;
}

TEST(BedText, OneBedInFull) {
  Shown s;
  // Replaces the empty standing from Shown's constructor by one with entries for this bed's id, so
  // the head of the bed has something to say about its place.
  s.c.stood = std::make_shared<Standing>(Standing{{{"0a1b2c3d4e5f", {2, 5}}}, {{"0a1b2c3d4e5f", 1}}, {}});
  v1::GetBedResponse res;
  *res.mutable_bed() = fullBed();
  res.mutable_slice()->set_warning("hook: no marks: engrave: font has no glyph for '~'");
  // The slice holds the bracket's uid but could not cut it.
  res.mutable_slice()->set_state(v1::SLICE_STATE_READY);
  res.mutable_slice()->add_instances()->set_uid("g4291y");
  // The contrast to the instance above: this one names an engraved file, so the slice holds both a
  // mark that was cut and one that was not.
  auto* cut = res.mutable_slice()->add_instances();
  cut->set_uid("m2p8wd");
  cut->set_engraved_sha256(std::string(64, 'a'));
  // The feeds cover three kinds of printer: one with a tray for the filament it prints, one that
  // is no longer listed and only has a problem, and one that has both filaments and a problem.
  auto* a = res.add_feeds();
  a->set_printer_id("01P00A000000001");
  auto* pf = a->add_filaments();
  pf->set_number(1);
  pf->set_material("PLA");
  pf->set_preset("Bambu PLA Basic @BBL X1C");
  pf->set_color("#0A2989");
  pf->set_tray(3);
  pf->set_holds("PLA Basic Blue");
  auto* unused = a->add_filaments();
  unused->set_number(2);
  unused->set_material("PLA");
  unused->set_preset("Bambu PLA Basic @BBL X1C");
  unused->set_unused(true);
  auto* gone = res.add_feeds();
  gone->set_printer_id("01P00A0000000ff");
  gone->set_problem("it has no PLA loaded");
  auto* b2 = res.add_feeds();
  b2->set_printer_id("01P00A000000002");
  auto* ext = b2->add_filaments();
  ext->set_number(1);
  ext->set_material("PLA");
  ext->set_preset("Bambu PLA Basic @BBL X1C");
  ext->set_tray(254);
  ext->set_holds("PLA Basic Black");
  auto* none = b2->add_filaments();
  none->set_number(2);
  none->set_material("PLA");
  none->set_preset("Bambu PLA Basic @BBL X1C");
  none->set_tray(-1);
  b2->set_problem("its plate is not clear");
  // The three jobs cover the time shown per print: the running one shows its start, 185 minutes
  // ago, not its queueing at 200; the other two have no start and show when they were queued, 10
  // minutes and 5 days ago.
  auto* running = res.add_jobs();
  running->set_id("10b000000001");
  running->set_state(v1::JOB_STATE_PRINTING);
  running->set_queued_at(kNow - 200 * kMin);
  running->set_started_at(kNow - 185 * kMin);
  auto* waiting = res.add_jobs();
  waiting->set_id("10b000000002");
  waiting->set_state(v1::JOB_STATE_QUEUED);
  waiting->set_queued_at(kNow - 10 * kMin);
  auto* done = res.add_jobs();
  done->set_id("10b000000003");
  done->set_state(v1::JOB_STATE_SUCCEEDED);
  done->set_queued_at(kNow - 5 * 24 * 60 * kMin);

  // The bed itself is the middle one, so the plates line reads "bed 2 of 3" and marks it as this
  // one. It is copied from res, so it has to be filled in first.
  std::vector<v1::Bed> set(3);
  set[0].set_id("0000aaaa0001");
  set[0].set_state(v1::BED_STATE_PRINTED);
  set[1] = res.bed();
  set[2].set_id("0000aaaa0003");
  set[2].set_state(v1::BED_STATE_HELD);
  // The path is only printed. No file is read or written there.
  printBedFull(s.c, s.ctx, res, "/tmp/tarvo-0/bed-0a1b2c3d.png", set);
  expectForm("bed-full.txt", s.text());
}

// Starts from the full bed and takes away or turns round what the first form showed, so that the
// other side of many branches in printBedFull and printSettings is covered.
TEST(BedText, ABedBeingSlicedShowsNoSupportsAndNoCheck) {
  Shown s;
  v1::GetBedResponse res;
  auto& b = *res.mutable_bed();
  b = fullBed();
  b.set_state(v1::BED_STATE_HELD);
  b.clear_folder_id();
  b.clear_note();
  b.clear_tags();
  b.clear_added_by();
  b.clear_variants();
  b.clear_plate();
  // The slice state is still READY from fullBed; the stale mark alone makes slicing() true.
  b.set_stale(true);
  // With no filaments left the colors line goes away, while the summary itself stays and still
  // brings the overhangs line.
  b.mutable_summary()->clear_filaments();
  b.mutable_summary()->mutable_review()->set_supports_read(false);
  b.mutable_summary()->mutable_review()->set_complete(false);
  b.mutable_settings()->set_any_filament(true);
  b.mutable_settings()->clear_filament();
  b.mutable_settings()->clear_plate_type();
  b.mutable_settings()->set_supports(v1::SUPPORTS_OFF);
  // Set in the settings as well as in prints_with, so the brim reads plain "off", without the
  // material's default after it.
  b.mutable_settings()->set_brim(false);
  b.mutable_prints_with()->set_brim(false);
  b.mutable_settings()->clear_overrides();
  // The reverse of the full bed: infill 0 with walls 4 still prints the line, as one value above 0
  // is enough.
  b.mutable_settings()->set_infill_percent(0);
  b.mutable_settings()->set_walls(4);
  // An empty path and an empty set drop the picture and plates lines.
  printBedFull(s.c, s.ctx, res, "", {});
  expectForm("bed-slicing.txt", s.text());
}

TEST(BedText, ReviewWords) {
  // What the overhang check says, by the review the slice carries.
  struct Case {
    std::string name;
    // Changes the summary in place; what it leaves alone stays unset, which is the point of the
    // first two cases.
    std::function<void(v1::SliceSummary&)> review;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"none", [](v1::SliceSummary&) {}, "  overhangs not checked: this slice has no check; slice it again"},
      {"incomplete", [](v1::SliceSummary& s) { s.mutable_review(); },
       "  overhangs not checked: this slice has no check; slice it again"},
      {"failed",
       [](v1::SliceSummary& s) {
         s.mutable_review()->set_complete(true);
         s.mutable_review()->set_error("the plate's picture could not be read");
       },
       "  overhangs not checked: the plate's picture could not be read"},
      {"clean", [](v1::SliceSummary& s) { s.mutable_review()->set_complete(true); },
       "  overhangs none: no large patch faces down with nothing under it"},
  };
  for (const auto& k : cases) {
    Shown s;
    v1::GetBedResponse res;
    res.mutable_bed()->set_id("b1");
    // Taking the mutable summary creates it even when the case adds nothing, so has_summary() is
    // true and the "none" case does get its overhangs line.
    k.review(*res.mutable_bed()->mutable_summary());
    printBedFull(s.c, s.ctx, res, "", {});
    // The line breaks on both sides make this match a whole line, so extra words before or after
    // it would fail the test.
    EXPECT_NE(s.text().find("\n" + k.line + "\n"), std::string::npos) << k.name << "\n" << s.text();
    // A review that did not read supports asks for a new slice, unless it failed.
    const bool asks = s.text().find("  supports  this slice does not say") != std::string::npos;
    // "none" has no review at all and "failed" has an error, and neither asks. The other two have
    // a review without an error whose supports_read is unset, so they do, even though the check of
    // "clean" was completed.
    EXPECT_EQ(asks, k.name == "incomplete" || k.name == "clean") << k.name;
  }
}

// A forecast with one lane of each kind: busy with prints to follow, taking nothing, and free. One
// print waits outside the lanes. The times are set from kNow, and a test that moves now has to
// move them too.
v1::ForecastResponse forecastOf() {
  v1::ForecastResponse f;
  f.set_now(kNow);
  f.set_ends_at(kNow + 95 * kMin);
  f.set_assumes_plates_cleared(true);
  // The pointer it returns stays good when more lanes are added, because a repeated message field
  // keeps its elements where they are.
  auto lane = [&](std::string id, std::string name) {
    auto* l = f.add_lanes();
    l->set_printer_id(std::move(id));
    l->set_printer_name(std::move(name));
    return l;
  };
  auto* b2 = lane("p1", "B-2");
  auto* r = b2->mutable_running();
  r->set_name("Gears");
  r->set_percent(40);
  r->set_ends_at(kNow + 25 * kMin);
  r->set_paused(true);
  r->set_sending(true);
  auto* next = b2->add_prints();
  next->set_name("Brackets");
  next->set_starts_at(kNow + 30 * kMin);
  next->set_ends_at(kNow + 95 * kMin);  // after midnight: its end shows the day
  next->set_plate_by_hand(true);
  // Of the three other printers, p2 and p3 have lanes here and "nobody" has none, so the form also
  // covers an id that cannot be turned into a lane's name.
  next->add_or_printer_ids("p2");
  next->add_or_printer_ids("nobody");
  next->add_or_printer_ids("p3");
  auto* slicing = b2->add_prints();
  slicing->set_name("Lid");
  // No times are set, as the length of a print still being sliced is not known.
  slicing->set_slicing(true);
  auto* bird = lane("p2", "bird");
  bird->set_takes_nothing("it is marked broken");
  lane("p3", "tall one");
  auto* w = f.add_waiting();
  w->set_name("Big box");
  w->set_why("no printer has PETG loaded");
  return f;
}

TEST(QueueText, Forecast) {
  Shown s;
  auto f = forecastOf();
  f.set_now(kNow + 2 * 60 * kMin + 30 * kMin);  // 23:35, so the 01:10 end is tomorrow
  // Now has moved on by 150 minutes, past the ends forecastOf gave. Each time is set again from
  // f.now(), so now has to be set first.
  f.set_ends_at(f.now() + 95 * kMin);
  f.mutable_lanes(0)->mutable_prints(0)->set_starts_at(f.now() + 10 * kMin);
  f.mutable_lanes(0)->mutable_prints(0)->set_ends_at(f.now() + 95 * kMin);
  f.mutable_lanes(0)->mutable_running()->set_ends_at(f.now() + 5 * kMin);
  printForecast(s.c, f);
  expectForm("forecast.txt", s.text());
}

TEST(QueueText, ForecastEnds) {
  struct Case {
    // 0 stands for no end at all and is sent as 0, not as an end at kNow.
    int64_t endsAfterMs;
    bool unknown;
    std::string first;
  };
  // The pair of 29 and 30 seconds pins the rounding to the nearest minute: 0 min and 1 min, while
  // the clock time stays 9:05 pm. An unknown length changes the sentence in two ways, with an end
  // and without one.
  const std::vector<Case> cases = {
      {0, false, "Nothing is queued or printing."},
      {0, true, "The queue is done later: a print is still being sliced, so its length is not known."},
      {95 * kMin, false, "The queue is done at 10:40 pm, in 1 h 35 min."},
      {120 * kMin, false, "The queue is done at 11:05 pm, in 2 h."},
      {29'000, false, "The queue is done at 9:05 pm, in 0 min."},
      {30'000, false, "The queue is done at 9:05 pm, in 1 min."},
      {120 * kMin, true,
       "The queue is done at 11:05 pm, in 2 h or more: a print is still being sliced, so what follows it is not "
       "counted."},
  };
  for (const auto& k : cases) {
    Shown s;
    v1::ForecastResponse f;
    f.set_now(kNow);
    f.set_ends_at(k.endsAfterMs ? kNow + k.endsAfterMs : 0);
    f.set_ends_unknown(k.unknown);
    printForecast(s.c, f);
    // Compares the whole text: without lanes or waiting prints the first line is all there is.
    EXPECT_EQ(s.text(), k.first + "\n");
  }
  // Lanes with nothing to run are free, each after an empty line.
  Shown s;
  v1::ForecastResponse f;
  f.set_now(kNow);
  f.add_lanes()->set_printer_name("B-2");
  f.add_lanes()->set_printer_name("bird");
  printForecast(s.c, f);
  EXPECT_EQ(s.text(), "Nothing is queued or printing.\n\nB-2\n  free\n\nbird\n  free\n");
}

// Builds a tree from rows of id, name and parent id, in that order; an empty parent puts the
// folder at the top.
std::shared_ptr<FolderTree> treeOf(const std::vector<std::array<std::string, 3>>& folders) {
  auto l = std::make_shared<v1::ListFoldersResponse>();
  for (const auto& [id, name, parent] : folders) Shown::folder(*l, id, name, parent);
  return std::make_shared<FolderTree>(l);
}

TEST(FolderTree, WordsNameFoldersByIdNameOrPath) {
  auto t = treeOf({
      {"c00000000001", "Module C", ""},
      {"d00000000001", "Module D", ""},
      {"c0d000000001", "Drawers", "c00000000001"},
      {"d0d000000001", "Drawers", "d00000000001"},
      {"0b0000000001", "Lost", "nothere00001"},  // its parent is not listed
      {"ab0000000001", "c0", ""},                // a name that starts another folder's id
      {"c10000000001", "Module C 10", ""},
      {"c20000000001", "Module C 2", ""},
  });
  // Gives the id of the folder found or the error's text behind "error: ", so that both can be
  // compared as one string.
  auto named = [&](std::string_view w) {
    auto f = t->find(w);
    return f ? (*f)->id() : "error: " + f.error().text();
  };
  // Names are matched without regard to case, so "drawers" fits both folders. The error has to
  // offer what tells them apart, a path and the first 8 characters of the id.
  EXPECT_EQ(named("drawers"),
            "error: 2 folders are named \"drawers\" (Module C/Drawers c0d00000, Module D/Drawers d0d00000): say a path "
            "from the top (/Module C/Drawers) or the start of an id");
  EXPECT_EQ(named("Module C/Drawers"), "c0d000000001");
  EXPECT_EQ(named("/module c/drawers"), "c0d000000001");
  EXPECT_EQ(named(" Module C / Drawers "), "c0d000000001");
  // A leading slash means the path starts at the top, and Drawers is only found below the two
  // modules. Without the slash the same word would match both.
  EXPECT_EQ(named("/Drawers"), "error: no folder is named or starts \"/Drawers\": tarvo folders lists them");
  EXPECT_EQ(named("c0"), "ab0000000001");  // a name wins over the start of an id
  EXPECT_EQ(named("d0d"), "d0d000000001");
  // Four ids start with "c": c00, c0d, c10 and c20. The folder named "c0" is not among them, as a
  // name has to match as a whole and its id starts with "ab". They are listed in the order of
  // walk, not that of the input.
  EXPECT_EQ(named("c"), "error: 4 folders start \"c\" (Module C c0000000, Module C/Drawers c0d00000, Module C 2 c2000000, "
                        "Module C 10 c1000000): say more of the id");
  EXPECT_EQ(named("0b0000000001"), "0b0000000001");  // by its whole id only
  EXPECT_EQ(named("Lost"), "error: no folder is named or starts \"Lost\": tarvo folders lists them");
  EXPECT_EQ(named("0b"), "error: no folder is named or starts \"0b\": tarvo folders lists them");
  EXPECT_EQ(named(""), "error: say which folder");

  std::vector<std::string> order;
  // Two blanks for each level show the depth. Numbers in names are sorted by value, so "Module C
  // 2" comes before "Module C 10". "Lost" is not visited, because no walk from the top gets to a
  // parent that is not listed.
  t->walk("", [&](const v1::Folder& f, int depth) { order.push_back(std::string(2 * depth, ' ') + f.name()); });
  EXPECT_EQ(order, (std::vector<std::string>{"c0", "Module C", "  Drawers", "Module C 2", "Module C 10", "Module D",
                                             "  Drawers"}));
  EXPECT_EQ(t->path("c0d000000001"), "Module C/Drawers");
  // With its parent missing, the path is the folder's own name.
  EXPECT_EQ(t->path("0b0000000001"), "Lost");
  // Counts a folder with what lies below it: 1 in Module C and 3 in its Drawers make 4. The 5
  // belong to the Drawers of Module D and stay out.
  EXPECT_EQ(t->count("c00000000001", {{"c00000000001", 1}, {"c0d000000001", 3}, {"d0d000000001", 5}}), 4);
}

TEST(FolderTree, ALoopInTheParentsIsWalkedOnce) {
  auto t = treeOf({{"a00000000001", "A", ""}, {"b00000000001", "B", "a00000000001"}, {"c00000000001", "C", "b00000000001"}});
  // B's parent said to be C as well: the same id listed twice makes a loop below A.
  auto l = std::make_shared<v1::ListFoldersResponse>(*t->list);
  // The copied list gets A's id a second time, now with C as parent, so the parents run from C to
  // B to A and back to C. The list is copied first, so the tree t keeps its own.
  Shown::folder(*l, "a00000000001", "A again", "c00000000001");
  FolderTree looped(l);
  int visits = 0;
  looped.walk("", [&](const v1::Folder&, int) { ++visits; });
  // Each of the three ids is visited once; a walk without a memory of where it has been would not
  // end.
  EXPECT_EQ(visits, 3);
  // Going up from C also stops after one round, and the later of the two entries gives A its name.
  EXPECT_EQ(looped.path("c00000000001"), "A again/B/C");
}

TEST(BedSlice, TheSliceSavedIsChosenByIdModelOrAlone) {
  // Without variants, readyBedSlice falls back to the model, slice id and state on the bed itself.
  v1::Bed one;
  one.set_id("0a1b2c3d4e5f");
  one.mutable_settings()->set_model("X1C");
  one.set_slice_id("5a11ce000001");
  one.set_slice_state(v1::SLICE_STATE_READY);
  // Once variants are added, the slice fields copied from the first bed are no longer looked at,
  // so X1C is added again as a variant.
  v1::Bed several = one;
  auto add = [&](std::string model, std::string slice, v1::SliceState st) {
    auto* v = several.add_variants();
    v->set_model(std::move(model));
    v->set_slice_id(std::move(slice));
    v->set_slice_state(st);
    return v;
  };
  add("X1C", "5a11ce000001", v1::SLICE_STATE_READY);
  add("P1S", "5b11ce000002", v1::SLICE_STATE_FAILED)->set_slice_error("no such preset");
  add("A1", "5c11ce000003", v1::SLICE_STATE_SLICING);
  add("A1 mini", "", v1::SLICE_STATE_PENDING)->set_left_out("too small a plate");
  v1::Bed noModel = one;
  noModel.mutable_settings()->clear_model();
  noModel.set_slice_state(v1::SLICE_STATE_SLICING);
  // Its slice is still READY, so only the stale mark can be what refuses it.
  v1::Bed stale = one;
  stale.set_stale(true);

  struct Case {
    // Points at the beds above, which are finished before the table is made and outlive it.
    const v1::Bed* bed;
    std::string model, slice, want;
  };
  // "5a1" fits only the X1C slice; the others start 5b1 and 5c1, and the left-out one has an empty
  // id, which no start matches. The failed, unready and left-out variants are each picked by
  // model, in mixed case, so the lookup and its error are tested together.
  const std::vector<Case> cases = {
      {&one, "", "", "X1C 5a11ce000001"},
      {&one, "p1s", "", "error: the bed is not sliced for p1s: it is sliced for X1C"},
      {&several, "x1c", "", "X1C 5a11ce000001"},
      {&several, "", "", "error: the bed is sliced for several models (X1C, P1S, A1, A1 mini): say which with --model"},
      {&several, "P1S", "5a1", "X1C 5a11ce000001"},  // the slice's id wins over --model
      {&several, "", "9", "error: the bed has no slice starting \"9\""},
      {&several, "P1S", "", "error: the P1S slice failed: no such preset"},
      {&several, "a1", "", "error: the A1 slice is not ready (slicing): wait for it"},
      {&several, "A1 MINI", "", "error: the bed leaves out A1 mini: too small a plate"},
      {&noModel, "", "", "error: the bed's slice is not ready (slicing): wait for it"},
      {&noModel, "X1C", "", "error: the bed is not sliced for X1C: it is sliced for any"},
      {&stale, "", "",
       "error: the bed changed since its slice was asked for, so the saved X1C slice is out of date and a new one is "
       "coming (ready): wait for it, or look at tarvo bed 0a1b2c3d"},
  };
  for (const auto& k : cases) {
    auto got = readyBedSlice(*k.bed, k.model, k.slice);
    EXPECT_EQ(got ? got->model + " " + got->sliceID : "error: " + got.error().text(), k.want)
        << k.model << " / " << k.slice;
  }
}

TEST(BedSettings, FlagsChangeOnlyTheirFields) {
  struct Case {
    std::vector<std::string> words;
    std::string want;  // the settings as text, or the error
  };
  // A wanted text of "" means that no field is set. "--gap 0" gives it because a plain number at 0
  // is not printed, while "--brim off" prints "brim: false" because that field knows whether it
  // was set. The infill of 4294967297 is 1 more than 2 to the 32nd: cut to 32 bits before the
  // range check, it would pass as 1.
  const std::vector<Case> cases = {
      {{"--brim", "150mm"}, "brim: true brim_from_mm: 150"},
      {{"--brim", " 150 MM "}, "brim: true brim_from_mm: 150"},
      {{"--brim", "150"}, "brim: true brim_from_mm: 150"},
      {{"--brim", "off"}, "brim: false"},
      {{"--brim", "Default"}, ""},
      {{"--brim", "0"}, "error: --brim is on, off, a size in mm (round the parts that long) or default (its material's)"},
      {{"--gap", "0"}, ""},
      {{"--gap", "3 mm"}, "part_gap: 3"},
      {{"--gap", "3MM"}, "error: --gap is the room between parts in mm, like --gap 3 (0 for the usual 6)"},
      {{"--gap", "-1"}, "error: --gap is the room between parts in mm, like --gap 3 (0 for the usual 6)"},
      {{"--support-angle", "45°"}, "overrides { key: \"support_threshold_angle\" value: \"45\" }"},
      {{"--support-angle", "0"},
       "error: --support-angle is how far from flat a face may lean and still get supports, 1 to 90 degrees, or preset"},
      {{"--support-angle", "30", "--set", "support_threshold_angle=20"},
       "overrides { key: \"support_threshold_angle\" value: \"20\" }"},
      {{"--set", "top_shell_layers= 5 ", "--set", " wall_loops =3"},
       "overrides { key: \"top_shell_layers\" value: \"5\" } overrides { key: \"wall_loops\" value: \"3\" }"},
      {{"--set", "top_shell_layers=5", "--set", "top_shell_layers="}, ""},
      {{"--set", "=5"}, "error: --set takes KEY=VALUE, like top_shell_layers=5"},
      {{"--set", "top_shell_layers"}, "error: --set takes KEY=VALUE, like top_shell_layers=5"},
      {{"--plate", "OWN"}, ""},
      {{"--plate", "Cool Plate"}, "plate_type: \"Cool Plate\""},
      {{"--supports", "None"}, "supports: SUPPORTS_OFF"},
      {{"--supports", "yes"}, "supports: SUPPORTS_NORMAL"},
      {{"--supports", "sideways"}, "error: supports are off, normal or tree"},
      {{"--infill", "20", "--walls", "x"}, "error: --walls takes a number from 1 to 100"},
      {{"--infill", "4294967297"}, "error: --infill is at most 100"},
      {{"--walls", "-2"}, "error: --walls is at least 1"},
      {{"--filament", "ANY"}, "any_filament: true"},
      {{"--filament", "any", "--color", "blue"},
       "error: any filament prints in any color: leave out --color, or name a filament with --filament"},
      {{"--color", "8e9089"}, "color: \"#8E9089\""},
      {{"--color", "grey"}, "color: \"#8E9089\""},
      {{"--color", "mauve"}, "error: a color is a name (black, white, gray, red, ...) or #RRGGBB"},
  };
  for (const auto& k : cases) {
    // Each case starts with new settings, so nothing an earlier case set can show up in a later
    // one.
    Shown s;
    v1::SliceSettings settings;
    auto st = applySettings(s.c, s.ctx, parse(k.words), settings);
    // After an error only its text is compared, since settings may already hold what flags before
    // the bad one stored, as infill 20 does when --walls is refused.
    std::string got = st ? settings.ShortDebugString() : "error: " + st.error().text();
    EXPECT_EQ(got, k.want) << fmt::format("{}", fmt::join(k.words, " "));
  }
}

}  // namespace
}  // namespace tarvo::cli
