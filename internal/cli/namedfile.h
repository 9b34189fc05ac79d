// Files a person names on the command line, read by the shell itself.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace tarvo::cli {

// A file the person named, read whole when it is at most max bytes: a pipe, a device
// or a folder is said as what it is before it is opened (a pipe would wait for a writer).
base::Result<std::string> namedFile(const std::string& path, size_t max);

}  // namespace tarvo::cli
