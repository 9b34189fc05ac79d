// Supervision: camera pictures and timelapses, paused printers and ended prints
// explained to the person, and the camera guard that checks prints with the
// vision model.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/clock.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/mesh/mesh.h"
#include "internal/server/lock.h"
#include "internal/vision/vision.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}
namespace tarvo::v1 {
class Frame;
class Job;
class PrintCheck;
class Printer;
class PrinterError;
class Slice;
enum JobState : int;
}  // namespace tarvo::v1

namespace tarvo::store {
struct ActiveJob;
class ChangersArea;
class JobsArea;
class NoticesArea;
class PrintersArea;
class SlicesArea;
}  // namespace tarvo::store

namespace tarvo::server {

struct Agents;
struct BedSettings;
struct Camera;
class EventLog;
class Events;
struct Inbox;
class Live;
class PrintControl;
struct Storage;
struct Tracking;

inline constexpr auto kCheckEvery = std::chrono::seconds(1800);
inline constexpr auto kCheckEveryMin = std::chrono::seconds(60);
inline constexpr auto kCheckEveryMax = std::chrono::hours(4);

// The expected plate of a sliced file: its parts and the top of each layer (mm).
struct Plate3D {
  std::vector<mesh::Mesh> parts;
  std::vector<double> layerZ;
  double maxZ = 0;
};

struct Supervision {
  // What watching prints works with: the server lock, the live printers, the hub,
  // the event log, print control, the inbox, the cameras, the byte store, the
  // slicer's catalogue, the agents, tracking (whose job ends it follows), the jobs,
  // questions, printers, plate changers and slices kept, the executor, the clock
  // and the log.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Events& events;
    const EventLog& eventLog;
    PrintControl& control;
    Inbox& inbox;
    Camera& camera;
    Storage& storage;
    BedSettings& bedSettings;
    Agents& agents;
    Tracking& tracking;
    store::JobsArea& jobs;
    store::NoticesArea& notices;
    store::PrintersArea& printers;
    store::ChangersArea& changers;
    store::SlicesArea& slices;
    base::Executor& executor;
    const base::Clock& clock;
    const base::Logger& log;
  };
  explicit Supervision(Uses uses);
  ~Supervision();

 private:
  Uses u_;

 public:

  // Under the server lock, as they come.
  // printer id to when its pause question began
  std::map<std::string, int64_t, std::less<>> pauseTold GUARDED_BY(serverLock);
  // Job id to when a frame was last kept (steady ms)
  std::map<std::string, int64_t, std::less<>> lastFrame GUARDED_BY(serverLock);
  // Job id to when its last check ended, however it ended (steady ms): the next
  // is due an interval later
  std::map<std::string, int64_t, std::less<>> lastCheck GUARDED_BY(serverLock);
  std::set<std::string, std::less<>> checking GUARDED_BY(serverLock);  // jobs with a check running
  // Job id to the wall time questions wait for
  std::map<std::string, int64_t, std::less<>> quietTill GUARDED_BY(serverLock);
  // Slice id to its plate (at most 9)
  std::map<std::string, std::shared_ptr<const Plate3D>, std::less<>> plates GUARDED_BY(serverLock);
  // None: nothing is judged
  std::shared_ptr<const vision::Client> vision GUARDED_BY(serverLock);
  bool visionOff GUARDED_BY(serverLock) = false;
  std::chrono::seconds checkEvery GUARDED_BY(serverLock) = kCheckEvery;

  // Pass steps.
  void watchPauses(const base::Context& ctx);
  void guard(const base::Context& ctx);
  // Restore: the camera questions waited on again.
  void resumeAlerts(const base::Context& ctx);

  // ---- timelapses (pictures.cpp)
  // Asks the agent of the job's printer to copy the print's video off it.
  void wantTimelapse(const base::Context& ctx, std::string_view printerId, const v1::Job& job);

  // ---- pauses and end notices (pauses.cpp)
  void watchPausesOf(const base::Context& ctx, const std::vector<v1::Printer>& printers);
  bool askedOfStop(const base::Context& ctx, std::string_view printerId);
  void takeBackStops(const base::Context& ctx, const std::set<std::string>& notPaused,
                     const std::set<std::string>& active);
  void tellPause(const base::Context& ctx, const v1::Printer& p);
  void tellEnded(const base::Context& ctx, const v1::Printer& p, std::string_view printName);
  // What follows the end of a job, on the tracker's call: the end notice, the
  // withdrawal of camera questions and the timelapse.
  void printEnded(const base::Context& ctx, const v1::Job& job, std::optional<v1::Printer> printer,
                  bool endNotice);

  // ---- plate changers at a print's end (changers.cpp)
  // A print ended and its plate was marked used: a changer may free it.
  void plateFreed(const base::Context& ctx, const v1::Printer& p, const v1::Job& job, v1::JobState end);

  // ---- the camera guard (guard.cpp)
  void keepFrame(const base::Context& ctx, std::string jobId, const v1::Printer& p, std::string jpeg);
  // A check's end, judged, failed, cut at its limit or never started: the job's
  // next check is due an interval from now.
  void checkEnded(const std::string& jobId);
  base::Status checkPrint(const base::Context& ctx, const store::ActiveJob& job, const v1::Printer& p,
                          std::string jpeg);
  base::Result<std::shared_ptr<const Plate3D>> plateOf(const base::Context& ctx, const v1::Slice& slice);
  base::Status alert(const base::Context& ctx, const store::ActiveJob& job, const v1::Printer& p,
                     const v1::PrintCheck& check, const std::optional<std::string>& expected, const std::string& frame);
  void awaitAnswer(const base::Context& ctx, std::string checkId, std::string jobId, std::string alertId);
  void act(const base::Context& ctx, const std::string& jobId, const std::string& answer);
  void failWhenEnded(const base::Context& ctx, std::string jobId, std::string note, bool again,
                     std::chrono::milliseconds limit);
  // Withdraws the open camera questions of an ended job.
  void withdrawChecks(const base::Context& ctx, std::string_view jobId);

  std::shared_ptr<const vision::Client> visionClient() const;

  // The tasks of questions, checks and kept frames: ended and joined when the
  // server stops.
  base::TaskGroup& tasks() { return tasks_; }
  void stop() { tasks_.stop(); }

 private:
  base::TaskGroup tasks_;
};

namespace pauses {
bool faulted(const google::protobuf::RepeatedPtrField<v1::PrinterError>& errors);
std::string errorWords(const google::protobuf::RepeatedPtrField<v1::PrinterError>& errors);
// Why the printer stopped, and what to do.
std::pair<std::string, std::string> pauseWords(const google::protobuf::RepeatedPtrField<v1::PrinterError>& errors);
}  // namespace pauses

// The settings that make a vision client, or none.
std::shared_ptr<const vision::Client> visionFrom(std::string key, std::string model, std::string endpoint,
                                                 std::string caFile);

}  // namespace tarvo::server
