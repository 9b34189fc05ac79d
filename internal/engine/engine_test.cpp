/*
 * Exercises the layout engine end to end: an in-memory Library serves meshes by id, an Engine
 * reads them through its source, and sets of beds go through Put, Arrange, Move, Orient and Check.
 * Expectations come from worked positions and cell counts, from exact refusal texts, or from
 * expectSound, which lets the engine's own Check judge a layout. The library's read counter shows
 * what the engine caches and what it computes again. Several layout tests also draw their beds as
 * PNG files through picture, which compares nothing. The last test covers the JSON form of sets
 * and check results.
 */
#include "internal/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <numbers>
#include <thread>

#include "internal/engine/json.h"
#include "internal/mesh/lying.h"
#include "internal/mesh/shapes_test.h"
#include "internal/testkit/testkit.h"

namespace tarvo::engine {
namespace {

using mesh::Mesh;
using mesh::Vec3;
namespace parts = mesh::testparts;

// The meshes of a test by id; counts reads and can be made to fail.
struct Library {
  // Not locked, although the source may be called from several threads: change it only while no
  // engine call is running.
  std::map<std::string, Mesh> meshes;
  // Atomic because the engine calls the source from its callers' threads, several at once in some
  // tests.
  std::atomic<int> reads{0};
  std::atomic<bool> down{false};

  // The returned function keeps a pointer to this Library, so the Library has to outlive each
  // Engine made from it. Meshes are looked up at the time of the call, which lets a test add one
  // after the engine exists.
  Meshes source() {
    return [this](const std::string& id) -> base::Result<Mesh> {
      // Counted before anything can fail, so a failed read counts as well.
      reads++;
      if (down) return base::fail("store: offline");
      auto it = meshes.find(id);
      if (it == meshes.end()) return base::failf("store: no mesh {}", id);
      return it->second;
    };
  }
};

Mesh cube(double s) { return mesh::Box({0, 0, 0}, {s, s, s}); }

// Gap and Brim stay 0, so the bed works with a gap of 3 mm and a margin of 1.5 mm unless the test
// sets them. There is no height limit and no keep-out area.
std::shared_ptr<Bed> bedOf(std::string id, double w, double h) {
  auto b = std::make_shared<Bed>();
  b->ID = std::move(id);
  b->Room.W = w;
  b->Room.H = h;
  return b;
}

// Leaves Place unset, which is what makes Put lay the item out. Without a name the item is called
// by its id, so refusals and problems then quote the id.
Item item(std::string id, std::string meshID, std::string name = "", std::string part = "") {
  Item it;
  it.ID = std::move(id);
  it.Mesh = std::move(meshID);
  it.Name = name.empty() ? it.ID : std::move(name);
  it.Part = std::move(part);
  return it;
}

// Every placed item of every bed: no problem, all on the plate.
void expectSound(Engine& e, const Set& set) {
  auto checked = e.Check(set.Beds);
  // A fatal failure here ends this helper alone; the calling test goes on with its next statement.
  ASSERT_TRUE(checked) << checked.error().text();
  for (const auto& [id, why] : checked->Problems) ADD_FAILURE() << id << " " << why;
  for (const auto& b : set.Beds) {
    for (const auto& it : b->Items) EXPECT_TRUE(it->Place.has_value()) << it->ID;
  }
}

// Draws each bed of a layout for a person to look at.
void picture(Library& lib, const Set& set, const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(TARVO_BINARY_DIR) / "pictures" / "layout";
  std::filesystem::create_directories(dir);
  // An engine of its own, so that drawing does not fill the caches of the engine under test. Its
  // reads still add to lib.reads, so a test that compares that counter must do so before it draws.
  Engine e(lib.source());
  auto checked = e.Check(set.Beds);
  for (size_t b = 0; b < set.Beds.size(); b++) {
    const Bed& bed = *set.Beds[b];
    std::vector<Mesh> placed, marked;
    std::vector<mesh::Color> colors;
    for (const auto& it : bed.Items) {
      if (!it->Place) continue;
      Mesh m = lib.meshes.at(it->Mesh).PlacedAt(it->Rotation.value_or(mesh::Quat{}).Normalized(), it->Place->Yaw,
                                                it->Place->X, it->Place->Y);
      bool bad = checked && checked->Problems.contains(it->ID);
      (bad ? marked : placed).push_back(m);
      // Colours are matched to placed by position, and marked parts take none. Pushing a colour
      // for a bad part would shift the colours of all parts after it.
      if (!bad) colors.push_back(mesh::ParseColor(it->Color.empty() ? "#3080d0" : it->Color));
    }
    // Keep-out areas and the prime tower are drawn as grey slabs 0.5 mm high. They join placed
    // after the parts, each with its own colour, which keeps the two lists equally long.
    std::vector<Box> flat = bed.Room.KeepOut;
    if (checked && checked->Towers.contains(bed.ID)) flat.push_back(checked->Towers.at(bed.ID));
    for (const Box& k : flat) {
      placed.push_back(mesh::Box({k.X0, k.Y0, 0}, {k.X1, k.Y1, 0.5}));
      colors.push_back(mesh::ParseColor("#909090"));
    }
    auto png = mesh::RenderPNG(placed, 768, {}, colors, marked, bed.Room.W, bed.Room.H, 0);
    ASSERT_TRUE(png) << png.error().text();
    testkit::writeFile(dir / fmt::format("{}-{}.png", name, b), *png);
  }
}

TEST(EngineLying, CachedPerMeshAndRotation) {
  Library lib;
  lib.meshes["cube"] = cube(10);
  Engine e(lib.source());
  // A quaternion of W = 2 normalises to no turn. It must meet the same cache entry as an item
  // without a rotation and one whose rotation is all zeros, hence the comparison of pointers and
  // the single read.
  auto a = e.lying("cube", mesh::Quat{0, 0, 0, 2}.Normalized());
  auto b = e.lieOf(item("x", "cube"));
  Item zero = item("y", "cube");
  zero.Rotation = mesh::Quat{0, 0, 0, 0};
  auto c = e.lieOf(zero);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());
  EXPECT_EQ(lib.reads, 1);
  EXPECT_NEAR((*a)->height, 10, 1e-12);
  EXPECT_EQ((*a)->footprint(0), (std::pair<double, double>{10, 10}));
  auto [w, d] = (*a)->footprint(45);
  // At 45° a 10 mm square spans 10·cos 45° + 10·sin 45° = 14.14 mm along both axes.
  EXPECT_NEAR(w, 10 * std::numbers::sqrt2, 1e-9);
  EXPECT_NEAR(d, 10 * std::numbers::sqrt2, 1e-9);

