/*
 * Follows tokens through their life in a real store: minting, the stored row, authentication, the
 * last-use time, listing and revoking. The tests cut the token text at fixed offsets to get its id
 * and secret, then build wrong variants from them. Time is the fixture's now, which the store's
 * clock reads by reference, so assigning to it moves the store's time at once.
 */
#include <gtest/gtest.h>

#include "internal/store/testutil.h"

namespace tarvo::store {
namespace {

using namespace testing;

// Also true for an empty string, so callers check the length separately.
bool lowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

class Tokens : public StoreTest {
 protected:
  // The start must be well over 60000: last use begins at 0, and with a small clock value the
  // first authentication would not be written.
  Tokens() : StoreTest(1'700'000'000'000) {}
};

TEST_F(Tokens, MintRefusesWithItsTexts) {
  struct Case {
    // Roles differ from a valid one by case, by being empty or by one trailing space; names hold
    // nothing but white space.
    std::string name, role, want;
  } cases[] = {
      {"laptop", "App", "store: role must be app or agent"},
      {"laptop", "", "store: role must be app or agent"},
      {"laptop", "agent ", "store: role must be app or agent"},
      {"   ", "app", "store: a token needs a name"},
      {"\t\n", "agent", "store: a token needs a name"},
  };
  for (const auto& c : cases) {
    auto r = s->MintToken(bg(), c.name, c.role);
    ASSERT_FALSE(r.has_value()) << c.name << "/" << c.role;
    EXPECT_EQ(r.error().text(), c.want);
  }
  ASSERT_TRUE(s->MintToken(bg(), "la\"ptop", "app"));
  // The role differs, yet the mint fails: names are unique across roles. The quote mark in the
  // name shows that the message escapes it.
  auto dup = s->MintToken(bg(), "la\"ptop", "agent");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().text(), "store: mint \"la\\\"ptop\": UNIQUE constraint failed: tokens.name");
  // The engine's error can still be reached through the wrapping that MintToken adds.
  auto* engine = base::as<EngineError>(dup.error());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->code, 19);  // SQLITE_CONSTRAINT
  // The refused mint left no second row.
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM tokens"), std::vector<std::string>{"1"});
}

TEST_F(Tokens, TheTextAndOnlyTheHashIsKept) {
  auto text = s->MintToken(bg(), " padded ", "agent");
  ASSERT_TRUE(text.has_value());
  // 5 for the prefix, 1 underscore, 12 for the id, 1 underscore and 48 for the secret make 67.
  ASSERT_EQ(text->size(), 67u);
  EXPECT_EQ(text->substr(0, 6), "tarvo_");
  // The id fills positions 6 to 17 and an underscore sits at 18, so the secret starts at 19.
  std::string id = text->substr(6, 12), secret = text->substr(19);
  EXPECT_EQ((*text)[18], '_');
  EXPECT_TRUE(lowerHex(id) && lowerHex(secret)) << *text;
  EXPECT_EQ(secret.size(), 48u);
  // The name keeps its spaces, and last_used_at is 0 until the first authentication.
  EXPECT_EQ(rows(*s, "SELECT id, name, role, secret_sha256, created_at, last_used_at FROM tokens"),
            std::vector<std::string>{id + "| padded |agent|" + Store::hashSecret(secret) + "|1700000000000|0"});
  // Looks for the plain secret inside the text columns, where it must not appear even as part of a
  // value.
  EXPECT_EQ(rows(*s, "SELECT count(*) FROM tokens WHERE instr(secret_sha256, ?) OR instr(id, ?) OR instr(name, ?)",
                 {secret, secret, secret}),
            std::vector<std::string>{"0"});
  // The well-known SHA-256 result for "abc", which pins the hash: another algorithm or encoding
  // would make stored tokens useless.
  EXPECT_EQ(Store::hashSecret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST_F(Tokens, EveryWrongTokenIsNotFound) {
  auto text = s->MintToken(bg(), "laptop", "app");
  ASSERT_TRUE(text.has_value());
  std::string id = text->substr(6, 12), secret = text->substr(19);
  std::string changed = *text;
  // Picks a digit that differs from the last one, so the text really changes whatever the random
  // secret was.
  changed.back() = changed.back() == '0' ? '1' : '0';
  // A right secret under an id that was not minted.
  std::string other = "tarvo_" + std::string(12, 'a') + "_" + secret;
  // Covers a wrong prefix, missing separators, empty parts, and secrets one digit too long or too
  // short. The case with quotes reaches the statement as a bound value, so it is compared as plain
  // text and matches no id.
  const std::string cases[] = {
      "",
      "tarvo",
      "tarvo_",
      "TARVO_" + id + "_" + secret,
      "tarvx_" + id + "_" + secret,
      "tarvo_" + id + secret,
      "tarvo__" + secret,
      "tarvo_" + id + "_",
      other,
      changed,
      *text + "0",
      "tarvo_" + id + "_" + secret.substr(1),
      "tarvo_" + id + "' OR '1'='1_" + secret,
  };
  for (const auto& c : cases) {
    auto r = s->Authenticate(bg(), c);
    ASSERT_FALSE(r.has_value()) << c;
    EXPECT_TRUE(base::is(r.error(), ErrNotFound)) << c << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), "store: not found");
  }
  // The unchanged text still works, so the refusals above come from the changes and not from a
  // broken token.
  auto ok = s->Authenticate(bg(), *text);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->ID, id);
  EXPECT_EQ(ok->Name, "laptop");
  EXPECT_EQ(ok->Role, "app");
}

