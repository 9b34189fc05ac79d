/*
 * Checks gzip and gunzip against each other: a round trip, the limit at its exact edge, a highly
 * compressible input and damaged input. Failures are told apart by code, and for the limit also by
 * the typed error inside.
 */
#include "internal/base/gzip.h"

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

TEST(Gzip, RoundTripAndLimit) {
  std::string text;
  // The lines come to 98,890 bytes, so gunzip needs several rounds of its 16384-byte buffer.
  for (int i = 0; i < 10000; i++) text += fmt::format("line {}\n", i);
  std::string packed = gzip(text);
  ASSERT_EQ(packed.substr(0, 2), "\x1f\x8b");
  auto back = gunzip(packed, text.size());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, text);
  // Empty data still packs to a header and trailer, and a limit of 0 admits it because nothing is
  // produced.
  auto empty = gunzip(gzip(""), 0);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "");

  // One byte over: refused, and the error tells how far it got.
  auto over = gunzip(packed, text.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Code::ResourceExhausted);
  const auto* big = as<GunzipTooLarge>(over.error());
  ASSERT_NE(big, nullptr);
  EXPECT_GT(big->seen, text.size() - 1);
  EXPECT_EQ(big->limit, text.size() - 1);
}

TEST(Gzip, BombStopsAtTheLimit) {
  // 64 MiB of zeros packs into about 64 KiB; a 1 MiB limit must stop it early.
  std::string bomb = gzip(std::string(64 << 20, '\0'));
  auto r = gunzip(bomb, 1 << 20);
  ASSERT_FALSE(r);
  const auto* big = as<GunzipTooLarge>(r.error());
  ASSERT_NE(big, nullptr);
  // The limit is checked after a buffer is filled, so seen may pass it by at most one buffer of
  // 16384 bytes.
  EXPECT_LE(big->seen, size_t(1 << 20) + 16384);
}

TEST(Gzip, DamagedData) {
  // The gzip header here is 10 bytes, so byte 12 lies in the compressed data. The trailer is 8
  // bytes, so cutting 6 leaves the compressed data whole but its checksum incomplete, which must
  // still fail.
  std::string packed = gzip("some text that is long enough to compress, some text that is long enough");
  std::string flipped = packed;
  flipped[12] = static_cast<char>(flipped[12] ^ 0x55);
  const std::pair<const char*, std::string> cases[] = {
      {"not gzip", "plain text"},
      {"truncated", packed.substr(0, packed.size() - 6)},
      {"empty", ""},
      {"flipped", flipped},
  };
  for (const auto& [name, data] : cases) {
    auto r = gunzip(data, 1 << 20);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().text().starts_with("decompress gzip: ")) << name << ": " << r.error().text();
    EXPECT_EQ(r.error().code(), Code::InvalidArgument) << name;
  }
}

}  // namespace
}  // namespace tarvo::base
