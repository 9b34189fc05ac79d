// The client against the Onshape stand-in (in this process, over loopback HTTP):
// requests and their worded failures, the app's status, tessellation, masses and
// the answer cache.

#include "internal/onshape/onshape.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/onshape/internal.h"
#include "internal/testkit/testkit.h"
#include "internal/onshape/fixture_test.h"

namespace tarvo::onshape {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- requests ----

using Requests = Fixture;

TEST_F(Requests, EveryRequestIsAGetWithItsHeaders) {
  Client c = client();
  c.url += "///";  // trailing slashes make the same addresses
  ASSERT_TRUE(c.massProperties(bg(), brackets().id, nullptr, mv(1), studio().id, ""));
  ASSERT_TRUE(c.stl(bg(), ref("JHD")));
  EXPECT_TRUE(c.status(bg()).signed_in());
  Client warm = client();
  warm.background = true;
  ASSERT_TRUE(warm.versions(bg(), brackets().id));

  auto log = standin().log();
  ASSERT_EQ(log.size(), 4u);
  for (const auto& e : log) {
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["method"], "GET");
    EXPECT_EQ(e["secret"], true);
    EXPECT_EQ(e["accept"], "application/json");
    // The client's address ends in slashes here. If they were joined to a path as they stand, the
    // logged path would begin with two.
    EXPECT_FALSE(std::string(e["path"]).starts_with("//"));
  }
  // The configuration given was empty, and the address then has no configuration parameter at all.
  EXPECT_EQ(log[0]["path"], fmt::format("/api/v9/partstudios/d/{}/m/{}/e/{}/massproperties?massAsGroup=false",
                                        brackets().id, mv(1), studio().id));
  // The chord tolerance is in metres: 0.00001 is 0.01 mm. The parameters have a fixed order, which
  // matters because the answer cache uses the whole address in its key.
  EXPECT_EQ(log[1]["path"], fmt::format("/api/v9/partstudios/d/{}/m/{}/e/{}/tessellatedfaces?angleTolerance=0.05&"
                                        "chordTolerance=0.00001&partId=JHD",
                                        brackets().id, mv(1), studio().id));
  EXPECT_EQ(log[2]["path"], "/status");
  // Only the client with background set sends a value here. The other one, used for the status
  // call, sends none.
  EXPECT_EQ(log[2]["background"], "");
  EXPECT_EQ(log[3]["background"], "1");
}

TEST_F(Requests, IdsAreCheckedBeforeAnyRequest) {
  Client c = client();
  // In turn: empty, 23 digits, 25 digits, upper case, and a letter past f. An id is exactly 24
  // lower-case hexadecimal digits.
  for (std::string bad : {"", "0123456789abcdef0123456", "0123456789abcdef012345678", "0123456789ABCDEF01234567",
                          "0123456789abcdef0123456g"}) {
    EXPECT_EQ(errorOf(check(bad)), "not an Onshape id: " + base::quote(bad));
    v1::OnshapeRef r = ref("JHD");
    r.set_microversion(bad);
    EXPECT_EQ(errorOf(c.stl(bg(), r)), "not an Onshape id: " + base::quote(bad));
  }
  EXPECT_TRUE(check("0123456789abcdef01234567"));
  // No branch at all reads as an empty id, so a null pointer gives the id error and not the one
  // about kinds.
  EXPECT_EQ(errorOf(wv(nullptr)), "not an Onshape id: \"\"");
  v1::OnshapeBranch b;
  // The id is well formed but the kind is not set, so the refusal below comes from the kind alone.
  b.set_id(brackets().workspaceId);
  EXPECT_EQ(errorOf(wv(&b)), "a branch is a workspace or a version");
  EXPECT_EQ(errorOf(c.massProperties(bg(), brackets().id, &b, "", studio().id, "")),
            "a branch is a workspace or a version");
  b.set_kind(v1::BRANCH_KIND_VERSION);
  // The kind alone chooses the letter. The id is a workspace's here, and wv makes a version path
  // of it without asking whether such a version exists.
  EXPECT_EQ(*wv(&b), "v/" + brackets().workspaceId);
  // The count covers the whole test: each refusal above was made before anything was sent.
  EXPECT_EQ(standin().asked(), 0);
}

