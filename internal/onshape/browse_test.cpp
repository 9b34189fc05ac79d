// Browsing Onshape through the stand-in: documents, folders, branches, elements,
// pictures and links, and the parts of a part studio with copies of one shape
// marked and configurations expanded into variants.

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/onshape/fixture_test.h"
#include "internal/onshape/internal.h"
#include "internal/testkit/testkit.h"

namespace tarvo::onshape {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Names a state of a document. A workspace is addressed with /w/ and moves on with each change; a
// version is addressed with /v/ and stays as it is.
v1::OnshapeBranch branch(v1::BranchKind kind, std::string id) {
  v1::OnshapeBranch b;
  b.set_kind(kind);
  b.set_id(std::move(id));
  return b;
}

// Most tests read the Brackets document in one of two states: the workspace, which stands at
// mv(3), and a version, which stands at mv(1). Using the version keeps the expected parts and
// pictures independent of later changes in the workspace.
class Browse : public Fixture {
 protected:
  v1::OnshapeBranch workspace() const { return branch(v1::BRANCH_KIND_WORKSPACE, brackets().workspaceId); }
  v1::OnshapeBranch v1Branch() const { return branch(v1::BRANCH_KIND_VERSION, brackets().versions[1].id); }
  const stub::Document& machine() const { return standin().world().doc("Machine"); }
  std::string folderId(const std::string& name) const { return stub::idOf("folder/" + name); }
};

TEST_F(Browse, DocumentsAndOneDocument) {
  auto docs = client().documents(bg(), "  brack \n");
  ASSERT_TRUE(docs) << docs.error().text();
  // The blanks and the line break around the search text are gone before it becomes q. An empty
  // search, further down, leaves q out of the address altogether.
  EXPECT_EQ(standin().log()[0]["path"],
            "/api/v9/documents?filter=0&limit=20&offset=0&q=brack&sortColumn=modifiedAt&sortOrder=desc");
  ASSERT_EQ(docs->size(), 2u);  // "Brackets" and "Grid of brackets", newest modified first
  EXPECT_EQ((*docs)[1].name(), "Grid of brackets");
  const auto& d = (*docs)[0];
  EXPECT_EQ(d.id(), brackets().id);
  EXPECT_EQ(d.name(), "Brackets");
  EXPECT_EQ(d.owner(), "Kaisa Mäki");
  EXPECT_EQ(d.default_workspace_id(), brackets().workspaceId);
  EXPECT_EQ(d.modified_at(), millis("2026-03-02T10:15:30.125Z"));
  EXPECT_EQ(d.thumbnail(), fmt::format("{}/api/thumbnails/d/{}/w/{}/s/300x170", kOrigin, d.id(), d.default_workspace_id()));

  auto all = client().documents(bg(), "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].name(), "Brackets");  // newest modified first
  EXPECT_EQ(standin().log()[1]["path"], "/api/v9/documents?filter=0&limit=20&offset=0&sortColumn=modifiedAt&sortOrder=desc");

  auto one = client().document(bg(), machine().id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name(), "Machine");
}

// Picks the picture whose width is closest to 300. A size that cannot be read loses to any
// readable one, but is still taken when there is nothing else, and an empty list gives an empty
// address.
TEST(Best, TheSizeNearest300Wide) {
  auto pick = [](nlohmann::json sizes) {
    std::optional<WrongKind> wrong;
    return best(Val(&sizes, &wrong));
  };
  using J = nlohmann::json;
  EXPECT_EQ(pick(J::array({{{"size", "70x40"}, {"href", "a"}}, {{"size", "300x170"}, {"href", "b"}},
                           {{"size", "600x340"}, {"href", "c"}}})),
            "b");
  // 200 and 400 are both 100 away from 300; on a tie the earlier entry stays.
  EXPECT_EQ(pick(J::array({{{"size", "200x100"}, {"href", "a"}}, {{"size", "400x100"}, {"href", "b"}}})), "a");
  EXPECT_EQ(pick(J::array({{{"size", "wide"}, {"href", "a"}}, {{"size", "500x100"}, {"href", "b"}}})), "b");
  EXPECT_EQ(pick(J::array({{{"size", "x"}, {"href", "a"}}})), "a");
  EXPECT_EQ(pick(J::array()), "");
}

TEST_F(Browse, FoldersPageByPageWithTheirPath) {
  auto root = client().folder(bg(), "");
  ASSERT_TRUE(root) << root.error().text();
  std::vector<std::string> names;
  for (const auto& f : root->folders) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Projects", "Huge", "Deep 1"}));
  ASSERT_EQ(root->documents.size(), 1u);  // the library item is not a document
  EXPECT_EQ(root->documents[0].name(), "Brackets");
  EXPECT_TRUE(root->path.empty());
  EXPECT_EQ(root->folders[0].modified_at(), millis("2026-02-02T08:00:00Z"));

  // Three pages: the next page's address is followed by its path alone.
  standin().reset();
  auto projects = client().folder(bg(), folderId("Projects"));
  ASSERT_TRUE(projects) << projects.error().text();
  EXPECT_EQ(projects->documents.size(), 122u);
  ASSERT_EQ(projects->path.size(), 1u);
  EXPECT_EQ(projects->path[0].name(), "Projects");
  // Folders on the path are read one by one by id, and the expected entry has no modification
  // time, unlike the folders in a listing.
  EXPECT_EQ(projects->path[0].modified_at(), 0);
  auto log = standin().log();
  // 122 documents at 50 to a page take three requests, and the fourth reads the folder itself for
  // its path.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1]["path"], "/api/v9/globaltreenodes/folder/" + folderId("Projects") + "?limit=50&offset=50");
  EXPECT_EQ(log[3]["path"], "/api/v9/folders/" + folderId("Projects"));

  // At most 20 pages.
  auto huge = client().folder(bg(), folderId("Huge"));
  ASSERT_TRUE(huge);
  // 20 pages of 50. A longer folder is cut off there and still counts as a success, so a caller
  // cannot tell from the result that more exists.
  EXPECT_EQ(huge->documents.size(), 1000u);

  // At most 12 folders on the path: the innermost.
  standin().reset();
  auto deep = client().folder(bg(), folderId("Deep 14"));
  ASSERT_TRUE(deep);
  ASSERT_EQ(deep->path.size(), 12u);
  // The climb starts at the folder asked for and goes outwards, but the path is returned outermost
  // first. From Deep 14 twelve steps reach Deep 3, so Deep 1 and Deep 2 are dropped, and no
  // thirteenth folder is asked for.
  EXPECT_EQ(deep->path.front().name(), "Deep 3");
  EXPECT_EQ(deep->path.back().name(), "Deep 14");
  EXPECT_EQ(standin().asked("/api/v9/folders/"), 12);

  // A parent whose id is no Onshape id ends the climb; the listing stands.
  auto inner = client().folder(bg(), folderId("Inner"));
  ASSERT_TRUE(inner) << inner.error().text();
  ASSERT_EQ(inner->path.size(), 2u);
  EXPECT_EQ(inner->path.front().name(), "Shared");
  EXPECT_EQ(inner->path.back().name(), "Inner");

  // The id becomes part of a request path, so anything that is not shaped like an id is refused
  // before an address is built from it.
  EXPECT_EQ(errorOf(client().folder(bg(), "../status")), "not an Onshape id: \"../status\"");
  // A failed page fails the whole listing.
  fault({{"mode", "status"}, {"status", 500}, {"path", "offset=100"}});
  EXPECT_EQ(errorOf(client().folder(bg(), folderId("Projects"))),
            "Onshape answered 500 for /api/v9/globaltreenodes/folder/" + folderId("Projects"));
}

TEST_F(Browse, BranchesElementsAndMicroversions) {
  auto branches = client().branches(bg(), brackets().id);
  ASSERT_TRUE(branches) << branches.error().text();
  std::vector<std::string> names;
  for (const auto& b : *branches) names.push_back(b.name());
  // Workspaces come first, then the versions with the newest on top.
  EXPECT_EQ(names, (std::vector<std::string>{"Main", "V2", "V1", "start"}));
  EXPECT_EQ((*branches)[0].kind(), v1::BRANCH_KIND_WORKSPACE);
  EXPECT_EQ((*branches)[1].kind(), v1::BRANCH_KIND_VERSION);
  EXPECT_EQ((*branches)[1].created_at(), millis("2026-02-20T12:30:00.25Z"));
  EXPECT_EQ((*branches)[1].description(), "the block grew a little");

  auto elements = client().elements(bg(), brackets().id, v1Branch());
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 2u);  // the drawing is left out
  EXPECT_EQ((*elements)[0].name(), "Parts");
  EXPECT_EQ((*elements)[0].type(), v1::ELEMENT_TYPE_PART_STUDIO);
  EXPECT_EQ((*elements)[0].thumbnail(), fmt::format("{}/api/thumbnails/d/{}/v/{}/e/{}/s/300x170", kOrigin,
                                                    brackets().id, v1Branch().id(), studio().id));
  auto machineElements = client().elements(bg(), machine().id, branch(v1::BRANCH_KIND_WORKSPACE, machine().workspaceId));
  ASSERT_TRUE(machineElements);
  EXPECT_EQ((*machineElements)[1].type(), v1::ELEMENT_TYPE_ASSEMBLY);

  EXPECT_EQ(*client().microversion(bg(), brackets().id, workspace()), mv(3));
  EXPECT_EQ(*client().microversion(bg(), brackets().id, v1Branch()), mv(1));
  // The last two requests are those of the two microversion calls above, in order. A workspace has
  // an address for its current microversion, whereas a version's is read from the version's own
  // record.
  auto log = standin().log();
  EXPECT_THAT(log[log.size() - 2]["path"].get<std::string>(), HasSubstr("/w/" + brackets().workspaceId + "/currentmicroversion"));
  EXPECT_EQ(log.back()["path"], "/api/v9/documents/d/" + brackets().id + "/versions/" + v1Branch().id());
}

TEST_F(Browse, PicturesOnlyFromOnshape) {
  std::string at = fmt::format("/api/thumbnails/d/{}/w/{}/s/300x170", brackets().id, brackets().workspaceId);
  // Each address misses at least one condition: https, a host that is onshape.com or lies beneath
  // it, no user part, and a path under /api/ without dot segments, even percent-encoded ones. The
  // name evilonshape.com ends in the right letters but has no dot before them.
  for (std::string bad : std::vector<std::string>{"http://cad.onshape.com" + at, "https://cad.onshape.com.example.net" + at,
                          "https://evilonshape.com" + at, "https://user@cad.onshape.com" + at,
                          "https://cad.onshape.com/status", "https://cad.onshape.com/api/../status",
                          "https://cad.onshape.com/api/%2e%2e/status", "/api/thumbnails/x", "not an address", ""}) {
    EXPECT_EQ(errorOf(client().thumbnail(bg(), bad)), "not an Onshape picture: " + base::quote(bad));
  }
  // An empty text matches every request, so zero means that the refusals happened before anything
  // was sent.
  EXPECT_EQ(standin().asked(""), 0);

  auto png = client().thumbnail(bg(), "https://cad.onshape.com" + at + "?t=5");
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_EQ(standin().log()[0]["path"], at + "?t=5");
  EXPECT_EQ(standin().log()[0]["accept"], "image/*");
  auto other = client().thumbnail(bg(), "https://onshape.com" + at);
  EXPECT_TRUE(other);

  std::string view = shadedView(fmt::format("/d/{}/m/{}/e/{}", brackets().id, mv(1), studio().id), "J/D", "List_size=M");
  // The slash in J/D must become %2F, or the part id would be read as two path segments. The
  // equals sign inside the configuration is encoded for the same reason, so that it stays within
  // one query value.
  EXPECT_THAT(view, HasSubstr("/partid/J%2FD/shadedviews?viewMatrix=isometric&outputWidth=300&outputHeight=170&"
                              "pixelSize=0&edges=show&configuration=List_size%3DM"));
  auto drawn = client().thumbnail(bg(), shadedView(fmt::format("/d/{}/m/{}/e/{}", brackets().id, mv(1), studio().id),
                                                    "JHD", ""));
  ASSERT_TRUE(drawn) << drawn.error().text();
  EXPECT_EQ(*drawn, std::string("\x89PNG\r\n\x1a\n", 8) + "shaded view of JHD ");
  // A drawn view arrives as JSON with a list of images, not as a bare picture. An empty list comes
  // with a successful status, so it needs an error of its own.
  fault({{"mode", "body"}, {"body", R"({"images": []})"}, {"type", "application/json"}});
  EXPECT_EQ(errorOf(client().thumbnail(bg(), view)), "Onshape drew no view of the part");
}

// Accepts a bare id with blanks around it, or a document address anywhere in a longer text, with
// or without https. Ids are 24 lower-case hex digits; the same digits in upper case are not taken
// as a link.
TEST(ParseLink, DocumentsAndTheirAddresses) {
  std::string d = "0123456789abcdef01234567", w = "89abcdef0123456789abcdef", e = "fedcba9876543210fedcba98";
  struct Case {
    std::string text;
    bool link;
    std::string doc;
    v1::BranchKind kind;
    std::string branchId, element;
  } cases[] = {
      {"  " + d + "\n", true, d, v1::BRANCH_KIND_UNSPECIFIED, "", ""},
      {"https://cad.onshape.com/documents/" + d + "/w/" + w + "/e/" + e, true, d, v1::BRANCH_KIND_WORKSPACE, w, e},
      {"see cad.onshape.com/documents/" + d + "/v/" + w + "/e/" + e + "?x=1", true, d, v1::BRANCH_KIND_VERSION, w, e},
      {"https://cad.onshape.com/documents/" + d + "/m/" + w + "/e/" + e, true, d, v1::BRANCH_KIND_UNSPECIFIED, "", e},
      {"https://cad.onshape.com/documents/" + d, true, d, v1::BRANCH_KIND_UNSPECIFIED, "", ""},
      {"https://cad.onshape.com/documents/0123456789ABCDEF01234567/w/" + w, false, "", {}, "", ""},
      {"0123456789ABCDEF01234567", false, "", {}, "", ""},
      {"a bracket", false, "", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto l = parseLink(c.text);
    ASSERT_EQ(l.has_value(), c.link);
    if (!l) continue;
    EXPECT_EQ(l->documentId, c.doc);
    EXPECT_EQ(l->elementId, c.element);
    // BRANCH_KIND_UNSPECIFIED in the table means that no branch is expected at all, not a branch
    // of that kind.
    EXPECT_EQ(l->branch.has_value(), c.kind != v1::BRANCH_KIND_UNSPECIFIED);
    if (l->branch) {
      EXPECT_EQ(l->branch->kind(), c.kind);
      EXPECT_EQ(l->branch->id(), c.branchId);
    }
  }
}

// ---- parts ----

struct Listed {
  // Keeps just the fields that marking copies and expanding variants decide, so that a whole
  // listing can be compared in one go, order included.
  std::string part, sameAs, configuration, variant;
  bool operator==(const Listed&) const = default;
};
// GoogleTest prints values through this operator, which makes a failed comparison of two lists
// readable.
std::ostream& operator<<(std::ostream& o, const Listed& l) {
  return o << "{" << l.part << " same as " << l.sameAs << " at " << l.configuration << " \"" << l.variant << "\"}";
}
std::vector<Listed> listed(const std::vector<v1::OnshapePart>& parts) {
  std::vector<Listed> out;
  for (const auto& p : parts) out.push_back({p.part_id(), p.same_as(), p.configuration(), p.variant()});
  return out;
}

TEST_F(Browse, PartsWithCopiesAndVariants) {
  std::vector<std::string> lines;
  Client c = client();
  // Why parts were or were not taken as copies is told only in the log, so the test collects its
  // lines. They are captured by reference and must outlive the client.
  c.log = std::make_shared<base::Logger>([&](std::string_view l) { lines.emplace_back(l); });
  auto parts = c.parts(bg(), brackets().id, v1Branch(), studio().id, v1::ELEMENT_TYPE_PART_STUDIO, true);
  ASSERT_TRUE(parts) << parts.error().text();
  std::string holes = "Bool_holes=false";
  // Seven parts become twelve rows, with each part's variants directly after it. Parameters are
  // varied one at a time, so no row has both Holes and Size changed. A part gets rows only for a
  // parameter that changes it, which is why the balls have none. The default configuration is the
  // empty text, and same_as names the first part of the kind.
  EXPECT_EQ(listed(*parts), (std::vector<Listed>{
                                {"JHD", "JHD", "", "Holes: yes"},
                                {"JHD", "JHD", holes, "Holes: no"},
                                {"JJD", "JHD", "", "Holes: yes"},  // turned and moved: a copy
                                {"JJD", "JHD", holes, "Holes: no"},
                                {"JKD", "JKD", "", "Holes: yes"},  // the mirror image is not
                                {"JKD", "JKD", holes, "Holes: no"},
                                {"JLD", "JLD", "", ""},
                                {"JMD", "JLD", "", ""},  // two spheres are alike
                                {"JND", "JND", "", "Size: Small"},
                                {"JND", "JND", "List_size=M", "Size: Medium"},
                                {"JND", "JND", "List_size=L", "Size: Large"},
                                {"JPD", "JPD", "", ""},
                            }));
  const auto& first = (*parts)[0];
  EXPECT_EQ(first.document_name(), "Brackets");
  EXPECT_EQ(first.count(), 1);
  EXPECT_EQ(first.name(), "Bracket");
  // The first part brought its own picture; the others are drawn, at their configuration.
  EXPECT_EQ(first.thumbnail(), fmt::format("{}/api/thumbnails/d/{}/v/{}/e/{}/p/JHD/s/300x170", kOrigin, brackets().id,
                                           v1Branch().id(), studio().id));
  // A part that brought its own picture shows it at every variant, whereas the drawn view of JND
  // gets the variant's configuration added to its address.
  EXPECT_EQ((*parts)[1].thumbnail(), first.thumbnail());
  std::string base = fmt::format("/d/{}/v/{}/e/{}", brackets().id, v1Branch().id(), studio().id);
  EXPECT_EQ((*parts)[9].thumbnail(), shadedView(base, "JND", "") + "&configuration=List_size%3DM");

  auto line = [&](std::string_view has) {
    for (const auto& l : lines) {
      if (l.find(has) != std::string::npos) return l;
    }
    // An empty text makes a missing log line fail the match that follows, with nothing to
    // dereference.
    return std::string();
  };
  std::string alike = line("name=Bracket");
  EXPECT_THAT(alike, HasSubstr("msg=\"onshape: parts named alike\" name=Bracket parts=3 shapes=3 kinds=2 clear=true"));
  // All three axes are signed in both shapes, so none may be reversed. The frames have opposite
  // handedness, 1 and -1, and no turn connects those without a reversal. No candidate is left to
  // measure, hence the infinite distance.
  EXPECT_THAT(alike, HasSubstr("apart=\"no turn brings one onto the other (+Inf apart; signed [true true true] "
                               "[true true true], turning 1 -1)\""));
  EXPECT_THAT(line("name=Ball"), HasSubstr("parts=2 shapes=2 kinds=1 clear=false"));
  // The three brackets and the two balls make up the five parts that were drawn; the other two
  // have no partner to be compared with.
  EXPECT_THAT(line("copies told apart"), HasSubstr("parts=5 shapes=5 took="));

  // Without copies: no masses, no shapes, no variants.
  standin().reset();
  auto plain = client().parts(bg(), brackets().id, v1Branch(), studio().id, v1::ELEMENT_TYPE_PART_STUDIO, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 7u);
  // Empty, not the part's own id: an own id would say that the part was compared and found to be
  // the first of its kind.
  EXPECT_EQ((*plain)[1].same_as(), "");
  EXPECT_EQ(standin().asked("/massproperties") + standin().asked("/tessellatedfaces") + standin().asked("/configuration"), 0);
}

TEST_F(Browse, AWorkspaceIsReadAtItsMicroversionWhenAnswersAreKept) {
  testkit::TempDir dir;
  Client c = client();
  c.keep = std::make_shared<Keep>(dir.path().string(), 0);
  auto parts = c.parts(bg(), brackets().id, workspace(), studio().id, v1::ELEMENT_TYPE_PART_STUDIO, false);
  ASSERT_TRUE(parts) << parts.error().text();
  // A kept answer must stay true, and what lies at a workspace's address changes. With a cache the
  // client therefore resolves the workspace first and reads the parts at the microversion.
  EXPECT_EQ(standin().log().back()["path"], fmt::format("/api/v9/parts/d/{}/m/{}/e/{}", brackets().id, mv(3), studio().id));
  // Without a cache the workspace is read as it is.
  ASSERT_TRUE(client().parts(bg(), brackets().id, workspace(), studio().id, v1::ELEMENT_TYPE_PART_STUDIO, false));
  EXPECT_EQ(standin().log().back()["path"],
            fmt::format("/api/v9/parts/d/{}/w/{}/e/{}", brackets().id, brackets().workspaceId, studio().id));
}

TEST_F(Browse, VariantsOfOneListAtMostTwelve) {
  const auto& sizes = brackets().elements[2];
  auto parts = client().parts(bg(), brackets().id, v1Branch(), sizes.id, v1::ELEMENT_TYPE_PART_STUDIO, true);
  ASSERT_TRUE(parts) << parts.error().text();
  // The rod's mass differs at every length: 12 of its 29 other lengths. The cap is
  // the same at every length and gets none.
  ASSERT_EQ(parts->size(), 14u);
  EXPECT_EQ((*parts)[0].variant(), "10 mm");
  EXPECT_EQ((*parts)[1].configuration(), "List_len=20");
  EXPECT_EQ((*parts)[1].variant(), "20 mm");
  EXPECT_EQ((*parts)[12].configuration(), "List_len=130");
  EXPECT_EQ((*parts)[13].part_id(), "JUD");
  EXPECT_EQ((*parts)[13].variant(), "");
  // One request for the default and one for each of the twelve variants. The limit is applied
  // before the masses are asked for, so a long list of options does not cost a request for each.
  EXPECT_EQ(standin().asked("/massproperties"), 13);

  // A configuration that cannot be read leaves the parts as they are.
  standin().reset();
  fault({{"mode", "status"}, {"status", 500}, {"path", "/configuration"}});
  parts = client().parts(bg(), brackets().id, v1Branch(), sizes.id, v1::ELEMENT_TYPE_PART_STUDIO, true);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 2u);
}

TEST(Variants, LabelsDefaultsAndTheLimit) {
  auto read = [](nlohmann::json params) {
    nlohmann::json answer{{"configurationParameters", params}};
    std::optional<WrongKind> wrong;
    return readVariants(Val(&answer, &wrong));
  };
  // Three options with A as the default give two variants, since the default configuration is
  // already in the listing and needs no row of its own.
  nlohmann::json list{{"btType", "BTMConfigurationParameterEnum-105"},
                      {"parameterId", "L"},
                      {"parameterName", "Size"},
                      {"defaultValue", "A"},
                      {"options", {{{"option", "A"}, {"optionName", "Alpha"}},
                                   {{"option", "B"}, {"optionName", "Beta"}},
                                   {{"option", "C"}, {"optionName", "Gamma"}}}}};
  nlohmann::json yesNo{{"btType", "BTMConfigurationParameterBoolean-2550"},
                       {"parameterId", "Y"},
                       {"parameterName", "Holes"},
                       {"defaultValue", true}};
  auto one = read({list});
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].configuration, "L=B");
  // With a single parameter the option's name is enough. As soon as two parameters give variants,
  // as in the next reading, the parameter's name goes in front: "Size: Gamma".
  EXPECT_EQ(one[0].label, "Beta");
  EXPECT_EQ(one[0].defaultLabel, "Alpha");
  auto two = read({list, yesNo, {{"btType", "BTMConfigurationParameterQuantity-1826"}, {"parameterId", "Q"}}});
  // Two from the list and one from the yes/no parameter. The quantity has no fixed set of values
  // to go through and adds none.
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[1].label, "Size: Gamma");
  EXPECT_EQ(two[2].configuration, "Y=false");
  EXPECT_EQ(two[2].label, "Holes: no");
  EXPECT_EQ(two[2].defaultLabel, "Holes: yes");
  // A list whose default is not a text starts at its first option; a yes/no whose
  // default does not read is "false".
  list["defaultValue"] = 5;
  yesNo["defaultValue"] = "true";
  auto odd = read({list, yesNo});
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].configuration, "L=B");
  EXPECT_EQ(odd[2].configuration, "Y=true");
  EXPECT_EQ(odd[2].defaultLabel, "Holes: no");
  nlohmann::json many = nlohmann::json::array();
  for (int p = 0; p < 3; ++p) {
    nlohmann::json opts = nlohmann::json::array();
    for (int o = 0; o < 10; ++o) opts.push_back({{"option", std::to_string(o)}, {"optionName", std::to_string(o)}});
    many.push_back({{"btType", "BTMConfigurationParameterEnum-105"}, {"parameterId", "P" + std::to_string(p)},
                    {"parameterName", "P"}, {"defaultValue", "0"}, {"options", opts}});
  }
  auto capped = read(many);
  ASSERT_EQ(capped.size(), 12u);
  // Each parameter has nine options besides its default, 27 in all. The limit of twelve takes 1 to
  // 9 of P0 and then 1, 2 and 3 of P1, so parameters are used up in order and not in turn.
  EXPECT_EQ(capped.back().configuration, "P1=3");
}

