// The faces a part can lie on: "tarvo faces PART", the listing of an item's faces, and
// a face number read into the turn that lays the part on it. Each face's picture is
// written as a PNG file whose path is printed, for a person or an agent to look at.
#include "internal/base/files.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

namespace {

constexpr std::string_view kNoFace =
    "a face is auto, drawn, or a number from the list of faces (tarvo bed BED item ITEM faces)";

}  // namespace

base::Status picturesFlag(const Args& a) {
  const std::string folder = a.last("pictures");
  return folder.empty() ? base::ok() : folderFlag(folder, "pictures");
}

base::Result<std::filesystem::path> pictureFolder(const Args& a, std::string_view name, std::string_view kind) {
  TARVO_TRY(picturesFlag(a));
  std::filesystem::path folder = a.last("pictures");
  if (folder.empty()) folder = TARVO_TRY(picturePath(fmt::format("{}-{}", name, kind)));
  TARVO_TRY(makeFolder(folder));
  return folder;
}

base::Result<std::string> writePicture(const std::filesystem::path& folder, const std::string& file, std::string_view png) {
  auto path = folder / file;
  TARVO_TRY(base::writeFileAtomic(path, png, 0644));
  return path.string();
}

base::Status facesCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "part"));
  auto part = TARVO_TRY(findPart(c, ctx, word));
  v1::ListFacesRequest req;
  req.set_entry_id(part.id());
  req.set_limit(6);
  req.set_picture_size(360);
  return listFaces(c, ctx, a, req, shortId(part.id()), "tarvo bed BED item ITEM --face N");
}

base::Status listFaces(Client& c, const base::Context& ctx, const Args& a, const v1::ListFacesRequest& req,
                       std::string_view name, std::string_view hint) {
  TARVO_TRY(picturesFlag(a));
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &tarvov1connect::LibraryServiceClient::ListFaces, req));
  auto folder = TARVO_TRY(pictureFolder(a, name, "faces"));
  std::vector<std::string> paths;
  for (int i = 0; i < res.faces_size(); ++i) {
    paths.push_back(TARVO_TRY(writePicture(folder, fmt::format("face-{}.png", i + 1), res.faces(i).picture())));
  }
  // The pictures are in their files; the answer shows without their bytes.
  for (auto& f : *res.mutable_faces()) f.clear_picture();
  return c.show(res, [&] {
    for (int i = 0; i < res.faces_size(); ++i) {
      const auto& f = res.faces(i);
      std::string overhang = f.overhang() <= 0 ? std::string("no overhangs") : fmt::format("{:.0f} mm² overhangs", f.overhang());
      c.p("{}  {}  {:6.0f} mm² on the plate, stands {:.1f} mm, {}   {}", i + 1, pad(f.label(), 36), f.area(), f.height(),
          overhang, paths[static_cast<size_t>(i)]);
    }
    c.p("Lay a part on one with: {}", hint);
  });
}

base::Result<int> faceNumber(std::string_view word) {
  auto n = position(word);
  if (!n || *n < 1 || *n > INT32_MAX) return base::fail(std::string(kNoFace));
  return static_cast<int>(*n);
}

base::Result<v1::Rotation> faceRotation(Client& c, const base::Context& ctx, std::string_view entryID,
                                        std::string_view revisionID, int n) {
  v1::ListFacesRequest req;
  req.set_entry_id(std::string(entryID));
  req.set_revision_id(std::string(revisionID));
  req.set_limit(12);
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &tarvov1connect::LibraryServiceClient::ListFaces, req));
  if (res.faces_size() < n) return base::failf("the part has {} faces to lie on", res.faces_size());
  const auto& f = res.faces(n - 1);
  if (f.has_rotation()) return f.rotation();
  v1::Rotation drawn;
  drawn.set_w(1);
  return drawn;
}

}  // namespace tarvo::cli
