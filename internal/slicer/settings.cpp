/*
 * Turns the slice settings of a request into preset keys. applySettings goes from the general to
 * the specific, supports, infill, walls and brim first and the overrides last, because a later Set
 * replaces an earlier one. supportKindOf then reads the finished process preset for objects that
 * make no choice of their own.
 */
#include "internal/slicer/settings.h"

#include <fmt/format.h>

namespace tarvo::slicer {

void applySupportSettings(Preset& p, v1::Supports s) {
  switch (s) {
    case v1::SUPPORTS_OFF:
      p.Set("enable_support", "0");
      return;
    case v1::SUPPORTS_NORMAL:
      p.Set("enable_support", "1");
      p.Set("support_type", "normal(auto)");
      return;
    case v1::SUPPORTS_TREE:
      p.Set("enable_support", "1");
      p.Set("support_type", "tree(auto)");
      return;
    default:
      return;
  }
}

void applySettings(Preset& process, const v1::SliceSettings& s) {
  applySupportSettings(process, s.supports());
  if (s.infill_percent() > 0) process.Set("sparse_infill_density", fmt::format("{}%", s.infill_percent()));
  // Solid infill gets the zig-zag pattern unless the overrides name one.
  if (s.infill_percent() >= 100) {
    auto it = s.overrides().find("sparse_infill_pattern");
    if (it == s.overrides().end() || it->second.empty()) process.Set("sparse_infill_pattern", "zig-zag");
  }
  if (s.walls() > 0) process.Set("wall_loops", fmt::format("{}", s.walls()));
  // Presence matters here: an unset brim keeps the preset's, while a brim set to false turns it
  // off.
  if (s.has_brim()) process.Set("brim_type", s.brim() ? "outer_only" : "no_brim");
  // The wire's map has no order; overrides go in byte order of their keys.
  std::map<std::string, std::string, std::less<>> sorted(s.overrides().begin(), s.overrides().end());
  for (const auto& [k, v] : sorted) process.Set(k, v);
}

SupportKind supportKindOf(v1::Supports s, const Preset& process) {
  switch (s) {
    case v1::SUPPORTS_TREE:
      return {true, true};
    case v1::SUPPORTS_NORMAL:
      return {false, true};
    case v1::SUPPORTS_UNSPECIFIED:
      return {process.Get("support_type").starts_with("tree"), process.Get("enable_support") == "1"};
    default:
      return {false, false};
  }
}

}  // namespace tarvo::slicer
