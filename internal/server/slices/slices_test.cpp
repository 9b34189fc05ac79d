// Slice keys, the slicing pass, the hand-out to workers and their results, on a
// server with a fake clock and agent stubs as slicing workers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/beds/beds.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/folderservice.h"
#include "internal/server/slices/slices.h"
#include "internal/server/testutil.h"
#include "internal/slicer/marks.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using testing::AgentStub;
using testing::Running;
using namespace std::chrono_literals;

// Shared by the calls below and itself not cancelled: the one test that needs a dead context
// derives a child from it, so cancelling that child leaves this one usable for the rest of the
// test.
const base::Context bg = base::Context::background();

// Sets just the x of the place and a copy count of 1. The count is explicit so that the key test
// can compare it with a count of 0, and everything else stays at its protobuf default, so a test
// changes one thing at a time.
v1::SliceObject object(std::string rev, double x) {
  v1::SliceObject o;
  o.set_revision_id(std::move(rev));
  o.mutable_placement()->set_x(x);
  o.set_copies(1);
  return o;
}

// Compares the key of a changed request with the key of one baseline. A key that kept too much
// would slice identical beds twice; a key that kept too little would let a bed print another bed's
// output. A new field that alters the sliced result belongs in this table with false, one that
// does not with true.
TEST(SliceKey, KeepsWhatChangesTheOutputAndNothingElse) {
  v1::SliceSettings base;
  base.set_model("X1C");
  base.set_process("0.20mm Standard @BBL X1C");
  (*base.mutable_overrides())["a"] = "1";
  (*base.mutable_overrides())["b"] = "2";
  // Two objects, so that a change to either the first or the second one has to reach the key.
  const std::vector<v1::SliceObject> objs{object("r1", 10), object("r2", 50)};
  const std::string key = sliceKey(&base, objs);
  ASSERT_EQ(key.size(), 32u);

  struct Case {
    const char* name;
    std::function<void(v1::SliceSettings&, std::vector<v1::SliceObject>&)> change;
    // True when the changed request must still give the baseline key, false when it must give
    // another one.
    bool same;
  };
  // Defaults count as their written values: the baseline leaves the nozzle unset, so writing 0.4
  // keeps the key, and object() sets 1 copy, so writing 0 keeps it too. The uid appears twice on
  // purpose: it is ignored on a part that is not engraved and counts once engrave is set.
  const Case cases[] = {
      {"item ids, names, part texts", [](auto&, auto& o) { o[0].set_item_id("x"), o[0].set_part_name("n"), o[1].set_part_version("v"); }, true},
      {"part gap and any printer", [](auto& s, auto&) { s.set_part_gap(5), s.set_for_any(true); }, true},
      {"nozzle 0 is 0.4", [](auto& s, auto&) { s.set_nozzle(0.4); }, true},
      {"copies 0 is 1", [](auto&, auto& o) { o[0].set_copies(0); }, true},
      {"overrides in another order", [](auto& s, auto&) { s.mutable_overrides()->clear(); (*s.mutable_overrides())["b"] = "2"; (*s.mutable_overrides())["a"] = "1"; }, true},
      {"uid of a part not engraved", [](auto&, auto& o) { o[0].set_uid("abc123"), o[0].set_engrave_text("t"), o[0].set_engrave_depth(1); }, true},
      {"place", [](auto&, auto& o) { o[0].mutable_placement()->set_x(11); }, false},
      {"rotation", [](auto&, auto& o) { o[1].mutable_rotation()->set_x(90); }, false},
      {"colour", [](auto&, auto& o) { o[0].set_color("#FF0000"); }, false},
      {"supports", [](auto&, auto& o) { o[0].set_supports(v1::Supports(2)); }, false},
      {"overrides", [](auto&, auto& o) { (*o[0].mutable_overrides())["wall_loops"] = "3"; }, false},
      {"uid of an engraved part", [](auto&, auto& o) { o[0].set_engrave(true), o[0].set_uid("abc123"); }, false},
      {"engraving text with a line cut under the uid",
       [](auto&, auto& o) { o[0].mutable_version_line()->set_text("v2"), o[0].set_engrave_text("t"); }, false},
  };
  // Each case starts from fresh copies of the settings and objects, so changes do not add up and a
  // failure points at the one case named in the message.
  for (const auto& c : cases) {
    auto s = base;
    auto o = objs;
    c.change(s, o);
    EXPECT_EQ(sliceKey(&s, o) == key, c.same) << c.name;
  }
  // The line alone changes the key; with it, the engraving fields count, the uid still does not.
  auto lined = objs;
  lined[0].mutable_version_line()->set_text("v2");
  auto withUid = lined;
  withUid[0].set_uid("zzz999");
  EXPECT_EQ(sliceKey(&base, lined), sliceKey(&base, withUid));
}

// The slicer gets a list of filaments and each object a number into it, counted from 1. With a red
// default coded 10200 and the parts green 10500 and red 99999, the slots are red 10200 and green
// 10500 and the numbers 2 and 1: the default leads and keeps its own code, although green came
// first and the red part names another code.
TEST(FilamentSlots, OneSlotPerColourIgnoringCaseAndCodeWithTheDefaultFirst) {
  using Pick = std::pair<std::string, std::string>;  // colour, code
  struct Case {
    std::string name;
    // Empty means that no settings are passed at all (a null pointer), which is not the same input
    // as settings whose colour and code are both empty. The table has a case for each.
    std::optional<Pick> settings;
    std::vector<Pick> objects;
    std::vector<Pick> slots;
    // One number per object, in the order of the objects, counted from 1 into slots. An object
    // without a colour gets a number as well: that of the default, or 1 when there is no default.
    std::vector<int> numbers;
  } cases[] = {
      {"uncoloured parts take the default", Pick{"#ff0000", ""},
       {{"#ff0000", ""}, {"", ""}, {"#FF0000", ""}, {"#00ff00", ""}},
       {{"#FF0000", ""}, {"#00FF00", ""}},
       {1, 1, 1, 2}},
      {"a red part and an uncoloured one on a red bed", Pick{"#FF0000", ""},
       {{"#ff0000", ""}, {"", ""}},
       {{"#FF0000", ""}},
       {1, 1}},
      {"the default comes first with its own code", Pick{"#ff0000", "10200"},
       {{"#00ff00", "10500"}, {"#FF0000", "99999"}},
       {{"#FF0000", "10200"}, {"#00FF00", "10500"}},
       {2, 1}},
      {"a default nothing prints in opens no slot", Pick{"#ff0000", "10200"},
       {{"#0000ff", ""}, {"#00ff00", ""}},
       {{"#0000FF", ""}, {"#00FF00", ""}},
       {1, 2}},
      {"codes do not split a colour", std::nullopt,
       {{"#00ff00", "1"}, {"#00FF00", "2"}},
       {{"#00FF00", "1"}},
       {1, 1}},
      {"a code without a colour takes the default", Pick{"#ff0000", "10200"},
       {{"", "99999"}},
       {{"#FF0000", "10200"}},
       {1}},
      {"no colour and no default stays on the first slot", std::nullopt,
       {{"#0000ff", ""}, {"", ""}},
       {{"#0000FF", ""}},
       {1, 1}},
      {"nothing coloured at all", Pick{"", ""},
       {{"", ""}, {"", ""}},
       {{"", ""}},
       {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled even when the case has no settings, but then a null pointer is passed below in its
    // place.
    v1::SliceSettings st;
    if (c.settings) st.set_color(c.settings->first), st.set_color_code(c.settings->second);
    google::protobuf::RepeatedPtrField<v1::SliceObject> objects;
    for (const auto& [color, code] : c.objects) {
      auto* o = objects.Add();
      o->set_color(color);
      o->set_color_code(code);
    }
    auto got = filamentSlots(c.settings ? &st : nullptr, objects);
    std::vector<Pick> slots;
    for (const auto& f : got.filaments) {
      EXPECT_EQ(f.material(), "");  // colour and code only
      slots.emplace_back(f.color(), f.color_code());
    }
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(got.numbers, c.numbers);
  }
}

// Slices are ordered by their bed's place in the queue, then by creation time with the newest
// first, and slices of beds that are not queued follow by creation time alone. Here b1 is queued
// before b2, so q1b (made at 4) and q1a (3) come before q2, and then new (5) before old (1).
TEST(SliceOrder, QueuedBedsFirstThenNewest) {
  auto slice = [](std::string id, std::string bed, int64_t at) {
    v1::Slice s;
    s.set_id(std::move(id));
    s.set_bed_id(std::move(bed));
    s.set_created_at(at);
    return s;
  };
  std::vector<v1::Slice> s{slice("old", "u1", 1), slice("new", "u2", 5), slice("q2", "b2", 2),
                           slice("q1a", "b1", 3), slice("q1b", "b1", 4)};
  // The queue may hold a blank bed id and the same bed twice. The first place of a bed counts: b1
  // stands at 1 and 3, b2 at 2, so if the later place were taken, q2 would come out ahead of the
  // two slices of b1.
  Agents::slicesFirst(s, {"", "b1", "b2", "b1"});
  std::vector<std::string> ids;
  for (const auto& x : s) ids.push_back(x.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"q1b", "q1a", "q2", "new", "old"}));
}

