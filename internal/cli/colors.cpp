// Colours as a person names them and as the shell shows them, on the filament colour
// table built once per command from the presets the server keeps.
#include <array>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/filament/filament.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

struct ColorTable {
  filament::Table table;
};

namespace {

// The colour words: "gray" and "grey" name one colour, which reads back as "gray".
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kColorWords = {{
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

bool hexColor(std::string_view s) {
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
    // A server that cannot say leaves colour names to the colour words.
    if (c.sliceSvc) {
      auto res = call(ctx, c.sliceSvc, &tarvov1connect::SliceServiceClient::ListPresets, v1::ListPresetsRequest{});
      if (res) t->table = filament::Table::New(res->has_catalog() ? &res->catalog() : nullptr);
    }
    c.colors = std::move(t);
  }
  return c.colors->table;
}

base::Result<Color> colorOf(Client& c, const base::Context& ctx, std::string_view textIn, std::string_view preset) {
  std::string_view text = base::trim(textIn);
  if (text.empty() || base::toLower(text) == "any") return Color{};
  std::string_view digits = text.starts_with('#') ? text.substr(1) : text;
  if (hexColor(digits)) return Color{"#" + base::toUpper(digits), "", ""};
  const filament::Table& t = colorTable(c, ctx);
  const std::string id = t.IDOfPreset(preset);
  if (!id.empty() && !t.Colors(id).empty()) {
    auto chosen = TARVO_TRY(t.Choose(id, text));
    return Color{chosen.Hex, chosen.Code, chosen.FilamentID};
  }
  const std::string lower = base::toLower(text);
  for (const auto& [w, hex] : kColorWords) {
    if (w == lower) return Color{std::string(hex), "", ""};
  }
  if (!t.Empty()) {
    auto hex = TARVO_TRY(t.Value(text));
    return Color{hex, "", ""};
  }
  return base::fail("a color is a name (black, white, gray, red, ...) or #RRGGBB");
}

std::string colorWord(Client& c, const base::Context& ctx, std::string_view hex, std::string_view code) {
  const filament::Table& t = colorTable(c, ctx);
  if (auto known = t.ByCode(code); known && known->colors_size() > 0 && base::toLower(known->colors(0)) == base::toLower(hex)) {
    return fmt::format("{} {} {}", known->filament(), known->name(), hex);
  }
  if (!t.Empty()) return std::string(hex);
  for (const auto& [w, value] : kColorWords) {
    if (w != "grey" && value == hex) return std::string(w);
  }
  return std::string(hex);
}

}  // namespace tarvo::cli
