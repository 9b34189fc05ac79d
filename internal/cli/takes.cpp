// The flags each command takes. A flag a command does not take is refused before
// anything is asked of a server, so that a misspelt flag never runs the command as
// if it had not been given.
#include <algorithm>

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

// A command line as usage writes it: the command word, then sub-words; a word in
// capitals stands for any word (a bed, a printer, a part). The flags after it are
// all it takes besides --json, which every command takes.
struct Takes {
  std::string_view synopsis;
  std::string_view flags;
};
constexpr Takes kTakes[] = {
    {"link", "part"},
    {"open", "part"},
    {"code", "data"},
    {"find", ""},
    {"join", "name"},
    {"parts", "updates tag by"},
    {"parts check", ""},
    {"part PART", ""},
    {"part PART update", "beds"},
    {"part PART rederive", "revision"},
    {"part PART remove", ""},
    {"part PART tag", ""},
    {"registry", ""},
    {"registry set", "key-file"},
    {"registry off", ""},
    {"registry check", ""},
    {"faces", "pictures"},
    {"onshape docs", ""},
    {"onshape parts", "branch element"},
    {"onshape warm", "branch element no-exports all"},
    {"onshape auto", ""},
    {"onshape eagerness", ""},
    {"tags", ""},
    {"beds", "queued not-queued printed in limit tag by"},
    {"beds import", "in"},
    {"bed new", "name in tag " WHERE SLICING PARTS},
    {"bed BED", "picture"},
    {"bed BED add", PARTS},
    {"bed BED set", "name " WHERE SLICING},
    {"bed BED tag", ""},
    {"bed BED move", ""},
    {"bed BED undo", ""},
    {"bed BED back", ""},
    {"bed BED copy", ""},
    {"bed BED queue", "count front ready group"},
    {"bed BED slice", "out model slice"},
    {"bed BED delete", ""},
    {"bed BED reslice", ""},
    {"bed BED history", ""},
    // orient says why it takes neither.
    {"bed BED orient", "by-part every-plate"},
    {"bed BED arrange", "by-part every-plate"},
    {"bed BED remove", ""},
    {"bed BED item", ITEM},
    {"bed BED item ITEM faces", "pictures"},
    {"bed BED item ITEM engravings", "pictures"},
    {"bed BED item ITEM support-faces", "pictures"},
    {"bed BED item ITEM marks", ""},
    {"bed BED item ITEM paint", "enforce below block clear"},
    {"folders", ""},
    {"folder new", "in"},
    {"folder FOLDER", ""},
    {"folder FOLDER rename", ""},
    {"folder FOLDER move", ""},
    {"folder FOLDER queue", "count front ready"},
    {"folder FOLDER rm", ""},
    {"folder FOLDER delete", ""},
    {"queue", ""},
    {"queue move", "first last before ready later"},
    {"queue forecast", ""},
    {"cancel", ""},
    {"fail", "note retry"},
    {"tasks", ""},
    {"printers", ""},
    {"printers find", ""},
    {"printers add", "code name host"},
    {"printers remove", ""},
    {"camera", "picture"},
    // clear says why it takes no --ask.
    {"clear", "not frame note as codes ask"},
    {"stop", "note failed"},
    {"pause", ""},
    {"resume", ""},
    {"broken", "note"},
    {"mended", "note"},
    {"log", "limit kind before"},
    {"look-every", ""},
    {"home", ""},
    {"jog", ""},
    {"filaments", ""},
    {"tray", "filament material color"},
    {"read-tags", ""},
    {"check", ""},
    {"changer PRINTER", "kind plates routine areas"},
    {"changer kinds", ""},
    {"changer import", "kind"},
    {"changer kind", "name models sort routine areas"},
    {"buildplates", ""},
    {"buildplates add", "id side-1 side-2"},
    {"buildplates edit", "type id side-1 side-2"},
    {"buildplates remove", ""},
    {"buildplate", "side none"},
    {"colors", ""},
    {"defaults", "brim"},
    {"presets", ""},
    {"history", "printer part text limit"},
    {"job", ""},
    {"uid", ""},
    {"stats", "days printer"},
    {"telemetry", "since raw"},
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

}  // namespace

base::Status knownFlags(const Args& a) {
  const Takes* t = takesOf(a);
  if (!t) return base::ok();
  const auto takes = words(t->flags);
  for (const auto& name : a.given) {
    if (name == "json" || std::find(takes.begin(), takes.end(), name) != takes.end()) continue;
    return base::failf("tarvo {} has no flag --{}: tarvo help lists what it takes", t->synopsis, name);
  }
  return base::ok();
}

}  // namespace tarvo::cli
