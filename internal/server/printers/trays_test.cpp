// Trays set by hand: the checks of a request, in their order, and the setting it
// becomes; then one setting sent to an agent stub and confirmed by its report.
#include <gtest/gtest.h>

#include "internal/server/agentstub.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/printers/printers.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/testutil.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using testing::AgentStub;
using testing::Running;

// The filament id comes last and is empty by default, which sends toldFilament to its generic
// table.
v1::SetTrayRequest request(int32_t tray, std::string material, std::string color, std::string id = "") {
  v1::SetTrayRequest r;
  r.set_printer_id("P1");
  r.set_tray(tray);
  r.set_material(std::move(material));
  r.set_color(std::move(color));
  r.set_filament_id(std::move(id));
  return r;
}

// GFA00 stands here three times over two models, to show which entry presetOf takes, and GFB00 has
// no material, so it must be treated as unknown.
v1::PresetCatalog catalog() {
  v1::PresetCatalog cat;
  auto* x1 = cat.add_models();
  auto* a = x1->add_filaments();
  a->set_filament_id("GFA00");
  a->set_material("pla");  // no range: a later one with a range wins
  auto* noMaterial = x1->add_filaments();
  noMaterial->set_filament_id("GFB00");
  auto* p1 = cat.add_models();
  auto* b = p1->add_filaments();
  b->set_filament_id("GFA00");
  b->set_material("PLA");
  b->set_nozzle_min(190);
  b->set_nozzle_max(230);
  // This one has a higher maximum but comes after an entry that already has one, so the expected
  // range stays 190 to 230.
  auto* c = p1->add_filaments();
  c->set_filament_id("GFA00");
  c->set_material("PLA");
  c->set_nozzle_max(250);
  return cat;
}

// Runs toldFilament and then traySetting, the order SetTray uses, without a server or an agent.
TEST(SetTrays, RequestsBecomeSettings) {
  auto cat = catalog();
  v1::Printer p;
  p.set_id("P1");
  struct Case {
    std::string name;
    v1::SetTrayRequest req;
    const v1::PresetCatalog* cat;
    std::string error;  // empty: the setting below
    // These have defaults so that a case expecting an error can stop after its text.
    int32_t ams = 0, tray = 0;
    std::string id = "", material = "", color = "";
    int32_t min = 0, max = 0;
  } cases[] = {
      {"external holder", request(254, "pla ", "#1a2b3c"), nullptr, "", 255, 254, "GFL99", "PLA", "1A2B3CFF", 190, 240},
      {"slot 7", request(7, "PETG", "1A2B3C80"), nullptr, "", 1, 3, "GFG99", "PETG", "1A2B3CFF", 220, 260},
      {"tray 16", request(16, "PLA", "#000000"), nullptr, "a tray is 0 to 15, or 254 for the external spool"},
      {"tray 255", request(255, "PLA", "#000000"), nullptr, "a tray is 0 to 15, or 254 for the external spool"},
      {"tray -1", request(-1, "PLA", "#000000"), nullptr, "a tray is 0 to 15, or 254 for the external spool"},
      {"PLA+", request(0, "PLA+", "#000000"), nullptr, "a tray holds PLA, PETG, ABS, ASA or TPU, not PLA+"},
      {"no material", request(0, "", "#000000"), nullptr, "a tray holds PLA, PETG, ABS, ASA or TPU, not "},
      {"a word for a colour", request(0, "PLA", "red"), nullptr, "a color is #RRGGBB, not red"},
      {"the colour before the tray", request(99, "PLA", "red"), nullptr, "a color is #RRGGBB, not red"},
      {"no catalogue yet", request(0, "", "#000000", "GFA00"), nullptr, "Bambu Studio has no filament GFA00"},
      {"a preset with a range wins", request(2, "", "#FFFFFF", "GFA00"), &cat, "", 0, 2, "GFA00", "PLA", "FFFFFFFF",
       190, 230},
      {"the preset's material differs", request(2, "PETG", "#FFFFFF", "GFA00"), &cat, "filament GFA00 is PLA, not PETG"},
      {"a preset without a material", request(2, "", "#FFFFFF", "GFB00"), &cat, "Bambu Studio has no filament GFB00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto told = trays::toldFilament(c.cat, c.req);
    // traySetting runs only when the filament was found; otherwise the first error is passed on. A
    // material error therefore hides a wrong colour or tray.
    base::Result<v1::TraySetting> got = told ? trays::traySetting(p, *told, c.req) : base::fail(told.error());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), base::Code::InvalidArgument);
      EXPECT_EQ(got.error().text(), c.error);
      // A failed result holds no setting to read, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->ams_id(), c.ams);
    EXPECT_EQ(got->tray_id(), c.tray);
    EXPECT_EQ(got->filament_id(), c.id);
    EXPECT_EQ(got->material(), c.material);
    EXPECT_EQ(got->color(), c.color);
    EXPECT_EQ(got->nozzle_min(), c.min);
    EXPECT_EQ(got->nozzle_max(), c.max);
  }
}

