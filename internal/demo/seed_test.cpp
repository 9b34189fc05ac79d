// Seeding's reading of a seed folder against the byte route of a server in this process.
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/demo/seed.h"
#include "internal/mesh/mesh.h"
#include "internal/demo/served_test.h"
#include "internal/testkit/testkit.h"

namespace tarvo::demo {
namespace {

namespace fs = std::filesystem;

std::string cube(double size) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(mesh::Box({0, 0, 0}, {size, 10, 10}), [&](std::string_view b) {
    out.assign(b);
    return base::ok();
  }));
  return out;
}

TEST(Seeding, ReadsJobsFromTheFirstFolderLevelAndStoresEveryPart) {
  testing::Served r;
  auto api = NewAPI(r.url(), r.app);
  testkit::TempDir dir;
  const fs::path seed = dir.path() / "Workshop";
  const std::map<std::string, std::string> files{
      {"loose.stl", cube(59.9)},          // two copies: under 60 mm
      {"Zeta/big.stl", cube(60)},         // one copy
      {"alpha/a.stl", cube(20)},
      {"Beta/deep/down/b.stl", cube(20)}, // any depth belongs to the first level's job
      {"Beta/part.step", "ISO-10303-21; not read here"},  // one copy: no mesh here
      {"alpha/.hidden.stl", cube(20)},    // left out: a dot file
      {"alpha/plate.gcode.3mf", "sliced"},  // left out: sliced
      {"alpha/notes.txt", "words"},       // left out: no part
  };
  for (const auto& [name, bytes] : files) {
    fs::create_directories((seed / name).parent_path());
    testkit::writeFile(seed / name, bytes);
  }
  auto jobs = readJobs(base::Context::background(), *api, seed);
  ASSERT_TRUE(jobs) << jobs.error().text();
  EXPECT_EQ(jobs->names, (std::vector<std::string>{"", "alpha", "Beta", "Zeta"}));
  struct Want {
    std::string job, name, path;
    int copies;
  };
  const Want wants[] = {
      {"", "loose.stl", "/Users/Shared/Workshop/loose.stl", 2},
      {"Zeta", "big.stl", "/Users/Shared/Workshop/Zeta/big.stl", 1},
      {"alpha", "a.stl", "/Users/Shared/Workshop/alpha/a.stl", 2},
      {"Beta", "b.stl", "/Users/Shared/Workshop/Beta/deep/down/b.stl", 2},
      {"Beta", "part.step", "/Users/Shared/Workshop/Beta/part.step", 1},
  };
  size_t count = 0;
  for (const auto& [job, parts] : jobs->parts) count += parts.size();
  EXPECT_EQ(count, std::size(wants));
  for (const auto& w : wants) {
    const auto& parts = jobs->parts[w.job];
    auto it = std::find_if(parts.begin(), parts.end(), [&](const v1::NewPart& p) { return p.file().name() == w.name; });
    ASSERT_NE(it, parts.end()) << w.name;
    EXPECT_EQ(it->file().path(), w.path);
    EXPECT_EQ(it->file().device(), "workshop");
    EXPECT_EQ(it->copies(), w.copies) << w.name;
    EXPECT_TRUE(it->orient());
    const std::string& bytes = files.at(w.path.substr(std::string("/Users/Shared/Workshop/").size()));
    EXPECT_EQ(it->file().sha256(), base::sha256Hex(bytes));
    EXPECT_EQ(r.get("/blobs/" + it->file().sha256(), r.app), bytes) << w.name;
  }

  // A folder without a part to take is an error that names it.
  const fs::path empty = dir.path() / "empty";
  fs::create_directories(empty / "sub");
  testkit::writeFile(empty / "sub" / ".x.stl", cube(5));
  auto none = readJobs(base::Context::background(), *api, empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "demo: " + empty.string() + " holds no parts tarvo takes");
}

}  // namespace
}  // namespace tarvo::demo
