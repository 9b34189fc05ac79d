// The face engraving shows to the rest of the system: frames, checks of a mark's text
// and size, places at a frame or on a pointed face, cutting a list of marks, refusals.
#include <fmt/format.h>
#include <utf8proc.h>

#include <cmath>

#include "internal/base/text.h"
#include "internal/engrave/engrave.h"

namespace tarvo::engrave {

namespace {

// Counted in bytes. CheckText accepts only ASCII in the end, so for a text that passes, bytes and
// characters are the same number.
constexpr size_t kMaxBytes = 120;
constexpr int kMaxLines = 4;
constexpr double kMinCap = 2, kMaxCap = 15;
constexpr double kLeave = 0.6;

// Clear space kept round the text, growing with the letters: 1 mm at cap 2 and 4.25 mm at cap 15.
double margin(double cap) { return 0.5 + 0.25 * cap; }

}  // namespace

const base::Error ErrNoFace = base::Error::sentinel("no face is big enough");

base::Error fitError(std::string why) {
  // Copies why before the next line moves it; the error needs the text twice.
  FitError e{why};
  return base::Error::typed(std::move(e), std::move(why));
}

// Goes by the error's type, not its words. PlaceAt therefore rewraps CheckSize's plain failure
// with fitError.
bool Refused(const base::Error& err) {
  return base::as<FitError>(err) || base::as<ChoiceError>(err) || base::as<DepthError>(err);
}

// Moves from the text's pen origin to the lower left corner of its box. PlaceAt does the reverse
// with the same Offset: if the outline starts 0.3 right of the pen, Origin lies 0.3 back along U
// and this adds it again.
Frame FrameOf(const Placement& p) {
  return Frame{p.Origin.Add(p.U.Mul(p.Offset.X)).Add(p.V.Mul(p.Offset.Y)), p.U, p.Normal, p.CapHeight};
}

// The origin takes the whole pose, the directions only its rotation.
Frame Frame::Laid(const mesh::Pose& pose) const {
  return Frame{pose.Point(Origin), pose.Turn.Rotate(U), pose.Turn.Rotate(Normal), CapHeight};
}

base::Status CheckText(std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) blank = false;
  }
  if (blank) return base::fail("a mark needs some text");
  if (text.size() > kMaxBytes) return base::failf("a mark holds at most {} characters", kMaxBytes);
  // Line feeds plus one, so a trailing feed counts as a further, empty line: three feeds pass and
  // four do not.
  if (std::count(text.begin(), text.end(), '\n') + 1 > kMaxLines) {
    return base::failf("a mark has at most {} lines", kMaxLines);
  }
  size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += static_cast<size_t>(n);
    // Tabs and carriage returns count as blank above but are refused here, as is a bad byte, which
    // reads as U+FFFD.
    if (cp != '\n' && (cp < 32 || cp > 126)) {
      return base::failf("a mark is letters, digits and the usual signs; {} is not one",
                         runeQuote(static_cast<char32_t>(cp)));
    }
  }
  return base::ok();
}

base::Status CheckSize(double cap) {
  // Both limits are allowed. NaN fails the comparisons and is refused.
  if (cap >= kMinCap && cap <= kMaxCap) return base::ok();
  return base::failf("a mark's letters are {} to {} mm tall, not {}", base::gfmt(kMinCap), base::gfmt(kMaxCap),
                     base::gfmt(cap));
}

std::vector<Facet> facetsAt(const mesh::Mesh& m, const std::vector<Vec3>& verts, const std::vector<Corners>& corners,
                            Vec3 point, Vec3 normal) {
  // A zero normal stays zero; its dot products are then 0 and no facet matches.
  double l = normal.Len();
  if (l > 0) normal = normal.Mul(1 / l);
  std::vector<Facet> out;
  for (Facet& f : facets(m.Triangles, verts, corners, 0)) {
    // Allows about 2.5 degrees of tilt and 0.1 mm between the point and the facet's plane. Whether
    // the point lies within the facet's edges is not tested, so several facets on one plane can
    // match.
    if (f.normal.Dot(normal) >= 0.999 && std::abs(f.normal.Dot(point) - f.offset) <= 0.1) out.push_back(std::move(f));
  }
  return out;
}

