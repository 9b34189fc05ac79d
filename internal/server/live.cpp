/*
 * Keeps a record of each printer in memory, in a map by id under the server lock. Restoring fills
 * it from the store; a later refresh lays the stored fields over the record and leaves the others
 * as they were, while a replacement swaps it whole. Both of these publish a copy once the server
 * lock is released. Readers get copies too, and only callers already holding the lock get a
 * pointer into the map.
 */
#include "internal/server/live.h"

#include <algorithm>
#include <map>
#include <string>

#include "internal/server/events.h"
#include "internal/store/jobsarea.h"
#include "internal/store/printersarea.h"
#include "internal/store/rows.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

struct Live::Records {
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, v1::Printer, std::less<>> byId;
};

namespace {

// The fields of a live record that the store owns.
void fromRow(const store::PrinterRow& row, v1::Printer& p) {
  p.set_id(row.ID);
  p.set_name(row.Name);
  // A row without a model leaves the live record's model alone, unlike the optional parts below,
  // which are cleared when the row lacks them.
  if (!row.Model.empty()) p.set_model(row.Model);
  p.set_agent(row.Agent);
  p.set_plate_clear(row.PlateClear);
  p.set_plate_changed_at(row.PlateChangedAt);
  if (row.PlateMark) *p.mutable_plate_mark() = *row.PlateMark;
  else p.clear_plate_mark();
  p.set_control_allowed(row.ControlAllowed);
  if (row.Broken) *p.mutable_broken() = *row.Broken;
  else p.clear_broken();
  if (row.Changer) *p.mutable_plate_changer() = *row.Changer;
  else p.clear_plate_changer();
  if (row.BuildPlate) *p.mutable_build_plate() = *row.BuildPlate;
  else p.clear_build_plate();
  // The list is appended to, so without the clearing each refresh would repeat the codes.
  p.clear_codes_aside();
  for (const auto& c : row.CodesAside) p.add_codes_aside(c);
}

}  // namespace

Live::Live(const ServerMutex& lock, store::PrintersArea& rows, store::JobsArea& jobs, Events& events)
    : lock_(lock), rows_(rows), jobs_(jobs), events_(events), records_(std::make_unique<Records>()) {}

// Defined here because unique_ptr needs the complete Records to delete it.
Live::~Live() = default;

base::Status Live::restore(const base::Context& ctx) {
  auto rows = TARVO_TRY(rows_.Printers(ctx));
  std::map<std::string, v1::Printer, std::less<>> made;
  for (const auto& row : rows) {
    v1::Printer p;
    p.set_status(v1::PRINTER_STATUS_OFFLINE);
    fromRow(row, p);
    // A failed read of the last end leaves the printer not stopped.
    if (auto last = jobs_.LastEnd(ctx, row.ID); last && *last == v1::JOB_STATE_CANCELED) p.set_stopped(true);
    made[row.ID] = std::move(p);
  }
  // The store has been read by now, so the server lock is held only for the moves.
  base::MutexLock g(lock_.mu());
  for (auto& [id, p] : made) records_->byId[id] = std::move(p);
  return {};
}

base::Status Live::refreshPrinter(const base::Context& ctx, std::string_view id) {
  // Two reloads side by side could land in the other order: the plate a person
  // just marked clear would be put back to the row read before the mark.
  base::MutexLock one(refreshMu_);
  // A failed read returns before the record is touched, and nothing is published.
  auto row = TARVO_TRY(rows_.Printer(ctx, id));
  v1::Printer copy;
  {
    base::MutexLock g(lock_.mu());
    auto [it, made] = records_->byId.try_emplace(std::string(id));
    // A record that already exists keeps its status.
    if (made) it->second.set_status(v1::PRINTER_STATUS_OFFLINE);
    fromRow(row, it->second);
    copy = it->second;
  }
  events_.publishPrinter(copy);  // never under the server lock
  return {};
}

v1::Printer* Live::printerLocked(std::string_view id) {
  auto it = records_->byId.find(id);
  return it == records_->byId.end() ? nullptr : &it->second;
}

void Live::erasePrinterLocked(std::string_view id) {
  auto it = records_->byId.find(id);
  // Erased through the iterator, since erasing by a string_view key needs C++23. An unknown id is
  // ignored.
  if (it != records_->byId.end()) records_->byId.erase(it);
}

std::optional<v1::Printer> Live::printer(std::string_view id) const {
  base::MutexLock g(lock_.mu());
  auto it = records_->byId.find(id);
  if (it == records_->byId.end()) return std::nullopt;
  return it->second;
}

std::vector<v1::Printer> Live::printerList() const {
  std::vector<v1::Printer> out;
  {
    base::MutexLock g(lock_.mu());
    out.reserve(records_->byId.size());
    for (const auto& [id, p] : records_->byId) out.push_back(p);
  }
  // Sorted after the lock is released. The map was walked by id and the sort is stable, so
  // printers of the same name stay in id order.
  std::stable_sort(out.begin(), out.end(), [](const v1::Printer& a, const v1::Printer& b) { return a.name() < b.name(); });
  return out;
}

void Live::replacePrinter(const v1::Printer& p) {
  {
    base::MutexLock g(lock_.mu());
    records_->byId[p.id()] = p;
  }
  events_.publishPrinter(p);  // never under the server lock
}

}  // namespace tarvo::server
