// The shell client: one command per process, against a server's RPC services.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::cli {

// The usage text printed by "tarvo help" (the program's entry adds the line
// pointing to "tarvo admin" when it prints it for no arguments).
std::string usage();

// Runs one shell command; words are the command line after the program's name.
base::Status run(const std::string& version, const std::vector<std::string>& words, std::FILE* out);

// Text as a terminal may show it, whoever wrote it: every control character escaped
// visibly, so that a name cannot move the cursor, colour the screen or set the
// window's title. Tab, line feed and carriage return read "\t", "\n" and "\r"; the
// other characters below U+0020 and DEL read "\x1b"; U+0080 to U+009F read "\u009b",
// and so do the bidirectional controls U+202A to U+202E and U+2066 to U+2069, so
// that a name cannot show its end first; a byte that is no UTF-8 reads "\xff".
// Everything else is kept as it is.
std::string visible(std::string_view text);

// Serves the browser extension's native messages from standard input until it ends.
base::Status nativeHost(const std::string& version, const std::string& origin, std::FILE* out);

}  // namespace tarvo::cli