  // Many callers at once: one read.
  lib.meshes["other"] = cube(5);
  std::vector<std::future<base::Result<Lie>>> fs;
  for (int i = 0; i < 8; i++) fs.push_back(std::async(std::launch::async, [&] { return e.lying("other", {}); }));
  for (auto& f : fs) EXPECT_TRUE(f.get());
  EXPECT_EQ(lib.reads, 2);
}

// An error must not stay in the cache: the same item that failed while the store was down is
// computed once it is back.
TEST(EngineLying, FailedReadsAreNotCached) {
  Library lib;
  lib.meshes["cube"] = cube(10);
  lib.down = true;
  Engine e(lib.source());
  auto bad = e.lieOf(item("x", "cube"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "read the part's mesh: store: offline");
  lib.down = false;
  EXPECT_TRUE(e.lieOf(item("x", "cube")));
}

// The source throws on its first call instead of answering with an error. The engine has to turn
// the exception into an error and clear its record of work in progress, or the second call would
// find the key still taken.
TEST(EngineLying, AFailedComputationReleasesItsWaiters) {
  std::atomic<int> calls{0};
  Engine e([&](const std::string&) -> base::Result<Mesh> {
    if (calls++ == 0) throw std::bad_alloc();
    return cube(10);
  });
  auto first = e.lying("m", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "engine: not enough memory to turn the part of mesh m");
  // The key is not left in the works: the next caller computes it.
  EXPECT_TRUE(e.lying("m", {}));
}

TEST(EngineLying, CacheIsEmptiedWholeWhenFull) {
  Library lib;
  lib.meshes["tri"] = Mesh{{mesh::Triangle{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  Engine e(lib.source());
  // A turn about Z by 2·i·10⁻⁴ radians. For i from 1 to 8192 the half angle stays below 0.82, so
  // the quaternions all differ, and none is the unturned one, which is kept for the entry that
  // overflows the cache.
  auto turn = [](int i) { return mesh::Quat{0, 0, std::sin(i * 1e-4), std::cos(i * 1e-4)}; };
  // Stores maxLies + 1 = 8192 entries, the most the cache holds. Turn 1, the oldest, is then still
  // answered without a read.
  for (int i = 1; i <= int(Engine::maxLies) + 1; i++) ASSERT_TRUE(e.lying("tri", turn(i)));
  int before = lib.reads;
  ASSERT_TRUE(e.lying("tri", turn(1)));
  EXPECT_EQ(lib.reads, before);
  // The 8193rd entry empties the cache before it is stored.
  ASSERT_TRUE(e.lying("tri", {}));
  ASSERT_TRUE(e.lying("tri", {}));
  EXPECT_EQ(lib.reads, before + 1);
  // Turn 1 went with the rest when the cache was emptied, so it costs a second read after the one
  // for the unturned part.
  ASSERT_TRUE(e.lying("tri", turn(1)));
  EXPECT_EQ(lib.reads, before + 2);
}

// Yaws are brought into the range above -180 up to and including 180: -180 becomes 180, 540 - 360
// = 180 and -190 + 360 = 170.
TEST(EngineLying, YawsAndTallParts) {
  EXPECT_EQ(normalYaw(180), 180);
  EXPECT_EQ(normalYaw(-180), 180);
  EXPECT_EQ(normalYaw(540), 180);
  EXPECT_EQ(normalYaw(-190), 170);
  struct Case {
    double height, room, edge;
  };
  // Against the narrower side of the 20 × 25 mm hull the heights are 5, 2.95 and 1.95 times as
  // large. The first gets extra room around it and at the plate's edge, the other two get none.
  for (Case c : {Case{100, 10, 25}, Case{59, 0, 0}, Case{39, 0, 0}}) {
    lying l;
    l.height = c.height;
    l.hull = {{0, 0}, {20, 0}, {20, 25}, {0, 25}};
    EXPECT_EQ(tallRoom(l), c.room) << c.height;
    EXPECT_EQ(tallEdge(l), c.edge) << c.height;
  }
}

TEST(EngineLying, RefusesWhatCannotBeRasterised) {
  Library lib;
  lib.meshes["microns"] = cube(20000);
  Engine e(lib.source());
  auto got = e.lieOf(item("x", "microns"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "mesh: the part is 20000 mm across, more than 2000 mm: check the file's unit");
  Set set;
  set.Beds.push_back(bedOf("b", 1e9, 256));
  auto laid = e.Put(set, "b", {item("x", "microns")});
  ASSERT_FALSE(laid);
  // A plain error and not a Refused, which is the kind whose text is meant to be shown to the
  // person as it is.
  EXPECT_FALSE(IsRefused(laid.error()));
  set.Beds[0]->Room.W = 256;
  set.Beds[0]->Gap = 1e12;
  EXPECT_FALSE(e.Put(set, "b", {item("x", "microns")}));
}

// A library of generated parts.
void workshop(Library& lib) {
  lib.meshes["cube20"] = cube(20);
  lib.meshes["box"] = mesh::Box({0, 0, 0}, {60, 25, 12});
  lib.meshes["cylinder"] = parts::cylinder(15, 30, 48);
  lib.meshes["bracket"] = parts::lBracket(40, 20, 4);
  lib.meshes["torus"] = parts::torus(30, 8, 48, 16);
  lib.meshes["plate"] = mesh::Box({0, 0, 0}, {120, 80, 1.2});
  lib.meshes["tall"] = parts::cylinder(6, 120, 32);
  // Longer than the 362 mm diagonal of a 256 mm plate, so no yaw makes it fit there.
  lib.meshes["huge"] = mesh::Box({0, 0, 0}, {400, 40, 10});
}

TEST(Layout, GeneratedPartsOnOnePlate) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Set set;
  set.Beds.push_back(bedOf("b", 256, 256));
  // A keep-out area in the origin corner, which the layout has to work around and expectSound
  // checks through the engine.
  set.Beds[0]->Room.KeepOut = {{0, 0, 30, 20}};
  std::vector<Item> items;
  int n = 0;
  for (std::string m : {"cube20", "box", "cylinder", "bracket", "torus", "plate", "tall", "cube20", "box"}) {
    items.push_back(item(fmt::format("i{}", n++), m));
  }
  auto laid = e.Put(set, "b", items);
  ASSERT_TRUE(laid) << laid.error().text();
  // The note stays empty when nothing has to be told: all nine parts fit on the one plate.
  EXPECT_EQ(laid->Note, "");
  ASSERT_EQ(laid->Set.Beds.size(), 1u);
  EXPECT_EQ(laid->Set.Beds[0]->Items.size(), items.size());
  expectSound(e, laid->Set);
  // The tall slender part keeps its edge room from the plate's sides.
  for (const auto& it : laid->Set.Beds[0]->Items) {
    if (it->Mesh != "tall") continue;
    auto [box, h] = *e.Footprint(*it);
    // Here 30 mm is the edge room of the part 120 mm high, and the 1e-9 absorbs rounding.
    EXPECT_GE(box.X0, 30 - 1e-9);
    EXPECT_LE(box.X1, 256 - 30 + 1e-9);
  }
  // The input is untouched, and the same input gives the same layout.
  EXPECT_TRUE(set.Beds[0]->Items.empty());
  // A fresh engine starts with empty caches, so equal places show that the layout does not depend
  // on what was computed before. They are compared exactly, without a tolerance.
  auto again = Engine(lib.source()).Put(set, "b", items);
  ASSERT_TRUE(again);
  for (size_t i = 0; i < items.size(); i++) {
    EXPECT_EQ(*again->Set.Beds[0]->Items[i]->Place, *laid->Set.Beds[0]->Items[i]->Place);
  }
  picture(lib, laid->Set, "generated");
}

TEST(Layout, OneEngineServesCallersAtOnce) {
  Library lib;
  workshop(lib);
  Set set;
  set.Beds.push_back(bedOf("b", 256, 256));
  std::vector<Item> items;
  for (std::string m : {"cube20", "box", "cylinder", "bracket", "torus", "plate", "cube20"}) {
    items.push_back(item(m + std::to_string(items.size()), m));
  }
  // The layout of an engine with a single caller is the reference. Callers sharing one engine must
  // get the very same places, whichever of them filled the caches first.
  auto alone = Engine(lib.source()).Put(set, "b", items);
  ASSERT_TRUE(alone);
  Engine shared(lib.source());
  // Declared after the engine on purpose: futures from std::async wait in their destructors, so if
  // an assertion leaves the test early the calls end before the engine is destroyed.
  std::vector<std::future<base::Result<Laid>>> fs;
  for (int i = 0; i < 6; i++) fs.push_back(std::async(std::launch::async, [&] { return shared.Put(set, "b", items); }));
  for (auto& f : fs) {
    auto got = f.get();
    ASSERT_TRUE(got);
    for (size_t i = 0; i < items.size(); i++) {
      EXPECT_EQ(*got->Set.Beds[0]->Items[i]->Place, *alone->Set.Beds[0]->Items[i]->Place);
    }
  }
  // Six distinct meshes: read once by the lone engine and once by the shared one, however
  // many callers asked it at the same time.
  EXPECT_EQ(lib.reads, 6 + 6);
}

TEST(Layout, GapAndPlacesKept) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Set set;
  set.Beds.push_back(bedOf("b", 256, 256));
  auto laid = e.Put(set, "b", {item("a", "cube20"), item("b", "cube20")});
  ASSERT_TRUE(laid);
  auto [a, ha] = *e.Footprint(*laid->Set.Beds[0]->Items[0]);
  auto [b, hb] = *e.Footprint(*laid->Set.Beds[0]->Items[1]);
  // A negative distance means that the boxes overlap along that axis, so the larger of the two is
  // the real separation. With X from 0 to 20 and from 23 to 43 in the same row, gapX is 3 and gapY
  // is -20, which gives 3.
  double gapX = std::max(b.X0 - a.X1, a.X0 - b.X1), gapY = std::max(b.Y0 - a.Y1, a.Y0 - b.Y1);
  EXPECT_GE(std::max(gapX, gapY), 3 - 1e-9);
  // The upper bound leaves room for rounding to the 0.5 mm cells, yet fails if the parts are
  // spread further than the gap asks for.
  EXPECT_LE(std::max(gapX, gapY), 4.5);
  // Items with places are appended as they are.
  Item placedItem = item("c", "cube20");
  // An arbitrary place with a yaw. Put lays out the items that lack a place, so this one must come
  // back unchanged, with no note.
  placedItem.Place = Place{1, 2, 3};
  auto kept = e.Put(laid->Set, "b", {placedItem});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Note, "");
  EXPECT_EQ(*kept->Set.Beds[0]->Items.back()->Place, (Place{1, 2, 3}));
}

TEST(Layout, SpillsOntoNewHeldBeds) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Set set;
  set.Beds.push_back(bedOf("b", 180, 180));
  // Half the gap goes to each side of a part, so 6 mm makes a margin of 3 mm, which is 6 cells: 41
  // + 2·6 = 53 cells of pitch.
  set.Beds[0]->Gap = 6;
  std::vector<Item> items;
  for (int i = 0; i < 40; i++) items.push_back(item(fmt::format("c{}", i), "cube20"));
  auto laid = e.Put(set, "b", items);
  ASSERT_TRUE(laid) << laid.error().text();
  ASSERT_EQ(laid->Set.Beds.size(), 2u);
  const Bed& extra = *laid->Set.Beds[1];
  EXPECT_EQ(extra.Like, "b");
  EXPECT_TRUE(extra.Held);
  // A 20 mm cube touches 41 cells; grown by 3 mm on each side its pitch is 53 cells, 6
  // to a row of 360: 36 on the plate. At 5 mm the pitch is 51 cells, 7 to a row.
  EXPECT_EQ(laid->Set.Beds[0]->Items.size(), 36u);
  EXPECT_EQ(extra.Items.size(), 4u);
  // With 5 mm a row takes 7·51 = 357 of the 360 cells, so 7 × 7 = 49 places hold all 40 cubes on
  // one plate. With 6 mm a seventh cube would need 7·53 = 371 cells.
  EXPECT_EQ(laid->Note,
            "A plate fewer would do with 5 mm between parts instead of 6: set the bed's room between parts to 5 mm "
            "and arrange it again.");
  EXPECT_EQ(laid->Closer, 5);
  expectSound(e, laid->Set);
  picture(lib, laid->Set, "spill");
}

TEST(Layout, PartsThatDoNotFit) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Set set;
  set.Beds.push_back(bedOf("b", 256, 256));
  // Lower than the 120 mm pin. Height does not keep a part from being laid out; it is reported by
  // Check.
  set.Beds[0]->Room.Z = 100;
  set.Beds[0]->Room.Several = true;
  auto laid = e.Put(set, "b", {item("h", "huge", "Huge beam.stl"), item("t", "tall", "Tall pin")});
  ASSERT_TRUE(laid) << laid.error().text();
  ASSERT_EQ(laid->Set.Beds.size(), 2u);
  // The note names the part without the .stl of its item name, and says nothing of the pin.
  EXPECT_EQ(laid->Note,
            "Huge beam (400 × 40 mm) does not fit on the plate (256 × 256 mm): it is in the middle, in red, as it is "
            "off the plate: choose printers it fits on, in Prints on.");
  const Item& huge = *laid->Set.Beds[1]->Items[0];
  EXPECT_EQ(huge.ID, "h");
  // A part that cannot fit is centred on a bed of its own: (256 - 400) / 2 = -72 and (256 - 40) /
  // 2 = 108.
  EXPECT_EQ(*huge.Place, (Place{-72, 108, 0}));
  // The tall pin is laid out, and the check names its height.
  auto checked = e.Check(laid->Set.Beds);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Problems.at("t"), "stands 120 mm, taller than the printer takes");
  picture(lib, laid->Set, "misfit");

