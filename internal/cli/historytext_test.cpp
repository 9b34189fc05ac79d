// The text forms of history, job, uid, presets and defaults on fixed answers, with a
// fake clock and the times read in UTC.
#include "internal/cli/utc_test.h"
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/cli/shell.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1772917500000;  // 2026-03-07 21:05:00 UTC
// One minute in milliseconds; the ages in these tests are written as kNow less a multiple of it.
constexpr int64_t kMin = 60'000;

using texttest::Utc;

// A client that asks no server and keeps what it prints.
struct Shown {
  // Declared first, so it is set up before the other members and outlives them.
  Utc utc;
  base::FakeClock clock{kNow};
  // The client holds pointers to the clock beside it, and its stream holds the addresses of buf
  // and len. A Shown must therefore stay where it was built: a copy would still point into the
  // first one, and both would close the same stream.
  Client c;
  char* buf = nullptr;
  size_t len = 0;
  Shown() {
    c.clock = &clock;
    // The stream grows its buffer as it is written to, and stores the buffer's address and length
    // in buf and len when it is flushed or closed.
    c.out = open_memstream(&buf, &len);
  }
  ~Shown() {
    // Close before free: the stream still uses the buffer until it is closed, and closing sets buf
    // to its last address. After that the memory is the caller's to free.
    std::fclose(c.out);
    std::free(buf);
  }
  // Everything printed so far. Without the flush, buf and len could be out of date, as the stream
  // may have moved its buffer since. It can be called again after more printing.
  std::string text() {
    std::fflush(c.out);
    return std::string(buf, len);
  }
};

// Compares a whole printed text with the stored one of that name in the test data, so a changed
// blank or column fails too.
void expectForm(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, testkit::expectedText(fs::path(TARVO_TESTDATA) / name, got)) << name;
}

// A print with only the fields set that the tests share. The rest stay unset, so a test adds what
// it wants to see and can rely on the other lines being absent.
v1::Job job(std::string id, v1::JobState state, std::string name, std::string printer, int64_t started) {
  v1::Job j;
  j.set_id(std::move(id));
  j.set_state(state);
  j.set_name(std::move(name));
  j.set_printer_id(std::move(printer));
  j.set_started_at(started);
  return j;
}

// Three rows that differ in age (5 minutes, 3 hours, 4 days), in state and in how much of the
// build plate is known.
TEST(HistoryText, OneLineAPrint) {
  Shown s;
  v1::ListJobsResponse res;
  auto* a = res.add_jobs();
  *a = job("a1b2c3d4e5f6", v1::JOB_STATE_SUCCEEDED, "Drawer handles", "01P00A000000001", kNow - 5 * kMin);
  a->mutable_build_plate()->set_type("Textured PEI Plate");
  a->mutable_build_plate()->set_name("plate C");
  a->mutable_build_plate()->set_side_name("front");
  auto* b = res.add_jobs();
  // A printer since removed: its column stays blank, and a print without a build
  // plate ends with its time.
  *b = job("b2c3d4e5f6a7", v1::JOB_STATE_FAILED, "A name longer than the forty-four characters of its column",
           "gone", kNow - 3 * 60 * kMin);
  // A build plate with a type but no name or side.
  auto* c = res.add_jobs();
  *c = job("c3d4e5f6a7b8", v1::JOB_STATE_CANCELED, "Lid", "01P00A000000002", kNow - 4 * 24 * 60 * kMin);
  c->mutable_build_plate()->set_type("Cool Plate");
  printHistory(s.c, res, {{"01P00A000000001", "B-2"}, {"01P00A000000002", "bird"}});
  expectForm("history.txt", s.text());

  // No prints, no output: a fresh Shown, since the first one already holds the three rows.
  Shown none;
  printHistory(none.c, v1::ListJobsResponse{}, {});
  EXPECT_EQ(none.text(), "");
}

