// Part files from this computer: checked by their ending, named by their SHA-256 and
// sent to the server's byte route only when it does not have those bytes yet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/namedfile.h"
#include "internal/cli/shell.h"
#include "internal/http/http.h"
#include "internal/mesh/formats.h"
#include "internal/wire/limits.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKinds = ".stl, .obj, .3mf, .step, .stp, .amf, .gltf, .glb or .fbx";

// A part file that could not be read, in the person's words ("x.stl is a folder, not
// a file"), the system's error kept as the cause.
base::Error unread(const fs::path& path, int err) {
  const std::string p = path.string();
  base::Error words = err == EISDIR   ? base::errorf("{} is a folder, not a file", p)
                      : err == EACCES ? base::errorf("this user may not read {}", p)
                                      : base::errorf("{} cannot be read: {}", p, base::errnoText(err));
  return base::withCause(std::move(words), base::pathError("read", path, err));
}

// Reads what is left of fd into sum; the bytes read.
base::Result<int64_t> hashAll(int fd, const fs::path& path, base::Sha256& sum) {
  std::string buf(1 << 20, '\0');
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(unread(path, errno));
    if (n == 0) return size;
    sum.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    size += n;
  }
}

// The system's reason at the end of a file call's error ("mkdir x: permission denied").
std::string callReason(const base::Error& err) {
  const std::string& text = err.text();
  const size_t colon = text.rfind(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

}  // namespace

base::Status partFile(std::string_view name) {
  const mesh::Format* f = mesh::FormatOf(name);
  if (f && f->kind == mesh::FileKind::Sliced) {
    return base::failf("{} is a sliced file: tarvo slices parts itself, so put the part on a bed ({})", name, kKinds);
  }
  if (f && f->part) return base::ok();
  return base::failf("{} is not a part tarvo takes: it takes {} files", name, kKinds);
}

bool isFile(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Why what a file's mode says it is cannot be sent; ok for a regular file.
base::Status sendable(std::string_view path, mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return base::failf("{} is a folder, not a file", path);
  return base::failf("{} is not a regular file (a pipe, a device or a socket): give the part's own file", path);
}

}  // namespace

base::Status notRegular(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return sendable(path.string(), st.st_mode);
}

base::Result<std::string> namedFile(const std::string& path, size_t max) {
  struct stat st{};
  // A folder, a missing file and one too large are said by the reading.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return base::failf("{} is not a regular file (a pipe, a device or a socket): name the file itself", path);
  }
  return base::readNamedFile(path, max);
}

base::Result<fs::path> typedPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::failf("{} cannot be read: {}", path, ec.message());
  return abs.lexically_normal();
}

bool hasBlob(Client& c, const base::Context& ctx, std::string_view sha256) {
  http::ClientRequest req;
  req.url = fmt::format("{}/blobs/{}", c.server, sha256);
  req.header.set("Authorization", "Bearer " + c.token);
  auto res = c.http->send(ctx, std::move(req));
  // The body is not read: the status says it all.
  return res && (*res)->status == 200;
}

namespace {

std::string bytesWord(int64_t n) {
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(1 << 30));
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(1 << 20));
}

base::Error tooBig(const std::string& path, int64_t size) {
  return base::errorf("{} is {}: the tarvo server takes a file of at most {} at once", path, bytesWord(size),
                      bytesWord(wire::kUploadLimit));
}

