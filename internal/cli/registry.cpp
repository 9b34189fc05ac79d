// The words for what the part registry said of a part, and the lines cut under a
// copy's uid, as the item listings and the engraving places show them.
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/slicer/marks.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

std::string registryWords(const v1::PartRegistration* r) {
  if (!r) return "the part registry has not been asked";
  switch (r->state()) {
    case v1::REGISTRY_STATE_UNKNOWN:
      return "not in the part registry";
    case v1::REGISTRY_STATE_CHANGED:
      return r->name() + ": this state is no registered version; the newest is " + r->newest_mark();
    case v1::REGISTRY_STATE_KNOWN: {
      std::string out(base::trim(r->version_mark() + " " + r->code_mark()));
      if (!r->variant().empty()) out += " (" + r->variant() + ")";
      if (r->behind()) out += ", " + r->newest_mark() + " is newer";
      return out;
    }
    default:
      return "the part registry has not been asked";
  }
}

std::string stackedText(const v1::BedItem& item) {
  std::vector<std::string> lines;
  auto cut = slicer::LinesOf(&item);
  for (const auto* l : {&cut.Version, &cut.Code}) {
    if (*l && (*l)->mode() == v1::PART_MARK_MODE_UNSPECIFIED) lines.push_back((*l)->text());
  }
  if (!item.engrave_text().empty()) lines.push_back(item.engrave_text());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tarvo::cli

namespace tarvo::cli {

base::Status registryCmd(Client&, const base::Context&, const Args&) {
  return base::fail("tarvo registry is not in this build of tarvo yet: run tarvo version and update");
}

}  // namespace tarvo::cli
