// The demo's seed folder read into parts on the server; apart from demo.h, which
// stays free of the generated header.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/demo/demo.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::demo {

// The seed folder's parts, stored on the server, by job (the first folder level).
struct Jobs {
  std::map<std::string, std::vector<v1::NewPart>> parts;
  std::vector<std::string> names;  // case-blind order
};
base::Result<Jobs> readJobs(const base::Context& ctx, API& api, const std::filesystem::path& folder);

}  // namespace tarvo::demo