// No preset here is named for the A1M, so the choice falls to those that agree apart from the
// printer at the end, and the nozzle picks among them: 0.6 takes the name tagged with it, 0.4 the
// untagged one. For 0.8 there is no tagged name and the untagged one serves again. A name that
// agrees with none gives an empty string, not a guess.
TEST(Presets, ChosenByNameThenTailWithTheNozzle) {
  const std::vector<std::string> names{"0.20mm Standard @BBL X1C", "0.20mm Standard @BBL X1C 0.6 nozzle"};
  EXPECT_EQ(presetNamed(names, "0.20mm Standard @BBL A1M", 0.4), "0.20mm Standard @BBL X1C");
  EXPECT_EQ(presetNamed(names, "0.20mm Standard @BBL A1M", 0.6), "0.20mm Standard @BBL X1C 0.6 nozzle");
  EXPECT_EQ(presetNamed(names, "0.20mm Standard @BBL A1M", 0.8), "0.20mm Standard @BBL X1C");
  // An exact name wins over a tail match with the right nozzle tag.
  EXPECT_EQ(presetNamed(names, "0.20mm Standard @BBL X1C", 0.6), "0.20mm Standard @BBL X1C");
  EXPECT_EQ(presetNamed(names, "0.16mm Fine", 0.4), "");
}

// A catalogue entry with one machine, one process and one filament, on a square plate of the given
// size in millimetres. The process and filament names must keep the pattern that bed() builds from
// a model name, or the beds made there ask for presets the catalogue lacks.
v1::PrinterModel model(std::string name, double size) {
  v1::PrinterModel m;
  m.set_model(name);
  auto* mp = m.add_machines();
  mp->set_name("Bambu Lab " + name + " 0.4 nozzle");
  mp->set_default_filament("Bambu PLA Basic @BBL " + name);
  m.add_processes()->set_name("0.20mm Standard @BBL " + name);
  m.add_filaments()->set_name("Bambu PLA Basic @BBL " + name);
  m.add_plate_types("Textured PEI Plate");
  m.set_default_plate_type("Textured PEI Plate");
  m.set_bed_x(size);
  m.set_bed_y(size);
  return m;
}

// Runs a whole server on a clock the test moves by hand. Nothing here waits for a timer: a test
// makes beds, calls settledPass() to have them sliced and assignWork() to hand the slices out,
// then plays the workers through agent stubs. Stored state is read back after each step.
class Slicing : public ::testing::Test {
 protected:
  // The clock and the held update are declared before the server because its configuration
  // callback uses both while the server is being built. Members are destroyed in reverse order, so
  // both also outlive it.
  base::FakeClock clock{1'700'000'000'000};
  testing::HeldUpdate update;
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.HostUpdate = update.manager;
            }};

  Slices& sl() { return r.srv->slices(); }
  Agents& ag() { return r.srv->agents(); }

  // Gives the server presets for two plate sizes, 256 and 180 mm, before any bed exists. Without a
  // catalogue a bed is answered with a failed slice in place of a pending one. Any model other
  // than these two, such as P1S, is unknown to the slicer.
  void SetUp() override {
    v1::PresetCatalog cat;
    *cat.add_models() = model("X1C", 256);
    *cat.add_models() = model("A1 mini", 180);
    cat.set_source_fingerprint("fp1");
    r.srv->bedSettings().takeSlicer(cat, "2.0");
  }

  // A part in the library; its revision id.
  std::string part(std::string name = "cube.stl") {
    // The counter goes into the hashed text, so two parts of the same name still have different
    // content: "cube.stl0" and "cube.stl1" hash apart. Beds made from separate calls therefore get
    // separate slices; to share one, they must use the same revision.
    auto sha = base::sha256Hex(name + std::to_string(parts_++));
    EXPECT_TRUE(r.st().PutBlob(bg, store::Blob{sha, 100, sha, 0, "part"}));
    auto add = r.st().AddUpload(bg, name, sha, 100, "", "");
    if (!add) ADD_FAILURE() << add.error().text();
    // Kept so that item() can name the library entry as well when a test hands it just the
    // revision.
    entries_[add->Revision.id()] = add->Entry.id();
    return add->Revision.id();
  }

  // The revision must come from part(): for an unknown one the map lookup inserts and returns an
  // empty entry id. The y is fixed at 10, so tests tell beds of the same part apart by x.
  store::NewBedItem item(const std::string& rev, double x = 10) {
    store::NewBedItem it;
    it.EntryID = entries_[rev];
    it.RevisionID = rev;
    v1::Placement p;
    p.set_x(x);
    p.set_y(10);
    it.Placement = p;
    return it;
  }

  // Target and settings name the same model, and the preset names are built from it. For a model
  // outside the catalogue this gives a bed that can be stored but is refused by the slicing pass.
  // Inside this method the string parameter hides the function model().
  std::string bed(std::vector<store::NewBedItem> items, std::string model = "X1C", std::string title = "bed") {
    store::NewBed nb;
    nb.Name = std::move(title);
    v1::SliceSettings s;
    s.set_model(model);
    s.set_process("0.20mm Standard @BBL " + model);
    s.set_filament("Bambu PLA Basic @BBL " + model);
    nb.Settings = s;
    v1::Target t;
    t.set_model(model);
    nb.Target = t;
    nb.Items = std::move(items);
    auto id = r.st().CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }

  // Returns a copy, so a bed or slice read before a pass keeps its old state. Tests rely on this
  // to compare before and after, and must read again to see what a pass did.
  v1::Bed readBed(const std::string& id) { return *r.st().Bed(bg, id); }
  v1::Slice readSlice(const std::string& id) { return *r.st().Slice(bg, id); }

  // Past the settling time, then one slicing pass.
  void settledPass() {
    // Two seconds is exactly the settling time: a bed last changed 1999 ms ago is skipped and one
    // changed 2000 ms ago is taken. The same step also moves every time limit that runs on this
    // clock.
    clock.advance(2s);
    sl().sliceBeds(bg);
  }

  // A slicing worker; one that resumes lists its held work when it connects.
  std::unique_ptr<AgentStub> worker(const std::string& name, bool resumes = false) {
    auto tok = r.st().MintToken(bg, name, "agent");
    EXPECT_TRUE(tok);
    // Lets a test speak as alpha again after its stream is gone, through a second stub with the
    // same token.
    if (name == "alpha") alphaToken_ = *tok;
    auto a = std::make_unique<AgentStub>(r.url(), *tok);
    v1::ConnectRequest cr;
    cr.set_version("test");
    cr.add_capabilities(v1::CAPABILITY_WORKER);
    // Touching the field makes the empty message present in the request. Being there at all, with
    // nothing listed in it, is what sets a resuming worker apart from one that does not resume.
    if (resumes) cr.mutable_held();
    a->open(cr);
    // Opening the stream returns before the server is done with the newcomer. Waiting until the
    // agent is listed and no longer settling keeps a following assignWork() from racing with its
    // arrival.
    EXPECT_TRUE(testkit::eventually([&] {
      auto c = ag().agent(name);
      return c && !c->settling;
    }));
    return a;
  }

  // The client went away: the server learns it at its next write on the stream.
  void dropped(AgentStub& a, const std::string& name) {
    // Closing the stub alone does not take the agent off the server's list. Each poll therefore
    // writes one more message and reports false, and the next poll looks whether a write has made
    // the server drop it. A failed assertion here ends this helper, not the calling test.
    a.close();
    ASSERT_TRUE(testkit::eventually([&] {
      if (!ag().agent(name)) return true;
      v1::ConnectResponse nothing;
      nothing.mutable_camera()->set_printer_id("-");
      (void)ag().send(name, nothing);  // a full queue is what is tested
      return false;
    }));
  }

  // The next cancel command, past the derive work handed meanwhile.
  std::optional<v1::ConnectResponse> cancelOf(AgentStub& a) {
    // The parts made by part() have not been derived, so a free worker may be handed that work
    // before the cancel arrives. Other messages are read and discarded. An empty result means the
    // stream gave nothing more, so callers check for it before reading the slice ids.
    for (;;) {
      auto m = a.nextWork();
      if (!m || m->has_cancel_slices()) return m;
    }
  }

  // Counts the parts made in this test and goes into their hashes, which keeps them distinct.
  int parts_ = 0;
  // From revision id to the library entry id it belongs to, filled by part() and read by item().
  std::map<std::string, std::string> entries_;
  std::string alphaToken_;
};

