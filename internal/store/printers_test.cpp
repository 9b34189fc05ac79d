/*
 * Checks the store's printers, build plates, plate changers, plate marks and printer event log
 * through the store's own methods, with raw SQL where the stored form itself matters or has to be
 * damaged. Most tests first see a printer, then add a plate or a changer kind, and only then tie
 * the two together, since putting a plate on an unseen printer fails. The fixture's now is the
 * clock: a test sets it before a call and expects that number in what the call writes, so
 * assignments and calls cannot be reordered freely. Missing rows are expected as ErrNotFound, and
 * several tests then count rows to show that the failed call wrote nothing.
 */
#include <gtest/gtest.h>

#include "internal/store/rows.h"
#include "internal/store/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Workshop : public StoreTest {
 protected:
  // With no name given, the id serves as the name. An ASSERT that fails here ends only this
  // helper, not the test that called it.
  void see(std::string id, std::string name = "", std::string model = "X1C") {
    auto r = s->SeePrinter(bg(), id, name.empty() ? id : name, model, "agent1");
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  // Checks with EXPECT, because a failing ASSERT returns without a value and so cannot stand in a
  // function that returns the id.
  std::string plate(std::string type, std::string name, std::string second = "") {
    v1::BuildPlate p;
    p.set_type(type);
    p.set_name(name);
    p.set_second_side(second);
    // A new plate lies on no printer, whatever the caller puts here; the listing test expects this
    // field to come back empty.
    p.set_printer_id("ignored");
    auto r = s->AddBuildPlate(bg(), p);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // AddBuildPlate wrote the new id into p, so it can be read only after the call.
    return p.id();
  }
  // Gives a printer's events in the order they were written, each row as one string with its
  // columns joined by a bar, such as "100|broken|marked broken: nozzle clogged|ann".
  std::vector<std::string> events(std::string printer) {
    return rows(*s, "SELECT at, kind, text, by FROM printer_events WHERE printer_id = ? ORDER BY id", {printer});
  }
};

// ---- Build plates

TEST_F(Workshop, PlatesListNamedFirstWithoutCase) {
  now = 1;
  plate("PEI", "");
  now = 2;
  plate("Cool", "B");
  now = 3;
  plate("Eng", "a");
  auto list = s->BuildPlates(bg());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.name() + "/" + p.type() + "/" + p.printer_id());
  // Byte order would put B ahead of a, and the order of adding would put the unnamed plate first;
  // neither may show here.
  EXPECT_EQ(names, (std::vector<std::string>{"a/Eng/", "B/Cool/", "/PEI/"}));
}

