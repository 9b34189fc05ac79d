// Assemblies flattened to placed parts, and loading part studios and assemblies
// ahead, against the stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/onshape/fixture_test.h"
#include "internal/onshape/internal.h"
#include "internal/testkit/testkit.h"

namespace tarvo::onshape {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

class Assemblies : public Fixture {
 protected:
  const stub::Document& machine() const { return standin().world().doc("Machine"); }
  // Element 1 is the assembly; element 0 is the part studio that holds the machine's own parts, as
  // the wheel's picture address below shows.
  const stub::Element& top() const { return machine().elements[1]; }
  v1::OnshapeBranch work(const stub::Document& d) const {
    v1::OnshapeBranch b;
    b.set_kind(v1::BRANCH_KIND_WORKSPACE);
    b.set_id(d.workspaceId);
    return b;
  }
};

TEST_F(Assemblies, FlattenedAsTheStandInPlacedThem) {
  auto flat = client().assembly(bg(), machine().id, work(machine()), top().id);
  ASSERT_TRUE(flat) << flat.error().text();
  // A workspace is a moving state, so the client has to resolve it first. The machine's own parts
  // must then all carry the microversion of the document's current generation.
  std::string mmv = machine().microversion(machine().gen);

  struct Part {
    std::string name, document, documentName, microversion, version, configuration;
    int count;
    bool standard;
    bool operator==(const Part&) const = default;
  };
  std::vector<Part> got;
  for (const auto& p : flat->parts) {
    got.push_back({p.name(), p.document_id(), p.document_name(), p.microversion(), p.version_id(), p.configuration(),
                   p.count(), p.standard_content()});
  }
  std::string b = brackets().id, v1 = brackets().versions[1].id, std = stub::idOf("Standard");
  // One entry for each part and configuration: the bracket is there twice because List_size=M is
  // another shape, while six wheels fold into one entry with count 6. The counts add up to 13, the
  // number of placements checked further down. Only the brackets come from a version of another
  // document, so only they have a version id.
  EXPECT_EQ(got, (std::vector<Part>{
                     {"Bolt", std, "", stub::idOf("Standard/m/1"), "", "", 1, true},
                     {"Bracket", b, "Brackets", mv(1), v1, "", 1, false},
                     {"Bracket", b, "Brackets", mv(1), v1, "List_size=M", 1, false},
                     {"Collar <a1>", machine().id, "Machine", mmv, "", "", 1, false},
                     {"Pin", machine().id, "Machine", mmv, "", "", 2, false},
                     {"Plate", machine().id, "Machine", mmv, "", "", 1, false},
                     {"Wheel", machine().id, "Machine", mmv, "", "", 6, false},
                 }));
  // These indexes rest on the order checked above: 6 is the wheel and 2 is the bracket at
  // List_size=M. Pictures are addressed by microversion, and a part's configuration has to reach
  // its view or the default shape would be drawn.
  EXPECT_EQ(flat->parts[6].thumbnail(),
            shadedView(fmt::format("/d/{}/m/{}/e/{}", machine().id, mmv, machine().elements[0].id), "JCD", ""));
  EXPECT_EQ(flat->parts[2].thumbnail(),
            shadedView(fmt::format("/d/{}/m/{}/e/{}", b, mv(1), studio().id), "JHD", "List_size=M"));

  // Every placed part the stand-in built, in its order, with its transform.
  auto model = top().assembly(mmv);
  std::vector<stub::Placement> want;
  for (const auto& o : model.occurrences) {
    if (o.isPart && !o.under && !o.suppressed) want.push_back(o);
  }
  ASSERT_EQ(flat->occurrences.size(), want.size());
  // Without a fixed number the test would also pass if the filter above let nothing through and
  // the client returned nothing. The sizes are asserted before the loop because it indexes both
  // lists with one counter.
  ASSERT_EQ(want.size(), 13u);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& o = flat->occurrences[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<std::string>(o.path().begin(), o.path().end()), want[i].path);
    EXPECT_EQ(std::vector<double>(o.transform().begin(), o.transform().end()),
              std::vector<double>(want[i].transform.begin(), want[i].transform.end()));
    EXPECT_EQ(o.hidden(), want[i].hidden);
    // part() is an index into flat->parts, so a placement carries no name or document of its own.
    // It must lie within that list, as callers use it without a further lookup, like the check for
    // the plate below.
    ASSERT_GE(o.part(), 0);
    ASSERT_LT(o.part(), static_cast<int>(flat->parts.size()));
  }
  // The second axle is hidden as a whole; in the first, one wheel is.
  int hidden = 0;
  for (const auto& o : flat->occurrences) hidden += o.hidden();
  // One wheel of the first axle leaves four placements for the second, so hiding a subassembly
  // must reach each part beneath it.
  EXPECT_EQ(hidden, 5);
  EXPECT_EQ(flat->parts[static_cast<size_t>(flat->occurrences[0].part())].name(), "Plate");

