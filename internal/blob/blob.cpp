/*
 * Keeps bytes in files named by their SHA-256, each in a folder named by the first two digits of
 * that hash. Dir::Put passes a reader to writeFanOut and answers a "dir:" location; Open and
 * Locate check that location and work out the same path again. Receive hashes a body while copying
 * it, whereas writeFanOut tests only the form of the name and relies on its caller for the match.
 * Both write to a temporary file that is removed unless the copy completes, so a final path does
 * not show a half-written file.
 */
#include "internal/blob/blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tarvo::blob {

namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

// at_ never passes the size, so the subtraction cannot wrap; at the end it gives 0, which is the
// end signal Reader asks for.
base::Result<size_t> StringReader::read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size() - at_);
  std::memcpy(buf, s_.data() + at_, k);
  at_ += k;
  return k;
}

base::Result<std::unique_ptr<FileReader>> FileReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::pathError("open", path, errno));
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// A short read is passed on as it is, so callers must loop until 0. Only a read interrupted by a
// signal is tried again.
base::Result<size_t> FileReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::fail(base::pathError("read", path_, errno));
  }
}

base::Status FileReader::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return base::fail(base::pathError("seek", path_, errno));
  return {};
}

base::Result<std::string> readAll(Reader& r, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = TARVO_TRY(r.read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before the append, so out never grows past limit; a body of exactly limit bytes
    // passes.
    if (out.size() + n > limit) return base::failf("blob: larger than {} bytes", limit);
    out.append(buf, n);
  }
}

bool isName(std::string_view name) {
  // Upper-case digits are refused below too, so one digest has one spelling and therefore one
  // path.
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isKind(std::string_view kind) {
  for (auto k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

base::Error awayError(std::string drive) {
  // Built first, because drive is moved from in the next statement.
  std::string text = "on " + drive + ", which is not connected";
  return base::Error::typed(AwayError{std::move(drive)}, std::move(text));
}

base::Result<Received> Receive(const std::filesystem::path& folder, Reader& r, std::string_view name,
                               int64_t limit) {
  // Until keep() is called, t removes its file when it goes out of scope, which cleans up on every
  // early return below.
  auto t = TARVO_TRY(base::TempFile::create(folder, "tarvo-upload-"));
  base::Sha256 h;
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    // Read at most limit + 1 bytes: one more than allowed is enough to refuse.
    int64_t room = limit + 1 - total;
    // With a limit of 10 and 11 bytes sent, room starts at 11, total reaches 11 and room becomes
    // 0; the size check after the loop then refuses the body.
    if (room <= 0) break;
    size_t want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(buf.size())));
    auto n = TARVO_TRY(r.read(buf.data(), want));
    if (n == 0) break;
    if (!base::writeAll(t.fd(), std::string_view(buf.data(), n)))
      return base::fail(base::pathError("write", t.path(), errno));
    h.update(std::string_view(buf.data(), n));
    total += static_cast<int64_t>(n);
  }
  // Comes before the hash check: an oversized body was hashed only in part, and a mismatch would
  // be the wrong reason to report.
  if (total > limit) return base::failf("blob: larger than {} bytes", limit);
  std::string got = h.finishHex();
  if (got != name) return base::failf("blob: bytes hash to {}, not {}", got, name);
  if (::fsync(t.fd()) != 0) return base::fail(base::pathError("sync", t.path(), errno));
  TARVO_TRY(t.close());
  t.keep();
  return Received{t.path(), total};
}

std::filesystem::path fanOutPath(const std::filesystem::path& root, std::string_view name) {
  return root / std::string(name.substr(0, 2)) / std::string(name);
}

