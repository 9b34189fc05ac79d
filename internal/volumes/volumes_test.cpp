/*
 * Checks the mount table parser, the identity read from a superblock, and System's answers about
 * mounted volumes. Parser and superblock tests use made-up text and disk images, so their results
 * are exact. One System test reads a made-up mount table; the other asks the real computer and can
 * only check what holds on different machines.
 */
#include "internal/volumes/volumes.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/testkit/testkit.h"

namespace tarvo::volumes {
namespace {

namespace fs = std::filesystem;

TEST(MountInfo, ReadsTheKernelsLinesAndSkipsTheRest) {
  // The "-" stands at field 7, 8 and 6 in the first three lines, so it must be searched for. Three
  // lines are dropped: one with too few fields, one whose major number is "x", and one that ends
  // at the dash without type and source.
  std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      // Optional fields vary in number; blanks in paths are escaped.
      "40 22 8:17 / /media/me/My\\040Disk rw,nosuid shared:7 master:2 - exfat /dev/sdb1 rw\n"
      "41 22 0:45 / /mnt/share rw - nfs4 server:/export rw\n"
      "no dash here at all\n"
      "42 22 x:1 / /bad rw - ext4 /dev/sdc1 rw\n"
      "43 22 8:33 / /short rw -\n"
      "44 22 8:1 /srv/data /data rw - ext4 /dev/sda1 rw\n";
  auto ms = parseMountInfo(text);
  ASSERT_EQ(ms.size(), 4u);
  // The seventh line is the fourth one kept. Its root is not "/", which is how Find tells a
  // mounted subfolder from a whole file system.
  EXPECT_EQ(ms[3].root, "/srv/data");
  EXPECT_EQ(ms[0].root, "/");
  EXPECT_EQ(ms[0].path, "/");
  EXPECT_EQ(ms[0].source, "/dev/sda1");
  // Octal 040 is 4 * 8 = 32, a blank.
  EXPECT_EQ(ms[1].path, "/media/me/My Disk");
  EXPECT_EQ(ms[1].major, 8u);
  EXPECT_EQ(ms[1].minor, 17u);
  EXPECT_EQ(ms[1].type, "exfat");
  EXPECT_EQ(ms[2].source, "server:/export");
}

TEST(Superblock, TheFileSystemsOwnIdentity) {
  testkit::TempDir dir;
  fs::path img = dir / "disk.img";
  // A real ext4 made by its own tool, when this computer has it.
  std::string mkfs(base::trim(testkit::runProcess({"/bin/sh", "-c", "command -v mkfs.ext4"}).out));
  // Without mkfs.ext4 only this part is left out; the FAT and empty images are still checked.
  if (!mkfs.empty()) {
    testkit::writeFile(img, std::string(4 << 20, '\0'));
    auto r = testkit::runProcess({mkfs, "-q", "-F", "-U", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", img.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(superblockId(img), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  }
  // A FAT32 boot sector: its serial as udev writes it.
  std::string fat(512, '\0');
  // This text selects offset 67 for the serial. The bytes 78 56 34 12 are read from the last to
  // the first, giving 1234-5678.
  fat.replace(82, 5, "FAT32");
  fat[67] = '\x78';
  fat[68] = '\x56';
  fat[69] = '\x34';
  fat[70] = '\x12';
  fat[510] = '\x55';
  fat[511] = '\xAA';
  testkit::writeFile(dir / "fat.img", fat);
  EXPECT_EQ(superblockId(dir / "fat.img"), "1234-5678");
  // Long enough for the furthest read, 65536 + 72 = 65608 bytes, so the btrfs check sees real
  // zeros and not a short read.
  testkit::writeFile(dir / "zero.img", std::string(70000, '\0'));
  EXPECT_EQ(superblockId(dir / "zero.img"), "");
  EXPECT_EQ(superblockId(dir / "missing"), "");
}

TEST(System, ShareWithoutDeviceHasNoIdentity) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "mountinfo", "41 22 0:45 / /mnt/share rw - nfs4 server:/export rw\n");
  System sys(dir / "mountinfo", dir / "disk", dir / "block");
  // The source does not start with "/dev/", so describe returns before it looks into the disk and
  // block folders, which were never made.
  Volume v = sys.describe(parseMountInfo(testkit::readFile(dir / "mountinfo"))[0]);
  EXPECT_EQ(v.ID, "");
  EXPECT_EQ(v.Name, "share");
  EXPECT_EQ(v.Mount, "/mnt/share");
  EXPECT_FALSE(v.External);
  auto none = sys.Find("1234-ABCD");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "volume: not connected");
}

TEST(System, AFolderHereIsOnAMountedFileSystemWithRoom) {
  testkit::TempDir dir;
  System sys;
  auto v = sys.Of(dir.path());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(dir.path().string().starts_with(v->Mount) || v->Mount == "/") << v->Mount;
  EXPECT_FALSE(v->Name.empty());
  auto sp = sys.SpaceOf(dir.path());
  ASSERT_TRUE(sp) << sp.error().text();
  EXPECT_GT(sp->Size, 0u);
  EXPECT_LE(sp->Free, sp->Size);
  // A volume with an identity is found again by it, in any letter case.
  if (!v->ID.empty()) {
    // Flips the letter case of the ID, so the lookup succeeds only if Find ignores case.
    auto m = sys.Find(base::toLower(v->ID) == v->ID ? base::toUpper(v->ID) : base::toLower(v->ID));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, v->Mount);
  }
  EXPECT_FALSE(sys.Of(dir / "not-there"));
}

}  // namespace
}  // namespace tarvo::volumes