// Follows two plates over two printers. A plate lies on one printer at a time and a printer holds
// one plate at a time. In the result, Before is what lay on the printer until the call, and From
// is the printer the plate came from, empty if it lay nowhere.
TEST_F(Workshop, PuttingPlatesOnPrinters) {
  see("X");
  see("Y");
  std::string p = plate("PEI", "P"), q = plate("Cool", "Q");

  now = 100;
  auto r = s->PutBuildPlate(bg(), "X", q, v1::BUILD_PLATE_SIDE_SECOND);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->Before.has_value());
  EXPECT_EQ(r->From, "");

  // P on X while Q lies there: Q comes off, Before names it.
  now = 200;
  r = s->PutBuildPlate(bg(), "X", p, v1::BUILD_PLATE_SIDE_UNSPECIFIED);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Before.has_value());
  EXPECT_EQ(r->Before->id(), q);
  // Before describes the plate as it lay, so it keeps the side and the time 100 of its own put,
  // not the 200 of the call that displaced it.
  EXPECT_EQ(r->Before->side(), v1::BUILD_PLATE_SIDE_SECOND);
  // Q was made without a name for its second side, so a general name fills in.
  EXPECT_EQ(r->Before->side_name(), "second side");
  EXPECT_EQ(r->Before->since(), 100);
  EXPECT_EQ(r->From, "");
  EXPECT_EQ(s->BuildPlate(bg(), q)->printer_id(), "");
  // Coming off clears all three columns, not just the printer, so no old side or time is left for
  // the next put to inherit.
  EXPECT_EQ(rows(*s, "SELECT printer_id, side_up, put_on_at FROM build_plates WHERE id = ?", {q}),
            std::vector<std::string>{"|0|0"});

  // Again, side unspecified: nothing is written.
  now = 300;
  r = s->PutBuildPlate(bg(), "X", p, v1::BUILD_PLATE_SIDE_UNSPECIFIED);
  // From names X itself, as P already lay there. Its since still reads 200 although the clock
  // stands at 300.
  EXPECT_EQ(r->From, "X");
  EXPECT_EQ((*s->PrinterBuildPlate(bg(), "X"))->since(), 200);
  // Turned over: a new time.
  r = s->PutBuildPlate(bg(), "X", p, v1::BUILD_PLATE_SIDE_SECOND);
  EXPECT_EQ(r->From, "X");
  // P was put on with the side unspecified, and that was stored as the first side.
  EXPECT_EQ(r->Before->side(), v1::BUILD_PLATE_SIDE_FIRST);
  auto on = *s->PrinterBuildPlate(bg(), "X");
  EXPECT_EQ(on->side(), v1::BUILD_PLATE_SIDE_SECOND);
  EXPECT_EQ(on->since(), 300);

  // Moved from X to Y.
  now = 400;
  r = s->PutBuildPlate(bg(), "Y", p, v1::BUILD_PLATE_SIDE_FIRST);
  EXPECT_EQ(r->From, "X");
  // Y was bare, so nothing was displaced. X is bare now too, because the plate was moved and not
  // copied.
  EXPECT_FALSE(r->Before.has_value());
  EXPECT_FALSE(s->PrinterBuildPlate(bg(), "X")->has_value());
  EXPECT_EQ((*s->PrinterBuildPlate(bg(), "Y"))->since(), 400);

  // Taken off; taken off again from a bare printer.
  r = s->PutBuildPlate(bg(), "Y", "", v1::BUILD_PLATE_SIDE_UNSPECIFIED);
  EXPECT_EQ(r->Before->id(), p);
  // With an empty plate id no plate is being put on, so there is no printer for it to come from.
  EXPECT_EQ(r->From, "");
  r = s->PutBuildPlate(bg(), "Y", "", v1::BUILD_PLATE_SIDE_UNSPECIFIED);
  ASSERT_TRUE(r.has_value());
  // Taking a plate off a bare printer succeeds and changes nothing, so a caller need not look
  // first.
  EXPECT_FALSE(r->Before.has_value());

  // A printer never seen, a plate that does not exist.
  EXPECT_TRUE(base::is(s->PutBuildPlate(bg(), "NEVER", p, v1::BUILD_PLATE_SIDE_FIRST).error(), ErrNotFound));
  EXPECT_TRUE(base::is(s->PutBuildPlate(bg(), "X", "nope", v1::BUILD_PLATE_SIDE_FIRST).error(), ErrNotFound));
  // P came off Y above, so a plate with a printer here could only have been left by one of the two
  // failed calls.
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM build_plates WHERE printer_id != ''"), std::vector<std::string>{"0"});
}

