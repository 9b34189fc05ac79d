/*
 * Checks the blob rows through the store's own calls: what a second PutBlob may change, which rows
 * NameBlob touches, which prefixes find anything, how totals add up by kind, and how a long list
 * of hashes is split. Each test stores its own rows through s and compares what comes back.
 * Setting now before a write fixes the time that write records.
 */
#include <gtest/gtest.h>

#include "internal/store/testutil.h"

namespace tarvo::store {
namespace {

using namespace testing;

class Blobs : public StoreTest {
 protected:
};

// Both writes pass 999 as CreatedAt, which must not come back: the stored time is the clock's at
// the first write, 1000.
TEST_F(Blobs, RecordingAgainKeepsTheFirstSizeAndANamedKind) {
  struct Case {
    std::string first, second, want;
  } cases[] = {
      {"other", "picture", "picture"},
      {"part", "picture", "part"},
      {"", "slice", "slice"},
      {"", "", "other"},
      {"timelapse", "other", "timelapse"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh hash for each case, so that no case meets a row left by the one before.
    std::string h = "h" + std::to_string(n++);
    now = 1000;
    ASSERT_TRUE(s->PutBlob(bg(), Blob{h, 10, "first/place", 999, c.first}));
    now = 2000;
    ASSERT_TRUE(s->PutBlob(bg(), Blob{h, 20, "second/place", 999, c.second}));
    auto b = s->GetBlob(bg(), h);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->Kind, c.want) << c.first << " then " << c.second;
    EXPECT_EQ(b->Size, 10);
    EXPECT_EQ(b->CreatedAt, 1000);
    EXPECT_EQ(b->Location, "second/place");
  }
  auto none = s->GetBlob(bg(), "nosuch");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::is(none.error(), ErrNotFound));
}

TEST_F(Blobs, NameBlobOnlyNamesAnOther) {
  ASSERT_TRUE(s->PutBlob(bg(), Blob{"a", 1, "l", 0, ""}));
  ASSERT_TRUE(s->PutBlob(bg(), Blob{"b", 1, "l", 0, "part"}));
  EXPECT_TRUE(s->NameBlob(bg(), "a", "picture"));
  EXPECT_TRUE(s->NameBlob(bg(), "b", "picture"));
  // A hash that is not stored is no error; the row count below shows that none was made for it
  // either.
  EXPECT_TRUE(s->NameBlob(bg(), "nosuch", "picture"));
  EXPECT_EQ(s->GetBlob(bg(), "a")->Kind, "picture");
  EXPECT_EQ(s->GetBlob(bg(), "b")->Kind, "part");
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM blobs"), std::vector<std::string>{"2"});
}

TEST_F(Blobs, StartingWithAPrefixOfOneKind) {
  // "ab56" shares its prefix with two pictures, so only the test on kind can keep it out.
  for (auto [h, kind] : {std::pair{"ab12", "picture"}, {"ab34", "picture"}, {"ab56", "part"}, {"ac00", "picture"}}) {
    ASSERT_TRUE(s->PutBlob(bg(), Blob{h, 1, "l", 0, kind}));
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"ab", {"ab12", "ab34"}},  // the part's bytes are no picture
      {"ab3", {"ab34"}},
      {"ac00", {"ac00"}},
      {"a", {"ab12", "ab34"}},  // at most the limit
      {"ad", {}},
      {"AB", {}},  // hashes are written in lower case
      {"a_", {}},  // no pattern: "_" is no digit
      {"", {}},
  };
  for (const auto& c : cases) {
    // With a limit of 2, "a" matches three pictures but stops before "ac00".
    auto got = s->BlobsStarting(bg(), c.prefix, "picture", 2);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.prefix;
  }
}

TEST_F(Blobs, StorageUseByKind) {
  auto empty = s->StorageUse(bg());
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ((*empty)[i].Kind, kBlobKinds[i]);
    EXPECT_EQ((*empty)[i].Files, 0);
    EXPECT_EQ((*empty)[i].Bytes, 0);
  }
  ASSERT_TRUE(s->PutBlob(bg(), Blob{"p1", 100, "l", 0, "part"}));
  ASSERT_TRUE(s->PutBlob(bg(), Blob{"p2", 50, "l", 0, "part"}));
  ASSERT_TRUE(s->PutBlob(bg(), Blob{"o1", 7, "l", 0, ""}));
  // "video" is not in kBlobKinds, so it is counted under "other": 7 + 1000 bytes in 2 files.
  ASSERT_TRUE(s->PutBlob(bg(), Blob{"v1", 1000, "l", 0, "video"}));
  auto use = s->StorageUse(bg());
  ASSERT_TRUE(use.has_value());
  std::vector<std::string> got;
  for (const auto& u : *use) got.push_back(u.Kind + ":" + std::to_string(u.Files) + ":" + std::to_string(u.Bytes));
  EXPECT_EQ(got, (std::vector<std::string>{"timelapse:0:0", "slice:0:0", "part:2:150", "onshape:0:0",
                                           "picture:0:0", "other:2:1007"}));
}

TEST_F(Blobs, MissingBlobsAcrossBatches) {
  auto none = s->MissingBlobs(bg(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  std::vector<std::string> hashes;
  // Padded to 64 lower-case hex digits, the length of a real SHA-256, and different for each i.
  for (int i = 0; i < 1201; i++) hashes.push_back(fmt::format("{:064x}", i));
  // Every third is stored, including both sides of each batch edge.
  for (int i = 0; i < 1201; i++) {
    // With batches of 500, index 499 ends the first, 500 begins the second and 1000 begins the
    // third. None of these divides by three, so they are named; 999, the end of the second, does.
    if (i % 3 == 0 || i == 499 || i == 500 || i == 1000) {
      ASSERT_TRUE(s->PutBlob(bg(), Blob{hashes[i], 1, "l", 0, ""}));
    }
  }
  auto missing = s->MissingBlobs(bg(), hashes);
  ASSERT_TRUE(missing.has_value());
  std::vector<std::string> want;
  for (int i = 0; i < 1201; i++) {
    if (!(i % 3 == 0 || i == 499 || i == 500 || i == 1000)) want.push_back(hashes[i]);
  }
  // Comparing whole vectors checks the order across batches as well as the contents.
  EXPECT_EQ(*missing, want);

  // Given twice, reported once at its first place.
  std::vector<std::string> aba = {"A", "B", "A", hashes[0]};
  // hashes[0] is stored, so it must be left out although it comes in the same call as missing
  // ones.
  EXPECT_EQ(*s->MissingBlobs(bg(), aba), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace tarvo::store
