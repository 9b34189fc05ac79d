// The filament colour table of one command, as the client keeps it (colors.cpp);
// apart from shell.h so that only what reads colours includes the filament table.
#pragma once

#include "internal/base/error.h"
#include "internal/filament/filament.h"

namespace tarvo::cli {

struct ColorTable {
  filament::Table table;
  base::Status read;  // the presets' read: its error when it failed
};

}  // namespace tarvo::cli