  // A part that fits only with its margin crossing the edges is still placed.
  lib.meshes["snug"] = mesh::Box({0, 0, 0}, {255, 100, 5});
  // With 1.5 mm of margin on both sides the part needs 258 mm of a 256 mm plate. The margin may
  // reach over the edge as long as the part itself does not.
  auto snug = e.Put(set, "b", {item("s", "snug")});
  ASSERT_TRUE(snug);
  EXPECT_EQ(snug->Note, "");
  ASSERT_EQ(snug->Set.Beds.size(), 1u);
  expectSound(e, snug->Set);
}

TEST(Layout, ByPartAndArrange) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Set set;
  set.Beds.push_back(bedOf("b", 120, 120));
  set.Beds[0]->Held = true;
  std::vector<Item> items;
  for (int i = 0; i < 10; i++) items.push_back(item(fmt::format("c{}", i), "cube20", "", "p-cube"));
  for (int i = 0; i < 3; i++) items.push_back(item(fmt::format("y{}", i), "cylinder", "", "p-cyl"));
  auto laid = e.Put(set, "b", items);
  ASSERT_TRUE(laid);
  // No ids means the whole bed. By part, each bed of the result must hold copies of a single
  // library part.
  auto byPart = e.Arrange(laid->Set, "b", {}, true, false);
  ASSERT_TRUE(byPart) << byPart.error().text();
  for (const auto& b : byPart->Set.Beds) {
    std::set<std::string> partsOnBed;
    for (const auto& it : b->Items) partsOnBed.insert(it->Part);
    // A size of exactly 1 also rules out an empty bed left behind in the set.
    EXPECT_EQ(partsOnBed.size(), 1u);
  }
  expectSound(e, byPart->Set);
  picture(lib, byPart->Set, "by-part");
  // One unknown id refuses the whole request, even though another id is named with it.
  auto refused = e.Arrange(laid->Set, "b", {"c1", "nope"}, false, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsRefused(refused.error()));
  EXPECT_EQ(refused.error().text(), "an item named is not on the bed");
  EXPECT_EQ(e.Arrange(laid->Set, "x", {}, false, false).error().text(), "no such bed in the set");
}

