/*
 * Turns the raw identifiers in printer traffic into words and fields: serials and model codes
 * through the shared tables, stage and filament-change numbers through fixed lists, HMS codes
 * through embedded JSON tables, and SSDP datagrams into announcements. The functions work on plain
 * values, and input they don't know gives an empty string, a generic text or nullopt instead of an
 * error. The one state kept between calls is the cache of parsed text tables in tableOf, guarded
 * by its own mutex. Code lookups and tests pass through codeKey first, so forms with and without
 * underscores compare alike.
 */
#include "internal/base/text.h"
#include "internal/bambu/printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/bambu/embedded.h"
#include "internal/bambu/models.h"
#include "internal/http/http.h"

namespace tarvo::bambu {

namespace {

using http::equalFold;  // its headers are HTTP's

// The position is the stage number, so no entry may be dropped or moved. "Calibrating micro lidar"
// stands at both 12 and 18 to keep the later ones in place.
constexpr std::array<std::string_view, 36> kStages{
    "Printing",
    "Auto bed leveling",
    "Heating bed",
    "Sweeping XY mech mode",
    "Changing filament",
    "Paused (M400)",
    "Paused: filament ran out",
    "Heating nozzle",
    "Calibrating extrusion",
    "Scanning bed surface",
    "Inspecting first layer",
    "Identifying build plate",
    "Calibrating micro lidar",
    "Homing",
    "Cleaning nozzle tip",
    "Checking extruder temperature",
    "Paused by user",
    "Paused: front cover fell",
    "Calibrating micro lidar",
    "Calibrating extrusion flow",
    "Paused: nozzle temperature fault",
    "Paused: bed temperature fault",
    "Unloading filament",
    "Paused: skipped step",
    "Loading filament",
    "Calibrating motor noise",
    "Paused: AMS lost",
    "Paused: heatbreak fan slow",
    "Paused: chamber temperature fault",
    "Cooling chamber",
    "Paused by G-code",
    "Motor noise showoff",
    "Paused: nozzle filament covered",
    "Paused: cutter error",
    "Paused: first layer error",
    "Paused: nozzle clog",
};

using Table = std::unordered_map<std::string, std::string>;

// The embedded tables, each read at most once per run.
const Table* tableOf(const std::string& name) {
  // Held across lookup, parse and insert, so two threads asking for the same name can't both parse
  // it.
  static std::mutex mu;
  // A map keeps its elements in place and nothing is erased here, so the returned pointers outlive
  // the lock. An empty optional records a missing or malformed table, which is then not tried
  // again.
  static std::map<std::string, std::optional<Table>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::optional<Table> table;
    std::string_view body = embeddedFile("hms/" + name + ".json");
    if (!body.empty()) {
      // The last argument turns parse exceptions off; a failure shows as a discarded value.
      auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
      if (!doc.is_discarded() && doc.is_object() && doc.contains("words") && doc["words"].is_object()) {
        Table t;
        // One value that is no text rejects the whole table, so callers never see a half-filled
        // one.
        bool good = true;
        for (auto& [k, v] : doc["words"].items()) {
          if (!v.is_string()) {
            good = false;
            break;
          }
          t.emplace(k, v.get<std::string>());
        }
        if (good) table = std::move(t);
      }
    }
    it = cache.emplace(name, std::move(table)).first;
  }
  return it->second ? &*it->second : nullptr;
}

bool isIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string z(s);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, z.c_str(), &a4) == 1 || inet_pton(AF_INET6, z.c_str(), &a6) == 1;
}

}  // namespace

std::string modelOfSerial(std::string_view serial) {
  // The prefixes are three characters long, so a shorter serial such as "01" matches none.
  for (auto [prefix, model] : kSerialModels) {
    if (serial.starts_with(prefix)) return std::string(model);
  }
  return {};
}

std::string modelCode(std::string_view model) {
  for (auto [name, code] : kModelCodes) {
    if (name == model) return std::string(code);
  }
  return {};
}

std::string modelOfCode(std::string_view code) {
  for (auto [name, c] : kModelCodes) {
    if (c == code) return std::string(name);
  }
  return {};
}

// The prefix test covers both "A1" and "A1 mini", in any case and with spaces around.
bool bedMovesY(std::string_view model) { return base::toUpper(base::trim(model)).starts_with("A1"); }

// An empty or unknown model gives true, since it doesn't begin with "A1".
bool recordsOwnTimelapse(std::string_view model) { return !bedMovesY(model); }

std::string stageName(int stage) {
  // Checked before the cast, which would turn -1 into a huge index.
  if (stage < 0 || stage >= static_cast<int>(kStages.size())) return {};
  return std::string(kStages[static_cast<size_t>(stage)]);
}

std::optional<std::string> bedType(std::string_view plate) {
  if (plate == "Textured PEI Plate") return "textured_plate";
  if (plate == "Cool Plate") return "cool_plate";
  if (plate == "Engineering Plate") return "eng_plate";
  if (plate == "High Temp Plate") return "hot_plate";
  return std::nullopt;
}

