// Opening and previewing files before a person decides what to do with them. Zips
// and projects are outside input: every size is bounded before anything is read,
// the memory all such calls hold together comes from one budget, and a refused
// zip leaves nothing behind (its members are checked whole before any is kept).
// Names from inside a zip stay data: they name blobs and library places, never a
// path on the server.
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/blob/blob.h"
#include "internal/mesh/admit.h"
#include "internal/mesh/formats.h"
#include "internal/mesh/mesh.h"
#include "internal/server/library/library.h"
#include "internal/server/libraryservice.h"
#include "internal/server/server.h"
#include "internal/server/storage/storage.h"
#include "internal/server/taskbook.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/zipview/zipview.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using base::invalid;
using base::precondition;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kZipMost = 256 * kMiB;         // a zip looked into, as stored
constexpr size_t kZipFilesMost = 500;             // 3D files taken from one zip
constexpr int64_t kMemberMost = 512 * kMiB;       // one 3D file in a zip
constexpr int64_t kZipTotalMost = int64_t{2} << 30;  // all 3D files of one zip
constexpr int64_t kReadMost = 256 * kMiB;         // a file read for plates or a preview
// How long a call waits for others to give back their share of the reading budget.
constexpr auto kBudgetWait = std::chrono::seconds(30);
// A preview read here holds at most this many triangles, each charged to the reading
// budget at what the joined mesh and the reader's own tables hold of it.
constexpr int64_t kPreviewTrianglesMost = 5'000'000;
constexpr int64_t kPreviewHeldPerTriangle = 100;

struct Uploaded {
  std::string base;
  store::Blob row;
};

base::Result<Uploaded> uploaded(Server& srv, const base::Context& ctx, const v1::AddUploadRequest* f) {
  if (!f || f->name().empty() || !isSha256(f->sha256())) {
    return base::fail(invalid("say which file: its name, sha256 and size, its bytes uploaded first"));
  }
  auto row = srv.st().GetBlob(ctx, f->sha256());
  if (!row) {
    if (base::is(row.error(), store::ErrNotFound)) return base::fail(invalid("upload the file first"));
    return base::fail(connectErr(row.error()));
  }
  return Uploaded{baseName(f->name()), std::move(*row)};
}

base::Result<v1::FileKind> lookKind(std::string_view name) {
  auto k = store::FileKindOf(name);
  if (mesh::IsPart(static_cast<mesh::FileKind>(k))) return k;
  if (k == v1::FILE_KIND_SLICED) {
    return base::fail(invalid(std::string(name) + " is a sliced file: it is printed as it is, not looked at as a part"));
  }
  return base::fail(invalid(std::string(name) + " is not a file tarvo opens: " +
                            "tarvo opens STL, 3MF, STEP, OBJ, AMF, glTF and FBX files, and zips of them"));
}

// A member's inner path and kind, when it is a 3D file.
struct ZipPart {
  size_t index = 0;
  std::string inner;
  v1::FileKind kind = v1::FILE_KIND_UNSPECIFIED;
  int64_t declared = 0;
};

// The inner path is cleaned as the store cleans an upload's path: no leading "/",
// no drive letter, no "." or ".." (a member that climbs out, or is hidden, is
// passed over), the folders it names kept.
std::optional<ZipPart> zipPart(const zipview::Member& m, size_t index) {
  if (!m.regular || m.encrypted) return std::nullopt;
  std::string name = m.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) name.erase(0, 2);
  std::vector<std::string> parts;
  for (size_t i = 0; i <= name.size();) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string seg = name.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "__MACOSX" || seg.starts_with('.')) return std::nullopt;
    parts.push_back(std::move(seg));
  }
  if (parts.empty()) return std::nullopt;
  auto kind = store::FileKindOf(parts.back());
  if (!mesh::IsPart(static_cast<mesh::FileKind>(kind))) return std::nullopt;
  std::string inner;
  for (const auto& p : parts) inner += (inner.empty() ? "" : "/") + p;
  return ZipPart{index, std::move(inner), kind, static_cast<int64_t>(m.size)};
}