TEST(Layout, Refusals) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Set set;
  set.Beds.push_back(bedOf("a", 100, 100));
  set.Beds.push_back(bedOf("b", 100, 100));
  std::vector<Item> many;
  for (int i = 0; i < 200; i++) {
    Item it = item(fmt::format("i{}", i), "cube20");
    // All 200 stand on the same spot, which Put accepts because items that come with a place are
    // not tested. That fills the bed to maxItems without any layout.
    it.Place = Place{0, 0, 0};
    many.push_back(it);
  }
  auto full = e.Put(set, "a", many);
  ASSERT_TRUE(full);
  auto more = e.Put(full->Set, "a", {item("x", "cube20")});
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "a bed holds at most 200 parts");

  auto two = e.Put(set, "a", {item("x", "cube20"), item("y", "box", "Long box")});
  ASSERT_TRUE(two);
  struct Case {
    const char* name;
    std::string from, to;
    std::vector<std::string> ids;
    std::vector<Place> places;
    std::string want;
  };
  // Each case breaks one rule against the same set, in which bed a holds x and y and bed b is
  // empty. The same-bed and unknown-item cases give no places, so the rule on their number cannot
  // answer first.
  Case cases[] = {
      {"no bed", "a", "z", {"x"}, {}, "no such bed in the set"},
      {"same bed", "a", "a", {"x"}, {}, "they are on that bed already"},
      {"places", "a", "b", {"x", "y"}, {Place{}}, "give each item a place, or none"},
      {"not there", "a", "b", {"q"}, {}, "an item named is not on the bed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = e.Move(two->Set, c.from, c.ids, c.to, c.places);
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsRefused(got.error()));
    EXPECT_EQ(got.error().text(), c.want);
  }
  // With places: moved without a test. Without: laid out, or refused whole.
  auto placedMove = e.Move(two->Set, "a", {"x"}, "b", {Place{90, 90, 0}});
  ASSERT_TRUE(placedMove);
  // The 20 mm cube reaches to 110 on a 100 mm plate. A move with places given keeps them as they
  // are, and judging them is left to Check.
  EXPECT_EQ(*placedMove->Set.Beds[1]->Items[0]->Place, (Place{90, 90, 0}));
  auto laidMove = e.Move(two->Set, "a", {"x", "y"}, "b", {});
  ASSERT_TRUE(laidMove);
  EXPECT_EQ(laidMove->Set.Beds[1]->Items.size(), 2u);
  expectSound(e, laidMove->Set);
  // clone makes new beds and items, so shrinking bed b here does not change the set the moves
  // above worked on.
  Set crowded = two->Set.clone();
  crowded.Beds[1]->Room.W = 50;
  crowded.Beds[1]->Room.H = 50;
  auto noRoom = e.Move(crowded, "a", {"x", "y"}, "b", {});
  ASSERT_FALSE(noRoom);
  // A 60 × 25 mm box fits a 50 mm plate at no yaw. The cube would fit on its own, but the move is
  // refused as a whole and the message names the part without room.
  EXPECT_EQ(noRoom.error().text(), "that plate has no room for Long box: arrange it, or give each a place");
}

