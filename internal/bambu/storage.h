// The printer's storage over FTPS (implicit TLS, port 990): uploads, fetches,
// project settings and timelapse videos. Each call has its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::bambu {

// Where a printer's storage is and how to log in.
struct PrinterAccess {
  std::string host;
  std::string serial;
  std::string accessCode;  // a secret: never logged
  int port = 990;
};

struct File {
  std::string name;
  int64_t size = 0;
};

// Fills buf with up to cap bytes; 0 at the end.
using ByteSource = std::function<size_t(char* buf, size_t cap)>;
// Takes the next bytes; false stops the copy with an error.
using ByteSink = std::function<bool(std::string_view bytes)>;

ByteSource sourceOf(std::string_view bytes);

base::Status upload(const base::Context& ctx, const PrinterAccess& p, std::string_view name, ByteSource src);
// The first of paths that can be read (at most its first 512 MiB).
base::Result<std::string> fetch(const PrinterAccess& p, const std::vector<std::string>& paths);
// The settings of the project the printer printed under that subtask name.
base::Result<std::map<std::string, std::string>> projectSettings(const PrinterAccess& p, std::string_view subtask);
// The paths projectSettings tries, in order.
std::vector<std::string> projectPaths(std::string_view subtask);
base::Result<std::map<std::string, std::string>> settingsOf3MF(std::string_view bytes);
base::Result<std::vector<File>> timelapses(const PrinterAccess& p);
base::Status fetchTimelapse(const base::Context& ctx, const PrinterAccess& p, std::string_view name, ByteSink sink);
std::string timelapsePath(std::string_view name);

// Why a name from outside cannot be a file name in the printer's storage, or "".
std::string badFileName(std::string_view name);

}  // namespace tarvo::bambu