// Shows what outlives a plate: saving keeps it on its printer, and a job keeps its own copy of the
// plate's details after the plate is changed and removed.
TEST_F(Workshop, PlatesSavedRemovedAndCopiedOntoJobs) {
  see("X");
  std::string p = plate("PEI", "P", "  Smooth ");
  ASSERT_TRUE(s->PutBuildPlate(bg(), "X", p, v1::BUILD_PLATE_SIDE_SECOND));
  auto on = *s->PrinterBuildPlate(bg(), "X");
  // The name was given with blanks around it and comes back trimmed.
  EXPECT_EQ(on->side_name(), "Smooth");
  run(*s, {"INSERT INTO jobs (id, state, name) VALUES ('j1', 3, 'x')"});
  ASSERT_TRUE(s->SetJobBuildPlate(bg(), "j1", on));
  // A job id that matches no row is no error here, unlike an unknown plate id in the calls below.
  ASSERT_TRUE(s->SetJobBuildPlate(bg(), "nojob", on));

  // This message names no printer, yet saving it must leave the plate lying on X.
  v1::BuildPlate changed;
  changed.set_id(p);
  changed.set_type("Cool");
  changed.set_name("renamed");
  ASSERT_TRUE(s->SaveBuildPlate(bg(), changed));
  EXPECT_EQ(s->BuildPlate(bg(), p)->printer_id(), "X");
  changed.set_id("nope");
  EXPECT_TRUE(base::is(s->SaveBuildPlate(bg(), changed).error(), ErrNotFound));

  auto was = s->RemoveBuildPlate(bg(), p);
  ASSERT_TRUE(was.has_value());
  // Removal returns the plate as it was just before, including the printer it lay on, and that
  // printer is left bare.
  EXPECT_EQ(was->printer_id(), "X");
  EXPECT_FALSE(s->PrinterBuildPlate(bg(), "X")->has_value());
  EXPECT_TRUE(base::is(s->RemoveBuildPlate(bg(), p).error(), ErrNotFound));
  // The job still shows PEI and P, though the plate became Cool and renamed before it went.
  // Comparing the id inside the query turns the unpredictable value into a plain 1. The single row
  // also shows that the call for nojob added none.
  EXPECT_EQ(rows(*s, "SELECT build_plate_id = ?, build_plate_type, build_plate_name, build_plate_side, "
                     "build_plate_side_name FROM jobs",
                 {p}),
            std::vector<std::string>{"1|PEI|P|2|Smooth"});
  // No plate clears all five columns of the copy.
  ASSERT_TRUE(s->SetJobBuildPlate(bg(), "j1", std::nullopt));
  EXPECT_EQ(rows(*s, "SELECT build_plate_id, build_plate_type, build_plate_name, build_plate_side, "
                     "build_plate_side_name FROM jobs"),
            std::vector<std::string>{"|||0|"});
}

// ---- Plate changers

v1::PresetSetting setting(std::string key, std::string value) {
  v1::PresetSetting ps;
  ps.set_key(std::move(key));
  ps.add_values(std::move(value));
  return ps;
}

// Builds a kind in memory only; it reaches the database when a test hands it to AddChangerKind or
// SaveChangerKind.
v1::ChangerKind kind(std::string id, std::string name, v1::ChangerSort sort, bool builtIn = false) {
  v1::ChangerKind k;
  k.set_id(std::move(id));
  k.set_name(std::move(name));
  k.set_sort(sort);
  k.set_built_in(builtIn);
  return k;
}

