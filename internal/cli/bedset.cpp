// How a bed slices, from the setting flags: bed BED set, and the settings of bed new.
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/filament/filament.h"
#include "internal/layout/layout.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

namespace {

// The override that --support-angle writes. It lies in the same map as the pairs of --set, which
// are applied later and so win.
constexpr std::string_view kAngle = "support_threshold_angle";

// Drops a trailing suffix (compared as given) and the blanks around what is left.
std::string_view cut(std::string_view s, std::string_view suffix, bool anyCase) {
  // The first trim brings the suffix to the very end and the last one removes the blank before it:
  // " 150 MM " becomes "150 MM", then "150 ", then "150". With anyCase only the tail is lowered,
  // so suffix itself has to be in lower case.
  s = base::trim(s);
  if (s.size() >= suffix.size()) {
    std::string_view tail = s.substr(s.size() - suffix.size());
    if (anyCase ? base::toLower(tail) == suffix : tail == suffix) s.remove_suffix(suffix.size());
  }
  return base::trim(s);
}

// Tries the words first and then a size. "default" clears the field, which is not the same as
// "off": off stores false, and brimWord then no longer calls it the material's default.
base::Status brimFlag(const Args& a, v1::SliceSettings& s) {
  const std::string v = base::toLower(base::trim(a.last("brim")));
  if (v == "default") {
    s.clear_brim();
    s.set_brim_from_mm(0);
    return base::ok();
  }
  if (v == "on" || v == "yes" || v == "true" || v == "off" || v == "no" || v == "false") {
    s.set_brim(v == "on" || v == "yes" || v == "true");
    s.set_brim_from_mm(0);
    return base::ok();
  }
  auto mm = base::parseDouble(cut(v, "mm", true));
  // Written as !(x > 0) so that a NaN, which fails each comparison, is refused along with 0 and
  // negative sizes. The upper bound also stops infinity.
  if (!mm || !(*mm > 0) || *mm > 1e6) {
    return base::fail("--brim is on, off, a size in mm (round the parts that long) or default (its material's)");
  }
  s.set_brim(true);
  s.set_brim_from_mm(*mm);
  return base::ok();
}

// Reads s.filament() and s.any_filament(), so it has to run after --filament was applied.
base::Status colorFlag(Client& c, const base::Context& ctx, const Args& a, v1::SliceSettings& s) {
  const std::string typed = a.last("color");
  auto chosen = TARVO_TRY(colorOf(c, ctx, typed, s.filament()));
  if (!chosen.hex.empty() && s.any_filament()) {
    return base::fail("any filament prints in any color: leave out --color, or name a filament with --filament");
  }
  const auto& table = colorTable(c, ctx);
  if (!chosen.filamentID.empty() && chosen.filamentID != table.IDOfPreset(s.filament())) {
    // A filament named in the same command is not replaced without a word: the clash is an error.
    // Without --filament the bed changes to the line the color belongs to.
    if (a.has("filament")) {
      return base::failf("{} has no color named {}: it is {}'s (leave out --filament to make the bed that)",
                         filament::PresetBase(s.filament()), typed, table.PresetOf(chosen.filamentID));
    }
    // The colour is another line's: the bed takes that line's filament.
    s.set_filament(table.PresetOf(chosen.filamentID));
  }
  s.set_color(chosen.hex);
  s.set_color_code(chosen.code);
  return base::ok();
}

// Whether anything is asked of bed BED set.
bool changes(const Args& a) {
  // Each flag that bedSet, target or applySettings acts on has to be listed, or giving it alone
  // ends in "say what to change".
  for (auto f : {"name", "any", "printer", "model", "process", "filament", "plate", "supports", "support-angle", "infill",
                 "walls", "brim", "color", "gap", "set"}) {
    if (a.has(f)) return true;
  }
  return false;
}

}  // namespace

// An empty word gives SUPPORTS_UNSPECIFIED and not SUPPORTS_OFF, so not saying stays apart from
// saying no.
base::Result<int> supportsWord(std::string_view w) {
  const std::string v = base::toLower(w);
  if (v.empty()) return v1::SUPPORTS_UNSPECIFIED;
  if (v == "no" || v == "off" || v == "none") return v1::SUPPORTS_OFF;
  if (v == "on" || v == "yes" || v == "normal") return v1::SUPPORTS_NORMAL;
  if (v == "tree") return v1::SUPPORTS_TREE;
  return base::fail("supports are off, normal or tree");
}