// ---- copies of one shape ----

Shape flat(Vec3 extent) {
  // An even spread reads the same forwards and backwards, so two such shapes differ only in what a
  // case changes on purpose.
  Shape s;
  s.extent = extent;
  for (auto& row : s.along) row.fill(1.0 / 16);
  s.radial.fill(1.0 / 16);
  s.clear = true;
  return s;
}

TEST(Unlike, EveryThresholdBothSides) {
  struct Case {
    const char* what;
    Shape a, b;
    std::string reason;
  };
  // Takes the shape by value, so base stays as it is for the cases after it.
  auto moved = [](Shape s, auto f) {
    f(s);
    return s;
  };
  Shape base = flat({20, 50, 100});
  // Sizes may differ by 0.2 mm or 0.5 % of the larger, whichever is more. At 20 mm the percentage
  // is only 0.1 mm, so 20.1 passes and 20.3 does not; at 100 mm it is 0.5 mm, so 100.3 passes and
  // 100.6 does not. Shells and slices are compared by the sum of absolute differences: moving
  // 0.025 from one entry to another counts as 0.05.
  std::vector<Case> cases = {
      {"within 0.2 mm", base, flat({20.1, 50, 100}), ""},
      {"past 0.2 mm and 0.5 %", base, flat({20.3, 50, 100}), "sizes 20.00 and 20.30"},
      {"within 0.5 % of the larger", base, flat({20, 50, 100.3}), ""},
      {"past 0.5 % of the larger", base, flat({20, 50, 100.6}), "sizes 100.00 and 100.60"},
      {"shells 0.05 apart", base, moved(base, [](Shape& s) { s.radial[0] += 0.025, s.radial[1] -= 0.025; }), ""},
      {"shells 0.07 apart", base, moved(base, [](Shape& s) { s.radial[0] += 0.035, s.radial[1] -= 0.035; }),
       "from the middle 0.070 apart"},
      {"slices 0.05 apart", base, moved(base, [](Shape& s) { s.along[1][0] += 0.025, s.along[1][1] -= 0.025; }), ""},
      {"slices 0.07 apart", base, moved(base, [](Shape& s) { s.along[1][0] += 0.035, s.along[1][1] -= 0.035; }),
       "no turn brings one onto the other (0.070 apart; signed [false false false] [false false false], turning 1 1)"},
      {"axes clear in one only", base, moved(base, [](Shape& s) { s.clear = false; }), "axes clear in one only"},
      {"neither clear", moved(base, [](Shape& s) { s.clear = false; }),
       moved(base, [](Shape& s) { s.clear = false, s.along[0][0] = 1; }), ""},
  };
  // Skewed along one axis: read backwards it matches only when that axis may be reversed.
  Shape skew = base;
  // Everything in the first slice against everything in the last: the sum of differences is 1 + 1,
  // the 2.000 in the messages below.
  skew.along[0].fill(0);
  skew.along[0][0] = 1;
  Shape back = skew;
  back.along[0].fill(0);
  back.along[0][15] = 1;
  Shape skewSigned = skew, backSigned = back;
  skewSigned.signed_ = backSigned.signed_ = {true, false, false};
  Shape backSigned2 = back;
  backSigned2.signed_ = {false, true, false};
  // Both frames have the same handedness, so a turn reverses an even number of axes. Axis 0 is
  // reversed together with one of the evenly spread ones, which costs nothing because they read
  // the same backwards.
  cases.push_back({"reversed where neither is signed", skew, back, ""});
  cases.push_back({"reversed where both are signed", skewSigned, backSigned,
                   "no turn brings one onto the other (2.000 apart; signed [true false false] [true false false], "
                   "turning 1 1)"});
  // Axis 1 is signed in only one of the two shapes and so does not block the match; the skew lies
  // on axis 0, which is free in both.
  cases.push_back({"a signed axis in one only", skew, backSigned2, ""});
  // Skewed along all three: a left-handed frame matches a right-handed one only by
  // reversing an odd number of axes, which is a turn.
  Shape all = base;
  // With all three axes skewed, no reversal goes unnoticed. In the shapes above, an evenly spread
  // axis could be reversed on the side to make up the right number.
  for (auto& row : all.along) {
    row.fill(0);
    row[0] = 1;
  }
  Shape left = all;
  left.det = -1;
  Shape backOne = all;
  backOne.along[0].fill(0);
  backOne.along[0][15] = 1;
  cases.push_back({"one reversal of a left frame is a turn", left, backOne, ""});
  // The slices are identical as they stand, but with opposite frames that would be a mirror image.
  // A turn needs an odd number of reversals, and even one puts an axis 2.000 apart.
  cases.push_back({"the left frame unreversed is a mirror", left, all,
                   "no turn brings one onto the other (2.000 apart; signed [false false false] [false false false], "
                   "turning -1 1)"});
  for (const auto& c : cases) EXPECT_EQ(unlike(c.a, c.b), c.reason) << c.what;
}

