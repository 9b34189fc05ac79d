// Walking a fan-out folder: only two-character subfolders and, inside them, blob
// names that begin with those two characters count as stored files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/blob/local.h"

namespace tarvo::blob {

using WalkStep = std::function<base::Status(const std::filesystem::path& file, const std::string& name, int64_t size)>;

// Calls step for each stored file under root (a missing root holds none). The
// cancellation is checked before each file; a subfolder that cannot be read ends
// the walk with that failure. A step's failure does not stop it: the first one is
// returned at the end.
base::Status walkFanOut(const base::Context& ctx, const std::filesystem::path& root, const WalkStep& step);

// The stored files under root and their bytes; what cannot be read is skipped.
Usage countFolder(const std::filesystem::path& root);

// Removes ".put-" leftovers older than an hour and empty fan-out subfolders; without
// keep, also the folder itself when only its marker is left. Failures are ignored.
void cleanFolder(const std::filesystem::path& root, bool keep);

}  // namespace tarvo::blob