// A print with every optional line filled in. One test compares its text whole, and the table
// below takes fields away from it or changes them, so a change here reaches the stored
// job-full.txt and those cases as well.
v1::GetJobResponse fullJob() {
  v1::GetJobResponse res;
  auto* j = res.mutable_job();
  *j = job("a1b2c3d4e5f6", v1::JOB_STATE_FAILED, "Drawer handles", "01P00A000000001", kNow - 90 * kMin);
  j->set_ended_at(kNow - 20 * kMin);
  j->set_attempt(2);
  j->set_failure("spaghetti at layer 40");
  j->set_note("use the glue stick next time");
  j->mutable_build_plate()->set_type("Textured PEI Plate");
  j->mutable_build_plate()->set_name("plate C");
  j->mutable_build_plate()->set_side_name("front");
  auto* m = j->mutable_plate_mark();
  m->set_by("Bob, on ann");
  m->set_how("camera");
  m->set_at(kNow - 95 * kMin);
  m->set_note("a brim left on the back edge");
  // Filler of a hash's length. For printJob only its being non-empty counts: that is what makes it
  // ask for the picture.
  m->set_frame_sha256(std::string(64, 'a'));
  auto* sl = res.mutable_slice();
  sl->mutable_settings()->set_process("0.20mm Standard @BBL X1C");
  sl->mutable_settings()->set_filament("Bambu PLA Basic @BBL X1C");
  sl->mutable_settings()->set_supports(v1::SUPPORTS_TREE);
  // Two copies were cut; the third went out without its mark, and the slice says why.
  for (auto uid : {"q7z2-b", "k3x9q2", "M4P8"}) {
    auto* in = sl->add_instances();
    in->set_uid(uid);
    // The first letter picks out M4P8 as the copy left uncut. The uids are out of order and in
    // mixed case, so the printed list also shows the sorting and the upper case.
    if (uid[0] != 'M') in->set_engraved_sha256(std::string(64, uid[0]));
  }
  sl->set_warning("knob: no marks: engrave: font has no glyph for '~'");
  // The first pair spells out its type; the second, in bare braces, takes the same one.
  for (auto [name, n] : {std::pair{"handle.stl", 3}, {"knob.3mf", 1}}) {
    auto* src = res.add_sources();
    src->mutable_entry()->set_name(name);
    src->mutable_revision()->set_number(n);
  }
  return res;
}

TEST(HistoryText, OnePrintInFull) {
  Shown s;
  int asked = 0;
  // Stands in for the download: it counts its calls and gives back a fixed path, so the test shows
  // both that the path is printed and that it is asked for once.
  printJob(s.c, fullJob(), [&] {
    ++asked;
    return std::string("/tmp/tarvo/plate-a1b2c3d4.jpg");
  });
  EXPECT_EQ(asked, 1);
  expectForm("job-full.txt", s.text());
}