base::Status writeFanOut(const std::filesystem::path& root, std::string_view name, Reader& r, bool makeParents) {
  if (!isName(name)) return base::failf("blob: bad hash {}", base::quote(name));
  std::filesystem::path sub = root / std::string(name.substr(0, 2));
  // Without makeParents only the last folder is made, so a missing root is an error and is not
  // created anew. Local uses this for a chosen folder, whose disk may be gone.
  if (makeParents) {
    TARVO_TRY(base::mkdirAll(sub, 0755));
  } else if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::fail(base::pathError("mkdir", sub, errno));
  }
  // The temporary file lies in the destination folder, so the rename stays on one file system and
  // replaces the target in one step.
  auto t = TARVO_TRY(base::TempFile::create(sub, ".put-"));
  std::string buf(kChunk, '\0');
  for (;;) {
    auto n = TARVO_TRY(r.read(buf.data(), buf.size()));
    if (n == 0) break;
    if (!base::writeAll(t.fd(), std::string_view(buf.data(), n)))
      return base::fail(base::pathError("write", t.path(), errno));
  }
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose bytes
  // never reached the disk.
  if (::fsync(t.fd()) != 0) return base::fail(base::pathError("sync", t.path(), errno));
  TARVO_TRY(t.close());
  std::filesystem::path dst = sub / std::string(name);
  if (::rename(t.path().c_str(), dst.c_str()) != 0) return base::fail(base::pathError("rename", t.path(), errno));
  t.keep();
  return {};
}

namespace {

constexpr std::string_view kDir = "dir:";

// The blob name of a "dir:" location, or empty.
std::string_view dirName(std::string_view location) {
  if (!location.starts_with(kDir)) return {};
  std::string_view name = location.substr(kDir.size());
  // A text such as "dir:../../etc/passwd" fails here and never becomes part of a path.
  return isName(name) ? name : std::string_view{};
}

}  // namespace

base::Result<Opened> Dir::Open(const base::Context&, std::string_view location) {
  std::string_view name = dirName(location);
  if (name.empty()) return base::failf("blob: {} is not a directory location", base::quote(location));
  auto f = TARVO_TRY(FileReader::open(fanOutPath(Root, name)));
  Opened o;
  o.body = std::move(f);
  return o;
}

base::Result<std::string> Dir::Put(const base::Context&, std::string_view name, int64_t, std::string_view,
                                   Reader& body) {
  TARVO_TRY(writeFanOut(Root, name, body, true));
  return std::string(kDir) + std::string(name);
}

Location Dir::Locate(std::string_view location) const {
  Location l;
  std::string_view name = dirName(location);
  if (name.empty()) {
    l.Missing = true;
    return l;
  }
  l.Path = fanOutPath(Root, name).string();
  struct stat st;
  // Path stays filled in for a missing file, so the caller can still tell where it was expected.
  if (::stat(l.Path.c_str(), &st) != 0) l.Missing = true;
  return l;
}

std::string assetFileName(std::string_view fileName) {
  if (auto slash = fileName.rfind('/'); slash != std::string_view::npos) fileName = fileName.substr(slash + 1);
  std::string out;
  for (char c : fileName) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') {
      out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += c;
    }
    // Every other byte, and so every character outside ASCII, is dropped.
  }
  // These are trimmed from both ends only; "--keep_inner-._" becomes "keep_inner".
  auto junk = [](char c) { return c == '.' || c == '-' || c == '_'; };
  size_t b = 0, e = out.size();
  while (b < e && junk(out[b])) ++b;
  while (e > b && junk(out[e - 1])) --e;
  out = out.substr(b, e - b);
  if (out.empty()) return "file.bin";
  constexpr size_t kMax = 80;
  // 100 letters and ".step" make 105 bytes; the stem is cut to 75, so that the extension still
  // fits into 80. Only ASCII is left by now, so no cut can split a character.
  if (out.size() > kMax) {
    size_t dot = out.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : out.substr(dot);
    // An extension that cannot be kept whole is cut with the rest.
    if (ext.size() >= kMax) return out.substr(0, kMax);
    out = out.substr(0, kMax - ext.size()) + ext;
  }
  return out;
}

}  // namespace tarvo::blob
