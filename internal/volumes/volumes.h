// Disk volumes: which mounted file system holds a folder, how to find that file
// system again when it comes back under another mount path, its name for people,
// whether it is an external disk, and how much room it has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::volumes {

// One mounted file system.
struct Volume {
  std::string ID;     // stable across mounts (a file system UUID); empty when none can be told
  std::string Name;   // for people: the file system's label, else the mount path's last element
  std::string Mount;  // where it is mounted
  bool External = false;
};

struct Space {
  uint64_t Free = 0;  // room for ordinary users
  uint64_t Size = 0;
};

// The three questions the byte store asks about disks.
class Volumes {
 public:
  virtual ~Volumes() = default;
  // Where the volume with that identity is mounted now ("volume: not connected" when it is not).
  virtual base::Result<std::string> Find(std::string_view id) = 0;
  // The volume that holds path.
  virtual base::Result<Volume> Of(const std::filesystem::path& path) = 0;
  virtual base::Result<Space> SpaceOf(const std::filesystem::path& path) = 0;
};

// One line of the kernel's mount table (/proc/self/mountinfo).
struct Mount {
  unsigned major = 0, minor = 0;  // the device the file system reports for its files
  std::string root;               // the folder of the file system mounted there ("/" for all of it)
  std::string path;               // the mount point, unescaped
  std::string type;
  std::string source;  // "/dev/sda1", "server:/share", "tmpfs"
};
// Reads a mount table's text; lines that do not read are skipped.
std::vector<Mount> parseMountInfo(std::string_view text);

// The file system identity written in a device's (or image's) superblock, as udev
// names it under /dev/disk/by-uuid: ext2/3/4, XFS and btrfs as UUIDs, FAT as
// "XXXX-XXXX". Empty when the device cannot be read or holds none of these.
std::string superblockId(const std::filesystem::path& device);

// The volumes of this computer, from the kernel's mount table, the file system
// identities and labels under /dev/disk, and the block devices under /sys.
class System final : public Volumes {
 public:
  // Tests point the three places at a made-up tree.
  explicit System(std::filesystem::path mountInfo = "/proc/self/mountinfo",
                  std::filesystem::path devDisk = "/dev/disk", std::filesystem::path sysDevBlock = "/sys/dev/block")
      : mountInfo_(std::move(mountInfo)), devDisk_(std::move(devDisk)), sysDevBlock_(std::move(sysDevBlock)) {}

  base::Result<std::string> Find(std::string_view id) override;
  base::Result<Volume> Of(const std::filesystem::path& path) override;
  base::Result<Space> SpaceOf(const std::filesystem::path& path) override;

  // The description of one mounted file system.
  Volume describe(const Mount& m);

 private:
  base::Result<std::vector<Mount>> mounts() const;
  // The name under folder (by-uuid, by-label) of the link that leads to the device.
  std::string linkFor(std::string_view folder, const Mount& m) const;

  std::filesystem::path mountInfo_, devDisk_, sysDevBlock_;
};

}  // namespace tarvo::volumes
