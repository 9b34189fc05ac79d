// Plate room of beds, the engine's plate, and the brim that material defaults give.
#include "internal/server/room/room.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/mesh/mesh.h"
#include "internal/server/room/materials.h"
#include "internal/server/slicerfixture_test.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using testing::Running;

v1::Target modelTarget(const char* m) {
  v1::Target t;
  t.set_model(m);
  return t;
}

// A changer of the built-in custom kind (no settings of its own) with these corners.
v1::Printer withChanger(v1::Printer p, std::vector<std::string> corners) {
  p.mutable_plate_changer()->set_kind_id("custom");
  auto* set = p.mutable_plate_changer()->add_settings();
  // One setting value per corner, the form Room::keepOut hands on to boxesOf.
  set->set_key("bed_exclude_area");
  for (auto& c : corners) set->add_values(std::move(c));
  return p;
}

// Every test gets a fresh server from this fixture. The expectations below rely on readyToSlice
// leaving it with a catalogue and with A1 mini and X1C printers.
struct PlateRoom : ::testing::Test {
  Running r;
  void SetUp() override { testing::readyToSlice(*r.srv); }
};

TEST_F(PlateRoom, OneModelAnyPrinterAndThePlateOfABed) {
  auto x1c = r.srv->room().room(modelTarget("X1C"), "");
  EXPECT_EQ(x1c.W, 256);
  EXPECT_EQ(x1c.H, 256);
  EXPECT_FALSE(x1c.Several);
  ASSERT_EQ(x1c.KeepOut.size(), 1u);
  // No changer has corners here, so the box comes from the model's own exclude area in the
  // catalogue.
  EXPECT_EQ(x1c.KeepOut[0], (engine::Box{0, 0, 18, 28}));

  v1::Target any;
  any.set_any(true);
  auto both = r.srv->room().room(any, "");  // A1 mini and X1C printers
  EXPECT_EQ(both.W, 180);
  EXPECT_EQ(both.H, 180);
  EXPECT_TRUE(both.Several);
  // The X1C's box is carried into the shared room, and the A1 mini adds no other.
  EXPECT_EQ(both.KeepOut.size(), 1u);

  v1::Bed bed;
  *bed.mutable_target() = any;
  // The bed has no settings and so names no model. bedPlate then works from the target alone and
  // lists both models.
  auto plate = r.srv->room().bedPlate(bed);
  EXPECT_EQ(plate.width(), 180);
  ASSERT_EQ(plate.models_size(), 2);
  EXPECT_EQ(plate.models(0), "A1 mini");
  EXPECT_EQ(plate.models(1), "X1C");
  EXPECT_EQ(plate.height(), 180);  // the smaller of 180 and 250
  EXPECT_EQ(plate.keep_out_size(), 1);

  // A model the catalogue does not know: 256 mm square, nothing kept out, no height.
  v1::Bed odd;
  *odd.mutable_target() = modelTarget("Q9");
  // The name is set in the settings too, so bedPlate takes the path of one named model and finds
  // no catalogue facts for it.
  odd.mutable_settings()->set_model("Q9");
  auto p = r.srv->room().bedPlate(odd);
  EXPECT_EQ(p.width(), 256);
  EXPECT_EQ(p.keep_out_size(), 0);
  EXPECT_EQ(p.height(), 0);
}

