/*
 * Issues access tokens and checks them. A token's text is the product prefix, a row id and a
 * random secret, joined by underscores; the table keeps the id and a hash of the secret. MintToken
 * therefore returns the only copy of the full text, and Authenticate splits a presented text,
 * finds the row by id and compares hashes. Tokens are revoked by name.
 */
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {
namespace {

constexpr std::string_view kProduct = "tarvo";

}  // namespace

std::string SettingsArea::hashSecret(std::string_view secret) {
  return base::sha256Hex(secret);
}

base::Result<std::string> SettingsArea::MintToken(const base::Context& ctx, std::string_view name, std::string_view role) {
  // The match is exact: "App" and "agent " are both refused.
  if (role != "app" && role != "agent") return base::failf("store: role must be {} or {}", "app", "agent");
  // Trimming serves this check only; the name is stored with its outer spaces.
  if (base::trim(name).empty()) return base::fail("store: a token needs a name");
  // 24 random bytes make 48 hex digits.
  std::string secret = base::hexEncode(base::randomBytes(24));
  std::string id = uid::ID();
  auto r = db_.exec(ctx,
                    "INSERT INTO tokens (id, name, role, secret_sha256, created_at) VALUES (?, ?, ?, ?, ?)",
                    {id, name, role, hashSecret(secret), Now()});
  if (!r) return base::fail(base::wrap(r.error(), "store: mint {}", base::quote(name)));
  return std::string(kProduct) + "_" + id + "_" + secret;
}

base::Result<Token> SettingsArea::Authenticate(const base::Context& ctx, std::string_view text) {
  // The length test comes first, so that the index of the underscore stays inside the text.
  if (text.size() < kProduct.size() + 1 || !text.starts_with(kProduct) || text[kProduct.size()] != '_') {
    return base::fail(ErrNotFound);
  }
  std::string_view rest = text.substr(kProduct.size() + 1);
  // Splits at the first underscore, which works because neither the id nor the secret holds one.
  auto us = rest.find('_');
  if (us == std::string_view::npos) return base::fail(ErrNotFound);
  std::string_view id = rest.substr(0, us), secret = rest.substr(us + 1);
  if (id.empty() || secret.empty()) return base::fail(ErrNotFound);

  Token t;
  std::string stored;
  TARVO_TRY(db_.queryRow(ctx, "SELECT id, name, role, secret_sha256, created_at, last_used_at FROM tokens WHERE id = ?",
                         {id}, [&](const Row& row) {
                           t.ID = row.text("id");
                           t.Name = row.text("name");
                           t.Role = row.text("role");
                           stored = row.text("secret_sha256");
                           t.CreatedAt = row.integer("created_at");
                           t.LastUsedAt = row.integer("last_used_at");
                         }));
  std::string presented = hashSecret(secret);
  if (!base::constantTimeEqual(stored, presented)) {
    // The same error as for a malformed text, so a caller cannot tell which part was wrong.
    return base::fail(ErrNotFound);
  }
  int64_t now = Now();
  // Limits writes to about one a minute for each token. At exactly 60000 ms nothing is written
  // yet, and a token never used has 0 here.
  if (now - t.LastUsedAt > 60000) {
    // Losing one last-use time is harmless; the request goes on.
    (void)db_.exec(ctx, "UPDATE tokens SET last_used_at = ? WHERE id = ?", {now, t.ID});
    // Set even if the update failed, so the caller sees the time of this use.
    t.LastUsedAt = now;
  }
  return t;
}

base::Result<std::vector<Token>> SettingsArea::Tokens(const base::Context& ctx) {
  std::vector<Token> out;
  // Leaves out the secret's hash, so a listing never carries it.
  TARVO_TRY(db_.query(ctx, "SELECT id, name, role, created_at, last_used_at FROM tokens ORDER BY created_at", {},
                      [&](const Row& row) {
                        out.push_back(Token{row.text("id"), row.text("name"), row.text("role"),
                                            row.integer("created_at"), row.integer("last_used_at")});
                        return base::ok();
                      }));
  return out;
}

base::Status SettingsArea::RevokeToken(const base::Context& ctx, std::string_view name) {
  auto r = TARVO_TRY(db_.exec(ctx, "DELETE FROM tokens WHERE name = ?", {name}));
  // No row deleted means no token had that name, so revoking twice fails the second time.
  if (r.rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

}  // namespace tarvo::store
