/*
 * Keeps a set of typed command-line flags, fills them from arguments and prints their usage. A
 * defining call returns a reference into the flag's stored value, so a caller defines its flags,
 * calls parse and then reads through the references. The type of the default picks the variant's
 * alternative, and setValue, text and defaults all branch on it. When parse fails it writes the
 * reason and the usage to the given stream; flags that came before the bad one keep their new
 * values.
 */
#include "internal/base/flags.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace tarvo::base {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::string name, Value def, std::string usage) {
  if (flags_.contains(name)) {
    // A programming error, caught the first time the mode runs.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // On the heap, so the references handed out do not depend on how the container moves its
  // entries.
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = std::move(usage);
  // Taken before def is moved from, and kept because parse overwrites the value while the usage
  // still has to show the default.
  f->defText = text(def);
  f->value = std::move(def);
  Flag& ref = *f;
  flags_.emplace(std::move(name), std::move(f));
  return ref;
}

std::string& FlagSet::string(std::string name, std::string def, std::string usage) {
  // The get cannot miss, as define stores the same type it was given. The reference lasts because
  // later writes assign within that alternative; the other four work alike.
  return std::get<std::string>(define(std::move(name), std::move(def), std::move(usage)).value);
}

bool& FlagSet::boolean(std::string name, bool def, std::string usage) {
  return std::get<bool>(define(std::move(name), def, std::move(usage)).value);
}

int64_t& FlagSet::integer(std::string name, int64_t def, std::string usage) {
  return std::get<int64_t>(define(std::move(name), def, std::move(usage)).value);
}

double& FlagSet::number(std::string name, double def, std::string usage) {
  return std::get<double>(define(std::move(name), def, std::move(usage)).value);
}

std::chrono::nanoseconds& FlagSet::duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return std::get<std::chrono::nanoseconds>(define(std::move(name), def, std::move(usage)).value);
}

std::string FlagSet::text(const Value& v) {
  struct {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const { return gfmt(d); }
    // Qualified because a plain duration would find the member function that defines a flag.
    std::string operator()(std::chrono::nanoseconds d) const { return base::duration(d); }
  } visit;
  return std::visit(visit, v);
}

// Returns an empty string on success, else the reason for parse to print. The old value stays when
// the text cannot be read.
std::string FlagSet::setValue(Flag& f, std::string_view s) {
  // Tells a number that is too large from text that is no number; the bool and duration branches
  // do not make the difference.
  auto reason = [](const Error& e) { return is(e, ErrRange) ? "value out of range" : "parse error"; };
  if (auto* str = std::get_if<std::string>(&f.value)) {
    *str = std::string(s);
  } else if (auto* b = std::get_if<bool>(&f.value)) {
    auto r = parseBool(s);
    if (!r) return "parse error";
    *b = *r;
  } else if (auto* n = std::get_if<int64_t>(&f.value)) {
    auto r = parseInt(s, 0);
    if (!r) return reason(r.error());
    *n = *r;
  } else if (auto* d = std::get_if<double>(&f.value)) {
    auto r = parseDouble(s);
    if (!r) return reason(r.error());
    *d = *r;
  } else if (auto* ns = std::get_if<std::chrono::nanoseconds>(&f.value)) {
    auto r = parseDuration(s);
    if (!r) return "parse error";
    *ns = *r;
  }
  return {};
}