TEST(Eigen, DiagonalAndTurned) {
  Vec3 values;
  std::array<Vec3, 3> vectors;
  // The values come back largest first and the vectors are sorted along with them: 5 sits on the y
  // axis, so vectors[0] is y. The input is already diagonal, which is why exact comparison works
  // here.
  eigen(Mat3{{{2, 0, 0}, {0, 5, 0}, {0, 0, 3}}}, values, vectors);
  EXPECT_EQ(values, (Vec3{5, 3, 2}));
  EXPECT_EQ(vectors[0], (Vec3{0, 1, 0}));
  EXPECT_EQ(vectors[1], (Vec3{0, 0, 1}));
  EXPECT_EQ(vectors[2], (Vec3{1, 0, 0}));
  // A turned diagonal: the same values back, and axes that are its eigenvectors.
  Mat3 m{{{4, 1, 0}, {1, 4, 0}, {0, 0, 1}}};
  // The upper block with 4 on the diagonal and 1 beside it has the values 4 + 1 and 4 - 1; the
  // third axis stands alone with 1.
  eigen(m, values, vectors);
  EXPECT_NEAR(values[0], 5, 1e-12);
  EXPECT_NEAR(values[1], 3, 1e-12);
  EXPECT_NEAR(values[2], 1, 1e-12);
  // Checks that the matrix only stretches each vector by its value. Fixed vectors could not be
  // compared, since an eigenvector is equally valid with its sign turned round.
  for (int i = 0; i < 3; ++i) {
    for (int r = 0; r < 3; ++r) {
      double mv = 0;
      for (int k = 0; k < 3; ++k) mv += m[r][k] * vectors[i][k];
      EXPECT_NEAR(mv, values[i] * vectors[i][r], 1e-12);
    }
  }
}