// Walks up to the settling time from below: at 1999 ms the pass must leave the bed alone, at 2000
// ms it must slice it. The two items have one copy each, which gives two instances with different
// uids, although just the first is engraved.
TEST_F(Slicing, ABedSettlesThenGetsAPendingSliceWithAUidPerCopy) {
  auto rev = part();
  auto it = item(rev);
  it.Engrave = true;
  auto id = bed({it, item(part("other.stl"), 60)});
  clock.advance(1999ms);
  sl().sliceBeds(bg);
  EXPECT_TRUE(readBed(id).slice_id().empty()) << "a bed changed 1999 ms ago is still settling";
  size_t passes = r.srv->passes();
  clock.advance(1ms);
  sl().sliceBeds(bg);
  auto b = readBed(id);
  ASSERT_FALSE(b.slice_id().empty());
  EXPECT_FALSE(b.stale());
  auto s = readSlice(b.slice_id());
  EXPECT_EQ(s.state(), v1::SLICE_STATE_PENDING);
  ASSERT_EQ(s.instances_size(), 2);
  EXPECT_NE(s.instances(0).uid(), s.instances(1).uid());
  // The engraved copy carries its item's uid.
  EXPECT_EQ(s.objects(0).uid(), b.items(0).uid());
  (void)passes;  // made for its side effect
}

// Sharing goes by the request, not by the bed: both beds hold the same revision at the same place
// for the same model, and differ in title and id alone. An empty bed has nothing to slice, so it
// ends without a slice and is not stale either, which means it is not left waiting.
TEST_F(Slicing, IdenticalBedsShareOneSliceAndAnEmptyBedHasNone) {
  auto rev = part();
  auto a = bed({item(rev)}, "X1C", "first");
  auto b = bed({item(rev)}, "X1C", "second");
  auto empty = bed({});
  settledPass();
  auto sa = readBed(a).slice_id(), sb = readBed(b).slice_id();
  ASSERT_FALSE(sa.empty());
  EXPECT_EQ(sa, sb);
  // The askers are the further beds that share a slice. The first bed, for which it was made, is
  // not among them.
  EXPECT_EQ(*r.st().SliceAskers(bg, sa), std::vector<std::string>{b});
  EXPECT_TRUE(readBed(empty).slice_id().empty());
  EXPECT_FALSE(readBed(empty).stale());
}

