// Each printer's event log: events from the difference of two reports, from
// people's actions, and the hourly readings.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

class Server;

namespace events {

// The text of an event: no control characters, single blanks, at most 300
// bytes (cut on a character boundary). Who did it is cleaned as who-added names.
std::string cleanText(std::string_view s);

// Appends one event; a failure is logged, never returned.
void logEvent(Server& s, const base::Context& ctx, std::string_view printerID, std::string_view kind,
              std::string_view text, std::string_view by, std::string_view jobID);

// The status in words ("stopped" for a failure after a stop).
std::string statusWords(const v1::Printer& p);
// The reading: temperatures, signal and status.
std::string reading(const v1::Printer& p);

}  // namespace events
}  // namespace tarvo::server