std::vector<Triangle> trianglesOf(const stub::Mesh& mesh) {
  std::vector<Triangle> out;
  for (const auto& face : mesh) {
    for (const auto& t : face) {
      auto mm = [](const stub::Point& p) { return Vec3{p[0] * 1000, p[1] * 1000, p[2] * 1000}; };
      out.push_back({mm(t[0]), mm(t[1]), mm(t[2])});
    }
  }
  return out;
}

TEST_F(Browse, SignaturesOfRealShapes) {
  // Meshed with the same chord and angle tolerances, 0.0005 and 0.3, that the client asks for when
  // it compares parts, so these signatures are as coarse as those in use.
  auto of = [&](const char* part) { return *shapeOf(trianglesOf(stub::meshOf(body(part), 0.0005, 0.3))); };
  Shape bracket = of("JHD"), turned = of("JJD"), mirrored = of("JKD"), ball = of("JLD"), block = of("JND");
  EXPECT_TRUE(bracket.clear);
  EXPECT_EQ(bracket.signed_, (std::array<bool, 3>{true, true, true}));
  EXPECT_EQ(unlike(bracket, turned), "");
  EXPECT_EQ(mirrored.det, -bracket.det);
  EXPECT_THAT(unlike(bracket, mirrored), StartsWith("no turn brings one onto the other (+Inf apart"));
  EXPECT_FALSE(ball.clear);
  EXPECT_FALSE(block.clear);  // a cube's axes are not defined
  EXPECT_EQ(block.signed_, (std::array<bool, 3>{false, false, false}));
  EXPECT_NEAR(block.extent[0], 20, 1e-9);
  EXPECT_THAT(unlike(ball, bracket), StartsWith("sizes 19."));
  // Three points on one line enclose no area, so there is nothing to take a signature of and the
  // result is empty.
  EXPECT_FALSE(shapeOf({{Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{2, 0, 0}}}));

  // The clear axes' 3 % gap, on both sides: a block of 20, 20 and 19 against 20, 20.6 and 19.
  auto boxShape = [](double x, double y, double z) {
    std::vector<Triangle> t;
    Vec3 c[8];
    // The bits of the corner's number choose its coordinates: bit 0 is x, bit 1 is y and bit 2 is
    // z. Corner 5 is therefore at x, 0, z.
    for (int i = 0; i < 8; ++i) c[i] = {i & 1 ? x : 0, i & 2 ? y : 0, i & 4 ? z : 0};
    // Corners are listed going round each face, so that cutting from the first to the third gives
    // two triangles that cover it without overlap. All six go round the same way, seen from
    // outside.
    int faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (auto& f : faces) {
      t.push_back({c[f[0]], c[f[1]], c[f[2]]});
      t.push_back({c[f[0]], c[f[2]], c[f[3]]});
    }
    return *shapeOf(t);
  };
  // Sides of 20 and 20.3 are 1.5 % apart, too close to tell which axis is which; 20 and 21 are 5 %
  // apart and give clear axes.
  EXPECT_FALSE(boxShape(20, 20.3, 10).clear);
  EXPECT_TRUE(boxShape(20, 21, 10).clear);
}

