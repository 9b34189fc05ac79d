// Camera routes: the latest frame of each printer, pushed by its agent, served to
// viewers; frames are wished for only while somebody looks. A picture taken on
// request is the first frame newer than the request, stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"
#include "internal/server/lock.h"

namespace tarvo::v1 {
class Frame;
class Printer;
}  // namespace tarvo::v1

namespace tarvo::server {

struct Agents;
class Live;
struct Storage;

struct Camera {
  // What the cameras work with: the server lock (the frames and wishes), the live
  // printers, the agents that push frames, the byte store for pictures, the clock.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Agents& agents;
    Storage& storage;
    const base::Clock& clock;
  };
  explicit Camera(Uses uses) : u_(uses) {}

  static constexpr size_t kMinFrame = 4;
  static constexpr size_t kMaxFrame = 4u << 20;
  static constexpr int64_t kFreshMs = 15'000;   // older frames are not served
  static constexpr int64_t kWantMs = 60'000;    // a viewer keeps frames wanted this long
  static constexpr int64_t kRenewMs = 30'000;   // and asks again when less is left

  struct Frame {
    std::shared_ptr<const std::string> jpeg;
    int64_t at = 0;  // ms of the server's clock
  };

 private:
  // Under the server lock: the latest frame of each printer, kept while the
  // server runs (so at most 4 MiB per printer), and until when frames are wanted.
  std::map<std::string, Frame, std::less<>> frames GUARDED_BY(serverLock);
  std::map<std::string, int64_t, std::less<>> wanted GUARDED_BY(serverLock);
  Uses u_;

 public:
  // "PUT /camera/{printer}" (agents) and "GET /camera/{printer}" (apps).
  void put(http::Request& r, http::ResponseWriter& w, std::string_view printer);
  void get(http::Request& r, http::ResponseWriter& w, std::string_view printer);

  // The printer's latest frame, an empty one before any came; the caller holds
  // the server lock.
  Frame frameLocked(std::string_view printer) const REQUIRES(serverLock);
  // Keeps a frame as the printer's latest, as its agent's push does but asking
  // nothing of it (tests plant frames with it); takes the server lock.
  void putFrame(std::string_view printer, Frame f);
  // Frames of the printer are wanted until then, unless they are wanted until
  // enough or later already; whether they are wanted longer now, and so worth
  // asking its agent for. The caller holds the server lock.
  bool wantLocked(std::string_view printer, int64_t until, int64_t enough) REQUIRES(serverLock);

  // Asks the printer's agent for frames for d, unless enough are asked for already.
  void wantCamera(const v1::Printer& p, std::chrono::milliseconds d);
  // A frame newer than the call, stored; RPC errors.
  base::Result<v1::Frame> takePicture(const base::Context& ctx, const v1::Printer& p);
};

}  // namespace tarvo::server
