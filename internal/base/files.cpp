#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::base {

const Error ErrNotExist = Error::sentinel("file does not exist");
const Error ErrExist = Error::sentinel("file already exists");

std::string errnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  // Go words these in lower case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error pathError(std::string_view op, const std::filesystem::path& path, int err) {
  Error e(fmt::format("{} {}: {}", op, path.string(), errnoText(err)));
  if (err == ENOENT) return withCause(std::move(e), ErrNotExist);
  if (err == EEXIST) return withCause(std::move(e), ErrExist);
  return e;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error (a write can first fail at close).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return fail(pathError("open", tmpl, errno));
  Fd fd(raw);
  auto undo = [&](Error e) {
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  if (!writeAll(fd.get(), bytes)) return undo(pathError("write", tmpl, errno));
  if (::fchmod(fd.get(), mode) != 0) return undo(pathError("chmod", tmpl, errno));
  if (::fsync(fd.get()) != 0) return undo(pathError("sync", tmpl, errno));
  if (fd.close() != 0) return undo(pathError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    return undo(Error(fmt::format("rename {} {}: {}", tmpl, path.string(), errnoText(err))));
  }
  // The rename itself must survive a crash.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail(pathError("open", dir, errno));
  if (::fsync(d.get()) != 0) return fail(pathError("sync", dir, errno));
  return ok();
}

Result<std::string> readFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status mkdirAll(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return fail(pathError("mkdir", path, ENOENT));
  std::filesystem::path cur;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    cur /= part;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(pathError("mkdir", cur, ENOTDIR));
      continue;
    }
    if (::mkdir(cur.c_str(), mode) != 0) {
      int err = errno;
      // Another process may have made it meanwhile.
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(pathError("mkdir", cur, err));
    }
  }
  return ok();
}

}  // namespace tarvo::base
