// The words and flags each command takes. One it does not take is refused before
// anything is asked of a server, so that a misspelt flag or a word too many never
// runs the command as if it had not been given.
#include <algorithm>
#include <optional>
#include <vector>

#include "internal/base/text.h"
#include "internal/cli/shell.h"

namespace tarvo::cli {

namespace {

// Flags that several commands share.
#define WHERE "any printer model "
#define SLICING "process filament plate supports support-angle infill walls brim color gap set "
#define PARTS "orient copies uid at yaw supports color part branch element "
#define ITEM                                                                                              \
  "to at yaw color supports support-angle uid enforcers-only drop-shape drop-setting choice depth face " \
  "uid-code uid-text best-place add-text drop-text size shift text text-size text-shift "                \
  "version-mark version-size version-shift code-mark code-size code-shift "

// The rows (shell.h says how to read one).
constexpr Takes kTakes[] = {
    {"link", "WHAT", "part"},
    {"open", "WHAT", "part"},
    {"code", "", "data"},
    {"find", "", ""},
    {"join", "*", "name"},
    {"parts", "[WORDS...]", "updates tag by"},
    {"parts check", "[PART...]", ""},
    {"part PART", "*", ""},
    {"part PART update", "", "beds"},
    {"part PART rederive", "", "revision"},
    {"part PART remove", "", ""},
    {"part PART tag", "add|remove TAG...", ""},
    {"registry", "*", ""},
    {"registry set", "URL", "key-file"},
    {"registry off", "", ""},
    {"registry check", "[PART]", ""},
    {"faces", "PART", "pictures"},
    {"onshape docs", "[WORDS...]", ""},
    {"onshape parts", "LINK", "branch element"},
    {"onshape warm", "LINK", "branch element no-exports all"},
    {"onshape auto", "[on|off]", ""},
    {"onshape eagerness", "[quiet|normal|eager]", ""},
    {"tags", "", ""},
    {"beds", "", "queued not-queued printed in limit tag by"},
    {"beds import", "*", "in"},
    {"bed new", "[PART...]", "name in tag " WHERE SLICING PARTS},
    {"bed BED", "*", "picture"},
    {"bed BED add", "PART...", PARTS},
    {"bed BED set", "", "name " WHERE SLICING},
    {"bed BED tag", "add|remove TAG...", ""},
    {"bed BED move", "*", ""},
    {"bed BED undo", "", ""},
    {"bed BED back", "*", ""},
    {"bed BED copy", "", ""},
    {"bed BED queue", "", "count front before ready group"},
    {"bed BED slice", "", "out model slice"},
    {"bed BED delete", "", ""},
    {"bed BED reslice", "", ""},
    {"bed BED history", "", ""},
    // orient says why it takes neither.
    {"bed BED orient", "[ITEM...]", "by-part every-plate"},
    {"bed BED arrange", "[ITEM...]", "by-part every-plate"},
    {"bed BED remove", "ITEM...", ""},
    {"bed BED item", "*", ITEM},
    {"bed BED item ITEM faces", "", "pictures"},
    {"bed BED item ITEM engravings", "", "pictures"},
    {"bed BED item ITEM support-faces", "", "pictures"},
    {"bed BED item ITEM marks", "", ""},
    {"bed BED item ITEM paint", "", "enforce below block clear"},
    {"folders", "", ""},
    {"folder new", "*", "in"},
    {"folder FOLDER", "*", ""},
    {"folder FOLDER rename", "*", ""},
    {"folder FOLDER move", "*", ""},
    {"folder FOLDER queue", "", "count front ready"},
    {"folder FOLDER rm", "", ""},
    {"folder FOLDER delete", "", ""},
    {"queue", "*", ""},
    {"queue move", "JOB", "first last before ready later"},
    {"queue forecast", "", ""},
    {"cancel", "JOB", ""},
    {"fail", "JOB", "note retry"},
    {"tasks", "", ""},
    // Any word but its sub-words lists them, as none does.
    {"printers", "[WORD]", ""},
    {"printers find", "", ""},
    {"printers add", "SERIAL", "code name host"},
    {"printers remove", "PRINTER", ""},
    {"camera", "PRINTER", "picture"},
    // clear says why it takes no --ask.
    {"clear", "PRINTER", "not frame note as codes ask"},
    {"stop", "PRINTER", "note failed"},
    {"pause", "PRINTER", ""},
    {"resume", "PRINTER", ""},
    {"broken", "PRINTER", "note"},
    {"mended", "PRINTER", "note"},
    {"log", "PRINTER", "limit kind before"},
    {"look-every", "[DURATION]", ""},
    {"home", "PRINTER", ""},
    {"jog", "PRINTER AXIS MM", ""},
    {"filaments", "[PRINTER]", ""},
    {"tray", "PRINTER SLOT", "filament material color"},
    {"read-tags", "PRINTER", ""},
    {"check", "PRINTER", ""},
    {"changer PRINTER", "", "kind plates routine areas"},
    {"changer kinds", "", ""},
    {"changer import", "FILE", "kind"},
    {"changer kind", "ID", "name models sort routine areas"},
    {"buildplates", "[WORD]", ""},
    {"buildplates add", "TYPE", "id side-1 side-2"},
    {"buildplates edit", "PLATE", "type id side-1 side-2"},
    {"buildplates remove", "PLATE", ""},
    {"buildplate", "PRINTER [PLATE]", "side none"},
    {"colors", "[FILAMENT] [WORDS...]", ""},
    {"defaults", "[MATERIAL]", "brim"},
    {"presets", "[MODEL...]", ""},
    {"history", "", "printer part text limit"},
    {"job", "JOB", ""},
    {"uid", "UID", ""},
    {"stats", "", "days printer"},
    {"telemetry", "", "since raw"},
};

#undef WHERE
#undef SLICING
#undef PARTS
#undef ITEM

bool placeholder(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find(' ', at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The row of the command line: its command word, and of the rows whose sub-words
// it begins with, the longest; of two alike, the one with more words written out
// ("changer kinds" before "changer PRINTER"). None when no row fits (a command
// missing its first word, which the command itself refuses).
}  // namespace

const Takes* takesOf(const Args& a) {
  const Takes* best = nullptr;
  size_t bestWords = 0, bestLiterals = 0;
  for (const auto& t : kTakes) {
    auto w = words(t.synopsis);
    if (w[0] != a.command || w.size() - 1 > a.words.size()) continue;
    size_t literals = 0;
    bool fits = true;
    for (size_t i = 1; i < w.size() && fits; ++i) {
      if (placeholder(w[i])) continue;
      fits = w[i] == a.words[i - 1];
      ++literals;
    }
    if (!fits) continue;
    if (!best || w.size() > bestWords || (w.size() == bestWords && literals > bestLiterals)) {
      best = &t;
      bestWords = w.size();
      bestLiterals = literals;
    }
  }
  return best;
}

namespace {

// The name a word with one dash would have as a flag ("json" of "-json=false"); none
// for any other word.
std::optional<std::string_view> dashName(std::string_view w) {
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return std::nullopt;
  return w.substr(1, w.find('=') - 1);
}

bool knownCommand(std::string_view word) {
  return std::any_of(std::begin(kTakes), std::end(kTakes), [&](const Takes& t) { return words(t.synopsis)[0] == word; });
}

// The optimal string alignment distance: edits of one character, and two neighbours swapped.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The flag of the command a misspelt name stands for: the nearest, when it is near
// enough not to be another word (one edit in a short name, two in a longer one).
std::optional<std::string_view> resembles(std::string_view name, const std::vector<std::string_view>& takes) {
  std::optional<std::string_view> best;
  size_t bestDistance = name.size() <= 4 ? 2 : 3;  // one past the most that counts
  auto consider = [&](std::string_view flag) {
    if (size_t d = distance(name, flag); d < bestDistance) {
      best = flag;
      bestDistance = d;
    }
  };
  for (auto f : takes) consider(f);
  consider("json");
  return best;
}

base::Status refused(std::string_view head, std::string_view given, std::string_view name,
                     const std::vector<std::string_view>& takes) {
  if (auto near = resembles(name, takes)) {
    return base::failf("tarvo {} has no flag {}: it has --{}; tarvo help lists what it takes", head, given, *near);
  }
  return base::failf("tarvo {} has no flag {}: tarvo help lists what it takes", head, given);
}

}  // namespace

std::span<const Takes> takesTable() { return kTakes; }

bool spellsAFlag(std::string_view word) {
  auto name = dashName(word);
  if (!name) return false;
  if (*name == "json") return true;
  return std::any_of(std::begin(kTakes), std::end(kTakes), [&](const Takes& t) {
    const auto flags = words(t.flags);
    return std::find(flags.begin(), flags.end(), *name) != flags.end();
  });
}

base::Status checkTakes(const Args& a) {
  const Takes* t = takesOf(a);
  if (!t && !knownCommand(a.command)) return base::ok();
  const auto takes = t ? words(t->flags) : std::vector<std::string_view>{};
  // Flags begin with two dashes. A word with one that spells a flag of the command
  // ("-json", "-limit") is that flag mistyped; any other is a word ("-0.5", a folder
  // called "-Drafts", a part "-odd.stl").
  for (size_t i = 0; i < std::min(a.words.size(), a.typed); ++i) {
    const std::string& w = a.words[i];
    auto name = dashName(w);
    if (!name || (*name != "json" && std::find(takes.begin(), takes.end(), *name) == takes.end())) continue;
    return refused(t ? t->synopsis : a.command, std::string_view(w).substr(0, name->size() + 1), *name, takes);
  }
  if (!t) return base::ok();
  for (const auto& name : a.given) {
    if (name == "json" || std::find(takes.begin(), takes.end(), name) != takes.end()) continue;
    return refused(t->synopsis, "--" + name, name, takes);
  }
  if (t->words == "*") return base::ok();
  const auto more = words(t->words);
  const bool any = t->words.find("...") != std::string_view::npos;
  const size_t most = words(t->synopsis).size() - 1 + more.size();
  if (!any && a.words.size() > most) {
    return base::failf("tarvo {}{}{} has no word {}: tarvo help lists what it takes", t->synopsis,
                       t->words.empty() ? "" : " ", t->words, base::quote(a.words[most]));
  }
  return base::ok();
}

}  // namespace tarvo::cli
