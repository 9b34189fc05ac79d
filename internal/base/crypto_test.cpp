/*
 * Checks the hashing, random and encoding functions against fixed digests and encodings, and by
 * round trips. Malformed input is checked too: hex errors by their exact text, the standard base64
 * decoder's by their common prefix, and the URL decoder's only for failing. Each test stands alone
 * and shares no state with the others.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

namespace tarvo::base {
namespace {

TEST(Crypto, Sha256KnownValues) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(sha256Hex(in), want);
    EXPECT_EQ(hexEncode(sha256(in)), want);
    EXPECT_EQ(sha256(in).size(), 32u);
    // In parts of several sizes, the same digest.
    for (size_t step : {1u, 7u, 64u, 4096u}) {
      Sha256 h;
      // Empty input never enters this loop, so finishHex also runs on a hasher that had no update.
      for (size_t i = 0; i < in.size(); i += step) h.update(std::string_view(in).substr(i, step));
      EXPECT_EQ(h.finishHex(), want) << step;
      // The million-byte input is fed only in the first step size, one byte at a time.
      if (in.size() > 100000) break;
    }
  }
  Sha256 h;
  h.update("junk");
  h.finish();
  h.update("abc");  // starts over after finish
  EXPECT_EQ(h.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomBytes) {
  EXPECT_EQ(randomBytes(0), "");
  std::string a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Crypto, Hex) {
  // Each byte value once, so the round trip covers every digit pair and bytes with the top bit
  // set.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(hexDecode(hexEncode(all)).value(), all);
  EXPECT_EQ(hexEncode("\x01\xab\xff"), "01abff");
  EXPECT_EQ(hexDecode("01ABff").value(), "\x01\xab\xff");
  EXPECT_EQ(hexDecode("").value(), "");
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (auto [in, want] : bad) {
    auto r = hexDecode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(Crypto, Base64) {
  const std::pair<std::string_view, std::string_view> rfc[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : rfc) {
    EXPECT_EQ(base64Encode(plain), enc);
    EXPECT_EQ(base64Decode(enc).value(), plain);
    // The unpadded form is the text before the first '='; without one, find gives npos and substr
    // keeps it whole.
    std::string raw(enc.substr(0, enc.find('=')));
    EXPECT_EQ(base64UrlEncode(plain), raw);
    EXPECT_EQ(base64UrlDecode(raw).value(), plain);
  }
  // These bytes split into sextets 62, 63 and 60, hitting the two symbols in which the alphabets
  // differ.
  EXPECT_EQ(base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64UrlDecode("-_8").value(), "\xfb\xff");
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy").value(), "foobar");
  // Missing or short padding, a lone symbol, '=' after a full group, data after padding, a
  // URL-safe symbol and a space, which isn't skipped as line breaks are.
  for (std::string_view in : {"Zm9", "Zg=", "Zg", "Z===", "Zm9v=", "Zg==Zg==", "Zm9-", "Zm 9v"}) {
    auto r = base64Decode(in);
    EXPECT_FALSE(r) << in;
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("illegal base64 data at input byte ")) << in;
    }
  }
  // Padding, a single symbol and the standard alphabet's own symbols are each refused here.
  for (std::string_view in : {"Zg==", "Z", "+/8"}) EXPECT_FALSE(base64UrlDecode(in)) << in;
  EXPECT_EQ(base64UrlDecode("Zm9v\nYg").value(), "foob");
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("token", "token"));
  EXPECT_FALSE(constantTimeEqual("token", "tokem"));
  EXPECT_FALSE(constantTimeEqual("token", "token2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
  // The explicit length keeps the bytes from the NUL on, which a plain literal would lose when
  // turned into a view.
  EXPECT_TRUE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace tarvo::base