ParseResult FlagSet::parse(const std::vector<std::string>& args, std::FILE* err) {
  // Only the leftover words start afresh: values and set marks from an earlier parse stay.
  rest_.clear();
  auto failf = [&](const std::string& msg) {
    std::string out = msg + "\n" + usage();
    std::fwrite(out.data(), 1, out.size(), err);
    return ParseResult::Bad;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // The first word that is no flag ends the flags, even if more follow: with a boolean v, "-v
    // run -x" leaves "run" and "-x" as the rest. An empty argument counts as a word too.
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone is a word, not a flag
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // One or two minuses mean the same, but "---x", "-=x" and "--=x" are refused here. That also
    // ensures name[0] is no equals sign for the search below.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf(fmt::format("bad flag syntax: {}", s));

    bool hasValue = false;
    std::string_view value;
    // Splits at the first equals sign, so "-a=b=c" gives a the value "b=c". "-a=" counts as having
    // a value, an empty one.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no such flag is defined, so a program may define its own h or help.
      if (name == "help" || name == "h") {
        std::string out = usage();
        std::fwrite(out.data(), 1, out.size(), err);
        return ParseResult::Help;
      }
      return failf(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = *it->second;
    // A boolean takes a value only after an equals sign: "-v false" turns v on and leaves "false"
    // as the first of the rest.
    if (std::holds_alternative<bool>(f.value)) {
      if (hasValue) {
        if (auto why = setValue(f, value); !why.empty()) {
          return failf(fmt::format("invalid boolean value {} for -{}: {}", quote(value), name, why));
        }
      } else {
        // Assigns to the bool already in the variant, so the caller's reference stays valid.
        f.value = true;
      }
    } else {
      if (!hasValue && i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
        // Moving i on keeps it from being read as a flag.
        value = args[++i];
        hasValue = true;
      }
      if (!hasValue) return failf(fmt::format("flag needs an argument: -{}", name));
      if (auto why = setValue(f, value); !why.empty()) {
        return failf(fmt::format("invalid value {} for flag -{}: {}", quote(value), name, why));
      }
    }
    // Marked even when the value given equals the default, so isSet tells whether the flag was
    // given, not whether it changed.
    f.set = true;
  }
  // i is at the first word, or just past "--", or at the end, which leaves the rest empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult::Ok;
}

bool FlagSet::isSet(std::string_view name) const {
  auto it = flags_.find(name);
  // An undefined name gives false, just like a flag that was not given.
  return it != flags_.end() && it->second->set;
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  return out + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string b = "  -" + name;
    // A name in back quotes in the usage names the value; else the kind does.
    std::string use = f->usage;
    std::string valueName;
    bool quoted = false;
    // "write to `file`" names the value file and prints as "write to file". Only the first pair
    // counts; a lone quote stays in the text and the kind names the value.
    if (auto open = use.find('`'); open != std::string::npos) {
      if (auto close = use.find('`', open + 1); close != std::string::npos) {
        valueName = use.substr(open + 1, close - open - 1);
        use = use.substr(0, open) + valueName + use.substr(close + 1);
        quoted = true;
      }
    }
    if (!quoted) {
      struct {
        std::string operator()(const std::string&) const { return "string"; }
        // Empty, so that a switch is printed without a value after it.
        std::string operator()(bool) const { return ""; }
        std::string operator()(int64_t) const { return "int"; }
        std::string operator()(double) const { return "float"; }
        std::string operator()(std::chrono::nanoseconds) const { return "duration"; }
      } kind;
      valueName = std::visit(kind, f->value);
    }
    if (!valueName.empty()) b += " " + valueName;
    // Two spaces, a minus and one letter make 4: "  -v" stays on its line, while "  -n int" has 8
    // and breaks.
    if (b.size() <= 4) {
      b += "\t";  // a one-letter switch keeps its usage on the same line
    } else {
      b += "\n    \t";
    }
    for (char c : use) {
      if (c == '\n') {
        // Lines of a longer usage text get the same indent as the first.
        b += "\n    \t";
      } else {
        b += c;
      }
    }
    // The default, when it is not the kind's zero value.
    static const std::string zeros[] = {"", "false", "0", "0", "0s"};
    // The variant's index picks the entry, so zeros must follow the order of Value's types and
    // grow with them. An integer default of 0 is left out, while 5 prints as "(default 5)".
    if (f->defText != zeros[f->value.index()]) {
      if (std::holds_alternative<std::string>(f->value)) {
        b += fmt::format(" (default {})", quote(f->defText));
      } else {
        b += fmt::format(" (default {})", f->defText);
      }
    }
    out += b + "\n";
  }
  return out;
}

}  // namespace tarvo::base
