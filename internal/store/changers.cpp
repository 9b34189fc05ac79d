// Plate changer kinds and the changer each printer carries.
#include <nlohmann/json.hpp>

#include <map>

#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/wire/wire.h"

namespace tarvo::store {
namespace {

// The columns scanKind reads by name; keep the two in step.
constexpr std::string_view kKindColumns = "id, name, models, sort, settings, source, built_in, updated_at";

// The list is wrapped in an otherwise empty ChangerKind because Core::encode takes a message. No
// settings give "", which decodeSettings reads back as an empty list.
std::string encodeSettings(const google::protobuf::RepeatedPtrField<v1::PresetSetting>& settings) {
  v1::ChangerKind only;
  *only.mutable_settings() = settings;
  return Core::encode(only);
}

// What can be read of the settings; never an error.
void decodeSettings(std::string_view text, google::protobuf::RepeatedPtrField<v1::PresetSetting>& out) {
  out.Clear();
  if (text.empty()) return;
  v1::ChangerKind whole;
  // The usual case: the whole text reads as one message, and its settings are swapped over without
  // copying.
  if (wire::fromStoreText(text, whole)) {
    out.Swap(whole.mutable_settings());
    return;
  }
  // The text did not read as a whole, so its entries are tried one by one. If the second of three
  // is unreadable, the first and third are kept. With exceptions turned off, parse reports bad
  // JSON as a discarded value.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("settings") || !j["settings"].is_array()) return;
  for (const auto& e : j["settings"]) {
    v1::PresetSetting ps;
    if (wire::fromJson(e.dump(), ps)) *out.Add() = std::move(ps);
  }
}

std::string encodeModels(const google::protobuf::RepeatedPtrField<std::string>& models) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& m : models) j.push_back(m);
  // Bytes that are not valid UTF-8 become the replacement character; by default dump would throw
  // on them.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Adds to out without clearing it, so the caller passes an empty list. Text that is no array gives
// nothing, and elements that are not strings are skipped.
void decodeModels(std::string_view text, google::protobuf::RepeatedPtrField<std::string>& out) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  for (const auto& e : j) {
    if (e.is_string()) out.Add(e.get<std::string>());
  }
}

// Unreadable models or settings do not fail the read: the kind comes back with whatever could be
// decoded.
v1::ChangerKind scanKind(const Row& row) {
  v1::ChangerKind k;
  k.set_id(row.text("id"));
  k.set_name(row.text("name"));
  decodeModels(row.text("models"), *k.mutable_models());
  k.set_sort(static_cast<v1::ChangerSort>(row.integer("sort")));
  decodeSettings(row.text("settings"), *k.mutable_settings());
  k.set_source(row.text("source"));
  k.set_built_in(row.integer("built_in") == 1);
  k.set_updated_at(row.integer("updated_at"));
  return k;
}

base::Result<v1::ChangerKind> readKind(Queryer& q, const base::Context& ctx, std::string_view id) {
  v1::ChangerKind k;
  TARVO_TRY(q.queryRow(ctx, fmt::format("SELECT {} FROM changer_kinds WHERE id = ?", kKindColumns), {id},
                       [&](const Row& row) { k = scanKind(row); }));
  return k;
}

}  // namespace

// The kind's settings with the printer's own laid over them. If the kind has a=1, b=2 and the
// printer b=3, c=4, the result is a=1, b=3, c=4. The map puts them in key order, and of a key
// repeated in one list the last wins.
std::vector<v1::PresetSetting> PrinterChanger::Settings() const {
  std::map<std::string, v1::PresetSetting> byKey;
  for (const auto& s : Kind.settings()) byKey[s.key()] = s;
  for (const auto& s : Changer.settings()) byKey[s.key()] = s;
  std::vector<v1::PresetSetting> out;
  for (auto& [k, v] : byKey) out.push_back(std::move(v));
  return out;
}

