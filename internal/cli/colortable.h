// The filament colour table of one command, as the client keeps it (colors.cpp);
// apart from shell.h so that only what reads colours includes the filament table.
#pragma once

#include "internal/filament/filament.h"

namespace tarvo::cli {

struct ColorTable {
  filament::Table table;
};

}  // namespace tarvo::cli
