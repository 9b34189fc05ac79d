#include "internal/server/storage.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/server/server.h"

namespace tarvo::server {

void Storage::clearUploads() {
  if (!ownUploads_) return;  // the system's temporary folder is shared with others
  namespace fs = std::filesystem;
  const fs::path& dir = s.config().Temp;
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
  if (ec && ec != std::errc::no_such_file_or_directory) {
    s.log().warn("uploads: could not read the folder", "path", dir.string(), "error", ec.message());
  }
  int removed = 0;
  for (const auto& p : left) {
    // remove_all takes a symlink itself away and does not look through it.
    std::error_code rm;
    fs::remove_all(p, rm);
    if (rm) {
      s.log().warn("uploads: could not remove a leftover", "path", p.string(), "error", rm.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0) s.log().info("uploads: removed what an earlier run left", "files", removed);
}

}  // namespace tarvo::server
