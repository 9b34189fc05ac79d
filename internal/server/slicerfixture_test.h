// A server ready to resolve beds: the real Bambu Studio presets as a worker
// reports them, and live printers of a few models.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/slicer/presets.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server::testing {

inline const v1::PresetCatalog& bambuCatalog() {
  static const v1::PresetCatalog cat = [] {
    auto p = slicer::LoadProfiles(std::filesystem::path(TARVO_SOURCE_DIR) /
                                  "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
    EXPECT_TRUE(p) << p.error().text();
    return p ? p->Catalog() : v1::PresetCatalog{};
  }();
  return cat;
}

inline v1::Printer livePrinter(std::string id, std::string name, std::string model, std::string nozzle) {
  v1::Printer p;
  p.set_id(std::move(id));
  p.set_name(std::move(name));
  p.set_model(std::move(model));
  p.set_nozzle(std::move(nozzle));
  return p;
}

// The catalogue, two X1Cs (with 0.4 and 0.6 nozzles) and an A1 mini.
inline void readyToSlice(Server& s) {
  s.bedSettings().takeSlicer(bambuCatalog(), "02.00.00.00");
  s.replacePrinter(livePrinter("p-x1c-a", "Ada", "X1C", "0.4"));
  s.replacePrinter(livePrinter("p-x1c-b", "Bea", "X1C", "0.6 hardened"));
  s.replacePrinter(livePrinter("p-a1m", "Cid", "A1 mini", "0.4"));
}

}  // namespace tarvo::server::testing