// Joins the printer's row with its kind, read in a second query. Passing a Tx makes both reads see
// the same state.
base::Result<std::optional<PrinterChanger>> printerChanger(Queryer& q, const base::Context& ctx,
                                                           std::string_view printerId) {
  std::string kindId, settings, asked;
  int64_t loaded = 0, left = 0;
  auto r = q.queryRow(ctx,
                      "SELECT kind_id, plates_loaded, plates_left, settings, asked FROM printer_changers "
                      "WHERE printer_id = ?",
                      {printerId}, [&](const Row& row) {
                        kindId = row.text("kind_id");
                        loaded = row.integer("plates_loaded");
                        left = row.integer("plates_left");
                        settings = row.text("settings");
                        asked = row.text("asked");
                      });
  if (!r) {
    // No row means the printer carries no changer, which is a success with an empty optional.
    if (base::is(r.error(), ErrNotFound)) return std::optional<PrinterChanger>();
    return base::fail(r.error());
  }
  // A row whose kind no longer exists is an error, ErrNotFound, and is not reported as "no
  // changer".
  auto kind = TARVO_TRY(readKind(q, ctx, kindId));
  PrinterChanger pc;
  pc.Kind = std::move(kind);
  pc.Asked = asked;
  v1::PlateChanger& c = pc.Changer;
  c.set_kind_id(kindId);
  // Name and sort are taken from the kind at every read, so an edit of the kind shows on each
  // printer carrying it.
  c.set_name(pc.Kind.name());
  c.set_sort(pc.Kind.sort());
  decodeSettings(settings, *c.mutable_settings());
  // Settings on either side are enough, since Settings() merges the two.
  c.set_ready(pc.Kind.settings_size() > 0 || c.settings_size() > 0);
  // The message tells only that a question is open; its id stays in pc.Asked.
  c.set_asked_to_load(!asked.empty());
  // A clearer frees the one plate: it has no stack to count.
  bool clearer = pc.Kind.sort() == v1::CHANGER_SORT_CLEARER;
  c.set_plates_left(clearer ? 0 : static_cast<int32_t>(left));
  c.set_plates_loaded(clearer ? 0 : static_cast<int32_t>(loaded));
  return std::optional<PrinterChanger>(std::move(pc));
}

// An id already stored is left wholly as it is and the call still succeeds, so adding a kind again
// does not undo what SaveChangerKind changed.
base::Status ChangersArea::AddChangerKind(const base::Context& ctx, const v1::ChangerKind& kind) {
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO changer_kinds (id, name, models, sort, settings, source, built_in, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                     {kind.id(), kind.name(), encodeModels(kind.models()), static_cast<int>(kind.sort()),
                      encodeSettings(kind.settings()), kind.source(), kind.built_in() ? 1 : 0, Now()}));
  return base::ok();
}

// Creates the kind or replaces it. built_in counts only when the row is new: the update leaves it
// out, so saving cannot turn a built-in kind into another or back.
base::Status ChangersArea::SaveChangerKind(const base::Context& ctx, v1::ChangerKind& kind) {
  kind.set_updated_at(Now());
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO changer_kinds (id, name, models, sort, settings, source, built_in, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                     "models = excluded.models, sort = excluded.sort, settings = excluded.settings, "
                     "source = excluded.source, updated_at = excluded.updated_at",
                     {kind.id(), kind.name(), encodeModels(kind.models()), static_cast<int>(kind.sort()),
                      encodeSettings(kind.settings()), kind.source(), kind.built_in() ? 1 : 0, kind.updated_at()}));
  return base::ok();
}

base::Result<std::vector<v1::ChangerKind>> ChangersArea::ChangerKinds(const base::Context& ctx) {
  std::vector<v1::ChangerKind> out;
  // Built-in kinds come first, and each group is sorted by name without regard to ASCII case.
  TARVO_TRY(db_.query(
      ctx, fmt::format("SELECT {} FROM changer_kinds ORDER BY built_in DESC, name COLLATE NOCASE", kKindColumns), {},
      [&](const Row& row) {
        out.push_back(scanKind(row));
        return base::ok();
      }));
  return out;
}

base::Result<v1::ChangerKind> ChangersArea::ChangerKind(const base::Context& ctx, std::string_view id) {
  return readKind(db_, ctx, id);
}

base::Result<std::optional<PrinterChanger>> ChangersArea::PrinterChanger(const base::Context& ctx,
                                                                  std::string_view printerId) {
  return printerChanger(db_, ctx, printerId);
}

