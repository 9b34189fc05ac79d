// Dispatch: Ready jobs onto printers, the confirmation of the starts sent, and
// the automatic reads of tray tags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::server {

class Server;

struct Dispatch {
  explicit Dispatch(Server& srv) : s(srv) {}
  Server& s;

  // Under the server lock.
  std::map<std::string, int64_t, std::less<>> starting;  // job id to when its start was sent
  std::map<std::string, bool, std::less<>> handedOff;    // job id to whether it left without a printer

  // A start whose confirmation is awaited: since when, and whether it went out
  // with no printer (handed off to be started elsewhere).
  struct Awaited {
    int64_t Since = 0;
    bool HandedOff = false;
  };
  std::optional<Awaited> awaited(std::string_view jobID) const;

  // Restore: the starts that were awaited when the server stopped are awaited
  // afresh, with their full time.
  base::Status awaitStartsAgain(const base::Context& ctx);
  // Restore: the plate changer kinds.
  base::Status loadChangerKinds(const base::Context&) { return {}; }

  // Pass steps.
  void expireStarts(const base::Context&) {}
  void dispatch(const base::Context&) {}
  void readTagsDue(const base::Context&) {}
};

}  // namespace tarvo::server