// Each case changes one fullJob and names texts that must be gone and texts that must remain. They
// are looked for anywhere in the output, so the leading blanks matter: "  plate" with two blanks
// finds the plate mark's line but not "  build plate", where only one blank stands before the
// word.
TEST(HistoryText, WhatAPrintLacksLeavesItsLinesOut) {
  struct Case {
    std::string name;
    std::function<void(v1::GetJobResponse&)> change;
    std::vector<std::string> gone;     // lines that must not be there
    std::vector<std::string> present;  // lines that must
  } cases[] = {
      {"never started",
       [](auto& r) {
         // A time of 0 means it never happened, and reads "never" instead of an age counted from
         // 1970.
         r.mutable_job()->set_started_at(0);
         r.mutable_job()->set_ended_at(0);
       },
       {},
       {"  started   never, ended never\n"}},
      {"no slice", [](auto& r) { r.clear_slice(); }, {"  settings", "  uids", "  not cut", "  warning"},
       {"  note      "}},
      {"slice without instances", [](auto& r) { r.mutable_slice()->clear_instances(); }, {"  uids", "  not cut"},
       {"  settings"}},
      {"every mark cut, no warning",
       [](auto& r) {
         // With a hash on all three, M4P8 moves from the "not cut" line into the uids, and the
         // "not cut" line goes.
         for (auto& in : *r.mutable_slice()->mutable_instances()) in.set_engraved_sha256(std::string(64, 'e'));
         r.mutable_slice()->clear_warning();
       },
       {"  not cut", "  warning"}, {"  uids      K3X9Q2 M4P8 Q7Z2-B\n"}},
      {"supports off", [](auto& r) { r.mutable_slice()->mutable_settings()->set_supports(v1::SUPPORTS_OFF); }, {},
       {", no supports\n"}},
      {"supports unspecified",
       [](auto& r) { r.mutable_slice()->mutable_settings()->set_supports(v1::SUPPORTS_UNSPECIFIED); }, {},
       {", no supports\n"}},
      {"normal supports", [](auto& r) { r.mutable_slice()->mutable_settings()->set_supports(v1::SUPPORTS_NORMAL); }, {},
       {", normal supports\n"}},
      {"picture not fetched", [](auto&) {}, {"the camera then"},
       {"  plate     said clear by Bob, on ann, from the camera", "            a brim left on the back edge\n"}},
      {"mark without picture or note",
       [](auto& r) {
         // Both are cleared because each would print a line under the mark. The twelve blanks in
         // the gone list are the indent of those lines, so finding them anywhere would mean one
         // was printed.
         r.mutable_job()->mutable_plate_mark()->clear_frame_sha256();
         r.mutable_job()->mutable_plate_mark()->clear_note();
       },
       {"the camera then", "            "},
       {"  plate     said clear by"}},
      {"no mark, plate, failure or note",
       [](auto& r) {
         // Clearing the mark takes its frame hash with it, so this case must not ask for the
         // picture either.
         r.mutable_job()->clear_plate_mark();
         r.mutable_job()->clear_build_plate();
         r.mutable_job()->clear_failure();
         r.mutable_job()->clear_note();
       },
       {"  plate", "  build plate", "  failure", "  note"},
       {"  part      knob.3mf, revision 1\n"}},
  };
  for (const auto& k : cases) {
    // A new client for each case, so that text from an earlier case cannot satisfy or break a
    // later one.
    Shown s;
    auto res = fullJob();
    k.change(res);
    bool asked = false;
    printJob(s.c, res, [&] {
      asked = true;
      // An empty path is how a failed fetch looks to printJob. This is why "picture not fetched"
      // needs no change to the record: the mark and its note stay, and only the camera line is
      // missing.
      return std::string();
    });
    const std::string out = s.text();
    for (const auto& g : k.gone) EXPECT_EQ(out.find(g), std::string::npos) << k.name << ": " << g << "\n" << out;
    for (const auto& p : k.present) EXPECT_NE(out.find(p), std::string::npos) << k.name << ": " << p << "\n" << out;
    // The expected value is read from the changed record: true while a frame hash is left, false
    // in the two cases that clear it or the whole mark. An unset mark reads as an empty one, so
    // the lookup is valid there too.
    EXPECT_EQ(asked, res.job().plate_mark().frame_sha256() != "") << k.name;
  }
}

// The whole text is compared, so an object that should be passed over would show as an extra line.
// The two prints come out in the order they were added, not sorted by time.
TEST(HistoryText, AUidNamesItsCopyAndItsPrints) {
  Shown s;
  v1::LookupUidResponse res;
  res.mutable_instance()->set_uid("k3x9q2");
  // Counted from 0, so the text says "copy 3".
  res.mutable_instance()->set_copy(2);
  res.mutable_entry()->set_name("handle.stl");
  res.mutable_revision()->set_number(3);
  auto object = [&](std::string uid, std::string version, std::string codes) {
    auto* o = res.mutable_slice()->add_objects();
    o->set_uid(std::move(uid));
    o->set_part_version(std::move(version));
    o->set_part_codes(std::move(codes));
  };
  object("k3x9q2", "v3", "HX-2 HX-4");
  object("k3x9q2", "", "HX-9");  // codes alone: no blank in front
  object("k3x9q2", "", "");      // neither: no line
  object("K3X9Q2", "v9", "");    // another uid, by exact match
  *res.add_jobs() = job("a1b2c3d4e5f6", v1::JOB_STATE_SUCCEEDED, "", "", kNow - 3 * 60 * kMin);
  *res.add_jobs() = job("f6e5d4c3b2a1", v1::JOB_STATE_FAILED, "", "", kNow - 30 * kMin);
  printUid(s.c, res);
  EXPECT_EQ(s.text(),
            "K3X9Q2 is copy 3 of handle.stl, revision 3\n"
            "  it was v3 HX-2 HX-4\n"
            "  it was HX-9\n"
            "  printed 3 h ago: succeeded (a1b2c3d4)\n"
            "  printed 30 min ago: failed (f6e5d4c3)\n");
}

