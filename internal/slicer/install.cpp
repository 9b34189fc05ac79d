/*
 * Recognises a Bambu Studio installation by the program file in it, notes its version, and loads
 * its system presets on first use. Find hands the paths of places() to Open in turn and returns
 * the first that succeeds. Open checks that the preset folder exists but reads no preset. That
 * waits for profiles(), which works on a Loaded block shared by the copies of an Install.
 */
#include "internal/slicer/install.h"

#include <re2/re2.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "internal/base/files.h"

namespace tarvo::slicer {

namespace fs = std::filesystem;

namespace {

// A version is read from the first part of a small file; nothing more is needed.
constexpr size_t kMaxVersionFileBytes = 1u << 20;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// A once_flag can be neither copied nor moved, so it sits behind a shared_ptr, which keeps Install
// itself copyable.
struct Install::Loaded {
  std::once_flag once;
  base::Result<Profiles> profiles = base::fail("slicer: presets not loaded");
};

std::shared_ptr<Install::Loaded> Install::makeLoaded() { return std::make_shared<Loaded>(); }

base::Result<const Profiles*> Install::profiles() const {
  // An error result also uses up the once_flag, so there is no second try; an exception out of the
  // load would leave it open for the next caller.
  std::call_once(loaded_->once, [&] { loaded_->profiles = LoadProfiles(vendorRoot()); });
  if (!loaded_->profiles) return base::fail(loaded_->profiles.error());
  // The pointer leads into the shared block, so it holds only while some copy of this Install
  // lives.
  return &*loaded_->profiles;
}

std::string versionIn(const fs::path& file, std::string_view pattern) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxVersionFileBytes) return {};
  auto bytes = base::readFile(file);
  if (!bytes) return {};
  RE2 re(pattern);
  if (!re.ok()) return {};
  re2::StringPiece whole, group;
  // PartialMatch fills its outputs from groups alone, so a pattern without one is wrapped: [0-9]+
  // becomes ([0-9]+).
  if (re.NumberOfCapturingGroups() == 0) {
    if (!RE2::PartialMatch(*bytes, "(" + std::string(pattern) + ")", &whole)) return {};
    return std::string(whole);
  }
  if (!RE2::PartialMatch(*bytes, re, &group)) return {};
  return std::string(group);
}

base::Result<Install> Open(const fs::path& path) {
  Install in;
  in.Path = path;
  if (present(path / "AppRun")) {
    in.Program = path / "AppRun";
    in.Resources = path / "resources";
    in.Version = versionIn(path / "BambuStudio.desktop", R"([0-9]+\.[0-9]+\.[0-9]+(?:\.[0-9]+)?)");
  } else if (present(path / "Contents" / "MacOS" / "BambuStudio")) {
    in.Program = path / "Contents" / "MacOS" / "BambuStudio";
    in.Resources = path / "Contents" / "Resources";
    in.Version = versionIn(path / "Contents" / "Info.plist",
                           R"(<key>CFBundleShortVersionString</key>\s*<string>([^<]+)</string>)");
  } else if (present(path / "bambu-studio.exe")) {
    in.Program = path / "bambu-studio.exe";
    in.Resources = path / "resources";
  } else {
    return base::failf("slicer: no Bambu Studio at {}", path.string());
  }
  std::error_code ec;
  if (!fs::is_directory(in.vendorRoot(), ec)) return base::failf("slicer: {} has no Bambu Lab presets", path.string());
  return in;
}

std::vector<fs::path> places() {
  std::vector<fs::path> out{"/Applications/BambuStudio.app"};
  const char* home = std::getenv("HOME");
  fs::path h = home && *home ? fs::path(home) : fs::path();
  out.push_back(h / "Applications" / "BambuStudio.app");
#ifdef __linux__
  // Where Linux packages and a person's own unpacked image usually go.
  out.emplace_back("/opt/bambu-studio");
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path d = data && *data ? fs::path(data) : h / ".local" / "share";
  out.push_back(d / "bambu-studio");
#endif
  return out;
}

base::Result<Install> Find() {
  // Open's error is dropped here, so a place with the program but no preset folder is passed over
  // like an empty one.
  for (const auto& p : places())
    if (auto in = Open(p)) return in;
  return base::fail("slicer: Bambu Studio is not installed");
}

}  // namespace tarvo::slicer
