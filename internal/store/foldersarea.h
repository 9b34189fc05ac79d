// Bed folders and the tags of beds and library entries.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
class Folder;
}  // namespace tarvo::v1

namespace tarvo::store {

struct BedSpot;
struct TagUse;

class FoldersArea : protected virtual Core {
 public:
  // Tags.
  base::Result<std::map<std::string, std::vector<std::string>>> ChangeTags(const base::Context& ctx,
                                                                          const std::vector<std::string>& bedIDs,
                                                                          const std::vector<std::string>& entryIDs,
                                                                          const std::vector<std::string>& add,
                                                                          const std::vector<std::string>& remove);
  // Every tag, and every who-added name, with their counts.
  base::Result<std::pair<std::vector<TagUse>, std::vector<TagUse>>> Tags(const base::Context& ctx);

  // Bed folders.
  base::Result<std::vector<v1::Folder>> Folders(const base::Context& ctx);
  base::Result<v1::Folder> Folder(const base::Context& ctx, std::string_view id);
  base::Result<v1::Folder> CreateFolder(const base::Context& ctx, std::string_view name, std::string_view parent);
  base::Result<v1::Folder> RenameFolder(const base::Context& ctx, std::string_view id, std::string_view name);
  base::Result<std::vector<std::string>> MoveToFolder(const base::Context& ctx, std::string_view target,
                                                      const std::vector<std::string>& bedIDs,
                                                      const std::vector<std::string>& folderIDs);
  base::Status DeleteFolder(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<BedSpot>> BedSpots(const base::Context& ctx);
};

}  // namespace tarvo::store