// Gives the printer a changer or changes the one it has. In the update, a bare kind_id is the
// value before the statement, although the last assignment replaces it. So a row of kind A with 10
// loaded and 4 left keeps both when A is set again, while setting B makes them 0 and takes the new
// set_at. An open question in asked is not touched.
base::Status ChangersArea::SetPrinterChanger(const base::Context& ctx, std::string_view printerId, std::string_view kindId,
                                      const std::vector<v1::PresetSetting>& settings) {
  google::protobuf::RepeatedPtrField<v1::PresetSetting> list(settings.begin(), settings.end());
  // One statement decides from the kind stored now whether the counts stay.
  TARVO_TRY(db_.exec(ctx,
                     "INSERT INTO printer_changers (printer_id, kind_id, settings, set_at) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT(printer_id) DO UPDATE SET settings = excluded.settings, "
                     "plates_loaded = CASE WHEN kind_id = excluded.kind_id THEN plates_loaded ELSE 0 END, "
                     "plates_left = CASE WHEN kind_id = excluded.kind_id THEN plates_left ELSE 0 END, "
                     "set_at = CASE WHEN kind_id = excluded.kind_id THEN set_at ELSE excluded.set_at END, "
                     "kind_id = excluded.kind_id",
                     {printerId, kindId, encodeSettings(list), Now()}));
  return base::ok();
}

// A printer without a changer gives "" and no error, as the DELETE then matches nothing.
base::Result<std::string> ChangersArea::RemovePrinterChanger(const base::Context& ctx, std::string_view printerId) {
  std::string asked;
  // A failed read only loses the question to withdraw; the changer still goes.
  (void)db_.queryRow(ctx, "SELECT asked FROM printer_changers WHERE printer_id = ?", {printerId},
                     [&](const Row& row) { asked = row.text("asked"); });
  TARVO_TRY(db_.exec(ctx, "DELETE FROM printer_changers WHERE printer_id = ?", {printerId}));
  return asked;
}

// Sets the counts, it does not add to them: loading 8 with 3 left gives 8 loaded and 8 left.
base::Result<std::string> ChangersArea::LoadPlates(const base::Context& ctx, std::string_view printerId, int32_t plates) {
  std::string asked;
  TARVO_TRY(tx(ctx, [&](Tx& t) -> base::Status {
    // Read before the update empties it, in the same transaction, so that the id returned is the
    // one cleared. A printer without a changer fails here with ErrNotFound.
    TARVO_TRY(t.queryRow(ctx, "SELECT asked FROM printer_changers WHERE printer_id = ?", {printerId},
                         [&](const Row& row) { asked = row.text("asked"); }));
    TARVO_TRY(t.exec(ctx,
                     "UPDATE printer_changers SET plates_loaded = ?, plates_left = ?, asked = '' WHERE printer_id = ?",
                     {plates, plates, printerId}));
    return base::ok();
  }));
  return asked;
}

// Lowering the count and reading it back are one statement, so two callers cannot both take the
// same plate. MAX stops at zero: with 1 left, two calls return 0 and 0.
base::Result<std::pair<int32_t, int32_t>> ChangersArea::UsePlate(const base::Context& ctx, std::string_view printerId) {
  std::pair<int32_t, int32_t> out{0, 0};
  bool found = false;
  // Read to the end, so that the update is done with before the next statement.
  TARVO_TRY(db_.query(
      ctx,
      "UPDATE printer_changers SET plates_left = MAX(plates_left - 1, 0) WHERE printer_id = ? "
      "RETURNING plates_left, plates_loaded",
      {printerId}, [&](const Row& row) {
        found = true;
        out = {static_cast<int32_t>(row.integer("plates_left")), static_cast<int32_t>(row.integer("plates_loaded"))};
        return base::ok();
      }));
  // The update returned no row, so there is no changer; without this check it would look like an
  // empty stack, 0 of 0.
  if (!found) return base::fail(ErrNotFound);
  return out;
}

// Records the open question's id, which LoadPlates and RemovePrinterChanger later hand back; an
// empty id marks none as open. A printer without a changer is not reported.
base::Status ChangersArea::SetPlatesAsked(const base::Context& ctx, std::string_view printerId,
                                   std::string_view notificationId) {
  TARVO_TRY(db_.exec(ctx, "UPDATE printer_changers SET asked = ? WHERE printer_id = ?", {notificationId, printerId}));
  return base::ok();
}

// The order is not fixed, as the query names none. A kind that no printer carries, or that does
// not exist, gives an empty list.
base::Result<std::vector<std::string>> ChangersArea::PrintersOfKind(const base::Context& ctx, std::string_view kindId) {
  std::vector<std::string> out;
  TARVO_TRY(db_.query(ctx, "SELECT printer_id FROM printer_changers WHERE kind_id = ?", {kindId}, [&](const Row& row) {
    out.push_back(row.text("printer_id"));
    return base::ok();
  }));
  return out;
}

}  // namespace tarvo::store
