/*
 * Wraps POSIX file calls so that a failure comes back as an error naming the operation and the
 * path, with pathError tying a few errnos to sentinel causes. Descriptors are held in Fd, so an
 * early return closes them, and TempFile adds the removal of a file nobody kept. writeFileAtomic
 * and FolderLock::take build on these, and the order of their steps is what makes them work. errno
 * has to be taken right after the failing call, before cleanup or another call can change it.
 */
#include "internal/base/files.h"
#include "internal/base/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::base {

const Error ErrNotExist = Error::sentinel("file does not exist");
const Error ErrExist = Error::sentinel("file already exists");
const Error ErrNoSpace = Error::sentinel("no space left on device");

std::string errnoText(int err) {
  char buf[256];
  // This is the GNU form of strerror_r: it returns the text, which may be a fixed string and not
  // buf, so the returned pointer is what counts.
  std::string s = strerror_r(err, buf, sizeof buf);
  // Words inside a sentence: in lower case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    // "Is a directory" becomes "is a directory"; a word whose second letter is also a capital is
    // taken for an acronym and left alone.
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error pathError(std::string_view op, const std::filesystem::path& path, int err) {
  Error e = Error::typed(SystemError{err}, fmt::format("{} {}: {}", op, path.string(), errnoText(err)));
  if (err == ENOENT) return withCause(std::move(e), ErrNotExist);
  if (err == EEXIST) return withCause(std::move(e), ErrExist);
  if (err == ENOSPC || err == EDQUOT) return withCause(std::move(e), ErrNoSpace);
  return e;
}

// Drops close's result, so a writer that must know of a late failure calls close() instead. fd
// must not be the number already held, or a closed descriptor would be kept.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  int r = ::close(fd_);
  // Forgotten even when close failed: Linux has freed the number by then, and a second close could
  // hit a file opened since.
  fd_ = -1;
  return r;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the view shrinks to what is left: 10 bytes with 4 written go round again
    // with 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<TempFile> TempFile::create(const std::filesystem::path& folder, std::string_view prefix, std::string_view op) {
  std::string tmpl = (folder / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp puts the chosen characters over the X's inside tmpl, so tmpl is then the real path.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError(op, tmpl, errno));
  return TempFile(Fd(fd), std::move(tmpl));
}

TempFile::~TempFile() {
  fd_.reset();
  // A moved-from TempFile has an empty path, so it removes nothing.
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder, std::string_view name,
                                    std::string_view flag) {
  TARVO_TRY(mkdirAll(folder, 0700));
  const std::filesystem::path path = folder / std::string(name);
  // No O_TRUNC here: a caller about to be refused would wipe the holder's pid. O_NOFOLLOW makes
  // the open fail when the name is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail(pathError("open", path, errno));
  // flock ties the lock to this open of the file, so a second take in the same process is refused
  // too. LOCK_NB gives the refusal at once instead of waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(pathError("lock", path, errno));
    std::string holder;
    if (auto text = readFile(path)) holder = std::string(trim(*text));
    // Text that is not a short run of digits is left out of the message. An empty file passes as
    // no pid, as when the holder has the lock but has not written yet.
    if (holder.size() > 10 || holder.find_first_not_of("0123456789") != std::string::npos) holder.clear();
    return failf("the folder {} is in use by another tarvo{}: stop that one, or give -{} another folder",
                 folder.string(), holder.empty() ? "" : fmt::format(" (pid {})", holder), flag);
  }
  // Written only once the lock is held. The file is cut first because a shorter pid would leave a
  // tail: "77" over "12345" would read as 77, then 45 on the next line.
  const std::string pid = fmt::format("{}\n", ::getpid());
  // The pid is for people only: the lock holds whether or not it is written.
  if (::ftruncate(fd.get(), 0) == 0) (void)::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return FolderLock(std::move(fd));
}