// Adding and saving differ: adding leaves a kind that is already there untouched, while saving
// replaces its contents except for built_in.
TEST_F(Workshop, ChangerKindsAddedOnceSavedAndListed) {
  v1::ChangerKind zeta = kind("z", "zeta", v1::CHANGER_SORT_STACK, true);
  zeta.add_models("X1C");
  *zeta.add_settings() = setting("b", "1");
  ASSERT_TRUE(s->AddChangerKind(bg(), zeta));
  ASSERT_TRUE(s->AddChangerKind(bg(), kind("a", "Alpha", v1::CHANGER_SORT_CLEARER)));
  ASSERT_TRUE(s->AddChangerKind(bg(), kind("b", "beta", v1::CHANGER_SORT_STACK)));

  v1::ChangerKind other = kind("z", "renamed", v1::CHANGER_SORT_CLEARER);
  // The id z is taken, so this succeeds without writing anything and the name stays zeta.
  ASSERT_TRUE(s->AddChangerKind(bg(), other));
  EXPECT_EQ(s->ChangerKind(bg(), "z")->name(), "zeta");

  auto list = s->ChangerKinds(bg());
  std::vector<std::string> names;
  for (const auto& k : *list) names.push_back(k.name());
  // The built-in zeta leads although it would come last by name, so the list is not sorted by name
  // alone.
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "Alpha", "beta"}));
  EXPECT_EQ((*list)[0].models_size(), 1);
  EXPECT_EQ((*list)[0].settings(0).key(), "b");
  EXPECT_TRUE((*list)[0].built_in());

  now = 2000;
  ASSERT_TRUE(s->SaveChangerKind(bg(), other));
  // The save also writes the new time into the message passed in.
  EXPECT_EQ(other.updated_at(), 2000);
  auto z = s->ChangerKind(bg(), "z");
  EXPECT_EQ(z->name(), "renamed");
  EXPECT_TRUE(z->built_in()) << "saving keeps built_in";
  // Saving replaces the models as a whole: the saved message lists none, so X1C is gone.
  EXPECT_EQ(z->models_size(), 0);
  // An empty model list is stored as the JSON text [], while empty settings are stored as empty
  // text.
  EXPECT_EQ(rows(*s, "SELECT models, settings FROM changer_kinds WHERE id = 'z'"), std::vector<std::string>{"[]|"});
  EXPECT_TRUE(base::is(s->ChangerKind(bg(), "nope").error(), ErrNotFound));

  // Puts an unclosed JSON array and unreadable settings into the row. The kind must still load,
  // only without settings, so that one damaged column does not hide it.
  run(*s, {"UPDATE changer_kinds SET models = '[\"A\", 3, \"B\"', settings = 'garbage' WHERE id = 'b'"});
  auto b = s->ChangerKind(bg(), "b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->settings_size(), 0);
}