TEST(Millis, ReadsRfc3339) {
  // A fraction is cut to milliseconds, not rounded: .123987 gives 123. An offset is taken off, so
  // 10:00 at +01:00 equals 09:00Z. Text without a zone gives 0, as does other text that is no
  // time, so a caller cannot tell a failure from the epoch itself.
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-02-01T09:00:00.5Z", 1769936400500},
      {"2026-02-01T09:00:00.123987Z", 1769936400123},
      {"2026-02-01T10:00:00.123+01:00", 1769936400123},
      {"2026-02-01T09:00:00", 0},
      {"", 0},
      {"yesterday", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(millis(c.text), c.ms) << c.text;
}

// Every failure worded at its boundary.
TEST_F(Requests, FailuresAreWordedForAPerson) {
  std::string versions = "/api/v9/documents/d/" + brackets().id + "/versions";
  struct Case {
    const char* what;
    nlohmann::json fault;
    bool signedIn;
    std::string name;
    std::string text;
  };
  std::string html = "<!doctype html><html><head><title>Sign in</title></head><body>Sign in to Onshape</body></html>";
  std::string cutBody = nlohmann::json{{"items", std::vector<std::string>(100, "a part of a longer answer")}}.dump();
  // The sizes and positions can be counted by hand. The text cut short is 10 bytes and ends inside
  // a string. The one that stops being JSON fails at its 5, the eighth byte counted from one. A
  // place names the keys without list indexes, and is empty when the outermost value is the wrong
  // one.
  std::vector<Case> cases = {
      {"signed out", nullptr, false, "", "Onshape is not signed in: sign in again in tarvo's Settings"},
      {"403 while signed out", {{"mode", "forbidden"}}, false, "",
       "Onshape is not signed in: sign in again in tarvo's Settings"},
      {"403 while signed in", {{"mode", "forbidden"}}, true, "Kaisa Mäki",
       "Onshape refused " + versions +
           " to Kaisa Mäki, the account tarvo's app is signed in as. Either that account cannot open it (share it "
           "with that account, or sign in to the account that can in tarvo's Settings), or tarvo's session has ended "
           "(sign in again in Settings). A session in another Onshape window, or in another tool, is not tarvo's."},
      {"403 for a nameless account", {{"mode", "forbidden"}}, true, "", "Onshape answered 403 for " + versions},
      {"404", {{"mode", "status"}, {"status", 404}}, true, "x", "Onshape answered 404 for " + versions},
      {"HTML", {{"mode", "html"}}, true, "x",
       fmt::format("Onshape answered something tarvo cannot read for {}: it was not JSON ({} bytes, text/html; "
                   "charset=utf-8)",
                   versions, html.size())},
      {"no type", {{"mode", "body"}, {"body", "[]"}}, true, "x",
       "Onshape answered something tarvo cannot read for " + versions + ": it was not JSON (2 bytes, no type given)"},
      {"wrong shape", {{"mode", "body"}, {"body", R"([{"id": 5}])"}, {"type", "application/json"}}, true, "x",
       "Onshape answered something tarvo cannot read for " + versions +
           ": it is JSON of a shape tarvo does not expect (11 bytes, application/json: a number where a string "
           "belongs, at id)"},
      {"an object for a list", {{"mode", "body"}, {"body", R"({"items": []})"}, {"type", "application/json"}}, true,
       "x",
       "Onshape answered something tarvo cannot read for " + versions +
           ": it is JSON of a shape tarvo does not expect (13 bytes, application/json: a object where a list belongs, "
           "at )"},
      {"JSON cut short", {{"mode", "body"}, {"body", R"([{"id": "a)"}, {"type", "application/json"}}, true, "x",
       "Onshape answered something tarvo cannot read for " + versions +
           ": it was cut short (10 bytes, application/json)"},
      {"not JSON past a point", {{"mode", "body"}, {"body", R"([{"id" 5}])"}, {"type", "application/json"}}, true,
       "x",
       "Onshape answered something tarvo cannot read for " + versions +
           ": it stops being JSON at byte 8 (10 bytes, application/json)"},
      {"body cut short", {{"mode", "cut"}}, true, "x",
       fmt::format("Onshape stopped answering {} part way, after {} bytes (", versions, cutBody.size() / 2)},
      {"redirect", {{"mode", "redirect"}}, true, "x", "Onshape answered 302 for " + versions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the faults and the log of the row before, so it has to run before this row's login and
    // fault are set.
    standin().reset();
    standin().login(c.signedIn, c.name);
    if (!c.fault.is_null()) fault(c.fault);
    auto r = client().versions(bg(), brackets().id);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith(c.text));
    if (c.text.ends_with("(")) {
      // The cause inside the brackets is not compared, only that the bracket is closed at the end
      // of the message.
      EXPECT_TRUE(r.error().text().ends_with(")"));
    }
    // Not every failure has to be an Error. Where it is one, its path must be the address without
    // a query.
    if (auto* e = base::as<Error>(r.error())) {
      EXPECT_EQ(e->path, versions);
    }
  }
  // The redirect led nowhere: the secret never left for the recorder.
  EXPECT_EQ(standin().recorded().size(), 0u);
}

TEST_F(Requests, A403AsksTheAppOnceAndNeverHidesTheRefusal) {
  std::string path = "/api/v9/documents/d/" + brackets().id + "/versions";
  fault({{"mode", "forbidden"}});
  auto r = client().versions(bg(), brackets().id);
  ASSERT_FALSE(r);
  auto* e = base::as<Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 403);
  // The refusal itself does not name the account. The client gets the name from the /status
  // request it makes after a 403.
  EXPECT_EQ(e->login, "Kaisa Mäki");
  auto log = standin().log();
  // Exactly two requests: the refused one and a single look at /status.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/status");

  // The status lookup itself refused: the 403 stays as it was.
  standin().reset();
  fault({{"mode", "forbidden"}});
  fault({{"mode", "status"}, {"status", 500}, {"path", "/status"}});
  r = client().versions(bg(), brackets().id);
  // With no name to be had, the wording falls back to the bare status, as it does for an account
  // without a name.
  EXPECT_EQ(errorOf(r), "Onshape answered 403 for " + path);

  // A 403 of the status path itself makes no second lookup.
  standin().reset();
  fault({{"mode", "forbidden"}, {"path", "/status"}});
  EXPECT_EQ(errorOf(client().login(bg())), "Onshape answered 403 for /status");
  // One request only. If a refused /status asked /status again, the client would go round in a
  // circle.
  EXPECT_EQ(standin().log().size(), 1u);
}

// The limit is inclusive: an answer of exactly kMaxAnswer bytes is read whole, and one byte more
// is an error that names the limit and the type.
TEST_F(Requests, AnswersUpTo512MiBAreRead) {
  std::string path = fmt::format("/api/thumbnails/d/{}/w/{}/s/300x170", brackets().id, brackets().workspaceId);
  fault({{"mode", "size"}, {"size", kMaxAnswer}, {"type", "image/png"}, {"times", 1}});
  auto a = client().ask(bg(), path, "image/*");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->body.size(), static_cast<size_t>(kMaxAnswer));
  EXPECT_EQ(a->type, "image/png");
  a = {};

  fault({{"mode", "size"}, {"size", kMaxAnswer + 1}, {"type", "image/png"}, {"times", 1}});
  // The request carries ?t=1, but the message names the path without its query.
  EXPECT_EQ(errorOf(client().ask(bg(), path + "?t=1", "image/*")),
            "Onshape answered " + path + " with more than the 512 MB tarvo reads of one answer (image/png)");
  // An empty type given to this fault reaches the client as application/octet-stream, and that is
  // what the message shows.
  fault({{"mode", "size"}, {"size", kMaxAnswer + 1}, {"type", ""}, {"times", 1}});
  EXPECT_THAT(errorOf(client().ask(bg(), path, "image/*")), HasSubstr("(application/octet-stream)"));
}