TEST_F(Browse, MassesMustAgreeWithinTwoInAThousand) {
  std::string base = fmt::format("/d/{}/m/{}/e/{}", brackets().id, mv(1), studio().id);
  auto two = [] {
    std::vector<v1::OnshapePart> parts(3);
    // The first two really are one shape turned and moved, so whether they are grouped depends
    // only on the masses handed in. All three share a name, so that does not separate them either.
    const char* ids[] = {"JHD", "JJD", "JLD"};
    for (int i = 0; i < 3; ++i) {
      parts[i].set_part_id(ids[i]);
      parts[i].set_name("Same name");
    }
    return parts;
  };
  struct Case {
    double volume, area;
    // Two in a thousand is 2 for a volume of 1000 and 1 for an area of 500. Each case lies just
    // inside or just outside one of the two while the other agrees exactly.
    std::string sameAs;
  } cases[] = {{1001.9, 500, "JHD"}, {1002.1, 500, "JJD"}, {1000, 500.95, "JHD"}, {1000, 501.05, "JJD"}};
  for (const auto& c : cases) {
    auto parts = two();
    client().markCopies(bg(), base, parts, {{"JHD", {1000, 500}}, {"JJD", {c.volume, c.area}}, {"JLD", {0, 0}}});
    EXPECT_EQ(parts[1].same_as(), c.sameAs) << c.volume << " " << c.area;
    EXPECT_EQ(parts[2].same_as(), "JLD");  // no volume: never grouped
  }
  // Other configurations, or no masses: nothing is compared or drawn.
  standin().reset();
  auto parts = two();
  parts[1].set_configuration("List_size=M");
  client().markCopies(bg(), base, parts, {{"JHD", {1000, 500}}, {"JJD", {1000, 500}}});
  // A part's own id in same_as means that it is a kind of its own.
  EXPECT_EQ(parts[1].same_as(), "JJD");
  parts = two();
  client().markCopies(bg(), base, parts, {{"JHD", {1000, 500}}});
  EXPECT_EQ(parts[1].same_as(), "JJD");
  EXPECT_EQ(standin().asked(), 0);
  // Shapes that cannot be drawn leave every part its own kind.
  fault({{"mode", "status"}, {"status", 500}});
  parts = two();
  client().markCopies(bg(), base, parts, {{"JHD", {1000, 500}}, {"JJD", {1000, 500}}});
  EXPECT_EQ(parts[1].same_as(), "JJD");
}

