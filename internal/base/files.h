// Files: atomic writes, whole-file reads and folder creation, with errors worded as
// "op path: what" ("open /x/y: no such file or directory").
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvo::base {

// Causes for is(): a missing file, and one that exists already.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"
extern const Error ErrNoSpace;   // "no space left on device": the disk, or the user's quota, is full

// The system's error number of a failure on a path, found with as<SystemError>.
struct SystemError {
  int Errno = 0;
};

// Writes bytes so that path never shows a part of them: a temporary file in the same
// folder is written, synced and given exactly mode (whatever the umask), then renamed
// over path, and the folder is synced. On failure the temporary file is removed and
// path is left as it was.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

Result<std::string> readFile(const std::filesystem::path& path);
// Reads a file a person named, at most max bytes (a pipe too, so that a key may come
// from a command), its failures in the person's words rather than the system's:
// "there is no file P", "P is a folder, not a file", "this user may not read P", "P is
// larger than 64 KiB"; another failure as "P cannot be read: why". The causes of
// readFile's are kept (ErrNotExist).
Result<std::string> readNamedFile(const std::filesystem::path& path, size_t max);

// Creates path and any missing parents with mode (less the umask); fine when it
// is a folder already.
Status mkdirAll(const std::filesystem::path& path, mode_t mode);

// The nearest part of path that is there when it is no folder: path itself, or a part
// on its way, under which no folder can be made or read. None when that part is a
// folder or nothing of path is there.
std::optional<std::filesystem::path> fileOnTheWay(const std::filesystem::path& path);
// Why no folder can be at folder: it is a file ("x is a file, not a folder"), or lies
// under one ("x is a file, so there is no folder x/y"); none when one can.
std::optional<Error> whyNoFolder(const std::filesystem::path& folder);

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and gives close's result (0, or -1 with errno): a write can first fail at close.
  int close();

 private:
  int fd_ = -1;
};

// A hold on a folder for one program: an advisory lock on a file in it, held while
// this lives and let go by the kernel however the holder ends (kill -9 too), so no
// stale hold outlives it. The holder's pid is written in the file for the refusal's
// words alone.
class FolderLock {
 public:
  FolderLock() = default;
  // Holds folder (made when missing) through its file name; a folder another holds
  // is refused with that holder's pid and the way to another folder, given by flag:
  // "the folder D is in use by another tarvo (pid 12): stop that one, or give -data
  // another folder".
  static Result<FolderLock> take(const std::filesystem::path& folder, std::string_view name, std::string_view flag);

 private:
  explicit FolderLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Writes all of bytes, going on after short writes and EINTR; false with errno set on failure.
bool writeAll(int fd, std::string_view bytes);

// A new file of mode 0600 named prefix + six random characters in folder, opened for
// writing with close-on-exec. Dropped, it is closed and removed unless keep() was called.
class TempFile {
 public:
  // The error names op and the path tried ("open /d/.x.tmp-a1B2c3: ...").
  static Result<TempFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view op = "open");
  TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)), keep_(o.keep_) {
    o.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the file now; "close PATH: ..." on failure.
  Status close();
  // Leaves the file in place when this is dropped (it was renamed, or handed on).
  void keep() { keep_ = true; }

 private:
  TempFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
  bool keep_ = false;
};

// An errno's words in lower case ("no such file or directory").
std::string errnoText(int err);
// "op path: text", with its SystemError; ENOENT, EEXIST and a full disk carry
// ErrNotExist, ErrExist and ErrNoSpace as causes.
Error pathError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace tarvo::base