TEST_F(Requests, TheAppOutOfReachAndACallerThatGivesUp) {
  Client c = client();
  // A port with nothing listening on it, so the connection itself fails and no answer of any kind
  // arrives.
  int port = testkit::freePort();
  c.url = fmt::format("http://127.0.0.1:{}", port);
  auto r = c.versions(bg(), brackets().id);
  EXPECT_THAT(errorOf(r), StartsWith("The Onshape agent (the app signed in to Onshape) cannot reach the app's "
                                     "connection to Onshape ("));
  // status has no error result. An app out of reach comes back as a status with both flags false
  // and the reason in its detail, without the bracketed cause that versions adds.
  auto st = c.status(bg());
  EXPECT_FALSE(st.connected());
  EXPECT_FALSE(st.signed_in());
  EXPECT_EQ(st.detail(),
            "The Onshape agent (the app signed in to Onshape) cannot reach the app's connection to Onshape.");

  // A slow answer ends with the caller's context, not when the answer comes.
  fault({{"mode", "slow"}, {"ms", 60000}});
  auto [ctx, cancel] = base::Context::withCancel(bg());
  // &cancel = cancel: clang 14 (scripts/threadcheck) cannot capture a structured binding.
  std::jthread stop([this, &cancel = cancel] {
    testkit::eventually([&] { return standin().asked() == 1; });
    cancel();
  });
  r = client().versions(ctx, brackets().id);
  // A call given up by its caller is worded like an app out of reach. It returns long before the
  // 60 seconds of the slow answer.
  EXPECT_THAT(errorOf(r), StartsWith("The Onshape agent (the app signed in to Onshape) cannot reach"));
}

TEST_F(Requests, StatusAndTheLongPollOfTheSignIn) {
  auto st = client().status(bg());
  EXPECT_TRUE(st.connected());
  EXPECT_TRUE(st.signed_in());
  EXPECT_EQ(st.detail(), "");
  // Connected and signed in are separate: the app still answers, but with no account.
  standin().login(false, "");
  st = client().status(bg());
  EXPECT_TRUE(st.connected());
  EXPECT_FALSE(st.signed_in());
  EXPECT_EQ(st.detail(), "Sign in to Onshape in tarvo's Settings.");

  // The app holds the question until the state differs from the one given.
  std::jthread signIn([&] {
    // Waits until the long poll is the latest request in the log. Signing in earlier would make
    // the state differ from the start, and the answer would come without any waiting.
    testkit::eventually([&] {
      auto log = standin().log();
      return !log.empty() && log.back()["path"] == "/status?wait=false";
    });
    standin().login(true, "Kaisa Mäki");
  });
  // The argument is the state the caller already knows. It is false here, so the answer is due
  // when someone signs in.
  auto l = client().loginChange(bg(), false);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_TRUE(l->signedIn);
  EXPECT_EQ(l->name, "Kaisa Mäki");
}

// ---- tessellation ----

using Tessellation = Fixture;

// The stand-in's OCCT mesh in millimetres on the 0.0001 mm grid, as 32-bit floats.
std::vector<std::array<float, 9>> expectedStl(const stub::Mesh& mesh, int* dropped) {
  std::vector<std::array<float, 9>> out;
  for (const auto& face : mesh) {
    for (const auto& t : face) {
      std::array<double, 9> d;
      for (int k = 0; k < 3; ++k) {
        // Metres to millimetres, then to the nearest ten-thousandth: 0.00123456 m becomes 1.23456
        // mm, then 12346 steps, then 1.2346 mm.
        for (int a = 0; a < 3; ++a) d[3 * k + a] = std::round(t[k][a] * 1000 * 10000) / 10000;
      }
      // Exact comparison is right here, because corners that fall on the same grid point went
      // through the same rounding and hold the same number. It is done in doubles, before the
      // narrowing to float.
      auto eq = [&](int i, int j) { return d[3 * i] == d[3 * j] && d[3 * i + 1] == d[3 * j + 1] && d[3 * i + 2] == d[3 * j + 2]; };
      if (eq(0, 1) || eq(1, 2) || eq(0, 2)) {
        // Adds to the caller's count and never clears it, so the caller starts it at 0.
        ++*dropped;
        continue;
      }
      std::array<float, 9> f;
      for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(d[i]);
      out.push_back(f);
    }
  }
  return out;
}

// A binary STL taken apart again, so that tests can compare numbers and not bytes.
struct Read {
  std::string head;
  std::vector<std::array<float, 12>> tris;  // normal, then corners
};
// The layout is an 80 byte header, a 4 byte count and then 50 bytes for each triangle, so triangle
// 2 starts at 84 + 100 = 184. The bytes are copied straight into numbers, which needs a
// little-endian machine like the format. Give it a whole file: the count is used as it stands.
Read readStl(const std::string& bytes) {
  Read r;
  r.head = bytes.substr(0, 80);
  uint32_t n = 0;
  std::memcpy(&n, bytes.data() + 80, 4);
  for (uint32_t i = 0; i < n; ++i) {
    std::array<float, 12> t;
    // Twelve floats fill 48 of the 50 bytes. The last two are the format's attribute field, which
    // is passed over.
    std::memcpy(t.data(), bytes.data() + 84 + 50 * i, 48);
    r.tris.push_back(t);
  }
  return r;
}

