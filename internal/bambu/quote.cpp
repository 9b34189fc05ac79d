/*
 * Wraps a text in double quotes and escapes quotes, backslashes and control characters.
 */
#include "internal/bambu/quote.h"

#include <fmt/format.h>

namespace tarvo::bambu {

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up fail the control test and pass unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace tarvo::bambu
