/*
 * Checks Sealer against a known AES-256-GCM vector, against its own output, and against values
 * altered in one respect at a time. The helpers turn hex into bytes and a key into a Sealer, so
 * that each test states only its inputs. Refusals are compared with ErrUnsealed, which keeps the
 * different causes indistinguishable to callers.
 */
#include "internal/base/seal.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"

namespace tarvo::base {
namespace {

// Bad hex marks the test failed but does not stop it: the caller goes on with an empty string.
std::string unhex(std::string_view h) {
  auto r = hexDecode(h);
  EXPECT_TRUE(r) << h;
  return r ? *r : std::string();
}

// The key must be exactly 32 bytes, since the result is dereferenced whatever the check above it
// found.
Sealer sealer(std::string_view key) {
  auto s = Sealer::make(key);
  EXPECT_TRUE(s) << s.error().text();
  return *s;
}

// The McGrew-Viega AES-256-GCM test case with associated data: what others seal in the
// standard layout (nonce, ciphertext, tag) opens here.
TEST(Seal, OpensTheStandardLayout) {
  auto s = sealer(unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  std::string ad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The pieces join into 12 bytes of nonce, 60 of ciphertext and 16 of tag, 88 in all. As 60 is
  // three blocks of 16 and 12 bytes over, a partial last block is covered too.
  std::string sealed = unhex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
      "6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  auto plain = s.open(sealed, ad);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(hexEncode(*plain),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
            "6aedf5aa0de657ba637b39");
}

TEST(Seal, RoundTripsWithAFreshNonceEachTime) {
  auto s = sealer(std::string(32, 'k'));
  // The sealed sizes are 28, 29 and 5028. The zero bytes show that lengths are kept and nothing
  // stops at a NUL.
  for (std::string plain : {std::string(), std::string("t"), std::string(5000, '\0')}) {
    auto a = s.seal(plain, "https://farm.example");
    auto b = s.seal(plain, "https://farm.example");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), Sealer::kNonceSize + plain.size() + Sealer::kTagSize);
    // Same key, plaintext and associated data, so only the random nonce can make the two differ.
    EXPECT_NE(a->substr(0, Sealer::kNonceSize), b->substr(0, Sealer::kNonceSize));
    auto opened = s.open(*a, "https://farm.example");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, plain);
  }
  // No associated data is the empty one.
  auto v = s.seal("proof");
  ASSERT_TRUE(v);
  EXPECT_EQ(s.open(*v, "").value(), "proof");
}

TEST(Seal, RefusesWhatWasNotSealedSoHere) {
  auto s = sealer(std::string(32, 'k'));
  auto good = s.seal("identity-token", "https://a.example");
  ASSERT_TRUE(good);
  const std::string& v = *good;
  // This key differs from the first in its last byte only.
  auto other = sealer(std::string(31, 'k') + "K");
  // The value is 12 + 14 + 16 = 42 bytes. Cut to 11 it fails the length check; cut to 28 it passes
  // as an empty plaintext and fails on the tag. One byte less or more shifts where the tag is
  // read.
  struct Case {
    const char* what;
    const Sealer* by;
    std::string value;
    std::string ad;
  } cases[] = {
      {"another origin as associated data", &s, v, "https://b.example"},
      {"no associated data", &s, v, ""},
      {"another key", &other, v, "https://a.example"},
      {"cut inside the nonce", &s, v.substr(0, 11), "https://a.example"},
      {"nonce and tag only", &s, v.substr(0, 28), "https://a.example"},
      {"cut tag", &s, v.substr(0, v.size() - 1), "https://a.example"},
      {"a byte more", &s, v + "x", "https://a.example"},
      {"empty", &s, "", "https://a.example"},
  };
  for (const auto& c : cases) {
    auto r = c.by->open(c.value, c.ad);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(is(r.error(), ErrUnsealed)) << c.what;
  }
  // Any one bit changed anywhere, nonce, ciphertext or tag, is refused.
  for (size_t i = 0; i < v.size(); ++i) {
    std::string bent = v;
    // Flips the lowest bit of one byte, on a new copy each time, so each of the 42 positions is
    // tried alone.
    bent[i] = static_cast<char>(bent[i] ^ 0x01);
    EXPECT_FALSE(s.open(bent, "https://a.example")) << "byte " << i;
  }
}

TEST(Seal, KeysAreExactly32Bytes) {
  // Lengths one below and one above 32 catch a check that is off by one or only sets a minimum.
  for (size_t n : {0u, 16u, 31u, 33u, 64u}) {
    auto r = Sealer::make(std::string(n, 'k'));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), fmt::format("seal: a key is 32 bytes, not {}", n));
  }
}

}  // namespace
}  // namespace tarvo::base
