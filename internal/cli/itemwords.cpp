// How the items of a bed are listed under it: one line per item, the lines of what it
// carries, and where the bed's slice put supports under it.
#include <cmath>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/slicer/marks.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

namespace {

// The same turn: unit quaternions whose dot product is ±1 (q and -q turn alike); a
// missing or zero rotation is none.
bool asDrawn(const v1::BedItem& it) {
  if (!it.has_rotation()) return true;
  const auto& r = it.rotation();
  // Dividing by the length means the stored quaternion need not be a unit one: w = -3 with the
  // rest zero gives 1 and lies as drawn. The length is tested first so that all zeros never
  // divide. w is the cosine of half the angle, so the limit lets pass turns of up to about 0.005
  // degrees.
  const double len = std::sqrt(r.x() * r.x() + r.y() * r.y() + r.z() * r.z() + r.w() * r.w());
  // Against the identity the dot product is w alone.
  return len < 1e-12 || std::abs(r.w() / len) > 0.999999999;
}

std::string supportsWord(const v1::BedItem& it) {
  std::string s;
  switch (it.supports()) {
    case v1::SUPPORTS_OFF:
      s = "supports off";
      break;
    case v1::SUPPORTS_NORMAL:
      s = "supports normal";
      break;
    case v1::SUPPORTS_TREE:
      s = "supports tree";
      break;
    // Unset and unknown values both read as the bed's own setting.
    default:
      s = "supports bed";
  }
  if (it.supports_only_marked()) s += " only in its enforcers";
  if (it.has_support_paint()) {
    // A paint message can be present and hold nothing. paintWord is then empty, and the test keeps
    // a bare comma off the end.
    if (std::string paint = paintWord(it.support_paint()); !paint.empty()) s += ", " + paint;
  }
  return s;
}

// How a registry mark is cut on the item: off, apart, or under the uid.
std::string cutWord(std::string_view mark, const std::optional<v1::PartLine>& line) {
  // The empty mark comes first: with nothing to cut, the line and its mode do not matter. After
  // that a missing line means off, and a mode other than apart counts as under the uid.
  if (mark.empty()) return "none";
  if (!line) return std::string(mark) + " off";
  if (line->mode() == v1::PART_MARK_MODE_APART) return std::string(mark) + " apart";
  return std::string(mark) + " with the uid";
}

// Builds three independent parts in a fixed order: the uid, the registry's words, the text marks.
// The last two are written even when the uid is off.
std::string engraveWord(const v1::BedItem& it) {
  std::string s;
  if (!it.engrave()) {
    s = "uid off";
  } else {
    // Engraving can be on before a uid is there; the bare "uid on" says so.
    s = it.uid().empty() ? "uid on" : "uid " + it.uid();
    if (it.uid_custom()) s += " (yours)";
    if (!it.engrave_text().empty()) s += " with " + base::quote(it.engrave_text()) + " under it";
    // A place set by hand hides the numbered choice, even when both are stored. A choice of 0 and
    // a depth of 0 count as not set and are left out.
    if (it.has_engrave_place()) {
      s += fmt::format(", placed by hand, letters {:.1f} mm", it.engrave_place().cap_height());
    } else if (it.engrave_choice() > 0) {
      s += fmt::format(" at place {}", it.engrave_choice());
    }
    if (it.engrave_depth() > 0) s += fmt::format(", {} mm deep", base::gfmt(it.engrave_depth()));
  }
  if (it.has_registration()) {
    s += "  " + registryWords(&it.registration());
    // Only the known state prints version and code marks through registryWords, so only there does
    // it make sense to say how they are cut: v3 off and A1 apart give "(cut: v3 off, A1 apart)".
    if (it.registration().state() == v1::REGISTRY_STATE_KNOWN) {
      auto lines = slicer::LinesOf(&it);
      s += fmt::format(" (cut: {}, {})", cutWord(it.registration().version_mark(), lines.Version),
                       cutWord(it.registration().code_mark(), lines.Code));
    }
  }
  for (const auto& m : it.text_marks()) {
    std::string text = m.text();
    std::string flat;
    // Line breaks go before the text is quoted, so "two", a break and "lines" become "two / lines"
    // inside one pair of quotes.
    for (char ch : text) flat += ch == '\n' ? std::string(" / ") : std::string(1, ch);
    s += fmt::format("  text {} {}", shortId(m.id()), base::quote(flat));
  }
  return s;
}

// One line for each volume in stored order, then one for each override by key. printItems adds the
// indent.
std::vector<std::string> carried(const v1::BedItem& it) {
  std::vector<std::string> out;
  for (const auto& v : it.volumes()) {
    std::string kind;
    switch (v.kind()) {
      case v1::VOLUME_KIND_SUPPORT_ENFORCER:
        kind = "support enforcer";
        break;
      case v1::VOLUME_KIND_SUPPORT_BLOCKER:
        kind = "support blocker";
        break;
      case v1::VOLUME_KIND_MODIFIER:
        kind = "modifier";
        break;
      case v1::VOLUME_KIND_NEGATIVE:
        kind = "negative part";
        break;
      // Plain parts and kinds this build does not know are both worded as a shape, so no volume is
      // dropped from the list.
      default:
        kind = "shape";
    }
    std::string line = fmt::format("shape {}  {} {}", v.id(), kind, v.name());
    if (!v.settings().empty()) {
      // Copied into an ordered map because protobuf's map has no fixed order; the same bed then
      // prints the same text each time. The overrides below are sorted for the same reason.
      std::map<std::string, std::string> sorted(v.settings().begin(), v.settings().end());
      std::vector<std::string> each;
      for (const auto& [k, val] : sorted) each.push_back(k + " " + val);
      line += fmt::format(": {}", fmt::join(each, ", "));
    }
    out.push_back(std::move(line));
  }
  std::map<std::string, std::string> overrides(it.overrides().begin(), it.overrides().end());
  for (const auto& [k, v] : overrides) out.push_back(fmt::format("setting {}  {}", k, v));
  return out;
}

}  // namespace

