// The slicing worker of an agent: slice and derive work handed down the agent's stream,
// queued, run one job at a time against the local Bambu Studio (slices before derives),
// and answered to the server. Part files come by their SHA-256 through a bounded cache
// in the work folder; outputs go back to the server as blobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/engrave/engrave.h"
#include "internal/mesh/mesh.h"
#include "internal/slicer/install.h"
#include "internal/slicer/outputs.h"
#include "internal/slicer/presets.h"

namespace tarvo::v1 {
class DeriveWork;
class FinishDeriveRequest;
class FinishPresetRequest;
class FinishSliceRequest;
class HeldWork;
class PresetCatalog;
class PresetWork;
class SliceFilament;
class SliceSettings;
class SliceWork;
class WorkFile;
}  // namespace tarvo::v1

namespace tarvo::worker {

// What the worker needs of its agent: bytes to and from the server and the two
// answers. Each call is one try except upload, which repeats on its own.
class Agent {
 public:
  virtual ~Agent() = default;
  // A URL beginning with "/" is the server's. At most limit bytes come back (a longer
  // body is cut there). A refusal by the server is an error that transient() judges.
  virtual base::Result<std::string> fetch(const base::Context& ctx, const std::string& url, size_t limit) = 0;
  virtual base::Status upload(const base::Context& ctx, const std::string& sha256, const std::string& name,
                              const std::string& kind, const std::string& body) = 0;
  virtual base::Status finishSlice(const base::Context& ctx, const v1::FinishSliceRequest& r) = 0;
  virtual base::Status finishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& r) = 0;
  // Whether a failed fetch is worth repeating.
  virtual bool transient(const base::Error& err) const = 0;
};

struct Options {
  std::string bambuStudio;  // empty: the usual places
  std::string workDir;      // required
  // Where the engraving font comes from; absent: the build's own.
  std::optional<engrave::FontSource> font;
  // Where the tasks that report results run; absent: threads of the worker's own.
  base::Executor* executor = nullptr;
};

inline constexpr uint64_t kCacheLimit = uint64_t(4) << 30;
inline constexpr size_t kDownloadLimit = size_t(1) << 30;
inline constexpr std::chrono::minutes kReportFor{10};

// A name safe to use as a file name: letters, digits, "-", "_" and "."; blanks become
// "-"; at most 60 bytes; "part" when nothing is left.
std::string safeFileName(std::string_view name);

// The exact forms of names the server sends before they touch a path.
bool digestForm(std::string_view s);  // 64 lower-case hexadecimal characters
bool idForm(std::string_view s);      // 1 to 64 of [A-Za-z0-9_-]
bool uidForm(std::string_view s);     // 1 to 32 of [0-9a-z]

class Worker {
 public:
  static base::Result<std::unique_ptr<Worker>> create(Agent& agent, Options opt, base::Logger log);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  const slicer::Install& install() const { return install_; }

  void enqueue(const v1::SliceWork& w) EXCLUDES(mu_, wakeMu_);
  void enqueue(const v1::DeriveWork& w) EXCLUDES(mu_, wakeMu_);
  void cancel(const std::vector<std::string>& ids) EXCLUDES(mu_);
  // The work held (queued, running, being reported or kept for the next stream), each
  // list sorted without repeats.
  v1::HeldWork held() const EXCLUDES(mu_);
  // Queued work, a job taken, or a result being sent. A result kept for the next
  // stream is not busy work: the server's stream is away, and it may stay away.
  bool busy() const EXCLUDES(mu_);
  // The loop; returns when ctx ends.
  void run(const base::Context& ctx) EXCLUDES(mu_, wakeMu_);
  // A stream to the server is open again: results kept from an earlier one go out now.
  void connected() EXCLUDES(mu_);

  // The catalogue for the stream's opening, its bed files stored on the server once.
  base::Result<v1::PresetCatalog> catalog(const base::Context& ctx);
  std::string keepPlateFile(const base::Context& ctx, const std::filesystem::path& path) EXCLUDES(plateMu_);
  // A plate changer kit's printer presets, as the answer to send.
  v1::FinishPresetRequest readPreset(const base::Context& ctx, const std::string& commandID, const v1::PresetWork& w);

  // Part files by SHA-256 through the cache; outputs to the server.
  base::Result<std::string> get(const base::Context& ctx, const v1::WorkFile& f);
  // The bytes' SHA-256 (also when storing failed) and the error.
  std::pair<std::string, base::Status> put(const base::Context& ctx, const std::string& name,
                                           const std::string& kind, const std::string& bytes);
  // The engraving font, from the work folder's "font" (filled from the user's cache
  // folder, else downloaded). Once loaded it is kept; a failure is tried again next time.
  base::Result<const engrave::Font*> engraveFont() EXCLUDES(fontMu_);