// A bed that cannot be sliced still gets a slice, already failed, whose error is the text a person
// reads. That gives the refusal a place to be stored and shown.
TEST_F(Slicing, RefusedBedsGetAFailedSliceThatSaysWhy) {
  auto rev = part();
  struct Case {
    const char* name;
    // A function and not a bed id, so that each bed is made inside the loop and an earlier case's
    // pass does not already judge the beds of later ones.
    std::function<std::string()> make;
    std::string error;
  };
  const Case cases[] = {
      {"no place", [&] { auto it = item(rev); it.Placement.reset(); return bed({it}); },
       "cube has no place on the plate yet"},
      {"unknown model", [&] { return bed({item(rev)}, "P1S"); }, "the slicer has no presets for a P1S"},
      {"too many copies", [&] {
         // 201 copies are one past the limit of 200. Each has its own x, from 0 to 200, so the
         // count is what is refused and not a missing place.
         std::vector<store::NewBedItem> items;
         for (int i = 0; i < 201; i++) items.push_back(item(rev, i));
         return bed(items);
       }, "at most 200 copies on one plate"},
  };
  for (const auto& c : cases) {
    auto id = c.make();
    settledPass();
    auto b = readBed(id);
    ASSERT_FALSE(b.slice_id().empty()) << c.name;
    auto s = readSlice(b.slice_id());
    EXPECT_EQ(s.state(), v1::SLICE_STATE_FAILED) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

TEST_F(Slicing, WithoutACatalogueTheBedSaysTheWorkerIsMissing) {
  {
    // The setters and getters ending in Locked are called with the server's mutex held. The braces
    // release it before the calls further down go into the server again. Version and colours are
    // written back as they were, so the catalogue is all that goes.
    base::MutexLock g(r.srv->mu());
    r.srv->bedSettings().setSlicerLocked(r.srv->bedSettings().slicerVersionLocked(), std::nullopt, r.srv->bedSettings().colorsLocked());
  }
  auto id = bed({item(part())});
  settledPass();
  const std::string refused = readBed(id).slice_id();
  EXPECT_EQ(readSlice(refused).error(),
            "The slicer worker has not connected yet: no headless client with a slicer is running");

  // A worker brings its presets: the bed is judged again and sliced, and judged only
  // once more while nothing changes.
  v1::PresetCatalog cat;
  *cat.add_models() = model("X1C", 256);
  cat.set_source_fingerprint("fp2");
  r.srv->bedSettings().takeSlicer(cat, "2.0");
  settledPass();
  settledPass();
  const std::string sliced = readBed(id).slice_id();
  ASSERT_NE(sliced, refused);
  EXPECT_EQ(readSlice(sliced).state(), v1::SLICE_STATE_PENDING) << readSlice(sliced).error();
  // Another pass with nothing changed must leave the bed on the same slice; a new id here would
  // mean it is sliced over and over.
  settledPass();
  EXPECT_EQ(readBed(id).slice_id(), sliced);
}

// Three beds with different parts make three slices for two idle workers. The loads grow to one
// each, and the third slice, a tie, goes to alpha, so two messages are read from alpha and one
// from beta. After that one slice is followed through a foreign result, a result without bytes, a
// good one and a repeat.
TEST_F(Slicing, WorkGoesToTheLeastLoadedWorkerAndTheFirstResultWins) {
  auto alpha = worker("alpha");
  auto beta = worker("beta");
  std::vector<std::string> beds;
  for (int i = 0; i < 3; i++) beds.push_back(bed({item(part(), 10 + i)}));
  settledPass();
  r.srv->agents().assignWork(bg);
  std::map<std::string, std::string> got;  // slice -> worker
  for (auto* w : {alpha.get(), alpha.get(), beta.get()}) {
    auto m = w->nextWork();
    ASSERT_TRUE(m && m->has_slice());
    got[m->slice().slice_id()] = w == alpha.get() ? "alpha" : "beta";
    ASSERT_EQ(m->slice().objects_size(), 1);
    const auto& f = m->slice().objects(0).file();
    EXPECT_EQ(f.url(), "/blobs/" + f.sha256());
    EXPECT_EQ(f.sha256().size(), 64u);
  }
  // Three distinct ids from three messages show that no slice went to both workers.
  ASSERT_EQ(got.size(), 3u);
  // Takes the slice whose id sorts first, which may be with either worker. The holder's stub and
  // the other one are therefore looked up by name and not assumed.
  auto [sliceID, holder] = *got.begin();
  auto* holderStub = holder == "alpha" ? alpha.get() : beta.get();
  auto* otherStub = holder == "alpha" ? beta.get() : alpha.get();
  EXPECT_EQ(readSlice(sliceID).state(), v1::SLICE_STATE_SLICING);

  // Another worker's result is refused and changes nothing.
  auto refused = otherStub->FinishSlice(sliceID, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::PermissionDenied);
  EXPECT_EQ(readSlice(sliceID).state(), v1::SLICE_STATE_SLICING);
  // A result naming bytes the server does not have is refused.
  auto missing = holderStub->FinishSlice(sliceID, true, "", std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), base::Code::FailedPrecondition);

  ASSERT_TRUE(holderStub->FinishSlice(sliceID, true));
  EXPECT_EQ(readSlice(sliceID).state(), v1::SLICE_STATE_READY);
  // Taking the result also ends the worker's hold on the slice, which frees its place for more
  // work.
  EXPECT_FALSE(ag().workHolder(sliceID));
  // A repeat is answered as taken and the first result stands.
  ASSERT_TRUE(holderStub->FinishSlice(sliceID, false, "late"));
  EXPECT_EQ(readSlice(sliceID).state(), v1::SLICE_STATE_READY);
}

// While a host update installs no bed is sliced and no work goes to a worker;
// both go on once it has failed.
TEST_F(Slicing, NothingIsSlicedOrHandedOutWhileAHostUpdateInstalls) {
  auto alpha = worker("alpha");
  auto first = bed({item(part())});
  update.begin();
  settledPass();
  EXPECT_TRUE(readBed(first).slice_id().empty());
  update.end();
  settledPass();
  auto sliceID = readBed(first).slice_id();
  ASSERT_FALSE(sliceID.empty());

  update.begin();
  r.srv->agents().assignWork(bg);
  EXPECT_FALSE(ag().workHolder(sliceID));
  EXPECT_EQ(readSlice(sliceID).state(), v1::SLICE_STATE_PENDING);
  update.end();
  r.srv->agents().assignWork(bg);
  auto m = alpha->nextWork();
  ASSERT_TRUE(m && m->has_slice());
  EXPECT_EQ(m->slice().slice_id(), sliceID);
}

// Of the four slices a worker holds it works on one, so the 15 minutes run for that one while the
// rest wait. The first is finished after 14 minutes and the second then runs its own 15. At the
// end the slices were handed out 29 minutes ago, so a limit counted from the hand-out would have
// failed all three that remain.
TEST_F(Slicing, AWorkerHoldsFourAndItsQueueDoesNotTimeOutAsOne) {
  auto alpha = worker("alpha");
  for (int i = 0; i < 5; i++) bed({item(part(), 10 + i)});
  settledPass();
  r.srv->agents().assignWork(bg);
  std::vector<std::string> held;
  for (int i = 0; i < 4; i++) {
    auto m = alpha->nextWork();
    ASSERT_TRUE(m && m->has_slice());
    held.push_back(m->slice().slice_id());
  }
  EXPECT_EQ(ag().workLoads()["alpha"], 4);
  // The first runs for 14 minutes and finishes; the next one's time starts then.
  clock.advance(14min);
  ASSERT_TRUE(alpha->FinishSlice(held[0]));
  // A wall time that leaps ahead (set by hand, or the demo's fast clock) is no time
  // spent slicing: the limit is measured on the monotonic clock.
  clock.setWall(clock.nowMs() + 3'600'000);
  r.srv->agents().assignWork(bg);
  for (size_t i = 1; i < held.size(); i++) EXPECT_EQ(readSlice(held[i]).state(), v1::SLICE_STATE_SLICING) << i;
  clock.advance(14min);
  r.srv->agents().assignWork(bg);
  for (size_t i = 1; i < held.size(); i++) EXPECT_EQ(readSlice(held[i]).state(), v1::SLICE_STATE_SLICING) << i;
  // The running one goes past 15 minutes exactly, then by a millisecond.
  clock.advance(1min);
  r.srv->agents().assignWork(bg);
  auto stillRunning = std::count_if(held.begin() + 1, held.end(), [&](auto& id) {
    return readSlice(id).state() == v1::SLICE_STATE_SLICING;
  });
  EXPECT_EQ(stillRunning, 3);
  clock.advance(1ms);
  r.srv->agents().assignWork(bg);
  int failed = 0;
  for (size_t i = 1; i < held.size(); i++) {
    auto s = readSlice(held[i]);
    if (s.state() != v1::SLICE_STATE_FAILED) continue;
    failed++;
    EXPECT_EQ(s.error(), "The slicer worker did not finish it in 15m0s");
  }
  // Just the running slice fails. The two queued behind it had no time counted against them while
  // they waited.
  EXPECT_EQ(failed, 1);
}

// Alpha is the one worker connected at the hand-out, so the slice must be with it; beta joins
// after alpha has gone. At exactly two minutes the slice still belongs to alpha, one millisecond
// later it is put back and beta gets it.
TEST_F(Slicing, AWorkerThatLeftGetsTwoMinutesAndCanStillFinish) {
  auto alpha = worker("alpha", true);
  bed({item(part())});
  settledPass();
  r.srv->agents().assignWork(bg);
  auto m = alpha->nextWork();
  ASSERT_TRUE(m && m->has_slice());
  std::string sliceID = m->slice().slice_id();
  dropped(*alpha, "alpha");
  auto beta = worker("beta");
  // Within its two minutes the slice stays alpha's.
  clock.advance(2min);
  ag().putBackLostWork(bg);
  r.srv->agents().assignWork(bg);
  EXPECT_EQ(ag().workHolder(sliceID)->worker, "alpha");
  clock.advance(1ms);
  // The order matters: putting back first makes the slice pending again, and the hand-out after it
  // can then give it to beta. The other way round it would wait for the next hand-out.
  ag().putBackLostWork(bg);
  r.srv->agents().assignWork(bg);
  auto again = beta->nextWork();
  ASSERT_TRUE(again && again->has_slice());
  EXPECT_EQ(again->slice().slice_id(), sliceID);
  // The worker it was taken from may still finish it; the new holder is told to stop.
  AgentStub late(r.url(), alphaToken_);
  ASSERT_TRUE(late.FinishSlice(sliceID, true));
  auto cancel = cancelOf(*beta);
  ASSERT_TRUE(cancel && cancel->has_cancel_slices());
  EXPECT_EQ(cancel->cancel_slices().slice_ids(0), sliceID);
  EXPECT_EQ(readSlice(sliceID).state(), v1::SLICE_STATE_READY);
}

// The worker has done its work and can do nothing about a missing slice, so its call succeeds.
// What matters is that its hold ends; otherwise the slice would go on counting as one of the four
// it may have.
TEST_F(Slicing, AResultForASliceThatIsGoneLetsGoOfIt) {
  auto alpha = worker("alpha");
  bed({item(part())});
  settledPass();
  r.srv->agents().assignWork(bg);
  auto m = alpha->nextWork();
  ASSERT_TRUE(m && m->has_slice());
  std::string sliceID = m->slice().slice_id();
  // The rows that refer to the slice go before the slice itself, and the bed lets go of its id.
  // These statements go past the store's own methods, which is why forgetSlice() follows: the
  // store must not answer from what it remembers of the slice.
  ASSERT_TRUE(r.st().db().exec(bg, "DELETE FROM instances WHERE slice_id = ?", {sliceID}));
  ASSERT_TRUE(r.st().db().exec(bg, "DELETE FROM slice_sources WHERE slice_id = ?", {sliceID}));
  ASSERT_TRUE(r.st().db().exec(bg, "UPDATE beds SET slice_id = '' WHERE slice_id = ?", {sliceID}));
  ASSERT_TRUE(r.st().db().exec(bg, "DELETE FROM slices WHERE id = ?", {sliceID}));
  r.st().forgetSlice(sliceID);
  ASSERT_TRUE(alpha->FinishSlice(sliceID, true));
  EXPECT_FALSE(ag().workHolder(sliceID));
}

// By the time the bed is deleted the slice is already with the worker, so two things must happen
// in one assignWork(): the slice ends as failed with the reason, and its worker is told to stop.
// The slice's row stays readable after its bed is gone.
TEST_F(Slicing, ADeletedBedsPendingSliceIsDroppedAndItsWorkerTold) {
  auto alpha = worker("alpha");
  auto id = bed({item(part())});
  settledPass();
  r.srv->agents().assignWork(bg);
  auto m = alpha->nextWork();
  ASSERT_TRUE(m && m->has_slice());
  std::string sliceID = m->slice().slice_id();
  ASSERT_TRUE(r.st().DeleteBed(bg, id));
  r.srv->agents().assignWork(bg);
  auto s = readSlice(sliceID);
  EXPECT_EQ(s.state(), v1::SLICE_STATE_FAILED);
  EXPECT_EQ(s.error(), "dropped: its bed changed or was deleted before this was sliced");
  auto cancel = cancelOf(*alpha);
  ASSERT_TRUE(cancel && cancel->has_cancel_slices());
  EXPECT_EQ(cancel->cancel_slices().slice_ids(0), sliceID);
}

// For a bed that may print on any model, each model with a printer is judged by itself. The part
// is 30 mm wide and sits at x 200: that is within the 256 mm plate of the X1C and beyond the 180
// mm one of the A1 mini, so one variant gets a slice and the other a reason for being left out.
TEST_F(Slicing, ASpreadBedGetsASliceForEachModelThatFits) {
  auto rev = part();
  store::NewBed nb;
  nb.Name = "spread";
  v1::SliceSettings s;
  s.set_process("0.20mm Standard @BBL X1C");
  s.set_filament("Bambu PLA Basic @BBL X1C");
  nb.Settings = s;
  v1::Target t;
  t.set_any(true);
  nb.Target = t;
  nb.Items = {item(rev, 200)};
  // The size of the part comes from the derive result. It is stored here by hand, since no worker
  // is connected that could measure it.
  v1::FinishDeriveRequest facts;
  facts.set_revision_id(rev);
  facts.set_ok(true);
  facts.mutable_mesh()->set_x(30);
  facts.mutable_mesh()->set_y(30);
  facts.mutable_mesh()->set_z(10);
  ASSERT_TRUE(r.st().FinishDerive(bg, facts));
  auto id = *r.st().CreateBed(bg, nb);
  // No printers: nothing to print on.
  settledPass();
  EXPECT_EQ(readSlice(readBed(id).slice_id()).error(), "tarvo has no printer to print it on");
  for (auto [pid, m] : {std::pair{"p1", "X1C"}, std::pair{"p2", "A1 mini"}}) {
    ASSERT_TRUE(r.st().SeePrinter(bg, pid, pid, m, "printers"));
    ASSERT_TRUE(r.srv->refreshPrinter(bg, pid));
  }
  // The bed already has its answer, a failed slice, and its own content has not changed. Marking
  // it stale makes the next pass judge it again, now with two printers known.
  ASSERT_TRUE(r.st().MarkBedStale(bg, id));
  settledPass();
  auto b = readBed(id);
  auto own = readSlice(b.slice_id());
  EXPECT_EQ(own.state(), v1::SLICE_STATE_PENDING);
  EXPECT_EQ(own.settings().model(), "X1C");
  // The A1 mini comes first although the X1C was seen first, so the plan does not follow the order
  // in which printers appeared. The checks below use these positions, in the plan, in the
  // presented bed and in the queue's view.
  auto plan = sl().planVariants(bg, b);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].model, "A1 mini");
  EXPECT_EQ(plan[0].leftOut, "is too small for cube where it sits (180 × 180 mm plate)");
  r.srv->slices().present(bg, b);
  ASSERT_EQ(b.variants_size(), 2);
  EXPECT_EQ(b.variants(1).slice_id(), own.id());
  // The queue judges the bed as it is stored by the same variants.
  auto pf = r.srv->dispatch().printFromBed(bg, readBed(id));
  ASSERT_TRUE(pf.perModel);
  ASSERT_EQ(pf.variants.size(), 2u);
  EXPECT_EQ(pf.variants[0].model, "A1 mini");
  EXPECT_EQ(pf.variants[0].leftOut, "is too small for cube where it sits (180 × 180 mm plate)");
  EXPECT_FALSE(pf.variants[0].slice);
  EXPECT_EQ(pf.variants[1].model, "X1C");
  ASSERT_TRUE(pf.variants[1].slice);
  EXPECT_EQ(pf.variants[1].slice->id(), own.id());
}

