/*
 * Walks two names in step with one index each. Where both stand at a digit, the whole runs are
 * compared as numbers; otherwise one decoded character of each is compared in lower case.
 */
#include "internal/natural/natural.h"

#include <utf8proc.h>

#include <cstdint>

#include "internal/base/text.h"

namespace tarvo::natural {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::pair<int32_t, size_t> decode(std::string_view s, size_t i) {
  auto r = base::decodeRune(s.substr(i));
  return {static_cast<int32_t>(r.r), r.width};
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    if (i >= a.size()) return j >= b.size() ? 0 : -1;
    if (j >= b.size()) return 1;
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ie++;
      while (je < b.size() && digit(b[je])) je++;
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (!x.empty() && x.front() == '0') x.remove_prefix(1);
      while (!y.empty() && y.front() == '0') y.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, and equal lengths compare digit
      // by digit. Nothing is converted to an integer, so long runs cannot overflow.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    auto [ra, na] = decode(a, i);
    auto [rb, nb] = decode(b, j);
    ra = utf8proc_tolower(ra);
    rb = utf8proc_tolower(rb);
    if (ra != rb) return ra < rb ? -1 : 1;
    i += na;
    j += nb;
  }
}

}  // namespace tarvo::natural
