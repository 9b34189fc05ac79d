// The views of a part: faces to lie on, engraving places, overhangs, and the check
// of support paint.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/mesh/mesh.h"
#include "internal/server/library/library.h"
#include "internal/server/testutil.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;
using Refusal = std::pair<std::string, std::string>;

// Runs the part views against a live test server holding two small solids: a block, and a T whose
// bar overhangs. The fixture uploads both as binary STL over HTTP, and its helpers post JSON and
// return either the answer or the refusal's code and message. Support paint is checked by calling
// the library directly. Expected figures follow from the solids' dimensions.
std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// A T: a post with a wide bar on top, whose underside overhangs.
mesh::Mesh tee() {
  // The post ends at z 20, where the bar begins, so the overhang's height is known exactly. The
  // triangle lists are simply joined, not merged into one solid.
  auto post = mesh::Box({-5, -5, 0}, {5, 5, 20});
  auto bar = mesh::Box({-30, -5, 20}, {30, 5, 30});
  post.Triangles.insert(post.Triangles.end(), bar.Triangles.begin(), bar.Triangles.end());
  return post;
}

// Each test gets its own server with both parts already added; box and t hold their entry ids.
struct Views : ::testing::Test {
  Running r;
  std::string box, t;

  void SetUp() override {
    // Set before any request, because the library keeps the first font it loads.
    r.srv->library().loadFont = [] { return engrave::LoadFont(*engrave::FetchFont("")); };
    box = add("block.stl", stlOf(mesh::Box({0, 0, 0}, {40, 20, 10})));
    t = add("tee.stl", stlOf(tee()));
  }
  // The bytes go up first, since AddUpload names them only by their hash. Returns the new entry's
  // id.
  std::string add(const std::string& name, const std::string& bytes) {
    std::string sha = base::sha256Hex(bytes);
    EXPECT_EQ(r.call("PUT", "/blobs/" + sha, r.app, bytes).status, 201);
    auto a = json::parse(r.call("POST", "/tarvo.v1.LibraryService/AddUpload", r.app,
                                json({{"name", name}, {"sha256", sha}}).dump())
                             .body);
    return a["entry"]["id"];
  }
  // An empty body is read as an empty object, so a bare status does not make the parser throw.
  json call(std::string_view proc, const json& body, int* status) {
    auto a = r.call("POST", "/tarvo.v1.LibraryService/" + std::string(proc), r.app, body.dump());
    *status = a.status;
    return json::parse(a.body.empty() ? "{}" : a.body);
  }
  json ok(std::string_view proc, const json& body) {
    int st = 0;
    auto j = call(proc, body, &st);
    EXPECT_EQ(st, 200) << j.dump();
    return j;
  }
  // Absent fields become empty strings, so a malformed refusal shows up as a failed comparison,
  // not an exception.
  Refusal refused(std::string_view proc, const json& body) {
    int st = 0;
    auto j = call(proc, body, &st);
    EXPECT_NE(st, 200) << j.dump();
    return {j.value("code", ""), j.value("message", "")};
  }
};

TEST_F(Views, FacesAreLabelledBestFirstAndPictured) {
  // Pairs of the limit asked and the most faces allowed: 0 and 13 are out of range and fall back
  // to 6, while 12 and 2 are used as given. With a limit of 2 the two checks together demand
  // exactly 2.
  for (auto [limit, most] : {std::pair{0, 6}, {13, 6}, {12, 12}, {2, 2}}) {
    auto f = ok("ListFaces", {{"entryId", box}, {"limit", limit}});
    EXPECT_LE(f["faces"].size(), size_t(most)) << limit;
    EXPECT_GE(f["faces"].size(), 2u) << limit;
  }
  auto f = ok("ListFaces", {{"entryId", box}, {"pictureSize", 64}});
  std::string first = f["faces"][0]["label"];
  EXPECT_TRUE(first.starts_with("best face to print on: its ")) << first;
  std::set<std::string> labels;
  // Starts at 1 because the first label carries the extra prefix.
  for (size_t i = 1; i < f["faces"].size(); ++i) labels.insert(f["faces"][i]["label"]);
  for (const auto& l : labels) {
    // A block has only level and upright faces, so a sloped label here would be wrong.
    EXPECT_TRUE(l == "its bottom as drawn" || l == "its top as drawn" || l == "a side wall") << l;
  }
  EXPECT_TRUE(labels.contains("a side wall"));
  // The largest face lies flat: 40 × 20 mm, 10 mm tall.
  EXPECT_DOUBLE_EQ(f["faces"][0]["area"], 800);
  EXPECT_DOUBLE_EQ(f["faces"][0]["height"], 10);
  // Bytes travel as base64 in JSON. A failed decode becomes an empty string, which then fails the
  // signature check.
  std::string png = base::base64Decode(f["faces"][0]["picture"].get<std::string>()).value_or("");
  EXPECT_TRUE(png.starts_with("\x89PNG")) << png.size();
}

