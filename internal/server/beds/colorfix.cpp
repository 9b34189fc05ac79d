/*
 * Finds colours that stray from a bed's filament and moves them onto the filament's line. mendSet
 * does the work on a set held in memory and hands back a colorFix per change, which fixWords turns
 * into a line of text. CheckColors mends what it loaded and returns just the words, going by the
 * stored catalog. Beds::mendColors takes the table from the bed settings, saves each changed set
 * under the version it read, and after a good save records, logs and announces it.
 */
#include "internal/server/beds/beds.h"

#include <set>

#include "internal/base/text.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/store/beds.h"
#include "internal/store/errors.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Compares without regard to letter case, so "#f75403" and "#F75403" count as one colour.
bool sameFold(std::string_view a, std::string_view b) { return base::toUpper(a) == base::toUpper(b); }

// Moves one colour onto the line when its code strays from the filament.
bool mendOne(const filament::Table& table, std::string_view filament, std::string_view line, std::string* color,
             std::string* code, colorFix& fix) {
  // The code decides, not the colour: a code Strays does not flag leaves the colour, the code and
  // fix as they were.
  if (!table.Strays(filament, *code).second) return false;
  auto [to, toCode] = table.Move(line, *color, *code);
  fix.from = *color;
  fix.fromCode = *code;
  fix.to = to;
  // fix takes its copies before to and toCode are moved out below; the other way round it would
  // record emptied strings.
  fix.toCode = toCode;
  *color = std::move(to);
  *code = std::move(toCode);
  return true;
}

// Names a colour by its table entry when the entry's first colour matches, so 33102 with #000000
// reads "PETG HF Black #000000". A code that is missing from the table, or that belongs to another
// colour, leaves the bare colour, and an empty colour reads "any color".
std::string colorWords(const filament::Table& table, const std::string& color, const std::string& code) {
  if (color.empty()) return "any color";
  if (auto c = table.ByCode(code); c && c->colors_size() > 0 && sameFold(c->colors(0), color)) {
    return c->filament() + " " + c->name() + " " + color;
  }
  return color;
}

}  // namespace

// A bed's own mend comes before those of its parts. The filament is never changed here, just
// colours and codes.
std::vector<colorFix> mendSet(const filament::Table& table, v1::BedGroupState& set) {
  std::vector<colorFix> out;
  for (auto& bed : *set.mutable_beds()) {
    // Skipping a bed without settings also keeps mutable_settings below from creating an empty
    // one.
    if (!bed.has_settings() || bed.settings().any_filament()) continue;  // any filament takes any colour
    auto* st = bed.mutable_settings();
    const std::string filament = st->filament();
    const std::string line = table.IDOfPreset(filament);
    // Works on copies and writes them back after a mend, so a bed with nothing stray is left
    // untouched.
    std::string color = st->color(), code = st->color_code();
    colorFix fix{bed.id(), "", "", "", "", ""};
    if (mendOne(table, filament, line, &color, &code, fix)) {
      st->set_color(color);
      st->set_color_code(code);
      out.push_back(std::move(fix));
    }
    // Parts are judged by the bed's filament and line, as the parts have no filament of their own
    // here.
    for (auto& it : *bed.mutable_items()) {
      std::string c = it.color(), k = it.color_code();
      colorFix f{bed.id(), it.id(), "", "", "", ""};
      if (mendOne(table, filament, line, &c, &k, f)) {
        it.set_color(c);
        it.set_color_code(k);
        out.push_back(std::move(f));
      }
    }
  }
  return out;
}

// Reads the filament and part names from the set, which mending leaves alone, so the mended set
// serves as well as the one before. The old and new colours come from the fix.
std::string fixWords(const filament::Table& table, const std::map<std::string, std::string>& titles,
                     const v1::BedGroupState& set, const colorFix& fix) {
  auto t = titles.find(fix.bed);
  std::string line = t != titles.end() && !t->second.empty() ? t->second : fix.bed;
  for (const auto& bed : set.beds()) {
    if (bed.id() != fix.bed) continue;
    const auto& st = bed.settings();
    line += " (" + (st.filament().empty() || st.any_filament() ? std::string("any filament") : st.filament()) + ")";
    if (!fix.part.empty()) {
      for (const auto& it : bed.items()) {
        if (it.id() == fix.part) line += ", part " + it.name();
      }
    }
    break;
  }
  return line + ": " + colorWords(table, fix.from, fix.fromCode) + " to " + colorWords(table, fix.to, fix.toCode);
}

