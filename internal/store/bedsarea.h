// Beds and their sets: beds, their items and copy uids, groups and their versions.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
class Bed;
class BedGroupState;
class BedVersion;
class Job;
}  // namespace tarvo::v1

namespace tarvo::store {

struct BedFilter;
struct GroupSave;
struct NewBed;
struct SaveVersions;
struct SavedGroups;
struct StaleBed;
struct UidHolder;

// Words for a new version of a group from the state before (nullptr: none) and now.
using VersionWords = std::function<std::string(const v1::BedGroupState* before, const v1::BedGroupState& now)>;

class BedsArea : protected virtual Core {
 public:
  // Copy uids.
  base::Result<std::vector<UidHolder>> UidHolders(const base::Context& ctx, std::string_view uid,
                                                  std::string_view itemID);
  base::Result<bool> RenewUids(const base::Context& ctx, std::string_view bedID, const std::vector<std::string>& uids);
  base::Result<bool> SetUids(const base::Context& ctx, std::string_view bedID,
                             const std::map<std::string, std::string>& uids);
  base::Result<int> ReserveMissingUids(const base::Context& ctx);

  // Beds and their items.
  base::Result<std::string> CreateBed(const base::Context& ctx, const NewBed& nb);
  base::Status DeleteBed(const base::Context& ctx, std::string_view id);
  base::Status MarkBedStale(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<StaleBed>> StaleBeds(const base::Context& ctx, int64_t before);
  base::Status SetBedSlice(const base::Context& ctx, std::string_view id, std::string_view sliceID, int64_t at);

  // Reading beds.
  base::Result<std::vector<v1::Bed>> Beds(const base::Context& ctx, const BedFilter& f);
  base::Result<v1::Bed> Bed(const base::Context& ctx, std::string_view id);
  // The titles of the live beds among ids, by id, as a bed read whole has them;
  // only the names they are made of are read.
  base::Result<std::map<std::string, std::string, std::less<>>> BedTitles(const base::Context& ctx,
                                                                          const std::vector<std::string>& ids);
  // The live beds among ids as the queue judges them, in one statement a chunk:
  // their row, settings, target, slice id and title, and their items by name
  // alone; no tags, slice summary, print state or version. Once each for ids
  // given once each.
  base::Result<std::vector<v1::Bed>> BedsToJudge(const base::Context& ctx, const std::vector<std::string>& ids);
  // The ids of the live beds whose id starts with prefix, newest first as beds
  // are listed; only ids are read.
  base::Result<std::vector<std::string>> BedIDsStarting(const base::Context& ctx, std::string_view prefix);
  base::Result<std::string> CopyBed(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<v1::Job>> JobsForBed(const base::Context& ctx, std::string_view id);

  // Bed versions.
  base::Result<std::optional<v1::BedVersion>> RecordVersion(const base::Context& ctx, std::string_view group,
                                                            std::string_view by, int32_t restored,
                                                            const VersionWords& words);
  // Newest first, and the current version number.
  base::Result<std::pair<std::vector<v1::BedVersion>, int32_t>> BedVersions(const base::Context& ctx,
                                                                            std::string_view group);
  base::Result<v1::BedGroupState> VersionState(const base::Context& ctx, std::string_view group, int32_t number);
  base::Result<std::pair<v1::BedGroupState, int32_t>> GroupState(const base::Context& ctx, std::string_view group);
  base::Result<bool> ChangedSince(const base::Context& ctx, std::string_view group, std::string_view bedID,
                                  int32_t number);
  base::Result<std::string> GroupOf(const base::Context& ctx, std::string_view bedID);
  base::Result<std::vector<std::string>> Groups(const base::Context& ctx);
  base::Result<std::vector<std::string>> UnversionedGroups(const base::Context& ctx);

  // Saving groups of beds.
  base::Result<SavedGroups> SaveGroups(const base::Context& ctx, const std::vector<GroupSave>& saves,
                                       const SaveVersions* versions = nullptr);
  base::Result<std::vector<std::string>> RestoreGroup(const base::Context& ctx, std::string_view group,
                                                      const v1::BedGroupState& state,
                                                      const std::set<std::string>& keep);
};

}  // namespace tarvo::store
