// The project "objects.3mf" the worker hands Bambu Studio when parts carry settings of
// their own, support paint or extra volumes, or stand where they are to print.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"
#include "internal/mesh/support.h"
#include "internal/slicer/presets.h"

namespace tarvo::slicer {

// The 3MF part subtype of an extra volume.
using VolumeKind = std::string;
inline const VolumeKind kSupportEnforcer = "support_enforcer";
inline const VolumeKind kSupportBlocker = "support_blocker";
inline const VolumeKind kModifierPart = "modifier_part";
inline const VolumeKind kNegativePart = "negative_part";

struct Volume {
  VolumeKind Kind;
  std::string Name;
  mesh::Mesh Mesh;  // in the part's own coordinates
  Preset Settings;
};

using Overrides = std::map<std::string, Preset, std::less<>>;
using Paints = std::map<std::string, std::vector<mesh::Paint>, std::less<>>;
using Volumes = std::map<std::string, std::vector<Volume>, std::less<>>;

// Writes the project: the core model and Bambu Studio's per-object settings, and the
// plate when every part is placed.
base::Status writeObjects(const std::filesystem::path& path, const std::vector<std::string>& inputs,
                          const Overrides& overrides, const Paints& paint, const Volumes& volumes, bool placed);

// The same project when inputs may be projects themselves: each input's one printable
// object is carried over with its own files and settings; plain meshes go through
// writeObjects first. Overrides, paint and volumes apply only to the plain meshes.
base::Status writePreparedObjects(const std::filesystem::path& path, const std::vector<std::string>& inputs,
                                  const Overrides& overrides, const Paints& paint, const Volumes& volumes, bool placed);
// The object's settings element with the project's support and raft keys added where
// the object does not set them itself.
std::string preparedSupports(std::string_view object, const Preset& project);

// Appends one mesh object; name is escaped already.
void writeMesh(std::string& buf, int64_t id, std::string_view name, const mesh::Mesh& m,
               const std::vector<mesh::Paint>* paint);
// A preset's keys as settings elements, keys in byte order.
std::string metadata(const Preset* p);
// Text for an XML attribute or element: markup characters as references, and bytes that
// are no valid UTF-8 or characters XML does not allow as U+FFFD.
std::string xmlText(std::string_view s);
// C's %.9g.
std::string g9(double v);

// Keys that would make Bambu Studio run a program, write where it chooses or send files
// elsewhere; an override may not carry them.
bool unsafeKey(std::string_view key);
// The first unsafe key of a preset, or empty.
std::string unsafeKeyIn(const Preset& p);
// The preset without unsafe keys.
Preset withoutUnsafeKeys(const Preset& p);
// Refuses a name bound for G-code or the slicer's command line that carries a line end
// or the path-list separator ";": "slicer: the WHAT %q may not hold line ends or \";\"".
base::Status plainName(std::string_view what, std::string_view name);

}  // namespace tarvo::slicer