TEST_F(Views, EngravingPlacesAreInThePartsOwnFrame) {
  // A limit of 20 is out of range, so the default of 12 applies.
  auto e = ok("ListEngravings", {{"entryId", box}, {"limit", 20}, {"text", "left"}});
  ASSERT_FALSE(e["engravings"].empty()) << e.dump();
  EXPECT_LE(e["engravings"].size(), 12u);
  EXPECT_GE(e["total"].get<int>(), int(e["engravings"].size()));
  for (const auto& g : e["engravings"]) {
    const auto& p = g["place"];
    // Every place lies on the block's surface as drawn.
    double x = p.value("x", 0.0), y = p.value("y", 0.0), z = p.value("z", 0.0);
    // The block is drawn from the origin to (40, 20, 10), so a point on its surface has at least
    // one coordinate on one of these six planes.
    bool onSurface = std::abs(x) < 1e-6 || std::abs(x - 40) < 1e-6 || std::abs(y) < 1e-6 || std::abs(y - 20) < 1e-6 ||
                     std::abs(z) < 1e-6 || std::abs(z - 10) < 1e-6;
    EXPECT_TRUE(onSurface) << p.dump();
    EXPECT_GE(g.value("maxDepth", 0.0), 0);
  }
  // The first two cases break the uid rules, one by a character and one by being a single letter
  // over 64. The last passes the uid and text checks, so its refusal comes from the entry look-up.
  struct Case {
    json req;
    Refusal want;
  } cases[] = {
      {{{"entryId", box}, {"uid", "ab_12"}}, {"invalid_argument", "a uid is letters, digits and hyphens"}},
      {{{"entryId", box}, {"uid", std::string(65, 'a')}}, {"invalid_argument", "a uid is letters, digits and hyphens"}},
      {{{"entryId", box}, {"text", "one\ntwo\nthree\nfour"}}, {"invalid_argument", "a mark has at most 4 lines"}},
      {{{"entryId", "nothere"}}, {"not_found", "store: not found"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("ListEngravings", c.req), c.want) << c.req.dump();
  // Spaces and capitals are accepted because the uid is trimmed and lowered before it is checked.
  ok("ListEngravings", {{"entryId", box}, {"uid", " AB-12 "}});

  // Text marks are cut first; a mark the engraver refuses ends the call with its sentence.
  auto marked = ok("ListEngravings", {{"entryId", box}, {"textMarks", {{{"id", "t1"}, {"text", "TOP"}}}}});
  EXPECT_FALSE(marked["engravings"].empty());
  // The directions are sound, with the omitted parts zero: the text runs along x and the face
  // points along z. What is refused is the point, far outside the block.
  json off = {{"x", 500}, {"y", 500}, {"z", 500}, {"uX", 1}, {"normalZ", 1}, {"capHeight", 5}};
  auto [code, msg] = refused("ListEngravings", {{"entryId", box}, {"textMarks", {{{"id", "t2"}, {"text", "FAR"}, {"place", off}}}}});
  EXPECT_EQ(code, "invalid_argument");
  EXPECT_EQ(msg, "the text \"FAR\": there is no flat face where the mark is: the part has none there, or it has changed");
}

TEST_F(Views, WithoutAFontEngravingsAreUnavailableAndFacesStillWork) {
  // A server of its own is needed, with the failing loader in place before its first request.
  Running bare;
  bare.srv->library().loadFont = []() -> base::Result<engrave::Font> { return base::fail("the font server is away"); };
  std::string bytes = stlOf(mesh::Box({0, 0, 0}, {10, 10, 10}));
  std::string sha = base::sha256Hex(bytes);
  ASSERT_EQ(bare.call("PUT", "/blobs/" + sha, bare.app, bytes).status, 201);
  auto add = json::parse(bare.call("POST", "/tarvo.v1.LibraryService/AddUpload", bare.app,
                                   json({{"name", "cube.stl"}, {"sha256", sha}}).dump())
                             .body);
  json req = {{"entryId", add["entry"]["id"]}};
  auto e = bare.call("POST", "/tarvo.v1.LibraryService/ListEngravings", bare.app, req.dump());
  EXPECT_EQ(json::parse(e.body)["code"], "unavailable") << e.body;
  // Listing faces does not ask for the font, so the same entry still answers.
  EXPECT_EQ(bare.call("POST", "/tarvo.v1.LibraryService/ListFaces", bare.app, req.dump()).status, 200);
}

TEST_F(Views, SupportFacesAndTheirPaint) {
  // A block flat on the plate has no overhang. The empty list and the zero total are left out of
  // the JSON, so the keys are absent.
  auto none = ok("ListSupportFaces", {{"entryId", box}});
  EXPECT_FALSE(none.contains("faces"));
  EXPECT_FALSE(none.contains("total"));
  auto sf = ok("ListSupportFaces", {{"entryId", t}, {"pictureSize", 48}});
  ASSERT_GE(sf["total"].get<int>(), 1) << sf.dump();
  EXPECT_FALSE(sf["faces"][0]["triangles"].empty());
  // The underside of the bar, where the post ends.
  EXPECT_DOUBLE_EQ(sf["faces"][0]["minZ"], 20);
  EXPECT_TRUE(sf["faces"][0].contains("picture"));

  auto& lib = r.srv->library();
  auto bg = base::Context::background();
  // Returns an empty string for accepted paint and the refusal's text otherwise. The empty
  // revision id selects the latest revision of the T, and the null rotation goes with it.
  auto check = [&](const json& paint) -> std::string {
    v1::SupportPaint p;
    for (int f : paint.value("faces", std::vector<int>{})) p.add_faces(f);
    for (int f : paint.value("triangles", std::vector<int>{})) p.add_triangles(f);
    for (int f : paint.value("blocked", std::vector<int>{})) p.add_blocked(f);
    p.set_below_mm(paint.value("below", 0.0));
    auto st = lib.checkSupportPaint(bg, "", t, nullptr, &p);
    if (st) return "";
    EXPECT_EQ(st.error().code(), base::Code::InvalidArgument);
    return st.error().text();
  };
  // Breaks two rules at once, which shows that the height is judged before the number of ways.
  EXPECT_EQ(check({{"below", -1}, {"faces", {0}}, {"triangles", {1}}}),
            "supports below a height take a height above the plate in mm");
  EXPECT_EQ(check({{"faces", {0}}, {"triangles", {1}}}),
            "supports are painted on faces, below a height, or on triangles, one of them");
  EXPECT_EQ(check(json::object()),
            "say which faces or triangles get supports, or the height below which they do, or which get none");
  // Blocked triangles are enough without any of the three ways.
  EXPECT_EQ(check({{"blocked", {0, 1}}}), "");
  EXPECT_EQ(check({{"faces", {0}}}), "");
  EXPECT_EQ(check({{"below", 25.0}}), "");
  // The count is well under the limit of 500000, so it is the triangle's number, beyond those the
  // T has, that is refused.
  EXPECT_NE(check({{"triangles", {100000}}}), "");
  EXPECT_TRUE(lib.checkSupportPaint(bg, "", t, nullptr, nullptr));
}

}  // namespace
}  // namespace tarvo::server
