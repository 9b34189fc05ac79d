// Colours as a person names them and as the shell shows them, on the filament colour
// table built once per command from the presets the server keeps.
#include <array>
#include <set>

#include "internal/base/text.h"
#include "internal/cli/colortable.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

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

// True for exactly six hex digits. The caller strips a leading "#" first, and short forms such as
// "FFF" are refused.
bool hexColor(std::string_view s) {
  if (s.size() != 6) return false;
  for (char ch : s) {
    if (base::hexDigit(ch) < 0) return false;
  }
  return true;
}

}  // namespace

// The first call fills c.colors and later ones return the same table with no further request. A
// failed read is kept as well: it is not retried, and its error waits in read for colorTableRead.
// The reference points into c.colors, so it lasts only as long as that object.
const filament::Table& colorTable(Client& c, const base::Context& ctx) {
  if (!c.colors) {
    auto t = std::make_shared<ColorTable>();
    // A server that cannot say leaves colour names to the colour words.
    if (c.sliceSvc) {
      auto res = call(ctx, c.sliceSvc, &tarvov1connect::SliceServiceClient::ListPresets, v1::ListPresetsRequest{});
      if (res) t->table = filament::Table::New(res->has_catalog() ? &res->catalog() : nullptr);
      if (!res) t->read = base::fail(std::move(res.error()));
    }
    c.colors = std::move(t);
  }
  return c.colors->table;
}

base::Status colorTableRead(Client& c, const base::Context& ctx) {
  // Called for its effect: it makes sure c.colors is set before read is taken from it.
  colorTable(c, ctx);
  return c.colors->read;
}

// Tries the cheapest and most exact readings first: nothing or "any" gives an empty Color, then
// hex digits, then the preset's own colors, then the colour words, then the whole table. So "
// #ff6a13 " becomes "#FF6A13" without asking the server for the table.
base::Result<Color> colorOf(Client& c, const base::Context& ctx, std::string_view textIn, std::string_view preset) {
  std::string_view text = base::trim(textIn);
  if (text.empty() || base::toLower(text) == "any") return Color{};
  std::string_view digits = text.starts_with('#') ? text.substr(1) : text;
  if (hexColor(digits)) return Color{"#" + base::toUpper(digits), "", ""};
  const filament::Table& t = colorTable(c, ctx);
  const std::string id = t.IDOfPreset(preset);
  // When the preset's filament has colors, Choose alone decides: its error is returned and the
  // colour words are not tried, so "red" need not mean #C12E1F here.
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
  // Reached only with an empty table. A failure to read it is reported first, since that explains
  // more than the general message.
  TARVO_TRY(colorTableRead(c, ctx));
  return base::fail("a color is a name (black, white, gray, red, ...) or #RRGGBB");
}

std::string colorWord(Client& c, const base::Context& ctx, std::string_view hex, std::string_view code) {
  const filament::Table& t = colorTable(c, ctx);
  // The code's entry is used only if its first color equals hex, letter case aside; otherwise the
  // name would describe another color. The size check guards colors(0).
  if (auto known = t.ByCode(code); known && known->colors_size() > 0 && base::toLower(known->colors(0)) == base::toLower(hex)) {
    return fmt::format("{} {} {}", known->filament(), known->name(), hex);
  }
  // With a table at hand an unmatched color stays as hex; the colour words serve only when the
  // table is empty.
  if (!t.Empty()) return std::string(hex);
  for (const auto& [w, value] : kColorWords) {
    // Skipping "grey" makes #8E9089 read "gray" whatever the order of the list. The comparison is
    // exact, so hex in lower case is returned as it came.
    if (w != "grey" && value == hex) return std::string(w);
  }
  return std::string(hex);
}

namespace {

// The longest run of leading words (joined by single blanks) that names a filament
// line or its id, and how many words it took; none takes no words.
std::pair<std::string, size_t> filamentWords(const filament::Table& t, const std::vector<std::string>& words) {
  std::set<std::string> known;
  for (const auto& c : t.Find("", "")) {
    known.insert(base::toLower(c.filament_id()));
    known.insert(base::toLower(c.filament()));
  }
  // Longest first, so that "PLA Matte brown" takes "PLA Matte" and leaves "brown", rather than
  // stopping at a shorter line named "PLA".
  for (size_t n = words.size(); n > 0; --n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + words[i];
    if (known.contains(base::toLower(text))) return {text, n};
  }
  return {"", 0};
}

}  // namespace

// Splits the words into a filament line and a color name, looks both up in the table, and marks
// each match with the printer slots that hold it.
base::Status colorsCmd(Client& c, const base::Context& ctx, const Args& a) {
  const filament::Table& t = colorTable(c, ctx);
  if (t.Empty()) TARVO_TRY(colorTableRead(c, ctx));
  if (t.Empty()) return base::fail("this tarvo has no table of Bambu's colors: its slicer's Bambu Studio lacks one");
  auto [line, taken] = filamentWords(t, a.words);
  // The words filamentWords did not take form the color name; when it took none, all of them do.
  std::vector<std::string> names(a.words.begin() + static_cast<std::ptrdiff_t>(taken), a.words.end());
  const auto found = t.Find(line, fmt::format("{}", fmt::join(names, " ")));
  // The printer list is kept in c.known and reused if already there. If it cannot be fetched the
  // whole command fails, even though it only supplies the "loaded" notes.
  if (!c.known) {
    auto res = TARVO_TRY(
        call(ctx, c.printersSvc, &tarvov1connect::PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{}));
    c.known = std::make_shared<const v1::ListPrintersResponse>(std::move(res));
  }
  std::map<std::string, std::vector<std::string>> loaded;  // colour code -> "B-2 slot 1"
  for (const auto& p : c.known->printers()) {
    for (const auto& tray : p.trays()) {
      // Trays without a code are left out, as nothing could match them to a table row. One code in
      // several trays gathers several entries, joined by commas below.
      if (!tray.color_code().empty()) loaded[tray.color_code()].push_back(p.name() + " " + slotWord(tray));
    }
  }
  v1::PresetCatalog shown;
  for (const auto& f : found) *shown.add_colors() = f;
  return c.show(shown, [&] {
    if (found.empty()) {
      c.line("No Bambu color matches. tarvo colors lists them all; tarvo colors \"PLA Matte\" brown narrows it.");
      return;
    }
    std::string last;
    for (size_t i = 0; i < found.size(); ++i) {
      const auto& f = found[i];
      // A heading is printed whenever the filament id changes, which gives one per line only while
      // rows of the same id stand together. The test of i covers a first row whose id is empty,
      // like the initial last.
      if (i == 0 || f.filament_id() != last) c.p("{}  ({})", f.filament(), f.filament_id());
      last = f.filament_id();
      auto it = loaded.find(f.code());
      const std::string where = f.code().empty() || it == loaded.end() ? "not loaded"
                                                                        : fmt::format("loaded: {}", fmt::join(it->second, ", "));
      c.p("  {} {}  {}", pad(f.name(), 22), fmt::join(f.colors(), " "), where);
    }
  });
}

}  // namespace tarvo::cli
