// Tests only: the outside protobuf implementation's canonical JSON of answers the
// shell client got (testdata/tojson.mjs, protobuf-es), to hold --json to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/testkit/testkit.h"

namespace tarvo::testkit {

// {message type, binary} in, the JSON texts (two blanks of indent) out, in order.
inline std::vector<std::string> peerJson(const std::filesystem::path& dir,
                                         const std::vector<std::pair<std::string, std::string>>& answers) {
  using json = nlohmann::json;
  std::string in;
  for (const auto& [type, binary] : answers) in += json{{"type", type}, {"binary", base::base64Encode(binary)}}.dump() + "\n";
  writeFile(dir / "peer.in", in);
  auto r = runProcess({"/usr/bin/env", "node", std::string(TARVO_SOURCE_DIR) + "/cmd/tarvo/testdata/tojson.mjs",
                       peersDir(), descriptorSet(), (dir / "peer.in").string(), (dir / "peer.out").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::ifstream f(dir / "peer.out");
  for (std::string line; std::getline(f, line);) {
    json j = json::parse(line);
    EXPECT_FALSE(j.contains("error")) << j;
    out.push_back(j.value("json", ""));
  }
  return out;
}

}  // namespace tarvo::testkit