TEST(PlateChecks, ProblemsAndOverlaps) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  auto bed = bedOf("b", 100, 100);
  bed->Room.KeepOut = {{0, 90, 10, 100}};
  auto at = [&](std::string id, double x, double y, std::string name = "Cube") {
    auto it = std::make_shared<Item>(item(std::move(id), "cube20", std::move(name)));
    it->Place = Place{x, y, 0};
    bed->Items.push_back(it);
  };
  // The right edge is at 100.005, which still counts as on the plate; 100.02 in the next line does
  // not. The tolerance lies between the two.
  at("edge-ok", 80.005, 0);
  at("edge-off", 0, 80.02);
  // Reaches up to Y = 95 and so into the area that begins at 90. It also overlaps the cube before
  // it, which makes the order of the problems matter.
  at("keep", 0, 75);
  at("a", 30, 30);
  at("b", 49.5, 30);  // shares exactly one column of 40 cells
  at("c", 30, 51);    // touches nothing
  at("d", 30, 30);    // right on a
  auto checked = e.Check({bed});
  ASSERT_TRUE(checked) << checked.error().text();
  // One problem is told per item. edge-off also stands in the keep-out area and on another cube,
  // but being off the plate comes first; keep also overlaps a cube, but the keep-out area comes
  // first.
  std::map<std::string, std::string> want{
      {"edge-off", "is off the plate"},
      {"keep", "is in an area the printer keeps clear"},
      {"a", "is on another Cube"},
      {"b", "is on another Cube"},
      {"d", "is on another Cube"},
  };
  // Compared as a whole map, so edge-ok and c are shown to have no problem.
  EXPECT_EQ(checked->Problems, want);
  EXPECT_TRUE(checked->Towers.empty());
}

