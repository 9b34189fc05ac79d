// Zips written byte by byte for tests: every header field as the test wants it,
// sizes that lie included, and members that inflate far past what they declare
// without the test holding the inflated bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::zipview::handmade {

struct File {
  std::string name = {};
  std::string bytes = {};              // the content, unless zeros is set
  uint64_t zeros = 0;                // that many zero bytes instead, deflated as they are made
  std::optional<uint32_t> declared = {};  // the size the headers claim; the true size when absent
  uint32_t unixMode = 0100644;       // 0 writes no mode
  uint16_t flags = 0;                // bit 0: encrypted
};

inline void put16(std::string& b, uint32_t v) {
  b.push_back(char(v & 0xff));
  b.push_back(char((v >> 8) & 0xff));
}
inline void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// Raw deflate of the file's content, its CRC and true size.
inline std::string deflated(const File& f, uint32_t& crc, uint64_t& size) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out, in;
  crc = uint32_t(crc32(0, nullptr, 0));
  size = 0;
  std::string buf(1 << 16, '\0');
  auto feed = [&](const std::string& chunk, bool last) {
    z.next_in = (Bytef*)chunk.data();
    z.avail_in = uInt(chunk.size());
    crc = uint32_t(crc32(crc, (const Bytef*)chunk.data(), uInt(chunk.size())));
    size += chunk.size();
    do {
      z.next_out = (Bytef*)buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  if (f.zeros > 0) {
    std::string block(1 << 20, '\0');
    for (uint64_t left = f.zeros; left > 0;) {
      uint64_t n = std::min<uint64_t>(left, block.size());
      left -= n;
      feed(n == block.size() ? block : std::string(n, '\0'), left == 0);
    }
  } else {
    feed(f.bytes, true);
  }
  deflateEnd(&z);
  return out;
}

inline std::string zip(const std::vector<File>& files) {
  std::string out, central;
  for (const auto& f : files) {
    uint32_t crc = 0;
    uint64_t size = 0;
    std::string data = deflated(f, crc, size);
    uint32_t declared = f.declared ? *f.declared : uint32_t(size);
    uint32_t offset = uint32_t(out.size());
    auto header = [&](std::string& b, bool centralRecord) {
      if (centralRecord) {
        put32(b, 0x02014b50);
        put16(b, (3 << 8) | 20);  // made on Unix
      } else {
        put32(b, 0x04034b50);
      }
      put16(b, 20);
      put16(b, f.flags);
      put16(b, 8);
      put16(b, 0);
      put16(b, 0x21);
      put32(b, crc);
      put32(b, uint32_t(data.size()));
      put32(b, declared);
      put16(b, uint16_t(f.name.size()));
      put16(b, 0);
      if (centralRecord) {
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put32(b, f.unixMode << 16);
        put32(b, offset);
      }
      b += f.name;
    };
    header(out, false);
    out += data;
    header(central, true);
  }
  uint32_t cdAt = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint16_t(files.size()));
  put16(out, uint16_t(files.size()));
  put32(out, uint32_t(central.size()));
  put32(out, cdAt);
  put16(out, 0);
  return out;
}

}  // namespace tarvo::zipview::handmade
