// Each printer's event log: what happened to it, from its reports, people's
// actions and tarvo's own, one line each, appended by every feature.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"

namespace tarvo::store {
class PrintersArea;
}

namespace tarvo::server {

class Server;

// The one writer of the printers' event logs.
class EventLog {
 public:
  EventLog(store::PrintersArea& rows, const base::Logger& log) : rows_(rows), log_(log) {}
  // Appends one event; a failure is logged, never returned.
  void add(const base::Context& ctx, std::string_view printerID, std::string_view kind, std::string_view text,
           std::string_view by, std::string_view jobID) const;

 private:
  store::PrintersArea& rows_;
  const base::Logger& log_;
};

namespace events {

// The text of an event: no control characters, single blanks, at most 300
// bytes (cut on a character boundary). Who did it is cleaned as who-added names.
std::string cleanText(std::string_view s);

// Appends one event through the server's EventLog.
void logEvent(Server& s, const base::Context& ctx, std::string_view printerID, std::string_view kind,
              std::string_view text, std::string_view by, std::string_view jobID);

}  // namespace events
}  // namespace tarvo::server
