/*
 * Reduces free text to a short one-line label and chooses that label for a command-line client.
 * Clean decodes the text into code points, folds blanks and cuts the length. FromEnv gives a
 * TARVO_BY that survives Clean precedence over the fixed labels, and FromRequest only applies
 * Clean.
 */
#include "internal/addedby/addedby.h"

#include <cstdint>
#include <map>

#include "internal/base/text.h"

namespace tarvo::addedby {
namespace {

// The bytes are a view, so the source text must outlive it.
struct Rune {
  int32_t r;
  std::string_view bytes;
};

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    auto r = base::decodeRune(s.substr(i));
    out.push_back({static_cast<int32_t>(r.r), s.substr(i, r.width)});
    i += r.width;
  }
  return out;
}

}  // namespace

std::string Clean(std::string_view s) {
  std::vector<Rune> rs = runes(s);
  // Controls become blanks before joining, so "a\x01b" gives "a b", not "ab".
  for (auto& r : rs) {
    if (r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F)) r = {' ', " "};
  }
  std::vector<Rune> joined;
  bool pendingBlank = false;
  for (const auto& r : rs) {
    if (base::isSpace(static_cast<char32_t>(r.r))) {
      // Leading blanks are dropped here; trailing ones are never written, since only a following
      // letter flushes the pending blank.
      pendingBlank = !joined.empty();
      continue;
    }
    if (pendingBlank) joined.push_back({' ', " "});
    pendingBlank = false;
    joined.push_back(r);
  }
  // The cut can land just after a blank: 39 letters, a blank and more text end as 39.
  if (joined.size() > 40) {
    joined.resize(40);
    while (!joined.empty() && base::isSpace(static_cast<char32_t>(joined.back().r))) joined.pop_back();
  }
  std::string out;
  for (const auto& r : joined) out.append(r.bytes);
  return out;
}

std::string FromEnv(const std::vector<std::string>& environ) {
  std::map<std::string, std::string, std::less<>> vars;
  bool codex = false;
  for (const auto& e : environ) {
    auto eq = e.find('=');
    std::string name = e.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : e.substr(eq + 1);
    if (name.starts_with("CODEX_")) codex = true;
    // A repeated name keeps its last value.
    vars[name] = value;
  }
  auto get = [&](std::string_view k) -> std::string {
    auto it = vars.find(k);
    return it == vars.end() ? "" : it->second;
  };
  if (std::string by = Clean(get("TARVO_BY")); !by.empty()) return by;
  if (get("GITHUB_ACTIONS") == "true") return "GitHub Actions";
  if (get("CLAUDECODE") == "1" || codex) return "agent";
  return "";
}

std::string FromRequest(std::string_view tarvoByHeader) { return Clean(tarvoByHeader); }

}  // namespace tarvo::addedby