TEST_F(Tessellation, StlIsTheStandInsMeshOnTheGrid) {
  for (const char* part : {"JHD", "JLD", "JPD"}) {
    SCOPED_TRACE(part);
    auto got = client().stl(bg(), ref(part));
    ASSERT_TRUE(got) << got.error().text();
    int dropped = 0;
    // These tolerances must equal the ones stl() puts in its request. With others the mesh would
    // have different triangles and the comparison would mean nothing.
    auto want = expectedStl(stub::meshOf(body(part), 0.00001, 0.05), &dropped);
    EXPECT_EQ(got->dropped, dropped);
    ASSERT_EQ(got->bytes.size(), 84 + 50 * want.size());
    auto r = readStl(got->bytes);
    // The text is 40 characters long, and 40 zero bytes fill the header up to its 80.
    EXPECT_EQ(r.head, std::string("tarvo: Onshape tessellation, millimetres") + std::string(40, '\0'));
    ASSERT_EQ(r.tris.size(), want.size());
    double volume = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      // Exact equality of floats: the writer has to round to the grid first and narrow afterwards,
      // in the same order as expectedStl.
      for (int k = 0; k < 9; ++k) ASSERT_EQ(r.tris[i][3 + k], want[i][k]) << "triangle " << i;
      double len = std::hypot(r.tris[i][0], r.tris[i][1], r.tris[i][2]);
      EXPECT_NEAR(len, 1, 1e-6);
      const float* p = &r.tris[i][3];
      // Adds the signed volume of the tetrahedron between the origin and each triangle. On a
      // closed mesh wound outwards the parts outside the solid cancel, so a missing or reversed
      // triangle shows as a wrong sum.
      volume += (p[0] * (p[4] * p[8] - p[5] * p[7]) - p[1] * (p[3] * p[8] - p[5] * p[6]) +
                 p[2] * (p[3] * p[7] - p[4] * p[6])) / 6.0;
    }
    // A closed mesh of the solid, close to its exact volume.
    EXPECT_NEAR(volume, stub::massOf(body(part))->first * 1e9, 0.01 * volume);
  }
  // The flake's slivers: two collapse on the grid, one stays.
  auto flake = client().stl(bg(), ref("JPD"));
  EXPECT_EQ(flake->dropped, 2);
}

TEST_F(Tessellation, StlOfAConfigurationAndItsRefusals) {
  auto large = client().stl(bg(), ref("JND", 1, "List_size=L"));
  ASSERT_TRUE(large);
  float lo = 1e9, hi = -1e9;
  // One range over all three axes together: the highest coordinate of any axis less the lowest of
  // any axis.
  for (const auto& t : readStl(large->bytes).tris) {
    for (int k = 0; k < 3; ++k) {
      lo = std::min(lo, t[3 + 3 * k]);
      hi = std::max(hi, t[3 + 3 * k]);
    }
  }
  // The same part measures 8000 cubic mm in its default size, a cube of 20 mm. Reaching 30 shows
  // that the configuration took effect.
  EXPECT_FLOAT_EQ(hi - lo, 30);
  // The equals sign inside the configuration is escaped, otherwise it would read as part of the
  // query's own syntax.
  EXPECT_THAT(standin().log().back()["path"].get<std::string>(), HasSubstr("&configuration=List_size%3DL&partId=JND"));

  // JQD exists but is a surface, and NOPE does not exist. A caller gets the same words for both.
  EXPECT_EQ(errorOf(client().stl(bg(), ref("JQD"))), "Onshape gave no solid for the part");
  EXPECT_EQ(errorOf(client().stl(bg(), ref("NOPE"))), "Onshape gave no solid for the part");

  // Bodies as Onshape may word them: the type in any case, another part's id.
  std::string facet = R"({"vertices":[{"x":0,"y":0,"z":0},{"x":0.01,"y":0,"z":0},{"x":0,"y":0.01,"z":0}]})";
  // Clears the earlier fault before setting the new one, so each call replaces the answer. The
  // bodies are given as text without the enclosing list.
  auto answer = [&](std::string bodies) {
    standin().reset();
    fault({{"mode", "body"}, {"type", "application/json"}, {"body", R"({"bodies":[)" + bodies + "]}"}});
  };
  answer(R"({"id":"JXX","bodyType":"solid","faces":[{"facets":[)" + facet + R"(]}]},{"id":"JHD","bodyType":"SOLID","faces":[{"facets":[)" + facet + "]}]}");
  auto one = client().stl(bg(), ref("JHD", 2));
  ASSERT_TRUE(one) << one.error().text();
  auto r = readStl(one->bytes);
  // Both bodies hold the same facet, so a count of one shows that only the body with the asked id
  // was written.
  ASSERT_EQ(r.tris.size(), 1u);
  // The normal comes first and follows the corner order by the right-hand rule: x towards y gives
  // +z. The 0.01 m sides come out as 10 mm.
  EXPECT_EQ(r.tris[0], (std::array<float, 12>{0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 10, 0}));

  // Four corners in one facet are refused, not split into two triangles.
  answer(R"({"id":"JHD","bodyType":"solid","faces":[{"facets":[{"vertices":[{"x":0,"y":0,"z":0},{"x":1,"y":0,"z":0},{"x":1,"y":1,"z":0},{"x":0,"y":1,"z":0}]}]}]})");
  EXPECT_EQ(errorOf(client().stl(bg(), ref("JHD", 2))), "Onshape gave a facet that is not a triangle");
  answer(R"({"id":"JHD","bodyType":"solid","faces":[{"facets":[{"vertices":[{"x":0,"y":0,"z":0},{"x":"0.01","y":0,"z":0},{"x":0,"y":0.01,"z":0}]}]}]})");
  // The number in quotation marks is not converted. The place in the message gives the keys down
  // to x without saying which corner it was.
  EXPECT_THAT(errorOf(client().stl(bg(), ref("JHD", 2))),
              HasSubstr("a string where a number belongs, at bodies.faces.facets.vertices.x)"));
}

