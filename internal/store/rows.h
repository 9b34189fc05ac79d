// Records of the Store that hold messages by value: this header includes the
// generated one, and the area headers only name these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/records.h"
#include "internal/store/sql.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {

// A printer as stored.
struct PrinterRow {
  std::string ID;
  std::string Name;
  bool Named = false;
  std::string Model;
  std::string Agent;
  bool PlateClear = false;
  int64_t PlateChangedAt = 0;
  bool ControlAllowed = false;
  int64_t FirstSeenAt = 0;
  std::optional<v1::PlateMark> PlateMark;
  std::optional<v1::Broken> Broken;
  std::optional<v1::PlateChanger> Changer;
  std::optional<v1::BuildPlateOn> BuildPlate;
  std::vector<std::string> CodesAside;
};

// What putting a plate on a printer moved.
struct BuildPlatePut {
  std::optional<v1::BuildPlateOn> Before;  // what lay on the printer before
  std::string From;                        // the printer the plate lay on before
};

// A printer's plate changer with its kind and the open load-plates question.
struct PrinterChanger {
  v1::PlateChanger Changer;
  v1::ChangerKind Kind;
  std::string Asked;
  // The printer's effective preset settings: the kind's, its own winning, by key.
  std::vector<v1::PresetSetting> Settings() const;
};

// One ended job as the statistics need it.
struct StatJob {
  std::string PrinterID;
  v1::JobState State = v1::JOB_STATE_UNSPECIFIED;
  int64_t QueuedAt = 0;
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;
  int32_t Percent = 0;
  bool External = false;
  std::vector<v1::SliceFilament> Filaments;
};

// What an upload or an import made: the entry, its revision, and whether
// something new waits for the workers.
struct LibraryAdd {
  v1::Entry Entry;
  v1::Revision Revision;
  bool Created = false;
};

// The outcome of the last update check of a part and the state it compared with.
struct PartCheck {
  v1::PartUpdate Update;
  std::string Seen;
};

// Reads that also run inside a transaction.
base::Result<std::optional<v1::BuildPlateOn>> printerBuildPlate(Queryer& q, const base::Context& ctx,
                                                                std::string_view printerId);
base::Result<std::optional<PrinterChanger>> printerChanger(Queryer& q, const base::Context& ctx,
                                                           std::string_view printerId);

}  // namespace tarvo::store
