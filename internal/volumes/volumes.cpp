#include "internal/volumes/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tarvo::volumes {

namespace fs = std::filesystem;

namespace {

// The kernel writes blanks, tabs, line ends and backslashes in paths as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto o = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && o(i + 1) && o(i + 2) && o(i + 3)) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

// udev writes unsafe bytes of labels as \xHH.
std::string unescapeHex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      int hi = base::hexDigit(s[i + 2]), lo = base::hexDigit(s[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string lastElement(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

// Whether path is mount or lies under it.
bool under(const std::string& path, const std::string& mount) {
  if (mount == "/") return true;
  return path == mount || (path.starts_with(mount) && path.size() > mount.size() && path[mount.size()] == '/');
}

std::string readSmall(const fs::path& p) {
  auto t = base::readFile(p);
  return t ? std::string(base::trim(*t)) : std::string();
}

std::string uuidText(const unsigned char* b) {
  std::string h;
  for (int i = 0; i < 16; ++i) {
    h += fmt::format("{:02x}", b[i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) h += '-';
  }
  return h;
}

}  // namespace

std::string superblockId(const fs::path& device) {
  base::Fd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {};
  auto at = [&](off_t off, size_t n) {
    std::string b(n, '\0');
    ssize_t got = ::pread(fd.get(), b.data(), n, off);
    return got == static_cast<ssize_t>(n) ? b : std::string();
  };
  auto u = [](const std::string& b, size_t i) { return reinterpret_cast<const unsigned char*>(b.data()) + i; };
  // ext2/3/4: the superblock at 1024, its magic 0xEF53 at 56, the UUID at 104.
  if (auto b = at(1024, 128); !b.empty() && *u(b, 56) == 0x53 && *u(b, 57) == 0xEF) return uuidText(u(b, 104));
  // XFS: "XFSB" at 0, the UUID at 32.
  if (auto b = at(0, 48); !b.empty() && b.starts_with("XFSB")) return uuidText(u(b, 32));
  // btrfs: the superblock at 64 KiB, the fsid at 32, "_BHRfS_M" at 64.
  if (auto b = at(65536, 72); !b.empty() && b.substr(64, 8) == "_BHRfS_M") return uuidText(u(b, 32));
  // FAT: the boot sector's signature, then the volume serial of FAT32 (67) or FAT12/16 (39).
  if (auto b = at(0, 512); !b.empty() && *u(b, 510) == 0x55 && *u(b, 511) == 0xAA) {
    size_t off = b.substr(82, 5) == "FAT32" ? 67 : b.substr(54, 3) == "FAT" ? 39 : 0;
    if (off) {
      return fmt::format("{:02X}{:02X}-{:02X}{:02X}", *u(b, off + 3), *u(b, off + 2), *u(b, off + 1), *u(b, off));
    }
  }
  return {};
}

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = fields(line);
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 7 || dash + 2 >= f.size()) continue;
    Mount m;
    auto colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    auto maj = base::parseUint(f[2].substr(0, colon)), min = base::parseUint(f[2].substr(colon + 1));
    if (!maj || !min) continue;
    m.major = static_cast<unsigned>(*maj);
    m.minor = static_cast<unsigned>(*min);
    m.root = unescapeOctal(f[3]);
    m.path = unescapeOctal(f[4]);
    m.type = std::string(f[dash + 1]);
    m.source = unescapeOctal(f[dash + 2]);
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<Mount>> System::mounts() const {
  auto text = TARVO_TRY(base::readFile(mountInfo_));
  return parseMountInfo(text);
}

std::string System::linkFor(std::string_view folder, const Mount& m) const {
  // The device itself where the source is one; some file systems (btrfs) report an
  // anonymous device for their files.
  dev_t want = makedev(m.major, m.minor);
  struct stat src{};
  if (::stat(m.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode)) want = src.st_rdev;
  std::error_code ec;
  for (fs::directory_iterator it(devDisk_ / std::string(folder), ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want) {
      return it->path().filename().string();
    }
  }
  return {};
}

Volume System::describe(const Mount& m) {
  Volume v;
  v.Mount = m.path;
  v.Name = lastElement(m.path);
  if (!m.source.starts_with("/dev/")) return v;  // a network share, a memory file system
  v.ID = linkFor("by-uuid", m);
  // Without udev's names (a container, a minimal system), the superblock itself.
  if (v.ID.empty()) v.ID = superblockId(m.source);
  if (std::string label = unescapeHex(linkFor("by-label", m)); !label.empty()) v.Name = label;
  // Where the kernel keeps the block device: a disk on USB or one marked removable is external.
  dev_t dev = makedev(m.major, m.minor);
  struct stat src{};
  if (::stat(m.source.c_str(), &src) == 0 && S_ISBLK(src.st_mode)) dev = src.st_rdev;
  fs::path node = sysDevBlock_ / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev)));
  std::error_code ec;
  fs::path real = fs::canonical(node, ec);
  if (!ec) {
    if (real.string().find("/usb") != std::string::npos) v.External = true;
    if (readSmall(real / "removable") == "1" || readSmall(real.parent_path() / "removable") == "1") v.External = true;
  }
  return v;
}

base::Result<std::string> System::Find(std::string_view id) {
  if (id.empty()) return base::fail("volume: not connected");
  auto ms = TARVO_TRY(mounts());
  for (const auto& m : ms) {
    // Only a mount of the whole file system: a folder of it mounted elsewhere
    // (a bind mount) would put the folder under the wrong path.
    if (!m.source.starts_with("/dev/") || m.root != "/") continue;
    Volume v = describe(m);
    if (!v.ID.empty() && base::toLower(v.ID) == base::toLower(id)) return v.Mount;
  }
  return base::fail("volume: not connected");
}

base::Result<Volume> System::Of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  std::error_code ec;
  std::string real = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
  if (ec) real = path.string();
  auto ms = TARVO_TRY(mounts());
  // The deepest mount that holds the path on the path's own device; any deepest
  // mount that holds it when the device does not match (an overlay, say).
  const Mount* best = nullptr;
  const Mount* anyBest = nullptr;
  for (const auto& m : ms) {
    if (!under(real, m.path)) continue;
    if (!anyBest || m.path.size() >= anyBest->path.size()) anyBest = &m;
    if (makedev(m.major, m.minor) == st.st_dev && (!best || m.path.size() >= best->path.size())) best = &m;
  }
  if (!best) best = anyBest;
  if (!best) return base::failf("volume: no mounted file system holds {}", path.string());
  Volume v = describe(*best);
  // Under a folder of a file system mounted elsewhere, the path below the mount
  // point is not the path in the file system: no identity to find it again by.
  if (best->root != "/") v.ID.clear();
  return v;
}

base::Result<Space> System::SpaceOf(const fs::path& path) {
  struct statvfs sv{};
  if (::statvfs(path.c_str(), &sv) != 0) return base::fail(base::pathError("statfs", path, errno));
  return Space{static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize, static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize};
}

}  // namespace tarvo::volumes