// One reading and sending of the file; none when its bytes changed while they were
// sent (the server found they hash to another name than the one read first).
base::Result<std::optional<v1::AddUploadRequest>> sendOnce(Client& c, const base::Context& ctx, const std::string& path,
                                                           const fs::path& abs) {
  // Not blocking, so that a pipe is said as one and not waited on for a writer.
  base::Fd fd(::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::fail(unread(path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::fail(unread(path, errno));
  TARVO_TRY(sendable(path, st.st_mode));
  // Refused before a byte is read: the server would take none of it.
  if (st.st_size > wire::kUploadLimit) return base::fail(tooBig(path, st.st_size));
  base::Sha256 sum;
  const int64_t size = TARVO_TRY(hashAll(fd.get(), path, sum));
  // Sent, it would be stored and only then found to hold no mesh.
  if (size == 0) return base::failf("{} is empty: a part's file holds its mesh", path);
  if (size > wire::kUploadLimit) return base::fail(tooBig(path, size));
  const std::string sha = sum.finishHex();

  v1::AddUploadRequest up;
  up.set_name(abs.filename().string());
  up.set_sha256(sha);
  up.set_size(size);
  up.set_path(abs.string());
  up.set_device(c.device);
  if (hasBlob(c, ctx, sha)) return up;

  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail(unread(path, errno));
  http::ClientRequest put;
  put.method = "PUT";
  put.url = fmt::format("{}/blobs/{}?kind=part&name={}", c.server, sha, http::queryEscape(up.name()));
  put.header.set("Authorization", "Bearer " + c.token);
  // Read from the disk a piece at a time as the bytes go out. The file must hold the
  // size hashed, no more and no less, to the end of the sending: otherwise it is
  // changing, and what is sent would not be what the name says.
  bool changed = false;
  std::optional<base::Error> unreadable;
  int64_t given = 0;
  put.source = http::BodySource{static_cast<uint64_t>(size), [&](char* buf, size_t n) -> base::Result<size_t> {
    ssize_t got;
    do got = ::read(fd.get(), buf, n);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
      unreadable = unread(path, errno);
      return base::fail(*unreadable);
    }
    given += got;
    char more;
    if (got == 0 || (given == size && ::read(fd.get(), &more, 1) > 0)) {
      changed = true;
      return base::failf("{} changed while it was sent", path);
    }
    return static_cast<size_t>(got);
  }};
  auto sent = sendBytes(c, ctx, std::move(put));
  if (changed) return std::nullopt;
  if (unreadable) return base::fail(std::move(*unreadable));
  auto res = TARVO_TRY(std::move(sent));
  if (res->status >= 200 && res->status <= 299) return up;
  const std::string said = res->readPrefix(300);
  if (res->status == 400 && said.find("bytes hash to") != std::string::npos) return std::nullopt;
  if (res->status == 400 && said.find("larger than") != std::string::npos) return base::fail(tooBig(path, size));
  return base::failf("sending {}: {} {}", path, res->status, http::statusText(res->status));
}

}  // namespace

base::Result<v1::AddUploadRequest> sendFile(Client& c, const base::Context& ctx, const std::string& path) {
  const fs::path abs = TARVO_TRY(typedPath(path));
  TARVO_TRY(partFile(abs.filename().string()));
  // Bytes that changed while they were sent are read and sent once more, whole; a
  // file changing again is left to the person.
  for (int round = 0; round < 2; ++round) {
    if (auto up = TARVO_TRY(sendOnce(c, ctx, path, abs))) return *up;
  }
  return base::failf("{} changed while it was sent, twice: send it again once nothing writes to it", path);
}

base::Status fileFlag(const fs::path& path, std::string_view flag) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return base::failf("{} is a folder: give --{} the file to write", path.string(), flag);
  const fs::path folder = path.parent_path();
  if (auto at = folder.empty() ? std::nullopt : base::fileOnTheWay(folder)) {
    return base::failf("{} is a file, so there is no folder {}: give --{} a file in a folder", at->string(),
                       folder.string(), flag);
  }
  return base::ok();
}

base::Status folderFlag(const fs::path& folder, std::string_view flag) {
  if (auto made = base::whyNoFolder(folder)) return base::failf("{}: give --{} a folder", made->text(), flag);
  return base::ok();
}

base::Status makeFolder(const fs::path& folder) {
  if (auto file = base::whyNoFolder(folder)) return base::fail(std::move(*file));
  if (auto made = base::mkdirAll(folder, 0755); !made) {
    return base::fail(base::withCause(
        base::errorf("the folder {} cannot be made: {}", folder.string(), callReason(made.error())), made.error()));
  }
  return base::ok();
}

base::Result<int64_t> fetch(Client& c, const base::Context& ctx, std::string_view sha256, const fs::path& path) {
  http::ClientRequest req;
  req.url = fmt::format("{}/blobs/{}", c.server, sha256);
  req.header.set("Authorization", "Bearer " + c.token);
  auto res = TARVO_TRY(c.http->send(ctx, std::move(req)));
  if (res->status != 200) {
    return base::failf("fetching the file {}: {} {}", shortId(sha256), res->status, http::statusText(res->status));
  }
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  TARVO_TRY(makeFolder(folder));
  // Beside the target, so that the rename never crosses file systems; removed on every
  // way out but the last.
  auto tmp = base::TempFile::create(folder, ".tarvo-fetch-");
  if (!tmp) {
    return base::fail(
        base::withCause(base::errorf("nothing can be written in {}: {}", folder.string(), callReason(tmp.error())), tmp.error()));
  }
  base::Sha256 sum;
  int64_t size = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    size_t n = TARVO_TRY(res->read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view got(buf.data(), n);
    sum.update(got);
    if (!base::writeAll(tmp->fd(), got)) return base::failf("{} cannot be written: {}", path.string(), base::errnoText(errno));
    size += static_cast<int64_t>(n);
  }
  if (::fchmod(tmp->fd(), 0644) != 0) return base::failf("{} cannot be written: {}", path.string(), base::errnoText(errno));
  if (auto closed = tmp->close(); !closed) return base::failf("{} cannot be written: {}", path.string(), callReason(closed.error()));
  const std::string came = sum.finishHex();
  if (came != sha256) {
    return base::failf("the file that came is not the one asked for (sha256 {}, not {}): nothing was saved", came,
                       sha256);
  }
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) {
    if (errno == EISDIR) return base::failf("{} is a folder, not a file", path.string());
    return base::failf("{} cannot be written: {}", path.string(), base::errnoText(errno));
  }
  tmp->keep();
  return size;
}

}  // namespace tarvo::cli
