#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/store/store.h"
#include "internal/uid/uid.h"

namespace tarvo::store {
namespace {

constexpr std::string_view kProduct = "tarvo";

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    s.push_back(hex[p[i] >> 4]);
    s.push_back(hex[p[i] & 15]);
  }
  return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Go's %q of a text: double quotes, backslash escapes for quotes and anything
// not printable.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Store::hashSecret(std::string_view secret) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), sum);
  return hexOf(sum, sizeof sum);
}

base::Result<std::string> Store::MintToken(const base::Context& ctx, std::string_view name, std::string_view role) {
  if (role != "app" && role != "agent") return base::failf("store: role must be {} or {}", "app", "agent");
  size_t b = 0, e = name.size();
  while (b < e && isSpace(name[b])) b++;
  while (e > b && isSpace(name[e - 1])) e--;
  if (b == e) return base::fail("store: a token needs a name");
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::fail("store: no random bytes for a token secret");
  std::string secret = hexOf(raw, sizeof raw);
  std::string id = uid::ID();
  auto r = db_.exec(ctx,
                    "INSERT INTO tokens (id, name, role, secret_sha256, created_at) VALUES (?, ?, ?, ?, ?)",
                    {id, name, role, hashSecret(secret), Now()});
  if (!r) return base::fail(base::wrap(r.error(), "store: mint {}", quote(name)));
  return std::string(kProduct) + "_" + id + "_" + secret;
}

base::Result<Token> Store::Authenticate(const base::Context& ctx, std::string_view text) {
  if (text.size() < kProduct.size() + 1 || !text.starts_with(kProduct) || text[kProduct.size()] != '_') {
    return base::fail(ErrNotFound);
  }
  std::string_view rest = text.substr(kProduct.size() + 1);
  auto us = rest.find('_');
  if (us == std::string_view::npos) return base::fail(ErrNotFound);
  std::string_view id = rest.substr(0, us), secret = rest.substr(us + 1);
  if (id.empty() || secret.empty()) return base::fail(ErrNotFound);

  Token t;
  std::string stored;
  auto r = db_.queryRow(ctx,
                        "SELECT id, name, role, secret_sha256, created_at, last_used_at FROM tokens WHERE id = ?",
                        {id}, [&](const Row& row) {
                          t.ID = row.text(0);
                          t.Name = row.text(1);
                          t.Role = row.text(2);
                          stored = row.text(3);
                          t.CreatedAt = row.integer(4);
                          t.LastUsedAt = row.integer(5);
                        });
  if (!r) {
    if (base::is(r.error(), ErrNoRows)) return base::fail(ErrNotFound);
    return base::fail(r.error());
  }
  std::string presented = hashSecret(secret);
  if (stored.size() != presented.size() || CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) != 0) {
    return base::fail(ErrNotFound);
  }
  int64_t now = Now();
  if (now - t.LastUsedAt > 60000) {
    // Losing one last-use time is harmless; the request goes on.
    (void)db_.exec(ctx, "UPDATE tokens SET last_used_at = ? WHERE id = ?", {now, t.ID});
    t.LastUsedAt = now;
  }
  return t;
}

base::Result<std::vector<Token>> Store::Tokens(const base::Context& ctx) {
  std::vector<Token> out;
  auto r = db_.query(ctx, "SELECT id, name, role, created_at, last_used_at FROM tokens ORDER BY created_at", {},
                     [&](const Row& row) {
                       out.push_back(Token{row.text(0), row.text(1), row.text(2), row.integer(3), row.integer(4)});
                       return base::ok();
                     });
  if (!r) return base::fail(r.error());
  return out;
}

base::Status Store::RevokeToken(const base::Context& ctx, std::string_view name) {
  auto r = db_.exec(ctx, "DELETE FROM tokens WHERE name = ?", {name});
  if (!r) return base::fail(r.error());
  if (r->rowsAffected == 0) return base::fail(ErrNotFound);
  return base::ok();
}

}  // namespace tarvo::store
