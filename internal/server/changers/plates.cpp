// Build plates at print time: the plate type a printer needs a slice of its own
// for, and the plate a job printed on.
#include "internal/server/changers/changers.h"
#include "internal/server/eventlog.h"
#include "internal/server/server.h"
#include "internal/store/printersarea.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace changers {

// An unnamed plate is told by its type alone. Name "Blue one", type "Cool Plate" and side "smooth"
// give "Blue one (Cool Plate), smooth up".
std::string plateOnWords(const v1::BuildPlateOn& b) {
  std::string out = b.name().empty() ? b.type() : b.name() + " (" + b.type() + ")";
  if (!b.side_name().empty()) out += ", " + b.side_name() + " up";
  return out;
}

// Empty means the given slice will do: the bed fixes a plate type, the printer shows none, or the
// two types agree. A "Cool Plate" slice on a printer with "Textured PEI Plate" gives the latter.
std::string plateTypeFor(const v1::Bed& bed, const v1::Slice& slice, const v1::Printer& p) {
  if (!bed.settings().plate_type().empty()) return {};
  if (!p.has_build_plate() || p.build_plate().type().empty()) return {};
  if (p.build_plate().type() == slice.settings().plate_type()) return {};
  return p.build_plate().type();
}

}  // namespace changers

// Holds for a bed that leaves its plate type open: one printer in reach with the slice's type is
// enough.
bool Changers::onBuildPlate(const v1::Bed& bed, const v1::Slice& slice) {
  if (!bed.settings().plate_type().empty() || slice.settings().plate_type().empty()) return false;
  for (const auto& p : inReach(bed.target(), slice.settings().model())) {
    if (p.has_build_plate() && p.build_plate().type() == slice.settings().plate_type()) return true;
  }
  return false;
}

// A failed write is logged, not returned, and leaves no event.
void Changers::recordBuildPlate(const base::Context& ctx, std::string_view jobID, const v1::Printer& p) {
  if (!p.has_build_plate()) return;
  if (auto st = u_.plates.SetJobBuildPlate(ctx, jobID, p.build_plate()); !st) {
    u_.log.warn("record build plate", "job", jobID, "printer", p.name(), "error", st.error());
    return;
  }
  u_.eventLog.add(ctx, p.id(), "buildplate", "printing on " + changers::plateOnWords(p.build_plate()), "", jobID);
}

}  // namespace tarvo::server