// A bed for any model that is refused as it is (a part with no place on the plate) is
// not sliced again at every pass: one failed slice, and the bed and the queue say why
// in place of "slicing" until the bed changes.
TEST_F(Slicing, ASpreadBedRefusedAsItIsSaysWhyOnceAndWaits) {
  ASSERT_TRUE(r.st().SeePrinter(bg, "p1", "p1", "X1C", "printers"));
  ASSERT_TRUE(r.srv->refreshPrinter(bg, "p1"));
  auto rev = part();
  store::NewBed nb;
  nb.Name = "box";
  v1::Target t;
  t.set_any(true);
  nb.Target = t;
  auto it = item(rev);
  it.Placement.reset();
  nb.Items = {it};
  auto id = *r.st().CreateBed(bg, nb);
  for (int i = 0; i < 5; i++) settledPass();
  const v1::SliceState failedState[] = {v1::SLICE_STATE_FAILED};
  auto failed = r.st().SlicesInState(bg, failedState);
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::count_if(failed->begin(), failed->end(), [&](const v1::Slice& x) { return x.bed_id() == id; }), 1);
  auto b = readBed(id);
  EXPECT_FALSE(b.stale());
  sl().present(bg, b);
  EXPECT_EQ(b.slice_state(), v1::SLICE_STATE_FAILED);
  EXPECT_EQ(b.slice_error(), "cube has no place on the plate yet");
  auto pf = r.srv->dispatch().printFromBed(bg, readBed(id));
  EXPECT_EQ(queue::bedReady(pf), "it cannot be sliced: cube has no place on the plate yet");

  // Changed, it is tried again.
  ASSERT_TRUE(r.st().MarkBedStale(bg, id));
  settledPass();
  // The bed is refused for the same reason as before, but by a new slice: b was read before the
  // change and still carries the old id.
  EXPECT_NE(readBed(id).slice_id(), b.slice_id());
}

