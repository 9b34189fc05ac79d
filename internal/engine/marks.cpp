// The engine's answers about the marks of a bed item: where each would be cut, places for
// free texts and a mark put where the person points. Places go back in the part's own
// frame, so they stay valid wherever the part is placed later.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/engine/engine.h"
#include "internal/names/names.h"

namespace tarvo::engine {

namespace {

// Without a Rotation the result is a default Quat. The result sets the lying pose and its four
// numbers go into the cache key of MarksOf, so a given Rotation is brought to unit length first.
mesh::Quat unitTurn(const Item& item) {
  if (!item.Rotation) return {};
  return item.Rotation->Normalized();
}

// Strips the remarks from a placement's note, the pocket remark first: "bed face, smaller text,
// shallow pocket" loses both tails and becomes "bed face".
std::string faceName(std::string note) {
  for (std::string_view tail : {std::string_view(", shallow pocket"), std::string_view(", smaller text")}) {
    if (note.ends_with(tail)) note.resize(note.size() - tail.size());
  }
  return note;
}

// The frame the source itself asks for, if it has one; nullopt covers both a mark without a place
// and an ID that matches nothing.
std::optional<engrave::Frame> placeGiven(const marks::Source& s, const marks::Done& d) {
  if (d.Uid) return s.Place;
  if (d.ID == "codes") return s.Codes.Place;
  if (d.ID == "version") return s.Version.Place;
  for (const auto& t : s.TextMarks) {
    if (t.ID == d.ID) return t.Place;
  }
  return std::nullopt;
}

}  // namespace

// Changes a copy, so the item's own Marks keep their empty Uid while the sample is used for
// measuring.
marks::Source Marks::source() const {
  marks::Source s = *this;
  if (!Engrave) {
    s.Uid.clear();
  } else if (s.Uid.empty()) {
    s.Uid = sampleUid;
  }
  return s;
}

void Engine::UseFont(std::shared_ptr<const engrave::Font> font) {
  std::lock_guard lock(mu_);
  font_ = std::move(font);
}

// The shared_ptr is copied under the lock, so a caller can keep using its font unlocked even when
// UseFont swaps in another.
base::Result<std::shared_ptr<const engrave::Font>> Engine::engraveFont() const {
  std::lock_guard lock(mu_);
  if (!font_) return base::fail("the engraver's font is not loaded");
  return font_;
}

// Asks for the font before the mesh, so a missing font is reported without a read.
base::Result<Engine::laidPart> Engine::lyingAs(const Item& item) {
  auto font = TARVO_TRY(engraveFont());
  mesh::Mesh m = TARVO_TRY(read(item.Mesh));
  mesh::Pose pose = m.OnBedPose(unitTurn(item), 0, 0);
  return laidPart{pose.Apply(m), std::move(font), pose};
}

base::Result<std::shared_ptr<const std::vector<MarkAt>>> Engine::MarksOf(const Item& item) {
  static const auto none = std::make_shared<const std::vector<MarkAt>>();
  if (!item.Marks) return none;
  marks::Source s = item.Marks->source();
  if (!s.Any()) return none;
  mesh::Quat q = unitTurn(item);
  // The key holds the mesh, the turn and the marks but not the item's Place, so moving an item
  // still finds its entry.
  nlohmann::json keyJSON = {{"M", item.Mesh}, {"R", {q.X, q.Y, q.Z, q.W}}, {"S", s}};
  std::string key = keyJSON.dump();
  {
    std::lock_guard lock(mu_);
    if (auto it = marked_.find(key); it != marked_.end()) return it->second;
  }
  auto lp = TARVO_TRY(lyingAs(item));
  auto [cut, dones] = marks::Cut(lp.mesh, lp.font.get(), lp.pose, s);
  mesh::Pose inv = lp.pose.Inverse();
  auto list = std::make_shared<std::vector<MarkAt>>();
  for (const marks::Done& d : dones) {
    MarkAt at{d.ID, d.Uid, d.Text, std::nullopt, 0, 0, "", d.Problem()};
    if (!d.Result.Err) {
      at.Place = engrave::FrameOf(d.Result.Placement).Laid(inv);
      at.Width = d.Result.Placement.Width;
      at.Height = d.Result.Placement.Height;
      at.Face = faceName(d.Result.Placement.Note);
    } else if (auto given = placeGiven(s, d)) {
      // A given frame is already in the part's own frame, so it is not put through the inverse
      // pose. With no given place, Place stays empty and both sizes stay 0.
      at.Place = given;
      if (auto o = lp.font->Outlines(d.Text, given->CapHeight)) {
        at.Width = o->Max.X - o->Min.X;
        at.Height = o->Max.Y - o->Min.Y;
      }
    }
    list->push_back(std::move(at));
  }
  std::shared_ptr<const std::vector<MarkAt>> done = list;
  // The cutting ran unlocked, so two callers may have worked out the same key; the later one
  // simply replaces the entry.
  std::lock_guard lock(mu_);
  if (marked_.size() > maxMarked) marked_.clear();
  marked_[key] = done;
  return done;
}

base::Result<std::vector<marks::TextMark>> Engine::PlaceTexts(const Item& item) {
  if (!item.Marks) return std::vector<marks::TextMark>{};
  std::vector<marks::TextMark> texts = item.Marks->TextMarks;
  if (std::all_of(texts.begin(), texts.end(), [](const marks::TextMark& t) { return t.Place.has_value(); })) {
    return texts;
  }
  auto lp = TARVO_TRY(lyingAs(item));
  marks::Source s = item.Marks->source();
  // Texts without a place are left out here, so the mesh searched below carries just the marks
  // that come before them.
  std::erase_if(s.TextMarks, [](const marks::TextMark& t) { return !t.Place; });
  mesh::Mesh m = marks::Cut(lp.mesh, lp.font.get(), lp.pose, s).first;
  mesh::Pose inv = lp.pose.Inverse();
  for (marks::TextMark& t : texts) {
    if (t.Place) continue;
    auto ps = TARVO_TRY(engrave::Placements(m, t.Text, lp.font.get(), 0));
    if (ps.empty()) {
      return base::fail(refused(fmt::format("the text {} does not fit on any face of {}", base::quote(t.Text),
                                            names::Short(item.Name))));
    }
    // The first placement is the fallback. One whose normal points up, sideways or slightly down
    // (Z of -0.2 is about 11.5 degrees below level) is preferred; the first such one wins.
    const engrave::Placement* p = &ps[0];
    for (const auto& c : ps) {
      if (c.Normal.Z >= -0.2) {
        p = &c;
        break;
      }
    }
    t.Place = engrave::FrameOf(*p).Laid(inv);
    // Later texts are searched on the mesh with this one cut in, so they keep off it.
    if (auto cut = engrave::Cut(m, t.Text, lp.font.get(), *p)) m = std::move(*cut);
  }
  return texts;
}

base::Result<engrave::Frame> Engine::MarkOnFace(Item& item, std::string_view which, mesh::Vec3 point,
                                                mesh::Vec3 normal) {
  if (!item.Marks) {
    item.Marks = std::make_shared<Marks>();
    item.Marks->Engrave = true;
  }
  auto lp = TARVO_TRY(lyingAs(item));
  marks::Source s = item.Marks->source();
  std::string text;
  if (which == "codes") {
    text = s.Codes.Text;
    // The mark being moved is blanked before the cut, or its old pocket could be in the way of the
    // new place.
    s.Codes = {};
  } else if (which == "version") {
    text = s.Version.Text;
    s.Version = {};
  } else {
    if (s.Uid.empty() && s.Stacked().empty()) s.Uid = sampleUid;
    text = s.MainText();
    s = s.WithoutStack();
    s.Uid.clear();
    s.Text.clear();
    s.Place.reset();
  }
  mesh::Mesh m = marks::Cut(lp.mesh, lp.font.get(), lp.pose, s).first;
  // The point goes through the whole pose, the normal through its turn alone, since a direction
  // must not be shifted.
  auto p = engrave::PlaceOn(m, text, lp.font.get(), lp.pose.Point(point), lp.pose.Turn.Rotate(normal));
  if (!p) return base::fail(refused(p.error().text()));
  return engrave::FrameOf(*p).Laid(lp.pose.Inverse());
}

}  // namespace tarvo::engine
