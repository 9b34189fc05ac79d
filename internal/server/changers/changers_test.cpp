// Plate changers: kinds edited and read from kit files, changers put on printers
// and loaded, the slices dispatch makes for a printer's changer or build plate
// with the reasons a job waits meanwhile, the plate a changer frees at a print's
// end, and the areas the changers in reach keep clear.
#include "internal/server/changers/changers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>


#include "internal/server/agents/agents.h"
#include "internal/server/agentstub.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/printerservice.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/supervision/supervision.h"
#include "internal/server/testutil.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;
using testing::AgentStub;
using testing::Running;

// Builds one setting as a caller would send it. The list flag is off unless asked for, which lets
// the tests see checkSettings turn it on for keep-out areas.
v1::PresetSetting setting(std::string key, std::vector<std::string> values, bool list = false) {
  v1::PresetSetting s;
  s.set_key(std::move(key));
  for (auto& v : values) s.add_values(std::move(v));
  s.set_list(list);
  return s;
}

// Two rectangles from the same origin, 18 by 28 and 30 by 30. They share their first corner but
// differ after it, so changers carrying one each disagree about what to keep clear.
const std::vector<std::string> kCorner = {"0x0", "18x0", "18x28", "0x28"};
const std::vector<std::string> kOther = {"0x0", "30x0", "30x30", "0x30"};

// Puts a token into the context under the principal's key, so that service methods can be called
// in process, without a connection, and still find a named caller with the app role.
base::Context asCaller(const std::string& name) {
  store::Token t;
  t.Name = name;
  t.Role = "app";
  return base::Context::withValue(base::Context::background(), std::string(kPrincipalKey), t);
}

// Drops the value and keeps the error, so calls that return different types fit the one function
// type of a case table.
template <class T>
base::Status statusOf(const base::Result<T>& r) {
  if (r) return {};
  return base::fail(r.error());
}

template <class M>
connect::Request<M> rq(M m) {
  return connect::Request<M>(std::move(m));
}

// Each refusal is checked by code and by its full text, since the text is what a person reads. The
// second and third cases show that the reason from reading the areas is passed on behind its own
// prefix.
TEST(CheckSettings, KeysTrimmedAreasReadAndOnePerKey) {
  struct Case {
    std::string name;
    std::vector<v1::PresetSetting> in;
    std::string error;
  } cases[] = {
      {"no key", {setting("  ", {"1"})}, "a setting needs its Bambu Studio key"},
      {"two corners", {setting("bed_exclude_area", {"0x0", "1x1"})},
       "the keep-out areas: an area needs at least three corners"},
      {"a corner that does not read", {setting("bed_exclude_area", {"0x0", "1x1", "ax2"})},
       "the keep-out areas: \"ax2\" is not a corner: write it XxY, in mm"},
  };
  for (const auto& c : cases) {
    auto got = changers::checkSettings(c.in);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), base::Code::InvalidArgument) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // Three settings go in and two come out: trimming makes " z_hop " and "z_hop" one key, and the
  // result is ordered by key, so the areas come first. The corners are sent without the list flag
  // on purpose.
  auto ok = changers::checkSettings(
      {setting(" z_hop ", {"1"}), setting("bed_exclude_area", kCorner), setting("z_hop", {"2"})});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].key(), "bed_exclude_area");
  EXPECT_TRUE((*ok)[0].list());  // always a list
  EXPECT_EQ((*ok)[1].key(), "z_hop");
  EXPECT_EQ((*ok)[1].values(0), "2");  // the last one given wins
}

// The last four inputs leave no usable name. "/" is stripped to nothing, and "../.." leaves "..",
// a path step and not a file, so both fall back to "preset".
TEST(KitFileName, TheLastPathElement) {
  std::pair<std::string, std::string> cases[] = {
      {" kits\\swap.json ", "swap.json"}, {"a/b/c.bbscfg/", "c.bbscfg"}, {"", "preset"},
      {"/", "preset"},                    {".", "preset"},              {"../..", "preset"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(changers::kitFileName(in), want) << in;
}

// Kinds and the changers of two printers, called in process.
class Changers : public ::testing::Test {
 protected:
  // Declared before the server that uses it: members are built in this order and destroyed in
  // reverse, so the clock is there when the store takes it and outlives the server.
  base::FakeClock clock{1'800'000'000'000};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
            }};
  // Starts without a server, and SetUp fills the pointer in. A test that overrides SetUp has to
  // call this one first, or every service call goes through null.
  printerService svc{nullptr};
  const base::Context bg = base::Context::background();
  const base::Context ann = asCaller("ann");

  void SetUp() override {
    svc.s = r.srv.get();
    // Ada has id P1 and model A1, Bea has id P2 and model P1S: the id P1 and the model P1S belong
    // to different printers. The row is stored first, and refreshPrinter then brings it into the
    // running server's view.
    for (auto [id, name, model] : {std::tuple{"P1", "Ada", "A1"}, {"P2", "Bea", "P1S"}}) {
      ASSERT_TRUE(r.st().SeePrinter(bg, id, name, model, "box"));
      ASSERT_TRUE(r.srv->refreshPrinter(bg, id));
    }
  }
  // Sends the whole wish each time: an empty kind takes the changer off, and leaving out own
  // settings clears those set before, because nothing is merged with the earlier call.
  base::Result<v1::Printer> setChanger(std::string printer, std::string kind,
                                       std::vector<v1::PresetSetting> own = {}) {
    v1::SetPlateChangerRequest q;
    q.set_printer_id(std::move(printer));
    q.set_kind_id(std::move(kind));
    for (auto& s : own) *q.add_settings() = std::move(s);
    auto res = TARVO_TRY(svc.SetPlateChanger(ann, rq(q)));
    return res.msg.printer();
  }
  base::Result<v1::Printer> load(std::string printer, int plates) {
    v1::LoadPlatesRequest q;
    q.set_printer_id(std::move(printer));
    q.set_plates(plates);
    auto res = TARVO_TRY(svc.LoadPlates(ann, rq(q)));
    return res.msg.printer();
  }
  base::Result<v1::ChangerKind> update(v1::ChangerKind k) {
    v1::UpdateChangerKindRequest q;
    *q.mutable_kind() = std::move(k);
    auto res = TARVO_TRY(svc.UpdateChangerKind(ann, rq(q)));
    return res.msg.kind();
  }
  std::vector<std::string> events(std::string printer) {
    std::vector<std::string> kinds{"changer"};
    auto ev = r.st().PrinterEvents(bg, printer, 0, 50, kinds);
    std::vector<std::string> out;
    // The store gives the newest event first. Walking it backwards gives the order in which things
    // happened, so tests can list events as a story.
    for (auto it = ev->first.rbegin(); it != ev->first.rend(); ++it) out.push_back(it->text());
    return out;
  }
};

