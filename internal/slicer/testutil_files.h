// Small archives for the readers' tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/slicer/archive.h"

namespace tarvo::slicer::testing {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Packs the entries deflated (method 8) in the given order. Failures are reported to the running
// test, and a failed close gives an empty string so that the test can go on.
inline std::string zipOf(const Entries& entries) {
  ArchiveWriter w;
  for (const auto& [name, bytes] : entries) {
    auto st = w.put(name, bytes, 8);
    EXPECT_TRUE(st) << st.error().text();
  }
  auto out = w.close();
  EXPECT_TRUE(out) << out.error().text();
  return out ? *out : std::string();
}

// The body is inserted as it is, so it must already be valid XML.
inline std::string sliceInfo(const std::string& plateBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <plate>\n" + plateBody + "  </plate>\n</config>\n";
}

}  // namespace tarvo::slicer::testing