TEST(PlateChecks, FiveSharedCellsAreNotAnOverlap) {
  Library lib;
  lib.meshes["five"] = mesh::Box({0, 0, 0}, {2.5, 1, 1});  // 5 × 2 cells by their centres
  lib.meshes["six"] = mesh::Box({0, 0, 0}, {3, 1, 1});     // 6 × 2
  Engine e(lib.source());
  struct Case {
    const char* mesh;
    double dx, dy;
    bool on;
  };
  // Shifted up by one row, two fives share 5 × 1 cells, which is let pass, and two sixes share 6
  // cells, which is an overlap. Shifted by their full 3 mm width, the sixes touch and share no
  // cell.
  for (Case c : {Case{"five", 0, 0.5, false}, Case{"six", 0, 0.5, true}, Case{"six", 3, 0, false}}) {
    auto bed = bedOf("b", 100, 100);
    for (int k = 0; k < 2; k++) {
      auto it = std::make_shared<Item>(item(fmt::format("{}", k), c.mesh, "Tab"));
      it->Place = Place{10 + k * c.dx, 10 + k * c.dy, 0};
      bed->Items.push_back(it);
    }
    auto checked = e.Check({bed});
    ASSERT_TRUE(checked);
    // An overlap is reported for both parts, hence two problems.
    EXPECT_EQ(checked->Problems.size(), c.on ? 2u : 0u) << c.mesh << " " << c.dx << " " << c.dy;
  }
}

TEST(Layout, EmptiedHeldBedsAreRemoved) {
  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Set set;
  for (std::string id : {"b", "c"}) {
    auto bed = bedOf(id, 200, 200);
    bed->Held = true;
    auto it = std::make_shared<Item>(item(id + "1", "cube20"));
    it->Place = Place{0, 0, 0};
    bed->Items.push_back(it);
    set.Beds.push_back(bed);
  }
  // With allHeld the item of the held bed c joins in. Both cubes fit on b, and c, now empty, is
  // dropped from the answer while the input set keeps its two beds.
  auto laid = e.Arrange(set, "b", {}, false, true);
  ASSERT_TRUE(laid) << laid.error().text();
  ASSERT_EQ(laid->Set.Beds.size(), 1u);
  EXPECT_EQ(laid->Set.Beds[0]->Items.size(), 2u);
  expectSound(e, laid->Set);
  EXPECT_EQ(set.Beds.size(), 2u);
}

