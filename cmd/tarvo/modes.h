// The run modes that live in their own files of cmd/tarvo.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::cmd {

using Args = std::vector<std::string>;

// tarvo token mint|list|revoke ... -data DIR
base::Status tokenMode(const Args& args);

}  // namespace tarvo::cmd