TEST(Stl, CornersOnTheGrid) {
  auto body = [](std::vector<Vec3> pts) {
    // Points lie in one flat list, and facetSizes says how many belong to each facet, here 3 for
    // every three points.
    TessBody b;
    for (const auto& p : pts) b.points.push_back(p);
    for (size_t i = 0; i < pts.size(); i += 3) b.facetSizes.push_back(3);
    return b;
  };
  // 0.00001 mm and 0.00004 mm both land on 0: left out. 0.00004 and 0.00006 land
  // on 0 and 0.0001: kept, as is a triangle whose corners are distinct but in a line.
  auto out = writeStl(body({{0, 0, 0}, {1e-8, 0, 0}, {0, 1e-5, 0},
                            {4e-8, 0, 0}, {0, 0, 0}, {0, 1e-5, 0},
                            {4e-8, 0, 0}, {6e-8, 0, 0}, {0, 1e-5, 0},
                            {0, 0, 0}, {1e-5, 0, 0}, {2e-5, 0, 0}}));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.dropped, 2);
  ASSERT_EQ(out.bytes.size(), 84u + 2 * 50);
  auto r = readStl(out.bytes);
  // The third triangle given. Its first corner went to 0 and its second to 0.0001 mm, so it is
  // thin but still has an area and a unit normal.
  EXPECT_EQ(r.tris[0], (std::array<float, 12>{0, 0, 1, 0, 0, 0, 0.0001f, 0, 0, 0, 0.01f, 0}));
  // Three corners in a line span no area, so there is no direction to give: the normal is written
  // as zeros and the triangle stays.
  EXPECT_EQ(r.tris[1], (std::array<float, 12>{0, 0, 0, 0, 0, 0, 0.01f, 0, 0, 0.02f, 0, 0}));

  out = writeStl(body({{0, 0, 0}, {1e-8, 0, 0}, {0, 1e-5, 0}}));
  // When every triangle is left out the result is an error and not an STL with a count of 0. The
  // number dropped is still reported.
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "Onshape gave no faces for the body");
  EXPECT_EQ(out.dropped, 1);
}

TEST_F(Tessellation, StudioBodiesByKindWithTheirColours) {
  auto bodies = client().studio(bg(), brackets().id, mv(1), studio().id, "List_size=M");
  ASSERT_TRUE(bodies) << bodies.error().text();
  std::vector<std::string> order;
  for (const auto& b : *bodies) order.push_back(b.body.part().part_id());
  // The checks below pick bodies by index (0 the bracket, 7 the skin, 8 the path), so they rest on
  // this order.
  EXPECT_EQ(order, (std::vector<std::string>{"JHD", "JJD", "JKD", "JLD", "JMD", "JND", "JPD", "JQD", "JRD"}));
  auto& bracket = (*bodies)[0];
  EXPECT_EQ(bracket.body.kind(), v1::BODY_KIND_SOLID);
  EXPECT_EQ(bracket.body.color(), "#999999");
  EXPECT_EQ(bracket.body.part().configuration(), "List_size=M");
  EXPECT_EQ(bracket.body.part().count(), 1);
  int dropped = 0;
  // A whole studio is meshed more coarsely than a single part for export: 0.1 mm and 0.1 against
  // 0.01 mm and 0.05. Only the size is compared, which is enough to tell the triangle counts
  // apart.
  EXPECT_EQ(bracket.stl.size(), 84 + 50 * expectedStl(stub::meshOf(body("JHD", 1, "List_size=M"), 0.0001, 0.1), &dropped).size());
  auto& skin = (*bodies)[7];
  EXPECT_EQ(skin.body.kind(), v1::BODY_KIND_SURFACE);
  // Hidden bodies are returned with a flag, so leaving them out is up to the caller.
  EXPECT_TRUE(skin.body.hidden());
  EXPECT_EQ(skin.body.color(), "#ff8000");
  EXPECT_FALSE(skin.stl.empty());
  auto& path = (*bodies)[8];
  EXPECT_EQ(path.body.kind(), v1::BODY_KIND_CURVE);
  EXPECT_EQ(path.body.color(), "#000000");  // a red of 256
  // A curve has no faces. Its empty STL is a normal result here and does not fail the whole
  // studio.
  EXPECT_TRUE(path.stl.empty());
  auto log = standin().log();
  // Two requests make the answer: the list of parts, then the meshes. Both carry the same
  // configuration, as the bodies of the two have to match.
  EXPECT_EQ(log[0]["path"], fmt::format("/api/v9/parts/d/{}/m/{}/e/{}?configuration=List_size%3DM", brackets().id,
                                        mv(1), studio().id));
  EXPECT_EQ(log[1]["path"], fmt::format("/api/v9/partstudios/d/{}/m/{}/e/{}/tessellatedfaces?angleTolerance=0.1&"
                                        "chordTolerance=0.0001&configuration=List_size%3DM&outputFacetNormals=false",
                                        brackets().id, mv(1), studio().id));
}

// ---- masses, versions and element states ----

using Updates = Fixture;

TEST_F(Updates, MassesAreOcctsExactFigures) {
  auto m = client().massProperties(bg(), brackets().id, nullptr, mv(1), studio().id, "");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->microversion, mv(1));
  EXPECT_FALSE(m->missing);
  // Two of the studio's nine bodies are left out: the surface JQD and the curve JRD.
  EXPECT_EQ(m->parts.size(), 7u);  // the solids
  for (const char* part : {"JHD", "JKD", "JLD", "JND"}) {
    auto exact = stub::massOf(body(part));
    // OCCT gives cubic and square metres, so the factors are 1e9 and 1e6. The tolerance is
    // relative, one part in 1e9, which leaves room for rounding only.
    EXPECT_NEAR(m->parts[part].volume, exact->first * 1e9, 1e-9 * exact->first * 1e9) << part;
    EXPECT_NEAR(m->parts[part].area, exact->second * 1e6, 1e-9 * exact->second * 1e6) << part;
  }
  // The block is 20 mm on each side: 20 x 20 x 20 = 8000 cubic mm here, and 6 x 400 = 2400 square
  // mm below.
  EXPECT_NEAR(m->parts["JND"].volume, 8000, 1e-9);

  auto p = client().partMass(bg(), ref("JND"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->found);
  EXPECT_NEAR(p->mass.area, 2400, 1e-9);
  p = client().partMass(bg(), ref("NOPE"));
  ASSERT_TRUE(p);
  // A part that is not in the answer is no error. The call succeeds and found is false, so callers
  // check both.
  EXPECT_FALSE(p->found);
  fault({{"mode", "status"}, {"status", 500}});
  // A failure gets the part's id in front, and its path has no query.
  EXPECT_EQ(errorOf(client().partMass(bg(), ref("JHD", 2))),
            "measure JHD: Onshape answered 500 for /api/v9/partstudios/d/" + brackets().id + "/m/" + mv(2) + "/e/" +
                studio().id + "/massproperties");
}