// Follows the changers of two printers through loading, use, a change of kind and removal. X has a
// stack, which counts its plates; Y has a clearer, which does not.
TEST_F(Workshop, StacksCountDownAndClearersReadZero) {
  see("X");
  see("Y");
  v1::ChangerKind stack = kind("stack", "Stack", v1::CHANGER_SORT_STACK);
  *stack.add_settings() = setting("b", "kind-b");
  *stack.add_settings() = setting("a", "kind-a");
  ASSERT_TRUE(s->AddChangerKind(bg(), stack));
  ASSERT_TRUE(s->AddChangerKind(bg(), kind("clear", "Clearer", v1::CHANGER_SORT_CLEARER)));
  ASSERT_TRUE(s->AddChangerKind(bg(), kind("bare", "Bare", v1::CHANGER_SORT_STACK)));

  EXPECT_FALSE(s->PrinterChanger(bg(), "X")->has_value());
  // Without a changer, reading succeeds with an empty result, but using or loading plates is
  // ErrNotFound.
  EXPECT_TRUE(base::is(s->UsePlate(bg(), "X").error(), ErrNotFound));
  EXPECT_TRUE(base::is(s->LoadPlates(bg(), "X", 3).error(), ErrNotFound));

  ASSERT_TRUE(s->SetPrinterChanger(bg(), "X", "stack", {setting("b", "mine")}));
  ASSERT_TRUE(s->LoadPlates(bg(), "X", 3));
  std::vector<std::string> counts;
  // Uses four plates out of three. Each pair is plates left and plates loaded: the first falls 2,
  // 1, 0 and then stays at 0 instead of going negative, and the second stays 3.
  for (int i = 0; i < 4; i++) {
    auto u = s->UsePlate(bg(), "X");
    ASSERT_TRUE(u.has_value());
    counts.push_back(fmt::format("{}/{}", u->first, u->second));
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"2/3", "1/3", "0/3", "0/3"}));

  auto pc = *s->PrinterChanger(bg(), "X");
  ASSERT_TRUE(pc.has_value());
  // The stack has just run down to 0 and is still ready, so ready does not depend on plates being
  // left.
  EXPECT_TRUE(pc->Changer.ready());
  std::vector<std::string> eff;
  for (const auto& st : pc->Settings()) eff.push_back(st.key() + "=" + st.values(0));
  // Settings() lays the printer's own values over those of the kind: b comes from the printer, a
  // from the kind. They come out by key, though the kind was given b first.
  EXPECT_EQ(eff, (std::vector<std::string>{"a=kind-a", "b=mine"}));
  ASSERT_EQ(pc->Changer.settings_size(), 1) << "the printer's own settings only";

  // Same kind, new settings: counts stay; another kind: they start over.
  ASSERT_TRUE(s->LoadPlates(bg(), "X", 2));
  ASSERT_TRUE(s->SetPrinterChanger(bg(), "X", "stack", {}));
  EXPECT_EQ((*s->PrinterChanger(bg(), "X"))->Changer.plates_left(), 2);
  now = 5000;
  ASSERT_TRUE(s->SetPrinterChanger(bg(), "X", "bare", {}));
  auto bare = *s->PrinterChanger(bg(), "X");
  EXPECT_EQ(bare->Changer.plates_left(), 0);
  EXPECT_FALSE(bare->Changer.ready());
  // Changing the kind stamps the time of the change along with resetting the counts.
  EXPECT_EQ(rows(*s, "SELECT set_at FROM printer_changers WHERE printer_id = 'X'"), std::vector<std::string>{"5000"});

  // A clearer reads 0 whatever was loaded.
  ASSERT_TRUE(s->SetPrinterChanger(bg(), "Y", "clear", {}));
  ASSERT_TRUE(s->LoadPlates(bg(), "Y", 5));
  auto clear = *s->PrinterChanger(bg(), "Y");
  EXPECT_EQ(clear->Changer.plates_left(), 0);
  // Loading five plates succeeds, but both numbers read 0, so callers need no special case for
  // clearers before loading.
  EXPECT_EQ(clear->Changer.plates_loaded(), 0);

  // The open question comes back from loading and from taking the changer off.
  ASSERT_TRUE(s->SetPlatesAsked(bg(), "X", "n1"));
  EXPECT_TRUE((*s->PrinterChanger(bg(), "X"))->Changer.asked_to_load());
  // Loading answers the question, so it returns the id and clears it in one call; the next read
  // finds it empty.
  EXPECT_EQ(*s->LoadPlates(bg(), "X", 4), "n1");
  EXPECT_EQ((*s->PrinterChanger(bg(), "X"))->Asked, "");
  ASSERT_TRUE(s->SetPlatesAsked(bg(), "Y", "n2"));
  // A printer without a changer is passed over without an error, and the listing below does not
  // gain it.
  ASSERT_TRUE(s->SetPlatesAsked(bg(), "NOCHANGER", "n3"));
  std::vector<std::string> ofKind = *s->PrintersOfKind(bg(), "clear");
  EXPECT_EQ(ofKind, std::vector<std::string>{"Y"});
  EXPECT_EQ(*s->RemovePrinterChanger(bg(), "Y"), "n2");
  // Removing a changer that is already gone succeeds with an empty id, which reads the same as
  // having had no open question.
  EXPECT_EQ(*s->RemovePrinterChanger(bg(), "Y"), "");
  EXPECT_FALSE(s->PrinterChanger(bg(), "Y")->has_value());
}

// ---- Printers

