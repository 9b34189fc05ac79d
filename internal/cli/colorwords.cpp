// Filament colours: the table of Bambu's colours from the server's preset catalogue,
// read once per command, the colour a person types and the words a colour is shown by.
#include <array>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/filament/filament.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

// Turns what a person types into a hex colour and a stored colour back into words, both over one
// table that colorTable fetches on first use and keeps in the client. colorOf tries a hex code,
// then the preset's own filament line, then the colour words, then the whole table. colorWord
// names a table colour only when code and hex agree.
struct ColorTable {
  filament::Table table;
};

namespace {

// The colour words, in order; "gray" and "grey" are one colour, shown as "gray".
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kWords = {{
    {"black", "#000000"},
    {"white", "#FFFFFF"},
    {"gray", "#8E9089"},
    {"grey", "#8E9089"},
    {"red", "#C12E1F"},
    {"orange", "#FF6A13"},
    {"yellow", "#F4EE2A"},
    {"green", "#00AE42"},
    {"blue", "#0A2989"},
    {"purple", "#5E43B7"},
    {"pink", "#F55A74"},
    {"brown", "#7D6556"},
}};

bool hex6(std::string_view s) {
  if (s.size() != 6) return false;
  for (char ch : s) {
    if (base::hexDigit(ch) < 0) return false;
  }
  return true;
}

}  // namespace

const filament::Table& colorTable(Client& c, const base::Context& ctx) {
  if (!c.colors) {
    auto t = std::make_shared<ColorTable>();
    // Without the catalogue colours go by their words alone.
    if (c.sliceSvc) {
      // A failed call leaves the table empty, and that empty table is still kept below, so later
      // lookups with this client do not ask again.
      if (auto res = call(ctx, c.sliceSvc, &tarvov1connect::SliceServiceClient::ListPresets, v1::ListPresetsRequest{})) {
        t->table = filament::Table::New(res->has_catalog() ? &res->catalog() : nullptr);
      }
    }
    c.colors = std::move(t);
  }
  return c.colors->table;
}

base::Result<ColorChoice> colorOf(Client& c, const base::Context& ctx, std::string_view text, std::string_view preset) {
  const std::string_view t = base::trim(text);
  const std::string lower = base::toLower(t);
  if (t.empty() || lower == "any") return ColorChoice{};
  std::string_view digits = t.starts_with("#") ? t.substr(1) : t;
  // Tried before any name, so facade is read as #FACADE.
  if (hex6(digits)) return ColorChoice{"#" + base::toUpper(digits), "", ""};
  const auto& table = colorTable(c, ctx);
  const std::string line = table.IDOfPreset(preset);
  // Once the preset's line has colours its answer is final: an error from Choose goes back at
  // once, and the words below are not tried.
  if (!line.empty() && !table.Colors(line).empty()) {
    auto chosen = TARVO_TRY(table.Choose(line, t));
    return ColorChoice{chosen.Hex, chosen.Code, chosen.FilamentID};
  }
  // With no such line, brown is #7D6556 from this list, whatever the table calls Brown.
  for (const auto& [w, hex] : kWords) {
    if (w == lower) return ColorChoice{std::string(hex), "", ""};
  }
  if (!table.Empty()) {
    auto hex = TARVO_TRY(table.Value(t));
    return ColorChoice{hex, "", ""};
  }
  return base::fail("a color is a name (black, white, gray, red, ...) or #RRGGBB");
}

std::string colorWord(Client& c, const base::Context& ctx, std::string_view hex, std::string_view code) {
  const auto& table = colorTable(c, ctx);
  // A code whose first colour differs from hex, letter case aside, gives no name.
  if (auto known = table.ByCode(code); known && !known->colors().empty() &&
                                          base::toLower(known->colors(0)) == base::toLower(hex)) {
    return fmt::format("{} {} {}", known->filament(), known->name(), hex);
  }
  if (!table.Empty()) return std::string(hex);
  for (const auto& [w, value] : kWords) {
    if (value == hex && w != "grey") return std::string(w);
  }
  return std::string(hex);
}

}  // namespace tarvo::cli
