// Opening and previewing files: zips looked into with their bounds, nothing kept of
// a refused zip, and previews by reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/mesh/mesh.h"
#include "internal/server/library/library.h"
#include "internal/server/testutil.h"
#include "internal/store/store.h"
#include "internal/zipview/handmade.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using json = nlohmann::json;
using testing::Running;
using zipview::handmade::File;
using Refusal = std::pair<std::string, std::string>;

// A cube from the origin as binary STL. Each size gives other bytes and so another sha256, which
// lets a test tell members apart and work out the hash it expects.
std::string boxStl(double size) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(mesh::Box({0, 0, 0}, {size, size, size}), [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// Each test drives a running server over its HTTP calls, and looks into the store directly where a
// reply would not show what was kept.
struct Open : ::testing::Test {
  Running r;

  // Stores the bytes under their own hash. Both 200 and 201 pass, since a test may put the same
  // bytes twice.
  std::string put(const std::string& bytes) {
    std::string sha = base::sha256Hex(bytes);
    auto a = r.call("PUT", "/blobs/" + sha + "?kind=part", r.app, bytes);
    EXPECT_TRUE(a.status == 200 || a.status == 201) << a.status;
    return sha;
  }
  // Building the JSON uploads the bytes as well, so a request made with this never fails for a
  // missing upload. An empty path or device is left out of the message.
  json file(const std::string& name, const std::string& bytes, const std::string& path = "",
            const std::string& device = "") {
    json f = {{"name", name}, {"sha256", put(bytes)}, {"size", bytes.size()}};
    if (!path.empty()) f["path"] = path;
    if (!device.empty()) f["device"] = device;
    return f;
  }
  json call(std::string_view proc, const json& body, int* status) {
    auto a = r.call("POST", "/tarvo.v1.LibraryService/" + std::string(proc), r.app, body.dump());
    *status = a.status;
    // An empty body is read as an empty object, because json::parse throws on empty input.
    return json::parse(a.body.empty() ? "{}" : a.body);
  }
  json ok(std::string_view proc, const json& body) {
    int st = 0;
    auto j = call(proc, body, &st);
    EXPECT_EQ(st, 200) << j.dump();
    return j;
  }
  // Returns the error's code and message as a pair, with "" for one that is absent, so a case can
  // compare both at once.
  Refusal refused(std::string_view proc, const json& body) {
    int st = 0;
    auto j = call(proc, body, &st);
    EXPECT_NE(st, 200) << j.dump();
    return {j.value("code", ""), j.value("message", "")};
  }
  // Counts rows in the store itself, so a member kept by a refused call shows even though the
  // reply names none.
  int64_t blobs() {
    int64_t n = 0;
    auto st = r.st().db().queryRow(base::Context::background(), "SELECT COUNT(*) AS n FROM blobs", {},
                                   [&](const store::Row& row) { n = row.integer("n"); });
    EXPECT_TRUE(st) << st.error().text();
    return n;
  }
};

// Of the nine members three come back, in the zip's order. The text file, the sliced file and the
// folder are no parts, and the other three each have a path segment that starts with a dot or is
// __MACOSX.
TEST_F(Open, AZipListsOnlyItsRealParts) {
  std::string project = base::readFile(std::string(TARVO_TESTDATA) + "/3mf/box.3mf").value_or("");
  auto zip = zipview::handmade::zip({
      {.name = "parts/lid.stl", .bytes = boxStl(5)},
      {.name = "parts\\base.obj", .bytes = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"},
      {.name = "./box.3mf", .bytes = project},
      {.name = "notes.txt", .bytes = "junk"},
      {.name = "__MACOSX/parts/._lid.stl", .bytes = "mac"},
      {.name = "parts/.hidden.stl", .bytes = boxStl(2)},
      {.name = "plate.gcode.3mf", .bytes = "sliced"},
      {.name = "../escape.stl", .bytes = boxStl(3)},
      {.name = "parts/", .bytes = "", .unixMode = 040755},
  });
  // The path is given untidily on purpose: its backslash turns into a slash and its last slash is
  // dropped before one is added, so "jobs/box.zip/" goes in front of "parts/lid.stl".
  auto got = ok("OpenFile", {{"file", file("box.zip", zip, "jobs\\box.zip/", "D")}});
  ASSERT_EQ(got["files"].size(), 3u) << got.dump();
  const auto& lid = got["files"][0];
  EXPECT_EQ(lid["inside"], "parts/lid.stl");
  EXPECT_EQ(lid["kind"], "FILE_KIND_STL");
  EXPECT_EQ(lid["file"]["name"], "lid.stl");
  EXPECT_EQ(lid["file"]["device"], "D");
  EXPECT_EQ(lid["file"]["path"], "jobs/box.zip/parts/lid.stl");
  EXPECT_EQ(lid["file"]["sha256"], base::sha256Hex(boxStl(5)));
  EXPECT_EQ(got["files"][1]["inside"], "parts/base.obj");
  EXPECT_EQ(got["files"][2]["kind"], "FILE_KIND_PROJECT");
  EXPECT_EQ(got["files"][2]["plates"], 1);

  // Each member is an upload of its own: adding it files it under the zip's place.
  auto added = ok("AddUpload", lid["file"]);
  EXPECT_EQ(added["entry"]["path"], "D/jobs/box.zip/parts/lid.stl");
  // The same place spelled cleanly gives the same member path, so adding the lid again must find
  // the entry already made.
  auto again = ok("OpenFile", {{"file", file("box.zip", zip, "jobs/box.zip", "D")}});
  EXPECT_EQ(ok("AddUpload", again["files"][0]["file"])["entry"]["id"], added["entry"]["id"]);

  // A zip without 3D files is no error: the call succeeds and the empty list is left out of the
  // JSON.
  auto none = ok("OpenFile", {{"file", file("empty.zip", zipview::handmade::zip({{.name = "a.txt", .bytes = "a"}}))}});
  EXPECT_FALSE(none.contains("files")) << none.dump();
}

TEST_F(Open, RefusedZipsLeaveNothingBehind) {
  std::vector<File> many;
  // One more than the limit of 500. The first 500 are used again below to show that the limit
  // itself is allowed.
  for (int i = 0; i < 501; ++i) many.push_back({.name = fmt::format("p{}.stl", i), .bytes = "x"});
  std::vector<File> fiveHundred(many.begin(), many.begin() + 500);
  std::string small = boxStl(4);
  // The sizes declared in big.zip and heavy.zip are refused from the zip's listing, before a
  // member is read. In heavy.zip each 500 MiB is under the limit for one file, and four make 2000
  // MiB, under 2048, so the fifth tips it at 2500. The last case passes the listing with its 1024
  // bytes and is caught only when read through.
  struct Case {
    std::string name;
    std::vector<File> files;
    Refusal want;
  } cases[] = {
      {"many.zip", many,
       {"invalid_argument", "many.zip holds more than 500 3D files: tarvo opens at most that many from one zip"}},
      {"big.zip", {{.name = "huge.stl", .bytes = "x", .declared = 600u << 20}},
       {"invalid_argument", "huge.stl in big.zip is over 512 MiB: tarvo opens files of at most that size from a zip"}},
      {"heavy.zip",
       {{.name = "a.stl", .bytes = "x", .declared = 500u << 20}, {.name = "b.stl", .bytes = "x", .declared = 500u << 20},
        {.name = "c.stl", .bytes = "x", .declared = 500u << 20}, {.name = "d.stl", .bytes = "x", .declared = 500u << 20},
        {.name = "e.stl", .bytes = "x", .declared = 500u << 20}},
       {"invalid_argument", "the 3D files in heavy.zip are over 2 GiB together: tarvo opens at most that much from one zip"}},
      // Two honest parts, then one that says 1 KiB and inflates past 512 MiB.
      {"bomb.zip",
       {{.name = "a.stl", .bytes = small}, {.name = "b.stl", .bytes = boxStl(6)},
        {.name = "bomb.stl", .zeros = 600u << 20, .declared = 1024}},
       {"invalid_argument",
        "bomb.stl in bomb.zip is larger than the zip says: tarvo opens files of at most 512 MiB, and 2 GiB together, "
        "from one zip"}},
  };
  for (auto& c : cases) {
    auto f = file(c.name, zipview::handmade::zip(c.files));
    // Counted after file() has uploaded the zip itself, so any further row could only come from a
    // member.
    int64_t before = blobs();
    EXPECT_EQ(refused("OpenFile", {{"file", f}}), c.want) << c.name;
    EXPECT_EQ(blobs(), before) << c.name;
  }
  // Refused calls must give their shares back too, or later ones would wait for bytes nobody
  // holds.
  EXPECT_EQ(r.srv->library().reading.used(), 0);
  // All 500 members have the same one byte, yet each is listed: the answer goes by member, not by
  // content, and opening does not parse the mesh.
  EXPECT_EQ(ok("OpenFile", {{"file", file("fine.zip", zipview::handmade::zip(fiveHundred))}})["files"].size(), 500u);

  EXPECT_EQ(refused("OpenFile", {{"file", file("junk.zip", "not a zip")}}),
            Refusal("invalid_argument", "junk.zip: not a zip archive"));
  // The hash is well formed but its bytes were never put, so the request is written by hand
  // instead of through file(), which would upload them.
  EXPECT_EQ(refused("OpenFile", {{"file", {{"name", "a.zip"}, {"sha256", base::sha256Hex("never")}}}}),
            Refusal("invalid_argument", "upload the file first"));
  EXPECT_EQ(refused("OpenFile", json::object()).second,
            "say which file: its name, sha256 and size, its bytes uploaded first");
}

// The kind comes from the name alone, and it decides whether a preview is the file itself, is made
// by reading it, or is refused.
TEST_F(Open, FilesAreOpenedAndPreviewedByKind) {
  auto stl = file("lid.stl", "not even a mesh");
  auto one = ok("OpenFile", {{"file", stl}});
  ASSERT_EQ(one["files"].size(), 1u);
  EXPECT_EQ(one["files"][0]["file"]["name"], "lid.stl");
  EXPECT_EQ(one["files"][0]["file"]["sha256"], stl["sha256"]);
  // An STL shows itself, whatever its bytes.
  EXPECT_EQ(ok("PreviewFile", {{"file", stl}})["previewSha256"], stl["sha256"]);

  // A tetrahedron of four corners and four faces, so the preview must hold exactly four triangles
  // when it is loaded back from the blob store.
  auto obj = file("tetra.obj", "v 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
  std::string preview = ok("PreviewFile", {{"file", obj}})["previewSha256"];
  auto bytes = r.srv->readBlob(base::Context::background(), preview);
  ASSERT_TRUE(bytes);
  auto m = mesh::Load(*bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Triangles.size(), 4u);
  // Nothing was added to the library.
  EXPECT_EQ(r.st().Entries(base::Context::background(), {})->size(), 0u);

  // The first two are refused by name before their bytes are read; PreviewFile does not look into
  // zips as OpenFile does. The third has a good name and fails in the reader, hence
  // failed_precondition and not invalid_argument.
  struct Case {
    json f;
    Refusal want;
  } cases[] = {
      {file("plate.gcode.3mf", "x"),
       {"invalid_argument", "plate.gcode.3mf is a sliced file: it is printed as it is, not looked at as a part"}},
      {file("box.zip", "x"),
       {"invalid_argument",
        "box.zip is not a file tarvo opens: tarvo opens STL, 3MF, STEP, OBJ, AMF, glTF and FBX files, and zips of them"}},
      {file("junk.obj", "nothing here"), {"failed_precondition", "junk.obj: mesh: no faces"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refused("PreviewFile", {{"file", c.f}}), c.want) << c.f.dump();
}

}  // namespace
}  // namespace tarvo::server
