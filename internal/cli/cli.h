// The shell client: one command per process, against a server's RPC services.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::cli {

// The usage text printed by "tarvo help" (the program's entry adds the line
// pointing to "tarvo admin" when it prints it for no arguments).
std::string usage();

// Runs one shell command; words are the command line after the program's name.
base::Status run(const std::string& version, const std::vector<std::string>& words, std::FILE* out);

// Serves the browser extension's native messages from standard input until it ends.
base::Status nativeHost(const std::string& version, const std::string& origin, std::FILE* out);

}  // namespace tarvo::cli