// The first three are alternatives, in this order: a height hides hand-painted triangles, and
// those hide faces. Blocked triangles are added to whichever was chosen, or stand alone. With none
// of them the result is empty, which supportsWord relies on.
std::string paintWord(const v1::SupportPaint& p) {
  std::vector<std::string> pieces;
  if (p.below_mm() > 0) {
    pieces.push_back(fmt::format("painted below {} mm", base::gfmt(p.below_mm())));
  } else if (!p.triangles().empty()) {
    pieces.push_back("painted by hand on " + plural(p.triangles_size(), "triangle"));
  } else if (!p.faces().empty()) {
    pieces.push_back(fmt::format("painted under {} {}", p.faces_size() == 1 ? "face" : "faces", fmt::join(p.faces(), ", ")));
  }
  if (!p.blocked().empty()) pieces.push_back("kept off " + plural(p.blocked_size(), "triangle"));
  return fmt::format("{}", fmt::join(pieces, ", "));
}

std::string registryWords(const v1::PartRegistration* r) {
  if (!r) return "the part registry has not been asked";
  switch (r->state()) {
    case v1::REGISTRY_STATE_UNKNOWN:
      return "not in the part registry";
    case v1::REGISTRY_STATE_CHANGED:
      return r->name() + ": this state is no registered version; the newest is " + r->newest_mark();
    case v1::REGISTRY_STATE_KNOWN: {
      // Either mark may be empty, and the trim takes off the space it leaves: "" and "A1" give
      // "A1", not " A1".
      std::string s(base::trim(r->version_mark() + " " + r->code_mark()));
      if (!r->variant().empty()) s += " (" + r->variant() + ")";
      if (r->behind()) s += ", " + r->newest_mark() + " is newer";
      return s;
    }
    // An unset state reads the same as no registration at all.
    default:
      return "the part registry has not been asked";
  }
}

