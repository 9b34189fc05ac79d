// Natural order of names: runs of digits compare as numbers, letters without case.
#pragma once

#include <string_view>

namespace tarvo::natural {

// -1, 0 or 1 as a sorts before, with or after b.
int Compare(std::string_view a, std::string_view b);

}  // namespace tarvo::natural