// The agent stub reports a black tray, receives the command, reports the new colour and confirms.
// SetTray must then return the printer with that colour and leave one event.
TEST(SetTrays, SentAndConfirmedByTheNextReport) {
  Running r;
  auto bg = base::Context::background();
  AgentStub a(r.url(), *r.st().MintToken(bg, "box", "agent"));
  a.open({"P1"});
  // The server learns of the agent's connection in its own time, so the test waits until the
  // printer is listed under it.
  ASSERT_TRUE(testkit::eventually([&] {
    auto p = r.srv->printer("P1");
    return p && p->agent() == "box";
  }));
  // The service is called directly, so the errors are read as SetTray returns them.
  printerService svc(r.srv.get());
  auto offline = svc.SetTray(bg, connect::Request<v1::SetTrayRequest>(request(0, "nylon", "#FFFFFF")));
  ASSERT_FALSE(offline);  // offline is said before the material
  EXPECT_EQ(offline.error().text(), "name of P1 is offline");

  // Sends the printer as online with one tray, at index 5. Material and id are those the generic
  // table gives for PETG, so only the colour decides whether trayHoldsSetting is met.
  auto report = [&](std::string color) {
    v1::Printer p;
    p.set_id("P1");
    p.set_online(true);
    p.set_status(v1::PRINTER_STATUS_IDLE);
    auto* t = p.add_trays();
    t->set_index(5);
    t->set_material("PETG");
    t->set_filament_id("GFG99");
    t->set_color(std::move(color));
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    ASSERT_TRUE(a.client().ReportPrinters(bg, a.req(req)));
  };
  report("#000000");
  // SetTray blocks until the command is answered, so the agent has to answer from another thread.
  std::thread agent([&] {
    auto m = a.next();
    while (m && !m->has_set_tray()) m = a.next();
    ASSERT_TRUE(m);
    // Tray 5 is unit 5 / 4 = 1, slot 5 % 4 = 1.
    EXPECT_EQ(m->set_tray().ams_id(), 1);
    EXPECT_EQ(m->set_tray().tray_id(), 1);
    // Reported before the answer, so the new colour can be there at SetTray's first look and the
    // test need not wait for a later one.
    report("#00FF00");
    ASSERT_TRUE(a.answer(m->id(), true));
  });
  // Sent in lower case while the report is in upper case: the comparison must not depend on case.
  auto res = svc.SetTray(bg, connect::Request<v1::SetTrayRequest>(request(5, "petg", "#00ff00")));
  // Joined before the next ASSERT, which may return from the test; destroying a thread that is
  // still joinable ends the whole program.
  agent.join();
  ASSERT_TRUE(res) << res.error().text();
  // Position 0 in the list, although the tray's index is 5: the report holds a single tray.
  EXPECT_EQ(res->msg.printer().trays(0).color(), "#00FF00");
  std::vector<std::string> kinds{"command"};
  auto ev = r.st().PrinterEvents(bg, "P1", 0, 10, kinds);
  ASSERT_TRUE(ev);
  // The earlier offline call returned before anything was sent, so it left no event and only the
  // successful one is counted.
  ASSERT_EQ(ev->first.size(), 1u);
  EXPECT_EQ(ev->first[0].text(), "set AMS slot 2 to hold #00FF00 (PETG)");
}