// Changes only the fields whose flags are given. An error can come after earlier flags were stored
// in s, so the caller should pass a copy it can drop, as bedSet does. The order counts: filament
// before color, and --support-angle before --set.
base::Status applySettings(Client& c, const base::Context& ctx, const Args& a, v1::SliceSettings& s) {
  if (a.has("process")) s.set_process(a.last("process"));
  if (a.has("filament")) {
    // Taken before the field is overwritten, as Move below needs the line the color came from.
    const std::string oldFilament = s.any_filament() ? "" : s.filament();
    const std::string f = a.last("filament");
    const bool any = base::toLower(f) == "any";
    s.set_filament(any ? "" : f);
    s.set_any_filament(any);
    if (!a.has("color") && !s.color().empty()) {
      // The colour follows the filament to its line.
      const auto& table = colorTable(c, ctx);
      const std::string from = table.IDOfPreset(oldFilament), to = any ? "" : table.IDOfPreset(f);
      // Two presets of one filament line share an ID, and the color then stays untouched. "any"
      // has an empty ID, which could equal that of an unknown old filament, so it forces the move.
      if (from != to || any) {
        auto [hex, code] = table.Move(to, s.color(), s.color_code());
        s.set_color(hex);
        s.set_color_code(code);
      }
    }
  }
  if (a.has("plate")) {
    const std::string p(base::trim(a.last("plate")));
    if (p.empty()) return base::fail("--plate takes a plate type (tarvo presets lists them), or own for the printer's own");
    s.set_plate_type(base::toLower(p) == "own" ? "" : p);
  }
  if (a.has("supports")) s.set_supports(static_cast<v1::Supports>(TARVO_TRY(supportsWord(a.last("supports")))));
  if (a.has("support-angle")) {
    const std::string angle = TARVO_TRY(supportAngle(a, "preset"));
    if (angle.empty()) {
      s.mutable_overrides()->erase(std::string(kAngle));
    } else {
      (*s.mutable_overrides())[std::string(kAngle)] = angle;
    }
  }
  if (a.has("infill")) s.set_infill_percent(static_cast<int32_t>(TARVO_TRY(a.count("infill", 0, 100))));
  if (a.has("walls")) s.set_walls(static_cast<int32_t>(TARVO_TRY(a.count("walls", 1, 100))));
  if (a.has("brim")) TARVO_TRY(brimFlag(a, s));
  if (a.has("gap")) {
    // Here the suffix counts only in lower case, unlike --brim: "3 mm" is taken, "3MM" is refused.
    // A gap of 0 is allowed.
    auto mm = base::parseDouble(cut(a.last("gap"), "mm", false));
    if (!mm || !(*mm >= 0) || *mm > 1e6) return base::fail("--gap is the room between parts in mm, like --gap 3 (0 for the usual 6)");
    s.set_part_gap(*mm);
  }
  if (a.has("color")) TARVO_TRY(colorFlag(c, ctx, a, s));
  // Pairs are applied in the order given, so a later one for the same key wins, and an empty value
  // removes the key. The split is at the first '=', so a value may hold more of them.
  for (const auto& kv : a.all("set")) {
    auto eq = kv.find('=');
    const std::string key(base::trim(std::string_view(kv).substr(0, eq)));
    if (eq == std::string::npos || key.empty()) return base::fail("--set takes KEY=VALUE, like top_shell_layers=5");
    const std::string value(base::trim(std::string_view(kv).substr(eq + 1)));
    if (value.empty()) {
      s.mutable_overrides()->erase(key);
    } else {
      (*s.mutable_overrides())[key] = value;
    }
  }
  return base::ok();
}

base::Status bedSet(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  if (!changes(a)) {
    return base::fail(
        "say what to change: --name, where it prints (--any, --printer, --model) or how (--process, --filament, "
        "--plate, --supports, --support-angle, --infill, --walls, --brim, --color, --set)");
  }
  auto where = TARVO_TRY(target(c, ctx, a));
  v1::SliceSettings s = bed.settings();
  if (where) {
    const std::string model = TARVO_TRY(targetModel(c, ctx, where));
    // Another model's nozzle and plate type mean nothing on this one.
    if (!s.model().empty() && s.model() != model) {
      s.set_nozzle(0);
      s.clear_plate_type();
    }
    s.set_model(model);
  }
  // Runs after the model change above, so a --plate given for the new model is not cleared with
  // the old one.
  TARVO_TRY(applySettings(c, ctx, a, s));
  const bool named = a.has("name");
  const std::string name = a.last("name");
  // The lambda gets a list of beds and touches only the one with this id. The settings are
  // replaced as a whole by s, while name and target change only when asked for.
  auto saved = TARVO_TRY(c.lay->Edit(ctx, bed.id(), "", [&](std::vector<v1::Bed>& beds) {
    for (auto& b : beds) {
      if (b.id() != bed.id()) continue;
      if (named) b.set_name(name);
      if (where) *b.mutable_target() = *where;
      *b.mutable_settings() = s;
    }
    return base::ok();
  }));
  const v1::Bed after = saved.Bed ? *saved.Bed : bed;
  return showSaved(c, saved, [&] {
    c.line(bedHead(c, ctx, after));
    printSettings(c, ctx, after);
    const auto& before = bed.settings();
    const auto& now = after.settings();
    // The closing lines are for a color that changed because the filament did. They are left out
    // when --color chose it, when the bed had none, or when it stayed the same.
    if (!a.has("filament") || a.has("color") || before.color().empty() || now.color() == before.color()) return;
    if (!now.color().empty()) {
      c.p("Its color is {} now, the same color in {}.", colorWord(c, ctx, now.color(), now.color_code()),
          now.filament());
    } else {
      c.p("Its color is any now: {} is not made in {}.", now.filament(),
          colorWord(c, ctx, before.color(), before.color_code()));
    }
  });
}

}  // namespace tarvo::cli
