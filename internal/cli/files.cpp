// Part files from this computer: checked by their ending, named by their SHA-256 and
// sent to the server's byte route only when it does not have those bytes yet.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/http/http.h"
#include "internal/mesh/formats.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKinds = ".stl, .obj, .3mf, .step, .stp, .amf, .gltf, .glb or .fbx";

// Reads what is left of fd into sum; the bytes read.
base::Result<int64_t> hashAll(int fd, const fs::path& path, base::Sha256& sum) {
  std::string buf(1 << 20, '\0');
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", path, errno));
    if (n == 0) return size;
    sum.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    size += n;
  }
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

bool hasBlob(Client& c, const base::Context& ctx, std::string_view sha256) {
  http::ClientRequest req;
  req.url = fmt::format("{}/blobs/{}", c.server, sha256);
  req.header.set("Authorization", "Bearer " + c.token);
  auto res = c.http->send(ctx, std::move(req));
  // The body is not read: the status says it all.
  return res && (*res)->status == 200;
}

base::Result<v1::AddUploadRequest> sendFile(Client& c, const base::Context& ctx, const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return base::failf("{}: {}", path, ec.message());
  const std::string name = abs.filename().string();
  TARVO_TRY(partFile(name));

  base::Fd fd(::open(abs.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::fail(base::pathError("open", path, errno));
  base::Sha256 sum;
  const int64_t size = TARVO_TRY(hashAll(fd.get(), path, sum));
  const std::string sha = sum.finishHex();

  v1::AddUploadRequest up;
  up.set_name(name);
  up.set_sha256(sha);
  up.set_size(size);
  up.set_path(abs.string());
  up.set_device(c.device);
  if (hasBlob(c, ctx, sha)) return up;

  // The second read sends the bytes hashed above: a file changed meanwhile is refused
  // by the server, which checks them against the name.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::fail(base::pathError("seek", path, errno));
  http::ClientRequest put;
  put.method = "PUT";
  put.url = fmt::format("{}/blobs/{}?kind=part&name={}", c.server, sha, http::queryEscape(name));
  put.header.set("Authorization", "Bearer " + c.token);
  put.body.reserve(static_cast<size_t>(size));
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", path, errno));
    if (n == 0) break;
    put.body.append(buf.data(), static_cast<size_t>(n));
  }
  auto res = TARVO_TRY(sendBytes(c, ctx, std::move(put)));
  if (res->status < 200 || res->status > 299) {
    return base::failf("sending {}: {} {}", path, res->status, http::statusText(res->status));
  }
  return up;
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
  TARVO_TRY(base::mkdirAll(folder, 0755));
  // Beside the target, so that the rename never crosses file systems; removed on every
  // way out but the last.
  auto tmp = TARVO_TRY(base::TempFile::create(folder, ".tarvo-fetch-"));
  base::Sha256 sum;
  int64_t size = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    size_t n = TARVO_TRY(res->read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view got(buf.data(), n);
    sum.update(got);
    if (!base::writeAll(tmp.fd(), got)) return base::fail(base::pathError("write", tmp.path(), errno));
    size += static_cast<int64_t>(n);
  }
  if (::fchmod(tmp.fd(), 0644) != 0) return base::fail(base::pathError("chmod", tmp.path(), errno));
  TARVO_TRY(tmp.close());
  const std::string came = sum.finishHex();
  if (came != sha256) {
    return base::failf("the file that came is not the one asked for (sha256 {}, not {}): nothing was saved", came,
                       sha256);
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return base::fail(base::pathError("rename", path, errno));
  tmp.keep();
  return size;
}

}  // namespace tarvo::cli
