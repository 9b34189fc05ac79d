// Go's %q for the texts of our own errors.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::bambu {

std::string quoteGo(std::string_view s);

}  // namespace tarvo::bambu