TEST_F(PlateRoom, PlateChangersThatAgreeKeepOutTheirOwnAreas) {
  // Puts the two X1C printers back with new corners on each call, so no case sees the areas of the
  // one before.
  auto both = [&](std::vector<std::string> a, std::vector<std::string> b) {
    r.srv->replacePrinter(withChanger(testing::livePrinter("p-x1c-a", "Ada", "X1C", "0.4"), std::move(a)));
    r.srv->replacePrinter(withChanger(testing::livePrinter("p-x1c-b", "Bea", "X1C", "0.6"), std::move(b)));
    return r.srv->room().room(modelTarget("X1C"), "X1C").KeepOut;
  };
  const std::vector<std::string> rect = {"0x0", "20x0", "20x5", "0x5"};
  EXPECT_EQ(both(rect, rect), (std::vector<engine::Box>{{0, 0, 20, 5}}));
  // They disagree: the model's own exclude area.
  EXPECT_EQ(both(rect, {"0x0", "9x0", "9x9", "0x9"}), (std::vector<engine::Box>{{0, 0, 18, 28}}));

  // Both printers get the same corners in each case, so they agree and boxesOf decides the result.
  // For the five corners x runs from 0 to 40 and y from 5 to 30, hence one box. The unreadable
  // corner gives no box at all, not the model's 18 by 28 one, because roomOf falls back only when
  // no corners were given.
  struct Case {
    const char* name;
    std::vector<std::string> corners;
    std::vector<engine::Box> want;
  } cases[] = {
      {"eight corners: two rectangles", {"0x0", "10x0", "10x10", "0x10", "50x50", "60x50", "60x60", "50x60"},
       {{0, 0, 10, 10}, {50, 50, 60, 60}}},
      {"three corners: their bounding box", {"0x0", "30x5", "10x40"}, {{0, 0, 30, 40}}},
      {"five corners: one polygon", {"5x5", "30x5", "40x20", "20x30", "0x15"}, {{0, 5, 40, 30}}},
      {"a corner that does not read: nothing", {"0x0", "wide", "10x10", "0x10"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(both(c.corners, c.corners), c.want) << c.name;
}

TEST_F(PlateRoom, TheEnginePlateOfABed) {
  v1::Bed bed;
  bed.set_id("b1");
  bed.set_state(v1::BED_STATE_HELD);
  *bed.mutable_target() = modelTarget("X1C");
  bed.mutable_settings()->set_model("X1C");
  bed.mutable_settings()->set_color("#FF0000");
  // One item with a placement and a rotation and one with neither, to show that absence survives
  // the conversion.
  auto* placed = bed.add_items();
  placed->set_id("i1");
  placed->set_revision_id("r1");
  placed->mutable_placement()->set_x(10);
  // The y coordinate is never set and so reads as 0, which gives the expected place of 10, 0 and
  // 90 degrees.
  placed->mutable_placement()->set_yaw_degrees(90);
  // This is the identity rotation. It turns nothing, yet it must arrive as a rotation that is
  // present.
  placed->mutable_rotation()->set_w(1);
  auto* loose = bed.add_items();
  loose->set_id("i2");
  auto e = r.srv->room().enginePlate(bed);
  EXPECT_EQ(e.ID, "b1");
  EXPECT_TRUE(e.Held);
  // The raw field keeps the 0 of a bed that chose no gap, while gap() answers with the default of
  // 3.
  EXPECT_EQ(e.Gap, 0);
  EXPECT_EQ(e.gap(), 3);
  EXPECT_EQ(e.Color, "#FF0000");
  EXPECT_EQ(e.Room.W, 256);
  ASSERT_EQ(e.Items.size(), 2u);
  EXPECT_EQ(e.Items[0]->Mesh, "r1");
  ASSERT_TRUE(e.Items[0]->Place);
  EXPECT_EQ(*e.Items[0]->Place, (engine::Place{10, 0, 90}));
  EXPECT_TRUE(e.Items[0]->Rotation);
  EXPECT_FALSE(e.Items[1]->Place);
  EXPECT_FALSE(e.Items[1]->Rotation);
  // Held follows the held state alone; a queued bed is not held for the engine.
  bed.set_state(v1::BED_STATE_QUEUED);
  EXPECT_FALSE(r.srv->room().enginePlate(bed).Held);
}

// The tower, its refusal and the fill, on an engine of 40 mm cubes by revision.
TEST_F(PlateRoom, TheTowerOfATwoColourBedAndTheFill) {
  // The mesh source ignores the revision id and hands out the same cube, so no library or stored
  // file is needed.
  engine::Engine e([](const std::string&) -> base::Result<mesh::Mesh> { return mesh::Box({0, 0, 0}, {40, 40, 40}); });
  v1::Bed bed;
  bed.set_id("b");
  *bed.mutable_target() = modelTarget("A1 mini");
  bed.mutable_settings()->set_model("A1 mini");
  bed.mutable_settings()->set_color("#FF0000");
  auto place = [&](const char* id, double x, double y, const char* color) {
    auto* it = bed.add_items();
    it->set_id(id);
    // Given with its extension on purpose: the refusal expected below says "right", not
    // "right.stl".
    it->set_name(std::string(id) + ".stl");
    it->set_revision_id("r");
    it->set_color(color);
    it->mutable_placement()->set_x(x);
    it->mutable_placement()->set_y(y);
  };
  // With no colour of its own this part prints in the bed's red, so the bed has one colour until
  // the blue part joins it.
  place("left", 10, 10, "");
  EXPECT_FALSE(r.srv->room().towerOf(e, bed));  // one colour: no tower
  EXPECT_TRUE(r.srv->room().towerClear(e, bed, std::nullopt));

  place("right", 60, 10, "#0000FF");
  auto tower = r.srv->room().towerOf(e, bed);
  ASSERT_TRUE(tower);
  EXPECT_GT(tower->x1(), tower->x0());
  // The box comes straight from towerOf for the same bed, so the two engine calls have to agree
  // with each other.
  EXPECT_TRUE(r.srv->room().towerClear(e, bed, tower));  // the tower goes where no part stands

  // A part moved onto the tower's box: refused with the engine's sentence.
  auto* right = bed.mutable_items(1)->mutable_placement();
  // Only the part moves. The tower box is the one found earlier, as when a bed is changed after
  // its tower was placed.
  right->set_x(tower->x0());
  right->set_y(tower->y0());
  auto st = r.srv->room().towerClear(e, bed, tower);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), base::Code::FailedPrecondition);
  EXPECT_EQ(st.error().text(),
            "right stands where the prime tower goes (a bed in 2 colors wipes on one): arrange the bed, or move it "
            "off the corner");

  *bed.mutable_plate() = r.srv->room().bedPlate(bed);
  // bedPlate leaves the prime tower unset, so measure passes no box to the engine here.
  r.srv->room().measure(e, bed);
  // Two cubes of 40 by 40 cover 3200 of the 32400 square millimetres of a 180 mm plate, about
  // 0.099. The tolerance leaves room for an estimate that is not exact.
  EXPECT_NEAR(bed.fill(), 2 * 40.0 * 40 / (180 * 180), 0.011);
  v1::Bed bare = bed;
  bare.clear_plate();
  // A value the engine did not produce, so that any write by measure would show.
  bare.set_fill(0.5);
  r.srv->room().measure(e, bare);
  EXPECT_EQ(bare.fill(), 0.5);  // no plate: left as it was
}

TEST_F(PlateRoom, TheBrimOfMaterialsAndTheRoomItTakes) {
  // Leaving brim out keeps the field absent, which lets the material decide; passing false makes
  // it the bed's own choice.
  auto of = [&](const char* filament, std::optional<bool> brim = std::nullopt, bool any = false) {
    v1::SliceSettings s;
    s.set_filament(filament);
    if (brim) s.set_brim(*brim);
    s.set_any_filament(any);
    return r.srv->room().printsWith(&s);
  };
  EXPECT_EQ(of("Bambu PETG HF @BBL X1C").brim_from_mm(), 0);  // PETG: round every part
  EXPECT_TRUE(of("Bambu PETG HF @BBL X1C").brim());
  EXPECT_EQ(of("Bambu PLA Basic @BBL X1C").brim_from_mm(), 150);
  EXPECT_FALSE(of("Bambu PLA Basic @BBL X1C", false).brim());  // the bed's own choice wins
  v1::SliceSettings anyf;
  // No filament is set, so the brim can only come from the any-filament branch. That branch names
  // no material either, hence the empty name expected below.
  anyf.set_any_filament(true);
  auto d = r.srv->room().bedDefaults(&anyf);
  EXPECT_TRUE(d.brim());
  EXPECT_EQ(d.brim_from_mm(), 150);
  EXPECT_EQ(d.material(), "");

  // Only x is set, so the longest side is the given size. Without a size the item has no mesh at
  // all, which brimRoom must not take for a small part.
  auto item = [](std::optional<double> size) {
    v1::BedItem it;
    if (size) it.mutable_mesh()->set_x(*size);
    return it;
  };
  // The limit is exclusive: 100 and 20 are both under 150 and need no room, while a part of
  // exactly 150 does. The expected 5 is the width used when no override is given or when it does
  // not read as a number, and "8" replaces it.
  struct Case {
    const char* name;
    std::optional<bool> brim;
    double from;
    std::string width;
    std::vector<std::optional<double>> parts;
    double want;
  } cases[] = {
      {"no brim", std::nullopt, 0, "", {100}, 0},
      {"brim off", false, 0, "", {100}, 0},
      {"every part too small", true, 150, "", {100, 20}, 0},
      {"a part without mesh facts", true, 150, "", {100, std::nullopt}, 5},
      {"a long part", true, 150, "", {100, 150}, 5},
      {"its own width", true, 0, "8", {10}, 8},
      {"a width that does not read", true, 0, "wide", {10}, 5},
  };
  for (const auto& c : cases) {
    v1::SliceSettings s;
    if (c.brim) s.set_brim(*c.brim);
    s.set_brim_from_mm(c.from);
    if (!c.width.empty()) (*s.mutable_overrides())["brim_width"] = c.width;
    google::protobuf::RepeatedPtrField<v1::BedItem> items;
    for (auto p : c.parts) *items.Add() = item(p);
    EXPECT_EQ(brimRoom(&s, items), c.want) << c.name;
  }
}

// A queued bed whose slice was made with other brim defaults is sliced again when
// the defaults change; one whose own brim choice stands is not.
TEST_F(PlateRoom, ChangedDefaultsSliceAgainTheQueuedBedsTheyChange) {
  auto bg = base::Context::background();
  // Written straight into the tables in order of reference: the entry names the folder and the
  // revision names the entry. The beds below need both ids, but no file behind them.
  for (const char* q : {"INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)",
                        "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                        "VALUES ('e-clip', 'lib', 'clip', 'clip', 1, 0, 0)",
                        "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                        "VALUES ('r-clip', 'e-clip', 1, 'abc', 1, 0, 2)"}) {
    ASSERT_TRUE(r.st().db().exec(bg, q));
  }
  // Builds a queued bed with a ready slice, the state followDefaults looks at. The brim argument
  // decides whether the bed follows its material or has its own choice.
  auto queued = [&](const std::string& name, std::optional<bool> brim) {
    store::NewBed nb;
    nb.Name = name;
    v1::SliceSettings st;
    st.set_model("X1C");
    st.set_filament("Bambu PLA Basic @BBL X1C");
    if (brim) st.set_brim(*brim);
    nb.Settings = st;
    store::NewBedItem it;
    it.EntryID = "e-clip";
    it.RevisionID = "r-clip";
    nb.Items.push_back(it);
    auto id = r.st().CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    // The bed stores the settings as given, while the slice stores them with the brim filled in.
    // Keeping the two apart lets defaultsKept notice a later change of the defaults.
    v1::Slice sl;
    sl.set_id("s-" + name);
    sl.set_bed_id(*id);
    sl.set_state(v1::SLICE_STATE_READY);
    *sl.mutable_settings() = r.srv->room().printsWith(&st);  // sliced with the defaults of today
    EXPECT_TRUE(r.st().CreateSlice(bg, sl, {}, {}));
    EXPECT_TRUE(r.st().SetBedSlice(bg, *id, sl.id(), 1));
    // A stale bed would make defaultsKept answer true at once, and followDefaults would then pass
    // it over without comparing anything.
    EXPECT_TRUE(r.st().db().exec(bg, "UPDATE beds SET stale = 0 WHERE id = ?", {*id}));
    EXPECT_TRUE(r.st().Enqueue(bg, {*id, name, 1, false, false, std::nullopt}));
    return *id;
  };
  // Sliced with the built-in PLA brim from 150 mm, while the next bed switches its brim off
  // itself.
  auto follows = queued("follows", std::nullopt);
  auto own = queued("own", false);
  auto bed = r.st().Bed(bg, follows);
  ASSERT_TRUE(bed);
  ASSERT_EQ(bed->state(), v1::BED_STATE_QUEUED);
  ASSERT_FALSE(bed->stale());
  EXPECT_TRUE(r.srv->room().defaultsKept(bg, *bed));

  // The same brim as before for PLA: nothing to slice again.
  auto same = r.call("POST", "/tarvo.v1.SettingsService/SetMaterialDefaults", r.app,
                     R"({"defaults":[{"material":"PLA","brim":true,"brimFromMm":150},{"material":"PETG","brim":true}]})");
  ASSERT_EQ(same.status, 200) << same.body;
  // A count of 0 is left out of the JSON answer, so the missing field is what says that no bed was
  // marked.
  EXPECT_FALSE(nlohmann::json::parse(same.body).contains("resliced")) << same.body;
  auto changed = r.call("POST", "/tarvo.v1.SettingsService/SetMaterialDefaults", r.app,
                        R"({"defaults":[{"material":"PLA","brim":true,"brimFromMm":100}]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto got = nlohmann::json::parse(changed.body);
  // The first bed's slice has 150 where 100 now applies, so it is marked. The second has its own
  // false in both the slice and the bed and still matches.
  EXPECT_EQ(got["resliced"], 1) << changed.body;
  // Every material of the filament table is listed; one left out has no brim.
  bool petg = false;
  // False is left out of the JSON as well, so no brim shows as a missing field. PETG was in the
  // table saved just before, so this also shows that a save replaces the table whole.
  for (const auto& d : got["materialDefaults"]) petg |= d["material"] == "PETG" && !d.contains("brim");
  EXPECT_TRUE(petg) << changed.body;
  EXPECT_TRUE(r.st().Bed(bg, follows)->stale());
  EXPECT_FALSE(r.st().Bed(bg, own)->stale());
}

// The slicing pass asks the server's engine for the tower: a two-colour bed is sliced
// with its tower, and one whose parts fill every corner is refused with the engine's words.
TEST(RoomSlicing, TheTowerGoesIntoTheSliceOrRefusesIt) {
  using namespace std::chrono_literals;
  // The store reads its time from this clock, so the test moves time forward by hand and does not
  // wait.
  base::FakeClock clock{1'700'000'000'000};
  Running r{nullptr, [&](Config& c) {
              c.Store->SetClock(clock);
            }};
  testing::readyToSlice(*r.srv);
  auto bg = base::Context::background();
  std::string stl;
  // Builds the STL file in memory. Its hash has to be taken from these same bytes, since the
  // upload below is addressed by it.
  ASSERT_TRUE(mesh::WriteBinary(mesh::Box({0, 0, 0}, {40, 40, 40}), [&](std::string_view b) {
    stl.append(b);
    return base::ok();
  }));
  std::string sha = base::sha256Hex(stl);
  ASSERT_EQ(r.call("PUT", "/blobs/" + sha, r.app, stl).status, 201);
  // The blob was stored first; this call then refers to it by hash and size and gives the entry
  // and revision that the beds use.
  auto added = r.st().AddUpload(bg, "cube.stl", sha, static_cast<int64_t>(stl.size()), "", "");
  ASSERT_TRUE(added) << added.error().text();
  auto bed = [&](std::vector<std::pair<double, double>> at) {
    store::NewBed nb;
    v1::SliceSettings st;
    st.set_model("A1 mini");
    st.set_process("0.20mm Standard @BBL A1M");
    st.set_filament("Bambu PLA Basic @BBL A1M");
    nb.Settings = st;
    nb.Target = modelTarget("A1 mini");
    for (size_t i = 0; i < at.size(); i++) {
      store::NewBedItem it;
      it.EntryID = added->Entry.id();
      it.RevisionID = added->Revision.id();
      v1::Placement p;
      p.set_x(at[i].first);
      p.set_y(at[i].second);
      it.Placement = p;
      // The first part is red and the others blue, so each bed with two or more parts has two
      // colours and needs a tower.
      it.Color = i == 0 ? "#FF0000" : "#0000FF";
      nb.Items.push_back(it);
    }
    auto id = r.st().CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  };
  // The first bed leaves corners free for the tower. The second puts 40 mm cubes at 5 and 135 on a
  // 180 mm plate, which takes all four.
  auto two = bed({{10, 10}, {60, 10}});
  auto corners = bed({{5, 5}, {135, 5}, {5, 135}, {135, 135}});
  clock.advance(2s);
  // Runs the slicing pass directly, so its result is in the store when the call returns.
  r.srv->slices().sliceBeds(bg);

  auto slice = [&](const std::string& id) {
    auto b = r.st().Bed(bg, id);
    EXPECT_TRUE(b && !b->slice_id().empty());
    // Reads through the bed's slice id, which also shows that the pass tied the slice to its bed,
    // even when slicing was refused.
    return *r.st().Slice(bg, b->slice_id());
  };
  auto ok = slice(two);
  // Asks only that the slice has not failed, because the point here is the tower and not how far
  // the slicing got.
  EXPECT_NE(ok.state(), v1::SLICE_STATE_FAILED) << ok.error();
  ASSERT_TRUE(ok.settings().has_prime_tower());
  // The far side of the tower lies 3 mm inside the edge of the 180 mm plate.
  EXPECT_EQ(ok.settings().prime_tower().x1(), 177);
  auto refused = slice(corners);
  // The refusal is recorded on the slice with its sentence, so one bed that cannot be sliced does
  // not keep the other from its tower.
  EXPECT_EQ(refused.state(), v1::SLICE_STATE_FAILED);
  EXPECT_EQ(refused.error(),
            "cube stands where the prime tower goes (a bed in 2 colors wipes on one): arrange the bed, or move it off "
            "the corner");
}

}  // namespace
}  // namespace tarvo::server
