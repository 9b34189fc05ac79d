// The parts library through tarvo serve, reached by connect-node with the bytes PUT
// on the byte route first, as a client sends them.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/presets.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "internal/zipview/handmade.h"
#include "serve_process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarvo::zipview::handmade::File;

// A binary STL of a cube with one corner at the origin. The writer hands over its output in
// pieces, which are appended in order; returning ok lets it go on to the next. Cubes of different
// sizes give different bytes, so each file made here has content of its own.
std::string boxStl(double size) {
  std::string out;
  EXPECT_TRUE(tarvo::mesh::WriteBinary(tarvo::mesh::Box({0, 0, 0}, {size, size, size}), [&](std::string_view b) {
    out.append(b);
    return tarvo::base::ok();
  }));
  return out;
}

// ASSERT_TRUE returns only from this helper, so a failed write marks the test as failed but does
// not end it. The helper has to return void for ASSERT_TRUE to compile.
void write(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(tarvo::base::writeFileAtomic(p, bytes, 0600)); }

// Files and presets are put in place first, then one run of a node script does all the client's
// work and prints a single JSON object; the checks below read only that object.
TEST(LibraryServe, UploadsPartsZipsAndTagsThroughConnectNode) {
  TARVO_NEED_PEER();
  tarvo::testkit::TempDir dir;
  fs::path files = dir / "files";
  fs::create_directories(files);
  write(files / "bracket.stl", boxStl(10));
  write(files / "bracket-2.stl", boxStl(12));
  // A closed solid: four vertices, counted from 1, and four triangles. Each edge is shared by two
  // faces that run it in opposite directions, such as 1-3 in the first face and 3-1 in the third.
  write(files / "tetra.obj", "v 0 0 0\nv 10 0 0\nv 0 10 0\nv 0 0 10\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n");
  for (const char* s : {"box.3mf", "cylinder.3mf", "sphere.3mf", "torus.3mf"}) {
    fs::copy_file(fs::path(TARVO_SOURCE_DIR) / "internal/server/testdata/3mf" / s, files / s);
  }
  // box.3mf is read back from the folder, so this has to come after the loop that copies it there.
  write(files / "parts.zip", tarvo::zipview::handmade::zip({
                                 {.name = "parts/lid.stl", .bytes = boxStl(5)},
                                 {.name = "parts/base.stl", .bytes = boxStl(6)},
                                 {.name = "box.3mf", .bytes = *tarvo::base::readFile(files / "box.3mf")},
                                 {.name = "readme.txt", .bytes = "not a part"},
                                 // Inner paths that would name places of their own: cleaned as
                                 // an upload's path is, the folders kept; one that climbs is passed over.
                                 {.name = "/etc/x.stl", .bytes = boxStl(7)},
                                 {.name = "c:/evil.stl", .bytes = boxStl(8)},
                                 {.name = "D:\\win\\y.stl", .bytes = boxStl(9)},
                                 {.name = "../up.stl", .bytes = boxStl(3)},
                                 {.name = "a/../../b.stl", .bytes = boxStl(4)},
                             }));
  // Declares 1 KiB, inflates to 1 GiB.
  write(files / "bomb.zip", tarvo::zipview::handmade::zip({{.name = "bomb.stl", .zeros = 1u << 30, .declared = 1024}}));

  {
    // The presets a worker brought, so that beds can be made.
    auto bg = tarvo::base::Context::background();
    fs::create_directories(dir / "data");
    // Opened directly on the folder the server will use, and closed again at the end of this
    // block, before the server starts.
    auto st = tarvo::store::Store::Open((dir / "data").string());
    ASSERT_TRUE(st) << st.error().text();
    auto p = tarvo::slicer::LoadProfiles(fs::path(TARVO_SOURCE_DIR) /
                                         "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
    ASSERT_TRUE(p) << p.error().text();
    auto bytes = tarvo::wire::encode(p->Catalog());
    ASSERT_TRUE(bytes);
    ASSERT_TRUE((*st)->PutValue(bg, "presets", *bytes));
    ASSERT_TRUE((*st)->Close());
  }
  tarvo::testkit::ServeProcess s(dir.path());
  std::string app = s.mint("ann", "app");
  tarvo::testkit::ProcessOptions po;
  po.env["TARVO_PEERS"] = tarvo::testkit::peersDir();
  // env finds node through PATH.
  auto run = tarvo::testkit::runProcess({"/usr/bin/env", "node",
                                         std::string(TARVO_SOURCE_DIR) + "/internal/server/testdata/library.cjs",
                                         s.url(), tarvo::testkit::descriptorSet(), app, files.string()},
                                        po);
  // Checked before parsing, because json::parse throws on output that is not a whole JSON
  // document.
  ASSERT_EQ(run.status, 0) << run.err << s.log();
  auto got = json::parse(run.out);

  for (auto& [name, a] : got["added"].items()) {
    EXPECT_EQ(a["number"], 1) << name;
    EXPECT_EQ(a["state"], 1) << name;  // PENDING
  }
  EXPECT_EQ(got["added"]["bracket.stl"]["kind"], 1);
  EXPECT_EQ(got["added"]["tetra.obj"]["kind"], 5);
  EXPECT_EQ(got["added"]["torus.3mf"]["kind"], 2);
  EXPECT_EQ(got["second"]["number"], 2);
  EXPECT_EQ(got["byName"], json({"cylinder.3mf"}));

  // Objects compare equal whatever the order of their keys, but the order of the array's elements
  // counts.
  EXPECT_EQ(got["tagged"], json::parse(R"([{"id":"bracket","tags":["Spares"]},{"id":"tetra","tags":["Spares"]}])"));
  // Braces around plain strings make a JSON array; they would make an object only if every element
  // were itself a pair starting with a string.
  EXPECT_EQ(got["byTag"], json({"bracket.stl", "tetra.obj"}));
  EXPECT_EQ(got["tagUses"], json::parse(R"([{"tag":"Spares","beds":0,"parts":2}])"));

  // 200 is exactly the most that may be asked for at once, so this passes at the limit that the
  // tooMany message names.
  EXPECT_EQ(got["brought"], json::parse(R"({"count":200,"inOrder":true,"named":true})"));
  EXPECT_EQ(got["missing"], "NotFound: store: not found");
  EXPECT_EQ(got["tooMany"], "InvalidArgument: at most 200 parts at once");

  // Six of the nine entries come out, in the zip's order. readme.txt is not a part; ../up.stl and
  // a/../../b.stl climb above the top, the second because it goes down one folder and up two.
  // D:\win\y.stl loses its drive and has its backslashes turned, giving win/y.stl.
  EXPECT_EQ(got["opened"], json::parse(R"([
    {"inside":"parts/lid.stl","kind":1,"name":"lid.stl","path":"jobs/parts.zip/parts/lid.stl","plates":0},
    {"inside":"parts/base.stl","kind":1,"name":"base.stl","path":"jobs/parts.zip/parts/base.stl","plates":0},
    {"inside":"box.3mf","kind":2,"name":"box.3mf","path":"jobs/parts.zip/box.3mf","plates":1},
    {"inside":"etc/x.stl","kind":1,"name":"x.stl","path":"jobs/parts.zip/etc/x.stl","plates":0},
    {"inside":"evil.stl","kind":1,"name":"evil.stl","path":"jobs/parts.zip/evil.stl","plates":0},
    {"inside":"win/y.stl","kind":1,"name":"y.stl","path":"jobs/parts.zip/win/y.stl","plates":0}])"));
  // The entry's 1 GiB is past both its declared 1024 bytes and the 512 MiB limit for one file.
  EXPECT_EQ(got["bomb"],
            "InvalidArgument: bomb.stl in bomb.zip is larger than the zip says: tarvo opens files of at most 512 MiB, "
            "and 2 GiB together, from one zip");
  // The time is printed and not checked, so a slow machine cannot fail the test.
  std::cout << "zip bomb refused in " << got["bombMs"] << " ms\n";
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
