/*
 * Turns a file name into a title in fixed steps: the known extension is cut first, then the blanks
 * at both ends, then everything from the first separator on. Length is measured in decoded
 * characters, not bytes.
 */
#include "internal/names/names.h"

#include <array>
#include <cstdint>

#include "internal/base/text.h"
#include "internal/mesh/formats.h"

namespace tarvo::names {
namespace {

std::pair<int32_t, size_t> decode(std::string_view s, size_t i) {
  auto r = base::decodeRune(s.substr(i));
  return {static_cast<int32_t>(r.r), r.width};
}

// Where the first separator starts, or npos.
size_t findSeparator(std::string_view s) {
  static constexpr std::array<std::string_view, 4> seps = {" - ", " \u2013 ", " \u2014 ", ": "};
  for (size_t i = 0; i < s.size(); i++) {
    for (auto sep : seps) {
      if (s.substr(i, sep.size()) == sep) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string Bare(std::string_view name) {
  const mesh::Format* f = mesh::FormatOf(name);
  return std::string(f ? name.substr(0, name.size() - f->extension.size()) : name);
}

std::string Short(std::string_view name) {
  std::string bare = Bare(name);
  std::string_view s = base::trim(bare);
  size_t at = findSeparator(s);
  // A separator at the very start is ignored, because cutting there would leave an empty title: ":
  // arm" stays whole.
  if (at != std::string_view::npos && at > 0) s = s.substr(0, at);
  // Count characters, remembering where the 47th ends.
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < s.size();) {
    i += decode(s, i).second;
    count++;
    if (count == 47) cut = i;
  }
  // 48 characters pass whole, while 49 become the first 47 plus the ellipsis, so the result never
  // exceeds 48.
  if (count <= 48) return std::string(s);
  std::string_view head = s.substr(0, cut);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + "\u2026";
}

}  // namespace tarvo::names