TEST_F(Workshop, SeeingPrinters) {
  // A printer's row is made the first time it is seen and refreshed each later time. This test
  // fixes which fields a later sighting may change.
  now = 10;
  auto p = s->SeePrinter(bg(), "P1", "Office", "X1C", "agent1");
  ASSERT_TRUE(p.has_value());
  // A new printer may be controlled, but its plate does not count as clear until somebody marks it
  // so.
  EXPECT_TRUE(p->ControlAllowed);
  EXPECT_FALSE(p->PlateClear);
  EXPECT_FALSE(p->Named);
  EXPECT_FALSE(p->PlateMark || p->Broken || p->Changer || p->BuildPlate);
  EXPECT_TRUE(p->CodesAside.empty());
  EXPECT_EQ(p->FirstSeenAt, 10);

  ASSERT_TRUE(s->RenamePrinter(bg(), "P1", "Mine"));
  ASSERT_TRUE(s->RemovePrinter(bg(), "P1"));
  now = 20;
  // The agent reports another name and no model. The name a person gave wins, the empty model
  // leaves X1C in place, the agent is replaced, and the first sighting stays at 10.
  p = s->SeePrinter(bg(), "P1", "Agent's", "", "agent2");
  EXPECT_EQ(p->Name, "Mine");
  EXPECT_EQ(p->Model, "X1C");
  EXPECT_EQ(p->Agent, "agent2");
  EXPECT_EQ(p->FirstSeenAt, 10);
  EXPECT_EQ(s->Printers(bg())->size(), 1u) << "a removed printer seen again is listed";

  see("P2", "", "P1S");
  p = s->SeePrinter(bg(), "P2", "", "", "agent3");
  // Empty values from the agent never blank a field: the name stays at the id that see() used.
  EXPECT_EQ(p->Name, "P2");
  EXPECT_EQ(p->Model, "P1S");
  p = s->SeePrinter(bg(), "P2", "New name", "A1", "agent3");
  // Nobody has renamed this printer, so unlike P1 it follows the name the agent sends.
  EXPECT_EQ(p->Name, "New name");
  EXPECT_EQ(p->Model, "A1");
}

TEST_F(Workshop, ListingLeavesOutRemovedAndIgnoresCase) {
  see("1", "charlie");
  see("2", "Bravo");
  see("3", "alpha");
  see("4", "delta");
  ASSERT_TRUE(s->RemovePrinter(bg(), "4"));
  std::vector<std::string> names;
  auto list = s->Printers(bg());
  ASSERT_TRUE(list.has_value());
  for (const auto& p : *list) names.push_back(p.Name);
  // In byte order the capital would put Bravo first.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Bravo", "charlie"}));
  // Removal only hides a printer from the list; its row can still be read by id.
  EXPECT_EQ(s->Printer(bg(), "4")->Name, "delta");
  EXPECT_TRUE(base::is(s->Printer(bg(), "5").error(), ErrNotFound));

  // Every setting of a printer that does not exist is ErrNotFound.
  std::vector<std::pair<std::string, base::Status>> missing = {
      {"remove", s->RemovePrinter(bg(), "5")},
      {"rename", s->RenamePrinter(bg(), "5", "x")},
      {"control", s->SetControlAllowed(bg(), "5", false)},
      {"codes", s->SetCodesAside(bg(), "5", {})},
      {"broken", s->SetBroken(bg(), "5", true, "n", "me")},
  };
  for (const auto& [what, st] : missing) {
    // The status is tested first, because there is an error to read only when the call failed.
    EXPECT_TRUE(!st && base::is(st.error(), ErrNotFound)) << what;
  }
  // Marking a printer broken also writes an event, so the failed SetBroken above must not have
  // left one behind.
  EXPECT_TRUE(events("5").empty());
}

