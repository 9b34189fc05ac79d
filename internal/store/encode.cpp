#include <nlohmann/json.hpp>

#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {
namespace {

// A JSON string as the stored records have it: HTML characters and the two
// line separators escaped, bytes that are not UTF-8 as U+FFFD.
void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // Decode one UTF-8 sequence strictly.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    uint32_t r = n == 4 ? c & 0x07 : n == 3 ? c & 0x0F : c & 0x1F;
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (cc & 0x3F);
    }
    if (ok) {
      if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF))) {
        ok = false;
      }
    }
    if (!ok) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

std::string Core::encode(const google::protobuf::Message* m) {
  // Every message handed to the store holds valid text; one that does not encode
  // is stored as absent rather than failing the operation.
  auto text = wire::toStoreText(m);
  return text ? *text : std::string();
}

std::string Core::encodeMap(const std::map<std::string, std::string>* m) {
  if (!m || m->empty()) return "";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : *m) {  // std::map keeps keys in ascending byte order
    if (!first) out.push_back(',');
    first = false;
    appendString(out, k);
    out.push_back(':');
    appendString(out, v);
  }
  out.push_back('}');
  return out;
}

std::optional<std::map<std::string, std::string>> Core::decodeMap(std::string_view text) {
  if (text.empty()) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    m[it.key()] = it.value().get<std::string>();
  }
  return m;
}

}  // namespace tarvo::store