std::string filamentStep(int amsStatus, int targetTray) {
  // The high byte must be 1 and the low byte is the step: 0x0103 is step 3 of a change, while
  // 0x0203 and 0x0003 give "".
  if ((amsStatus >> 8) != 1) return {};
  int step = amsStatus & 0xFF;
  std::string_view w;
  // 254 is the index the report code gives the external tray. For 255 there are words for cutting
  // and pulling back but none for pushing filament in.
  if (targetTray == 254) {
    switch (step) {
      case 2: w = "heating the nozzle"; break;
      case 5: w = "pushing the new filament into the extruder"; break;
      case 6: w = "waiting for the filament to be seen coming out of the nozzle"; break;
      case 7: w = "purging the old filament"; break;
      default: break;
    }
  } else if (targetTray == 255) {
    switch (step) {
      case 2: w = "heating the nozzle"; break;
      case 3: w = "cutting the filament"; break;
      case 4: w = "pulling the filament back"; break;
      default: break;
    }
  } else {
    switch (step) {
      case 2: w = "heating the nozzle"; break;
      case 3: w = "cutting the old filament"; break;
      case 4: w = "pulling back the old filament"; break;
      case 5:
      case 6: w = "pushing the new filament into the extruder"; break;
      case 7: w = "purging the old filament"; break;
      case 8:
      case 11: w = "checking where the filament is"; break;
      case 9: w = "waiting"; break;
      default: break;
    }
  }
  // A change at a step without words still gets a text, so "" keeps meaning that no change is
  // under way.
  if (w.empty()) return fmt::format("at step {}", step);
  return std::string(w);
}

std::string codeKey(std::string_view code) {
  // Tested before the upper-casing, so a lower-case "hms_" stays in the key and the lookup finds
  // nothing.
  if (code.starts_with("HMS_")) code.remove_prefix(4);
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c != '_') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string words(std::string_view serial, std::string_view code) {
  std::string key = codeKey(code);
  if (serial.size() > 2) {
    if (const Table* t = tableOf(base::toUpper(serial.substr(0, 3)))) {
      // A miss here falls through to the general table, so a model table needs to hold just the
      // texts that differ.
      if (auto it = t->find(key); it != t->end()) return it->second;
    }
  }
  if (const Table* g = tableOf("general")) {
    if (auto it = g->find(key); it != g->end()) return it->second;
  }
  return {};
}

bool switched(std::string_view code) {
  std::string k = codeKey(code);
  // Makes the fixed positions below valid.
  if (k.size() != 16) return false;
  std::string_view g1 = std::string_view(k).substr(0, 4);
  if (!(g1.starts_with("07") || g1.starts_with("12") || g1.starts_with("18"))) return false;
  // In 0701220000030002 the second group is "2200": a 2, then the slot digit, which is not
  // checked, then "00".
  if (k[4] != '2' || k.compare(6, 2, "00") != 0) return false;
  return k.compare(8, 4, "0003") == 0 && k.compare(12, 4, "0002") == 0;
}

bool canceled(std::string_view code) {
  std::string k = codeKey(code);
  return k == "0300400C" || k == "0500400E";
}

std::optional<Announcement> parseAnnouncement(std::string_view data, std::optional<std::string> sender, Time now) {
  // Cuts one line off the front of data, ended by "\n" or "\r\n"; a last line without a newline
  // still counts.
  auto nextLine = [&data](std::string_view& line) {
    if (data.empty()) return false;
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      line = data;
      data = {};
    } else {
      line = data.substr(0, nl);
      data.remove_prefix(nl + 1);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  };
  std::string_view first;
  if (!nextLine(first)) return std::nullopt;
  // Lets through notices and search answers; another host's M-SEARCH heard on the group stops
  // here.
  if (!first.starts_with("NOTIFY ") && !first.starts_with("HTTP/1.1 200")) return std::nullopt;

  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view line;
  while (nextLine(line)) {
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) break;  // a fault: keep what was read
    headers.emplace_back(std::string(base::trim(line.substr(0, colon))), std::string(base::trim(line.substr(colon + 1))));
  }
  if (headers.empty()) return std::nullopt;
  auto get = [&headers](std::string_view name) -> std::string {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return v;
    }
    return {};
  };
  // An NT header decides even when its value is empty; ST is read when there is no NT at all.
  bool hasNT = false;
  for (const auto& [k, v] : headers) hasNT = hasNT || equalFold(k, "NT");
  std::string target = hasNT ? get("NT") : get("ST");
  if (target != "urn:bambulab-com:device:3dprinter:1") return std::nullopt;

  Announcement a;
  a.serial = std::string(base::trim(get("USN")));
  if (a.serial.empty()) return std::nullopt;
  a.name = std::string(base::trim(get("DevName.bambu.com")));
  a.model = modelOfCode(base::trim(get("DevModel.bambu.com")));
  // An unknown model code falls back to the serial: "ZZ" with serial 094ABC gives H2D.
  if (a.model.empty()) a.model = modelOfSerial(a.serial);
  std::string location = get("Location");
  std::string_view loc = base::trim(location);
  // A bare IPv4 or IPv6 address in Location wins over the sender; a host name there is used just
  // when the sender is unknown.
  if (isIP(loc)) {
    a.host = std::string(loc);
  } else if (sender) {
    a.host = *sender;
  } else {
    a.host = location;
  }
  a.firmware = std::string(base::trim(get("DevVersion.bambu.com")));
  a.lanOnly = equalFold(base::trim(get("DevConnect.bambu.com")), "lan");
  a.at = now;
  return a;
}

std::string searchRequest(const ListenOptions& opts) {
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: "
      "urn:bambulab-com:device:3dprinter:1\r\n\r\n",
      opts.group, opts.groupPort);
}

}  // namespace tarvo::bambu
