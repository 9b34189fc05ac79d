/*
 * Plans the marks of a Source, has them cut into a mesh, and reads and writes a Source as JSON.
 * The plan is two lists grown in step, one for the engraver and one of outcomes, which are matched
 * by index after the cut. A cut may plan twice: when the main mark fails with lines stacked in it,
 * a second plan gives those lines marks of their own. The JSON reader stops at the first bad field
 * and returns its error.
 */
#include "internal/marks/marks.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "internal/base/text.h"

namespace tarvo::marks {

namespace {

// A missing place stays missing, so a mark nobody placed is not given a default frame moved by the
// pose.
std::optional<engrave::Frame> laid(const std::optional<engrave::Frame>& f, const mesh::Pose& pose) {
  if (!f) return std::nullopt;
  return f->Laid(pose);
}

nlohmann::json frameJSON(const engrave::Frame& f) {
  return {{"x", f.Origin.X},   {"y", f.Origin.Y},       {"z", f.Origin.Z},       {"uX", f.U.X},
          {"uY", f.U.Y},       {"uZ", f.U.Z},           {"normalX", f.Normal.X}, {"normalY", f.Normal.Y},
          {"normalZ", f.Normal.Z}, {"capHeight", f.CapHeight}};
}

base::Result<engrave::Frame> frameFrom(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail("marks: a place is an object");
  engrave::Frame f;
  auto num = [&](const char* k, double& out) -> base::Status {
    auto it = j.find(k);
    if (it == j.end()) return base::ok();
    if (!it->is_number()) return base::failf("marks: place {} is not a number", k);
    out = it->get<double>();
    // A json value built in memory can hold infinity or NaN and still count as a number, so the
    // type check is not enough.
    if (!std::isfinite(out)) return base::failf("marks: place {} is not a number", k);
    return base::ok();
  };
  TARVO_TRY(num("x", f.Origin.X));
  TARVO_TRY(num("y", f.Origin.Y));
  TARVO_TRY(num("z", f.Origin.Z));
  TARVO_TRY(num("uX", f.U.X));
  TARVO_TRY(num("uY", f.U.Y));
  TARVO_TRY(num("uZ", f.U.Z));
  TARVO_TRY(num("normalX", f.Normal.X));
  TARVO_TRY(num("normalY", f.Normal.Y));
  TARVO_TRY(num("normalZ", f.Normal.Z));
  TARVO_TRY(num("capHeight", f.CapHeight));
  return f;
}

// A default Line gives an empty object, which to_json takes as the sign to leave the key out.
nlohmann::json lineJSON(const Line& l) {
  nlohmann::json j = nlohmann::json::object();
  if (!l.Text.empty()) j["text"] = l.Text;
  if (l.Apart) j["apart"] = true;
  if (l.Place) j["place"] = frameJSON(*l.Place);
  return j;
}

// A missing key reads as an empty text, but an explicit null is refused.
base::Result<std::string> str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return std::string();
  if (!it->is_string()) return base::failf("marks: {} is not a text", k);
  return it->get<std::string>();
}

// Unlike str, this takes null the same as a missing key. The outer Result carries errors, the
// inner optional says whether there is a place.
base::Result<std::optional<engrave::Frame>> place(const nlohmann::json& j) {
  auto it = j.find("place");
  if (it == j.end() || it->is_null()) return std::optional<engrave::Frame>();
  return std::optional<engrave::Frame>(TARVO_TRY(frameFrom(*it)));
}

base::Result<Line> lineFrom(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return Line{};
  if (!it->is_object()) return base::failf("marks: {} is not an object", k);
  Line l;
  l.Text = TARVO_TRY(str(*it, "text"));
  if (auto a = it->find("apart"); a != it->end()) {
    if (!a->is_boolean()) return base::failf("marks: {}.apart is not true or false", k);
    l.Apart = a->get<bool>();
  }
  l.Place = TARVO_TRY(place(*it));
  return l;
}

// Marks of a part are few; more is not a part's.
constexpr size_t kMaxTextMarks = 64;

}  // namespace

// A line counts whether stacked or apart, and a TextMarks entry counts even when its text is
// empty.
bool Source::Any() const { return !Uid.empty() || !Version.Text.empty() || !Codes.Text.empty() || !TextMarks.empty(); }

std::vector<std::string> Source::Stacked() const {
  std::vector<std::string> out;
  for (const Line* l : {&Version, &Codes}) {
    if (!l->Text.empty() && !l->Apart) out.push_back(l->Text);
  }
  return out;
}

Source Source::WithoutStack() const {
  Source s = *this;
  // A stacked line is reset whole, its Place included; a line set apart stays as it is.
  for (Line* l : {&s.Version, &s.Codes}) {
    if (!l->Apart) *l = Line{};
  }
  return s;
}