  // Entry 1 and not 0: the assembly is read at a microversion, so the request that resolves the
  // workspace comes before it.
  EXPECT_EQ(standin().log()[1]["path"],
            fmt::format("/api/v9/assemblies/d/{}/m/{}/e/{}?configuration=default&includeMateFeatures=false&"
                        "includeNonSolids=true",
                        machine().id, mmv, top().id));
  // A document's name is asked once, and one that cannot be had leaves it empty.
  EXPECT_EQ(standin().asked("/api/v9/documents/" + machine().id), 1);
  // Collar, pin, plate and wheel share the single lookup of the machine's name, and the standard
  // document's lookup is not tried again after it gave no name.
  EXPECT_EQ(standin().asked("/api/v9/documents/" + std), 1);
}

// A definition written by hand.
json instance(std::string id, std::string type, std::string name = "x", std::string partId = "P1") {
  // An empty documentId stands for the assembly's own document. Its microversion is handed to
  // assemblyParts separately, so a part may leave documentMicroversion empty here. An instance of
  // type Assembly gets "M", so that together with element "E" and the default configuration it
  // points at the definition called sub in the test below.
  return {{"id", id},
          {"type", type},
          {"name", name},
          {"documentId", ""},
          {"elementId", "E"},
          {"partId", partId},
          {"configuration", "default"},
          {"documentMicroversion", type == "Assembly" ? "M" : ""},
          {"suppressed", false}};
}
json occurrence(std::vector<std::string> path, int numbers = 16) {
  // Only how many numbers there are matters to these tests: 16 is taken as a transform, and the
  // case with 12 is refused.
  return {{"path", path}, {"transform", std::vector<double>(static_cast<size_t>(numbers), 1.0)}, {"hidden", false}};
}

TEST(AssemblyParts, MalformedAnswersAreRefused) {
  json sub{{"documentId", ""}, {"elementId", "E"}, {"configuration", "default"}, {"documentMicroversion", "M"},
           {"instances", {instance("s1", "Part")}}};
  struct Case {
    const char* what;
    json answer;
    std::string error;
  };
  auto root = [](json instances, json occurrences) {
    return json{{"instances", instances}, {"occurrences", occurrences}};
  };
  // Each answer breaks one rule and is otherwise well formed, so the exact error shows which check
  // caught it. The duplicate definition is refused although no instance refers to it. In "a/b" the
  // subassembly is found and only b is missing inside it, whereas Axle <1> has no definition at
  // all.
  std::vector<Case> cases = {
      {"twice the same subassembly", {{"rootAssembly", root({}, {})}, {"subAssemblies", {sub, sub}}},
       "duplicate subassembly definition"},
      {"no path", {{"rootAssembly", root({instance("a", "Part")}, {occurrence({})})}}, "assembly occurrence has no instance path"},
      {"unknown instance",
       {{"rootAssembly", root({instance("a", "Assembly")}, {occurrence({"a", "b"})})}, {"subAssemblies", {sub}}},
       "unresolved assembly occurrence a/b"},
      {"through a part", {{"rootAssembly", root({instance("a", "Part")}, {occurrence({"a", "s1"})})}},
       "non-assembly in occurrence path"},
      {"unknown subassembly", {{"rootAssembly", root({instance("a", "Assembly", "Axle <1>")}, {occurrence({"a", "s1"})})}},
       "unresolved subassembly Axle <1>"},
      {"another type", {{"rootAssembly", root({instance("a", "Mate")}, {occurrence({"a"})})}},
       "unsupported BOM instance type Mate"},
      {"a short transform", {{"rootAssembly", root({instance("a", "Part")}, {occurrence({"a"}, 12)})}},
       "part occurrence has invalid placement"},
      {"no part id", {{"rootAssembly", root({instance("a", "Part", "Pin <1>", "")}, {occurrence({"a"})})}},
       "part Pin <1> has incomplete immutable source"},
      {"placements missing", {{"rootAssembly", root({instance("a", "Part")}, json::array())}},
       "assembly returned no occurrence placements"},
  };
  for (const auto& c : cases) {
    std::optional<WrongKind> wrong;
    auto r = assemblyParts("D", "M0", Val(&c.answer, &wrong));
    EXPECT_EQ(errorOf(r), c.error) << c.what;
  }
  // A part of another document without a microversion is incomplete too.
  json other = instance("a", "Part", "Far");
  other["documentId"] = "OTHER";
  json answer{{"rootAssembly", root({other}, {occurrence({"a"})})}};
  std::optional<WrongKind> wrong;
  EXPECT_EQ(errorOf(assemblyParts("D", "M0", Val(&answer, &wrong))), "part Far has incomplete immutable source");
  // An empty assembly is two empty lists.
  json empty{{"rootAssembly", root({}, {})}};
  // Empty braces passed to root() become JSON null, not an empty array, so this also shows that
  // null lists are read as empty. With an instance but no occurrences the same call fails, as
  // "placements missing" checks.
  auto none = assemblyParts("D", "M0", Val(&empty, &wrong));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->parts.empty());
  EXPECT_TRUE(none->occurrences.empty());
}

