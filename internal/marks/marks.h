// The marks a copy of a part carries (its uid with stacked lines, lines apart, free
// texts), how they are planned for the engraver and cut, with a sentence per failure.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/engrave/engrave.h"
#include "internal/mesh/mesh.h"

namespace tarvo::marks {

// A version or codes line: stacked under the uid, or cut apart at its own place.
struct Line {
  std::string Text;
  bool Apart = false;
  std::optional<engrave::Frame> Place;
};

struct TextMark {
  std::string ID;
  std::string Text;
  std::optional<engrave::Frame> Place;
};

// The marks of a part as the person set them. Frames are in the part's own coordinates.
struct Source {
  std::string Uid;
  std::string Text;  // cut on the main mark's last line
  std::optional<engrave::Frame> Place;
  int32_t Choice = 0;
  double Depth = 0;
  Line Version;
  Line Codes;
  std::vector<TextMark> TextMarks;

  // There is a mark to cut (a free Text alone is none).
  bool Any() const;
  // The line texts stacked under the uid: version, then codes.
  std::vector<std::string> Stacked() const;
  Source WithoutStack() const;
  // The main mark's text; empty when there is neither a uid nor a stacked line.
  std::string MainText() const;

  // The engraver's marks and their outcomes, in the same order; frames carried through pose.
  struct Plan;
  Plan plan(bool uidOnly, const mesh::Pose& pose) const;
};

// One planned mark's outcome. ID: empty for the main mark, "version", "codes", or a
// text mark's id.
struct Done {
  std::string ID;
  bool Uid = false;
  std::string Text;
  engrave::MarkResult Result;

  // The sentence for the person; empty when the mark was cut.
  std::string Problem() const;
};

struct Source::Plan {
  std::vector<engrave::Mark> marks;
  std::vector<Done> done;
};

// The upper-cased uid, the lines, then the text, joined by line feeds (empty parts left out).
std::string UidText(std::string_view uid, std::string_view text, const std::vector<std::string>& lines);

// Cuts the source's marks into the mesh (already laid by pose). When the main mark with
// its stacked lines finds no room, tries again with the lines cut apart.
std::pair<mesh::Mesh, std::vector<Done>> Cut(const mesh::Mesh& m, const engrave::Font* font, const mesh::Pose& pose,
                                             const Source& src);

// JSON forms (keys "uid", "text", "place", "choice", "depth", "version", "codes",
// "textMarks"; empty fields left out). A frame is written as the wire's MarkPlace.
void to_json(nlohmann::json& j, const Source& s);
base::Result<Source> sourceFromJSON(const nlohmann::json& j);

}  // namespace tarvo::marks
