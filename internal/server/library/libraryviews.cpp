// The faces a part can lie on, the places its uid can be cut, its overhangs, and
// the check of a bed item's support paint: all on the mesh that stands for a
// revision, read through the one mesh cache.
#include <fmt/format.h>

#include <cmath>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/marks/marks.h"
#include "internal/mesh/lying.h"
#include "internal/mesh/support.h"
#include "internal/server/library/library.h"
#include "internal/server/libraryservice.h"
#include "internal/server/server.h"
#include "internal/slicer/marks.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using base::invalid;

// Answers questions about one revision's mesh: which faces it can rest on, where a uid can be
// engraved, which regions overhang, and whether support paint fits it. revisionMesh gets the
// shared, read-only mesh through partMesh, and the handlers turn copies of it with a pose and
// round the figures they report. Engraving places are found on the part as it lies and then
// carried back to its own frame. Pictures are rendered only when a size above zero is asked for.
double roundTo(double v, double step) { return std::round(v / step) * step; }
// Caps the size from above only; callers ask for a picture only when the size is above zero.
int pictureSize(int32_t asked) { return std::min(asked, 1024); }
// A limit outside 1 to 12 falls back to the default, not to the nearest bound: with a default of
// 6, both 0 and 13 give 6.
int howMany(int32_t limit, int otherwise) { return limit >= 1 && limit <= 12 ? limit : otherwise; }

// The request's rotation need not have unit length, so it is normalized here before it turns
// anything.
mesh::Quat quatOf(const v1::Rotation* r) {
  if (!r) return {};
  return mesh::Quat{r->x(), r->y(), r->z(), r->w()}.Normalized();
}

v1::Rotation rotationOf(mesh::Quat q) {
  v1::Rotation r;
  r.set_x(q.X);
  r.set_y(q.Y);
  r.set_z(q.Z);
  r.set_w(q.W);
  return r;
}

// Takes the Z of the face's unit normal in the part's own frame. The 0.99 bounds accept a tilt of
// about 8 degrees from vertical, and the 0.01 bounds about half a degree for a wall; a Z of 0.5 is
// a sloped face.
std::string faceLabel(double z) {
  if (z < -0.99) return "its bottom as drawn";
  if (z > 0.99) return "its top as drawn";
  if (z >= -0.01 && z <= 0.01) return "a side wall";
  return "a sloped face";
}

// Wraps the one part in a span, so the mesh is not copied. The meshes in over are drawn with it
// and must already be turned the same way.
base::Result<std::string> render(const mesh::Mesh& part, int size, const std::vector<mesh::Mesh>& over = {}) {
  auto png = mesh::RenderPNG(std::span<const mesh::Mesh>(&part, 1), size, mesh::Color{}, {}, over, 0, 0, 0);
  if (!png) return base::fail(connectErr(png.error()));
  return png;
}

// An empty result means the mark names no place of its own, and marks::Cut is given no frame for
// it.
std::optional<engrave::Frame> frameOf(const v1::TextMark& tm) {
  if (!tm.has_place()) return std::nullopt;
  return slicer::FrameOf(tm.place());
}

// The part turned by the rotation and laid on the plate, lowest point at z 0.
mesh::Pose lyingPose(const mesh::Mesh& m, const v1::Rotation* r) { return m.OnBedPose(quatOf(r), 0, 0); }

}  // namespace

// A revision id decides alone; the entry id is used only when the revision id is empty, and then
// stands for the entry's latest revision.
base::Result<std::shared_ptr<const mesh::Mesh>> Library::revisionMesh(const base::Context& ctx,
                                                                      std::string_view revisionId,
                                                                      std::string_view entryId) {
  std::string id(revisionId);
  if (id.empty()) {
    auto e = u_.entries.Entry(ctx, entryId);
    if (!e) return base::fail(connectErr(e.error()));
    id = e->latest().id();
  }
  auto rev = u_.entries.Revision(ctx, id);
  if (!rev) return base::fail(connectErr(rev.error()));
  return partMesh(ctx, *rev);
}

