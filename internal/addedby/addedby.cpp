#include "internal/addedby/addedby.h"

#include <utf8proc.h>

#include <cstdint>
#include <map>

namespace tarvo::addedby {
namespace {

bool isSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

struct Rune {
  int32_t r;
  std::string_view bytes;
};

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    int32_t r = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n <= 0) {
      out.push_back({0xFFFD, s.substr(i, 1)});
      i++;
    } else {
      out.push_back({r, s.substr(i, static_cast<size_t>(n))});
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

}  // namespace

std::string Clean(std::string_view s) {
  std::vector<Rune> rs = runes(s);
  for (auto& r : rs) {
    if (r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F)) r = {' ', " "};
  }
  std::vector<Rune> joined;
  bool pendingBlank = false;
  for (const auto& r : rs) {
    if (isSpace(r.r)) {
      pendingBlank = !joined.empty();
      continue;
    }
    if (pendingBlank) joined.push_back({' ', " "});
    pendingBlank = false;
    joined.push_back(r);
  }
  if (joined.size() > 40) {
    joined.resize(40);
    while (!joined.empty() && isSpace(joined.back().r)) joined.pop_back();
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