TEST_F(Browse, ManyPartsAreDrawnInBatchesFourAtATime) {
  const auto& grid = standin().world().doc("Grid of brackets");
  // Each answer waits, so that the batches meet at the stand-in.
  fault({{"mode", "slow"}, {"ms", 1000}, {"path", "/tessellatedfaces"}});
  auto parts = client().parts(bg(), grid.id, branch(v1::BRANCH_KIND_WORKSPACE, grid.workspaceId), grid.elements[0].id,
                              v1::ELEMENT_TYPE_PART_STUDIO, true);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 200u);
  for (const auto& p : *parts) {
    // Copies are marked across batches: each part names the first of its kind in the whole
    // listing, even when the two were drawn by different requests.
    EXPECT_EQ(p.same_as(), p.name() == "Bracket" ? "K000" : "K009") << p.part_id();
  }
  int batches = 0;
  for (const auto& e : standin().log()) {
    std::string path = e["path"];
    if (path.find("/tessellatedfaces") == std::string::npos) continue;
    ++batches;
    size_t ids = 0;
    // Searching on from at + 1 moves past the match just counted; from at itself the loop would
    // find the same one forever.
    for (size_t at = path.find("partId="); at != std::string::npos; at = path.find("partId=", at + 1)) ++ids;
    EXPECT_LE(ids, 40u);
    EXPECT_THAT(path, HasSubstr("?angleTolerance=0.3&chordTolerance=0.0005&outputFacetNormals=false&partId="));
  }
  // 200 parts at no more than 40 to a request need at least five, so every batch is full.
  EXPECT_EQ(batches, 5);
  // Five requests with a peak of exactly four shows both sides: batches do run side by side, and
  // the fifth waits for a free place.
  EXPECT_EQ(standin().mostAtOnce(), 4);
}

}  // namespace
}  // namespace tarvo::onshape
