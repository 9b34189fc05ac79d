// Row ids and the short uids engraved on printed copies.
#pragma once

#include <string>

namespace tarvo::uid {

// A new row id: 12 lower-case hexadecimal characters from 6 random bytes.
std::string ID();

// A new copy uid: 6 characters of [0-9a-z], at least one a letter. It may be
// taken already; callers that need a free one check and draw again.
std::string New();

}  // namespace tarvo::uid
