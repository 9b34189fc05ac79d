// The catalogue a worker reports when its agent opens a stream, with its beds' files
// stored on the server once per process, and the reading of a plate changer kit.
#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/slicer/kits.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

// Gives the file's SHA-256 once the server has it, or "" for an empty path, a failed read or a
// failed upload. A failure is not remembered, so the next call tries again.
std::string Worker::keepPlateFile(const base::Context& ctx, const std::filesystem::path& path) {
  if (path.empty()) return "";
  // Held through the read and the upload, so two streams opening together do not send the same
  // file twice; the second waits and finds it kept.
  base::MutexLock g(plateMu_);
  // A known path is not read again, so a file that changes on disk keeps its first hash for the
  // life of the process.
  if (auto it = plateSha_.find(path.string()); it != plateSha_.end() && plateKept_.contains(it->second)) {
    return it->second;
  }
  auto bytes = base::readFile(path);
  if (!bytes) {
    log_.warn("plate file: read", "file", path.string(), "error", bytes.error().text());
    return "";
  }
  std::string sha = base::sha256Hex(*bytes);
  if (auto st = agent_.upload(ctx, sha, path.filename().string(), "other", *bytes); !st) {
    log_.warn("plate file: store", "file", path.string(), "error", st.error().text());
    return "";
  }
  plateSha_[path.string()] = sha;
  plateKept_.insert(sha);
  return sha;
}

base::Result<v1::PresetCatalog> Worker::catalog(const base::Context& ctx) {
  const slicer::Profiles* p = TARVO_TRY(install_.profiles());
  v1::PresetCatalog c = p->Catalog();
  for (auto& m : *c.mutable_models()) {
    auto [model, texture] = p->BedFilesOf(m.model());
    // A file that could not be stored leaves its hash empty, and the catalogue still goes out.
    m.set_bed_model_sha256(keepPlateFile(ctx, model));
    m.set_bed_texture_sha256(keepPlateFile(ctx, texture));
  }
  return c;
}

v1::FinishPresetRequest Worker::readPreset(const base::Context& ctx, const std::string& commandID,
                                           const v1::PresetWork& w) {
  v1::FinishPresetRequest out;
  out.set_command_id(commandID);
  // Fills the shared reply and returns a copy, so each failing step can end with a single return.
  auto fail = [&](const base::Error& e) {
    log_.warn("kit presets failed", "file", w.file().name(), "error", e.text());
    out.set_ok(false);
    out.set_error(e.text());
    return out;
  };
  auto bytes = get(ctx, w.file());
  if (!bytes) return fail(bytes.error());
  auto presets = slicer::kitPresets(install_, w.file().name(), *bytes);
  if (!presets) return fail(presets.error());
  for (auto& p : *presets) *out.add_presets() = std::move(p);
  out.set_ok(true);
  return out;
}

}  // namespace tarvo::worker