// Every case must leave the printers as they were, for they share one server and run in turn: the
// load with no changer relies on the calls before it having put none on Ada.
TEST_F(Changers, RefusalsSayWhy) {
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    base::Code code;
    std::string text;
  } cases[] = {
      {"unknown printer", [&] { return statusOf(setChanger("P9", "custom")); }, base::Code::NotFound,
       "no such printer"},
      {"unknown kind", [&] { return statusOf(setChanger("P1", "nope")); }, base::Code::InvalidArgument,
       "no such kind of plate changer: tarvo changer kinds lists them"},
      {"a kind for another model", [&] { return statusOf(setChanger("P1", "auto-clear-p1s")); },
       base::Code::FailedPrecondition, "P1S Auto Clear 2.0 fits P1S, and Ada is a A1"},
      {"bad own settings", [&] { return statusOf(setChanger("P1", "custom", {setting("", {"1"})})); },
       base::Code::InvalidArgument, "a setting needs its Bambu Studio key"},
      {"loading with no changer", [&] { return statusOf(load("P1", 3)); }, base::Code::FailedPrecondition,
       "Ada has no plate changer"},
      {"loading an unknown printer", [&] { return statusOf(load("P9", 3)); }, base::Code::NotFound,
       "no such printer"},
      {"a kind edit without a name", [&] {
         v1::ChangerKind k;
         k.set_id("custom");
         k.set_name("  ");
         return statusOf(update(k));
       },
       base::Code::InvalidArgument, "a kind needs a name"},
      {"an edit of no kind", [&] {
         v1::ChangerKind k;
         k.set_id("nope");
         k.set_name("x");
         return statusOf(update(k));
       },
       base::Code::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name;
    // An empty text means that only the code is checked, as for the edit of a kind that does not
    // exist.
    if (!c.text.empty()) {
      EXPECT_EQ(st.error().text(), c.text) << c.name;
    }
  }
  // Having a changer is not enough for loading plates. This one pushes the parts off the plate it
  // printed on, so a count of plates would mean nothing.
  ASSERT_TRUE(setChanger("P2", "auto-clear-p1s"));
  auto clearer = load("P2", 3);
  ASSERT_FALSE(clearer);
  EXPECT_EQ(clearer.error().text(),
            "Bea's plate changer clears the plate it printed on: it has no stack to load");
  ASSERT_TRUE(setChanger("P1", "infinity-flow-a1"));
  // The values just outside the range on both sides. Zero is inside it and is checked after the
  // loop: an empty stack is a valid thing to report.
  for (int bad : {-1, 201}) {
    auto st = load("P1", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "a stack holds 0 to 200 plates");
  }
  EXPECT_EQ(load("P1", 0)->plate_changer().plates_left(), 0);
}

// Eight changes in a row on one printer, of which six leave an event. The exact list at the end
// proves both that the six are worded right and that the two calls that change nothing stay
// silent.
TEST_F(Changers, PutOnChangedLoadedAndTakenOff) {
  auto p = setChanger("P1", "infinity-flow-a1");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->plate_changer().name(), "Infinity Flow Bed Swap 2.0 (A1)");
  EXPECT_FALSE(p->plate_changer().ready());  // its kit was never read
  p = load("P1", 5);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->plate_changer().plates_left(), 5);
  EXPECT_EQ(p->plate_changer().plates_loaded(), 5);
  ASSERT_TRUE(setChanger("P1", "infinity-flow-a1"));  // the same: no event, counts kept
  // Own settings on the same kind make the changer ready without its kit having been read, and the
  // five plates stay counted, since the stack itself was not touched.
  p = setChanger("P1", "infinity-flow-a1", {setting("bed_exclude_area", kCorner)});
  EXPECT_TRUE(p->plate_changer().ready());
  EXPECT_EQ(p->plate_changer().plates_left(), 5);
  ASSERT_TRUE(setChanger("P1", "infinity-flow-a1"));
  p = setChanger("P1", "custom");  // another kind starts empty
  EXPECT_EQ(p->plate_changer().plates_left(), 0);
  EXPECT_EQ(p->plate_changer().plates_loaded(), 0);
  p = setChanger("P1", "");
  EXPECT_FALSE(p->has_plate_changer());
  ASSERT_TRUE(setChanger("P1", ""));  // none to take off: no event
  EXPECT_EQ(events("P1"), (std::vector<std::string>{
                              "plate changer: Infinity Flow Bed Swap 2.0 (A1)",
                              "loaded: 5 plates in its stack",
                              "its plate changer's own settings changed",
                              "its plate changer takes its kind's settings again",
                              "plate changer: Custom",
                              "plate changer taken off",
                          }));
}

// Follows the source text of a kind through several edits, then checks that the printer carrying
// it shows the new name, readiness and areas without its changer being set again.
TEST_F(Changers, AKindEditedIsMarkedChangedHereOnceAndReachesItsPrinters) {
  ASSERT_TRUE(setChanger("P1", "custom"));
  // As a kit's file left it.
  v1::ChangerKind k = *r.srv->changers().kind("custom");
  k.set_source("swap.json: A1 swap");
  // Saved straight to the store, past the service, because an edit through the service would add
  // the mark that this test wants to see appear.
  ASSERT_TRUE(r.st().SaveChangerKind(bg, k));
  k.add_settings()->CopyFrom(setting("bed_exclude_area", kCorner, true));
  auto saved = update(k);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->source(), "swap.json: A1 swap, changed here");
  EXPECT_TRUE(saved->built_in());
  // The answer went into another variable, so this copy still has the source without the mark.
  // Sending it again must not lose the mark or add a second one.
  k.add_settings()->CopyFrom(setting("z_hop", {"1"}));
  EXPECT_EQ(update(k)->source(), "swap.json: A1 swap, changed here");  // once
  // Now the copy is taken from the answer and carries the mark itself, so the next edit shows that
  // a marked source is not marked twice.
  k = *update(k);
  k.set_name("Our swap");
  k.set_sort(v1::CHANGER_SORT_UNSPECIFIED);  // keeps the sort
  saved = update(k);
  EXPECT_EQ(saved->source(), "swap.json: A1 swap, changed here");
  EXPECT_EQ(saved->sort(), v1::CHANGER_SORT_STACK);
  // The printer shows the kind as it is now, and the kind's areas keep its plate clear.
  auto p = r.srv->printer("P1");
  EXPECT_EQ(p->plate_changer().name(), "Our swap");
  EXPECT_TRUE(p->plate_changer().ready());
  v1::Target onAda;
  // The target names the printer and not a model, so Ada's changer alone decides the areas, and
  // they come from the edited kind, since she has no settings of her own.
  onAda.add_printer_ids("P1");
  EXPECT_EQ(r.srv->room().keepOut(onAda, ""), kCorner);
  EXPECT_THAT(events("P1"), ::testing::Contains("its kind, Our swap, changed"));
}