  // The jobs.
  using Progress = std::function<void(std::string_view)>;
  v1::FinishSliceRequest doSlice(const base::Context& ctx, const v1::SliceWork& w, const Progress& progress = {});
  // The steps before the slicer's run (presets, plate, copies) into jobDir; the inputs.
  base::Result<std::vector<std::string>> prepare(const base::Context& ctx, const v1::SliceWork& w,
                                                 const std::filesystem::path& jobDir);
  v1::FinishDeriveRequest doDerive(const base::Context& ctx, const v1::DeriveWork& w);
  base::Result<mesh::Mesh> loadMesh(const base::Context& ctx, std::string_view name, const std::string& bytes);
  base::Result<mesh::Mesh> convert(const base::Context& ctx, std::string_view name, const std::string& bytes);

  const std::filesystem::path& dir() const { return dir_; }
  // Tests: the cache trim and how many downloads ran.
  void trimCache(uint64_t limit = kCacheLimit);
  int64_t downloads() const { return downloads_.load(); }

 private:
  Worker(Agent& agent, Options opt, base::Logger log, slicer::Install in);

  // Both hold work messages; defined in worker.cpp.
  struct Task;
  struct Next;
  bool holdsSlice(const std::string& id) const REQUIRES(mu_);
  bool holdsDerive(const std::string& id) const REQUIRES(mu_);
  std::optional<Next> next(const base::Context& ctx) EXCLUDES(mu_);
  void report(const base::Context& ctx, const std::string& id, bool slice,
              std::function<base::Status(const base::Context&)> send) EXCLUDES(mu_);
  void sendResult(const base::Context& ctx, const std::string& id, bool slice,
                  std::function<base::Status(const base::Context&)> send) EXCLUDES(mu_);
  base::Status tell(const base::Context& ctx, std::string_view what,
                    const std::function<base::Status(const base::Context&)>& send);
  base::Result<std::string> download(const base::Context& ctx, const v1::WorkFile& f);

  Agent& agent_;
  Options opt_;
  base::Logger log_;
  slicer::Install install_;
  std::filesystem::path dir_;

  mutable base::Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  std::vector<Task> slices_ GUARDED_BY(mu_), derives_ GUARDED_BY(mu_);
  std::map<std::string, base::CancelFunc> stop_ GUARDED_BY(mu_);
  std::string deriving_ GUARDED_BY(mu_);
  std::map<std::string, bool> reporting_ GUARDED_BY(mu_);
  // Results the server could not be told within the time; sent again on the next stream.
  struct Kept {
    std::string id;
    bool slice = false;
    std::function<base::Status(const base::Context&)> send;
  };
  std::vector<Kept> kept_ GUARDED_BY(mu_);
  base::Context loopCtx_ GUARDED_BY(mu_) = base::Context::background();
  bool looping_ GUARDED_BY(mu_) = false;
  base::Mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ GUARDED_BY(wakeMu_) = false;

  // Loaded once and kept; set only under fontMu_, never changed after.
  base::Mutex fontMu_;
  std::optional<engrave::Font> font_ GUARDED_BY(fontMu_);

  std::atomic<int64_t> downloads_{0};

  // Bed files stored for the catalogue: path -> SHA-256, and the SHA-256s stored.
  base::Mutex plateMu_;
  std::map<std::string, std::string> plateSha_ GUARDED_BY(plateMu_);
  std::set<std::string> plateKept_ GUARDED_BY(plateMu_);

  // Last: the reports still being sent end, and are joined, before the rest goes.
  std::unique_ptr<base::ThreadExecutor> ownExecutor_;
  std::unique_ptr<base::TaskGroup> tasks_;
};

// ---- Steps of the pipeline, exposed for tests ------------------------------------------

// A part's pose for the slicer to arrange it.
struct PoseRecord {
  std::string name;
  double squaredW = 0, squaredD = 0, suppliedW = 0, suppliedD = 0;
  bool asSupplied = false;
};

struct Plate {
  double width = 0, depth = 0;
  std::vector<std::vector<mesh::Point2>> areas;  // keep-out polygons
};

struct LaidPart {
  mesh::Mesh mesh;
  PoseRecord record;
  mesh::Pose pose;
};
LaidPart lieOnPlate(const mesh::Mesh& m, std::string_view name, const Plate& plate, mesh::Quat q, double cx,
                    double cy);

base::Error fitError(const base::Error& err, const v1::SliceSettings& s, const Plate& plate,
                     const std::vector<PoseRecord>& poses);
// Which copies the slicer left off: inputs are (input file name, source name) in input
// order.
base::Error leftOff(const std::vector<std::pair<std::string, std::string>>& inputs,
                    const std::vector<std::string>& placedNames, int64_t extra);

// The sliced file's filaments against the slots asked for.
base::Status checkPrinted(const std::vector<slicer::UsedFilament>& used, const std::vector<slicer::Preset>& slots);
v1::SliceFilament summaryFilament(const v1::SliceFilament& asked, const slicer::Preset& slot,
                                  const std::vector<slicer::UsedFilament>& used, int32_t number);

}  // namespace tarvo::worker