// All beds are checked before any job is written. The refused bed stands between two good ones, so
// if checking and writing took turns, the first bed's job would already be in the queue when the
// second is turned down.
TEST_F(Slicing, QueueingChecksEveryBedFirstAndWritesAllOrNothing) {
  auto rev = part();
  auto a = bed({item(rev, 10)}, "X1C", "A");
  auto b = bed({item(rev, 40)}, "X1C", "B");
  auto c = bed({item(rev, 70)}, "X1C", "C");
  auto refused = bed({item(rev)}, "P1S", "D");  // no presets: a failed slice
  settledPass();
  auto none = r.srv->beds().queueBeds(bg, {a, refused, b}, 1, true, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "D cannot be queued yet: its slice failed: the slicer has no presets for a P1S");
  EXPECT_TRUE(r.st().Queue(bg)->empty());

  struct Limit {
    size_t beds;
    int count;
    bool ok;
  };
  // The limit applies to beds times count: 1 × 51 is 51 and 2 × 26 is 52, both over, while 2 × 25
  // is exactly 50 and passes. The list repeats one bed id, so each mention counts.
  for (auto [n, count, ok] : {Limit{1, 51, false}, Limit{2, 26, false}, Limit{2, 25, true}}) {
    std::vector<std::string> ids(n, a);
    auto r2 = r.srv->beds().queueBeds(bg, ids, count, false, false);
    EXPECT_EQ(bool(r2), ok) << n << " x " << count;
    if (!ok) {
      EXPECT_EQ(r2.error().text(), "at most 50 at once");
    }
  }
  // Clears the jobs that the allowed case of 50 wrote, so that the queue compared below holds
  // nothing but the three new ones.
  ASSERT_TRUE(r.st().db().exec(bg, "DELETE FROM jobs"));

  // At the front, in the order given; a bed still slicing may be queued.
  auto jobs = r.srv->beds().queueBeds(bg, {a, b, c}, 1, true, true);
  ASSERT_TRUE(jobs) << jobs.error().text();
  std::vector<std::string> order;
  for (const auto& j : *jobs) order.push_back(j.bed_id());
  EXPECT_EQ(order, (std::vector<std::string>{a, b, c}));
  std::vector<std::string> queue;
  auto inQueue = r.st().Queue(bg);
  ASSERT_TRUE(inQueue);
  for (const auto& j : *inQueue) queue.push_back(j.bed_id());
  EXPECT_EQ(queue, order);

  // The store writes several beds' jobs in one transaction: a bad one undoes all.
  ASSERT_TRUE(r.st().db().exec(bg, "DELETE FROM jobs"));
  // The bad job names no bed. It comes second, so the good one ahead of it has to be undone for
  // the queue to be empty.
  store::NewJob good, bad;
  good.BedID = a;
  auto failed = r.st().EnqueueAll(bg, {good, bad});
  EXPECT_FALSE(failed);
  EXPECT_TRUE(r.st().Queue(bg)->empty());
}

// The folder names are chosen so that their numbers decide: as plain text "set 10" sorts before
// "set 2". The bed in "set 10" is also made first, so neither the text order nor the age of the
// beds gives the expected result.
TEST_F(Slicing, AFolderTreeIsQueuedInItsOrderAndNamesWhatIsLeftOut) {
  auto rev = part();
  auto top = *r.st().CreateFolder(bg, "top", "");
  auto sub2 = *r.st().CreateFolder(bg, "set 2", top.id());
  auto sub10 = *r.st().CreateFolder(bg, "set 10", top.id());
  auto inFolder = [&](const std::string& folder, const std::string& title, std::vector<store::NewBedItem> items) {
    auto id = bed(std::move(items), "X1C", title);
    EXPECT_TRUE(r.st().MoveToFolder(bg, folder, {id}, {}));
    return id;
  };
  // The beds use one part at different x, so each has a slice of its own. The empty one and the
  // one queued beforehand are left out with a reason and do not make the whole call fail.
  auto b10 = inFolder(sub10.id(), "ten", {item(rev, 10)});
  auto b2 = inFolder(sub2.id(), "two", {item(rev, 20)});
  auto empty = inFolder(top.id(), "empty", {});
  auto queued = inFolder(top.id(), "queued", {item(rev, 30)});
  settledPass();
  ASSERT_TRUE(r.srv->beds().queueBeds(bg, {queued}, 1, true, false));

  v1::QueueFolderRequest q;
  q.set_folder_id(top.id());
  folderService svc(r.srv.get());
  auto res = svc.QueueFolder(bg, connect::Request<v1::QueueFolderRequest>(q));
  ASSERT_TRUE(res) << res.error().text();
  std::vector<std::string> jobs;
  for (const auto& j : res->msg.jobs()) jobs.push_back(j.bed_id());
  EXPECT_EQ(jobs, (std::vector<std::string>{b2, b10})) << "count 0 is one print each, set 2 before set 10";
  ASSERT_EQ(res->msg.skipped_size(), 2);
  EXPECT_EQ(res->msg.skipped(0).bed_id(), empty);
  EXPECT_EQ(res->msg.skipped(0).reason(), "it is empty");
  EXPECT_EQ(res->msg.skipped(1).reason(), "it is queued already");

  // An empty id stands for the top level, which is refused with a text of its own; an id that
  // belongs to no folder is answered as not found.
  q.set_folder_id("");
  EXPECT_EQ(svc.QueueFolder(bg, connect::Request<v1::QueueFolderRequest>(q)).error().text(),
            "say which folder to queue: the top, the Beds page, is not a folder");
  q.set_folder_id("nope");
  EXPECT_EQ(svc.QueueFolder(bg, connect::Request<v1::QueueFolderRequest>(q)).error().code(), base::Code::NotFound);
}

