// Derive work: a new revision's mesh facts, picture and preview mesh; and the reading of
// any part file into a mesh, through Bambu Studio for the formats only it reads.
#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/mesh/formats.h"
#include "internal/slicer/runs.h"
#include "internal/stepmesh/read.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

namespace fs = std::filesystem;

namespace {

// Only a dot after the last slash counts: "v1.2/Lid.STEP" gives ".step", and "v1.2/Lid" gives an
// empty string.
std::string extensionOf(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : base::toLower(last.substr(dot));
}

}  // namespace

base::Result<mesh::Mesh> Worker::loadMesh(const base::Context& ctx, std::string_view name, const std::string& bytes) {
  const mesh::Format* f = mesh::FormatOf(name);
  if (f && f->reader == mesh::Reader::Step) return stepmesh::Read(bytes);
  if (f && f->reader == mesh::Reader::Slicer) return convert(ctx, name, bytes);
  // Also reached when the name matches no known format and f is null, so LoadNamed decides what
  // becomes of such a name.
  return mesh::LoadNamed(name, bytes);
}

base::Result<mesh::Mesh> Worker::convert(const base::Context& ctx, std::string_view name, const std::string& bytes) {
  // Six random bytes give twelve hex digits, so conversions running side by side get separate
  // folders. mkdir makes only the last level and fails if the folder exists, so dir_/jobs must
  // already be there.
  fs::path folder = dir_ / "jobs" / ("convert-" + base::hexEncode(base::randomBytes(6)));
  if (::mkdir(folder.c_str(), 0755) != 0) return base::fail(base::pathError("mkdir", folder, errno));
  // Removes the folder on every way out, including the early returns inside TARVO_TRY. It is set
  // up only after mkdir succeeded, so it cannot delete a folder this call did not make.
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone{folder};
  std::string ext = extensionOf(name);
  std::string stem(name);
  if (auto slash = stem.rfind('/'); slash != std::string::npos) stem = stem.substr(slash + 1);
  // Cuts the extension by its length, so "a/Lid.STP" becomes "Lid" and then "Lid.stp". Only the
  // stem goes through safeFileName, and the extension is put back in lower case.
  if (!ext.empty()) stem.resize(stem.size() - ext.size());
  std::string file = safeFileName(stem) + ext;
  TARVO_TRY(base::writeFileAtomic(folder / file, bytes, 0644));
  std::string stl = TARVO_TRY(slicer::ExportSTL(install_, ctx, folder, file));
  auto m = mesh::Load(stl);
  if (!m) return base::fail(base::wrapText(m.error(), "Bambu Studio's answer does not read"));
  // A mesh without triangles is turned into an error here, so a caller does not go on to measure
  // and draw nothing.
  if (m->Triangles.empty()) return base::fail("Bambu Studio read it and found nothing to print");
  return m;
}

v1::FinishDeriveRequest Worker::doDerive(const base::Context& ctx, const v1::DeriveWork& w) {
  v1::FinishDeriveRequest out;
  out.set_revision_id(w.revision_id());
  // Marks the reply as failed but keeps what was already filled in: if drawing the picture fails,
  // the preview hash and mesh facts are still sent.
  auto fail = [&](const base::Error& e) {
    // Cut by a stop, it is the server's to hand out again: no failure to warn of.
    if (!ctx.done()) log_.warn("derive failed", "revision", w.revision_id(), "error", e.text());
    out.set_ok(false);
    out.set_error(e.text());
    return out;
  };
  auto bytes = get(ctx, w.file());
  if (!bytes) return fail(bytes.error());
  auto m = loadMesh(ctx, w.file().name(), *bytes);
  if (!m) return fail(m.error());
  // Looked up by the kind in the work order, whereas loadMesh goes by the file's name.
  const mesh::Format* format = mesh::FormatOf(static_cast<mesh::FileKind>(w.kind()));
  if (format && format->previewIsFile) {
    // The part file serves as its own preview, so its hash is reused and nothing is uploaded.
    out.set_preview_sha256(w.file().sha256());
  } else {
    std::string stl;
    auto st = mesh::WriteBinary(*m, [&](std::string_view b) {
      stl.append(b);
      return base::ok();
    });
    if (!st) return fail(st.error());
    auto [sha, put_st] = put(ctx, "preview.stl", "part", stl);
    out.set_preview_sha256(sha);
    if (!put_st) return fail(put_st.error());
  }
  mesh::Info info = m->Info();
  auto* mi = out.mutable_mesh();
  mi->set_x(info.Size.X);
  mi->set_y(info.Size.Y);
  mi->set_z(info.Size.Z);
  mi->set_triangles(static_cast<int32_t>(info.Triangles));
  mi->set_volume(info.Volume);
  mi->set_watertight(info.Watertight);
  // The span views the one mesh in place, without copying it.
  auto png = mesh::RenderPNG(std::span<const mesh::Mesh>(&*m, 1), 512, {}, {}, {}, 0, 0, 0);
  if (!png) return fail(png.error());
  auto [sha, st] = put(ctx, "thumbnail.png", "picture", *png);
  out.set_thumbnail_sha256(sha);
  if (!st) return fail(st.error());
  // Set last, so a reply says ok only once the preview, the mesh facts and the picture are all in
  // it.
  out.set_ok(true);
  return out;
}

}  // namespace tarvo::worker