TEST_F(Workshop, SettingsBrokenMarksAndTheirEvents) {
  see("P");
  ASSERT_TRUE(s->SetControlAllowed(bg(), "P", false));
  ASSERT_TRUE(s->SetCodesAside(bg(), "P", {"0300-8000", "0500-4001"}));
  auto p = s->Printer(bg(), "P");
  EXPECT_FALSE(p->ControlAllowed);
  EXPECT_EQ(p->CodesAside, (std::vector<std::string>{"0300-8000", "0500-4001"}));
  ASSERT_TRUE(s->SetCodesAside(bg(), "P", {}));
  // No codes are stored as empty text, and reading that back must give no codes, not one empty
  // code.
  EXPECT_EQ(rows(*s, "SELECT codes_aside FROM printers"), std::vector<std::string>{""});
  // Reading splits at any run of blanks or tabs, so extra space in the column yields no empty
  // codes.
  run(*s, {"UPDATE printers SET codes_aside = '  a \t b  '"});
  EXPECT_EQ(s->Printer(bg(), "P")->CodesAside, (std::vector<std::string>{"a", "b"}));

  now = 100;
  ASSERT_TRUE(s->SetBroken(bg(), "P", true, "nozzle clogged", "ann"));
  p = s->Printer(bg(), "P");
  ASSERT_TRUE(p->Broken.has_value());
  EXPECT_EQ(p->Broken->note(), "nozzle clogged");
  EXPECT_EQ(p->Broken->at(), 100);
  EXPECT_EQ(p->Broken->by(), "ann");
  now = 200;
  ASSERT_TRUE(s->SetBroken(bg(), "P", false, "new nozzle", "bob"));
  // Mending a printer that is not broken still writes an event. With an empty note the text ends
  // after "marked mended", without a colon.
  ASSERT_TRUE(s->SetBroken(bg(), "P", false, "", "bob"));
  EXPECT_FALSE(s->Printer(bg(), "P")->Broken.has_value());
  EXPECT_EQ(rows(*s, "SELECT broken_note, broken_at, broken_by FROM printers"), std::vector<std::string>{"|0|"});
  EXPECT_EQ(events("P"), (std::vector<std::string>{"100|broken|marked broken: nozzle clogged|ann",
                                                   "200|mended|marked mended: new nozzle|bob",
                                                   "200|mended|marked mended|bob"}));

  // The mark and its event are one: an event that cannot be written leaves no mark.
  run(*s, {"CREATE TRIGGER no_events BEFORE INSERT ON printer_events BEGIN SELECT RAISE(ABORT, 'full'); END"});
  // The trigger is not dropped again, so no later step in this test could write an event.
  EXPECT_FALSE(s->SetBroken(bg(), "P", true, "again", "ann").has_value());
  EXPECT_FALSE(s->Printer(bg(), "P")->Broken.has_value());
}

// A plate mark sets the printer's plate state and writes an event with it.
TEST_F(Workshop, PlateMarks) {
  see("P");
  v1::PlateMark m;
  m.set_clear(true);
  m.set_by("ann");
  m.set_how("camera");
  m.set_note("looks empty");
  // The id and time given here must both be overwritten by the call, which the two checks after it
  // show.
  m.set_id("mine");
  m.set_at(1);
  now = 500;
  ASSERT_TRUE(s->MarkPlate(bg(), "P", m));
  EXPECT_NE(m.id(), "mine");
  EXPECT_EQ(m.at(), 500);
  auto p = s->Printer(bg(), "P");
  EXPECT_TRUE(p->PlateClear);
  EXPECT_EQ(p->PlateChangedAt, 500);
  ASSERT_TRUE(p->PlateMark.has_value());
  EXPECT_EQ(p->PlateMark->by(), "ann");

  // Leaves clear unset, so it marks the plate as not clear. The clock still reads 500, so time
  // alone cannot tell which of the two marks came last.
  v1::PlateMark second;
  second.set_by("server");
  ASSERT_TRUE(s->MarkPlate(bg(), "P", second));
  auto last = s->LastPlateMark(bg(), "P");
  EXPECT_EQ((*last)->id(), second.id()) << "the later of two marks in one millisecond";
  EXPECT_FALSE(s->Printer(bg(), "P")->PlateClear);
  // The text takes the brackets from how and the part after the colon from the note, and drops
  // each when it is empty.
  EXPECT_EQ(events("P"), (std::vector<std::string>{"500|plate|plate clear (camera): looks empty|ann",
                                                   "500|plate|plate not clear|server"}));

  v1::PlateMark nowhere;
  EXPECT_TRUE(base::is(s->MarkPlate(bg(), "NOPE", nowhere).error(), ErrNotFound));
  // The two good marks from above are all there is; the failed one left neither a mark nor an
  // event.
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM plate_marks"), std::vector<std::string>{"2"});
  EXPECT_TRUE(events("NOPE").empty());
  // Asking for the last mark of an unknown printer is an empty result, not an error as marking is.
  EXPECT_FALSE(s->LastPlateMark(bg(), "NOPE")->has_value());
}

