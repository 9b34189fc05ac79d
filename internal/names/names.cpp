#include "internal/names/names.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>

namespace tarvo::names {
namespace {

constexpr std::array<std::string_view, 10> kExtensions = {
    ".gcode.3mf", ".3mf", ".stl", ".step", ".stp", ".obj", ".amf", ".gltf", ".glb", ".fbx",
};

bool isSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// One code point at s[i]; a byte that does not decode counts as one character.
std::pair<int32_t, size_t> decode(std::string_view s, size_t i) {
  int32_t r = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &r);
  if (n <= 0) return {0xFFFD, 1};
  return {r, static_cast<size_t>(n)};
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = decode(s, b);
    if (!isSpace(r)) break;
    b += n;
  }
  s.remove_prefix(b);
  // Walk forward to find where the trailing white space starts.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decode(s, i);
    i += n;
    if (!isSpace(r)) end = i;
  }
  return s.substr(0, end);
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
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto ext : kExtensions) {
    if (lower.size() >= ext.size() && std::string_view(lower).substr(lower.size() - ext.size()) == ext) {
      return std::string(name.substr(0, name.size() - ext.size()));
    }
  }
  return std::string(name);
}

std::string Short(std::string_view name) {
  std::string bare = Bare(name);
  std::string_view s = trimSpace(bare);
  size_t at = findSeparator(s);
  if (at != std::string_view::npos && at > 0) s = s.substr(0, at);
  // Count characters, remembering where the 47th ends.
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < s.size();) {
    i += decode(s, i).second;
    count++;
    if (count == 47) cut = i;
  }
  if (count <= 48) return std::string(s);
  std::string_view head = s.substr(0, cut);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + "\u2026";
}

}  // namespace tarvo::names