Status TempFile::close() {
  if (fd_.close() != 0) return fail(pathError("close", path_, errno));
  return ok();
}

Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "f" has no parent part, and the folder is opened by name further down.
  if (dir.empty()) dir = ".";
  // For "/d/config.json" the temporary file is "/d/.config.json.tmp-" and six characters. Being in
  // the same folder keeps the rename within one filesystem.
  auto t = TARVO_TRY(TempFile::create(dir, "." + path.filename().string() + ".tmp-"));
  if (!writeAll(t.fd(), bytes)) return fail(pathError("write", t.path(), errno));
  if (::fchmod(t.fd(), mode) != 0) return fail(pathError("chmod", t.path(), errno));
  // Synced before the rename, so that a crash cannot leave the final name on bytes that never
  // reached the disk.
  if (::fsync(t.fd()) != 0) return fail(pathError("sync", t.path(), errno));
  TARVO_TRY(t.close());
  if (::rename(t.path().c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(Error(fmt::format("rename {} {}: {}", t.path(), path.string(), errnoText(err))));
  }
  // The temporary name is gone after the rename; without this the destructor would unlink whatever
  // has that name by then.
  t.keep();
  // The rename itself must survive a crash.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return fail(pathError("open", dir, errno));
  if (::fsync(d.get()) != 0) return fail(pathError("sync", dir, errno));
  return ok();
}

Result<std::string> readFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint to save regrowth. Pipes are skipped, and the loop below reads to the
  // end whatever the size said.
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

Result<std::string> readNamedFile(const std::filesystem::path& path, size_t max) {
  const std::string p = path.string();
  auto failed = [&](int err) {
    // ENOTDIR means a part on the way is a file, so to the person the named file is just as
    // absent.
    Error words = err == ENOENT || err == ENOTDIR ? Error(fmt::format("there is no file {}", p))
                  : err == EISDIR                 ? Error(fmt::format("{} is a folder, not a file", p))
                  : err == EACCES                 ? Error(fmt::format("this user may not read {}", p))
                                                  : Error(fmt::format("{} cannot be read: {}", p, errnoText(err)));
    return fail(withCause(std::move(words), pathError("read", path, err)));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  // Opening a folder read-only succeeds and fails only at the read, so it is caught here first.
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failed(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after every read, so an endless input holds at most max plus one buffer. A file of
    // exactly max bytes passes.
    if (out.size() > max) {
      const bool mib = max >= (size_t{1} << 20);
      return fail(fmt::format("{} is larger than {} {}", p, max >> (mib ? 20 : 10), mib ? "MiB" : "KiB"));
    }
  }
}

std::optional<std::filesystem::path> fileOnTheWay(const std::filesystem::path& path) {
  // Climbs from the full path, and a part that cannot be looked up just leads to its parent. With
  // /a/f a file, /a/f/x/y and /a/f/x fail, then /a/f is returned.
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::nullopt : std::optional(at);
    // The root is its own parent, so without this the loop would not end if the root's stat
    // failed.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<Error> whyNoFolder(const std::filesystem::path& folder) {
  auto at = fileOnTheWay(folder);
  if (!at) return std::nullopt;
  if (*at == folder) return errorf("{} is a file, not a folder", folder.string());
  return errorf("{} is a file, so there is no folder {}", at->string(), folder.string());
}

Status mkdirAll(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return fail(pathError("mkdir", path, ENOENT));
  std::filesystem::path cur;
  // ".." is resolved in the text before the disk is looked at: "a/b/../d/" makes a/d and does not
  // need b. The trailing slash gives an empty last part, skipped below.
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    cur /= part;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(pathError("mkdir", cur, ENOTDIR));
      // A folder already there keeps the mode it has.
      continue;
    }
    if (::mkdir(cur.c_str(), mode) != 0) {
      // Saved because the stat below may overwrite errno.
      int err = errno;
      // Another process may have made it meanwhile.
      if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(pathError("mkdir", cur, err));
    }
  }
  return ok();
}

}  // namespace tarvo::base
