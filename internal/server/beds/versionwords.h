// The words of a version of a set of beds: a short phrase a person would use for
// the change from one state of the set to the next. Plain functions of the two
// states; they read nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::v1 {
class BedGroupState;
class BedItem;
class SliceSettings;
}  // namespace tarvo::v1

namespace tarvo::server {

// The words of a version; before is null for a set's first version.
std::string changeWords(const v1::BedGroupState* before, const v1::BedGroupState& now);

// The phrases about plates and parts, in order.
std::vector<std::string> partWords(const v1::BedGroupState& before, const v1::BedGroupState& now);
// The phrases about the beds' own fields and settings, in order.
std::vector<std::string> bedWords(const v1::BedGroupState& before, const v1::BedGroupState& now);
// A non-empty list of parts in words.
std::string objects(const std::vector<const v1::BedItem*>& items);
// One phrase per changed setting, in field order.
std::vector<std::string> settingWords(const v1::SliceSettings& before, const v1::SliceSettings& now,
                                      bool targetChanged);

}  // namespace tarvo::server