TEST_F(Updates, SameAtOneInTenMillion) {
  // The difference is taken relative to the value: 0.0001 in 1000 is one in ten million and
  // passes, 0.001 is ten times that and does not. Volume and area must both agree. Two zeros are
  // the same, but zero and 1e-300 are not, as there is no absolute allowance.
  struct Case {
    Mass a, b;
    bool same;
  } cases[] = {
      {{1000, 5}, {1000.0001, 5}, true},
      {{1000, 5}, {1000.001, 5}, false},
      {{5, 1000}, {5, 1000.001}, false},
      {{0, 0}, {0, 0}, true},
      {{0, 1}, {1e-300, 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same(c.a, c.b), c.same) << c.a.volume << " " << c.b.volume;

  // The block grows by 5e-8 of itself from V1 to V2 and by 5e-7 in the workspace.
  Client c = client();
  auto at = [&](int gen) { return c.massProperties(bg(), brackets().id, nullptr, mv(gen), studio().id, "")->parts["JND"]; };
  EXPECT_TRUE(same(at(1), at(2)));
  EXPECT_FALSE(same(at(1), at(3)));
  EXPECT_FALSE(same(at(2), at(3)));
}

TEST_F(Updates, OnlyLastingMassesAreKept) {
  Client c = client();
  std::string masses = "/massproperties";
  ASSERT_TRUE(c.massProperties(bg(), brackets().id, nullptr, mv(1), studio().id, ""));
  ASSERT_TRUE(c.massProperties(bg(), brackets().id, nullptr, mv(1), studio().id, ""));
  // The second call was answered from the client's own cache. All calls in this test go through
  // one client, so the counts below add up from here.
  EXPECT_EQ(standin().asked(masses), 1);
  v1::OnshapeBranch version;
  version.set_kind(v1::BRANCH_KIND_VERSION);
  version.set_id(brackets().versions[1].id);
  ASSERT_TRUE(c.massProperties(bg(), brackets().id, &version, "", studio().id, ""));
  ASSERT_TRUE(c.massProperties(bg(), brackets().id, &version, "", studio().id, ""));
  // A version cannot change either, so it adds one request for its two calls.
  EXPECT_EQ(standin().asked(masses), 2);
  v1::OnshapeBranch work;
  work.set_kind(v1::BRANCH_KIND_WORKSPACE);
  work.set_id(brackets().workspaceId);
  ASSERT_TRUE(c.massProperties(bg(), brackets().id, &work, "", studio().id, ""));
  ASSERT_TRUE(c.massProperties(bg(), brackets().id, &work, "", studio().id, ""));
  // A workspace can change at any time, so both calls went out: 2 + 2 = 4.
  EXPECT_EQ(standin().asked(masses), 4);

  // Onshape has no such state: missing, never kept.
  fault({{"mode", "status"}, {"status", 404}, {"path", masses}});
  // Uses a state not asked for before. With mv(1) the masses kept above would answer and the 404
  // would not be seen.
  for (int i = 0; i < 2; ++i) {
    auto m = c.massProperties(bg(), brackets().id, nullptr, mv(2), studio().id, "");
    // A 404 is a result with missing set, not an error, so a caller can tell a state that is gone
    // from a request that failed.
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(m->missing);
    EXPECT_TRUE(m->parts.empty());
  }
  // Both rounds asked again: 4 + 2 = 6. Had the missing answer been kept, this would be 5.
  EXPECT_EQ(standin().asked(masses), 6);
}

TEST(MassCache, KeepsTheThirtyTwoAddedLast) {
  MassCache cache;
  for (int i = 0; i < 32; ++i) cache.put("k" + std::to_string(i), Masses{{}, std::to_string(i), false});
  ASSERT_TRUE(cache.get("k0"));  // asked a moment ago: order is by insertion, not use
  // A key already present is replaced in place. The cache still holds 32 entries afterwards, so
  // nothing is pushed out yet.
  cache.put("k5", Masses{{}, "again", false});
  cache.put("k32", Masses{{}, "32", false});
  EXPECT_FALSE(cache.get("k0"));
  EXPECT_EQ(cache.get("k5")->microversion, "again");
  // Shows that storing k5 again did not use up a place: otherwise k0 would have gone then, and k1
  // when k32 came.
  EXPECT_TRUE(cache.get("k1"));
  EXPECT_TRUE(cache.get("k32"));
}

TEST_F(Updates, VersionsElementStatesAndTheWorkspace) {
  Client c = client();
  auto vs = c.versions(bg(), brackets().id);
  ASSERT_TRUE(vs) << vs.error().text();
  std::vector<std::string> names;
  for (const auto& v : *vs) names.push_back(v.name());
  EXPECT_EQ(names, (std::vector<std::string>{"V2", "V1", "start"}));  // equal times keep Onshape's order
  // The same moment as 2026-02-01T09:00:00.5Z in the Millis test, so the half second survives.
  EXPECT_EQ((*vs)[1].created_at(), 1769936400500);
  EXPECT_EQ((*vs)[1].kind(), v1::BRANCH_KIND_VERSION);
  EXPECT_EQ((*vs)[1].description(), "the first brackets");

  auto one = c.version(bg(), brackets().id, brackets().versions[3].id);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->name(), "V2");

  auto states = c.elementStates(bg(), brackets().id, nullptr, mv(2));
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 3u);
  EXPECT_EQ((*states)[0].name(), "Parts");
  EXPECT_EQ((*states)[0].microversion(), stub::idOf(studio().id + "/2"));

  auto at = c.elementAt(bg(), brackets().id, mv(1), studio().id);
  EXPECT_EQ(at.name(), "Parts");
  // The text is no valid id and must not become part of an address, where its dots could lead to
  // /status. The result is an empty name, and the count below shows nothing was sent.
  EXPECT_EQ(c.elementAt(bg(), brackets().id, "../../status", studio().id).name(), "");
  EXPECT_EQ(standin().asked("status"), 0);
  at = c.elementAt(bg(), brackets().id, mv(1), stub::idOf("gone"));
  // elementAt reports no errors. For an element that is not there it returns the id it was asked
  // about and leaves the rest empty.
  EXPECT_EQ(at.element_id(), stub::idOf("gone"));
  EXPECT_EQ(at.name(), "");
  fault({{"mode", "status"}, {"status", 500}});
  at = c.elementAt(bg(), brackets().id, mv(1), studio().id);
  // A failed request looks the same to the caller as an element that is gone: empty name, empty
  // microversion.
  EXPECT_EQ(at.name(), "");
  EXPECT_EQ(at.microversion(), "");
  standin().reset();

  auto when = c.workspaceModified(bg(), brackets().id, brackets().workspaceId);
  ASSERT_TRUE(when);
  EXPECT_EQ(*when, millis(brackets().workspaceModifiedAt));
}

