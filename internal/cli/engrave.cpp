// Where a copy's uid can be cut: the engraving places of an item as it lies, each with
// a picture written as a PNG file, and the depth a cut takes.
#include <nlohmann/json.hpp>

#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

namespace {

// Where a face points, by its outward normal.
std::string pointing(const v1::Engraving& e) {
  const double z = e.normal_z();
  // The tests run from steep to shallow, so the ±0.99 limits must come before the ±0.01 ones:
  // 0.995 faces up, 0.5 slants up and 0.005 counts as sideways. The limits suppose a normal of
  // length one.
  std::string_view w = z < -0.99  ? "faces down (the bed)"
                       : z > 0.99 ? "faces up"
                       : z < -0.01 ? "slants down"
                       : z > 0.01  ? "slants up"
                                   : "faces sideways";
  return fmt::format("{} ({:+.2f}, {:+.2f}, {:+.2f})", w, e.normal_x(), e.normal_y(), z);
}

}  // namespace

// The request comes by value because the picture size is set on it here; which item it asks about
// is the caller's to fill in.
base::Status listEngravings(Client& c, const base::Context& ctx, const Args& a, v1::ListEngravingsRequest req,
                            std::string_view name, std::string_view hint) {
  req.set_picture_size(360);
  // A folder that cannot serve is refused before the server is asked; pictureFolder makes it only
  // after the answer, so a failed call leaves no empty folder.
  TARVO_TRY(picturesFlag(a));
  auto res = TARVO_TRY(call(ctx, c.librarySvc, &tarvov1connect::LibraryServiceClient::ListEngravings, req));
  auto folder = TARVO_TRY(pictureFolder(a, name, "engravings"));
  // Kept in the order of the answer: paths[i] is the picture of engravings(i), which both the
  // record and the printed rows rely on.
  std::vector<std::string> paths;
  for (const auto& e : res.engravings()) {
    paths.push_back(TARVO_TRY(writePicture(folder, fmt::format("engraving-{}.png", e.choice()), e.picture())));
  }
  nlohmann::ordered_json record;
  record["total"] = res.total();
  record["engravings"] = nlohmann::ordered_json::array();
  for (int i = 0; i < res.engravings_size(); ++i) {
    const auto& e = res.engravings(i);
    nlohmann::ordered_json r;
    r["choice"] = e.choice();
    r["face"] = e.face();
    r["normal"] = nlohmann::ordered_json::array({e.normal_x(), e.normal_y(), e.normal_z()});
    r["area_mm2"] = e.area();
    r["cap_height_mm"] = e.cap_height();
    r["depth_mm"] = e.depth();
    r["max_depth_mm"] = e.max_depth();
    // The record carries the picture's path, not its bytes.
    r["picture"] = paths[static_cast<size_t>(i)];
    record["engravings"].push_back(std::move(r));
  }
  return c.showRecord(record, [&] {
    if (res.engravings().empty()) {
      c.p("The mark fits no face of this part.");
      return;
    }
    for (int i = 0; i < res.engravings_size(); ++i) {
      const auto& e = res.engravings(i);
      c.p("{}  {}  {}, {:6.0f} mm², letters {:.1f} mm, {:.1f} mm deep (at most {:.2g})   {}", e.choice(),
          pad(e.face(), 34), pointing(e), e.area(), e.cap_height(), e.depth(), e.max_depth(),
          paths[static_cast<size_t>(i)]);
    }
    if (res.engravings_size() < res.total()) c.p("{} places in all; these are the best.", res.total());
    c.p("Keep one with: {}", hint);
  });
}

// Zero passes through unchanged, so the caller must take it as the usual depth and not as no cut.
base::Result<double> depthFlag(const Args& a, std::string_view name) {
  auto d = decimal(a.last(name));
  if (!d || *d < 0) return base::failf("--{} takes a depth in mm (0 for the usual)", name);
  return *d;
}

}  // namespace tarvo::cli
