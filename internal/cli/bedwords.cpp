// The short words by which every command shows a bed: its line, its head, where it
// may print and its slice word.
#include <algorithm>

#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

// Named printers win over the rest of the target: any() and model() are read only while
// printer_ids is empty. Each id is looked up on its own, and the names keep the target's order.
std::string where(Client& c, const base::Context& ctx, const v1::Target& t) {
  if (t.printer_ids().empty()) return t.any() ? "any printer" : "any " + t.model();
  std::vector<std::string> names;
  for (const auto& id : t.printer_ids()) {
    // Only words: a printer that is gone shows its short id.
    auto p = printerByID(c, ctx, id);
    names.push_back(p ? p->name() : shortId(id));
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

// Gathers seconds and grams from the bed's own summary and from each ready variant that has one,
// then gives the span of both. Time and weight are spanned apart, so the shortest print need not
// be the lightest.
std::string estimate(const v1::Bed& bed) {
  std::vector<std::pair<int64_t, double>> all;
  if (bed.has_summary()) all.emplace_back(bed.summary().estimate_seconds(), bed.summary().grams());
  for (const auto& v : bed.variants()) {
    if (v.slice_state() == v1::SLICE_STATE_READY && v.has_summary()) {
      all.emplace_back(v.summary().estimate_seconds(), v.summary().grams());
    }
  }
  if (all.empty()) return "";
  auto [shortest, longest] = std::minmax_element(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
  auto [lightest, heaviest] =
      std::minmax_element(all.begin(), all.end(), [](auto& a, auto& b) { return a.second < b.second; });
  std::string time = minutes(longest->first);
  // Compared as numbers and again as shown, so two times that read the same print once, not as "X
  // to X".
  if (shortest->first != longest->first && minutes(shortest->first) != time) {
    time = minutes(shortest->first) + " to " + time;
  }
  // Rounded to whole grams before they are compared: 12.2 and 12.4 give "12 g", 12.2 and 12.6 give
  // "12 to 13 g".
  std::string heavy = fmt::format("{:.0f}", heaviest->second);
  std::string light = fmt::format("{:.0f}", lightest->second);
  std::string weight = light != heavy ? fmt::format("{} to {} g", light, heavy) : heavy + " g";
  return time + ", " + weight;
}

std::string sliceWord(const v1::Bed& bed) {
  if (bed.items().empty()) return "empty";
  // A stale bed reads as slicing whatever its slice state, so an earlier failure is not shown for
  // it.
  if (bed.stale() || bed.slice_state() == v1::SLICE_STATE_PENDING || bed.slice_state() == v1::SLICE_STATE_SLICING) {
    return "slicing";
  }
  if (bed.slice_state() == v1::SLICE_STATE_FAILED) return "slice failed: " + bed.slice_error();
  return bed.has_summary() ? estimate(bed) : "";
}

std::string bedLine(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  std::string tags;
  if (!bed.tags().empty()) tags = fmt::format("  [{}]", fmt::join(bed.tags(), ", "));
  // fill is a share of one: 0.07 shows as "  7% full", kept three wide so the columns after it
  // line up.
  return fmt::format("{}  {}  {} {} {:3.0f}% full  {}{}", shortId(bed.id()), cell(bed.title(), 44),
                     pad(standingWord(c, ctx, bed), 8), pad(where(c, ctx, bed.target()), 12), bed.fill() * 100,
                     sliceWord(bed), tags);
}

std::string bedHead(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  return fmt::format("{}  ({})  {}, for {}, {:.0f}% full", bed.title(), bed.id(), standingWord(c, ctx, bed),
                     where(c, ctx, bed.target()), bed.fill() * 100);
}

}  // namespace tarvo::cli
