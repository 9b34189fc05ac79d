// Test helpers: the unpacked Linux layout of a Bambu Studio installation around the
// real preset subset in testdata, and small hand-made preset trees.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/testkit/testkit.h"

namespace tarvo::slicer::testutil {

inline constexpr std::string_view kVersion = "02.00.00.54";

// The real presets (resources/profiles/BBL) as shipped in testdata.
inline std::filesystem::path realResources() { return std::filesystem::path(TARVO_TESTDATA) / "bambu-studio" / "resources"; }

// Makes the Linux layout in dir: "AppRun", "BambuStudio.desktop" and "resources".
// With copy false, "resources" links to the real tree (read-only tests); with copy
// true, it is a copy the test may change.
inline void linuxLayout(const std::filesystem::path& dir, bool copy = false) {
  namespace fs = std::filesystem;
  testkit::writeFile(dir / "AppRun", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "AppRun", fs::perms::owner_all);
  testkit::writeFile(dir / "BambuStudio.desktop",
                     "[Desktop Entry]\nName=BambuStudio\nExec=AppRun %F\nX-AppImage-Version=" + std::string(kVersion) +
                         "\n");
  if (copy) fs::copy(realResources(), dir / "resources", fs::copy_options::recursive);
  else fs::create_directory_symlink(realResources(), dir / "resources");
}

// Writes one preset file of a hand-made tree below a vendor root.
inline void preset(const std::filesystem::path& root, std::string_view kind, std::string_view file,
                   std::string_view json) {
  testkit::writeFile(root / std::string(kind) / std::string(file), json);
}

}  // namespace tarvo::slicer::testutil