TEST_F(Tokens, LastUseIsWrittenAtMostOnceAMinute) {
  auto text = s->MintToken(bg(), "laptop", "app");
  ASSERT_TRUE(text.has_value());
  auto lastUsed = [&] { return rows(*s, "SELECT last_used_at FROM tokens")[0]; };
  const int64_t t0 = now + 1000;
  // Each step gives the clock time, the value then in the table and the value returned. The gap is
  // measured from the last stored time, so the uses at 30 and 60 seconds do not push the next
  // write back.
  struct Step {
    int64_t at;
    std::string stored;  // after the authentication
    int64_t returned;
  } steps[] = {
      {t0, std::to_string(t0), t0},                        // never used: written
      {t0 + 30'000, std::to_string(t0), t0},               // 30 s later: not written
      {t0 + 60'000, std::to_string(t0), t0},               // exactly a minute: not yet
      {t0 + 61'000, std::to_string(t0 + 61'000), t0 + 61'000},  // 61 s: written
  };
  for (const auto& st : steps) {
    // Moves the store's clock, which holds a reference to now.
    now = st.at;
    auto tok = s->Authenticate(bg(), *text);
    ASSERT_TRUE(tok.has_value());
    EXPECT_EQ(tok->LastUsedAt, st.returned) << st.at - t0;
    EXPECT_EQ(lastUsed(), st.stored) << st.at - t0;
  }
}

TEST_F(Tokens, ListAndRevoke) {
  auto none = s->Tokens(bg());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(s->MintToken(bg(), "b-second", "agent"));
  // The token minted second gets the earlier created_at, so the list can only pass if it sorts by
  // time and not by insertion.
  now -= 5000;  // minted earlier, listed first
  auto first = s->MintToken(bg(), "a-first", "app");
  ASSERT_TRUE(first.has_value());
  auto list = s->Tokens(bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a-first");
  EXPECT_EQ((*list)[0].Role, "app");
  // now has not moved since that mint, so it still equals the creation time.
  EXPECT_EQ((*list)[0].CreatedAt, now);
  EXPECT_EQ((*list)[0].LastUsedAt, 0);
  EXPECT_EQ((*list)[1].Name, "b-second");

  ASSERT_TRUE(s->RevokeToken(bg(), "a-first"));
  auto again = s->RevokeToken(bg(), "a-first");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::is(again.error(), ErrNotFound));
  // The full text of a revoked token fails like an unknown one, and the other token is still
  // listed.
  auto gone = s->Authenticate(bg(), *first);
  EXPECT_TRUE(!gone && base::is(gone.error(), ErrNotFound));
  EXPECT_EQ(s->Tokens(bg())->size(), 1u);
}

}  // namespace
}  // namespace tarvo::store