// A tray's names come from the catalogue's colours: on every report before it is
// kept, and for every live printer when a catalogue arrives, when only the
// printers whose trays then read differently are published.
TEST(TrayNames, FromTheCatalogOnReportsAndWhenOneArrives) {
  Running r;
  auto bg = base::Context::background();
  AgentStub a(r.url(), *r.st().MintToken(bg, "box", "agent"));
  a.open({"P1"});
  ASSERT_TRUE(testkit::eventually([&] {
    auto p = r.srv->printer("P1");
    return p && p->agent() == "box";
  }));
  // The first tray has a filament id the catalogue will know and a colour that varies. The second
  // has no id and a name of its own, so nothing in the catalogue should fit it.
  auto report = [&](std::string color) {
    v1::Printer p;
    p.set_id("P1");
    p.set_online(true);
    auto* t = p.add_trays();
    t->set_index(0);
    t->set_material("PLA");
    t->set_filament_id("GFA00");
    t->set_filament("Bambu PLA Basic");
    t->set_color(std::move(color));
    auto* other = p.add_trays();
    other->set_index(1);
    other->set_material("PLA");
    other->set_filament("Someone's PLA");
    other->set_color("#123456");
    v1::ReportPrintersRequest req;
    *req.add_printers() = std::move(p);
    ASSERT_TRUE(a.client().ReportPrinters(bg, a.req(req)));
  };
  // Asks the server anew each time, so a call after a change sees it. The tray is returned as a
  // copy, because the printer it is read from is a temporary.
  auto tray = [&](int i) { return r.srv->printer("P1")->trays(i); };
  report("#C12E1F");
  EXPECT_EQ(tray(0).filament(), "Bambu PLA Basic");  // no catalogue yet
  EXPECT_EQ(tray(0).color_name(), "");

  auto cat = catalog();
  // The colour entry carries the same id as the first tray and exactly the colour it reported, so
  // filament, name and code should all be filled in.
  auto* red = cat.add_colors();
  red->set_filament_id("GFA00");
  red->set_filament("PLA Basic");
  red->set_code("10200");
  red->set_name("Red");
  red->add_colors("#C12E1F");
  // Subscribed after the first report and before the catalogue, so that the count below covers
  // what the catalogue causes.
  auto sub = r.srv->hub().subscribe();
  // Empties the subscription without waiting and adds 1 for each message about P1, so each call
  // counts only what came since the one before.
  auto published = [&] {
    int n = 0;
    while (auto e = sub->tryPop()) n += (*e)->has_printer() && (*e)->printer().id() == "P1";
    return n;
  };
  r.srv->bedSettings().takeSlicer(cat, "2.0");
  EXPECT_EQ(tray(0).filament(), "PLA Basic");
  EXPECT_EQ(tray(0).color_name(), "Red");
  EXPECT_EQ(tray(0).color_code(), "10200");
  EXPECT_EQ(tray(1).filament(), "Someone's PLA");  // unknown to the catalogue: left as reported
  EXPECT_EQ(tray(1).color_name(), "");
  EXPECT_EQ(published(), 1);
  // The same catalogue and version again: every tray gets the names it already has, so nothing may
  // be published.
  r.srv->bedSettings().takeSlicer(cat, "2.0");
  EXPECT_EQ(published(), 0) << "nothing reads differently";

  // A near colour takes the nearest name, but no code: it is not that colour.
  report("#C42E1F");
  // Only red differs: C4 is 196 and the catalogue's C1 is 193, while green and blue are equal.
  EXPECT_EQ(tray(0).color_name(), "Red");
  EXPECT_EQ(tray(0).color_code(), "");
  EXPECT_EQ(tray(0).filament(), "PLA Basic");
}

}  // namespace
}  // namespace tarvo::server