base::Result<Placement> PlaceAt(const mesh::Mesh& m, std::string_view text, const Font* font, const Frame& frame) {
  if (!font) return base::fail("engrave: nil font");
  if (auto st = CheckSize(frame.CapHeight); !st) return base::fail(fitError(st.error().text()));
  double cap = frame.CapHeight;
  TextOutline o = TARVO_TRY(font->Outlines(text, cap));
  double w = o.Max.X - o.Min.X, h = o.Max.Y - o.Min.Y;
  auto [verts, corners] = weld(m.Triangles);
  auto fs = facetsAt(m, verts, corners, frame.Origin, frame.Normal);
  if (fs.empty()) {
    return base::fail(fitError("there is no flat face where the mark is: the part has none there, or it has changed"));
  }
  std::optional<Placement> thin;
  for (const Facet& f : fs) {
    Vec3 n = f.normal;
    // The facet may be tilted slightly against the frame, so U is flattened into its plane and
    // scaled back to length 1. Nothing remains when U runs along the normal.
    Vec3 U = frame.U.Sub(n.Mul(frame.U.Dot(n)));
    double ul = U.Len();
    if (ul == 0) return base::fail(fitError("the mark has no direction along its face"));
    U = U.Mul(1 / ul);
    Vec3 V = n.Cross(U);
    if (!fitsOnFace(verts, corners, f, U, V, frame.Origin.Dot(U), frame.Origin.Dot(V), w, h, margin(cap))) continue;
    Placement p;
    Vec3 onPlane = frame.Origin.Sub(n.Mul(n.Dot(frame.Origin) - f.offset));
    // Puts the corner of the text's box, not the pen origin, on the frame's point, after that
    // point was dropped onto the facet's plane.
    p.Origin = onPlane.Sub(U.Mul(o.Min.X)).Sub(V.Mul(o.Min.Y));
    p.U = U;
    p.V = V;
    p.Normal = n;
    p.CapHeight = cap;
    p.Width = w;
    p.Height = h;
    p.Offset = o.Min;
    p.Area = f.area;
    p.tris = f.tris;
    if (pocketIn(m, p, o, f.label)) return p;
    p.Note = f.label;
    // Kept only for the message, while the remaining facets still get their chance.
    thin = std::move(p);
  }
  if (thin) {
    return base::fail(fitError(fmt::format(
        "the {} is only {:.2f} mm thick behind the mark, too thin for a pocket that leaves {:.1f} mm", thin->Note,
        thin->Wall, kLeave)));
  }
  return base::fail(fitError(fmt::format(
      "the mark does not fit its face: its text is {:.1f} x {:.1f} mm and needs {:.1f} mm clear round it, inside the "
      "face and clear of other marks",
      w, h, margin(cap))));
}

base::Result<Placement> PlaceOn(const mesh::Mesh& m, std::string_view text, const Font* font, Vec3 point,
                                Vec3 normal) {
  if (!font) return base::fail("engrave: nil font");
  // 3.5 mm is listed before 2.5 mm for firstFit, and a refusal quotes the space the smaller one
  // needs.
  TextOutline big = TARVO_TRY(font->Outlines(text, 3.5));
  TextOutline small = TARVO_TRY(font->Outlines(text, 2.5));
  auto [verts, corners] = weld(m.Triangles);
  auto fs = facetsAt(m, verts, corners, point, normal);
  if (fs.empty()) return base::fail(fitError("there is no flat face there"));
  for (const Facet& f : fs) {
    // With several facets on the plane, only one whose triangles hold the point is tried. A single
    // match is used without that test.
    if (fs.size() > 1) {
      auto [u, v] = faceFrame(f.normal);
      Vec2 p{point.Dot(u), point.Dot(v)};
      bool in = false;
      for (int t : f.tris) {
        const Corners& c = corners[static_cast<size_t>(t)];
        auto at = [&](int i) {
          const Vec3& q = verts[static_cast<size_t>(c[static_cast<size_t>(i)])];
          return Vec2{q.Dot(u), q.Dot(v)};
        };
        if (pointInTri2(p, at(0), at(1), at(2))) {
          in = true;
          break;
        }
      }
      if (!in) continue;
    }
    if (auto p = firstFit(m, verts, corners, f, {&big, &small})) return *p;
  }
  return base::fail(fitError(fmt::format(
      "the text does not fit on that face: it needs {:.1f} x {:.1f} mm clear, inside the face and clear of other marks",
      small.Max.X - small.Min.X, small.Max.Y - small.Min.Y)));
}

// Cuts the marks one after another, each on the mesh the earlier ones left. A mark that fails
// records its error and leaves the mesh as it was, and the rest go on. Results stay at their
// mark's index, whatever the cutting order.
std::pair<mesh::Mesh, std::vector<MarkResult>> CutMarks(const mesh::Mesh& m, const std::vector<Mark>& marks,
                                                        const Font* font) {
  mesh::Mesh cur = m;
  std::vector<MarkResult> results(marks.size());
  auto one = [&](size_t i) {
    const Mark& mk = marks[i];
    MarkResult& r = results[i];
    base::Result<Placement> place = [&]() -> base::Result<Placement> {
      if (mk.At) return PlaceAt(cur, mk.Text, font, *mk.At);
      auto ps = TARVO_TRY(Placements(cur, mk.Text, font, 0));
      // Set before the refusals below, so that a bad choice still reports how many there were.
      r.Choices = static_cast<int>(ps.size());
      if (ps.empty()) return base::fail(ErrNoFace);
      // The negative check comes first, since the cast would turn -1 into a huge index.
      if (mk.Choice < 0 || static_cast<size_t>(mk.Choice) >= ps.size()) {
        return base::fail(choiceError(mk.Choice, r.Choices));
      }
      return std::move(ps[static_cast<size_t>(mk.Choice)]);
    }();
    // WithDepth may refuse in its turn, so the check for failure comes after it.
    if (place && mk.Depth > 0) place = place->WithDepth(mk.Depth);
    if (!place) {
      r.Err = place.error();
      return;
    }
    auto cut = Cut(cur, mk.Text, font, *place);
    if (!cut) {
      r.Err = cut.error();
      return;
    }
    r.Placement = std::move(*place);
    cur = std::move(*cut);
  };
  // Marks with a fixed place go first, and the others then choose among places on the mesh already
  // cut. For a list of choice, fixed, choice the order is 1, 0, 2.
  for (size_t i = 0; i < marks.size(); i++) {
    if (marks[i].At) one(i);
  }
  for (size_t i = 0; i < marks.size(); i++) {
    if (!marks[i].At) one(i);
  }
  return {std::move(cur), std::move(results)};
}

}  // namespace tarvo::engrave