// A printer's changer and the kinds survive a restart as they were left.
TEST(ChangerRestart, KeepsKindsCountsAndTheOpenQuestion) {
  testkit::TempDir dir;
  const auto bg = base::Context::background();
  auto st = store::Store::Open(dir.path().string());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->SeePrinter(bg, "P1", "Ada", "A1", "box"));
  base::Logger quiet{[](std::string_view) {}, base::Level::Error};
  // Each call builds a new server over the same store and the same blob folder. The store stays
  // open in between, so this is a restart of the server and not of the database.
  auto start = [&] {
    Config cfg;
    cfg.Store = st->get();
    cfg.Blobs = std::make_shared<blob::Dir>(dir.path() / "blobs");
    cfg.Log = &quiet;
    auto s = Server::New(bg, cfg);
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  };
  {
    // The first server lives only inside this block. When the second one starts, all that was held
    // in memory is gone, and whatever the checks below find was read from the store.
    auto s = start();
    printerService svc(s.get());
    v1::UpdateChangerKindRequest u;
    *u.mutable_kind() = *s->changers().kind("infinity-flow-a1");
    u.mutable_kind()->set_name("Swap");
    *u.mutable_kind()->add_settings() = setting("bed_exclude_area", kCorner);
    ASSERT_TRUE(svc.UpdateChangerKind(bg, rq(u)));
    v1::SetPlateChangerRequest q;
    q.set_printer_id("P1");
    q.set_kind_id("infinity-flow-a1");
    *q.add_settings() = setting("z_hop", {"1"});
    ASSERT_TRUE(svc.SetPlateChanger(bg, rq(q)));
    v1::LoadPlatesRequest l;
    l.set_printer_id("P1");
    l.set_plates(4);
    ASSERT_TRUE(svc.LoadPlates(bg, rq(l)));
    // Takes one of the four loaded plates, so that the two counts differ after the restart: three
    // left, but still four loaded. With equal counts, a mix-up of the two fields would not show.
    ASSERT_TRUE((*st)->UsePlate(bg, "P1"));
    // Leaves a question to the person open, written directly to the store, to see that the restart
    // brings it back as asked_to_load.
    ASSERT_TRUE((*st)->SetPlatesAsked(bg, "P1", "tarvo-plates-1"));
  }
  auto s = start();
  auto k = s->changers().kind("infinity-flow-a1");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->name(), "Swap");  // a person's edit of a built-in kind stays
  auto p = s->printer("P1");
  ASSERT_TRUE(p && p->has_plate_changer());
  const auto& c = p->plate_changer();
  EXPECT_EQ(c.name(), "Swap");
  EXPECT_EQ(c.plates_left(), 3);
  EXPECT_EQ(c.plates_loaded(), 4);
  EXPECT_TRUE(c.asked_to_load());
  ASSERT_EQ(c.settings_size(), 1);
  EXPECT_EQ(c.settings(0).key(), "z_hop");
  auto m = s->changers().sliceChanger(*p);
  EXPECT_TRUE(m.has);
  // The printer's own list still holds only z_hop. The areas join it when the two lists are merged
  // for slicing, which gives two here and one in the check above.
  EXPECT_EQ(m.settings.size(), 2u);  // the kind's areas and its own
  // The server works on the store through a plain pointer, so it has to be gone before the store
  // is closed.
  s.reset();
  EXPECT_TRUE((*st)->Close());
}

// Kit files read by a worker: the agent stub answers as the worker does.
class Kits : public Changers {
 protected:
  std::unique_ptr<AgentStub> worker;
  void SetUp() override {
    // The base set-up comes first, since it gives the service its server and creates the two
    // printers that the imports run against.
    Changers::SetUp();
    worker = std::make_unique<AgentStub>(r.url(), *r.st().MintToken(bg, "slicer", "agent"));
    worker->open({}, std::nullopt, {v1::CAPABILITY_WORKER});
    // Connecting takes a moment. Without this wait an import could run before the worker is
    // registered and be refused because no slicer is connected.
    ASSERT_TRUE(testkit::eventually([&] { return r.srv->agents().agent("slicer").has_value(); }));
  }
  static v1::KitPreset preset(std::string name, std::string model, std::string printerModel,
                              std::vector<v1::PresetSetting> settings) {
    v1::KitPreset p;
    p.set_name(std::move(name));
    p.set_model(std::move(model));
    p.set_printer_model(std::move(printerModel));
    // The parent preset's name is built from the model. It turns up in the refusal of a preset
    // that changes nothing, so the expected texts further down depend on this wording.
    p.set_inherits("Bambu Lab " + p.model() + " 0.4 nozzle");
    for (auto& s : settings) *p.add_settings() = std::move(s);
    return p;
  }
  // Imports the file while the worker answers the read with the presets.
  base::Result<std::vector<v1::ChangerKind>> import(std::string file, std::string kindID,
                                                    std::vector<v1::KitPreset> presets) {
    v1::ImportChangerKindRequest q;
    q.set_file_name(std::move(file));
    // The counter makes the bytes of each import within a test differ, so no import can be
    // answered from a file sent earlier.
    q.set_data(fmt::format(R"({{"type":"machine","import":{}}})", imports_++));
    q.set_kind_id(std::move(kindID));
    // The import blocks until the worker has answered, so the answer needs a thread of its own. It
    // is joined when this function returns, also on an error, and the presets it refers to live
    // until then.
    std::jthread answer([&] {
      auto m = readAsked();
      if (!m) return;
      // The worker gets the kit as a link into the blob store, and the link has to name the same
      // hash as the command.
      EXPECT_EQ(m->read_preset().file().url(), "/blobs/" + m->read_preset().file().sha256());
      v1::FinishPresetRequest fin;
      fin.set_command_id(m->id());
      fin.set_ok(true);
      for (auto& p : presets) *fin.add_presets() = p;
      EXPECT_TRUE(worker->client().FinishPreset(bg, worker->req(fin)));
    });
    auto res = TARVO_TRY(svc.ImportChangerKind(ann, rq(q)));
    return std::vector<v1::ChangerKind>(res.msg.kinds().begin(), res.msg.kinds().end());
  }
  // The next kit read the worker is asked for.
  std::optional<v1::ConnectResponse> readAsked() {
    // The worker may be sent other commands first. They are skipped, and an empty result means
    // that no read came at all.
    auto m = worker->next();
    while (m && !m->has_read_preset()) m = worker->next();
    return m;
  }
  int imports_ = 0;
};

