// Plate changers: their kinds and the changer each printer carries.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::v1 {
class ChangerKind;
class PresetSetting;
}  // namespace tarvo::v1

namespace tarvo::store {

struct PrinterChanger;

class ChangersArea : protected virtual Core {
 public:
  // Plate changers.
  base::Status AddChangerKind(const base::Context& ctx, const v1::ChangerKind& kind);
  // Sets the kind's updated_at.
  base::Status SaveChangerKind(const base::Context& ctx, v1::ChangerKind& kind);
  base::Result<std::vector<v1::ChangerKind>> ChangerKinds(const base::Context& ctx);
  base::Result<v1::ChangerKind> ChangerKind(const base::Context& ctx, std::string_view id);
  base::Result<std::optional<store::PrinterChanger>> PrinterChanger(const base::Context& ctx,
                                                                    std::string_view printerId);
  base::Status SetPrinterChanger(const base::Context& ctx, std::string_view printerId, std::string_view kindId,
                                 const std::vector<v1::PresetSetting>& settings);
  // The open load-plates question's id, "" when none.
  base::Result<std::string> RemovePrinterChanger(const base::Context& ctx, std::string_view printerId);
  base::Result<std::string> LoadPlates(const base::Context& ctx, std::string_view printerId, int32_t plates);
  // Plates left and plates loaded after one is used.
  base::Result<std::pair<int32_t, int32_t>> UsePlate(const base::Context& ctx, std::string_view printerId);
  base::Status SetPlatesAsked(const base::Context& ctx, std::string_view printerId, std::string_view notificationId);
  base::Result<std::vector<std::string>> PrintersOfKind(const base::Context& ctx, std::string_view kindId);
};

}  // namespace tarvo::store