// Covers paging by time and limit, the filter by kind, and the flag that says whether older events
// remain.
TEST_F(Workshop, TheEventLogPages) {
  see("P");
  now = 777;
  v1::PrinterEvent e;
  e.set_kind("state");
  e.set_text("idle");
  // No time is set on e, so the event takes the clock's 777; the events below carry their own
  // times and keep them.
  ASSERT_TRUE(s->AddPrinterEvent(bg(), e, "P"));
  EXPECT_EQ(events("P"), std::vector<std::string>{"777|state|idle|"});
  // These are added after the event at 777 but lie before it in time, so the pages must follow
  // time and not the order of adding.
  for (auto [at, kind] : {std::pair{100, "plate"}, {200, "error"}, {200, "broken"}, {300, "online"}}) {
    v1::PrinterEvent ev;
    ev.set_at(at);
    ev.set_kind(kind);
    ev.set_text(std::string(kind) + "@" + std::to_string(at));
    ASSERT_TRUE(s->AddPrinterEvent(bg(), ev, "P"));
  }
  // The log takes events for a printer never seen. This one must not turn up in the pages of P.
  ASSERT_TRUE(s->AddPrinterEvent(bg(), e, "OTHER"));

  auto texts = [](const std::vector<v1::PrinterEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& ev : evs) out.push_back(ev.text());
    return out;
  };
  struct Case {
    std::string name;
    // An exclusive upper bound in time; 0 or less sets no bound.
    int64_t before;
    int limit;
    std::vector<std::string> kinds;
    std::vector<std::string> want;
    bool more;
  };
  std::vector<Case> cases = {
      {"newest", 0, 1, {}, {"idle"}, true},
      {"all", -5, 10, {}, {"idle", "online@300", "broken@200", "error@200", "plate@100"}, false},
      {"exactly the limit", 0, 5, {}, {"idle", "online@300", "broken@200", "error@200", "plate@100"}, false},
      {"before excludes its own time", 300, 2, {}, {"broken@200", "error@200"}, true},
      {"kinds", 0, 10, {"plate", "broken"}, {"broken@200", "plate@100"}, false},
      {"a kind that looks like SQL", 0, 10, {"x' OR '1'='1"}, {}, false},
      {"a limit below 1 counts as 1", 0, 0, {}, {"idle"}, true},
      {"a negative limit too", 0, -3, {}, {"idle"}, true},
  };
  for (const auto& c : cases) {
    // The full order is idle at 777, online at 300, broken and error at 200, plate at 100; of the
    // two at 200, the one added later comes first. So before 300 with limit 2 gives broken and
    // error, and plate remains, which makes the flag true.
    auto r = s->PrinterEvents(bg(), "P", c.before, c.limit, c.kinds);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(texts(r->first), c.want) << c.name;
    EXPECT_EQ(r->second, c.more) << c.name;
  }
}

// A listed printer brings its changer and build plate along, so a caller needs no further reads
// for them.
TEST_F(Workshop, PrintersCarryTheirPlateChangerAndBuildPlate) {
  see("P");
  ASSERT_TRUE(s->AddChangerKind(bg(), kind("stack", "Stack", v1::CHANGER_SORT_STACK)));
  ASSERT_TRUE(s->SetPrinterChanger(bg(), "P", "stack", {setting("k", "v")}));
  std::string p = plate("PEI", "Smooth");
  ASSERT_TRUE(s->PutBuildPlate(bg(), "P", p, v1::BUILD_PLATE_SIDE_FIRST));
  auto list = s->Printers(bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE((*list)[0].Changer.has_value());
  EXPECT_EQ((*list)[0].Changer->name(), "Stack");
  ASSERT_TRUE((*list)[0].BuildPlate.has_value());
  EXPECT_EQ((*list)[0].BuildPlate->side_name(), "first side");

  // A changer whose kind row is gone fails the whole list.
  run(*s, {"PRAGMA foreign_keys = OFF", "DELETE FROM changer_kinds", "PRAGMA foreign_keys = ON"});
  // The list reports the error instead of showing the printer as if it had no changer.
  EXPECT_TRUE(base::is(s->Printers(bg()).error(), ErrNotFound));
}

}  // namespace
}  // namespace tarvo::store