// Three ways for a preset to find its kind: a recognised kit goes to its built-in kind, any other
// makes a kind of its own and finds it again later, and a kind named in the request takes whatever
// fits it.
TEST_F(Kits, PresetsFillTheirKinds) {
  auto area = setting("bed_exclude_area", kCorner, true);
  // A recognised kit fills the built-in kind; another preset makes a kind of its own.
  auto got = import("kits\\bundle.zip", "",
                    {preset("A1 Infinity Flow Bed Swap", "A1", "Bambu Lab A1", {area}),
                     preset("X1C sweeper", "X1C", "Bambu Lab X1 Carbon", {setting("z_hop", {"2"})})});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id(), "infinity-flow-a1");
  // The source is the file's last path element, a colon and the preset's name: "kits\bundle.zip"
  // is kept as "bundle.zip". The ending is what a later import is matched by.
  EXPECT_EQ((*got)[0].source(), "bundle.zip: A1 Infinity Flow Bed Swap");
  EXPECT_THAT((*got)[1].id(), ::testing::StartsWith("kit-"));
  EXPECT_EQ((*got)[1].name(), "X1C sweeper");
  EXPECT_THAT((*got)[1].models(), ::testing::ElementsAre("X1C"));
  EXPECT_EQ(r.srv->changers().kind("infinity-flow-a1")->settings_size(), 1);

  // The same preset read again, after a person's edit, updates the kind it made.
  v1::ChangerKind mine = (*got)[1];
  // The kind gets a new name and the next file has another name too, so only the preset's name
  // inside the source can lead back to it. Matching by the kind's name would make a second kind.
  mine.set_name("Sweeper");
  ASSERT_TRUE(update(mine));
  auto again =
      import("other.json", "", {preset("X1C sweeper", "X1C", "Bambu Lab X1 Carbon", {setting("z_hop", {"3"})})});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)[0].id(), mine.id());

  // Onto a kind that fits any model, every preset in turn: the last remains.
  again = import("two.json", "custom",
                 {preset("one", "A1", "Bambu Lab A1", {setting("a", {"1"})}),
                  preset("two", "P1S", "Bambu Lab P1S", {setting("b", {"2"})})});
  ASSERT_TRUE(again) << again.error().text();
  // The answer has one entry per preset although both went into the same kind, so its length says
  // nothing about how many kinds there are.
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(r.srv->changers().kind("custom")->source(), "two.json: two");
}

// When no preset is of use, the refusal names each one with its own reason, joined by semicolons,
// instead of reporting just the first.
TEST_F(Kits, AFileThatGivesNothingSaysWhyPerPreset) {
  auto got = import("flat.json", "",
                    {preset("A", "A1", "Bambu Lab A1", {}), preset("B", "P1S", "Bambu Lab P1S", {})});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), base::Code::FailedPrecondition);
  EXPECT_EQ(got.error().text(),
            "A changes nothing from Bambu Lab A1 0.4 nozzle; B changes nothing from Bambu Lab P1S 0.4 nozzle");
  // This preset does change something, but it is for an A1 and the chosen kind fits the P1S only.
  // The reason is therefore the model and not the settings.
  got = import("p.json", "auto-clear-p1s", {preset("A", "A1", "Bambu Lab A1", {setting("a", {"1"})})});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "nothing in p.json fits P1S Auto Clear 2.0: A is for a A1");
  // A kind the server does not have is refused before the file is read.
  v1::ImportChangerKindRequest unknown;
  // No thread answers for the worker here. If the file were read before the kind is checked, the
  // call would wait on a fake clock that nobody moves.
  unknown.set_file_name("p.json");
  unknown.set_data(R"({"type":"machine"})");
  unknown.set_kind_id("k1");
  auto refused = svc.ImportChangerKind(ann, rq(unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(refused.error().text(), "no such kind of plate changer: tarvo changer kinds lists them");
}

TEST_F(Kits, OnlyTheWorkerAskedIsHeardAndTheReadIsGivenUpAfterAMinute) {
  // A second agent with a token of its own. It may answer with a valid command id, yet the read
  // was asked of another agent, so its answer must not end the wait.
  auto other = std::make_unique<AgentStub>(r.url(), r.agent);
  v1::ImportChangerKindRequest q;
  q.set_file_name("swap.json");
  q.set_data(R"({"type":"machine"})");
  std::optional<base::Result<connect::Response<v1::ImportChangerKindResponse>>> res;
  std::atomic<bool> done{false};
  // Counted before the call starts, so that one more timer means that the read has set its own.
  // Moving the clock before then would start the minute late, and the call would not end at 60 s.
  const size_t timers = clock.timers();
  // The result is written by this thread and read by the test only after the join; until then the
  // flag alone is looked at.
  std::jthread call([&] {
    res = svc.ImportChangerKind(ann, rq(q));
    done = true;
  });
  auto m = readAsked();
  ASSERT_TRUE(m);
  ASSERT_TRUE(clock.waitForTimers(timers + 1));  // the read's minute is counted
  v1::FinishPresetRequest fin;
  fin.set_command_id(m->id());
  fin.set_ok(true);
  *fin.add_presets() = preset("A", "A1", "Bambu Lab A1", {setting("a", {"1"})});
  EXPECT_TRUE(other->client().FinishPreset(bg, other->req(fin)));  // answered, and dropped
  {
    // The entry is still there after the other agent's answer, which shows that the answer was
    // dropped and did not finish the call. The block keeps the server lock just for this look.
    base::MutexLock g(r.srv->mu());
    EXPECT_TRUE(r.srv->agents().presetCalls.contains(m->id()));
  }
  // 59 s and then 1 s make exactly the minute: the call must still be waiting after the first step
  // and give up on the second.
  clock.advance(59s);
  EXPECT_FALSE(done);
  clock.advance(1s);
  call.join();
  ASSERT_FALSE(*res);
  EXPECT_EQ(res->error().code(), base::Code::DeadlineExceeded);
  EXPECT_EQ(res->error().text(), "the slicer did not read the file in time");
  // Giving up has to remove the entry too, or each read that ran out of time would stay in the
  // map.
  base::MutexLock g(r.srv->mu());
  EXPECT_TRUE(r.srv->agents().presetCalls.empty());
}

// One request is filled in step by step, and each refusal gives way to the next: no file, an
// unknown hash, no worker. It uses the plain fixture because that one connects no worker.
TEST_F(Changers, AKitNeedsAWorkerAndAFile) {
  v1::ImportChangerKindRequest q;
  auto res = svc.ImportChangerKind(ann, rq(q));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "send the kit's preset file");
  q.set_sha256(std::string(64, 'b'));
  res = svc.ImportChangerKind(ann, rq(q));
  EXPECT_EQ(res.error().text(), "no such file: store it first (PUT /blobs/{sha256})");
  // The unknown hash is still set. The answer changes from "no such file" to the lack of a worker,
  // which shows that the data was used and the hash passed over.
  q.set_data(R"({"type":"machine"})");  // the data wins over a hash
  res = svc.ImportChangerKind(ann, rq(q));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), base::Code::Unavailable);
  EXPECT_EQ(res.error().text(),
            "tarvo reads a kit's preset with Bambu Studio's own presets, on the computer that slices, and none is "
            "connected");
  // A file that holds no preset needs no slicer to say so.
  q.set_file_name("kit.json");
  // Column 10 is where the bare word starts: the brace, the six characters of the quoted key, the
  // colon and the space take up columns 1 to 9.
  q.set_data("{\"type\": machine}");
  res = svc.ImportChangerKind(ann, rq(q));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(res.error().text(), "kit.json is not JSON: it goes wrong at line 1, column 10");
}

