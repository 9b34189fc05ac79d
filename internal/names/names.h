// A part's file name without its extension, and its short title.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::names {

// The name without the extension of the format it ends with (case ignored).
std::string Bare(std::string_view name);

// A short title of at most 48 characters: the bare name up to the first
// " - ", " – ", " — " or ": ", cut with "…" when still too long.
std::string Short(std::string_view name);

}  // namespace tarvo::names