// ---- the answer cache ----

TEST(Lasting, OnlyStatesThatCannotChange) {
  std::string id = "0123456789abcdef01234567";
  // A path lasts when a microversion or version id pins the state. The word "versions" before an
  // id does not do that, since it belongs to the document's changing side. currentmicroversion is
  // refused even under /v/.
  struct Case {
    std::string path;
    bool lasting;
  } cases[] = {
      {"/api/v9/partstudios/d/" + id + "/m/" + id + "/e/" + id + "/tessellatedfaces?angleTolerance=0.1", true},
      {"/api/v9/partstudios/d/" + id + "/v/" + id + "/e/" + id + "/massproperties", true},
      {"/api/v9/documents/d/" + id + "/v/" + id, true},
      {"/api/v9/partstudios/d/" + id + "/w/" + id + "/e/" + id + "/tessellatedfaces?angleTolerance=0.1", false},
      {"/api/v9/documents/d/" + id + "/versions/" + id, false},
      {"/api/v9/documents/d/" + id + "/v/" + id + "/currentmicroversion", false},
      {"/api/v9/parts/d/" + id + "/m/" + id + "/e/" + id + "?q=/w/" + id, true},  // the query does not count
      {"/status", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lasting(c.path), c.lasting) << c.path;
}

using Answers = Fixture;

TEST_F(Answers, AHitAsksNothing) {
  testkit::TempDir dir;
  Client c = client();
  // A limit of 0 means the default size, so nothing is evicted during this test.
  c.keep = std::make_shared<Keep>(dir.path().string(), 0);
  auto first = c.stl(bg(), ref("JHD"));
  ASSERT_TRUE(first);
  auto again = c.stl(bg(), ref("JHD"));
  ASSERT_TRUE(again);
  EXPECT_EQ(first->bytes, again->bytes);
  EXPECT_EQ(standin().asked(), 1);
  // The key is the accepted type, a space and the path with its query. A change in any parameter
  // is therefore another entry.
  std::string key = fmt::format("application/json {}", standin().log()[0]["path"].get<std::string>());
  std::string sum = base::sha256Hex(key);
  // The file is named by the SHA-256 of the key and lies in a folder named by the first two digits
  // of that sum.
  EXPECT_EQ(c.keep->file(key), (dir.path() / sum.substr(0, 2) / sum).string());
  EXPECT_TRUE(std::filesystem::exists(c.keep->file(key)));

  // Workspace answers and failures are never kept.
  v1::OnshapeBranch work;
  work.set_kind(v1::BRANCH_KIND_WORKSPACE);
  work.set_id(brackets().workspaceId);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c.elementStates(bg(), brackets().id, &work, ""));
  EXPECT_EQ(standin().asked("/elements"), 2);
  // The fault holds for one request. The first call fails, and the second has to ask again, which
  // makes two requests for JJD.
  fault({{"mode", "status"}, {"status", 500}, {"times", 1}});
  EXPECT_FALSE(c.stl(bg(), ref("JJD")));
  EXPECT_TRUE(c.stl(bg(), ref("JJD")));
  EXPECT_EQ(standin().asked("partId=JJD"), 2);
  // Exactly two files are counted: the answers for JHD and JJD. The latest request in the log is
  // the JJD one that succeeded, so its path gives the second key.
  EXPECT_EQ(c.keep->size(), static_cast<int64_t>(std::filesystem::file_size(c.keep->file(key)) +
                                                  std::filesystem::file_size(c.keep->file(
                                                      "application/json " + standin().log().back()["path"].get<std::string>()))));
}

// A body that makes the whole file exactly n bytes under key.
Answer sized(const std::string& key, size_t n) {
  // A stored file is a 4 byte length, a JSON head with key and type, and the body. For key "a" the
  // head is 22 bytes, so a file of 600 needs a body of 574. n must be at least the length field
  // and head together, because the subtraction is unsigned.
  size_t head = nlohmann::json{{"key", key}, {"kind", "t"}}.dump().size();
  return Answer{std::string(n - 4 - head, 'x'), "t"};
}

// Sets a file's access and modification times back, so tests get a clear order of age without
// sleeping. On a link it changes the link itself, not its target.
void age(const std::string& path, int secondsAgo) {
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= secondsAgo;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Keep, EvictsTheOldestDownToNinetyPercent) {
  testkit::TempDir dir;
  Keep k(dir.path().string(), 1000);
  k.put("a", sized("a", 600));
  EXPECT_EQ(k.size(), 600);
  // Two files written one right after the other may be too close in time to order, so a is made
  // clearly older.
  age(k.file("a"), 100);
  k.put("b", sized("b", 600));  // 1200 > 1000: down to 900, the older first
  // Dropping a leaves 600, which is under 900, so b stays.
  EXPECT_EQ(k.size(), 600);
  EXPECT_FALSE(k.get("a"));
  EXPECT_TRUE(k.get("b"));

  // Last use is the file's time: a lookup renews it.
  k.put("c", sized("c", 300));
  // By these times b is the older one and would go first. The lookup that follows is what saves
  // it.
  age(k.file("b"), 200);
  age(k.file("c"), 100);
  ASSERT_TRUE(k.get("b"));
  k.put("d", sized("d", 300));
  EXPECT_TRUE(k.get("b"));
  EXPECT_FALSE(k.get("c"));
  EXPECT_TRUE(k.get("d"));
  // The third store made 600 + 300 + 300 = 1200. Without c it is 900, exactly the target, and
  // eviction stops there.
  EXPECT_EQ(k.size(), 900);

  // 20 GiB in bytes. Zero and negative limits both select it, so neither can mean "keep nothing"
  // or "no limit".
  EXPECT_EQ(Keep("x", 0).limit(), 21474836480);
  EXPECT_EQ(Keep("x", -5).limit(), 21474836480);
}