std::string supportWord(const v1::SliceReview* review, std::string_view itemID) {
  // Empty means not known, and printItems then leaves the line out. The sentence at the end is a
  // different answer: the slice was read and holds no entry for this item.
  if (!review || !review->supports_read()) return "";
  for (const auto& s : review->item_supports()) {
    // The full id is compared, as two items may look alike once shortened; the first match is
    // used.
    if (s.object_id() == itemID) {
      return fmt::format("support toolpaths X {:.1f} to {:.1f}, Y {:.1f} to {:.1f}, Z {:.1f} to {:.1f} mm ({} moves)",
                         s.min_x_mm(), s.max_x_mm(), s.min_y_mm(), s.max_y_mm(), s.min_z_mm(), s.max_z_mm(), s.moves());
    }
  }
  return "no support toolpaths";
}

// Puts the words together in a fixed order with two spaces between, the same gap the listing
// leaves around the id. Reading state comes last, and only while pending or after a failure.
std::string itemWord(Client& c, const base::Context& ctx, const v1::BedItem& it) {
  std::vector<std::string> pieces;
  // Revision 0 means none is known, so the name stands alone.
  pieces.push_back(it.revision_number() > 0 ? fmt::format("{} rev {}", it.name(), it.revision_number()) : it.name());
  pieces.push_back(it.has_placement()
                       ? fmt::format("at X {}, Y {}, yaw {}°", base::gfmt(it.placement().x()),
                                     base::gfmt(it.placement().y()), base::gfmt(it.placement().yaw_degrees()))
                       : "not placed yet");
  pieces.push_back(asDrawn(it) ? "lies as drawn" : "lies turned");
  pieces.push_back(supportsWord(it));
  pieces.push_back(it.color().empty() ? "color bed" : "color " + colorWord(c, ctx, it.color(), it.color_code()));
  pieces.push_back(engraveWord(it));
  std::string s = fmt::format("{}", fmt::join(pieces, "  "));
  if (it.derive_state() == v1::DERIVE_STATE_PENDING) {
    s += "  (being read)";
  } else if (it.derive_state() == v1::DERIVE_STATE_FAILED) {
    s += "  (could not be read: " + it.derive_error() + ")";
  }
  return s;
}

void printItems(Client& c, const base::Context& ctx, const v1::Bed& bed, const std::set<std::string>* only,
                std::string_view heading, bool supports) {
  // This comes before the filter, so an empty bed gives its hint whatever only holds, while a
  // filter that matches nothing prints nothing.
  if (bed.items().empty()) {
    c.p("  parts     none: put some on it with tarvo bed {} add PART...", shortId(bed.id()));
    return;
  }
  std::vector<std::pair<int, const v1::BedItem*>> taken;
  for (int i = 0; i < bed.items_size(); ++i) {
    // A null only takes all items. The number is the place in the whole bed, not in the filtered
    // list: the second item shown alone is still 2, the number a user can type for it. The
    // pointers borrow from bed, which must not change until the loop below is done.
    if (!only || only->contains(bed.items(i).id())) taken.emplace_back(i + 1, &bed.items(i));
  }
  if (taken.empty()) return;
  c.p("  {} ({})", heading, taken.size());
  // Stays null when the bed has no summary or the summary no review; supportWord answers that with
  // an empty string.
  const v1::SliceReview* review =
      bed.has_summary() && bed.summary().has_review() ? &bed.summary().review() : nullptr;
  // Nine is four spaces, a number three wide and two spaces, so the extra lines start right under
  // the id.
  const std::string indent(9, ' ');
  for (const auto& [n, it] : taken) {
    c.p("    {:3}  {}  {}", n, shortId(it->id()), itemWord(c, ctx, *it));
    for (const auto& l : carried(*it)) c.line(indent + l);
    if (supports) {
      if (std::string w = supportWord(review, it->id()); !w.empty()) c.line(indent + w);
    }
  }
}

}  // namespace tarvo::cli