// The areas kept clear are those all changers in reach agree on.
TEST_F(Changers, KeepOutIsWhatTheChangersInReachShare) {
  // Two more A1 printers, so that a target of model A1 covers Ada, Cyd and Dot. Bea, a P1S, stays
  // out of reach throughout.
  for (auto [id, name] : {std::pair{"P3", "Cyd"}, {"P4", "Dot"}}) {
    ASSERT_TRUE(r.st().SeePrinter(bg, id, name, "A1", "box"));
    ASSERT_TRUE(r.srv->refreshPrinter(bg, id));
  }
  v1::Target a1;
  a1.set_model("A1");
  EXPECT_FALSE(r.srv->changers().keepOut(a1, ""));
  // A changer whose kit was never read counts as none.
  ASSERT_TRUE(setChanger("P4", "infinity-flow-a1"));
  EXPECT_FALSE(r.srv->changers().keepOut(a1, ""));
  ASSERT_TRUE(setChanger("P1", "custom", {setting("bed_exclude_area", kCorner)}));
  EXPECT_EQ(r.srv->changers().keepOut(a1, ""), kCorner);  // Cyd has none: no matter
  // Cyd now keeps a larger rectangle clear than Ada. There is no merging of the two: a
  // disagreement gives no areas at all, and so no machine setting either.
  ASSERT_TRUE(setChanger("P3", "custom", {setting("bed_exclude_area", kOther)}));
  EXPECT_FALSE(r.srv->changers().keepOut(a1, ""));
  EXPECT_TRUE(r.srv->changers().keepOutFor(a1, "").empty());
  ASSERT_TRUE(setChanger("P3", "custom", {setting("bed_exclude_area", kCorner)}));
  auto keep = r.srv->changers().keepOutFor(a1, "");
  ASSERT_EQ(keep.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(keep[0].values().begin(), keep[0].values().end()), kCorner);
  EXPECT_TRUE(keep[0].list());
  // The plate room keeps the kind's areas off, not only a printer's own.
  ASSERT_TRUE(setChanger("P1", "custom"));
  // Set again without own settings, both printers lose theirs, so the areas found below can come
  // only from the kind.
  ASSERT_TRUE(setChanger("P3", "custom"));
  v1::ChangerKind k = *r.srv->changers().kind("custom");
  *k.add_settings() = setting("bed_exclude_area", kOther, true);
  ASSERT_TRUE(update(k));
  auto room = r.srv->room().roomOf(a1, "A1");
  ASSERT_EQ(room.KeepOut.size(), 1u);
  // 30 is the far edge of the second rectangle; the first would have given 18. The room has
  // therefore followed the kind's edit.
  EXPECT_EQ(room.KeepOut[0].X1, 30);
}

// The plate a changer frees at a print's end, as the tracker asks once the plate
// was marked used.
TEST_F(Changers, APlateFreedAtTheEndOfAGoodPrintSlicedForTheChanger) {
  // Stores a finished slice that names the changer it was made for. "mine" carries the name of
  // Bea's changer and "plain" carries none, and that difference decides whether her changer may
  // clear the plate.
  auto slice = [&](std::string id, std::string changer) {
    v1::Slice sl;
    sl.set_id(id);
    sl.set_state(v1::SLICE_STATE_READY);
    sl.mutable_settings()->set_plate_changer(changer);
    EXPECT_TRUE(r.st().CreateSlice(bg, sl, {}, {"k-" + id, "slicer"}));
  };
  slice("mine", "P1S Auto Clear 2.0");
  slice("plain", "");
  struct Case {
    std::string name, printer, sliceID;
    v1::JobState end;
    std::string event;  // "" for none
    bool clear;
  } cases[] = {
      {"a clearer after a good print", "P2", "mine", v1::JOB_STATE_SUCCEEDED, "cleared the plate", true},
      {"a failed print is left to the person", "P2", "mine", v1::JOB_STATE_FAILED, "", false},
      {"a canceled print too", "P2", "mine", v1::JOB_STATE_CANCELED, "", false},
      {"a print not sliced for it", "P2", "plain", v1::JOB_STATE_SUCCEEDED,
       "the plate stays: the print was not sliced for its plate changer (a print started elsewhere)", false},
      {"a print started elsewhere", "P2", "", v1::JOB_STATE_SUCCEEDED,
       "the plate stays: the print was not sliced for its plate changer (a print started elsewhere)", false},
      {"no changer", "P1", "mine", v1::JOB_STATE_SUCCEEDED, "", false},
  };
  ASSERT_TRUE(setChanger("P2", "auto-clear-p1s"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plate is marked used before each case, so a clear plate afterwards can come only from
    // the call being tested and not from the case before.
    v1::PlateMark used;
    used.set_clear(false);
    used.set_how("print");
    ASSERT_TRUE(r.st().MarkPlate(bg, c.printer, used));
    ASSERT_TRUE(r.srv->refreshPrinter(bg, c.printer));
    // The cases run on the same printers and their events add up, so each case is judged by what
    // it adds and not by the whole list.
    auto before = events(c.printer).size();
    v1::Job job;
    job.set_id("j-" + c.name);
    job.set_name("Gear");
    job.set_slice_id(c.sliceID);
    // Called directly, with a job that exists only here. Its name ends up in the note on the
    // plate, and its slice id decides whether the print was made for the changer.
    r.srv->supervision().plateFreed(bg, *r.srv->printer(c.printer), job, c.end);
    auto after = events(c.printer);
    if (c.event.empty()) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), c.event);
    }
    auto p = r.srv->printer(c.printer);
    EXPECT_EQ(p->plate_clear(), c.clear);
    if (c.clear) {
      EXPECT_EQ(p->plate_mark().by(), "P1S Auto Clear 2.0");
      EXPECT_EQ(p->plate_mark().how(), "changer");
      EXPECT_EQ(p->plate_mark().note(), "it pushed the parts off at the end of Gear");
    }
  }
}

// Dispatch on a printer with a plate changer or a build plate of its own: the
// slice made for it, the reasons the job waits meanwhile, and the print's end.
struct Shop {
  base::FakeClock clock{1'800'000'000'000};
  // Work the server puts off waits here until a test runs it or moves it forward, so tests decide
  // when delayed work happens. It runs on the clock above and so has to come after it.
  base::FakeExecutor ex{clock};
  Running r{nullptr, [this](Config& c) {
              c.Store->SetClock(clock);
              c.Executor = &ex;
            }};
  std::unique_ptr<AgentStub> a;
  printerService svc{nullptr};
  const base::Context bg = base::Context::background();
  const std::string kPEI = "Textured PEI Plate";