// Only the uid changes case: "k7q2xm" with line "v3" and text "mine" gives "K7Q2XM", "v3", "mine"
// on three lines.
std::string UidText(std::string_view uid, std::string_view text, const std::vector<std::string>& lines) {
  std::vector<std::string> parts;
  if (!uid.empty()) {
    parts.push_back(base::toUpper(uid));
  }
  parts.insert(parts.end(), lines.begin(), lines.end());
  if (!text.empty()) parts.emplace_back(text);
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

std::string Source::MainText() const {
  auto stacked = Stacked();
  // Without this check a Source holding only Text would get a main mark made of that text.
  if (Uid.empty() && stacked.empty()) return "";
  return UidText(Uid, Text, stacked);
}

// The main mark, if there is one, goes first, then version, codes and the text marks. Each push to
// marks needs its push to done, since Cut joins the two by index.
Source::Plan Source::plan(bool uidOnly, const mesh::Pose& pose) const {
  Plan p;
  std::string main = uidOnly ? UidText(Uid, Text, {}) : MainText();
  if (!main.empty()) {
    p.marks.push_back({main, laid(Place, pose), Choice, Depth});
    p.done.push_back({"", true, main, {}});
  }
  const std::pair<const char*, const Line*> lines[] = {{"version", &Version}, {"codes", &Codes}};
  for (const auto& [name, l] : lines) {
    // Without uidOnly a stacked line is already inside the main text, and a mark of its own would
    // cut it twice. With uidOnly it has left the main text, so it needs one.
    if (l->Text.empty() || !(l->Apart || uidOnly)) continue;
    p.marks.push_back({l->Text, laid(l->Place, pose), 0, 0});
    p.done.push_back({name, false, l->Text, {}});
  }
  for (const TextMark& t : TextMarks) {
    p.marks.push_back({t.Text, laid(t.Place, pose), 0, 0});
    p.done.push_back({t.ID, false, t.Text, {}});
  }
  return p;
}

std::pair<mesh::Mesh, std::vector<Done>> Cut(const mesh::Mesh& m, const engrave::Font* font, const mesh::Pose& pose,
                                             const Source& src) {
  auto p = src.plan(false, pose);
  auto [cut, results] = engrave::CutMarks(m, p.marks, font);
  // A stacked line makes the main text non-empty, so results[0] is the main mark here. A failure
  // of another mark does not cause a second try.
  if (!src.Stacked().empty() && !results.empty() && results[0].Err) {
    p = src.plan(true, pose);
    // Starts again from m, not from the first cut, so marks that succeeded the first time are not
    // cut twice.
    std::tie(cut, results) = engrave::CutMarks(m, p.marks, font);
  }
  for (size_t i = 0; i < p.done.size() && i < results.size(); i++) p.done[i].Result = std::move(results[i]);
  return {std::move(cut), std::move(p.done)};
}

std::string Done::Problem() const {
  if (!Result.Err) return "";
  std::string name;
  // Tested before ID because the main mark's ID is empty and would otherwise fall through to the
  // free text wording.
  if (Uid) {
    name = "the uid's mark";
  } else if (ID == "version") {
    name = "the version's mark";
  } else if (ID == "codes") {
    name = "the codes' mark";
  } else {
    std::string t;
    for (char c : Text) {
      if (c == '\n') {
        // Keeps the sentence on one line: a text of "two" and "lines" on separate lines is shown
        // as two / lines.
        t += " / ";
      } else {
        t += c;
      }
    }
    name = "the text " + base::quote(t);
  }
  return name + ": " + Result.Err->text();
}

void to_json(nlohmann::json& j, const Source& s) {
  j = nlohmann::json::object();
  if (!s.Uid.empty()) j["uid"] = s.Uid;
  if (!s.Text.empty()) j["text"] = s.Text;
  if (s.Place) j["place"] = frameJSON(*s.Place);
  if (s.Choice != 0) j["choice"] = s.Choice;
  if (s.Depth != 0) j["depth"] = s.Depth;
  if (auto v = lineJSON(s.Version); !v.empty()) j["version"] = v;
  if (auto c = lineJSON(s.Codes); !c.empty()) j["codes"] = c;
  if (!s.TextMarks.empty()) {
    // The reference points into j, so entries pushed below land in the result directly.
    auto& a = j["textMarks"] = nlohmann::json::array();
    for (const TextMark& t : s.TextMarks) {
      nlohmann::json o = {{"id", t.ID}, {"text", t.Text}};
      if (t.Place) o["place"] = frameJSON(*t.Place);
      a.push_back(std::move(o));
    }
  }
}

base::Result<Source> sourceFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::fail("marks: marks are an object");
  Source s;
  s.Uid = TARVO_TRY(str(j, "uid"));
  s.Text = TARVO_TRY(str(j, "text"));
  s.Place = TARVO_TRY(place(j));
  if (auto it = j.find("choice"); it != j.end()) {
    // is_number_integer refuses 1.5 and also 2.0, which JSON holds as a floating-point number.
    if (!it->is_number_integer() || it->get<int64_t>() < INT32_MIN || it->get<int64_t>() > INT32_MAX) {
      return base::fail("marks: choice is not a whole number");
    }
    s.Choice = static_cast<int32_t>(it->get<int64_t>());
  }
  if (auto it = j.find("depth"); it != j.end()) {
    if (!it->is_number() || !std::isfinite(it->get<double>())) return base::fail("marks: depth is not a number");
    s.Depth = it->get<double>();
  }
  s.Version = TARVO_TRY(lineFrom(j, "version"));
  s.Codes = TARVO_TRY(lineFrom(j, "codes"));
  if (auto it = j.find("textMarks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("marks: textMarks is not a list");
    // Checked before an entry is read: 64 entries pass, 65 fail.
    if (it->size() > kMaxTextMarks) return base::failf("marks: at most {} text marks", kMaxTextMarks);
    for (const auto& t : *it) {
      if (!t.is_object()) return base::fail("marks: a text mark is an object");
      TextMark tm;
      tm.ID = TARVO_TRY(str(t, "id"));
      tm.Text = TARVO_TRY(str(t, "text"));
      tm.Place = TARVO_TRY(place(t));
      s.TextMarks.push_back(std::move(tm));
    }
  }
  return s;
}

}  // namespace tarvo::marks
