// Material defaults: the brim each filament material gets unless a bed says.
#include <algorithm>
#include <cctype>
#include <set>

#include "internal/server/services.h"
#include "internal/server/slices.h"

namespace tarvo::server {
namespace {

// Looks up, applies and saves the brim a filament material gets when a bed's own settings do not
// say. A saved table, once there is one, replaces the built-in rule as a whole. It is stored as
// one encoded request and held in memory as a map under the server lock: loadMaterialDefaults
// fills the map from the store, and SetMaterialDefaults writes the store and then the map.
// printsWith reads it through bedDefaults and defaultsOf; defaultsOf takes no lock, so its caller
// must hold it.
constexpr std::string_view kKey = "print.material_defaults";

// A row with brim off but brim_from_mm at 150 is not empty and is kept. Rows that are empty can be
// dropped, since defaultsOf gives the same answer for a material the saved table lacks.
bool noBrim(const v1::MaterialDefaults& d) { return !d.brim() && d.brim_from_mm() == 0; }

// " petg-cf " becomes "PETG-CF", and blank text gives an empty name. defaultsOf matches names
// exactly, so saved keys need this one spelling.
std::string materialName(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  std::string out(text.substr(b, e - b + 1));
  // The lambda takes unsigned char because toupper is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// The saved table as the wire request; an empty table is still a saved one.
std::map<std::string, v1::MaterialDefaults, std::less<>> tableOf(const v1::SetMaterialDefaultsRequest& req) {
  std::map<std::string, v1::MaterialDefaults, std::less<>> out;
  for (const auto& d : req.defaults()) out[d.material()] = d;
  return out;
}

}  // namespace

base::Status Slices::loadMaterialDefaults(const base::Context& ctx) {
  auto value = TARVO_TRY(s.st().FindValue(ctx, kKey));
  // The key's presence, not its length, says a table was saved: an empty table
  // encodes to no bytes at all.
  if (!value) return base::ok();
  v1::SetMaterialDefaultsRequest req;
  // A table that does not decode leaves the one in memory as it was.
  if (!req.ParseFromString(*value)) return base::fail(base::Error("material defaults: the saved table does not decode"));
  auto table = tableOf(req);
  std::lock_guard lock(s.mu());
  materialDefaults = std::move(table);
  return base::ok();
}

v1::MaterialDefaults Slices::defaultsOf(std::string_view material) const {
  v1::MaterialDefaults d;
  if (material.empty()) return d;
  d.set_material(std::string(material));
  // Without a saved table, "PETG" and "PETG-CF" get a brim with no threshold, and "PLA" or "PETGX"
  // one with brim_from_mm 150.
  if (!materialDefaults) {
    d.set_brim(true);
    if (!(material == "PETG" || material.starts_with("PETG-"))) d.set_brim_from_mm(150);
    return d;
  }
  auto it = materialDefaults->find(material);
  if (it != materialDefaults->end()) return it->second;
  // A saved table that lacks the material means no brim; the built-in rule does not come back.
  return d;
}

v1::MaterialDefaults Slices::bedDefaults(const v1::SliceSettings* settings) const {
  std::lock_guard lock(s.mu());
  if (settings && settings->any_filament()) {
    // Whatever a printer holds: a brim around the long parts.
    v1::MaterialDefaults d;
    d.set_brim(true);
    d.set_brim_from_mm(150);
    return d;
  }
  return defaultsOf(settings ? colors.MaterialOf(settings->filament()) : std::string());
}

v1::SliceSettings Slices::printsWith(const v1::SliceSettings* settings) const {
  v1::SliceSettings out = settings ? *settings : v1::SliceSettings();
  auto d = bedDefaults(&out);
  // A brim set to false on the bed counts as an answer and stays false; only an absent one takes
  // the default.
  if (!out.has_brim() && d.brim()) {
    out.set_brim(true);
    out.set_brim_from_mm(d.brim_from_mm());
  }
  return out;
}

std::vector<v1::MaterialDefaults> Slices::materialDefaultsList() const {
  std::lock_guard lock(s.mu());
  // Without a saved table the list is empty, although the built-in rule still applies.
  std::set<std::string> materials;
  if (materialDefaults) {
    for (const auto& [m, d] : *materialDefaults) materials.insert(m);
  }
  std::vector<v1::MaterialDefaults> out;
  for (const auto& m : materials) out.push_back(defaultsOf(m));
  return out;
}

// The request replaces the whole table, so a material left out loses its row. Every row is checked
// before anything is stored.
base::Result<connect::Response<v1::SetMaterialDefaultsResponse>> settingsService::SetMaterialDefaults(
    const base::Context& ctx, const connect::Request<v1::SetMaterialDefaultsRequest>& req) {
  std::map<std::string, v1::MaterialDefaults, std::less<>> table;
  std::set<std::string> given;
  for (const auto& d : req.msg.defaults()) {
    std::string m = materialName(d.material());
    if (m.empty()) {
      return base::fail(base::Error(base::Code::InvalidArgument, "each material's defaults name the material"));
    }
    // Compared after materialName, so "pla" and " PLA " clash, even when one of them is a row that
    // would be dropped.
    if (!given.insert(m).second) return base::fail(base::Error(base::Code::InvalidArgument, m + " is given twice"));
    v1::MaterialDefaults kept = d;
    kept.set_material(m);
    if (!noBrim(kept)) table[m] = std::move(kept);
  }
  v1::SetMaterialDefaultsRequest saved;
  for (const auto& [m, d] : table) *saved.add_defaults() = d;
  std::string bytes;
  if (!saved.SerializeToString(&bytes)) return base::fail(base::Error(base::Code::Internal, "material defaults: encode"));
  // The store first: the table in memory never runs ahead of what a restart loads.
  if (auto st = s->st().PutValue(ctx, kKey, bytes); !st) return base::fail(connectErr(st.error()));
  {
    std::lock_guard lock(s->mu());
    // This empties table; the log line below counts the rows from saved instead.
    s->slices().materialDefaults = std::move(table);
  }
  s->publishChange(v1::TOPIC_BEDS);
  const store::Token* who = principal(ctx);
  s->log().info("settings: material defaults changed", "set", saved.defaults_size(), "resliced", 0, "by",
                who ? who->Name : std::string());
  connect::Response<v1::SetMaterialDefaultsResponse> res;
  for (auto& d : s->slices().materialDefaultsList()) *res.msg.add_material_defaults() = std::move(d);
  return res;
}

}  // namespace tarvo::server
