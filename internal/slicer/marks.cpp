/*
 * Turns the marking fields of bed items and slice objects into one marks::Source, so that both
 * kinds of message give marks by the same steps. A bed item first has its version and code lines
 * worked out from its registration by LinesOf, while a slice object brings them ready made. Both
 * then meet in sourceOf, which copies the shared fields and turns each place into a frame.
 */
#include "internal/slicer/marks.h"

#include "tarvo/v1/registry.pb.h"

namespace tarvo::slicer {
namespace {

std::optional<v1::PartLine> lineOf(const std::string& text, bool hasMark, const v1::PartMark& mark) {
  // No setting on the item is the default mode: cut under the uid.
  v1::PartMarkMode mode = hasMark ? mark.mode() : v1::PART_MARK_MODE_UNSPECIFIED;
  // An unspecified mode is passed on as it is; only an empty text or the off mode drops the line.
  if (text.empty() || mode == v1::PART_MARK_MODE_OFF) return std::nullopt;
  v1::PartLine l;
  l.set_text(text);
  l.set_mode(mode);
  if (hasMark && mark.has_place()) *l.mutable_place() = mark.place();
  return l;
}

std::optional<engrave::Frame> frameOf(bool has, const v1::MarkPlace& p) {
  // An unset place still reads as a default message full of zeros, so without the flag it would
  // become a frame at the origin instead of no frame.
  if (!has) return std::nullopt;
  return FrameOf(p);
}

marks::Line markLine(const v1::PartLine* l) {
  // An absent line becomes a default Line. For a present one only the apart mode sets the flag, so
  // the unspecified mode leaves it false.
  if (!l) return {};
  return marks::Line{l->text(), l->mode() == v1::PART_MARK_MODE_APART, frameOf(l->has_place(), l->place())};
}

// The fields every marked message shares; the lines come apart, as a bed item words
// them through the registry and a slice object carries them ready.
template <class M>
marks::Source sourceOf(const M& m, std::string_view uid, const v1::PartLine* version, const v1::PartLine* code) {
  marks::Source s;
  s.Uid = std::string(uid);
  s.Text = m.engrave_text();
  s.Place = frameOf(m.has_engrave_place(), m.engrave_place());
  s.Choice = m.engrave_choice();
  s.Depth = m.engrave_depth();
  s.Version = markLine(version);
  s.Codes = markLine(code);
  s.TextMarks.reserve(static_cast<size_t>(m.text_marks_size()));
  for (const auto& t : m.text_marks()) {
    s.TextMarks.push_back(marks::TextMark{t.id(), t.text(), frameOf(t.has_place(), t.place())});
  }
  return s;
}

// The pointers lead into o and are used only during the call. Null stands for an unset line, which
// the getter alone would show as an empty message.
template <class O>
marks::Source objectMarks(const O& o, std::string_view uid) {
  return sourceOf(o, uid, o.has_version_line() ? &o.version_line() : nullptr,
                  o.has_code_line() ? &o.code_line() : nullptr);
}

}  // namespace

engrave::Frame FrameOf(const v1::MarkPlace& p) {
  engrave::Frame f;
  f.Origin = {p.x(), p.y(), p.z()};
  f.U = {p.u_x(), p.u_y(), p.u_z()};
  f.Normal = {p.normal_x(), p.normal_y(), p.normal_z()};
  f.CapHeight = p.cap_height();
  return f;
}

// The reverse of FrameOf, field by field and without scaling or normalising; a field added to one
// must be added to the other.
v1::MarkPlace PlaceOf(const engrave::Frame& f) {
  v1::MarkPlace p;
  p.set_x(f.Origin.X);
  p.set_y(f.Origin.Y);
  p.set_z(f.Origin.Z);
  p.set_u_x(f.U.X);
  p.set_u_y(f.U.Y);
  p.set_u_z(f.U.Z);
  p.set_normal_x(f.Normal.X);
  p.set_normal_y(f.Normal.Y);
  p.set_normal_z(f.Normal.Z);
  p.set_cap_height(f.CapHeight);
  return p;
}

Lines LinesOf(const v1::BedItem* item) {
  // A null item, one without a registration, and one in any state but known all give two absent
  // lines.
  if (!item || !item->has_registration() || item->registration().state() != v1::REGISTRY_STATE_KNOWN) return {};
  const auto& reg = item->registration();
  return Lines{lineOf(reg.version_mark(), item->has_version_mark(), item->version_mark()),
               lineOf(reg.code_mark(), item->has_code_mark(), item->code_mark())};
}

// The two messages are separate types with the same field names, so one template serves both; a
// field it reads must exist in each.
marks::Source MarksOf(const v1::SliceObject& o, std::string_view uid) { return objectMarks(o, uid); }
marks::Source MarksOf(const v1::SliceWorkObject& o, std::string_view uid) { return objectMarks(o, uid); }

marks::Source ItemMarks(const v1::BedItem* item, std::string_view uid) {
  // Even without an item the uid is kept, so the copy can still be marked with it.
  if (!item) {
    marks::Source s;
    s.Uid = std::string(uid);
    return s;
  }
  // Held in a local because sourceOf takes pointers to the lines, which must outlive that call.
  Lines lines = LinesOf(item);
  return sourceOf(*item, uid, lines.Version ? &*lines.Version : nullptr, lines.Code ? &*lines.Code : nullptr);
}

}  // namespace tarvo::slicer
