// What a slice asks for and which of a printer's trays feed it. These run for
// every Ready job on every printer in every pass: they read only the records
// they are given.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/bambu/printer.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/dispatch/queue.h"
#include "internal/base/text.h"
#include "internal/server/server.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace queue {
namespace {

// Lists the filaments a slice wants, finds a tray for each on a printer and puts the result into
// words or numbers. printWants makes the list, Asked and Loaded parse the colours once beside it,
// and pickTrays chooses; mismatch and unconfirmed then check the choice, and feedPlans shows it
// for each candidate printer. Wants, their colours and the chosen trays share one index, so an
// unused filament keeps its place with no tray. kRecentMs is how old a tray report may be, 15
// minutes.
constexpr int64_t kRecentMs = 900'000;

// ASCII case folded in place, as base::toLower folds: this runs for every tray of
// every printer a job is judged on.
bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// The want in words for the checks: its preset with the material, or the material.
std::string printsWords(const Want& w) {
  if (w.preset.empty()) return w.material;
  return w.preset + " (" + w.material + ")";
}

std::string described(const Want& w) {
  if (w.color.empty()) return w.material;
  return w.material + " in " + w.color;
}

}  // namespace

std::string NoTray::text() const {
  // ams is 0 for a print in one filament, which may also come from the external spool, so the AMS
  // is not mentioned.
  if (ams < 2) return "no " + described(want) + " loaded on " + printer;
  return fmt::format("no {} in {}'s AMS (a print in {} colors takes each from the AMS)", described(want), printer, ams);
}

// Cuts the preset name where " @BBL" begins: "Some PLA @BBL X1C" becomes "Some PLA". A name
// without it stays whole.
std::string presetBase(std::string_view preset) {
  auto at = preset.find(" @BBL");
  return std::string(at == std::string_view::npos ? preset : preset.substr(0, at));
}

// One want per filament in the slice's own order, unused ones included, since their position is
// the filament's number. The bed matters just for a slice that lists no filaments.
std::vector<Want> printWants(const v1::Bed* bed, const v1::Slice& slice) {
  std::vector<Want> out;
  const auto& sum = slice.summary();
  std::string preset = presetBase(sum.filament());
  if (sum.filaments_size() > 0) {
    for (const auto& f : sum.filaments()) {
      Want w;
      // A filament that names no material takes the one of the whole slice.
      w.material = f.material().empty() ? sum.material() : f.material();
      w.color = f.color();
      w.code = f.color_code();
      w.preset = preset;
      w.nozzle = f.nozzle_celsius();
      w.unused = f.unused();
      out.push_back(std::move(w));
    }
    return out;
  }
  Want w;
  w.material = sum.material();
  w.preset = preset;
  // Colour and code come from the same source, so the bed's colour is not paired with a code that
  // belongs to the slice's colour.
  if (bed && !bed->settings().color().empty()) {
    w.color = bed->settings().color();
    w.code = bed->settings().color_code();
  } else {
    w.color = slice.settings().color();
    w.code = slice.settings().color_code();
  }
  out.push_back(std::move(w));
  return out;
}

Asked::Asked(std::vector<Want> w) : wants(std::move(w)) {
  colors.reserve(wants.size());
  // Reads the member and not w, which has been moved from. colors[i] belongs to wants[i], and a
  // colour that cannot be parsed holds no value.
  for (const auto& x : wants) colors.push_back(rgb(x.color));
}

Loaded::Loaded(const v1::Printer& printer) : p(printer) {
  colors.reserve(static_cast<size_t>(p.trays_size()));
  // One entry per tray, in the order of p.trays(), because feeds uses the same index for both.
  for (const auto& t : p.trays()) colors.push_back(rgb(t.color()));
}

