// Supports steered by hand: the overhangs of an item as it lies, with pictures; the
// paint that enforces supports under some of them, or below a height, or keeps them
// off some; the support angle of beds and items; and the words for a paint.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/layout/layout.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

// Pictures are written to disk before anything is shown, so the record and the printed lines can
// both name files that are already there. A failure in the flag check, the call or any one write
// returns early and shows nothing. The request comes in by value, so setting the picture size
// leaves the caller's copy alone.
base::Status listSupportFaces(Client& c, const base::Context& ctx, const Args& a, v1::ListSupportFacesRequest req,
                              std::string_view name, std::string_view hint) {
  req.set_picture_size(360);
  TARVO_TRY(picturesFlag(a));
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &tarvov1connect::LibraryServiceClient::ListSupportFaces, req));
  auto folder = TARVO_TRY(pictureFolder(a, name, "support-faces"));
  // Filled in the order of the answer's faces, one path for each, so that paths[i] belongs to
  // faces(i) in both loops below. Skipping a face here would shift the pictures of those after it.
  std::vector<std::string> paths;
  for (const auto& f : res.faces()) {
    paths.push_back(TARVO_TRY(writePicture(folder, fmt::format("support-face-{}.png", f.face()), f.picture())));
  }
  nlohmann::ordered_json record;
  record["total"] = res.total();
  record["faces"] = nlohmann::ordered_json::array();
  for (int i = 0; i < res.faces_size(); ++i) {
    const auto& f = res.faces(i);
    record["faces"].push_back(nlohmann::ordered_json{{"face", f.face()},
                                                     {"area_mm2", f.area()},
                                                     {"min_z_mm", f.min_z()},
                                                     {"max_z_mm", f.max_z()},
                                                     {"picture", paths[static_cast<size_t>(i)]}});
  }
  return c.showRecord(record, [&] {
    if (res.faces().empty()) {
      c.p("Lying so, the part has no overhang: nothing needs supports.");
      return;
    }
    for (int i = 0; i < res.faces_size(); ++i) {
      const auto& f = res.faces(i);
      c.p("{}  {:6.0f} mm², {} above the plate   {}", f.face(), f.area(), heightWord(f.min_z(), f.max_z()),
          paths[static_cast<size_t>(i)]);
    }
    // The total can exceed the faces listed. Without this line a user would take the list for
    // complete.
    if (res.faces_size() < res.total()) c.p("{} overhangs in all; these are the largest.", res.total());
    c.p("Paint supports under some with: {}", hint);
  });
}

// A face whose low and high differ by less than 0.05 mm is given one height, the low one: 2.50 and
// 2.53 print as "2.5 mm", while 0.2 and 3 print as "0.2 to 3.0 mm".
std::string heightWord(double low, double high) {
  // Heights come rounded to 0.01 mm: 2.55 less 2.5 is a hair below 0.05 in binary.
  if (high - low < 0.05 - 1e-9) return fmt::format("{:.1f} mm", low);
  return fmt::format("{:.1f} to {:.1f} mm", low, high);
}

