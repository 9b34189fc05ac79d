// A release made from this build the way releases are made (scripts/release): the
// program the updater would download, within its size limit, named as the feed names
// it, passing the updater's version probe, with the feed's entry for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(Release, TheBuiltProgramMakesOneTheUpdaterTakes) {
  testkit::TempDir dir;
  testkit::ProcessOptions o;
  o.timeoutSeconds = 600;  // it copies the whole program twice
  auto made = testkit::runProcess(
      {(fs::path(TARVO_SOURCE_DIR) / "scripts" / "release").string(), TARVO_BINARY_DIR, (dir / "out").string()}, o);
  ASSERT_EQ(made.status, 0) << made.err;

  const std::string version(base::trim(testkit::runProcess({testkit::tarvoBin(), "version"}).out));
  const std::string release = version.substr(0, version.find('-'));
  const std::string key = "linux-" + std::string(hostupdate::arch());
  const std::string name = "tarvo-" + release + "-" + key;
  const fs::path program = dir / "out" / name;
  ASSERT_TRUE(fs::exists(program)) << made.out;
  EXPECT_GT(fs::file_size(program), 0u);
  EXPECT_LE(fs::file_size(program), hostupdate::kFileLimit);
  EXPECT_TRUE(fs::exists(dir / "out" / (name + ".debug")));

  auto entry = nlohmann::json::parse(made.out, nullptr, false);
  ASSERT_TRUE(entry.is_object()) << made.out;
  EXPECT_EQ(entry.value("version", ""), release);
  EXPECT_EQ(entry["files"][key].value("file", ""), name);
  EXPECT_EQ(entry["files"][key].value("sha256", ""), base::sha256Hex(testkit::readFile(program)));
  // What the updater's probe runs before it takes the file.
  EXPECT_EQ(testkit::runProcess({program.string(), "version"}).out, version + "\n");
}

}  // namespace
}  // namespace tarvo
