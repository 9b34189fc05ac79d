/*
 * Checks Zip and declaredMembers on archives that handmade::zip builds in memory. Some tests set
 * header fields that disagree with the content, others patch or splice the finished bytes. Each
 * archive string stays alive beside its Zip, which reads from it without a copy.
 */
#include "internal/zipview/zipview.h"

#include <gtest/gtest.h>

#include "internal/zipview/handmade.h"

namespace tarvo::zipview {
namespace {

using handmade::File;

TEST(Zipview, ListsMembersWithTheirKindsAndDeclaredSizes) {
  auto bytes = handmade::zip({
      {.name = "parts/lid.stl", .bytes = "solid lid\nendsolid lid\n"},
      {.name = "parts/", .bytes = "", .unixMode = 040755},
      {.name = "link.stl", .bytes = "lid.stl", .unixMode = 0120777},
      {.name = "secret.stl", .bytes = "x", .flags = 1},
      {.name = "plain.stl", .bytes = "y", .unixMode = 0},
  });
  auto z = Zip::open(bytes);
  ASSERT_TRUE(z) << z.error().text();
  const auto& m = z->members();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].name, "parts/lid.stl");
  // "solid lid" and "endsolid lid" with their line ends are 10 + 13 bytes.
  EXPECT_EQ(m[0].size, 23u);
  EXPECT_TRUE(m[0].regular);
  EXPECT_FALSE(m[1].regular);
  EXPECT_FALSE(m[2].regular);
  EXPECT_TRUE(m[3].encrypted);
  EXPECT_TRUE(m[4].regular);
  auto lid = z->readAll(0, 1024);
  ASSERT_TRUE(lid) << lid.error().text();
  EXPECT_EQ(*lid, "solid lid\nendsolid lid\n");
}

TEST(Zipview, AMemberThatInflatesPastItsLimitStopsThere) {
  // Declares 1 KiB, holds 64 MiB of zeros.
  auto bytes = handmade::zip({{.name = "bomb.stl", .zeros = 64u << 20, .declared = 1024}});
  auto z = Zip::open(bytes);
  ASSERT_TRUE(z) << z.error().text();
  EXPECT_EQ(z->members()[0].size, 1024u);
  uint64_t seen = 0;
  // The limit lies above the declared 1024, so only counting the bytes that really come out can
  // stop this read.
  auto st = z->read(0, 1025, [&](std::string_view b) {
    seen += b.size();
    return base::ok();
  });
  ASSERT_FALSE(st);
  ASSERT_TRUE(base::as<TooLarge>(st.error()));
  EXPECT_LE(seen, 1025u);
}

TEST(Zipview, RefusesWhatIsNotAZipAndZipsListingTooManyMembers) {
  EXPECT_FALSE(Zip::open("this is not a zip"));
  EXPECT_FALSE(Zip::open(""));
  // An end record claiming 200,000 members is refused before the zip library reads on.
  auto bytes = handmade::zip({{.name = "a.stl", .bytes = "a"}});
  size_t end = bytes.size() - 22;
  // Bytes 8 and 9 hold the count for this disk, 10 and 11 the total, low byte first. 200000 is
  // 0x30d40, of which 16 bits keep only 0x0d40.
  bytes[end + 8] = bytes[end + 10] = char(0x40);
  bytes[end + 9] = bytes[end + 11] = char(0x0d);  // 0x0d40 = 3392
  auto n = declaredMembers(bytes);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3392u);
  std::string big = handmade::zip({{.name = "a.stl", .bytes = "a"}});
  std::string zip64;
  // A zip64 end record and locator whose count is 200,000.
  size_t cdEnd = big.size() - 22;
  std::string rec;
  handmade::put32(rec, 0x06064b50);
  // With the signature these seven words fill 32 bytes, which puts the count at offset 32, where
  // declaredMembers reads it.
  for (int i = 0; i < 7; ++i) handmade::put32(rec, 0);
  handmade::put32(rec, 200000);
  handmade::put32(rec, 0);
  for (int i = 0; i < 4; ++i) handmade::put32(rec, 0);
  std::string loc;
  handmade::put32(loc, 0x07064b50);
  handmade::put32(loc, 0);
  // The zip64 record is spliced in at cdEnd, so that is the offset its locator gives.
  handmade::put32(loc, uint32_t(cdEnd));
  handmade::put32(loc, 0);
  handmade::put32(loc, 1);
  // The locator must end exactly where the end record begins, because it is looked for 20 bytes
  // before it. The old end record still says 1, so the refusal shows that the zip64 count wins.
  zip64 = big.substr(0, cdEnd) + rec + loc + big.substr(cdEnd);
  auto z = Zip::open(zip64);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "it lists 200000 files, more than 100000");
}

}  // namespace
}  // namespace tarvo::zipview