// Splits the flag's last value at commas, with spaces around a number allowed: "0, 2" gives 0 and
// 2. One piece that is no number refuses the whole list. Order and repeats are kept. Whether such
// a face exists is not checked here.
base::Result<std::vector<int>> faceNumbers(const Args& a, std::string_view name) {
  std::vector<int> out;
  const std::string value = a.last(name);
  // A view into value, which therefore has to outlive the loop.
  std::string_view rest = value;
  for (;;) {
    auto comma = rest.find(',');
    auto n = position(base::trim(rest.substr(0, comma)));
    // The upper bound is tested before the cast to int below, which could otherwise change the
    // number.
    if (!n || *n > INT32_MAX) {
      return base::failf("--{} takes face numbers, 0,2 (tarvo bed BED item ITEM support-faces lists them)", name);
    }
    out.push_back(static_cast<int>(*n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Builds the paint from the flags alone and never reads the item's present paint. Enforced faces
// stay face numbers, but blocked ones are turned into triangle numbers, and that needs the face
// list from the server. So only --block costs a call.
base::Result<v1::SupportPaint> supportPaint(Client& c, const base::Context& ctx, const Args& a, const v1::BedItem& item) {
  if (a.has("enforce") && a.has("below")) {
    return base::fail("paint supports on faces (--enforce N,N) or below a height (--below MM), not both");
  }
  v1::SupportPaint paint;
  if (a.has("below")) {
    auto below = decimal(base::trim(a.last("below")));
    if (!below || *below <= 0) return base::fail("--below takes a height above the plate in mm");
    paint.set_below_mm(*below);
  } else if (a.has("enforce")) {
    for (int n : TARVO_TRY(faceNumbers(a, "enforce"))) paint.add_faces(n);
  }
  if (a.has("block")) {
    auto blocked = TARVO_TRY(faceNumbers(a, "block"));
    v1::ListSupportFacesRequest req;
    req.set_entry_id(item.entry_id());
    req.set_revision_id(item.revision_id());
    // Faces depend on how the part lies, so the item's own rotation goes along. Without it the
    // numbers could mean other faces than those the user saw.
    if (item.has_rotation()) *req.mutable_rotation() = item.rotation();
    auto listed = TARVO_TRY(call(ctx, c.librarySvc, &tarvov1connect::LibraryServiceClient::ListSupportFaces, req));
    for (int n : blocked) {
      if (listed.faces().empty()) {
        return base::failf("--block {}: the part, lying so, has no overhangs: leave out --block", n);
      }
      // The number serves as an index into the answer, so it must be below the count listed: with
      // three faces, 0 to 2 pass and 3 is refused.
      if (n >= listed.faces_size()) {
        return base::failf(
            "--block {}: the part, lying so, has {}, and this lists the largest {} (tarvo bed BED item ITEM support-faces)",
            n, plural(listed.total(), "overhang"), listed.faces_size());
      }
      for (int t : listed.faces(n).triangles()) paint.add_blocked(t);
    }
  }
  // Reached with nothing set when none of the three flags was given. Saving such an empty paint is
  // refused, as --clear is the way to take paint off.
  if (paint.below_mm() == 0 && paint.faces().empty() && paint.blocked().empty()) {
    return base::fail(
        "say where supports go or not: --enforce N,N (the faces' numbers) or --below MM, and --block N,N, or take the "
        "paint off with --clear");
  }
  return paint;
}

// Returns the angle as text, without its degree sign: "45°" gives "45". The takeBack word, in
// upper or lower case, gives an empty string, so callers must tell that apart from an error.
base::Result<std::string> supportAngle(const Args& a, std::string_view takeBack) {
  constexpr std::string_view kDegree = "°";
  const std::string typed = a.last("support-angle");
  std::string_view v = base::trim(typed);
  // The sign takes more than one byte in UTF-8, hence its size and not 1. The second trim then
  // drops a space left before it, as in "45 °".
  if (v.ends_with(kDegree)) v.remove_suffix(kDegree.size());
  const std::string text(base::trim(v));
  if (base::toLower(text) == base::toLower(takeBack)) return std::string();
  auto n = decimal(text);
  if (!n || *n < 1 || *n > 90) {
    return base::failf("--support-angle is how far from flat a face may lean and still get supports, 1 to 90 degrees, or {}",
                       takeBack);
  }
  return text;
}

// One way of painting is named, the first that holds of height, triangles and faces. Blocked
// triangles are added to whichever it was, or stand alone. Faces 0 and 2 read "painted under faces
// 0, 2"; a null paint gives an empty string.
std::string paintWord(const v1::SupportPaint* paint) {
  if (!paint) return "";
  std::vector<std::string> phrases;
  if (paint->below_mm() > 0) {
    phrases.push_back("painted below " + base::gfmt(paint->below_mm()) + " mm");
  } else if (!paint->triangles().empty()) {
    phrases.push_back("painted by hand on " + plural(paint->triangles_size(), "triangle"));
  } else if (!paint->faces().empty()) {
    phrases.push_back(fmt::format("painted under {} {}", paint->faces_size() == 1 ? "face" : "faces",
                                  fmt::join(paint->faces(), ", ")));
  }
  if (!paint->blocked().empty()) phrases.push_back("kept off " + plural(paint->blocked_size(), "triangle"));
  return fmt::format("{}", fmt::join(phrases, ", "));
}

base::Status paintItem(Client& c, const base::Context& ctx, const v1::Bed& bed, const v1::BedItem& item,
                       const Args& a) {
  std::optional<v1::SupportPaint> paint;
  if (a.flag("clear")) {
    if (a.has("enforce") || a.has("below") || a.has("block")) {
      return base::fail("--clear takes the paint off: leave out --enforce, --below and --block");
    }
  } else {
    paint = TARVO_TRY(supportPaint(c, ctx, a, item));
  }
  // The edit holds its own copy of the paint. It replaces the item's whole earlier paint and does
  // not merge: --block alone also drops faces enforced before. No paint here means --clear was
  // given.
  ItemEdit edit = [paint](v1::BedItem& it) {
    if (paint) {
      *it.mutable_support_paint() = *paint;
    } else {
      it.clear_support_paint();
    }
  };
  auto r = TARVO_TRY(c.lay->Edit(ctx, bed.id(), "", onItem(item, {edit})));
  return showSaved(c, r, [&] {
    const v1::Bed saved = r.Bed ? *r.Bed : bed;
    c.line(bedHead(c, ctx, saved));
    const std::set<std::string> only{item.id()};
    printItems(c, ctx, saved, &only, "part changed", false);
  });
}

}  // namespace tarvo::cli