base::Result<std::vector<ZipPart>> zipParts(const zipview::Zip& z, std::string_view zipName) {
  std::vector<ZipPart> kept;
  int64_t total = 0;
  const auto& members = z.members();
  for (size_t i = 0; i < members.size(); ++i) {
    auto p = zipPart(members[i], i);
    if (!p) continue;
    if (kept.size() == kZipFilesMost) {
      return base::fail(invalid(fmt::format("{} holds more than {} 3D files: tarvo opens at most that many from one zip",
                                            zipName, kZipFilesMost)));
    }
    if (p->declared > kMemberMost) {
      return base::fail(invalid(fmt::format("{} in {} is over {} MiB: tarvo opens files of at most that size from a zip",
                                            p->inner, zipName, kMemberMost / kMiB)));
    }
    total += p->declared;
    if (total > kZipTotalMost) {
      return base::fail(invalid(fmt::format(
          "the 3D files in {} are over {} GiB together: tarvo opens at most that much from one zip", zipName, 2)));
    }
    kept.push_back(std::move(*p));
  }
  return kept;
}

base::Error largerThanSaid(std::string_view inner, std::string_view zipName) {
  return invalid(fmt::format(
      "{} in {} is larger than the zip says: tarvo opens files of at most {} MiB, and {} GiB together, from one zip",
      inner, zipName, kMemberMost / kMiB, 2));
}

}  // namespace

int32_t projectPlates(std::string_view bytes) {
  // Bambu Studio lists one <plate> per plate in its model settings; a project
  // without them, or one that does not read, has one.
  auto z = zipview::Zip::open(bytes);
  if (!z) return 1;
  constexpr uint64_t kSettingsMost = 16u << 20;
  const auto& members = z->members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (base::toLower(members[i].name) != "metadata/model_settings.config") continue;
    auto text = z->readAll(i, kSettingsMost);
    if (!text) return 1;
    int n = 0;
    for (size_t at = text->find("<plate>"); at != std::string::npos; at = text->find("<plate>", at + 1)) ++n;
    return n > 0 ? n : 1;
  }
  return 1;
}