TEST(PlateChecks, ColoursAndTower) {
  EXPECT_EQ(Colors("", {}), 1);
  EXPECT_EQ(Colors("#FF0000", {"", "#ff0000"}), 1);
  // An empty bed colour that no item falls back on adds no colour of its own. Green in two
  // spellings counts once, which with blue makes 2.
  EXPECT_EQ(Colors("", {"#00FF00", "#00ff00", "#0000FF"}), 2);
  EXPECT_EQ(Colors("#FFFFFF", {"", "#000000", "#FF0000"}), 3);

  Library lib;
  workshop(lib);
  Engine e(lib.source());
  Bed bed = *bedOf("b", 256, 256);
  bed.Color = "#FFFFFF";
  for (std::string c : {"#000000", "#FF0000"}) {
    auto it = std::make_shared<Item>(item(c, "cube20"));
    it->Color = c;
    it->Place = Place{100, 100, 0};
    bed.Items.push_back(it);
  }
  bed.Items[1]->Place = Place{130, 100, 0};
  // Has no colour of its own and so takes the bed's white, the third colour next to black and red.
  auto plain = std::make_shared<Item>(item("plain", "cube20"));
  plain->Place = Place{160, 100, 0};
  bed.Items.push_back(plain);
  auto t = e.Tower(bed);
  ASSERT_TRUE(t && t->has_value());
  // For three colours the tower measures 45 × 35 mm and stands 3 mm from the edges: 256 - 3 = 253,
  // 253 - 45 = 208 and 253 - 35 = 218. The corner farthest from the origin is tried first.
  EXPECT_EQ(**t, (Box{208, 218, 253, 253}));
  // A part in that corner sends the tower to the next one.
  bed.Items[0]->Place = Place{220, 220, 0};
  t = e.Tower(bed);
  ASSERT_TRUE(t && t->has_value());
  // The part now covers 220 to 240 both ways, inside the first corner's box, so the tower takes
  // the corner at the same depth on the left, again 3 mm from the edges.
  EXPECT_EQ(**t, (Box{3, 218, 48, 253}));
  auto clear = e.TowerClear(bed, Box{208, 218, 253, 253});
  ASSERT_FALSE(clear);
  EXPECT_TRUE(IsRefused(clear.error()));
  // The message quotes the item's name; here that is its id, which happens to be a colour code.
  EXPECT_EQ(clear.error().text(),
            "#000000 stands where the prime tower goes (a bed in 3 colors wipes on one): arrange the bed, or move it "
            "off the corner");
  EXPECT_TRUE(e.TowerClear(bed, Box{3, 3, 48, 38}));

  // Laying out a bed in colours keeps the tower's corner clear.
  Set set;
  set.Beds.push_back(std::make_shared<Bed>(bed));
  // Copying the bed copied the pointers to its items. Clearing this list leaves the items of the
  // first bed where they are.
  set.Beds[0]->Items.clear();
  std::vector<Item> items;
  for (int i = 0; i < 40; i++) {
    Item it = item(fmt::format("c{}", i), i % 3 == 0 ? "cylinder" : "cube20");
    // Odd items are black and even ones take the bed's white, so there are two colours and a tower
    // has to be kept free.
    it.Color = i % 2 ? "#000000" : "";
    items.push_back(it);
  }
  auto laid = e.Put(set, "b", items);
  ASSERT_TRUE(laid) << laid.error().text();
  expectSound(e, laid->Set);
  auto towers = e.Check(laid->Set.Beds);
  ASSERT_TRUE(towers);
  EXPECT_TRUE(towers->Towers.contains("b"));
  picture(lib, laid->Set, "tower");

  auto fill = e.Fill(*laid->Set.Beds[0], std::nullopt);
  ASSERT_TRUE(fill);
  EXPECT_GT(*fill, 0.2);
  EXPECT_LE(*fill, 1);
  Bed kept = *bedOf("k", 100, 100);
  // Leaves 1000 of 10000 mm² free, less than the quarter used as the least divisor. The part
  // covers 1681 · 0.25 = 420.25 mm², so over 2500 the share is 0.168, told as 0.17; over the free
  // 1000 it would be 0.42.
  kept.Room.KeepOut = {{0, 0, 100, 90}};
  auto one = std::make_shared<Item>(item("x", "cube20"));
  one->Place = Place{0, 0, 0};
  kept.Items.push_back(one);
  // Keep-out areas over three quarters of the plate: divided by a quarter of it.
  EXPECT_EQ(*e.Fill(kept, std::nullopt), 0.17);  // 41 × 41 cells of 0.25 mm² over 2500 mm²
}