  // A function and not a constructor, because the ASSERT macros leave by a plain return, which a
  // constructor does not allow. Call it before anything else, since it sets the service's server.
  void init() {
    svc.s = r.srv.get();
    // What the slicer offers for this model. The process and filament names must match those in
    // settings(), and the two plate types let a printer carry a plate other than the default.
    v1::PresetCatalog cat;
    auto* m = cat.add_models();
    m->set_model("X1C");
    m->add_processes()->set_name("0.20mm Standard @BBL X1C");
    m->add_filaments()->set_name("Bambu PLA Basic @BBL X1C");
    m->add_plate_types(kPEI);
    m->add_plate_types("Cool Plate");
    m->set_default_plate_type(kPEI);
    r.srv->bedSettings().takeSlicer(cat, "2.0");
    a = std::make_unique<AgentStub>(r.url(), *r.st().MintToken(bg, "box", "agent"));
    v1::ConnectRequest cr;
    cr.set_version("test");
    cr.add_capabilities(v1::CAPABILITY_PRINTERS);
    auto* p = cr.add_printers();
    p->set_id("P1");
    p->set_name("Ada");
    p->set_model("X1C");
    a->open(cr);
    ASSERT_TRUE(testkit::eventually([&] {
      auto live = r.srv->printer("P1");
      return live && live->agent() == "box";
    }));
    // A job starts only on a clear plate and on a printer that reports itself, so both are done
    // here. A test can then queue and print at once.
    clearPlate();
    report();
    // Rows are written directly, for the beds below need only an entry and a revision to refer to
    // and no real file behind them.
    ASSERT_TRUE(r.st().db().exec(bg, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)"));
    ASSERT_TRUE(r.st().db().exec(bg,
                                 "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                                 "VALUES ('e1', 'lib', 'Gear', 'Gear', 1, 0, 0)"));
    ASSERT_TRUE(r.st().db().exec(bg,
                                 "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                                 "VALUES ('r1', 'e1', 1, 'abc', 1, 0, 2)"));
  }

  void clearPlate() {
    v1::PlateMark clear;
    clear.set_clear(true);
    clear.set_by("ann");
    clear.set_how("hand");
    ASSERT_TRUE(r.st().MarkPlate(bg, "P1", clear));
    ASSERT_TRUE(r.srv->refreshPrinter(bg, "P1"));
  }
  // Ada reports red PLA in slot 1.
  void report(v1::PrinterStatus status = v1::PRINTER_STATUS_IDLE, std::string printing = "") {
    // Each report is complete in itself: it repeats the red PLA with a fresh time of confirmation,
    // so a test that only changes the status does not lose the filament that the slices are
    // matched against.
    v1::Printer p;
    p.set_id("P1");
    p.set_online(true);
    p.set_status(status);
    p.set_control_allowed(true);
    p.set_control_checked_at(clock.nowMs());
    auto* t = p.add_trays();
    t->set_index(1);
    t->set_material("PLA");
    t->set_color("#FF0000");
    t->set_confirmed_at(clock.nowMs());
    if (!printing.empty()) {
      p.mutable_current()->set_name(printing);
      p.mutable_current()->set_percent(status == v1::PRINTER_STATUS_FINISHED ? 100 : 5);
    }
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    auto res = a->client().ReportPrinters(bg, a->req(req));
    ASSERT_TRUE(res) << res.error().text();
  }
  v1::SliceSettings settings(std::string plateType) {
    v1::SliceSettings st;
    st.set_model("X1C");
    st.set_process("0.20mm Standard @BBL X1C");
    st.set_filament("Bambu PLA Basic @BBL X1C");
    st.set_plate_type(std::move(plateType));
    return st;
  }
  // A bed of one part with a READY slice made for the PEI plate, in red.
  std::string bed(std::string bedPlate = "", bool objects = true, std::vector<v1::PresetSetting> machine = {}) {
    store::NewBed nb;
    nb.Name = "Gear";
    store::NewBedItem it;
    it.EntryID = "e1";
    it.RevisionID = "r1";
    it.Placement = v1::Placement();
    it.Placement->set_x(100);
    it.Placement->set_y(100);
    nb.Items = {it};
    nb.Target = v1::Target();
    nb.Target->set_model("X1C");
    // The bed's own plate type may be empty, which leaves the choice open, while the slice is
    // always made for the PEI plate. That gap is what lets a printer with another plate ask for a
    // slice of its own.
    nb.Settings = settings(bedPlate);
    auto id = r.st().CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    v1::Slice sl;
    sl.set_id("s-" + *id);
    sl.set_bed_id(*id);
    sl.set_state(v1::SLICE_STATE_PENDING);
    *sl.mutable_settings() = settings(kPEI);
    for (auto& m : machine) *sl.mutable_settings()->add_machine() = std::move(m);
    // Without an object the slice can still be printed but not sliced again for another changer,
    // which is the refusal one of the cases is after.
    if (objects) {
      auto* o = sl.add_objects();
      o->set_revision_id("r1");
      o->set_copies(1);
    }
    EXPECT_TRUE(r.st().CreateSlice(bg, sl, {}, {"k-" + *id, "slicer"}));
    // The bed's slice gets an output hash of all "a", while finish() uses all "d" by default. The
    // hash in a start command thus tells which of the two slices was sent.
    finish(sl.id(), true, "#FF0000", std::string(64, 'a'));
    // Read again just before the slice is put on it, because SetBedSlice is told which state of
    // the bed the caller has seen.
    auto b = r.st().Bed(bg, *id);
    EXPECT_TRUE(r.st().SetBedSlice(bg, *id, sl.id(), b->updated_at()));
    return *id;
  }
  void finish(const std::string& sliceID, bool ok, std::string colorOrError, std::string output = "") {
    v1::FinishSliceRequest fin;
    fin.set_slice_id(sliceID);
    fin.set_ok(ok);
    // The text has two uses: the filament's colour when the slice succeeded, the reason when it
    // failed.
    if (ok) {
      fin.set_output_sha256(output.empty() ? std::string(64, 'd') : output);
      fin.mutable_summary()->set_model("X1C");
      auto* f = fin.mutable_summary()->add_filaments();
      f->set_material("PLA");
      f->set_color(colorOrError);
    } else {
      fin.set_error(colorOrError);
    }
    ASSERT_TRUE(r.st().FinishSlice(bg, fin));
  }
  // The slices made for a printer, waiting to be sliced.
  std::vector<v1::Slice> pending() {
    std::vector<v1::SliceState> st{v1::SLICE_STATE_PENDING};
    return *r.st().SlicesInState(bg, st);
  }
  std::string enqueue(const std::string& bedID) {
    auto jobs = r.st().Enqueue(bg, {bedID, "t", 1, false, false, std::nullopt});
    EXPECT_TRUE(jobs);
    return (*jobs)[0].id();
  }
  std::string waiting(const std::string& id) {
    // The map belongs to the server lock. An empty text means that the job has no entry, as for
    // one that has been started.
    base::MutexLock g(r.srv->mu());
    auto& w = r.srv->dispatch().waiting;
    auto it = w.find(id);
    return it == w.end() ? "" : it->second.why;
  }
  void pass() {
    // One round of dispatch, done by hand. Starts that ran out of time are dealt with first, so
    // that the round sees their outcome.
    r.srv->dispatch().expireStarts(bg);
    r.srv->dispatch().dispatch(bg);
  }
  // The next start sent to Ada, answered as started.
  v1::StartPrint started() {
    // Other commands may lie ahead of the start and are passed over. Without the answer the start
    // would stay open, and with no start the test is marked as failed here.
    for (auto m = a->next(); m; m = a->next()) {
      if (!m->has_start_print()) continue;
      EXPECT_TRUE(a->answer(m->id(), true));
      return m->start_print();
    }
    ADD_FAILURE() << "no start";
    return {};
  }
  void setChanger(std::string kind, std::vector<v1::PresetSetting> own) {
    v1::SetPlateChangerRequest q;
    q.set_printer_id("P1");
    q.set_kind_id(std::move(kind));
    for (auto& s : own) *q.add_settings() = std::move(s);
    auto res = svc.SetPlateChanger(bg, rq(q));
    ASSERT_TRUE(res) << res.error().text();
  }
  void putPlate(std::string type) {
    v1::CreateBuildPlateRequest c;
    c.set_type(std::move(type));
    auto made = svc.CreateBuildPlate(bg, rq(c));
    ASSERT_TRUE(made) << made.error().text();
    v1::SetBuildPlateRequest sb;
    sb.set_printer_id("P1");
    sb.set_build_plate_id(made->msg.plate().id());
    ASSERT_TRUE(svc.SetBuildPlate(bg, rq(sb)));
  }
};

TEST(AtPrintTime, WhyAJobWaitsForAPrintersOwnSlice) {
  const auto area = setting("bed_exclude_area", kCorner);
  // A case goes through up to two waits: the one after the first round, and the one after the
  // slice made for the printer has finished. An empty text means that the job started instead.
  struct Case {
    std::string name;
    std::function<void(Shop&)> setup;
    std::string bedPlate;
    bool objects;
    std::string first;  // the wait after the first pass; "" when it starts from the bed's slice
    bool made;          // a slice was made for the printer, then finished:
    bool ok;
    std::string colorOrError;
    std::string second;  // the wait after that; "" when it starts from the printer's slice
  } cases[] = {
      {"neither", [](auto&) {}, "", true, "", false, false, "", ""},
      {"a changer whose kit was never read", [](auto& t) { t.setChanger("custom", {}); }, "", true, "", false, false,
       "", ""},
      {"a changer, sliced for it", [&](auto& t) { t.setChanger("custom", {area}); }, "", true,
       "slicing for Ada's plate changer", true, true, "#FF0000", ""},
      {"a changer whose slice failed", [&](auto& t) { t.setChanger("custom", {area}); }, "", true,
       "slicing for Ada's plate changer", true, false, "no room", "its slice for Ada's plate changer failed: no room"},
      {"a changer whose slice wants another colour", [&](auto& t) { t.setChanger("custom", {area}); }, "", true,
       "slicing for Ada's plate changer", true, true, "#0000FF", "Ada has no PLA in #0000FF loaded"},
      {"a build plate of another type", [](auto& t) { t.putPlate("Cool Plate"); }, "", true,
       "slicing for Ada's build plate", true, true, "#FF0000", ""},
      {"both", [&](auto& t) { t.setChanger("custom", {area}), t.putPlate("Cool Plate"); }, "", true,
       "slicing for Ada's plate changer and build plate", true, true, "#FF0000", ""},
      {"a build plate of the slice's type", [&](auto& t) { t.putPlate(t.kPEI); }, "", true, "", false, false, "",
       ""},
      {"a bed that names its plate type", [](auto& t) { t.putPlate("Cool Plate"); }, "Textured PEI Plate", true,
       "Ada has the Cool Plate on; this bed wants the Textured PEI Plate", false, false, "", ""},
      {"a slice that cannot be sliced again", [&](auto& t) { t.setChanger("custom", {area}); }, "", false,
       "it cannot be sliced for Ada's plate changer: a slice needs something to print", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a shop of its own, so that no slice, changer or plate of an earlier case can
    // serve a later one.
    Shop t;
    t.init();
    c.setup(t);
    auto job = t.enqueue(t.bed(c.bedPlate, c.objects));
    t.pass();
    EXPECT_EQ(t.waiting(job), c.first);
    // Nothing to wait for and nothing made: the bed's own slice was good enough, which the hash of
    // all "a" confirms.
    if (c.first.empty() && !c.made) {
      EXPECT_EQ(t.started().sha256(), std::string(64, 'a'));  // the bed's own slice
      continue;
    }
    auto made = t.pending();
    // Waiting does not always mean slicing. A bed that insists on its plate type, or a slice
    // without objects, leaves the job waiting with no slice made, and the case ends there.
    ASSERT_EQ(made.size(), c.made ? 1u : 0u);
    if (!c.made) continue;
    // A second round while the slice is still pending must find it and wait on, not order another
    // one.
    t.pass();  // still slicing
    EXPECT_EQ(t.waiting(job), c.first);
    EXPECT_EQ(t.pending().size(), 1u);  // made once
    t.finish(made[0].id(), c.ok, c.colorOrError);
    t.pass();
    EXPECT_EQ(t.waiting(job), c.second);
    if (!c.second.empty()) continue;
    EXPECT_EQ(t.started().sha256(), std::string(64, 'd'));
    // The job now points to the slice made for the printer and no longer to the bed's, so the
    // settings checked here are those it was really printed with.
    auto printed = *t.r.st().Slice(t.bg, t.r.st().Job(t.bg, job)->slice_id());
    const auto& ps = printed.settings();
    auto printer = *t.r.srv->printer("P1");
    EXPECT_EQ(ps.plate_changer(), printer.has_plate_changer() ? "Custom" : "");
    EXPECT_EQ(ps.plate_type(), printer.has_build_plate() ? "Cool Plate" : t.kPEI);
    if (printer.has_plate_changer()) {
      ASSERT_EQ(ps.machine_size(), 1);
      EXPECT_EQ(ps.machine(0).key(), "bed_exclude_area");
    }
  }
}

// A stack gives a fresh plate after each good print until it is empty; then the
// plate waits for the person, who is asked to load plates.
TEST(AtPrintTime, AStackCountsDownThenAsksForPlates) {
  Shop t;
  t.init();
  const auto bg = base::Context::background();
  t.setChanger("custom", {setting("bed_exclude_area", kCorner)});
  v1::LoadPlatesRequest load;
  load.set_printer_id("P1");
  // One plate is enough for the whole story: the first print uses it up and still ends on a clear
  // plate, the second finds the stack empty.
  load.set_plates(1);
  ASSERT_TRUE(t.svc.LoadPlates(bg, rq(load)));
  std::string gear = t.bed();
  // Takes a job from start to idle. The reports carry the name given in the start command, which
  // ties them to the job, and the last report frees the printer for the next one.
  auto print = [&](const std::string& job) {
    t.pass();
    auto sp = t.started();
    t.report(v1::PRINTER_STATUS_PRINTING, sp.subtask_name());
    ASSERT_EQ(t.r.st().Job(bg, job)->state(), v1::JOB_STATE_PRINTING);
    t.report(v1::PRINTER_STATUS_FINISHED, sp.subtask_name());
    ASSERT_EQ(t.r.st().Job(bg, job)->state(), v1::JOB_STATE_SUCCEEDED);
    t.report();
  };
  std::string first = t.enqueue(gear);
  t.pass();
  ASSERT_EQ(t.pending().size(), 1u);
  // The changer has areas of its own, so the first round only orders a slice. It must be finished
  // here before the job can start.
  t.finish(t.pending()[0].id(), true, "#FF0000");
  print(first);
  auto p = *t.r.srv->printer("P1");
  EXPECT_TRUE(p.plate_clear());
  EXPECT_EQ(p.plate_mark().by(), "Custom");
  EXPECT_EQ(p.plate_mark().note(), "a fresh plate from its stack at the end of Gear; 0 of 1 left");
  EXPECT_EQ(p.plate_changer().plates_left(), 0);

  std::string second = t.enqueue(gear);
  // No slice is finished before this print. If a new one were ordered, no start would come and the
  // helper would fail.
  print(second);  // the slice made for the changer is used again
  p = *t.r.srv->printer("P1");
  EXPECT_FALSE(p.plate_clear());
  EXPECT_TRUE(p.plate_changer().asked_to_load());
  std::string third = t.enqueue(gear);
  t.pass();
  EXPECT_EQ(t.waiting(third), "waiting for a clear plate on Ada");

  // The person is told, once the camera had its chance (it sends no picture).
  ASSERT_TRUE(t.ex.runUntilIdle());
  auto asked = t.r.st().Notifications(bg, -1);
  for (const auto& n : asked->first) EXPECT_FALSE(n.id().starts_with("tarvo-plates-")) << "told before the camera's time";
  // 20 s is how long takePicture waits for a newer frame. With no camera answering, the
  // notification goes out without a picture once they have passed.
  ASSERT_TRUE(t.ex.advance(20s));
  std::optional<v1::Notification> told;
  auto all = t.r.st().Notifications(bg, -1);
  for (const auto& n : all->first) {
    if (n.id().starts_with("tarvo-plates-")) told = n;
  }
  ASSERT_TRUE(told);
  EXPECT_EQ(told->title(), "Load plates on Ada's changer");
  EXPECT_EQ(told->printer_id(), "P1");
  EXPECT_THAT(told->body(), ::testing::StartsWith("Its stack was empty when Gear ended, so its plate is not marked "
                                                  "clear. Load plates, say how many in tarvo (Ada's page, Loaded "
                                                  "plates), and say whether the plate on it is clear."));
  load.set_plates(6);
  // Loading plates answers the open question: the printer no longer counts as asked, and the
  // notification is withdrawn, so it does not keep asking for something already done.
  auto loaded = t.svc.LoadPlates(bg, rq(load));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->msg.printer().plate_changer().asked_to_load());
  EXPECT_EQ(t.r.st().Notification(bg, told->id())->state(), "withdrawn");

  std::vector<std::string> kinds{"changer"};
  auto ev = t.r.st().PrinterEvents(bg, "P1", 0, 50, kinds);
  std::vector<std::string> texts;
  for (auto it = ev->first.rbegin(); it != ev->first.rend(); ++it) texts.push_back(it->text());
  EXPECT_THAT(texts, ::testing::IsSupersetOf({
                         "changed the plate: 0 of 1 plates left",
                         "out of plates: its stack was empty when Gear ended, so the plate waits for you",
                     }));
}

// A bed's slice keeps clear what the changers in reach need; when that changes,
// the bed is laid out and sliced again.
TEST(AtPrintTime, BedsAreArrangedAgainForTheAreasTheirChangersKeepClear) {
  Shop t;
  t.init();
  const auto bg = base::Context::background();
  // The list flag is set by hand, because these settings go straight into a stored slice and do
  // not pass checkSettings, which would set it.
  const auto area = setting("bed_exclude_area", kCorner, true);
  std::string plain = t.bed();
  std::string kept = t.bed("", true, {area});
  auto stale = [&](const std::string& id) { return t.r.st().Bed(bg, id)->stale(); };
  t.setChanger("custom", {area});
  // Neither bed was touched. Only the changer came on, and the bed whose slice lacks the areas is
  // out of date while the one sliced with them is not.
  EXPECT_TRUE(stale(plain));
  EXPECT_FALSE(stale(kept));
  // Asks what the bed would be sliced with next, to see that the new slice will carry the areas
  // and not merely that the old one is out of date.
  auto ask = t.r.srv->slices().askOf(bg, *t.r.st().Bed(bg, plain));
  ASSERT_TRUE(ask) << ask.error().text();
  ASSERT_EQ(ask->settings.machine_size(), 1);
  EXPECT_EQ(ask->settings.machine(0).key(), "bed_exclude_area");
  const auto& values = ask->settings.machine(0).values();
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.end()), kCorner);
  t.setChanger("", {});  // taken off: the areas are free again
  // It works the other way round too: a slice that keeps areas clear for a changer that is gone is
  // out of date as well.
  EXPECT_TRUE(stale(kept));
}

// A print started outside the queue records the plate it prints on too, and a
// changer leaves its plate to the person at its end.
TEST(AtPrintTime, APrintStartedElsewhereRecordsItsPlateAndKeepsItsPlateUsed) {
  Shop t;
  t.init();
  const auto bg = base::Context::background();
  t.putPlate("Cool Plate");
  t.setChanger("custom", {setting("bed_exclude_area", kCorner)});
  // No queued job has this name, so the server has to make a job for it and mark it external.
  t.report(v1::PRINTER_STATUS_PRINTING, "Phone stand");
  auto active = *t.r.st().ActiveJobs(bg);
  ASSERT_EQ(active.size(), 1u);
  const std::string id = active[0].Job.id();
  auto job = *t.r.st().Job(bg, id);
  EXPECT_TRUE(job.external());
  EXPECT_EQ(job.build_plate().type(), "Cool Plate");
  t.report(v1::PRINTER_STATUS_FINISHED, "Phone stand");
  EXPECT_EQ(t.r.st().Job(bg, id)->state(), v1::JOB_STATE_SUCCEEDED);
  // The plate was clear when the shop opened and the print ended well, yet it stays used: no slice
  // shows that the print was made for the changer.
  EXPECT_FALSE(t.r.srv->printer("P1")->plate_clear());
  std::vector<std::string> kinds{"buildplate", "changer"};
  auto ev = t.r.st().PrinterEvents(bg, "P1", 0, 50, kinds);
  std::vector<std::string> texts;
  for (auto it = ev->first.rbegin(); it != ev->first.rend(); ++it) {
    // Putting on the plate and the changer left events of the same kinds. Filtering by the job
    // keeps only what the print itself recorded.
    if (it->job_id() == id) texts.push_back(it->text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "printing on Cool Plate, first side up",
                       "the plate stays: the print was not sliced for its plate changer (a print started elsewhere)",
                   }));
}

}  // namespace
}  // namespace tarvo::server