std::map<std::string, std::string> bedTitles(const base::Context& ctx, store::BedsArea& st, std::string_view group) {
  std::map<std::string, std::string> out;
  store::BedFilter f;
  f.GroupID = std::string(group);
  auto beds = st.Beds(ctx, f);
  // Without titles fixWords falls back to bed ids, so a failed read here does not stop the mend or
  // the check.
  if (!beds) return out;
  for (const auto& b : *beds) out[b.id()] = b.title();
  return out;
}

// A failed read of the sets or of one set ends the whole check with that error, whereas mendColors
// logs a bad set and goes on to the next.
base::Result<std::vector<std::string>> CheckColors(const base::Context& ctx, store::Store& st) {
  auto bytes = TARVO_TRY(st.FindValue(ctx, "presets"));
  v1::PresetCatalog cat;
  // No stored value and one that does not decode get the same answer.
  if (!bytes || !wire::decode(*bytes, cat)) {
    return base::fail(base::Error(
        "this tarvo keeps no catalog of presets yet (no worker has brought one): there is no table of colors to go by"));
  }
  auto table = filament::Table::New(&cat);
  if (table.Empty()) return base::fail(base::Error("the catalog this tarvo keeps has no table of colors"));
  auto groups = TARVO_TRY(st.Groups(ctx));
  std::vector<std::string> lines;
  for (const auto& g : groups) {
    auto state = TARVO_TRY(st.GroupState(ctx, g));
    auto fixes = mendSet(table, state.first);
    if (fixes.empty()) continue;
    auto titles = bedTitles(ctx, st, g);
    for (const auto& f : fixes) lines.push_back(fixWords(table, titles, state.first, f));
  }
  return lines;
}

void Beds::mendColors(const base::Context& ctx) {
  // Runs before the table is fetched, so a table changed by this hook is the one used.
  if (beforeMending) beforeMending();
  filament::Table table;
  {
    // The lock covers fetching the table and nothing more; the store is read and written after it
    // is released.
    base::MutexLock lock(u_.lock.mu());
    table = u_.bedSettings.colorsLocked();
  }
  if (table.Empty()) return;
  auto groups = u_.bedRows.Groups(ctx);
  if (!groups) {
    u_.log.error("beds: read the sets to fit their colors", "error", groups.error().text());
    return;
  }
  for (const auto& g : *groups) {
    auto state = u_.bedRows.GroupState(ctx, g);
    if (!state) {
      u_.log.error("beds: read a set to fit its colors", "group", g, "error", state.error().text());
      continue;
    }
    auto fixes = mendSet(table, state->first);
    if (fixes.empty()) continue;
    store::GroupSave save;
    save.GroupID = g;
    // The version read with the state lets the store refuse the save with ErrBedsChanged if the
    // set was saved in between.
    save.Version = state->second;
    save.Beds.assign(state->first.beds().begin(), state->first.beds().end());
    // Sets are saved one at a time, so a failure on one leaves the others to be mended.
    auto saved = u_.bedRows.SaveGroups(ctx, {save});
    if (!saved) {
      // Someone saved the set since it was read: theirs stands, and the next run mends it.
      if (base::is(saved.error(), store::ErrBedsChanged)) continue;
      u_.log.error("beds: fit a set's colors", "group", g, "error", saved.error().text());
      continue;
    }
    (void)record(ctx, g, 0, "colors made the filament's");  // logs its own failure
    auto titles = bedTitles(ctx, u_.bedRows, g);
    // A bed with its own colour and one part mended gives two log lines but one event, as the set
    // holds its id once.
    std::set<std::string> beds;
    for (const auto& f : fixes) {
      u_.log.info("beds: a color made the filament's", "bed", f.bed, "part", f.part, "change",
                   fixWords(table, titles, state->first, f));
      beds.insert(f.bed);
    }
    for (const auto& b : beds) u_.events.bedsChanged(b);
  }
}

}  // namespace tarvo::server