namespace {

bool near(const std::optional<RGB>& x, const std::optional<RGB>& y) {
  // A colour that could not be read matches nothing, not even another unreadable one.
  if (!x || !y) return false;
  int dr = x->r - y->r, dg = x->g - y->g, db = x->b - y->b;
  // Squared distance, with 4096 = 64². Two colours that differ by 64 in one channel still match; a
  // difference of 65 gives 4225 and does not.
  return dr * dr + dg * dg + db * db <= 4096;
}

// The one rule of a tray holding a colour, on colours already parsed.
bool holds(const v1::Tray& t, const std::optional<RGB>& trayColor, std::string_view color,
           const std::optional<RGB>& wantColor, std::string_view code) {
  if (color.empty()) return true;
  // When both sides have a code, the codes alone decide, however close the colours are. If either
  // lacks one, the colour distance does.
  if (!code.empty() && !t.color_code().empty()) return code == t.color_code();
  return near(trayColor, wantColor);
}

bool feeds(const Asked& a, size_t want, const Loaded& p, int tray) {
  const Want& w = a.wants[want];
  const v1::Tray& t = p.p.trays(tray);
  return equalFold(t.material(), w.material) &&
         holds(t, p.colors[static_cast<size_t>(tray)], w.color, a.colors[want], w.code);
}

// Chooses for a print that uses one filament, at index i. The external spool may serve here,
// unlike in a print of several.
Picked pickOne(const Asked& a, size_t i, const Loaded& p) {
  Picked out;
  // Sized for all wants, so the tray sits at the filament's own index and the unused ones stay
  // empty.
  out.trays.resize(a.wants.size());
  const Want& w = a.wants[i];
  if (w.material.empty()) {
    out.error = "the slice does not say its material";
    return out;
  }
  const v1::Tray* first = nullptr;
  const v1::Tray* firstAms = nullptr;
  const v1::Tray* active = nullptr;
  for (int k = 0; k < p.p.trays_size(); ++k) {
    const v1::Tray& t = p.p.trays(k);
    if (!feeds(a, i, p, k)) continue;
    if (!first) first = &t;
    if (!firstAms && !t.external()) firstAms = &t;
    if (!active && t.active()) active = &t;
  }
  // The active tray first, then an AMS slot, then any match. If the external spool and an AMS slot
  // both match and neither is active, the AMS slot is taken even when it is listed later.
  const v1::Tray* chosen = active ? active : firstAms ? firstAms : first;
  if (!chosen) {
    out.missing = NoTray{w, p.p.name(), 0};
    return out;
  }
  out.trays[i] = *chosen;
  return out;
}

}  // namespace

Picked pickTrays(const std::vector<Want>& wants, const v1::Printer& p) { return pickTrays(Asked(wants), Loaded(p)); }

// Returns a tray per used filament, or the want that has none, or an error. Callers must look at
// missing and error before the trays, which may be partly filled when a later filament finds
// nothing.
Picked pickTrays(const Asked& a, const Loaded& p) {
  const auto& wants = a.wants;
  std::vector<size_t> used;
  for (size_t i = 0; i < wants.size(); i++) {
    if (!wants[i].unused) used.push_back(i);
  }
  if (used.empty()) {
    Picked out;
    out.error = "the slice prints with no filament";
    return out;
  }
  // Counts used filaments, not listed ones: a slice that lists two and uses one goes to pickOne
  // and may print from the external spool.
  if (used.size() == 1) return pickOne(a, used[0], p);
  Picked out;
  out.trays.resize(wants.size());
  std::set<int32_t> taken;
  for (size_t i : used) {
    const Want& w = wants[i];
    if (w.material.empty()) {
      out.error = "the slice does not say its material";
      return out;
    }
    const v1::Tray* chosen = nullptr;
    for (int k = 0; k < p.p.trays_size(); ++k) {
      const v1::Tray& t = p.p.trays(k);
      // Each filament needs an AMS slot to itself, so a slot given to an earlier filament is
      // passed over even if it matches.
      if (t.external() || taken.contains(t.index())) continue;
      if (!feeds(a, i, p, k)) continue;
      // The first match stays unless a later one is active and it is not.
      if (!chosen || (t.active() && !chosen->active())) chosen = &t;
    }
    if (!chosen) {
      out.missing = NoTray{w, p.p.name(), static_cast<int>(used.size())};
      return out;
    }
    taken.insert(chosen->index());
    out.trays[i] = *chosen;
  }
  return out;
}

