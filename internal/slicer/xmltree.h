// Small XML files that come back from Bambu Studio (slice information, object settings),
// read into plain records. Bounded: a document may hold at most maxNodes elements nested
// at most maxDepth deep.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::slicer {

inline constexpr int maxDepth = 64;
inline constexpr size_t maxNodes = 1'000'000;

struct Node {
  std::string name;  // as written, prefix and all
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Node> children;

  // The attribute's value, or empty.
  std::string_view attr(std::string_view key) const;
  bool has(std::string_view key) const;
};

// The root element; the error is the parser's text ("syntax error at line 1").
base::Result<Node> parseXml(std::string_view text);

}  // namespace tarvo::slicer
