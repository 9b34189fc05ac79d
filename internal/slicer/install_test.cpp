/*
 * Builds small installations in temporary folders and checks how they are opened, refused, read
 * for a version and searched for. The program files are empty, since Open looks only at whether
 * they exist. The preset test also runs several threads against one Install, and the search test
 * points HOME at its own folder to steer places().
 */
#include "internal/slicer/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "internal/slicer/testutil.h"

namespace tarvo::slicer {
namespace {

namespace fs = std::filesystem;

// One machine preset is enough both to make the vendor folder that Open asks for and to let the
// presets load.
void presetsIn(const fs::path& resources) {
  testutil::preset(resources / "profiles" / "BBL", "machine", "m.json", R"({"name":"m"})");
}

TEST(Open, TheThreeLayouts) {
  testkit::TempDir dir;
  // Linux: "AppRun" wins over a Windows program beside it.
  fs::path linux_ = dir / "linux";
  testutil::linuxLayout(linux_);
  testkit::writeFile(linux_ / "bambu-studio.exe", "");
  // macOS, with and without a version key.
  fs::path mac = dir / "BambuStudio.app";
  testkit::writeFile(mac / "Contents" / "MacOS" / "BambuStudio", "");
  // The line break and tab between key and string make the pattern's \s* do real work.
  testkit::writeFile(mac / "Contents" / "Info.plist",
                     "<plist><dict><key>CFBundleShortVersionString</key>\n\t<string>01.10.2.76</string></dict></plist>");
  presetsIn(mac / "Contents" / "Resources");
  fs::path mac2 = dir / "Old.app";
  testkit::writeFile(mac2 / "Contents" / "MacOS" / "BambuStudio", "");
  // Without the version key the version comes out empty, yet Open must still succeed.
  testkit::writeFile(mac2 / "Contents" / "Info.plist", "<plist><dict></dict></plist>");
  presetsIn(mac2 / "Contents" / "Resources");
  // Windows: no version.
  fs::path win = dir / "win";
  testkit::writeFile(win / "bambu-studio.exe", "");
  presetsIn(win / "resources");

  struct Case {
    fs::path path, program, resources;
    std::string version;
  } cases[] = {
      {linux_, linux_ / "AppRun", linux_ / "resources", std::string(testutil::kVersion)},
      {mac, mac / "Contents" / "MacOS" / "BambuStudio", mac / "Contents" / "Resources", "01.10.2.76"},
      {mac2, mac2 / "Contents" / "MacOS" / "BambuStudio", mac2 / "Contents" / "Resources", ""},
      {win, win / "bambu-studio.exe", win / "resources", ""},
  };
  for (const auto& c : cases) {
    auto in = Open(c.path);
    ASSERT_TRUE(in) << c.path << ": " << in.error().text();
    EXPECT_EQ(in->Path, c.path);
    EXPECT_EQ(in->Program, c.program);
    EXPECT_EQ(in->Resources, c.resources);
    EXPECT_EQ(in->Version, c.version) << c.path;
  }
}

TEST(Open, Refusals) {
  testkit::TempDir dir;
  auto r = Open(dir / "nothing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: no Bambu Studio at " + (dir / "nothing").string());
  // The program is there and so is resources/profiles, but not BBL inside it, so Open gets past
  // the layout check and fails at the preset folder.
  testkit::writeFile(dir / "bare" / "AppRun", "");
  fs::create_directories(dir / "bare" / "resources" / "profiles");
  r = Open(dir / "bare");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "slicer: " + (dir / "bare").string() + " has no Bambu Lab presets");
}

TEST(Open, VersionIn) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "d", "Name=BambuStudio 2\nX-Version=1.2\nVersion=01.09.07.52 and 2.0.0\n");
  EXPECT_EQ(versionIn(dir / "d", R"([0-9]+\.[0-9]+\.[0-9]+(?:\.[0-9]+)?)"), "01.09.07.52");
  EXPECT_EQ(versionIn(dir / "missing", R"([0-9]+\.[0-9]+\.[0-9]+)"), "");
  EXPECT_EQ(versionIn(dir / "d", R"(<key>([^<]+)</key>)"), "");
}

TEST(Install, PresetsLoadOnceAndAFailureStays) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "AppRun", "");
  fs::path bbl = dir / "resources" / "profiles" / "BBL";
  // A process preset alone creates the BBL folder, so Open succeeds while the load itself fails
  // for want of a machine preset.
  testutil::preset(bbl, "process", "p.json", R"({"name":"p"})");
  auto in = Open(dir.path());
  ASSERT_TRUE(in) << in.error().text();
  // The copy shares its load state with the original, which is why the failure met through the
  // copy shows up again through in below.
  Install copy = *in;
  // Several tasks at once all see the one load.
  std::vector<std::jthread> tasks;
  // The slots exist before any thread starts and each thread writes only its own, so no lock is
  // needed.
  std::vector<std::string> errs(4);
  for (int i = 0; i < 4; ++i)
    tasks.emplace_back([&, i] {
      auto p = copy.profiles();
      errs[i] = p ? "" : p.error().text();
    });
  // Destroying a jthread joins it, so after this line all four results are written and can be
  // read.
  tasks.clear();
  for (const auto& e : errs) EXPECT_EQ(e, "slicer: no machine presets under " + bbl.string());
  // Mended on disk, it stays failed for this Install; a new one reads it.
  presetsIn(dir / "resources");
  auto again = in->profiles();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), errs[0]);
  // A new Open makes a new load state, so this one reads the folder as it is now.
  auto fresh = Open(dir.path());
  ASSERT_TRUE(fresh);
  auto p = fresh->profiles();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)->kind("machine").size(), 1u);
  auto same = fresh->profiles();
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *p);  // the same presets, not loaded again
}

TEST(Find, UsualPlacesInOrder) {
  testkit::TempDir dir;
  const char* oldHome = std::getenv("HOME");
  // The text is copied because setenv may invalidate what getenv returned; afterwards oldHome
  // serves only to tell whether HOME was set.
  std::string keep = oldHome ? oldHome : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  auto places_ = places();
  ASSERT_GE(places_.size(), 2u);
  EXPECT_EQ(places_[0], fs::path("/Applications/BambuStudio.app"));
  EXPECT_EQ(places_[1], dir / "Applications" / "BambuStudio.app");
#ifdef __linux__
  EXPECT_THAT(places_, ::testing::ElementsAre(places_[0], places_[1], fs::path("/opt/bambu-studio"),
                                              dir.path() / ".local" / "share" / "bambu-studio"));
  // Find returns the first place that opens, so a real installation in an earlier place would hide
  // the one made here; on such a machine this part is skipped.
  if (!Open("/Applications/BambuStudio.app") && !Open(places_[1]) && !Open("/opt/bambu-studio")) {
    auto none = Find();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "slicer: Bambu Studio is not installed");
    testutil::linuxLayout(dir.path() / ".local" / "share" / "bambu-studio");
    auto found = Find();
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->Path, dir.path() / ".local" / "share" / "bambu-studio");
  }
#endif
  if (oldHome) ::setenv("HOME", keep.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace tarvo::slicer