std::string mismatch(const std::vector<Want>& wants, const TrayChoice& trays) {
  // Guards the indexing below, which uses i for both lists.
  if (wants.size() != trays.size()) return "the slice and the trays chosen for it do not match";
  for (size_t i = 0; i < wants.size(); i++) {
    const Want& w = wants[i];
    if (w.unused) continue;
    // The words are made only for a mismatch: a match is the common case.
    auto desc = [&] { return printsWords(w); };
    // Filaments are numbered from 1 in the words, and just when there is more than one to tell
    // apart.
    auto suffix = [&] { return wants.size() > 1 ? fmt::format(" for filament {}", i + 1) : std::string(); };
    if (!trays[i]) return fmt::format("the slice prints {} but no tray is chosen{}", desc(), suffix());
    const v1::Tray& t = *trays[i];
    if (!equalFold(t.material(), w.material)) {
      return fmt::format("the slice prints {}{}, but {} holds {}", desc(), suffix(), trayWords(t.index()),
                         holdsWords(t));
    }
    // Allows 5 degrees above the tray's limit: with a limit of 230 a slice at 235 passes and one
    // at 236 is refused. A 0 on either side is treated as not given and skips the check.
    if (w.nozzle > 0 && t.nozzle_max() > 0 && t.nozzle_max() + 5 < w.nozzle) {
      return fmt::format("the slice prints {}{} at {} °C, hotter than {} takes (up to {} °C)", desc(), suffix(),
                         w.nozzle, trayWords(t.index()), t.nozzle_max());
    }
    // The same allowance below: with a minimum of 190 a slice at 185 passes and one at 184 does
    // not.
    if (w.nozzle > 0 && t.nozzle_min() > 0 && w.nozzle < t.nozzle_min() - 5) {
      return fmt::format("the slice prints {}{} at {} °C, cooler than {} takes (from {} °C)", desc(), suffix(),
                         w.nozzle, trayWords(t.index()), t.nozzle_min());
    }
  }
  return {};
}

std::string unconfirmed(const TrayChoice& trays, int64_t nowMs) {
  for (const auto& t : trays) {
    // An unused filament has no tray, so there is no report to wait for.
    if (!t) continue;
    if (t->confirmed_at() == 0) return "the printer has not said what " + trayWords(t->index()) + " holds yet";
    int64_t age = nowMs - t->confirmed_at();
    // A report of exactly 900,000 ms still counts as recent; one millisecond more does not.
    if (age > kRecentMs) {
      return "the printer last said what " + trayWords(t->index()) + " holds " + ageWords(age) +
             " ago, which is too long: waiting for it to say again";
    }
  }
  return {};
}

bool sameColor(std::string_view a, std::string_view b) { return near(rgb(a), rgb(b)); }

// The rule the picker uses, for callers without parsed colours; it parses both on each call.
bool trayHolds(const v1::Tray& t, std::string_view color, std::string_view code) {
  return holds(t, rgb(t.color()), color, rgb(color), code);
}

std::string ageWords(int64_t ms) {
  int64_t s = ms / 1000;
  int64_t n;
  std::string_view unit;
  // Units change at two and not at one, and parts are dropped: 119 seconds stays in seconds, 120
  // becomes "2 minutes", and 7199 is still "119 minutes". So "1" can occur with seconds alone.
  if (s >= 7200) n = s / 3600, unit = "hour";
  else if (s >= 120) n = s / 60, unit = "minute";
  else n = s, unit = "second";
  if (n == 1) return fmt::format("1 {}", unit);
  return fmt::format("{} {}s", n, unit);
}

