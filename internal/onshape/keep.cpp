// The answer cache on disk. A file is "Dir/xx/<64 hex>", xx the first two digits
// of the SHA-256 of its key: a 4-byte big-endian header length, the JSON header
// {"key", "kind"}, then the body. Stores become visible only by a rename, so a
// reader sees no file, an old whole file or the new whole file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/onshape/onshape.h"

namespace tarvo::onshape {

namespace fs = std::filesystem;

bool lasting(std::string_view path) {
  static const RE2 state("/d/[0-9a-f]{24}/[vm]/[0-9a-f]{24}(/|$)");
  static const RE2 workspace("/[w]/[0-9a-f]{24}(/|$)");
  std::string_view p = path.substr(0, path.find('?'));
  return RE2::PartialMatch(p, state) && !RE2::PartialMatch(p, workspace) &&
         p.find("currentmicroversion") == std::string_view::npos;
}

Keep::Keep(std::string dir, int64_t max) : dir_(std::move(dir)), max_(max) {}

std::string Keep::file(const std::string& key) const {
  std::string sum = base::sha256Hex(key);
  return (fs::path(dir_) / sum.substr(0, 2) / sum).string();
}

int64_t Keep::size() const {
  base::MutexLock g(mu_);
  return size_;
}

namespace {

bool isHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct Kept {
  std::string path;
  int64_t size = 0;
  struct timespec used{};
};

// Every file the cache made: "xx/<64 hex>" under dir whose digest starts with xx,
// real folders and regular files only, so that a folder shared with other files,
// or a link planted inside it, is never walked through or removed.
std::vector<Kept> ours(const std::string& dir) {
  std::vector<Kept> out;
  std::error_code ec;
  for (fs::directory_iterator sub(dir, ec), end; !ec && sub != end; sub.increment(ec)) {
    std::string two = sub->path().filename().string();
    if (!isHex(two, 2)) continue;
    struct stat st{};
    if (::lstat(sub->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::error_code ec2;
    for (fs::directory_iterator f(sub->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
      std::string name = f->path().filename().string();
      if (!isHex(name, 64) || !name.starts_with(two)) continue;
      struct stat fst{};
      if (::lstat(f->path().c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
      out.push_back(Kept{f->path().string(), static_cast<int64_t>(fst.st_size), fst.st_mtim});
    }
  }
  return out;
}

}  // namespace

std::optional<Answer> Keep::get(const std::string& key) const {
  if (dir_.empty()) return std::nullopt;
  std::string path = file(key);
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  // No answer is larger than the client reads, so a larger file is none of the cache's.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxAnswer + (1 << 20)) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  if (bytes.size() <= 3) return std::nullopt;
  uint32_t n = (uint32_t(uint8_t(bytes[0])) << 24) | (uint32_t(uint8_t(bytes[1])) << 16) |
               (uint32_t(uint8_t(bytes[2])) << 8) | uint32_t(uint8_t(bytes[3]));
  if (bytes.size() < 4 + uint64_t{n}) return std::nullopt;
  auto head = nlohmann::json::parse(bytes.begin() + 4, bytes.begin() + 4 + n, nullptr, false);
  if (!head.is_object()) return std::nullopt;
  auto k = head.find("key");
  if (k == head.end() || !k->is_string() || k->get<std::string>() != key) return std::nullopt;
  Answer a;
  if (auto t = head.find("kind"); t != head.end() && t->is_string()) a.type = t->get<std::string>();
  a.body = bytes.substr(4 + n);
  // The file's times are the record of its last use.
  ::futimens(fd.get(), nullptr);
  return a;
}

void Keep::put(const std::string& key, const Answer& a) {
  if (dir_.empty()) return;
  {
    base::MutexLock g(mu_);
    if (broken_) return;
  }
  std::string head = nlohmann::json{{"key", key}, {"kind", a.type}}.dump();
  std::string bytes;
  bytes.reserve(4 + head.size() + a.body.size());
  uint32_t n = static_cast<uint32_t>(head.size());
  bytes.push_back(static_cast<char>(n >> 24));
  bytes.push_back(static_cast<char>(n >> 16));
  bytes.push_back(static_cast<char>(n >> 8));
  bytes.push_back(static_cast<char>(n));
  bytes += head;
  bytes += a.body;

  fs::path target = file(key);
  if (!base::mkdirAll(target.parent_path(), 0755)) {
    base::MutexLock g(mu_);
    broken_ = true;
    return;
  }
  auto tmp = base::TempFile::create(target.parent_path(), ".keep-");
  if (!tmp) return;
  if (!base::writeAll(tmp->fd(), bytes) || !tmp->close()) return;
  // A key stored again replaces its file: only the difference is new.
  int64_t before = 0;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) before = st.st_size;
  if (::rename(tmp->path().c_str(), target.c_str()) != 0) return;
  tmp->keep();
  grew(static_cast<int64_t>(bytes.size()) - before);
}

int64_t Keep::measure() const {
  int64_t total = 0;
  for (const auto& k : ours(dir_)) total += k.size;
  return total;
}

void Keep::grew(int64_t added) {
  base::MutexLock g(mu_);
  if (sized_) {
    size_ += added;
  } else {
    size_ = measure();
    sized_ = true;
  }
  int64_t max = limit();
  if (size_ <= max) return;
  auto files = ours(dir_);
  std::stable_sort(files.begin(), files.end(), [](const Kept& a, const Kept& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  int64_t target = max / 10 * 9;
  for (const auto& f : files) {
    if (size_ <= target) break;
    if (::unlink(f.path.c_str()) == 0) size_ -= f.size;
  }
}

}  // namespace tarvo::onshape
