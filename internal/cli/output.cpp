// The output rules every command follows: the JSON form, lines, and the small words
// for times, counts and enum values.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/layout/layout.h"
#include "internal/wire/wire.h"

namespace tarvo::cli {

namespace fs = std::filesystem;

Client::Client() = default;
Client::~Client() = default;

// Exactly one form is written: the text callback runs only outside JSON mode, so it should hold
// nothing that JSON mode also depends on.
base::Status Client::show(const google::protobuf::Message& m, const std::function<void()>& text) const {
  if (!json) {
    text();
    return base::ok();
  }
  auto j = TARVO_TRY(wire::toJsonIndented(m));
  jsonLine(j);
  return base::ok();
}

base::Status showPlus(const Client& c, const google::protobuf::Message& m,
                      const std::map<std::string, std::string>& extra, const std::function<void()>& text) {
  // With nothing to add, or outside JSON mode, this is plain show, and extra does not reach the
  // text form.
  if (!c.json || extra.empty()) return c.show(m, text);
  auto compact = TARVO_TRY(wire::toJson(m));
  try {
    // nlohmann's object keeps its keys sorted, as the form asks.
    nlohmann::json j = nlohmann::json::parse(compact);
    // Each extra value must itself be JSON text: a string needs its quotes, as jsonString gives
    // them, and a bare word makes parse throw and ends in the error below. A key already in the
    // message is overwritten.
    for (const auto& [k, v] : extra) j[k] = nlohmann::json::parse(v);
    c.jsonLine(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const nlohmann::json::exception& e) {
    return base::failf("showing the answer: {}", e.what());
  }
  return base::ok();
}

// Gives the quoted and escaped form on one line. Bytes that are not UTF-8 become the replacement
// character instead of making dump throw.
std::string jsonString(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Whole numbers as integers, so that 2.0 prints as 2, as JSON writers of other
// languages print it.
void wholeNumbers(nlohmann::ordered_json& j) {
  if (j.is_number_float()) {
    double v = j.get<double>();
    // The bound is 2^53, up to which a double holds every whole number exactly; it also keeps the
    // cast within int64_t. Larger, fractional and non-finite values stay floats.
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9007199254740992.0) j = static_cast<int64_t>(v);
    return;
  }
  if (j.is_structured()) {
    for (auto& e : j) wholeNumbers(e);
  }
}

}  // namespace

base::Status Client::showRecord(const nlohmann::ordered_json& record, const std::function<void()>& text) const {
  if (!json) {
    text();
    return base::ok();
  }
  // Works on a copy because wholeNumbers edits in place; the ordered type keeps the record's keys
  // in the order they were added.
  nlohmann::ordered_json j = record;
  wholeNumbers(j);
  try {
    // This dump uses the strict default, so a string that is not valid UTF-8 throws and comes back
    // as an error, where showPlus would substitute characters.
    jsonLine(j.dump(2));
  } catch (const nlohmann::json::exception& e) {
    return base::failf("write the answer as JSON: {}", e.what());
  }
  return base::ok();
}

// Walks the text character by character, copying what prints and spelling out the rest, so that
// control bytes in names or messages can't drive the terminal. An escape byte comes out as the
// four characters \x1b.
std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      out += text[i++];
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\x{:02x}", b);
      }
      ++i;
      continue;
    }
    const base::Rune r = base::decodeRune(text.substr(i));
    // Width 1 separates a failed decode from a genuine U+FFFD in the text, which is three bytes
    // long and is copied as it stands.
    if (r.r == 0xFFFD && r.width == 1) {
      // A byte that is no UTF-8: some terminals take 0x9b alone for an escape.
      out += fmt::format("\\x{:02x}", b);
    } else if (r.r < 0xA0 || (r.r >= 0x202A && r.r <= 0x202E) || (r.r >= 0x2066 && r.r <= 0x2069)) {
      // The bidirectional embeddings, overrides and isolates reorder what follows
      // them: "gpj.exe" would show as "exe.jpg".
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.r));
    } else {
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

// Newlines inside the text are spelled out by visible, so one call gives exactly one line of
// output.
void writeLine(std::FILE* out, std::string_view text) {
  const std::string shown = visible(text);
  std::fwrite(shown.data(), 1, shown.size(), out);
  std::fputc('\n', out);
}

// Written without visible, which would turn the line breaks of indented JSON into literal \n and
// spoil it.
void writeJsonLine(std::FILE* out, std::string_view json) {
  std::fwrite(json.data(), 1, json.size(), out);
  std::fputc('\n', out);
}

void Client::line(std::string_view text) const { writeLine(out, text); }

void Client::jsonLine(std::string_view json) const { writeJsonLine(out, json); }

// The cli:: is needed: inside the class the member ago hides the free function of the same name.
std::string Client::ago(int64_t ms) const { return cli::ago(ms, clock->nowMs()); }

namespace {

// Takes milliseconds since the epoch and answers in the machine's local time zone. The result is
// returned by value, so sameDay can hold two at once.
std::tm localTm(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// English month abbreviations, whatever the locale.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string ago(int64_t ms, int64_t nowMs) {
  // Zero stands for a time that was never set. A time ahead of nowMs gives a negative difference
  // and reads "just now".
  if (ms == 0) return "never";
  const int64_t d = nowMs - ms;
  if (d < 60'000) return "just now";
  if (d < 3'600'000) return fmt::format("{} min ago", d / 60'000);
  // Units are cut, not rounded: 119 minutes is "1 h ago". Hours run up to 47, and from 48 hours on
  // the local date is shown without a year.
  if (d < 48 * 3'600'000) return fmt::format("{} h ago", d / 3'600'000);
  std::tm tm = localTm(ms);
  return fmt::format("{} {}", kMonths[tm.tm_mon], tm.tm_mday);
}

std::string clockTime(int64_t ms, bool seconds) {
  std::tm tm = localTm(ms);
  // Hours 0 and 12 both show as 12, and 13 shows as 1; am or pm is taken from the 24-hour value.
  int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  std::string s = seconds ? fmt::format(":{:02}", tm.tm_sec) : "";
  return fmt::format("{} {} {}:{:02}{} {}", kMonths[tm.tm_mon], tm.tm_mday, h, tm.tm_min, s,
                     tm.tm_hour < 12 ? "am" : "pm");
}

std::string clock12(int64_t ms) {
  std::tm tm = localTm(ms);
  int h = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return fmt::format("{}:{:02} {}", h, tm.tm_min, tm.tm_hour < 12 ? "am" : "pm");
}

bool sameDay(int64_t a, int64_t b) {
  std::tm x = localTm(a), y = localTm(b);
  // The day of the year repeats every year, so the year has to match too.
  return x.tm_year == y.tm_year && x.tm_yday == y.tm_yday;
}

std::string dayClock(int64_t ms, int64_t nowMs) {
  if (sameDay(ms, nowMs)) return clock12(ms);
  std::tm tm = localTm(ms);
  return fmt::format("{} {}, {}", kMonths[tm.tm_mon], tm.tm_mday, clock12(ms));
}

std::string weekday(int64_t ms) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return std::string(kDays[localTm(ms).tm_wday]);
}

std::string minutes(int64_t seconds) {
  if (seconds <= 0) return "?";
  // Rounds up, so 61 seconds is 2 min and a short job never reads 0. 3541 seconds gives 60 and so
  // "1h 00m".
  const int64_t m = (seconds + 59) / 60;
  if (m < 60) return fmt::format("{} min", m);
  return fmt::format("{}h {:02}m", m / 60, m % 60);
}

std::string hoursMinutes(int64_t ms) {
  // Rounds to the nearest minute, unlike minutes: 5,370,000 ms is 89.5, which becomes 90 and
  // prints "1 h 30 min".
  const int64_t m = static_cast<int64_t>(std::llround(static_cast<double>(ms) / 60'000.0));
  if (m < 60) return fmt::format("{} min", m);
  if (m % 60 == 0) return fmt::format("{} h", m / 60);
  return fmt::format("{} h {} min", m / 60, m % 60);
}

std::string word(const google::protobuf::EnumDescriptor* d, int value, std::string_view prefix) {
  std::string name = wire::enumName(d, value);
  // A name without the prefix is kept whole. With prefix ELEMENT_TYPE_, the name
  // ELEMENT_TYPE_PART_STUDIO ends as "part studio".
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  std::replace(name.begin(), name.end(), '_', ' ');
  return base::toLower(name);
}

// Only appends an s, so w must be a word with a regular plural.
std::string plural(int64_t n, std::string_view w) {
  if (n == 1) return fmt::format("1 {}", w);
  if (n == 0) return fmt::format("no {}s", w);
  return fmt::format("{} {}s", n, w);
}

base::Result<fs::path> picturePath(std::string_view name) {
  // An empty TMPDIR counts as unset. The user id in the folder name keeps users of one temporary
  // folder apart.
  const char* tmp = std::getenv("TMPDIR");
  fs::path folder = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("tarvo-{}", ::getuid());
  // The folder is this user's alone: in a shared temporary folder another user could
  // have made it first, or put a link in its place, to read or redirect the pictures.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::pathError("mkdir", folder, errno));
  struct stat st{};
  // lstat looks at the entry itself: a link planted under this name fails the directory test,
  // where stat would follow it and report its target.
  if (::lstat(folder.c_str(), &st) != 0) return base::fail(base::pathError("lstat", folder, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return base::failf("{} is not a folder of this user's: move it away, or set TMPDIR", folder.string());
  }
  // Reached only once ownership is known. A folder left at 0755 has group and other bits set and
  // is narrowed to 0700 before its path is handed out.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return base::fail(base::pathError("chmod", folder, errno));
  }
  return folder / std::string(name);
}

std::string shellWord(std::string_view word) {
  static constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  // An empty word goes on to the quoted form and becomes '', since otherwise it would vanish from
  // the command.
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shortId(std::string_view id) { return std::string(id.substr(0, 8)); }

namespace {

// The columns text already shown by visible takes on a terminal: a combining mark or
// another zero-width character none, a wide character (CJK, most emoji) two.
size_t cellsOf(std::string_view shown) {
  size_t n = 0;
  for (size_t i = 0; i < shown.size();) {
    const base::Rune r = base::decodeRune(shown.substr(i));
    // The floor of 0 keeps a negative width from wrapping around in size_t; the floor of 1 on the
    // next step keeps the loop moving.
    n += static_cast<size_t>(std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r))));
    i += std::max<size_t>(1, r.width);
  }
  return n;
}

}  // namespace

// Measures the text as writeLine will show it, so a tab counts as the two columns of \t.
size_t columns(std::string_view s) { return cellsOf(visible(s)); }

std::string pad(std::string_view s, size_t width) {
  size_t n = columns(s);
  // The text is returned unescaped though its width was measured escaped, so columns line up only
  // when the result is written through visible, as Client::line does. Text already too wide is
  // returned whole.
  std::string out(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = columns(s);
  return n >= width ? std::string(s) : std::string(width - n, ' ') + std::string(s);
}

std::string cell(std::string_view s, size_t width) {
  if (columns(s) <= width) return pad(s, width);
  // Cut between characters as shown, an escape never split: "…" takes the last column.
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t len = std::max<size_t>(1, base::decodeRune(s.substr(i)).width);
    const std::string_view piece = s.substr(i, len);
    const size_t w = columns(piece);
    // The 1 reserves a column for the ellipsis: "abcdef" at width 4 stops after "abc" and gives
    // "abc…".
    if (used + w + 1 > width) break;
    out += piece;
    used += w;
    i += len;
  }
  out += "…";
  // A wide character can leave a column over: three two-column characters at width 4 keep only the
  // first, and with the ellipsis that makes 3, so a space is added.
  return pad(out, width);
}

}  // namespace tarvo::cli
