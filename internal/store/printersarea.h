// Printers, their plate marks and event log, and build plates.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
enum BuildPlateSide : int;
class BuildPlate;
class BuildPlateOn;
class PlateMark;
class PrinterEvent;
}  // namespace tarvo::v1

namespace tarvo::store {

struct BuildPlatePut;
struct PrinterRow;

class PrintersArea : protected virtual Core {
 public:
  // Build plates.
  base::Result<std::vector<v1::BuildPlate>> BuildPlates(const base::Context& ctx);
  base::Result<v1::BuildPlate> BuildPlate(const base::Context& ctx, std::string_view id);
  // Fills the plate's id.
  base::Status AddBuildPlate(const base::Context& ctx, v1::BuildPlate& plate);
  base::Status SaveBuildPlate(const base::Context& ctx, const v1::BuildPlate& plate);
  base::Result<v1::BuildPlate> RemoveBuildPlate(const base::Context& ctx, std::string_view id);
  // An empty plate id takes the printer's plate off.
  base::Result<BuildPlatePut> PutBuildPlate(const base::Context& ctx, std::string_view printerId,
                                            std::string_view plateId, v1::BuildPlateSide side);
  base::Result<std::optional<v1::BuildPlateOn>> PrinterBuildPlate(const base::Context& ctx,
                                                                  std::string_view printerId);
  base::Status SetJobBuildPlate(const base::Context& ctx, std::string_view jobId,
                                const std::optional<v1::BuildPlateOn>& plate);

  // Printers, plate marks and the printer event log.
  base::Result<std::vector<PrinterRow>> Printers(const base::Context& ctx);
  base::Result<PrinterRow> Printer(const base::Context& ctx, std::string_view id);
  base::Result<PrinterRow> SeePrinter(const base::Context& ctx, std::string_view id, std::string_view name,
                                      std::string_view model, std::string_view agent);
  base::Status RemovePrinter(const base::Context& ctx, std::string_view id);
  base::Status RenamePrinter(const base::Context& ctx, std::string_view id, std::string_view name);
  base::Status SetControlAllowed(const base::Context& ctx, std::string_view id, bool allowed);
  base::Status SetCodesAside(const base::Context& ctx, std::string_view id, const std::vector<std::string>& codes);
  base::Status SetBroken(const base::Context& ctx, std::string_view id, bool broken, std::string_view note,
                         std::string_view by);
  // Fills the mark's id and time.
  base::Status MarkPlate(const base::Context& ctx, std::string_view printerId, v1::PlateMark& mark);
  base::Result<std::optional<v1::PlateMark>> LastPlateMark(const base::Context& ctx, std::string_view printerId);
  base::Status AddPrinterEvent(const base::Context& ctx, const v1::PrinterEvent& ev, std::string_view printerId);
  // The newest events before the time (0: all), and whether more remain.
  base::Result<std::pair<std::vector<v1::PrinterEvent>, bool>> PrinterEvents(const base::Context& ctx,
                                                                             std::string_view printerId,
                                                                             int64_t before, int limit,
                                                                             std::span<const std::string> kinds);
};

}  // namespace tarvo::store
