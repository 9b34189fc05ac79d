// The parsed command line and its value readers.
#include <algorithm>
#include <limits>
#include <array>
#include <cmath>

#include "internal/base/text.h"
#include "internal/cli/shell.h"

namespace tarvo::cli {

namespace {

// Sorted, for the binary search below.
constexpr std::array<std::string_view, 24> kBoolFlags = {
    "all",   "any",   "ask",   "by-part", "clear", "codes",     "every-plate", "first", "front", "group", "json",   "last",
    "later", "no-exports", "none", "not", "not-queued", "orient", "printed", "queued", "raw", "ready", "retry", "updates",
};

static_assert(std::is_sorted(kBoolFlags.begin(), kBoolFlags.end()));

const std::vector<std::string> kNone;

}  // namespace

std::optional<double> decimal(std::string_view text) {
  auto v = base::parseDouble(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

bool isBoolFlag(std::string_view name) {
  return std::binary_search(kBoolFlags.begin(), kBoolFlags.end(), name);
}

namespace {

// A word asking for the command's help: its own lines are shown, and nothing runs.
bool asksHelp(std::string_view w) { return w == "-h" || w == "--help" || w.starts_with("--help="); }

}  // namespace

Args parse(const std::vector<std::string>& words) {
  Args a;
  // Read once here for every command: -h and --help anywhere ask for help, even where
  // a flag's value would be, and "--" ends the flags, so that every word after it is
  // a word as typed (a folder named "-h" or "--x").
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (a.typed != SIZE_MAX) {
      a.words.push_back(w);
      continue;
    }
    if (w == "--") {
      a.typed = a.words.size();
      continue;
    }
    if (asksHelp(w)) {
      a.help = true;
      continue;
    }
    if (w.size() < 2 || !w.starts_with("--")) {
      a.words.push_back(w);
      continue;
    }
    std::string_view rest = std::string_view(w).substr(2);
    std::string name, value;
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    } else {
      name = rest;
      // Any next word is the value, one beginning with "--" too: "--name --orient" names
      // something "--orient".
      if (!isBoolFlag(name) && i + 1 < words.size() && words[i + 1] != "--") {
        if (asksHelp(words[i + 1])) {
          a.help = true;
          ++i;
          continue;
        }
        value = words[++i];
      }
    }
    if (!a.flags.contains(name)) a.given.push_back(name);
    a.flags[name].push_back(std::move(value));
  }
  return a;
}

base::Status checkText(const Args& a) {
  constexpr std::string_view why = "tarvo takes names and texts as UTF-8 (the terminal may use another character set)";
  for (const auto& w : a.words) {
    if (!base::validUtf8(w)) return base::failf("the word {} is not UTF-8 text: {}", base::quote(w), why);
  }
  for (const auto& [name, values] : a.flags) {
    if (!base::validUtf8(name)) return base::failf("the flag --{} is not UTF-8 text: {}", base::quote(name), why);
    for (const auto& v : values) {
      if (!base::validUtf8(v)) return base::failf("--{} {} is not UTF-8 text: {}", name, base::quote(v), why);
    }
  }
  return {};
}

bool Args::has(std::string_view name) const { return flags.find(name) != flags.end(); }

const std::vector<std::string>& Args::all(std::string_view name) const {
  auto it = flags.find(name);
  return it == flags.end() ? kNone : it->second;
}

std::string Args::last(std::string_view name) const {
  const auto& v = all(name);
  return v.empty() ? std::string() : v.back();
}

bool Args::flag(std::string_view name) const {
  if (!has(name)) return false;
  std::string v = base::toLower(last(name));
  return v.empty() || v == "1" || v == "on" || v == "yes" || v == "true";
}

base::Result<OnOff> Args::onOff(std::string_view name) const {
  if (!has(name)) return OnOff{};
  std::string v = base::toLower(last(name));
  if (v == "on" || v == "yes" || v == "true") return OnOff{true, true};
  if (v == "off" || v == "no" || v == "false") return OnOff{false, true};
  return base::failf("--{} is on or off", name);
}

base::Result<Brim> Args::brim() const {
  if (auto o = onOff("brim")) return Brim{o->on, 0};
  std::string v = base::toLower(last("brim"));
  if (v.ends_with("mm")) v.resize(v.size() - 2);
  auto mm = base::parseDouble(base::trim(v));
  if (mm && *mm > 0 && *mm < 1e9) return Brim{true, *mm};
  return base::fail("--brim is on, off, or a size in mm (a brim round the parts that long)");
}

base::Result<int64_t> Args::number(std::string_view name) const {
  if (!has(name)) return int64_t{0};
  auto n = base::parseInt(last(name));
  if (!n) return base::failf("--{} takes a number", name);
  return *n;
}

base::Result<int64_t> Args::count(std::string_view name, int64_t least, int64_t most, std::string_view why) const {
  if (!has(name)) return least;
  const std::string text(base::trim(last(name)));
  auto atMost = [&] {
    if (why.empty()) return base::failf("--{} is at most {}", name, most);
    return base::failf("--{} is at most {}: {}", name, most, why);
  };
  auto n = base::parseInt(text);
  if (!n) {
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      return base::failf("--{} takes a number from {} to {}", name, least, most);
    }
    // Too many digits for any number: past the end on its side. A count with no
    // bound (most is the largest number) takes it as that largest number.
    if (negative) return base::failf("--{} is at least {}", name, least);
    if (most == std::numeric_limits<int64_t>::max()) return most;
    return atMost();
  }
  if (*n < least) return base::failf("--{} is at least {}", name, least);
  if (*n > most) return atMost();
  return *n;
}

base::Result<std::string> Args::arg(size_t i, std::string_view noun) const {
  if (i >= words.size()) return base::failf("say which {}", noun);
  return words[i];
}

Args Args::after(size_t n) const {
  Args a = *this;
  a.words.erase(a.words.begin(), a.words.begin() + std::min(n, a.words.size()));
  return a;
}

}  // namespace tarvo::cli
