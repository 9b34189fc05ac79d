// What the slicer can slice for (presets) and how each material prints unless a bed
// says otherwise (defaults).
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::SettingsServiceClient;
using tarvov1connect::SliceServiceClient;

namespace {

// A machine preset without a nozzle is the usual 0.4 mm one.
double nozzleOf(const v1::MachinePreset& m) { return m.nozzle() > 0 ? m.nozzle() : 0.4; }

}  // namespace

// The model is compared in lower case and in full. An empty model prints a short block for each
// model in the catalog, and a named one also gets its processes and filaments. A name that matches
// nothing prints nothing, so presetsCmd makes sure of a match before it calls this with a name.
void printPresets(const Client& c, const v1::ListPresetsResponse& res, std::string_view model) {
  const std::string want = base::toLower(model);
  for (const auto& m : res.catalog().models()) {
    if (!model.empty() && base::toLower(m.model()) != want) continue;
    c.p("{}  ({:.0f} × {:.0f} mm plate; plates: {})", m.model(), m.bed_x(), m.bed_y(), fmt::join(m.plate_types(), ", "));
    for (const auto& mp : m.machines()) {
      c.p("  {:.1f} mm nozzle: {}, {}", nozzleOf(mp), mp.default_process(), mp.default_filament());
    }
    if (model.empty()) continue;
    c.line("  processes");
    for (const auto& p : m.processes()) c.p("    {}", p.name());
    c.line("  filaments");
    for (const auto& f : m.filaments()) c.p("    {} ({})", f.name(), f.material());
  }
}

// The length counts only while the brim is on: on with 5 reads "parts 5 mm or longer", on with 0
// reads "every part", and off with 5 still reads "nothing set".
std::string defaultsWords(const v1::MaterialDefaults& d) {
  if (d.brim() && d.brim_from_mm() > 0) return fmt::format("a brim round parts {} mm or longer", base::gfmt(d.brim_from_mm()));
  if (d.brim()) return "a brim round every part";
  return "nothing set: each option as the preset says";
}

base::Status presetsCmd(Client& c, const base::Context& ctx, const Args& a) {
  // A model name may hold a blank ("A1 mini") and still be typed without quotes.
  const std::string model = fmt::format("{}", fmt::join(a.words, " "));
  // A model named but blank would list every model, as if none had been named.
  if (!a.words.empty() && base::trim(model).empty()) {
    return base::fail("the printer model is empty: tarvo presets lists the models");
  }
  auto res = TARVO_TRY(call(ctx, c.sliceSvc, &SliceServiceClient::ListPresets, v1::ListPresetsRequest{}));
  if (!model.empty()) {
    std::vector<std::string> models;
    for (const auto& m : res.catalog().models()) {
      // The first match ends the command. "a1 MINI" finds "A1 mini", but "A1" alone does not, as
      // no part of a name is matched. The names passed on the way are kept for the error below.
      if (base::toLower(m.model()) == base::toLower(model)) return c.show(res, [&] { printPresets(c, res, model); });
      models.push_back(m.model());
    }
    // With an empty catalog the sentence below would end in an empty list, so this case has its
    // own words.
    if (models.empty()) return base::failf("no presets for a {}: the slicer has given tarvo none yet", base::quote(model));
    return base::failf("no printer model {}: the slicer has presets for {}", base::quote(model),
                       fmt::join(models, ", "));
  }
  return c.show(res, [&] { printPresets(c, res, model); });
}

base::Status defaultsCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto settings = settingsSvc(c);
  auto got = TARVO_TRY(call(ctx, settings, &SettingsServiceClient::GetSettings, v1::GetSettingsRequest{}));
  // A reference into the reply, not a copy: found points into this list, so setting the brim
  // through it changes the list that is sent back whole.
  auto& list = *got.mutable_material_defaults();
  if (a.words.empty()) {
    // Without a material there is no row to change, so the flag is refused instead of being
    // dropped while the list prints.
    if (a.has("brim")) return base::fail("say which material: tarvo defaults PETG --brim off");
    v1::SetMaterialDefaultsResponse all;
    *all.mutable_material_defaults() = list;
    return c.show(all, [&] {
      for (const auto& d : list) c.p("{} {}", pad(d.material(), 10), defaultsWords(d));
    });
  }
  const std::string material = a.words[0];
  v1::MaterialDefaults* found = nullptr;
  for (auto& d : list) {
    // The loop does not stop at a match, so of two rows that differ only in case the last one is
    // taken.
    if (base::toLower(d.material()) == base::toLower(material)) found = &d;
  }
  if (!found) return base::failf("no material {}: tarvo defaults lists them", base::quote(material));
  if (!a.has("brim")) {
    return c.show(*found, [&] { c.p("{}  {}", found->material(), defaultsWords(*found)); });
  }
  // The flag is read before the row is touched, so a value that cannot be read returns here and
  // nothing is sent.
  auto brim = TARVO_TRY(a.brim());
  found->set_brim(brim.on);
  found->set_brim_from_mm(brim.mm);
  // The row's own spelling is kept, not the typed one: for "petg" this holds "PETG", which is what
  // the exact comparison with the reply's rows below needs.
  const std::string changed = found->material();
  v1::SetMaterialDefaultsRequest req;
  *req.mutable_defaults() = list;
  auto res = TARVO_TRY(call(ctx, settings, &SettingsServiceClient::SetMaterialDefaults, std::move(req)));
  return c.show(res, [&] {
    for (const auto& d : res.material_defaults()) {
      if (d.material() == changed) c.p("{}  {} now", d.material(), defaultsWords(d));
    }
    if (res.resliced() > 0) c.p("Sliced again for it: {}, held or queued.", plural(res.resliced(), "bed"));
  });
}

}  // namespace tarvo::cli