// A small fixed catalog: one model with three machines, processes and a filament, and one with a
// single machine and neither list filled.
v1::ListPresetsResponse presets() {
  v1::ListPresetsResponse res;
  auto* x1c = res.mutable_catalog()->add_models();
  x1c->set_model("X1C");
  x1c->set_bed_x(256);
  x1c->set_bed_y(256);
  for (auto t : {"Cool Plate", "Textured PEI Plate"}) x1c->add_plate_types(t);
  // Adds one machine to a model: a nozzle size with the process and filament it defaults to.
  auto machine = [](v1::PrinterModel* m, double nozzle, std::string process, std::string filament) {
    auto* mp = m->add_machines();
    mp->set_nozzle(nozzle);
    mp->set_default_process(std::move(process));
    mp->set_default_filament(std::move(filament));
  };
  machine(x1c, 0.4, "0.20mm Standard @BBL X1C", "Bambu PLA Basic @BBL X1C");
  machine(x1c, 0.2, "0.10mm Standard @BBL X1C 0.2 nozzle", "Bambu PLA Basic @BBL X1C 0.2 nozzle");
  // A nozzle of 0 is what the field holds when it was never set.
  machine(x1c, 0, "0.20mm Standard @BBL X1C", "Generic PLA");
  x1c->add_processes()->set_name("0.20mm Standard @BBL X1C");
  x1c->add_processes()->set_name("0.12mm Fine @BBL X1C");
  auto* f = x1c->add_filaments();
  f->set_name("Bambu PLA Basic @BBL X1C");
  f->set_material("PLA");
  auto* a1m = res.mutable_catalog()->add_models();
  a1m->set_model("A1M");
  // A bed that is not a whole number of millimetres; both sides lie within half a millimetre of
  // 180.
  a1m->set_bed_x(180.4);
  a1m->set_bed_y(179.6);
  a1m->add_plate_types("Textured PEI Plate");
  machine(a1m, 0.6, "0.30mm Standard @BBL A1M 0.6 nozzle", "Generic PETG @BBL A1M");
  return res;
}

TEST(PresetsText, EveryModelOrOneInFull) {
  Shown all;
  printPresets(all.c, presets(), "");
  expectForm("presets.txt", all.text());
  Shown one;
  // Asked for in lower case, while the catalog spells the model X1C.
  printPresets(one.c, presets(), "x1c");
  expectForm("presets-x1c.txt", one.text());
  Shown none;
  // A model the catalog does not have prints nothing.
  printPresets(none.c, presets(), "P1S");
  EXPECT_EQ(none.text(), "");
}

// The length counts only while the brim is on: 150 with the brim off still reads as nothing set.
// With the brim on, 0 means no lower bound, so the words become "every part".
TEST(PresetsText, DefaultsWords) {
  struct Case {
    bool brim;
    double from;
    std::string words;
  } cases[] = {
      {true, 150, "a brim round parts 150 mm or longer"},
      {true, 12.5, "a brim round parts 12.5 mm or longer"},
      {true, 0, "a brim round every part"},
      {false, 0, "nothing set: each option as the preset says"},
      {false, 150, "nothing set: each option as the preset says"},
  };
  for (const auto& k : cases) {
    v1::MaterialDefaults d;
    d.set_brim(k.brim);
    d.set_brim_from_mm(k.from);
    EXPECT_EQ(defaultsWords(d), k.words);
  }
}

// The rounding comes before the split into hours and minutes: 59 min 30 s rounds to 60 minutes and
// reads "1 h", never "60 min", while one millisecond less reads "59 min". Minutes of zero are left
// out after an hour, and hours are not gathered into days, so two days read "48 h".
TEST(Hours, RoundedToTheNearestMinute) {
  struct Case {
    int64_t ms;
    std::string words;
  } cases[] = {
      {29'999, "0 min"}, {30'000, "1 min"}, {59 * kMin + 30'000, "1 h"}, {61 * kMin, "1 h 1 min"},
      {59 * kMin + 29'999, "59 min"}, {125 * kMin, "2 h 5 min"}, {48 * 60 * kMin, "48 h"},
  };
  for (const auto& k : cases) EXPECT_EQ(hoursMinutes(k.ms), k.words) << k.ms;
}

}  // namespace
}  // namespace tarvo::cli
