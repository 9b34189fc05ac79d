// Build plates: types checked against the slicer's, and the events of putting
// plates on printers, turning them over, moving and removing them.
#include <gtest/gtest.h>

#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/changers/changers.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/testutil.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using testing::Running;

// The tests call the service's handlers directly against a running server, then read back the live
// printers and the stored events. Both printers are written to the store first and then refreshed,
// so the server knows them before a plate is put on.
class Plates : public ::testing::Test {
 protected:
  Running r;
  printerService svc{nullptr};
  const base::Context bg = base::Context::background();
  void SetUp() override {
    // The service is built with a null server, so this has to come before the first call on it.
    svc.s = r.srv.get();
    for (auto [id, name] : {std::pair{"P1", "Ada"}, {"P2", "Bea"}}) {
      ASSERT_TRUE(r.st().SeePrinter(bg, id, name, "X1C", "box"));
      ASSERT_TRUE(r.srv->refreshPrinter(bg, id));
    }
  }
  template <class M>
  static connect::Request<M> rq(M m) {
    return connect::Request<M>(std::move(m));
  }
  // A non-void helper cannot use ASSERT, so a failure is recorded with EXPECT and an empty plate
  // is returned.
  v1::BuildPlate create(std::string type, std::string name = "", std::string second = "") {
    v1::CreateBuildPlateRequest c;
    c.set_type(std::move(type));
    c.set_name(std::move(name));
    c.set_second_side(std::move(second));
    auto res = svc.CreateBuildPlate(bg, rq(c));
    EXPECT_TRUE(res) << res.error().text();
    return res ? res->msg.plate() : v1::BuildPlate();
  }
  // A failed ASSERT leaves this helper only; the calling test goes on.
  void put(std::string printer, std::string plate, v1::BuildPlateSide side) {
    v1::SetBuildPlateRequest sb;
    sb.set_printer_id(std::move(printer));
    sb.set_build_plate_id(std::move(plate));
    sb.set_side(side);
    auto res = svc.SetBuildPlate(bg, rq(sb));
    ASSERT_TRUE(res) << res.error().text();
  }
  // Walks the listing backwards, so that the expected texts below read in the order the plates
  // were handled.
  std::vector<std::string> events(std::string printer) {
    std::vector<std::string> kinds{"buildplate"};
    auto ev = r.st().PrinterEvents(bg, printer, 0, 50, kinds);
    std::vector<std::string> out;
    for (auto it = ev->first.rbegin(); it != ev->first.rend(); ++it) out.push_back(it->text());
    return out;
  }
};

// Covers both sources of plate types: the built-in list while there is no catalogue, then the
// catalogue's own. Spaces around a type are dropped before the check, so the refusal quotes "Any
// Plate" without them.
TEST_F(Plates, TypesAreTheSlicersOrElseBambuStudiosOwn) {
  // No catalogue yet: Bambu Studio's own types, and no other.
  v1::CreateBuildPlateRequest c;
  c.set_type("  Any Plate ");
  auto res = svc.CreateBuildPlate(bg, rq(c));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "the slicer has no plate type \"Any Plate\": Textured PEI Plate, Cool Plate, Engineering Plate, High Temp "
            "Plate, Supertack Plate");
  c.set_type(" Engineering Plate ");
  res = svc.CreateBuildPlate(bg, rq(c));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->msg.plate().type(), "Engineering Plate");
  v1::PresetCatalog cat;
  // Cool Plate belongs to both models, yet the messages below name it once. Engineering Plate is
  // in neither, so it is gone from the list although it was accepted before.
  cat.add_models()->add_plate_types("Cool Plate");
  cat.add_models()->add_plate_types("Textured PEI Plate");
  cat.mutable_models(1)->add_plate_types("Cool Plate");
  r.srv->bedSettings().takeSlicer(cat, "1.0");
  // An empty type gets a message of its own, which asks for one instead of quoting it.
  c.set_type("");
  res = svc.CreateBuildPlate(bg, rq(c));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "say the build plate's type: Cool Plate, Textured PEI Plate");
  c.set_type("cool plate");  // types compare exactly
  res = svc.CreateBuildPlate(bg, rq(c));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(res.error().text(), "the slicer has no plate type \"cool plate\": Cool Plate, Textured PEI Plate");
}