TEST(Keep, AKeyStoredAgainCountsOnce) {
  testkit::TempDir dir;
  Keep k(dir.path().string(), 10000);
  k.put("a", sized("a", 600));
  k.put("a", sized("a", 700));
  k.put("a", sized("a", 650));
  // Each store takes the old file's size off again. Plain adding would give 600 + 700 + 650 =
  // 1950.
  EXPECT_EQ(k.size(), 650);
  EXPECT_EQ(k.get("a")->body.size(), sized("a", 650).body.size());
}

TEST(Keep, DamagedFilesAndOtherKeysAreMisses) {
  testkit::TempDir dir;
  Keep k(dir.path().string(), 0);
  k.put("a", Answer{"body of a", "text/plain"});
  auto a = k.get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "body of a");
  EXPECT_EQ(a->type, "text/plain");
  // b's file holding a's answer, then cut short, then nothing but a length.
  std::filesystem::create_directories(std::filesystem::path(k.file("b")).parent_path());
  // A sound file in the wrong place. The head holds the key it was stored under, so the lookup can
  // see that this is not b's answer.
  std::filesystem::copy_file(k.file("a"), k.file("b"));
  EXPECT_FALSE(k.get("b"));
  // A miss caused by a bad file is not lasting: the next store writes over it.
  k.put("b", Answer{"body of b", ""});
  EXPECT_EQ(k.get("b")->body, "body of b");
  std::string whole = testkit::readFile(k.file("a"));
  // The body is 9 bytes, so taking off 10 removes it and damages the head too. Then come the
  // length alone, a length cut short, and an empty file. All must be misses, not errors.
  for (size_t cut : {whole.size() - 10, size_t{4}, size_t{3}, size_t{0}}) {
    testkit::writeFile(k.file("a"), whole.substr(0, cut));
    EXPECT_FALSE(k.get("a")) << cut;
  }
  EXPECT_FALSE(Keep("", 0).get("a"));
}

TEST(Keep, AFolderThatCannotBeMadeStopsStoresButNotLookups) {
  testkit::TempDir dir;
  Keep k(dir.path().string(), 0);
  k.put("a", Answer{"kept", ""});
  // A file where another key's folder must go.
  std::string other;
  // Looks for a key whose two-digit folder differs from a's. In the same folder, which already
  // exists, the obstacle could not be placed.
  for (int i = 0; other.empty(); ++i) {
    std::string key = "k" + std::to_string(i);
    if (std::filesystem::path(k.file(key)).parent_path() != std::filesystem::path(k.file("a")).parent_path()) other = key;
  }
  testkit::writeFile(std::filesystem::path(k.file(other)).parent_path(), "in the way");
  k.put(other, Answer{"lost", ""});
  k.put("a", Answer{"new", ""});  // its folder exists, but the cache is broken now
  // The earlier answer is still there, which shows that the second store of a wrote nothing and
  // that lookups go on working.
  EXPECT_EQ(k.get("a")->body, "kept");
  EXPECT_FALSE(k.get(other));
}

TEST(Keep, EvictionTouchesOnlyItsOwnFiles) {
  testkit::TempDir dir, outside;
  auto d = dir.path();
  // A folder that holds other things too: a file of the person's, a folder with a
  // name like the cache's, and links planted where the cache's files would be.
  testkit::writeFile(d / "notes.txt", std::string(5000, 'n'));
  // Each foreign file is 5000 bytes, five times the limit used below. Counting even one of them
  // would show in size() at once.
  testkit::writeFile(d / "ab" / "readme", std::string(5000, 'r'));
  testkit::writeFile(outside.path() / "precious", std::string(5000, 'p'));
  // 64 characters beginning with its folder's name, the same form as a real cache file. Only the
  // fact that it is a link tells it apart.
  std::string name = "ab" + std::string(62, '0');
  std::filesystem::create_symlink(outside.path() / "precious", d / "ab" / name);
  std::filesystem::create_directories(outside.path() / "cd");
  testkit::writeFile(outside.path() / "cd" / ("cd" + std::string(62, '1')), std::string(5000, 'q'));
  // Here the folder is the link, and the file behind it has a well-formed name. A walk that
  // followed the link would count it and could delete it outside the cache.
  std::filesystem::create_directory_symlink(outside.path() / "cd", d / "cd");

  // Opened after everything is in place, so the cache meets these files from its start.
  Keep k(d.string(), 1000);
  k.put("a", sized("a", 600));
  EXPECT_EQ(k.size(), 600);  // nothing else was counted
  age(k.file("a"), 100);
  // Takes the total to 1200 and forces an eviction, in which only a may go.
  k.put("b", sized("b", 600));
  EXPECT_FALSE(k.get("a"));
  EXPECT_TRUE(k.get("b"));
  EXPECT_EQ(std::filesystem::file_size(d / "notes.txt"), 5000u);
  EXPECT_EQ(std::filesystem::file_size(d / "ab" / "readme"), 5000u);
  // The link itself must survive as well, not only the file it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(d / "ab" / name));
  EXPECT_EQ(testkit::readFile(outside.path() / "precious").size(), 5000u);
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "cd" / ("cd" + std::string(62, '1'))));

  // A lookup never reads through a link either.
  std::filesystem::create_directories(std::filesystem::path(k.file("c")).parent_path());
  std::filesystem::copy_file(k.file("b"), outside.path() / "b-copy");
  std::filesystem::create_symlink(outside.path() / "b-copy", k.file("c"));
  EXPECT_FALSE(k.get("c"));
}

}  // namespace
}  // namespace tarvo::onshape
