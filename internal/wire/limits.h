// Bounds a server and its clients both hold to, so that a client refuses what the
// server would refuse before sending it.
#pragma once

#include <cstdint>

namespace tarvo::wire {

// The most bytes one upload to the byte route (PUT /blobs/) may hold.
inline constexpr int64_t kUploadLimit = int64_t{2} << 30;

}  // namespace tarvo::wire