// Loads the font on first use and shares it from then on. The lock is held during the load, so
// callers arriving together wait for one load instead of each starting their own. A loadFont set
// on the library replaces the built-in way, but only if it is set before the first successful
// load.
base::Result<std::shared_ptr<const engrave::Font>> Library::engraveFont() {
  base::MutexLock g(fontMu_);
  if (font_) return font_;
  // The lambda gives TARVO_TRY a function to return from whose type matches loadFont's, so both
  // ways end in the one error check below.
  auto f = loadFont ? loadFont() : [this]() -> base::Result<engrave::Font> {
    auto path = TARVO_TRY(engrave::OwnFont(u_.config.Temp / "font"));
    return engrave::LoadFont(path);
  }();
  if (!f) return base::fail(f.error());  // nothing kept: the next call tries again
  font_ = std::make_shared<const engrave::Font>(std::move(*f));
  return font_;
}

// Keeps the order mesh::Faces gives and marks the first as the best. A picture that cannot be
// rendered fails the whole call.
base::Result<connect::Response<v1::ListFacesResponse>> libraryService::ListFaces(
    const base::Context& ctx, const connect::Request<v1::ListFacesRequest>& req) {
  const auto& q = req.msg;
  auto m = TARVO_TRY(s->library().revisionMesh(ctx, q.revision_id(), q.entry_id()));
  auto faces = mesh::Faces(*m, howMany(q.limit(), 6));
  if (!faces) return base::fail(connectErr(faces.error()));
  connect::Response<v1::ListFacesResponse> res;
  bool first = true;
  for (const auto& f : *faces) {
    auto* out = res.msg.add_faces();
    std::string label = faceLabel(f.Normal.Z);
    out->set_label(first ? "best face to print on: " + label : label);
    first = false;
    *out->mutable_rotation() = rotationOf(f.Rotation);
    out->set_area(roundTo(f.Area, 0.1));
    out->set_height(roundTo(f.Height, 0.01));
    out->set_overhang(std::round(f.Overhang));
    if (q.picture_size() > 0) {
      // Each picture shows the part turned by that face's rotation and set on the plate.
      auto png = TARVO_TRY(render(m->OnBed(f.Rotation, 0, 0), pictureSize(q.picture_size())));
      out->set_picture(std::move(png));
    }
  }
  return res;
}