base::Result<std::vector<v1::OpenedFile>> Library::openZip(const base::Context& ctx, const v1::AddUploadRequest& f,
                                                           std::string_view zipName, const store::Blob& row) {
  if (row.Size > kZipMost) {
    return base::fail(invalid(
        fmt::format("{} is too big to look into: tarvo reads zips of at most {} MiB", zipName, kZipMost / kMiB)));
  }
  auto share = TARVO_TRY(reading.reserve(ctx, row.Size, kBudgetWait));
  auto bytes = u_.storage.readBytes(ctx, f.sha256());
  if (!bytes) return base::fail(base::wrap(bytes.error(), "read {}", zipName));
  auto z = zipview::Zip::open(*bytes);
  if (!z) return base::fail(invalid(fmt::format("{}: {}", zipName, z.error().text())));
  auto listed = TARVO_TRY(zipParts(*z, zipName));

  // First every member is read through as it is, keeping nothing: a member larger
  // than it said refuses the whole zip before any member is kept.
  struct Checked {
    const ZipPart* part;
    std::string sha;
    int64_t size;
  };
  std::vector<Checked> good;
  int64_t total = 0;
  for (const auto& p : listed) {
    TARVO_TRY(ctx.err());
    base::Sha256 h;
    int64_t n = 0;
    auto st = z->read(p.index, static_cast<uint64_t>(p.declared), [&](std::string_view b) {
      h.update(b);
      n += static_cast<int64_t>(b.size());
      return base::ok();
    });
    if (!st) {
      if (base::as<zipview::TooLarge>(st.error())) return base::fail(largerThanSaid(p.inner, zipName));
      continue;  // a member that cannot be read is passed over
    }
    total += n;
    if (total > kZipTotalMost) return base::fail(largerThanSaid(p.inner, zipName));
    good.push_back({&p, h.finishHex(), n});
  }

  std::string prefix = f.path();
  std::replace(prefix.begin(), prefix.end(), '\\', '/');
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) prefix += '/';
  std::vector<v1::OpenedFile> out;
  for (const auto& c : good) {
    TARVO_TRY(ctx.err());
    std::string last = c.part->inner.substr(c.part->inner.rfind('/') == std::string::npos ? 0 : c.part->inner.rfind('/') + 1);
    auto memberShare = TARVO_TRY(reading.reserve(ctx, c.size, kBudgetWait));
    auto member = z->readAll(c.part->index, static_cast<uint64_t>(c.size));
    if (!member || base::sha256Hex(*member) != c.sha) return base::fail(largerThanSaid(c.part->inner, zipName));
    auto kept = keep(ctx, *member, "part", last);
    if (!kept) return base::fail(base::wrap(kept.error(), "keep {} of {}", c.part->inner, zipName));
    v1::OpenedFile o;
    auto* file = o.mutable_file();
    file->set_name(last);
    file->set_sha256(*kept);
    file->set_size(c.size);
    file->set_device(f.device());
    file->set_path(prefix + c.part->inner);
    o.set_inside(c.part->inner);
    o.set_kind(c.part->kind);
    if (c.part->kind == v1::FILE_KIND_PROJECT) o.set_plates(projectPlates(*member));
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<connect::Response<v1::OpenFileResponse>> libraryService::OpenFile(
    const base::Context& ctx, const connect::Request<v1::OpenFileRequest>& req) {
  const auto* f = req.msg.has_file() ? &req.msg.file() : nullptr;
  auto up = TARVO_TRY(uploaded(*s, ctx, f));
  connect::Response<v1::OpenFileResponse> res;
  if (base::toLower(up.base).ends_with(".zip")) {
    auto files = TARVO_TRY(s->library().openZip(ctx, *f, up.base, up.row));
    for (auto& o : files) *res.msg.add_files() = std::move(o);
    return res;
  }
  auto kind = TARVO_TRY(lookKind(up.base));
  auto* o = res.msg.add_files();
  *o->mutable_file() = *f;
  o->set_kind(kind);
  if (kind == v1::FILE_KIND_PROJECT) {
    int32_t plates = 1;
    if (up.row.Size <= kReadMost) {
      if (auto share = s->library().reading.reserve(ctx, up.row.Size, kBudgetWait)) {
        if (auto bytes = s->readBlob(ctx, f->sha256())) plates = projectPlates(*bytes);
      }
    }
    o->set_plates(plates);
  }
  return res;
}

base::Result<std::string> Library::previewByReading(const base::Context& ctx, const v1::AddUploadRequest& f,
                                                    std::string_view name, const store::Blob& row) {
  if (row.Size > kReadMost) {
    return base::fail(precondition(
        fmt::format("{} is too big to look at: tarvo reads files of at most {} MiB", name, kReadMost / kMiB)));
  }
  // The bytes name the preview: one per file, however many calls ask, and at once.
  return previews.get(ctx, f.sha256(), [&] { return readPreview(ctx, f, name, row); });
}

base::Result<std::string> Library::readPreview(const base::Context& ctx, const v1::AddUploadRequest& f,
                                               std::string_view name, const store::Blob& row) {
  auto fileShare = TARVO_TRY(reading.reserve(ctx, row.Size, kBudgetWait));
  auto bytes = u_.storage.readBytes(ctx, f.sha256());
  if (!bytes) return base::fail(base::wrap(bytes.error(), "read {}", name));
  // The triangles are counted, and their memory granted from the budget, before
  // any is made: a small file that places one object many times is refused here.
  ByteBudget::Share meshShare;
  std::optional<base::Error> refused;
  auto admit = [&](int64_t triangles) -> base::Status {
    if (triangles > kPreviewTrianglesMost) {
      refused = precondition(fmt::format("{} makes {} triangles: tarvo previews files of at most {}", name, triangles,
                                         kPreviewTrianglesMost));
      return base::fail(*refused);
    }
    auto share = reading.reserve(ctx, triangles * kPreviewHeldPerTriangle, kBudgetWait);
    if (!share) {
      refused = share.error();
      return base::fail(*refused);
    }
    meshShare = std::move(*share);
    return base::ok();
  };
  auto m = mesh::LoadNamedAdmitting(name, *bytes, admit);
  bytes = std::string();
  fileShare.reset();
  if (refused) return base::fail(*refused);
  if (!m) return base::fail(precondition(fmt::format("{}: {}", name, m.error().text())));
  if (m->Triangles.empty()) return base::fail(precondition(std::string(name) + " has nothing to look at"));

  // The preview goes to a temporary file as it is written, and from there to the
  // byte store: it is never held whole in memory beside the mesh.
  auto tmp = base::TempFile::create(u_.config.Temp, "preview-");
  if (!tmp) return base::fail(tmp.error());
  base::Sha256 h;
  int64_t size = 0;
  TARVO_TRY(mesh::WriteBinaryChunked(*m, [&](std::string_view b) -> base::Status {
    h.update(b);
    size += static_cast<int64_t>(b.size());
    if (!base::writeAll(tmp->fd(), b)) return base::failf("write the preview of {}: {}", name, std::strerror(errno));
    return base::ok();
  }));
  TARVO_TRY(tmp->close());
  std::vector<mesh::Triangle>().swap(m->Triangles);  // the mesh goes before the file is stored
  meshShare.reset();
  auto body = blob::FileReader::open(tmp->path());
  if (!body) return base::fail(body.error());
  auto kept = keep(ctx, h.finishHex(), size, **body, "part", "preview.stl");
  if (!kept) return base::fail(base::wrap(kept.error(), "keep the mesh of {}", name));
  return kept;
}

base::Result<std::string> Library::previewByWorker(const base::Context& ctx, const v1::AddUploadRequest& f) {
  auto add = TARVO_TRY(addUpload(ctx, f));
  auto rev = TARVO_TRY(awaitRead(ctx, add.Entry, std::move(add.Revision)));
  if (rev.preview_sha256().empty()) return base::fail(precondition(add.Entry.name() + " has nothing to look at"));
  return rev.preview_sha256();
}

base::Result<connect::Response<v1::PreviewFileResponse>> libraryService::PreviewFile(
    const base::Context& ctx, const connect::Request<v1::PreviewFileRequest>& req) {
  const auto* f = req.msg.has_file() ? &req.msg.file() : nullptr;
  auto up = TARVO_TRY(uploaded(*s, ctx, f));
  auto kind = TARVO_TRY(lookKind(up.base));
  auto& lib = s->library();
  base::Result<std::string> sha;
  // A part kind: it has its row.
  const mesh::Format& format = *mesh::FormatOf(static_cast<mesh::FileKind>(kind));
  if (format.previewIsFile) {
    sha = f->sha256();
  } else if (format.reader == mesh::Reader::Here) {
    auto task = s->taskBook().begin(v1::TASK_KIND_PREVIEW_FILE, up.base);
    sha = lib.previewByReading(ctx, *f, up.base, up.row);
    s->taskBook().end(task, sha ? std::nullopt : std::optional<base::Error>(sha.error()));
  } else {
    sha = lib.previewByWorker(ctx, *f);
  }
  if (!sha) return base::fail(sha.error());
  connect::Response<v1::PreviewFileResponse> res;
  res.msg.set_preview_sha256(std::move(*sha));
  return res;
}

}  // namespace tarvo::server