// ---- loading ahead ----

TEST_F(Assemblies, AfterLoadingAheadAnImportAsksNothing) {
  // Declared before the clients and therefore destroyed after them, so the directory outlives
  // whatever they keep in it.
  testkit::TempDir dir;
  auto shared = share(dir.path().string(), 0);
  std::vector<std::string> lines;
  auto log = std::make_shared<base::Logger>([&](std::string_view l) { lines.emplace_back(l); });
  Client warm = makeClient(standin().url(), "the-secret", shared, log, true);
  ASSERT_TRUE(warm.warmStudio(bg(), brackets().id, work(brackets()), studio().id, true));
  for (const auto& e : standin().log()) EXPECT_EQ(e["background"], "1") << e["path"];
  // warmStudio succeeds even when one part's picture fails, so its result alone does not prove
  // that everything was loaded. The missing log line does.
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("loading ahead"))) << l;

  // The import of each part at the workspace's state, by a client of its own with an
  // empty mass cache, is answered from the answer cache.
  int before = standin().asked();
  Client importer = makeClient(standin().url(), "the-secret", share(dir.path().string(), 0));
  auto listed = importer.parts(bg(), brackets().id, work(brackets()), studio().id, v1::ELEMENT_TYPE_PART_STUDIO, true);
  ASSERT_TRUE(listed);
  // The baseline is taken after the listing, which may ask twice. From here to the end of the test
  // a single further request is a failure.
  int afterList = standin().asked();
  EXPECT_EQ(afterList - before, 2);  // the workspace's microversion and the document's name: they can change
  for (const auto& p : *listed) {
    v1::OnshapeRef ref;
    ref.set_document_id(brackets().id);
    ref.set_element_id(studio().id);
    ref.set_part_id(p.part_id());
    // The microversion the workspace stands at. What is read at a microversion cannot change, so
    // these answers can come from the cache without asking again.
    ref.set_microversion(mv(3));
    ref.set_configuration(p.configuration());
    ASSERT_TRUE(importer.stl(bg(), ref));
    EXPECT_EQ(importer.elementAt(bg(), brackets().id, mv(3), studio().id).name(), "Parts");
    ASSERT_TRUE(importer.partMass(bg(), ref)->found);
    ASSERT_TRUE(importer.thumbnail(bg(), p.thumbnail()));
  }
  ASSERT_TRUE(importer.studio(bg(), brackets().id, mv(3), studio().id, ""));
  EXPECT_EQ(standin().asked(), afterList);
}

TEST_F(Assemblies, ALoadGoesOnPastAFailedPictureAndExportsOnlyWhenAsked) {
  std::vector<std::string> lines;
  Client c = client();
  c.log = std::make_shared<base::Logger>([&](std::string_view l) { lines.emplace_back(l); });
  fault({{"mode", "status"}, {"status", 500}, {"path", "/api/thumbnails/"}});
  ASSERT_TRUE(c.warmStudio(bg(), brackets().id, work(brackets()), studio().id, false));
  std::string failed;
  for (const auto& l : lines) {
    if (l.find("loading ahead") != std::string::npos) failed += l;
  }
  EXPECT_THAT(failed, HasSubstr("msg=\"onshape: loading ahead, one part failed\" what=picture part=Bracket "
                                  "error=\"Onshape answered 500 for /api/thumbnails/"));
  // The two kinds of tessellation are told apart by their angle tolerance: 0.1 draws the studio,
  // 0.05 exports a part.
  EXPECT_EQ(standin().asked("/tessellatedfaces?angleTolerance=0.1"), 1);  // the studio was drawn
  EXPECT_EQ(standin().asked("angleTolerance=0.05"), 0);                  // no exports

  // A branch whose microversion cannot be had ends the load.
  v1::OnshapeBranch gone;
  gone.set_kind(v1::BRANCH_KIND_WORKSPACE);
  gone.set_id(stub::idOf("gone"));
  EXPECT_THAT(errorOf(c.warmStudio(bg(), brackets().id, gone, studio().id, true)), HasSubstr("Onshape answered 404"));
}

