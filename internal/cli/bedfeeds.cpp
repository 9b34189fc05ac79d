// The feeds block of a bed's full view: what each filament of its slice prints as, and
// the tray each printer would take it from.
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

namespace {

// Bambu's own word for a reel of filament, as its AMS texts write it.
constexpr std::string_view kReel = "spool";

std::string feedWord(Client& c, const base::Context& ctx, const v1::PlannedFilament& f) {
  std::string from;
  if (f.unused()) {
    from = "prints nothing with it (-1 in the AMS mapping)";
  } else if (f.tray() < 0) {
    from = "no tray";
  } else {
    std::string tray = f.tray() == 254 || f.tray() == 255 ? fmt::format("the external {}", kReel)
                                                          : fmt::format("slot {}", f.tray() + 1);
    from = fmt::format("from {}: {}", tray, f.holds());
  }
  return fmt::format("{}  {}  {}  {}  {}", f.number(), f.material(), f.preset(),
                     f.color().empty() ? "any color" : colorWord(c, ctx, f.color(), f.color_code()), from);
}

}  // namespace

void printFeeds(Client& c, const base::Context& ctx, const google::protobuf::RepeatedPtrField<v1::FeedPlan>& feeds) {
  c.line("  feeds     what each filament prints as, and the tray each printer would take it from");
  for (const auto& plan : feeds) {
    auto p = printerByID(c, ctx, plan.printer_id());
    const std::string name = p ? p->name() : shortId(plan.printer_id());
    bool first = true;
    for (const auto& f : plan.filaments()) {
      c.p("    {}  {}", pad(first ? name : "", 8), feedWord(c, ctx, f));
      first = false;
    }
    if (!plan.problem().empty()) c.p("    {}  {}", pad(first ? name : "", 8), plan.problem());
  }
}

}  // namespace tarvo::cli