// Works in order: check the uid and text, read the mesh, lay it on the plate, cut the text marks,
// then look for places on what is left. Bad text is therefore refused before any mesh or font is
// loaded.
base::Result<connect::Response<v1::ListEngravingsResponse>> libraryService::ListEngravings(
    const base::Context& ctx, const connect::Request<v1::ListEngravingsRequest>& req) {
  const auto& q = req.msg;
  std::string uid = base::toLower(base::trim(q.uid()));
  // A blank uid becomes the sample, lowered like a given one because the character check below
  // accepts only small letters.
  if (uid.empty()) uid = base::toLower(kSampleUid);
  bool uidOk = !uid.empty() && uid.size() <= 64;
  for (char c : uid) uidOk = uidOk && (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
  if (!uidOk) return base::fail(invalid("a uid is letters, digits and hyphens"));
  std::string text = marks::UidText(uid, base::trim(q.text()), {});
  if (auto st = engrave::CheckText(text); !st) return base::fail(invalid(st.error().text()));
  auto& lib = s->library();
  auto m = TARVO_TRY(lib.revisionMesh(ctx, q.revision_id(), q.entry_id()));
  auto font = lib.engraveFont();
  if (!font) return base::fail(base::Error(base::Code::Unavailable, font.error().text()));

  // The pose is kept, not just the turned mesh, because its inverse later brings the places back
  // to the part's frame.
  auto pose = lyingPose(*m, q.has_rotation() ? &q.rotation() : nullptr);
  mesh::Mesh lying = pose.Apply(*m);
  marks::Source src;
  for (const auto& tm : q.text_marks()) src.TextMarks.push_back({tm.id(), tm.text(), frameOf(tm)});
  // Starts as a plain copy, so the code below can use cut whether or not there are text marks.
  mesh::Mesh cut = lying;
  if (!src.TextMarks.empty()) {
    auto [withMarks, done] = marks::Cut(lying, font->get(), pose, src);
    for (const auto& d : done) {
      // Only an error the engraver counts as a refusal ends the call; a mark with another error
      // does not stop the search.
      if (d.Result.Err && engrave::Refused(*d.Result.Err)) return base::fail(invalid(d.Problem()));
    }
    cut = std::move(withMarks);
  }
  auto places = engrave::Placements(cut, text, font->get(), 0);
  if (!places) return base::fail(connectErr(places.error()));
  connect::Response<v1::ListEngravingsResponse> res;
  // The total counts the places found, before the limit shortens the list.
  res.msg.set_total(static_cast<int32_t>(places->size()));
  int n = std::min<int>(howMany(q.limit(), 12), static_cast<int>(places->size()));
  auto [lo, hi] = cut.Bounds();
  // The outline's line width grows with the part so that it stays visible: a 40 × 20 × 10 mm block
  // has a diagonal of about 45.8 mm and gets 0.55 mm, while a 10 mm cube would get 0.21 and is
  // raised to 0.4.
  double width = std::max(0.4, 0.012 * hi.Sub(lo).Len());
  auto back = pose.Inverse();
  for (int i = 0; i < n; ++i) {
    const auto& p = (*places)[static_cast<size_t>(i)];
    auto* e = res.msg.add_engravings();
    e->set_choice(i);
    e->set_face(p.Note);
    // The normal is given for the part as it lies, unlike the place set below, which is in the
    // part's own frame.
    e->set_normal_x(roundTo(p.Normal.X, 0.01));
    e->set_normal_y(roundTo(p.Normal.Y, 0.01));
    e->set_normal_z(roundTo(p.Normal.Z, 0.01));
    e->set_area(roundTo(p.Area, 0.1));
    e->set_cap_height(p.CapHeight);
    e->set_depth(p.Depth);
    e->set_width(p.Width);
    e->set_height(p.Height);
    // Leaves 0.6 mm of wall and rounds down, so the figure does not exceed what the wall allows: a
    // wall of 1.237 mm gives 0.63. A wall under 0.6 mm gives 0.
    e->set_max_depth(std::floor(std::max(0.0, p.Wall - 0.6) * 100) / 100);
    *e->mutable_place() = slicer::PlaceOf(engrave::FrameOf(p).Laid(back));
    if (q.picture_size() > 0) {
      auto carved = engrave::Cut(cut, text, font->get(), p);
      // If the trial cut fails, the uncut part is shown with the outline still over it.
      const mesh::Mesh& shown = carved ? *carved : cut;
      std::vector<mesh::Mesh> over{mesh::Facing(p.Outline(width, width / 2), p.Normal, p.U)};
      auto png = TARVO_TRY(render(mesh::Facing(shown, p.Normal, p.U), pictureSize(q.picture_size()), over));
      e->set_picture(std::move(png));
    }
  }
  return res;
}

// The face numbers and heights belong to the part under the requested rotation, so another
// rotation can give other regions.
base::Result<connect::Response<v1::ListSupportFacesResponse>> libraryService::ListSupportFaces(
    const base::Context& ctx, const connect::Request<v1::ListSupportFacesRequest>& req) {
  const auto& q = req.msg;
  auto m = TARVO_TRY(s->library().revisionMesh(ctx, q.revision_id(), q.entry_id()));
  mesh::Mesh lying = lyingPose(*m, q.has_rotation() ? &q.rotation() : nullptr).Apply(*m);
  auto regions = mesh::SupportFaces(lying);
  connect::Response<v1::ListSupportFacesResponse> res;
  res.msg.set_total(static_cast<int32_t>(regions.size()));
  int n = std::min<int>(howMany(q.limit(), 12), static_cast<int>(regions.size()));
  // The view direction points down, so the pictures show the part from below, where the overhangs
  // are.
  const mesh::Vec3 up{0, 0, -1}, side{1, 0, 0};
  for (int i = 0; i < n; ++i) {
    const auto& r = regions[static_cast<size_t>(i)];
    auto* f = res.msg.add_faces();
    f->set_face(i);
    f->set_area(roundTo(r.Area, 0.1));
    f->set_min_z(roundTo(r.MinZ, 0.01));
    f->set_max_z(roundTo(r.MaxZ, 0.01));
    for (int t : r.Triangles) f->add_triangles(t);
    if (q.picture_size() > 0) {
      mesh::Mesh region;
      for (int t : r.Triangles) {
        auto tri = lying.Triangles[static_cast<size_t>(t)];
        // The region is lifted 0.05 mm off the surface; drawn in the same plane, it would compete
        // with the part's own triangles.
        auto lift = tri.Normal().Mul(0.05);
        region.Triangles.emplace_back(tri[0].Add(lift), tri[1].Add(lift), tri[2].Add(lift));
      }
      std::vector<mesh::Mesh> over{mesh::Facing(region, up, side)};
      auto png = TARVO_TRY(render(mesh::Facing(lying, up, side), pictureSize(q.picture_size()), over));
      f->set_picture(std::move(png));
    }
  }
  return res;
}

// Checks the cheap rules first and reads the mesh last. Null paint is accepted without a look at
// the revision.
base::Status Library::checkSupportPaint(const base::Context& ctx, std::string_view revisionId,
                                        std::string_view entryId, const v1::Rotation* rotation,
                                        const v1::SupportPaint* paint) {
  if (!paint) return base::ok();
  if (!std::isfinite(paint->below_mm()) || paint->below_mm() < 0) {
    return base::fail(invalid("supports below a height take a height above the plate in mm"));
  }
  // Counts how many of the three ways are in use; a height of 0 counts as unused. Blocked
  // triangles are not a way, so they may stand alone or go with any one of them.
  int ways = (paint->faces_size() > 0) + (paint->below_mm() > 0) + (paint->triangles_size() > 0);
  if (ways > 1) {
    return base::fail(invalid("supports are painted on faces, below a height, or on triangles, one of them"));
  }
  if (ways == 0 && paint->blocked_size() == 0) {
    return base::fail(invalid(
        "say which faces or triangles get supports, or the height below which they do, or which get none"));
  }
  constexpr int kMostPainted = 500000;
  // Refused before the lists are copied and the mesh is read.
  if (paint->triangles_size() > kMostPainted || paint->blocked_size() > kMostPainted) {
    return base::fail(invalid(fmt::format("at most {} triangles are painted each way", kMostPainted)));
  }
  auto m = TARVO_TRY(revisionMesh(ctx, revisionId, entryId));
  std::shared_ptr<const mesh::Mesh> painted = m;
  // Overhanging faces and heights depend on how the part lies, so only these need the turned copy.
  // Paint given purely as triangle numbers is checked on the mesh as drawn.
  if (paint->faces_size() > 0 || paint->below_mm() > 0) {
    painted = std::make_shared<const mesh::Mesh>(lyingPose(*m, rotation).Apply(*m));
  }
  std::vector<int32_t> faces(paint->faces().begin(), paint->faces().end());
  std::vector<int32_t> tris(paint->triangles().begin(), paint->triangles().end());
  std::vector<int32_t> blocked(paint->blocked().begin(), paint->blocked().end());
  // Run only for its verdict: the painted result is dropped, and an error becomes the refusal.
  auto done = mesh::Painted(*painted, mesh::ChoiceOf(faces, tris, blocked, paint->below_mm()));
  if (!done) return base::fail(invalid(done.error().text()));
  return base::ok();
}

}  // namespace tarvo::server
