// What we know of Bambu Lab printers as products: announcements, the model
// table, stage and filament-change words, bed types and the HMS texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bambu/report.h"

namespace tarvo::bambu {

struct Announcement {
  std::string serial;
  std::string name;
  std::string model;
  std::string host;
  std::string firmware;
  bool lanOnly = false;
  Time at{};
};

// The model name for a serial ("" when no prefix matches).
std::string modelOfSerial(std::string_view serial);
// The code printers announce for a model name, and back.
std::string modelCode(std::string_view model);
std::string modelOfCode(std::string_view code);

// The A1 family moves its bed along Y.
bool bedMovesY(std::string_view model);
bool recordsOwnTimelapse(std::string_view model);

std::string stageName(int stage);
// The printer's bed type word for a build plate's name.
std::optional<std::string> bedType(std::string_view plate);
// Words for the filament change under way, or "".
std::string filamentStep(int amsStatus, int targetTray);

// The code's hexadecimal digits without "HMS_" or "_", upper case.
std::string codeKey(std::string_view code);
// The text of an HMS or print-error code for a printer's serial, or "".
std::string words(std::string_view serial, std::string_view code);
// The AMS notice that a slot ran out and the AMS went on with a like one.
bool switched(std::string_view code);
// The print errors that mean the print was cancelled.
bool canceled(std::string_view code);

// Reads one datagram; nullopt when it is no printer announcement.
// sender: the datagram's source address, when known; now: when it was heard.
std::optional<Announcement> parseAnnouncement(std::string_view datagram, std::optional<std::string> sender,
                                              Time now);

// Where Listen hears; tests move the ports and group.
struct ListenOptions {
  int port = 2021;
  std::string group = "239.255.255.250";
  int groupPort = 1990;
  std::string groupInterface;  // IPv4 address of the interface to join on; "" the default
  const base::Clock* clock = nullptr;  // stamps At; the system clock when absent
};

// Hears announcements until ctx ends; fn may be called from two tasks at once.
base::Status listen(const base::Context& ctx, const std::function<void(const Announcement&)>& fn,
                    const ListenOptions& opts = {});

// The SSDP search sent once to the group.
std::string searchRequest(const ListenOptions& opts = {});

}  // namespace tarvo::bambu
