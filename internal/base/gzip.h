// gzip (RFC 1952) in memory, with a bound on what decompression may produce.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarvo::base {

// data compressed at zlib's default level. Throws std::bad_alloc like any allocation.
std::string gzip(std::string_view data);

// The error of gunzip when the output passes its limit; as<GunzipTooLarge>(err) finds it.
struct GunzipTooLarge {
  size_t seen;   // bytes produced when the limit was passed (more than limit)
  size_t limit;
};

// data decompressed (one gzip member). Damaged or truncated data fails with a
// "decompress gzip: ..." error coded InvalidArgument; output beyond limit bytes fails with
// GunzipTooLarge before more is produced, so a small bomb costs at most limit bytes.
Result<std::string> gunzip(std::string_view data, size_t limit);

}  // namespace tarvo::base