// An engraved uid must not be printed twice, so a started print gives the bed new uids, and a
// retry of that print brings back the ones its slice cuts. Each change marks the bed stale,
// because the slice it points to then cuts another uid.
TEST_F(Slicing, CopyUidsRenewAfterAStartAndComeBackForARetry) {
  auto it = item(part());
  it.Engrave = true;
  auto id = bed({it, item(part("plain.stl"), 60)});
  settledPass();
  auto before = readBed(id);
  auto printed = readSlice(before.slice_id());
  const std::string oldUid = before.items(0).uid();
  ASSERT_FALSE(oldUid.empty());
  EXPECT_TRUE(Slices::cutsItsMarks(before, printed));

  sl().renewUids(bg, id, printed);
  auto after = readBed(id);
  EXPECT_NE(after.items(0).uid(), oldUid);
  EXPECT_TRUE(after.stale());
  EXPECT_FALSE(Slices::cutsItsMarks(after, printed));
  settledPass();
  EXPECT_NE(readBed(id).slice_id(), before.slice_id()) << "sliced again with the new uid";

  // The old uid is taken from the printed slice, since the bed itself no longer holds it. By now
  // the bed's current slice cuts the renewed uid, so it must become stale once more.
  sl().restoreUids(bg, readBed(id), printed);
  EXPECT_EQ(readBed(id).items(0).uid(), oldUid);
  EXPECT_TRUE(readBed(id).stale());
}

// The registry's texts reach the slice as lines, the worker gathers from them the marks
// the layout engine showed, and a changed text makes the bed sliced again before it is
// queued.
TEST_F(Slicing, TheRegistrysLinesGoIntoTheSliceAndANewTextSlicesAgain) {
  auto rev = part();
  auto known = [](std::string version, std::string codes) {
    v1::PartRegistration g;
    g.set_state(v1::REGISTRY_STATE_KNOWN);
    g.set_version_mark(std::move(version));
    g.set_code_mark(std::move(codes));
    return g;
  };
  ASSERT_TRUE(r.st().PutRegistrations(bg, {{rev, known("v3", "A1")}}));
  auto it = item(rev);
  it.Engrave = true;
  it.EngraveText = "left";
  // This mark has its own mode and place and is set for the code line alone. The version line
  // keeps the unspecified mode, which shows that the two lines do not share their settings.
  v1::PartMark apart;
  apart.set_mode(v1::PART_MARK_MODE_APART);
  apart.mutable_place()->set_x(4);
  apart.mutable_place()->set_u_x(1);
  apart.mutable_place()->set_normal_z(1);
  apart.mutable_place()->set_cap_height(3);
  it.CodeMark = apart;
  v1::TextMark t;
  t.set_id("t1");
  t.set_text("HELLO");
  it.TextMarks = {t};
  auto id = bed({it, item(part("plain.stl"), 60)});
  settledPass();
  auto b = readBed(id);
  auto sliced = readSlice(b.slice_id());
  ASSERT_EQ(sliced.objects_size(), 2);
  const auto& o = sliced.objects(0);
  EXPECT_EQ(o.version_line().text(), "v3");
  EXPECT_EQ(o.version_line().mode(), v1::PART_MARK_MODE_UNSPECIFIED);
  EXPECT_EQ(o.code_line().text(), "A1");
  EXPECT_EQ(o.code_line().mode(), v1::PART_MARK_MODE_APART);
  EXPECT_EQ(o.code_line().place().x(), 4);
  EXPECT_FALSE(sliced.objects(1).has_version_line()) << "a part the registry does not know has no lines";

  nlohmann::json fromItem = slicer::ItemMarks(&b.items(0), b.items(0).uid());
  nlohmann::json fromObject = slicer::MarksOf(o, o.uid());
  EXPECT_EQ(fromObject, fromItem);
  EXPECT_EQ(fromObject["version"]["text"], "v3");
  auto w = r.srv->agents().sliceWork(bg, sliced);
  ASSERT_TRUE(w) << w.error().text();
  // In the work the uids are listed per copy and not kept on the object, so the first copy's uid
  // is passed to build the marks.
  nlohmann::json fromWork = slicer::MarksOf(w->objects(0), w->objects(0).uids(0));
  EXPECT_EQ(fromWork, fromItem) << "the worker cuts what the bed showed";
  EXPECT_TRUE(Slices::cutsItsMarks(b, sliced));

  // A new version text: the slice no longer cuts what the item carries.
  ASSERT_TRUE(r.st().PutRegistrations(bg, {{rev, known("v4", "A1")}}));
  // Read again because the registry's text comes with the bed when it is read. No pass has run
  // since the text changed, yet the comparison with the old slice already fails.
  b = readBed(id);
  EXPECT_FALSE(Slices::cutsItsMarks(b, sliced));
  // Queueing is where the outdated slice is noticed: the request is accepted, and the bed is
  // marked stale so that it is sliced with v4 before it prints.
  auto queued = r.srv->beds().queueBeds(bg, {id}, 1, false, false);
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_TRUE(readBed(id).stale()) << "queued, but sliced again first";
  settledPass();
  auto again = readBed(id);
  ASSERT_NE(again.slice_id(), sliced.id());
  EXPECT_EQ(readSlice(again.slice_id()).objects(0).version_line().text(), "v4");
  EXPECT_TRUE(Slices::cutsItsMarks(again, readSlice(again.slice_id())));

  // Turned off on the item (the bed saved again), the line goes from the next slice.
  v1::PartMark off;
  off.set_mode(v1::PART_MARK_MODE_OFF);
  auto offItem = it;
  offItem.VersionMark = off;
  auto offBed = bed({offItem});
  settledPass();
  EXPECT_FALSE(readSlice(readBed(offBed).slice_id()).objects(0).has_version_line());
}

// Covers the form first and the owner second. 64 characters pass and 65 do not, an empty uid and
// an underscore are refused, and a well-formed uid is refused when another item has it, with a
// text that names that item and its bed.
TEST_F(Slicing, AChosenUidIsCheckedForItsFormAndHolders) {
  auto it = item(part());
  it.Engrave = true;
  auto id = bed({it}, "X1C", "Shelf");
  auto holder = readBed(id).items(0);
  struct Case {
    std::string uid;
    std::string error;
  };
  const Case cases[] = {
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "a uid is letters, digits and hyphens, at most 64 long: \"" + std::string(65, 'a') +
                                 "\" is not one"},
      {"", "a uid is letters, digits and hyphens, at most 64 long: \"\" is not one"},
      {"a_b", "a uid is letters, digits and hyphens, at most 64 long: \"a_b\" is not one"},
      {holder.uid(), "the uid " + [&] {
         // The expected message shows the uid in capitals although it is passed as stored. The
         // cast to unsigned char is needed because toupper is undefined for negative values other
         // than EOF.
         std::string u = holder.uid();
         for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return u;
       }() + " is already the uid of cube on Shelf"},
  };
  for (const auto& c : cases) {
    // The item id given here is not the holder's, so the uid found on the bed counts as taken by
    // someone else.
    auto st = sl().checkUid(bg, id, "another-item", c.uid);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.uid;
    } else {
      ASSERT_FALSE(st) << c.uid;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// No bed is made, so derive work is all there is to hand out. Both ways of ending must clear the
// worker's hold: a result for a deleted revision, which is answered with an error, and a limit
// that runs out.
TEST_F(Slicing, DeriveWorkEndsWhenItsRevisionIsGoneOrItsTimeRunsOut) {
  auto alpha = worker("alpha");
  auto gone = part("gone.stl");
  r.srv->agents().assignWork(bg);
  auto m = alpha->nextWork();
  ASSERT_TRUE(m && m->has_derive());
  EXPECT_EQ(m->derive().revision_id(), gone);
  ASSERT_TRUE(r.st().db().exec(bg, "DELETE FROM revisions WHERE id = ?", {gone}));
  auto st = alpha->FinishDerive(gone, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), base::Code::NotFound);
  EXPECT_FALSE(ag().workHolder(gone)) << "a derive the store no longer knows leaves the ledger";

  auto slow = part("slow.stl");
  r.srv->agents().assignWork(bg);
  m = alpha->nextWork();
  ASSERT_TRUE(m && m->has_derive());
  clock.advance(30min);
  r.srv->agents().assignWork(bg);
  // At exactly 30 minutes the work is still in time, and a revision stays pending while a worker
  // holds it. One millisecond later it fails with a text that names the limit.
  EXPECT_EQ(r.st().Revision(bg, slow)->derive_state(), v1::DERIVE_STATE_PENDING);
  clock.advance(1ms);
  r.srv->agents().assignWork(bg);
  auto rev = *r.st().Revision(bg, slow);
  EXPECT_EQ(rev.derive_state(), v1::DERIVE_STATE_FAILED);
  EXPECT_EQ(rev.derive_error(), "The slicer worker did not finish it in 30m0s");
  EXPECT_FALSE(ag().workHolder(slow));
}

