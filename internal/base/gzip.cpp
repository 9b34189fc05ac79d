/*
 * Compresses and decompresses whole strings in memory through zlib's stream interface. gzip sizes
 * its output beforehand and finishes in one call, while gunzip cannot know the size and so works
 * through a fixed buffer, checking the limit before it keeps a chunk. Both release the zlib state
 * on their way out once it has been set up.
 */
#include "internal/base/gzip.h"
#include "internal/base/codes.h"

#include <zlib.h>

#include <new>

namespace tarvo::base {

std::string gzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With an output of deflateBound's size one Z_FINISH always ends the stream.
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::bad_alloc();
  return out;
}

// With a limit of 1 MiB, 64 full buffers of 16384 bytes fit exactly; one byte more in the next is
// refused before it is appended.
Result<std::string> gunzip(std::string_view data, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail(Error(Code::Internal, "gzip: cannot start"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      Error e = invalid(fmt::format("decompress gzip: {}", z.msg ? z.msg : "bad data"));
      inflateEnd(&z);
      return fail(std::move(e));
    }
    size_t got = sizeof buf - z.avail_out;
    // out never grows past limit, so the subtraction cannot wrap below zero, as adding got to a
    // huge limit could. Output of exactly limit bytes passes.
    if (got > limit - out.size()) {
      size_t seen = out.size() + got;
      inflateEnd(&z);
      return fail(Error::typed(GunzipTooLarge{seen, limit},
                               fmt::format("decompress gzip: more than {} bytes", limit))
                      .withCode(Code::ResourceExhausted));
    }
    out.append(buf, got);
    // No output and no input left before the end of the stream means the data was cut short;
    // another round could make no progress.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return fail(invalid("decompress gzip: unexpected EOF"));
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace tarvo::base
