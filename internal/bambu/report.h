// The printer's report model: partial MQTT reports folded into one Status,
// and the printer's answers to requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::bambu {

using Time = std::chrono::system_clock::time_point;

enum class TraySource : int { Unknown = 0, Tag = 1, Hand = 2 };

// Whether a printer takes LAN commands, as the control check found.
enum Control : int { ControlUnknown = 0, ControlAllowed = 1, ControlRefused = 2 };

struct Tray {
  int index = 0;  // unit id × 4 + slot id; 254 the external holder
  std::string material;
  std::string color;  // "#RRGGBB" or empty
  std::string name;
  int remaining = -1;
  bool external = false;
  bool present = false;
  std::string filamentID;
  int nozzleMin = 0;
  int nozzleMax = 0;
  TraySource source = TraySource::Unknown;
  Time confirmedAt{};

  bool operator==(const Tray&) const = default;
};

struct Status {
  std::string gcodeState;
  std::string subtask;
  std::string taskID;
  std::string subtaskID;
  std::string file;
  int percent = 0;
  int layer = 0;
  int totalLayers = 0;
  int remainingMinutes = 0;
  double nozzle = 0;
  double nozzleTarget = 0;
  double bed = 0;
  double bedTarget = 0;
  double chamber = 0;
  int speedLevel = 0;
  int wifiDBM = 0;
  int64_t printError = 0;
  std::vector<std::string> hms;
  int stage = 0;
  std::vector<Tray> trays;
  int activeTray = 0;
  bool activeKnown = false;
  bool lightOn = false;
  std::string nozzleDiameter;
  std::string nozzleType;
  std::string firmware;
  std::string printType;
  uint64_t fun = 0;
  bool funKnown = false;
  int homeFlag = 0;
  bool homeKnown = false;
  Time reportedAt{};
  int amsStatus = 0;
  int targetTray = -1;
  int previousTray = -1;
  bool headSeesFilament = false;
  bool headSensorKnown = false;

  // The state word says a print is under way (or starting, or paused).
  bool printing() const;
  struct Takes {
    bool takes = false;
    bool known = false;
  };
  Takes takesCommands() const;
  // Whether axis X, Y or Z has been homed; true while the printer has not said.
  bool homed(char axis) const;
  // Present AMS rolls whose tag has not been read, ascending.
  std::vector<int> unreadSlots() const;

  bool operator==(const Status&) const = default;
};

// The printer's answer to a request.
struct Response {
  std::string section;
  std::string command;
  std::string sequenceID;
  std::string result;
  std::string reason;
  std::string errCode;

  bool ok() const;
  bool operator==(const Response&) const = default;
};

// The raw fields of one reported tray; absent and present-but-empty stay apart.
struct RawTray {
  std::string id;
  std::optional<std::string> type, color, subBrands, infoIdx, remain, tempMin, tempMax, tagUID, trayUUID;
};

struct RawUnit {
  std::string id;
  std::vector<RawTray> trays;
};

// The deepest nesting of arrays and objects a report or answer may have.
inline constexpr size_t kJSONDepthLimit = 100;
// The AMS units a printer can carry (the first ones named are kept, whatever
// their ids), and the slots of each (ids 0 to 3).
inline constexpr size_t kAMSUnits = 4;
inline constexpr size_t kAMSSlots = 4;

// How deeply arrays and objects nest in a JSON text, found without parsing it
// (a bad text still gives a number; the parser judges the rest).
size_t jsonDepth(std::string_view text);

// The model's state, owned by one link and used under its lock.
class ReportState {
 public:
  // Decodes one report message, received at the time given (the link's clock),
  // and merges it. The answer it carries, if any;
  // a message that does not decode merges nothing and gives the error.
  base::Result<std::optional<Response>> apply(std::string_view message, Time at);
  Status snapshot() const;
  // AMS units and slots the last message named beyond what a printer carries
  // (ignored).
  size_t ignored() const { return ignored_; }

 private:
  void rebuildTrays();
  Tray trayOf(const RawTray& raw, int index, bool external) const;
  Status status_;
  std::vector<RawUnit> units_;
  std::optional<RawTray> external_;
  std::vector<std::pair<int, Time>> said_;  // index → last mentioned
  std::optional<uint64_t> existBits_;
  std::optional<int> amsStatus_, targetTray_, previousTray_;
  std::optional<bool> headSensor_;
  size_t ignored_ = 0;

  void say(int index, Time t);
  Time saidAt(int index) const;
};

// Text helpers shared by the link's parts.
std::string hmsText(uint32_t attr, uint32_t code);

}  // namespace tarvo::bambu