// The caller has to tell a failure that may pass from a refusal that will not. The first call has
// valid input and a cancelled context, so the store is what fails; the second has a working
// context and an unknown revision, and must not look like a store error.
TEST_F(Slicing, AStoreFailureWhileMakingASliceIsWorthAnotherTry) {
  v1::SliceSettings s;
  s.set_model("X1C");
  s.set_process("0.20mm Standard @BBL X1C");
  s.set_filament("Bambu PLA Basic @BBL X1C");
  auto [ended, cancel] = base::Context::withCancel(bg);
  cancel();
  auto failed = sl().newSlice(ended, "x", &s, {object(part(), 10)});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(isStoreError(failed.error())) << failed.error().text();
  auto refused = sl().newSlice(bg, "x", &s, {object("no-such-revision", 10)});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(isStoreError(refused.error()));
  EXPECT_EQ(refused.error().code(), base::Code::NotFound);
}

TEST_F(Slicing, AWorkerWithPresetsGivesOlderSlicesTheSlicerIdentity) {
  v1::Slice old;
  old.set_id("old-slice");
  old.set_state(v1::SLICE_STATE_READY);
  // The key is there but the second value, the slicer's identity, is empty, as for a slice made
  // before any slicer was known.
  ASSERT_TRUE(r.st().CreateSlice(bg, old, {}, store::SliceKey{"0123456789abcdef0123456789abcdef", ""}));
  auto tok = *r.st().MintToken(bg, "alpha", "agent");
  // Connects by hand and not through worker(), which sends neither presets nor a slicer version.
  AgentStub a(r.url(), tok);
  v1::ConnectRequest cr;
  cr.set_version("test");
  cr.set_slicer_version("02.01.00");
  cr.add_capabilities(v1::CAPABILITY_WORKER);
  *cr.mutable_presets()->add_models() = model("X1C", 256);
  cr.mutable_presets()->set_source_fingerprint("fp2");
  a.open(cr);
  ASSERT_TRUE(a.next(true));  // its first ping: registered
  std::string slicer;
  ASSERT_TRUE(r.st().db().queryRow(bg, "SELECT slicer FROM slices WHERE id = ?", {old.id()},
                                   [&](const store::Row& row) { slicer = row.text("slicer"); }));
  EXPECT_EQ(slicer, r.srv->bedSettings().slicerIdentity());
  EXPECT_EQ(slicer.size(), 32u);
}

// The instances of a slice follow its objects: with two copies each, u1 and u2 belong to the first
// object and u3 and u4 to the second.
TEST_F(Slicing, SliceWorkNamesEachCopysUidAndWaitsForConvertedParts) {
  auto rev = part();
  v1::Slice s;
  s.set_id("s1");
  for (bool engraved : {true, false}) {
    auto* o = s.add_objects();
    *o = object(rev, 10);
    o->set_copies(2);
    o->set_engrave(engraved);
  }
  for (std::string u : {"u1", "u2", "u3", "u4"}) {
    auto* in = s.add_instances();
    in->set_uid(u);
    in->set_revision_id(rev);
  }
  auto w = r.srv->agents().sliceWork(bg, s);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ(w->objects_size(), 2);
  EXPECT_EQ(std::vector<std::string>(w->objects(0).uids().begin(), w->objects(0).uids().end()),
            (std::vector<std::string>{"u1", "u2"}));
  // A part that is not engraved gets empty uids, one per copy, so the length of the list still
  // matches the number of copies.
  EXPECT_EQ(std::vector<std::string>(w->objects(1).uids().begin(), w->objects(1).uids().end()),
            (std::vector<std::string>{"", ""}));

  // The STEP part has not been derived, so there is nothing yet that a worker could slice and no
  // work is made. The message shortens "bracket - left.step" to the name before the dash.
  v1::Slice step;
  step.set_id("s2");
  *step.add_objects() = object(part("bracket - left.step"), 10);
  auto waiting = r.srv->agents().sliceWork(bg, step);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().text(), "bracket is still being read");
}

// The work's filaments are the bed's distinct colours, each object on its own.
TEST_F(Slicing, SliceWorkNumbersTheBedsDistinctColours) {
  auto rev = part();
  v1::Slice s;
  s.set_id("s1");
  s.mutable_settings()->set_color("#ff0000");
  s.mutable_settings()->set_color_code("10200");
  for (auto [color, code] : {std::pair{"#00ff00", "10500"}, {"", ""}, {"#FF0000", "99999"}, {"#00FF00", ""}}) {
    auto* o = s.add_objects();
    *o = object(rev, 10);
    o->set_color(color);
    o->set_color_code(code);
  }
  auto w = r.srv->agents().sliceWork(bg, s);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ(w->filaments_size(), 2);
  EXPECT_EQ(w->filaments(0).color(), "#FF0000");
  EXPECT_EQ(w->filaments(0).color_code(), "10200");
  EXPECT_EQ(w->filaments(1).color(), "#00FF00");
  EXPECT_EQ(w->filaments(1).color_code(), "10500");
  std::vector<int> numbers;
  for (const auto& o : w->objects()) numbers.push_back(o.filament());
  EXPECT_EQ(numbers, (std::vector<int>{2, 1, 1, 2}));
}

// A slice stored without a key could not be found again by an identical request. The key filled in
// later must equal the one computed from its stored settings and objects, or it would not match
// either.
TEST_F(Slicing, OldSlicesGetTheirKeysAtStart) {
  auto id = bed({item(part())});
  v1::Slice old;
  old.set_id("old-slice");
  old.set_state(v1::SLICE_STATE_READY);
  old.set_bed_id(id);
  old.mutable_settings()->set_model("X1C");
  *old.add_objects() = object(readBed(id).items(0).revision_id(), 10);
  ASSERT_TRUE(r.st().CreateSlice(bg, old, {}, store::SliceKey{}));
  ASSERT_TRUE(sl().keyOldSlices(bg));
  std::string key;
  ASSERT_TRUE(r.st().db().queryRow(bg, "SELECT key FROM slices WHERE id = ?", {old.id()},
                                   [&](const store::Row& row) { key = row.text("key"); }));
  EXPECT_EQ(key, sliceKey(&old.settings(), objectsOf(old)));
  // The server's log lines are shared with other threads, so they are searched with their mutex
  // held.
  std::lock_guard<std::mutex> g(r.linesMu);
  EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(), [](const std::string& l) {
    return l.find("slices: gave the slices made before keys theirs") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tarvo::server
