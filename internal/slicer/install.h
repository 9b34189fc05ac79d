// A Bambu Studio installation: where its program, its resources and its system
// presets are, and which version it is.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/slicer/presets.h"

namespace tarvo::slicer {

struct Install {
  std::filesystem::path Path;       // as opened: a folder or an app bundle
  std::filesystem::path Program;    // the executable to run
  std::filesystem::path Resources;  // its "profiles/BBL" holds the system presets
  std::string Version;              // empty when it cannot be read

  // The system presets, loaded on the first call from any copy of this Install;
  // every later call gives the same presets, or the same error (a failed load
  // stays failed for the life of the Install). Safe from several tasks at once.
  base::Result<const Profiles*> profiles() const;
  // The vendor root: Resources/profiles/BBL.
  std::filesystem::path vendorRoot() const { return Resources / "profiles" / "BBL"; }

 private:
  struct Loaded;
  std::shared_ptr<Loaded> loaded_ = makeLoaded();
  static std::shared_ptr<Loaded> makeLoaded();
};

// Opens the installation at path: the unpacked Linux image ("AppRun"), a macOS
// app bundle, or a Windows folder ("bambu-studio.exe"), tried in that order.
base::Result<Install> Open(const std::filesystem::path& path);
// The first of the usual places that opens.
base::Result<Install> Find();
// The usual places, in the order Find tries them.
std::vector<std::filesystem::path> places();

// The version text of a file: the whole match of a pattern without groups, else its
// first group; empty when the file or the match is missing.
std::string versionIn(const std::filesystem::path& file, std::string_view pattern);

}  // namespace tarvo::slicer