// Builds a print's name from the title and the first six characters of the job ID, which keep
// apart two jobs with the same title.
std::string printName(std::string_view title, std::string_view jobID) {
  std::string kept;
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    // Drops control characters, quotes and slashes. Bytes of 0x80 and above pass, so text in UTF-8
    // is kept. Trimming comes afterwards, as a dropped character can leave a space at the end.
    if (u < 0x20 || c == '"' || c == '/' || c == '\\') continue;
    kept += c;
  }
  kept = trimmed(kept);
  // At most 48 characters, counted as UTF-8 sequences.
  size_t chars = 0, cut = 0;
  while (cut < kept.size()) {
    auto u = static_cast<unsigned char>(kept[cut]);
    // The first byte gives the length of the sequence: 0xC3 starts two bytes, 0xE2 three. A byte
    // that can start none counts as one, so the loop moves on even in broken text.
    size_t len = u < 0x80 ? 1 : (u >> 5) == 0x6 ? 2 : (u >> 4) == 0xE ? 3 : (u >> 3) == 0x1E ? 4 : 1;
    if (chars == 48) break;
    // A sequence cut short at the end of the title must not carry cut past it, or resize would add
    // zero bytes.
    cut = std::min(kept.size(), cut + len);
    chars++;
  }
  kept.resize(cut);
  if (kept.empty()) kept = "tarvo";
  return kept + " " + std::string(jobID.substr(0, 6));
}

}  // namespace queue

std::vector<v1::FeedPlan> Dispatch::feedPlans(const base::Context& ctx, const v1::Bed& bed) {
  using namespace queue;
  std::vector<v1::FeedPlan> out;
  // Without items or a slice there is nothing to feed, so no printer gets a plan.
  if (bed.items_size() == 0 || bed.slice_id().empty()) return out;
  const PrintFrom pf = printFromBed(ctx, bed);
  const Looks looks = looksOf(u_.clock.nowMs());
  for (const auto& p : u_.live.printerList()) {
    auto fed = feedingOf(looks, pf, bed.target(), p);
    if (!fed) continue;
    v1::FeedPlan plan;
    plan.set_printer_id(p.id());
    // The most lasting reason is shown first, and an old tray report when nothing else is wrong.
    // An empty problem means the trays can feed the bed.
    plan.set_problem(!fed->lasting.empty()   ? fed->lasting
                     : !fed->slicing.empty() ? fed->slicing
                                             : fed->unsaid);
    const std::string preset = fed->slice ? fed->slice->summary().filament() : std::string();
    for (size_t i = 0; i < fed->wants().size(); i++) {
      const Want& w = fed->wants()[i];
      auto* f = plan.add_filaments();
      f->set_number(static_cast<int32_t>(i + 1));
      f->set_material(w.material);
      f->set_preset(preset);
      f->set_color(w.color);
      f->set_color_code(w.code);
      f->set_unused(w.unused);
      // trays is empty when picking failed, so the size is checked before the index. The filament
      // is then still listed, with tray -1.
      const auto* t = i < fed->trays.size() && fed->trays[i] ? &*fed->trays[i] : nullptr;
      f->set_tray(t ? t->index() : -1);
      if (t) f->set_holds(holdsWords(*t));
    }
    out.push_back(std::move(plan));
  }
  return out;
}

namespace queue {

// Tray numbers in filament order, with -1 for a filament without a tray: slot 2, none, slot 0
// gives {2, -1, 0}. A print from the external spool alone returns false and an empty list.
std::pair<bool, std::vector<int32_t>> amsMapping(const TrayChoice& trays) {
  bool useAms = std::any_of(trays.begin(), trays.end(), [](const auto& t) { return t && !t->external(); });
  std::vector<int32_t> out;
  if (!useAms) return {false, out};
  for (const auto& t : trays) out.push_back(t ? t->index() : -1);
  return {true, out};
}

std::string bedTypeOf(const v1::Printer& p) {
  if (!p.has_build_plate()) return "auto";
  auto t = bambu::bedType(p.build_plate().type());
  // A plate type that bambu::bedType does not know falls back to "auto", as does a printer that
  // reports no plate.
  return t ? *t : "auto";
}

std::string plateWords(const v1::Printer& p) {
  if (!p.has_build_plate()) return "no build plate";
  const auto& b = p.build_plate();
  // The type stands in brackets after the name, or alone when the plate has none; a named side is
  // added as ", ... up".
  std::string out = b.name().empty() ? b.type() : b.name() + " (" + b.type() + ")";
  if (!b.side_name().empty()) out += ", " + b.side_name() + " up";
  return out;
}

}  // namespace queue
}  // namespace tarvo::server