TEST_F(Assemblies, AnAssemblyLoadsEachStudioOnceAndExportsNoStandardContent) {
  auto toWarm = client().assemblyToWarm(bg(), machine().id, work(machine()), top().id, false);
  ASSERT_TRUE(toWarm) << toWarm.error().text();
  EXPECT_EQ(toWarm->microversion, machine().microversion(machine().gen));
  EXPECT_EQ(toWarm->parts.size(), 7u);
  EXPECT_EQ(toWarm->studios, 4);  // the pieces, the brackets at two configurations, the bolts

  // Clears the requests made while planning, so that the counts below belong to warmAssembly
  // alone. It works from the microversion and parts that assemblyToWarm returned, so planning has
  // to come first.
  standin().reset();
  std::vector<std::string> lines;
  Client c = client();
  c.log = std::make_shared<base::Logger>([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(c.warmAssembly(bg(), toWarm->microversion, toWarm->parts, true));
  // The bolts' studio is not there: its parts list fails before it is drawn.
  EXPECT_EQ(standin().asked("/tessellatedfaces?angleTolerance=0.1"), 3);
  EXPECT_EQ(standin().asked("/tessellatedfaces?angleTolerance=0.05"), 6);  // every part but the bolt
  EXPECT_EQ(standin().asked("partId=JB0"), 0);
  std::string failed;
  for (const auto& l : lines) failed += l;
  EXPECT_THAT(failed, HasSubstr("what=picture part=Bolt"));
  EXPECT_THAT(failed, HasSubstr("what=studio part=Bolt"));
  // failed holds the whole log here. The bolt's picture and studio were tried and failed, but its
  // export was never started because it is standard content.
  EXPECT_THAT(failed, ::testing::Not(HasSubstr("what=export")));
}

TEST_F(Assemblies, LargeAssembliesAreRefusedUnlessAllIsAsked) {
  // An assembly of n distinct parts spread over s part studios.
  auto made = [&](int n, int s) {
    json instances = json::array(), occurrences = json::array();
    for (int i = 0; i < n; ++i) {
      // Both the instance id and the part id carry the number. With equal part ids, parts in one
      // studio would fold into one entry with a higher count, and the limit would not be reached.
      json in = instance("i" + std::to_string(i), "Part", "Part " + std::to_string(i), "P" + std::to_string(i));
      // Taking the remainder uses all s studios as long as n is at least s: 151 parts over 3
      // studios give 51, 50 and 50.
      in["elementId"] = stub::idOf("studio " + std::to_string(i % s));
      instances.push_back(in);
      occurrences.push_back(occurrence({"i" + std::to_string(i)}));
    }
    standin().reset();
    fault({{"mode", "body"},
           {"type", "application/json"},
           {"path", "/api/v9/assemblies/"},
           {"body", json{{"rootAssembly", {{"instances", instances}, {"occurrences", occurrences}}}}.dump()}});
  };
  // The limits are inclusive and tested one at a time: 151 parts in 3 studios breaks only the
  // first, 150 in 26 only the second, and 150 in 25 sits on both and passes.
  made(151, 3);
  EXPECT_EQ(errorOf(client().assemblyToWarm(bg(), machine().id, work(machine()), top().id, false)),
            "it uses 151 parts from 3 part studios, more than is worth loading ahead (150 parts, 25 studios): load the "
            "part studios that changed instead, or say all");
  auto all = client().assemblyToWarm(bg(), machine().id, work(machine()), top().id, true);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->parts.size(), 151u);
  made(150, 26);
  EXPECT_THAT(errorOf(client().assemblyToWarm(bg(), machine().id, work(machine()), top().id, false)),
              HasSubstr("it uses 150 parts from 26 part studios"));
  made(150, 25);
  auto fits = client().assemblyToWarm(bg(), machine().id, work(machine()), top().id, false);
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->studios, 25);
}

}  // namespace
}  // namespace tarvo::onshape
