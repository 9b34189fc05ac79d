// Camera routes: the latest frame of each printer, pushed by its agent, served to
// viewers; frames are wished for only while somebody looks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/http.h"
#include "internal/server/lock.h"

namespace tarvo::server {

class Server;

struct Camera {
  explicit Camera(Server& srv) : s(srv) {}
  Server& s;

  static constexpr size_t kMinFrame = 4;
  static constexpr size_t kMaxFrame = 4u << 20;
  static constexpr int64_t kFreshMs = 15'000;   // older frames are not served
  static constexpr int64_t kWantMs = 60'000;    // a viewer keeps frames wanted this long
  static constexpr int64_t kRenewMs = 30'000;   // and asks again when less is left

  struct Frame {
    std::shared_ptr<const std::string> jpeg;
    int64_t at = 0;  // ms of the server's clock
  };
  // Under the server lock: the latest frame of each printer, kept while the
  // server runs (so at most 4 MiB per printer), and until when frames are wanted.
  std::map<std::string, Frame, std::less<>> frames GUARDED_BY(serverLock);
  std::map<std::string, int64_t, std::less<>> wanted GUARDED_BY(serverLock);

  // "PUT /camera/{printer}" (agents) and "GET /camera/{printer}" (apps).
  void put(http::Request& r, http::ResponseWriter& w, std::string_view printer);
  void get(http::Request& r, http::ResponseWriter& w, std::string_view printer);
};

}  // namespace tarvo::server