TEST(Orienting, TurnsOntoBestFaces) {
  Library lib;
  workshop(lib);
  // Standing on its end, the box is tall; its best face is its broad side.
  lib.meshes["standing"] = mesh::Box({0, 0, 0}, {12, 25, 60});
  Engine e(lib.source());
  auto q = e.BestFace("standing");
  ASSERT_TRUE(q && q->has_value());
  Mesh turned = lib.meshes["standing"].Rotated(**q);
  auto [lo, hi] = turned.Bounds();
  // Its 12 mm side ends up along Z, which means that the box lies on its 25 × 60 side.
  EXPECT_NEAR(hi.Z - lo.Z, 12, 1e-6);
  EXPECT_FALSE(e.BestFace("nothing"));
  // A mesh without a face is cached as having none, and orienting leaves it unturned.
  lib.meshes["sliver"] = Mesh{{mesh::Triangle{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}}};
  // The three corners lie on one line, so the triangle has no area. That is an answer without a
  // rotation and not an error, and it is cached like any other.
  auto none = e.BestFace("sliver");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  int reads = lib.reads;
  EXPECT_TRUE(e.BestFace("sliver"));
  EXPECT_EQ(lib.reads, reads);
  Set lone;
  lone.Beds.push_back(bedOf("l", 100, 100));
  auto sliver = std::make_shared<Item>(item("s", "sliver"));
  sliver->Place = Place{10, 10, 0};
  lone.Beds[0]->Items.push_back(sliver);
  auto unturned = e.Orient(lone, "l", {"s"});
  ASSERT_TRUE(unturned) << unturned.error().text();
  EXPECT_FALSE(unturned->Set.Beds[0]->Items[0]->Rotation.has_value());
  // An item that was not turned keeps its place exactly.
  EXPECT_EQ(*unturned->Set.Beds[0]->Items[0]->Place, (Place{10, 10, 0}));

  Set set;
  set.Beds.push_back(bedOf("b", 256, 256));
  auto laid = e.Put(set, "b", {item("s1", "standing"), item("s2", "standing"), item("c", "cube20")});
  ASSERT_TRUE(laid);
  auto oriented = e.Orient(laid->Set, "b", {});
  ASSERT_TRUE(oriented) << oriented.error().text();
  for (const auto& it : oriented->Set.Beds[0]->Items) {
    auto [box, h] = *e.Footprint(*it);
    // Lying on their broad sides the boxes are 12 mm high and the cube is 20. A box left on its
    // end or on its 12 mm edge side would stand 60 or 25 mm high and fail.
    EXPECT_LE(h, 20 + 1e-6) << it->ID;
  }
  expectSound(e, oriented->Set);
  picture(lib, oriented->Set, "oriented");

  // One named item near the edge keeps its centre but stays on the plate.
  auto one = e.Orient(laid->Set, "b", {"s1"});
  ASSERT_TRUE(one) << one.error().text();
  expectSound(e, one->Set);
  auto bad = e.Orient(laid->Set, "b", {"zz"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "an item named is not on the bed");
}

// Every 3MF sample, a few copies each, on a plate of the size of each printer model,
// in two colours so that the prime tower stands among them.
TEST(Layout, ConsortiumSamplesOnEveryPlate) {
  Library lib;
  std::vector<std::string> ids;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(TARVO_TESTDATA) / "3mf")) {
    if (f.path().extension() != ".3mf") continue;
    auto meshes = mesh::Load3MF(testkit::readFile(f.path()));
    ASSERT_TRUE(meshes) << f.path() << meshes.error().text();
    // At most the first three meshes of a file, which bounds the number of parts on the plates.
    for (size_t i = 0; i < meshes->size() && i < 3; i++) {
      std::string id = fmt::format("{}-{}", f.path().stem().string(), i);
      lib.meshes[id] = (*meshes)[i];
      ids.push_back(id);
    }
  }
  // Directory iteration has no fixed order. Sorting gives the engine the items in the same order
  // on each run, and with them the same layout.
  std::sort(ids.begin(), ids.end());
  ASSERT_GE(ids.size(), 7u);
  struct Plate {
    const char* model;
    double w, h, z;
    std::vector<Box> keepOut;
  };
  Plate plates[] = {
      {"x1c", 256, 256, 250, {{0, 0, 18, 28}}},
      {"a1mini", 180, 180, 180, {}},
      {"h2d", 325, 320, 325, {{0, 0, 30, 30}, {295, 0, 325, 30}}},
  };
  for (const Plate& p : plates) {
    SCOPED_TRACE(p.model);
    // A new engine for each plate, so no plate relies on what the one before left in the caches.
    Engine e(lib.source());
    Set set;
    auto bed = bedOf(p.model, p.w, p.h);
    bed->Room.Z = p.z;
    bed->Room.KeepOut = p.keepOut;
    bed->Color = "#E0E0E0";
    set.Beds.push_back(bed);
    std::vector<Item> items;
    for (size_t i = 0; i < ids.size(); i++) {
      for (int k = 0; k < 2; k++) {
        Item it = item(fmt::format("{}-{}", ids[i], k), ids[i]);
        it.Color = k ? "#D03030" : "";
        items.push_back(it);
      }
    }
    auto laid = e.Put(set, p.model, items);
    ASSERT_TRUE(laid) << laid.error().text();
    size_t total = 0;
    for (const auto& b : laid->Set.Beds) total += b->Items.size();
    // Parts may spill onto further beds, but none may be lost or doubled on the way.
    EXPECT_EQ(total, items.size());
    auto checked = e.Check(laid->Set.Beds);
    ASSERT_TRUE(checked);
    for (const auto& [id, why] : checked->Problems) {
      // Only parts too big for the plate are allowed a problem, and they stand alone.
      EXPECT_TRUE(laid->Note.find("does not fit") != std::string::npos) << id << " " << why;
    }
    picture(lib, laid->Set, fmt::format("samples-{}", p.model));
  }
}

TEST(LayoutJSON, RoundTripsWithTheRecordsKeys) {
  // The first bed fills the optional keys; the second leaves out z, gap, color and held but keeps
  // an empty id and an empty items list. The round trip thus shows which values are dropped at
  // their defaults and which are written even when empty.
  const char* text = R"({"beds":[{"id":"b1","room":{"w":256,"h":256,"z":250,"keepOut":[{"x0":0,"y0":0,"x1":18,"y1":28}],)"
                     R"("several":true},"gap":4,"color":"#FFFFFF","held":true,"items":[{"id":"i1","part":"p","mesh":"m",)"
                     R"("name":"Gear","rotation":{"X":0,"Y":0,"Z":0,"W":1},"place":{"x":1.5,"y":2,"yaw":90},"color":"#000000"}]},)"
                     R"({"id":"","like":"b1","room":{"w":180,"h":180},"items":[]}]})";
  auto set = parseSet(text);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->Beds.size(), 2u);
  EXPECT_EQ(set->Beds[0]->Room.KeepOut[0], (Box{0, 0, 18, 28}));
  EXPECT_EQ(*set->Beds[0]->Items[0]->Place, (Place{1.5, 2, 90}));
  // Compared as JSON values, where key order does not matter and 256 equals 256.0.
  EXPECT_EQ(nlohmann::json(*set), nlohmann::json::parse(text));
  auto bad = parseSet("{\"beds\": [{\"room\": \"wide\"}]}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("engine: read the beds: "));
  Checked c;
  // Both maps are left out when empty; once a tower is added, the problems are still missing from
  // the text.
  EXPECT_EQ(nlohmann::json(c).dump(), "{}");
  c.Towers["b"] = Box{1, 2, 3, 4};
  // This compares the text itself: nlohmann::json sorts object keys by default, so x1 comes before
  // y0, and prints whole doubles with .0.
  EXPECT_EQ(nlohmann::json(c).dump(), R"({"towers":{"b":{"x0":1.0,"x1":3.0,"y0":2.0,"y1":4.0}}})");
}

}  // namespace
}  // namespace tarvo::engine
