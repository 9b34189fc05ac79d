// Files: atomic writes, whole-file reads and folder creation, with errors worded as
// Go's ("open /x/y: no such file or directory").
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvo::base {

// Causes for is(): a missing file, and one that exists already.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"

// Writes bytes so that path never shows a part of them: a temporary file in the same
// folder is written, synced and given exactly mode (whatever the umask), then renamed
// over path, and the folder is synced. On failure the temporary file is removed and
// path is left as it was.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

Result<std::string> readFile(const std::filesystem::path& path);

// Creates path and any missing parents with mode (less the umask); fine when it
// is a folder already.
Status mkdirAll(const std::filesystem::path& path, mode_t mode);

// Go's wording of an errno ("no such file or directory").
std::string errnoText(int err);
// "op path: text"; ENOENT and EEXIST carry ErrNotExist and ErrExist as causes.
Error pathError(std::string_view op, const std::filesystem::path& path, int err);

}  // namespace tarvo::base
