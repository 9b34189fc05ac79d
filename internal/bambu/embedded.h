// Files built into the program at build time ("hms/general.json" ...).
#pragma once

#include <string_view>

namespace tarvo::bambu {

// The file's bytes; empty when there is no such file.
std::string_view embeddedFile(std::string_view name);

}  // namespace tarvo::bambu