TEST_F(Plates, PutTurnedMovedAndRemoved) {
  // Only the second side gets a name, so the events say "first side up" for one side and "smooth
  // up" for the other.
  auto cool = create("Cool Plate", "Blue one", "smooth");
  auto pei = create("Textured PEI Plate");
  put("P1", cool.id(), v1::BUILD_PLATE_SIDE_UNSPECIFIED);  // side 0: first
  put("P1", cool.id(), v1::BUILD_PLATE_SIDE_UNSPECIFIED);  // the same again: no event
  put("P1", cool.id(), v1::BUILD_PLATE_SIDE_SECOND);
  EXPECT_EQ(r.srv->printer("P1")->build_plate().side(), v1::BUILD_PLATE_SIDE_SECOND);
  put("P1", cool.id(), v1::BUILD_PLATE_SIDE_UNSPECIFIED);  // keeps the side it shows
  EXPECT_EQ(r.srv->printer("P1")->build_plate().side(), v1::BUILD_PLATE_SIDE_SECOND);
  // Bea gets a plate of her own first, so that the next put is an exchange there and a removal at
  // Ada.
  put("P2", pei.id(), v1::BUILD_PLATE_SIDE_FIRST);
  put("P2", cool.id(), v1::BUILD_PLATE_SIDE_UNSPECIFIED);  // moved from Ada, first side up there
  EXPECT_FALSE(r.srv->printer("P1")->has_build_plate());
  EXPECT_EQ(r.srv->printer("P2")->build_plate().side(), v1::BUILD_PLATE_SIDE_FIRST);
  v1::RemoveBuildPlateRequest rm;
  rm.set_id(cool.id());
  ASSERT_TRUE(svc.RemoveBuildPlate(bg, rq(rm)));

  // Four puts on P1 leave two events, since the second and the fourth change nothing. The third
  // event comes from the put on P2, which takes the plate away with its second side still up.
  EXPECT_EQ(events("P1"), (std::vector<std::string>{
                              "build plate put on: Blue one (Cool Plate), first side up",
                              "build plate turned over: Blue one (Cool Plate), smooth up",
                              "build plate taken off: Blue one (Cool Plate), smooth up (put on Bea)",
                          }));
  // The exchange is one event naming both plates. Removing the plate from the store also takes it
  // off the printer, with its own reason in brackets.
  EXPECT_EQ(events("P2"), (std::vector<std::string>{
                              "build plate put on: Textured PEI Plate, first side up",
                              "build plate changed: Textured PEI Plate, first side up taken off, Blue one (Cool Plate), "
                              "first side up put on",
                              "build plate taken off: Blue one (Cool Plate), first side up (removed from tarvo)",
                          }));

  v1::SetBuildPlateRequest bad;
  bad.set_printer_id("P1");
  // The cast makes a side beyond the named ones, which the message can carry and the handler has
  // to refuse.
  bad.set_side(static_cast<v1::BuildPlateSide>(3));
  auto res = svc.SetBuildPlate(bg, rq(bad));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "a build plate has a first side and a second");
  // The side is still 3 here, so NotFound shows that the printer is looked up before the side is
  // judged.
  bad.set_printer_id("nobody");
  EXPECT_EQ(svc.SetBuildPlate(bg, rq(bad)).error().code(), base::Code::NotFound);
}

// The server's start has already written the four kinds. Loading them again must neither add
// copies nor overwrite a kind that was edited.
TEST(ChangerKinds, BuiltInKindsAreWrittenOnceAndEditsStay) {
  testing::Running r;
  auto bg = base::Context::background();
  auto kinds = r.st().ChangerKinds(bg);
  ASSERT_TRUE(kinds);
  ASSERT_EQ(kinds->size(), 4u);
  auto p1s = r.srv->changers().kind("auto-clear-p1s");
  ASSERT_TRUE(p1s);
  EXPECT_EQ(p1s->sort(), v1::CHANGER_SORT_CLEARER);
  EXPECT_TRUE(p1s->built_in());
  EXPECT_EQ(p1s->models(0), "P1S");

  p1s->set_name("Our auto clear");
  ASSERT_TRUE(r.st().SaveChangerKind(bg, *p1s));
  // Were the built-in kinds written afresh here, the new name would be lost; were they added
  // again, the listing would exceed four.
  ASSERT_TRUE(r.srv->changers().loadChangerKinds(bg));  // as at the next start
  EXPECT_EQ(r.srv->changers().kind("auto-clear-p1s")->name(), "Our auto clear");
  printerService svc(r.srv.get());
  auto listed = svc.ListChangerKinds(bg, connect::Request<v1::ListChangerKindsRequest>(v1::ListChangerKindsRequest()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->msg.kinds_size(), 4);
}

}  // namespace
}  // namespace tarvo::server
